// Opening a board and finding its users for the zeb command (board.h).
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "codepage.h"
#include "failure.h"
#include "output.h"
#include "values.h"
#include "zebapi.h"

namespace zebcli {

// Finds a board from one node's directory, then a user in that board. Locate checks the node
// directory, takes node 1's directory from SYSDAT2.DAT there and reads SYSDAT1.DAT in that one,
// setting the global directories and ZebReadOnly on the way. OpenBoard adds the guard against
// writing to another board and calls ZebInitialize; ResolveUser works on the global ZebUsers_Dat
// and comes after that. Paths are joined in a buffer two characters longer than both parts, then
// cut at the first NUL.
std::string JoinBoardPath(const std::string& directory, const char* name) {
  std::string path(directory.size() + std::strlen(name) + 2, '\0');
  ZebMakePathName(&path[0], directory.c_str(), name);
  path.resize(std::strlen(path.c_str()));
  return path;
}

std::string PathText(const std::string& path) {
  std::string shown(path.size() + 4096, '\0');
  if (!ZebDisplayPath(path.c_str(), &shown[0], shown.size())) return path;
  shown.resize(std::strlen(shown.c_str()));
  return shown;
}

namespace {

bool Exists(const std::string& path) { return ZebFileExist(path.c_str()) != 0; }

// The sentence end of ZebDirectoryTooLong, or "".
std::string TooLong(const std::string& directory, bool node1) {
  char message[512];
  return ZebDirectoryTooLong(directory.c_str(), node1, message, sizeof message) ? std::string(message) : "";
}

// Whether the file is not there at all, told from one that is there but
// cannot be opened (its permissions, a link that may not be followed),
// which the run's own open then reports with the system's reason. Opened
// as a program that only reads opens it: a missing file is left missing.
bool Missing(const std::string& path) {
  const int16_t read_only = ZebReadOnly;
  ZebReadOnly = 1;
  DATAFILE<USERSSUPFILES> probe;
  errno = 0;
  probe.Open(path.c_str());
  const bool missing = probe.OpenCloseFlag == 0 && errno == ENOENT;
  probe.Close();
  ZebReadOnly = read_only;
  return missing;
}

// The shared files that ZebInitialize opens, and creates when missing.
const char* const kSharedFiles[] = {"MWORK\\USERS.DAT", "MWORK\\USERS.SPM", "MWORK\\USERS.SPF",
                                    "MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX", "MWORK\\MCONF.DAT",
                                    "MWORK\\FAREA.DAT"};

// "; drive C: is not mapped ...: set ZEB_DRIVE_C ..." for a path whose drive
// letter nothing places, else "".
std::string DriveHint(const std::string& path) {
  char hint[512];
  return ZebDriveHint(path.c_str(), hint, sizeof hint) ? std::string("; ") + hint : std::string();
}

// "BOARD/node1 to BOARD/node4" for a board's directory given as a node's.
std::string BoardNodes(const std::string& directory, int16_t count) {
  char first[256];
  char last[256];
  ZebBoardNodeDirectory(directory.c_str(), 1, first, sizeof first);
  // With one node there is no range to show, so last is neither filled nor read.
  if (count == 1) return first;
  ZebBoardNodeDirectory(directory.c_str(), count, last, sizeof last);
  return std::string(first) + (count == 2 ? " and " : " to ") + last;
}

// Whether node 1's directory lies inside the board of the node directory:
// inside its parent directory (node 1 as one of the node's siblings, or as
// the parent itself, as DOS boards often keep it), at any depth. Compared
// as files, so that other spellings and links of the same directories agree.
bool Node1Inside(const std::string& node, const std::string& node1) {
  const std::string board = JoinBoardPath(node, "..");
  std::string ancestor = node1.empty() ? "\\" : node1;
  // The bound ends the climb even if no root is recognised; running out of steps counts as
  // outside.
  for (int depth = 0; depth < 64; ++depth) {
    // For the nodes BOARD/node2 and BOARD/node1, the first pass compares BOARD/node1 with BOARD
    // and fails; the second compares BOARD/node1/.. with BOARD and matches.
    if (ZebSameFile(ancestor.c_str(), board.c_str()) != 0) return true;
    const std::string up = JoinBoardPath(ancestor, "..");
    if (ZebSameFile(up.c_str(), ancestor.c_str()) != 0) break;  // the root
    ancestor = up;
  }
  return false;
}

void CopyDirectory(char (&target)[81], const std::string& directory) {
  // Clearing all 81 bytes first leaves a terminator after at most 80 characters, and no tail of a
  // longer path set earlier.
  std::memset(target, 0, sizeof target);
  std::memcpy(target, directory.data(), std::min(directory.size(), sizeof target - 1));
}

bool g_act_as_owners = false;

// As root, zeb works a board as the user who owns its directories
// (ZebActAsOwnerOf), when ActAsBoardOwners says so; throws Failure for a
// directory of another owner, or an identity that cannot be taken.
void ActAsOwnerOf(const std::string& directory) {
  if (!g_act_as_owners) return;
  char message[512];
  switch (ZebActAsOwnerOf(directory.empty() ? "\\" : directory.c_str(), message, sizeof message)) {
    case kZebOwnerMismatch:
      throw Failure(kNoBoard, message);
    case kZebOwnerFailed:
      throw Failure(kIoFailure, message);
    default:  // a directory that does not exist is reported below
      return;
  }
}

// Record 1 of a SYSDAT file into its object (opened as ZebReadOnly says,
// and closed again). Throws Failure telling a file without record 1
// (kNoBoard) from one whose read failed (kIoFailure, with the reason).
template <typename Wrapper, typename Record>
void ReadSystemRecord(Wrapper& wrapper, DATAFILE<Record>& file, const std::string& path) {
  wrapper.Open();
  const bool read = file.Read(1);
  const int reason = errno;
  const bool present = file.Length() >= 1;
  wrapper.Close();
  if (read) return;
  if (!present) throw Failure(kNoBoard, PathText(path) + " has no record 1");
  throw IoFailure("cannot read record 1 of " + PathText(path), reason);
}

// LocateBoard's work; the two SYSDAT files are opened as `access` says.
BoardInfo Locate(const std::string& node_dir, BoardAccess access) {
  ZebReadOnly = access == BoardAccess::kRead ? 1 : 0;
  // Every path under the node and under node 1 must fit DOS's 80
  // characters, or the library could not open them.
  if (const std::string too_long = TooLong(node_dir, false); !too_long.empty()) {
    throw Failure(kNoBoard, "the node directory " + too_long);
  }
  // Before anything of the board is looked at: the identity of its owner.
  ActAsOwnerOf(node_dir);
  const std::string directory_itself = node_dir.empty() ? "\\" : node_dir;
  if (!Exists(directory_itself)) throw Failure(kNoBoard, "no such node directory: " + node_dir + DriveHint(node_dir));
  const std::string sysdat2 = JoinBoardPath(node_dir, "SYSDAT2.DAT");
  if (!Exists(sysdat2)) {
    if (const int16_t nodes = ZebCountBoardNodes(node_dir.c_str()); nodes > 0) {
      throw Failure(kNoBoard,
                    node_dir + " is a board's directory, not a node's: its nodes are " + BoardNodes(node_dir, nodes));
    }
    throw Failure(kNoBoard, node_dir + " is not a node directory: it has no SYSDAT2.DAT");
  }

  CopyDirectory(ZebNodesMainDirectory, node_dir);
  ReadSystemRecord(ZebSysDat2_Dat, ZebSysDat2_Dat.SysDat2_Dat, sysdat2);
  const std::string node1 = FieldText(ZebSysDat2_Dat.SysDat2_Dat.Data.Node1sMainDirectory);
  if (const std::string too_long = TooLong(node1, true); !too_long.empty()) {
    throw Failure(kNoBoard, PathText(sysdat2) + " names node 1's directory " + too_long);
  }
  // A board file names node 1: it must not lead zeb into another user's files.
  ActAsOwnerOf(node1);

  const std::string node1_itself = node1.empty() ? "\\" : node1;
  const std::string sysdat1 = JoinBoardPath(node1, "SYSDAT1.DAT");
  if (!Exists(node1_itself)) {
    throw Failure(kNoBoard, PathText(sysdat2) + " names node 1's directory " + PathText(node1) +
                                ", which does not exist" + DriveHint(node1));
  }
  if (!Exists(sysdat1)) throw Failure(kNoBoard, "node 1's directory " + PathText(node1) + " has no SYSDAT1.DAT");
  if (!Exists(JoinBoardPath(node1, "MWORK")))
    throw Failure(kNoBoard, "node 1's directory " + PathText(node1) + " has no MWORK directory");

  CopyDirectory(ZebNode1sMainDirectory, node1);
  ReadSystemRecord(ZebSysDat1_Dat, ZebSysDat1_Dat.SysDat1_Dat, sysdat1);
  BoardInfo board;
  board.node_dir = node_dir;
  board.node1_dir = node1;
  board.node1_elsewhere = !Node1Inside(node_dir, node1);
  return board;
}

}  // namespace

void ActAsBoardOwners(bool on) { g_act_as_owners = on; }

BoardInfo LocateBoard(const std::string& node_dir) { return Locate(node_dir, BoardAccess::kRead); }

std::string Node1ElsewhereText(const BoardInfo& board) {
  return PathText(JoinBoardPath(board.node_dir, "SYSDAT2.DAT")) + " names node 1's directory " +
         PathText(board.node1_dir) + ", which lies outside the board of " + board.node_dir +
         " (a copied board still names the original's node 1, whose files would change; zeb repoint makes the "
         "copy's nodes name its own)";
}

BoardInfo OpenBoard(const std::string& node_dir, BoardAccess access, const std::vector<std::string>& required,
                    std::vector<std::string>* created) {
  if (access == BoardAccess::kNone) throw Failure(kUsage, "no board access asked for");
  BoardInfo board = access == BoardAccess::kLocate ? LocateBoard(node_dir) : Locate(node_dir, access);
  for (const std::string& name : required) {
    const std::string path = JoinBoardPath(board.node1_dir, name.c_str());
    if (Missing(path)) {
      throw Failure(kNotFound, "the board has no " + name + " (" + PathText(path) + "); nothing was " +
                                   (access == BoardAccess::kRead || access == BoardAccess::kLocate
                                        ? "created"
                                        : "created or changed"));
    }
  }
  if (access == BoardAccess::kLocate) return board;
  if (board.node1_elsewhere && access == BoardAccess::kWrite) {
    throw Failure(kNoBoard, Node1ElsewhereText(board) + "; give --force to change that board all the same");
  }
  std::vector<std::string> missing;
  if (access != BoardAccess::kRead) {
    for (const char* name : kSharedFiles) {
      if (!Exists(JoinBoardPath(board.node1_dir, name))) missing.push_back(name);
    }
  }
  ZebInitialize();
  for (const std::string& name : missing) {
    if (created != nullptr && Exists(JoinBoardPath(board.node1_dir, name.c_str()))) created->push_back(name);
  }
  return board;
}

bool ReadUser(uint16_t n) {
  // Record numbers start at 1, and the last one equals Length(). On success the record is left in
  // ZebUsers_Dat for the caller.
  if (n < 1 || n > ZebUsers_Dat.Length()) return false;
  return ZebUsers_Dat.Read(n);
}

// Digits alone make a record number, so "007" is user 7 while "+7" is looked up as a name. A user
// whose name is all digits can be reached only by number or by an alias that is not.
bool IsRecordNumber(const std::string& arg) {
  return !arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos;
}

namespace {

// A name or alias given on the command line, in the board's character set.
std::string BoardNameOf(const std::string& arg) {
  std::string name;
  if (!ToBoardText(arg, &name))
    throw Failure(kNotFound, "no user named '" + arg + "' (not in the board's character set)");
  if (name.size() > 60) throw Failure(kNotFound, "no user named '" + arg + "' (names have at most 60 characters)");
  return name;
}

}  // namespace

uint16_t ResolveUser(const std::string& arg) {
  const int32_t count = ZebUsers_Dat.Length();
  if (IsRecordNumber(arg)) {
    int64_t n = 0;
    if (!ParseInteger(arg, 1, 65535, &n) || n > count) {
      throw Failure(kNotFound, "no user " + arg + ": USERS.DAT holds " + Counted(count, "user"));
    }
    const auto user = static_cast<uint16_t>(n);
    if (!ReadUser(user)) throw IoFailure("cannot read user " + arg + " of USERS.DAT", errno);
    return user;
  }
  const std::string name = BoardNameOf(arg);
  ZebUserLookup found{};
  switch (ZebLookUpUser(name.c_str(), nullptr, &found)) {
    case kZebUserFound:
      return found.User;
    case kZebUserAbsent:
      throw Failure(kNotFound, "no user named '" + arg + "'");
    case kZebUserStale: {
      const char* index = found.Which == 0 ? "USERS.IDX" : "ALIAS.IDX";
      const char* what = found.Which == 0 ? "name" : "alias";
      std::string holds;
      if (found.User < 1 || found.User > found.Users) {
        holds = "but USERS.DAT holds " + Counted(found.Users, "user");
      } else {
        const std::string actual = found.Which == 0 ? FieldText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name))
                                                    : FieldText(ZebUsers_Dat.Alias(), sizeof(USERSDATA::Alias));
        holds = std::string("whose ") + what + " is " +
                (actual.empty() ? std::string("empty") : "'" + BoardText(actual, true) + "'");
      }
      throw Failure(kNotFound, std::string("the ") + index + " entry for '" + arg + "' (slot " +
                                   std::to_string(found.Slot) + ") names user " + std::to_string(found.User) + ", " +
                                   holds + ": the index is stale; nothing was changed (run zeb reindex)",
                    FailureCause::kStaleIndex);
    }
    default:
      if (found.Slot == 0) throw IoFailure("cannot look '" + arg + "' up in the indexes");
      throw IoFailure("cannot read user " + std::to_string(found.User) + " of USERS.DAT");
  }
}

