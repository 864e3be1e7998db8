// What makes a directory a board's: node 1's main directory holds
// SYSDAT1.DAT with its record and MWORK; a node's holds a SYSDAT2.DAT whose
// record names that node 1. The library creates missing board files only in
// such directories (MayCreate), so that a directory that a board file names
// ("/etc", "" for the root) or a mistyped one is never given files.
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "lock_layout.h"
#include "zebapi.h"

namespace {

using zeb::detail::JoinPath;

std::string Shown(const std::string& directory) { return directory.empty() ? "\\" : directory; }

// The first `size` bytes of `path` (its record 1), read without an open
// that could create or change the file. False when it is shorter or cannot
// be read.
bool ReadRecordOne(const std::string& path, void* record, std::size_t size) {
  std::FILE* file = fsopen(path.c_str(), "rb", kZebDenyNone);
  if (file == nullptr) return false;
  std::size_t done = 0;
  const bool read =
      zeb::platform::Current().ReadAt(file, 0, record, size, &done) == zeb::platform::Error::kNone && done == size;
  std::fclose(file);
  return read;
}

bool IsBoard(const std::string& directory, std::string* why) {
  const std::string shown = Shown(directory);
  const std::string sysdat1 = JoinPath(directory.c_str(), zeb::layout::kSysDat1.name);
  std::string reason;
  if (ZebFileExist(sysdat1.c_str()) == 0) {
    reason = shown + " has no SYSDAT1.DAT";
  } else if (SYSDAT1DATA system; !ReadRecordOne(sysdat1, &system, sizeof system)) {
    reason = sysdat1 + " has no record 1";
  } else if (!zeb::platform::IsDirectory(JoinPath(directory.c_str(), "MWORK").c_str())) {
    reason = shown + " has no MWORK directory";
  } else {
    return true;
  }
  if (why != nullptr) *why = reason;
  return false;
}

// A node directory of the board whose node 1 directory is `node1`: its
// SYSDAT2.DAT has a record naming that same directory.
bool IsNodeOf(const std::string& node, const std::string& node1, std::string* why) {
  if (!IsBoard(node1, why)) return false;
  const std::string sysdat2 = JoinPath(node.c_str(), zeb::layout::kSysDat2.name);
  SYSDAT2DATA link{};
  std::string reason;
  if (ZebFileExist(sysdat2.c_str()) == 0) {
    reason = Shown(node) + " has no SYSDAT2.DAT";
  } else if (!ReadRecordOne(sysdat2, &link, sizeof link)) {
    reason = sysdat2 + " has no record 1";
  } else {
    const std::string named(link.Node1sMainDirectory,
                            strnlen(link.Node1sMainDirectory, sizeof link.Node1sMainDirectory));
    if (ZebSameFile(Shown(named).c_str(), Shown(node1).c_str()) != 0) return true;
    reason = sysdat2 + " names node 1's directory " + Shown(named) + ", not " + Shown(node1);
  }
  if (why != nullptr) *why = reason;
  return false;
}

}  // namespace

namespace zeb::detail {

namespace {
bool g_making_board = false;
}  // namespace

MakingBoard::MakingBoard() : previous_(g_making_board) { g_making_board = true; }
MakingBoard::~MakingBoard() { g_making_board = previous_; }

bool IsBoardDirectory(const std::string& directory, std::string* why) { return IsBoard(directory, why); }

bool IsNodeDirectory(const std::string& directory) {
  SYSDAT2DATA link{};
  const std::string sysdat2 = JoinPath(directory.c_str(), zeb::layout::kSysDat2.name);
  return ZebFileExist(sysdat2.c_str()) != 0 && ReadRecordOne(sysdat2, &link, sizeof link) &&
         zeb::platform::IsDirectory(JoinPath(directory.c_str(), "NWORK").c_str());
}

bool MayCreate(CreateIn where, std::string* why) {
  if (g_making_board) return true;
  switch (where) {
    case CreateIn::kAnywhere:
      return true;
    case CreateIn::kNode1Board:
      return IsBoard(Directory(ZebNode1sMainDirectory), why);
    case CreateIn::kNodeOfBoard:
      return IsNodeOf(Directory(ZebNodesMainDirectory), Directory(ZebNode1sMainDirectory), why);
  }
  return false;
}

}  // namespace zeb::detail

bool ZebIsBoardDirectory(const char* directory, char* why, std::size_t size) {
  zeb::detail::SetMessage(why, size, "");
  std::string reason;
  if (IsBoard(directory != nullptr ? directory : "", &reason)) return true;
  zeb::detail::SetMessage(why, size, reason);
  return false;
}
