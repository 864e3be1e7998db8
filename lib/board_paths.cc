// The paths of a board: how its files name its directories (the form a new
// board is given, and ZebRepointBoard, which gives it to a board made with
// host paths or moved), how long a main directory may be for every path
// under it to fit DOS's 80 characters, and how a message shows a path to a
// person.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "lock_layout.h"
#include "platform/platform.h"
#include "zebapi.h"

namespace zeb::detail {

namespace {

constexpr std::size_t Characters(const char* text) { return std::char_traits<char>::length(text); }

// The longest fixed names under each main directory, from the file set.
static_assert(kZebMaxNode1sDirectory + 1 + Characters(layout::kNetworkDat.name) == kMaxPath,
              "node 1's directory leaves room for MWORK\\NETWORK.DAT");
static_assert(kZebMaxNodesDirectory + 1 + Characters(layout::kEventsDat.name) == kMaxPath,
              "a node's directory leaves room for NWORK\\EVENTS.DAT");
static_assert(Characters(layout::kDoorsTmp.name) < Characters(layout::kEventsDat.name) &&
                  Characters(layout::kWhosonDat.name) < Characters(layout::kNetworkDat.name),
              "the names above are the longest");

bool IsDosNameCharacter(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != '\0';
}

// A name that DOS itself can use: at most eight characters, a dot and at
// most three more, of the characters DOS allows in names. Longer names are
// given other, shortened names by DOSBox-X and DOS network drives, so a
// path through them is no path a DOS node can open.
bool IsDosName(const std::string& name) {
  const std::size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3) return false;
  if (dot != std::string::npos && extension.empty()) return false;
  for (const std::string* part : {&base, &extension}) {
    for (char c : *part) {
      if (!IsDosNameCharacter(c)) return false;
    }
  }
  return true;
}

bool AllDosNames(const std::string& dos_path) {
  // After "X:\".
  for (std::size_t start = 3; start < dos_path.size();) {
    const std::size_t end = std::min(dos_path.find('\\', start), dos_path.size());
    if (!IsDosName(dos_path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool LooksLikeDosPath(const std::string& path) {
  return path.find('\\') != std::string::npos ||
         (path.size() >= 2 && path[1] == ':' &&
          ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')));
}

}  // namespace

bool BoardPathForm(const char* given, BoardPath* form) {
  *form = BoardPath();
  form->path = given;
  form->dos = LooksLikeDosPath(form->path);
  if (!form->dos) {
    if (!platform::AbsoluteHostPath(std::string(given), &form->path)) return false;
    while (form->path.size() > 1 && form->path.back() == '/') form->path.pop_back();
    std::string dos;
    char letter = 0;
    if (platform::DosPathOfHostPath(form->path, &dos, &letter)) {
      if (AllDosNames(dos)) {
        form->host = form->path;
        form->path = dos;
        form->dos = true;
        form->drive = letter;
      } else {
        form->long_names_on = letter;
      }
    }
  }
  form->separator = form->dos ? '\\' : '/';
  while (form->path.size() > 1 && (form->path.back() == '/' || form->path.back() == '\\')) form->path.pop_back();
  if (form->path.size() == 1 && form->path[0] == form->separator) form->path.clear();
  return true;
}

std::size_t DirectoryLength(const std::string& directory) {
  const bool trailing = !directory.empty() && directory.back() == '\\';
  return directory.size() - (trailing ? 1 : 0);
}

std::string DirectoryTooLong(const std::string& directory, bool node1) {
  const std::size_t limit = node1 ? kZebMaxNode1sDirectory : kZebMaxNodesDirectory;
  const std::size_t length = DirectoryLength(directory);
  if (length <= limit) return "";
  const char* longest = node1 ? layout::kNetworkDat.name : layout::kEventsDat.name;
  return directory + " has " + std::to_string(directory.size()) + " characters, too many for the paths under " +
         (node1 ? "node 1's" : "a node's") + " main directory (" + longest +
         " the longest) to fit DOS's 80: it may have at most " + std::to_string(limit) + " (" +
         std::to_string(limit + 1) + " with a trailing backslash)";
}

std::string NonAsciiIn(const std::string& path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c >= 0x7F) return path;
  }
  return "";
}

std::string ShownPath(const std::string& path) { return platform::PathAsNamed(path.c_str()); }

}  // namespace zeb::detail

bool ZebDisplayPath(const char* path, char* buffer, std::size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (path == nullptr || buffer == nullptr || size == 0) return false;
  const std::string shown = zeb::platform::PathAsNamed(path);
  if (shown.size() >= size) return false;
  std::memcpy(buffer, shown.c_str(), shown.size() + 1);
  return true;
}

bool ZebDirectoryTooLong(const char* directory, bool node1, char* message, std::size_t size) {
  if (message != nullptr && size > 0) message[0] = '\0';
  if (directory == nullptr) return false;
  const std::string text = zeb::detail::DirectoryTooLong(directory, node1);
  zeb::detail::SetMessage(message, size, text);
  return !text.empty();
}

// --- Re-pointing a board's nodes at its node 1 ----------------------------

namespace {

using zeb::detail::CapturedErrors;
using zeb::detail::JoinPath;
using zeb::platform::Error;

bool Exists(const std::string& path) { return zeb::platform::Current().Exists(path.c_str()); }

bool IsNode1(const std::string& directory) {
  return Exists(JoinPath(directory.c_str(), "SYSDAT1.DAT")) && Exists(JoinPath(directory.c_str(), "MWORK"));
}

// Record 1 of `path` read through a read-only open, which creates nothing:
// false when the file has no whole record 1 or cannot be read.
bool ReadRecordOne(const std::string& path, void* record, unsigned size) {
  std::FILE* file = fsopen(path.c_str(), "rb", kZebDenyNone);
  if (file == nullptr) return false;
  const bool read = ZebFileLength(file) >= static_cast<int32_t>(size) && fsread(record, size, 1, file) == 1;
  std::fclose(file);
  return read;
}

std::string DirectoryOf(const std::string& path, char separator) {
  const std::size_t cut = path.find_last_of(separator == '\\' ? "\\" : "/\\");
  if (cut == std::string::npos) return "";
  if (cut == 0 || (cut == 2 && path[1] == ':')) return path.substr(0, cut + 1);
  return path.substr(0, cut);
}

std::string Within(const std::string& directory, const std::string& name, char separator) {
  if (directory.empty()) return std::string(1, separator) + name;
  const char last = directory.back();
  return last == '/' || last == '\\' ? directory + name : directory + separator + name;
}

struct Node {
  explicit Node(std::string dir) : directory(std::move(dir)) {}
  std::string directory;
  SYSDAT2DATA link{};
  int16_t number = 0;
  bool ours = true;      // this board's node (else another board's)
  bool needed = false;   // its SYSDAT2.DAT does not name node 1 as it should
  bool written = false;  // re-pointed by this call
  std::string other;     // another board's node 1 that it belongs to
};

class Repointer {
 public:
  Repointer(ZebRepointedNode* nodes, int16_t count, int16_t* found, char* message, std::size_t size)
      : out_(nodes), count_(count), found_(found), message_(message), size_(size) {
    if (found_ != nullptr) *found_ = 0;
    if (message_ != nullptr && size_ > 0) message_[0] = '\0';
  }

  int16_t Run(const char* given) {
    if (given == nullptr) return Fail(kZebRepointNoBoard, "no board directory given");
    zeb::detail::BoardPath form;
    if (!zeb::detail::BoardPathForm(given, &form)) {
      return Fail(kZebRepointNoBoard, std::string("cannot make ") + given + " an absolute path");
    }
    // Node 1 as given (its files are reached through it) and as the board's
    // files are to name it.
    const std::string as_given = form.host.empty() ? form.path : form.host;
    const char separator = form.host.empty() ? form.separator : '/';
    std::string node1 = as_given;
    std::string link = form.path;
    if (!IsNode1(node1)) {
      node1 = Within(as_given, "node1", separator);
      link = Within(form.path, "node1", form.separator);
      if (!IsNode1(node1)) {
        return Fail(kZebRepointNoBoard, std::string(given) +
                                            " is not a board: it holds neither SYSDAT1.DAT and MWORK (as node 1's "
                                            "main directory does) nor a node1 directory with them");
      }
    }
    separator_ = separator;
    node1_ = node1;
    if (link.empty() || link.back() != '\\') link += '\\';
    if (const std::string bad = zeb::detail::NonAsciiIn(link); !bad.empty()) {
      return Fail(kZebRepointBadPath, "node 1's directory " + zeb::detail::ShownPath(node1) +
                                          " has characters outside ASCII, which the board's files (code page 437) "
                                          "and its DOS nodes cannot name it by");
    }
    if (const std::string too_long = zeb::detail::DirectoryTooLong(link, true); !too_long.empty()) {
      return Fail(kZebRepointBadPath, "node 1's directory " + too_long);
    }
    if (link.size() >= sizeof(SYSDAT2DATA::Node1sMainDirectory)) {
      return Fail(kZebRepointBadPath, "node 1's directory " + link + " does not fit SYSDAT2.DAT's 81 bytes");
    }
    link_ = link;

    // Locks from the start: the board's nodes may be running.
    zeb::detail::StoreCut(ZebNode1sMainDirectory, node1_);
    zeb::detail::StoreCut(ZebNodesMainDirectory, node1_);
    ZebCheckForShareExe();

    if (int16_t rc = FindNodes(); rc != kZebRepointDone) return rc;
    if (int16_t rc = Classify(); rc != kZebRepointDone) return rc;
    const int16_t rc = Rewrite();
    Report();
    return rc;
  }

 private:
  // Node 1, and every directory beside it or inside it that holds a
  // SYSDAT2.DAT: the layout zeb init makes (BOARD/node1, BOARD/node2), and
  // the DOS one (C:\BBS for node 1, C:\BBS\NODE2).
  int16_t FindNodes() {
    zeb::platform::Platform& os = zeb::platform::Current();
    nodes_.emplace_back(node1_);
    for (const std::string& base : {DirectoryOf(node1_, separator_), node1_}) {
      if (base.empty()) continue;
      std::vector<zeb::platform::DirectoryEntry> entries;
      if (os.ListDirectory(base.c_str(), &entries) != Error::kNone) continue;
      for (const auto& entry : entries) {
        if (!entry.directory) continue;
        const std::string dir = Within(base, entry.name, separator_);
        if (os.SameFile(dir.c_str(), node1_.c_str())) continue;
        if (!Exists(JoinPath(dir.c_str(), "SYSDAT2.DAT"))) continue;
        nodes_.emplace_back(dir);
      }
    }
    for (Node& node : nodes_) {
      const std::string sysdat2 = JoinPath(node.directory.c_str(), "SYSDAT2.DAT");
      if (!ReadRecordOne(sysdat2, &node.link, sizeof node.link)) {
        return Fail(kZebRepointInconsistent, zeb::detail::ShownPath(sysdat2) +
                                                 " has no record 1 (being written, or damaged): nothing was changed");
      }
      NODEDATA record{};
      const std::string node_dat = JoinPath(node.directory.c_str(), "NODE.DAT");
      if (Exists(node_dat) && ReadRecordOne(node_dat, &record, sizeof record)) node.number = record.NodeNumber;
    }
    return kZebRepointDone;
  }

  // Which nodes are this board's: those that name its node 1, a directory
  // that is gone (the board was moved), or the directory node 1's own
  // SYSDAT2.DAT names (the board was copied: every node names the
  // original's node 1). A node that names another node 1 that exists, and
  // a directory that is another board's node 1, are another board's.
  int16_t Classify() {
    zeb::platform::Platform& os = zeb::platform::Current();
    const std::string first = Link(nodes_.front());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      Node& node = nodes_[i];
      const std::string named = Link(node);
      const std::string named_dir = named.empty() ? "\\" : named;
      if (i > 0 && IsNode1(node.directory)) {
        node.ours = false;
        node.other = node.directory;
      } else if (i > 0 && !os.SameFile(named_dir.c_str(), node1_.c_str()) && IsNode1(named_dir) &&
                 !os.SameFile(named_dir.c_str(), (first.empty() ? "\\" : first).c_str())) {
        node.ours = false;
        node.other = named;
      }
      node.needed = node.ours && named != link_;
    }
    // Two directories that the board's files take for the same node: one
    // of them is a copy, and re-pointing both would make them one node.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      for (std::size_t j = i + 1; j < nodes_.size(); ++j) {
        const Node& a = nodes_[i];
        const Node& b = nodes_[j];
        if (!a.ours || !b.ours) continue;
        if (a.number > 0 && a.number == b.number) {
          return Fail(kZebRepointInconsistent,
                      zeb::detail::ShownPath(a.directory) + " and " + zeb::detail::ShownPath(b.directory) +
                          " both have NodeNumber " + std::to_string(a.number) +
                          " in NODE.DAT (one of them a copy?): nothing was changed");
        }
      }
    }
    return kZebRepointDone;
  }