void CheckStillResolved(const std::string& arg, uint16_t user) {
  if (IsRecordNumber(arg)) return;
  const std::string name = BoardNameOf(arg);
  if (SameBoardName(FieldText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name)), name) ||
      SameBoardName(FieldText(ZebUsers_Dat.Alias(), sizeof(USERSDATA::Alias)), name)) {
    return;
  }
  throw Failure(kNotFound, "user " + std::to_string(user) + " is no longer named '" + arg +
                               "' (another program changed the record meanwhile); nothing was changed");
}

namespace {

// After a failed write of user `user` (whose lock is still held): the
// record read back, as words for the error line, against the record as it
// was read (`was`) and as it was to be written (`meant`); `shown` says what
// of it to name ("SecurityLevel now reads 99").
std::string WhatTheRecordHolds(uint16_t user, const USERSDATA& was, const USERSDATA& meant,
                               const std::function<std::string(const USERS_DAT& record)>& shown) {
  if (!ZebUsers_Dat.Read(user)) {
    const int reason = errno;
    return "; the record may be partly written, and it cannot be read back" +
           (reason != 0 ? ": " + std::string(std::strerror(reason)) : std::string());
  }
  const USERSDATA& now = ZebUsers_Dat.Users_Dat.Data;
  const std::string what = shown ? " (" + shown(ZebUsers_Dat) + ")" : "";
  if (std::memcmp(&now, &meant, sizeof now) == 0) return "; yet the record reads back as written" + what;
  if (std::memcmp(&now, &was, sizeof now) == 0) return "; the record is as it was" + what;
  return "; the record may be partly written: it is neither as it was nor as meant" + what;
}

}  // namespace

