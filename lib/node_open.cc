// Opening a node for a program beside the board (ZebOpenNode): the node's
// link to node 1 and node 1's files checked before anything is opened for
// update, since every record-file open creates what is missing and a wrong
// directory would be left with an empty SYSDAT2.DAT; and ZebInitialize's
// failures reported to the caller instead of ending the program (the
// capture of the error routine that library calls share, CapturedErrors).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "zebapi.h"

namespace {

using zeb::detail::JoinPath;

class Opener {
 public:
  Opener(char* message, std::size_t size) : message_(message), size_(size) {
    if (message_ != nullptr && size_ > 0) message_[0] = '\0';
  }

  int16_t Open(const char* given) {
    if (given == nullptr) return Fail(kZebNodeNotFound, "no node directory given");
    const std::string node(given);
    // Every path under the node must fit DOS's 80 characters, or the door
    // that opens it would fail at its first open of one of them.
    if (const std::string too_long = zeb::detail::DirectoryTooLong(node, false); !too_long.empty()) {
      return Fail(kZebNodeNotFound, "the node directory " + too_long);
    }
    if (!Exists(node.empty() ? "\\" : node)) {
      return Fail(kZebNodeNotFound, "no such node directory: " + node + DriveHint(node));
    }
    const std::string sysdat2 = JoinPath(node.c_str(), "SYSDAT2.DAT");
    if (!Exists(sysdat2)) {
      if (const int16_t nodes = ZebCountBoardNodes(node.c_str()); nodes > 0) {
        return Fail(kZebNodeNotANode,
                    node + " is a board's directory, not a node's: its nodes are " + Nodes(node, nodes));
      }
      return Fail(kZebNodeNotANode, node + " is not a node directory: it has no SYSDAT2.DAT");
    }
    SYSDAT2DATA link{};
    if (int16_t rc = ReadRecord(sysdat2, &link, sizeof link, kZebNodeNotANode); rc != kZebNodeOpened) return rc;
    const std::string node1 =
        zeb::detail::FieldText(link.Node1sMainDirectory, sizeof link.Node1sMainDirectory);
    if (const std::string too_long = zeb::detail::DirectoryTooLong(node1, true); !too_long.empty()) {
      return Fail(kZebNodeNoBoard, Shown(sysdat2) + " names node 1's directory " + too_long);
    }
    if (!Exists(node1.empty() ? "\\" : node1)) {
      return Fail(kZebNodeNoBoard,
                  Shown(sysdat2) + " names node 1's directory " + node1 + ", which does not exist" + DriveHint(node1));
    }
    const std::string sysdat1 = JoinPath(node1.c_str(), "SYSDAT1.DAT");
    if (!Exists(sysdat1)) return Fail(kZebNodeNoBoard, "node 1's directory " + Shown(node1) + " has no SYSDAT1.DAT");
    if (!Exists(JoinPath(node1.c_str(), "MWORK"))) {
      return Fail(kZebNodeNoBoard, "node 1's directory " + Shown(node1) + " has no MWORK directory");
    }
    SYSDAT1DATA system{};
    if (int16_t rc = ReadRecord(sysdat1, &system, sizeof system, kZebNodeNoBoard); rc != kZebNodeOpened) return rc;

    zeb::detail::StoreCut(ZebNodesMainDirectory, node);
    zeb::detail::StoreCut(ZebNode1sMainDirectory, node1);
    std::memcpy(&ZebSysDat2_Dat.SysDat2_Dat.Data, &link, sizeof link);
    return Initialize();
  }

 private:
  static bool Exists(const std::string& path) { return ZebFileExist(path.c_str()) != 0; }
  static std::string Shown(const std::string& path) { return zeb::detail::ShownPath(path); }

  static std::string DriveHint(const std::string& path) {
    char hint[512];
    return ZebDriveHint(path.c_str(), hint, sizeof hint) ? std::string("; ") + hint : std::string();
  }

  static std::string Nodes(const std::string& board, int16_t count) {
    char first[256];
    char last[256];
    ZebBoardNodeDirectory(board.c_str(), 1, first, sizeof first);
    if (count == 1) return first;
    ZebBoardNodeDirectory(board.c_str(), count, last, sizeof last);
    return std::string(first) + (count == 2 ? " and " : " to ") + last;
  }

  // Record 1 of `path` read without an open that could create or change the
  // file: `missing` when the file has no whole record 1.
  int16_t ReadRecord(const std::string& path, void* record, unsigned size, int16_t missing) {
    std::FILE* file = fsopen(path.c_str(), "rb", kZebDenyNone);
    if (file == nullptr) return Fail(kZebNodeFailed, "cannot open " + Shown(path));
    const int32_t length = ZebFileLength(file);
    errno = 0;
    const bool read = length >= static_cast<int32_t>(size) && fsread(record, size, 1, file) == 1;
    const int reason = errno;
    std::fclose(file);
    if (read) return kZebNodeOpened;
    if (length >= 0 && length < static_cast<int32_t>(size)) return Fail(missing, Shown(path) + " has no record 1");
    // The record is there: the read failed, for the system's reason.
    return Fail(kZebNodeFailed, "cannot read record 1 of " + Shown(path) +
                                    (reason != 0 ? std::string(": ") + std::strerror(reason) : ""));
  }

  // ZebInitialize with the program's error routine replaced by one that
  // keeps the first message, so that a shared file that cannot be opened
  // is this call's failure rather than the end of the program.
  int16_t Initialize() {
    zeb::detail::CapturedErrors errors;
    ZebInitialize();
    const std::string failure = errors.Take();
    if (!failure.empty()) return Fail(kZebNodeFailed, failure);
    return kZebNodeOpened;
  }

  int16_t Fail(int16_t kind, const std::string& text) {
    zeb::detail::SetMessage(message_, size_, text);
    return kind;
  }

  char* message_;
  std::size_t size_;
};

}  // namespace

namespace zeb::detail {

CapturedErrors* CapturedErrors::current_ = nullptr;

CapturedErrors::CapturedErrors() : program_(ZebErrorRoutine), outer_(current_) {
  current_ = this;
  ZebErrorRoutine = &Capture;
}

CapturedErrors::~CapturedErrors() {
  ZebErrorRoutine = program_;
  current_ = outer_;
}

std::string CapturedErrors::Take() {
  std::string text;
  text.swap(text_);
  return text;
}

void CapturedErrors::Capture(const char* format, ...) {
  if (current_ == nullptr || !current_->text_.empty()) return;
  char text[1024];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  current_->text_ = text;
  // The library's one message names the file in capitals, as the object
  // keeps it; the program's reader gets the path as the system names it.
  const std::string unable = "Unable to open: ";
  if (current_->text_.compare(0, unable.size(), unable) == 0) {
    current_->text_ = unable + ShownPath(current_->text_.substr(unable.size()));
  }
}

}  // namespace zeb::detail

int16_t ZebOpenNode(const char* node_directory, char* message, std::size_t size) {
  return Opener(message, size).Open(node_directory);
}