  // Each node's SYSDAT2.DAT rewritten under the lock of its record, from
  // the read that finds it as it was looked at to the write.
  int16_t Rewrite() {
    CapturedErrors errors;
    for (Node& node : nodes_) {
      if (!node.needed) continue;
      const std::string sysdat2 = zeb::detail::ShownPath(JoinPath(node.directory.c_str(), "SYSDAT2.DAT"));
      zeb::detail::StoreCut(ZebNodesMainDirectory, node.directory);
      SYSDAT2_DAT file;
      file.Open();
      if (file.SysDat2_Dat.OpenCloseFlag == 0) {
        return Fail(kZebRepointFailed, "cannot open " + sysdat2 + Reason(errors.Take()) + Done());
      }
      if (!file.SysDat2_Dat.LockRecord(1)) {
        file.Close();
        return Fail(kZebRepointFailed, "cannot lock " + sysdat2 + Done());
      }
      bool written = false;
      bool changed = false;
      if (file.Read()) {
        changed = std::memcmp(&file.SysDat2_Dat.Data, &node.link, sizeof node.link) != 0;
        if (!changed) {
          file.Node1sMainDirectory(link_.c_str());
          written = file.Write();
        }
      }
      file.SysDat2_Dat.UnlockRecord(1);
      file.Close();
      if (changed) {
        return Fail(kZebRepointInconsistent,
                    sysdat2 + " was changed by another program while this ran; it was left as that program wrote it" +
                        Done());
      }
      if (!written) return Fail(kZebRepointFailed, "cannot read or write " + sysdat2 + Done());
      node.written = true;
      ++rewritten_;
    }
    return kZebRepointDone;
  }