void UpdateUser(uint16_t user, const std::string& key, const std::function<void(USERS_DAT& record)>& change,
                const std::function<std::string(const USERS_DAT& record)>& shown) {
  DATAFILE<USERSDATA>& file = ZebUsers_Dat.Users_Dat;
  if (!file.LockRecord(user)) throw IoFailure("cannot lock user record " + std::to_string(user));
  // Released however the change ends.
  struct Held {
    DATAFILE<USERSDATA>& file;
    uint16_t user;
    ~Held() { file.UnlockRecord(user); }
  } held{file, user};
  if (!ZebUsers_Dat.Read(user)) throw IoFailure("cannot read user record " + std::to_string(user), errno);
  // Found by name before the lock: the record must still be that user's.
  CheckStillResolved(key, user);
  const USERSDATA was = file.Data;
  change(ZebUsers_Dat);
  if (!ZebUsers_Dat.Write(user)) {
    // A write that failed may have reached the disk in part (an I/O error
    // part-way, a write cut short): say so, and what the record holds now.
    const Failure failed = IoFailure("cannot write user record " + std::to_string(user), errno);
    const USERSDATA meant = file.Data;  // as written: the write cleared its spare bits
    throw Failure(kIoFailure, failed.what() + WhatTheRecordHolds(user, was, meant, shown));
  }
}

}  // namespace zebcli
