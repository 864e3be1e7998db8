// Access to a board for zeb, its JSON API and its Python module: paths
// under a node directory, opening the board a node directory belongs to (or
// saying why not), and finding a user by number or name. Failures are
// thrown as Failure (failure.h) with zeb's line and exit code; nothing here
// writes to a stream. The library's file objects are the process's own, so
// one board is open at a time and calls come from one thread at a time.
#ifndef ZEB_TOOLS_ZEB_BOARD_H_
#define ZEB_TOOLS_ZEB_BOARD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zebapi.h"

namespace zebcli {

// Joins as the library does (ZebMakePathName), without its fixed buffer.
std::string JoinBoardPath(const std::string& directory, const char* name);

// A path as zeb's lines show it, so that a sysop can paste it: a DOS path
// as a DOS path, a host path as the system names it (ZebDisplayPath).
std::string PathText(const std::string& path);

struct BoardInfo {
  std::string node_dir;   // as given
  std::string node1_dir;  // from the node's SYSDAT2.DAT
  // Node 1's directory lies outside the board the node directory belongs
  // to (it is not inside the node directory's parent): as a rule a board
  // copied whole, whose SYSDAT2.DAT files still name the original's node 1.
  bool node1_elsewhere = false;
};

// What a piece of work does to the board's files.
enum class BoardAccess {
  kNone,         // needs no board (zeb init makes one)
  kLocate,       // finds the board only (LocateBoard): opens no shared file
  kRead,         // only reads: every file is opened read-only (ZebReadOnly), none
                 // is created, and a board the user may only read works
  kWrite,        // opens them for update, as every program of the library
                 // does; a board whose node 1 lies elsewhere (BoardInfo) is
                 // refused
  kWriteForced,  // as kWrite, and also on such a board (the subcommand's --force)
};

// Whether finding a board (LocateBoard, OpenBoard) first takes the identity
// of the user who owns it when the process runs as root (ZebActAsOwnerOf:
// the node directory's owner, and node 1's directory must have the same
// one; for good), so that root works a user's board as that user and the
// kernel stops it wherever that user would be stopped. The zeb command
// turns it on for every subcommand. Off by default: a program that must
// stay root (a module loaded into a larger one) keeps its identity, and
// then nothing keeps it from following a board user's links.
void ActAsBoardOwners(bool on);

// Finds the board that a node directory belongs to, or says why not, as
// OpenBoard does, and sets the library's two directories; SYSDAT1.DAT's
// record is then in ZebSysDat1_Dat. Only SYSDAT2.DAT and SYSDAT1.DAT are
// read, opened read-only (ZebReadOnly is left 1), and closed again; no
// shared file is opened and nothing is created or written; IsShare is left
// as it was (ZebInitialize is not called). BoardInfo::node1_elsewhere is
// set; nothing is refused for it here. Throws Failure (kNoBoard) for a
// directory that is not a node's.
BoardInfo LocateBoard(const std::string& node_dir);

// Opens the board that a node directory belongs to, or says why not: the
// directory must exist and hold SYSDAT2.DAT with record 1, which must name
// an existing directory holding SYSDAT1.DAT (with record 1) and MWORK.
// Nothing is created or written before all of that is known; then the
// directories are set and ZebInitialize runs (which, for kWrite, creates any
// shared file of MWORK that is missing, empty, as every program of the
// library does). A file that cannot be opened as `access` asks (a board the
// user may only read, opened kWrite) goes to ZebErrorRoutine (zeb's ends the
// run with exit code kIoFailure and the system's reason). Throws Failure
// (kNoBoard) otherwise. A directory that does not exist, or whose
// SYSDAT2.DAT names one that does not, gets a hint naming the ZEB_DRIVE_X to
// set when its drive letter is not mapped; a board's own directory given as
// NODE-DIR is named as such, with its nodes. With kWrite, a board whose node
// 1 lies elsewhere is refused (kNoBoard) before ZebInitialize, so that
// nothing of another board is written. kLocate is LocateBoard; kNone is not
// an access to open a board with (Failure kUsage).
//
// `required` names files under node 1's main directory ("MWORK\\USERS.DAT")
// that the work reads: one that is missing is refused (kNotFound, naming
// it) before anything is opened, so that nothing is created in its place.
// `created`, when given, gets the shared files that were missing and that
// ZebInitialize created empty, as every program of the library does (for
// an access that writes).
BoardInfo OpenBoard(const std::string& node_dir, BoardAccess access, const std::vector<std::string>& required = {},
                    std::vector<std::string>* created = nullptr);

// A user given as a record number (all digits) or a name or alias (looked
// up through the indexes with the record checked: ZebLookUpUser). Reads the
// record into ZebUsers_Dat and returns its number. Throws Failure: kNotFound
// for no such user, and for an index entry whose record is gone or holds
// another name (naming the entry and suggesting 'zeb reindex');
// kIoFailure when the record or the indexes cannot be read.
uint16_t ResolveUser(const std::string& arg);

// Whether a user argument is a record number (digits only) rather than a
// name or alias.
bool IsRecordNumber(const std::string& arg);

// After the user's record has been read again (under its lock, before a
// change): returns when it is still the user ResolveUser found by `arg` (by
// number: always); throws Failure (kNotFound) when another program renamed
// it meanwhile.
void CheckStillResolved(const std::string& arg, uint16_t user);

// Changes user `user`, found by `key` (ResolveUser), with the record held
// locked from its read to its write, so that no other node's change to it
// in between is lost: locks the record, reads it into ZebUsers_Dat, checks
// that it is still the user `key` names (CheckStillResolved), lets `change`
// alter ZebUsers_Dat, writes it and unlocks it. Throws kIoFailure when the
// record cannot be locked or read (nothing is written then), with the
// system's reason; when the write fails, the record is read back first and
// the line says what it holds (as it was, as meant, or neither: written in
// part), naming what `shown` (may be empty) says of it ("SecurityLevel now
// reads 99"); and whatever CheckStillResolved or `change` throws (nothing
// written, the lock released).
void UpdateUser(uint16_t user, const std::string& key, const std::function<void(USERS_DAT& record)>& change,
                const std::function<std::string(const USERS_DAT& record)>& shown = {});

// The line `zeb check` and the refusals give for a board whose node 1 lies
// elsewhere, naming both directories.
std::string Node1ElsewhereText(const BoardInfo& board);

// Closes one of the library's file objects (ZebWhoson_Dat, ZebMconf_Dat,
// ...) when the scope that opened it ends, however it ends.
template <typename File>
class ClosedAtEnd {
 public:
  explicit ClosedAtEnd(File& file) : file_(file) {}
  ~ClosedAtEnd() { file_.Close(); }
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

 private:
  File& file_;
};

// Reads user n into ZebUsers_Dat; false when it is not in USERS.DAT.
bool ReadUser(uint16_t n);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_BOARD_H_