  // ", after re-pointing N nodes" for a failure part-way.
  std::string Done() const {
    if (rewritten_ == 0) return "; nothing was changed";
    return "; " + std::to_string(rewritten_) + (rewritten_ == 1 ? " node was" : " nodes were") +
           " re-pointed before it";
  }

  static std::string Reason(const std::string& captured) {
    const std::size_t colon = captured.rfind(": ");
    return captured.empty() || colon == std::string::npos ? "" : captured.substr(colon);
  }

  static std::string Link(const Node& node) {
    return zeb::detail::FieldText(node.link.Node1sMainDirectory, sizeof node.link.Node1sMainDirectory);
  }

  void Report() {
    if (found_ != nullptr) *found_ = static_cast<int16_t>(nodes_.size());
    if (out_ == nullptr) return;
    for (std::size_t i = 0; i < nodes_.size() && i < static_cast<std::size_t>(count_); ++i) {
      const Node& node = nodes_[i];
      ZebRepointedNode& r = out_[i];
      r = ZebRepointedNode();
      std::snprintf(r.Directory, sizeof r.Directory, "%s", zeb::detail::ShownPath(node.directory).c_str());
      r.NodeNumber = node.number;
      std::snprintf(r.Before, sizeof r.Before, "%s", Link(node).c_str());
      std::snprintf(r.After, sizeof r.After, "%s", node.written ? link_.c_str() : Link(node).c_str());
      r.State = !node.ours ? kZebRepointOtherBoard : node.written ? kZebRepointChanged : kZebRepointKept;
      std::snprintf(r.OtherBoard, sizeof r.OtherBoard, "%s", node.other.c_str());
    }
  }

  int16_t Fail(int16_t kind, const std::string& text) {
    zeb::detail::SetMessage(message_, size_, text);
    return kind;
  }

  ZebRepointedNode* out_;
  int16_t count_;
  int16_t* found_;
  char* message_;
  std::size_t size_;
  char separator_ = '/';
  std::string node1_;
  std::string link_;
  std::vector<Node> nodes_;
  int rewritten_ = 0;
};

}  // namespace

int16_t ZebRepointBoard(const char* directory, ZebRepointedNode* nodes, int16_t count, int16_t* found, char* message,
                        std::size_t size) {
  return Repointer(nodes, count, found, message, size).Run(directory);
}
