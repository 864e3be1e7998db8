// Access to a board from the zeb command: paths under a node directory,
// opening the board a node directory belongs to (or saying why not), and
// finding a user by number or name.
#ifndef ZEB_TOOLS_ZEB_BOARD_H_
#define ZEB_TOOLS_ZEB_BOARD_H_

#include <cstdint>
#include <string>

namespace zebcli {

// Joins as the library does (ZebMakePathName), without its fixed buffer.
std::string JoinBoardPath(const std::string& directory, const char* name);

struct BoardInfo {
  std::string node_dir;   // as given
  std::string node1_dir;  // from the node's SYSDAT2.DAT
  // Node 1's directory lies outside the board the node directory belongs
  // to (it is not inside the node directory's parent): as a rule a board
  // copied whole, whose SYSDAT2.DAT files still name the original's node 1.
  bool node1_elsewhere = false;
};

// What a subcommand does to the board's files.
enum class BoardAccess {
  kWrite,        // opens them for update, as every program of the library
                 // does; a board whose node 1 lies elsewhere (BoardInfo) is
                 // refused
  kWriteForced,  // as kWrite, and also on such a board (the subcommand's --force)
  kRead,         // only reads: every file is opened read-only (ZebReadOnly), none
                 // is created, and a board the user may only read works
};

// How a subcommand that writes opens the board: kWriteForced when its
// --force was given, else kWrite.
inline BoardAccess WriteAccess(bool force) { return force ? BoardAccess::kWriteForced : BoardAccess::kWrite; }

// The --force option in the help of the subcommands that open a board with
// kWriteForced (the option's name in a column 10 wide).
inline constexpr char kForceHelp[] =
    "  --force   change the board even when NODE-DIR's SYSDAT2.DAT names a\n"
    "            node 1 outside its board (a copied board still names the\n"
    "            original's node 1, whose files would change; zeb check\n"
    "            reports it)\n";

// Finds the board that a node directory belongs to, or says why not, as
// OpenBoard does, and sets the library's two directories; SYSDAT1.DAT's
// record is then in ZebSysDat1_Dat. Only SYSDAT2.DAT and SYSDAT1.DAT are
// read, opened read-only (ZebReadOnly is left 1), and closed again; no
// shared file is opened and nothing is created or written; IsShare is left
// as it was (ZebInitialize is not called). BoardInfo::node1_elsewhere is
// set; nothing is refused for it here.
// Returns kOk or the exit code after printing the error line.
int LocateBoard(const std::string& node_dir, BoardInfo* board);

// Opens the board that a node directory belongs to, or says why not: the
// directory must exist and hold SYSDAT2.DAT with record 1, which must name
// an existing directory holding SYSDAT1.DAT (with record 1) and MWORK.
// Nothing is created or written before all of that is known; then the
// directories are set and ZebInitialize runs (which, for kWrite, creates any
// shared file of MWORK that is missing, empty, as every program of the
// library does). A file that cannot be opened as `access` asks (a board the
// user may only read, opened kWrite) ends the run at once with exit code
// kIoFailure and the system's reason. Returns kOk or the exit code after
// printing the error line. A directory that does not exist, or whose
// SYSDAT2.DAT names one that does not, gets a hint naming the ZEB_DRIVE_X to
// set when its drive letter is not mapped; a board's own directory given as
// NODE-DIR is named as such, with its nodes. With kWrite, a board whose node
// 1 lies elsewhere is refused (kNoBoard) before ZebInitialize, so that
// nothing of another board is written.
int OpenBoard(const std::string& node_dir, BoardInfo* board, BoardAccess access = BoardAccess::kWrite);

// A user given as a record number (all digits) or a name or alias (looked
// up through the indexes with the record checked: ZebLookUpUser). Reads the
// record into ZebUsers_Dat. An index entry whose record is gone or holds
// another name fails with kNotFound, naming the entry and suggesting 'zeb
// reindex'. Returns kOk or the exit code after printing the error line.
int ResolveUser(const std::string& arg, uint16_t* user);

// After the user's record has been read again (under its lock, before a
// change): kOk when it is still the user ResolveUser found by `arg` (by
// number: always), or the exit code after printing the error line.
int CheckStillResolved(const std::string& arg, uint16_t user);

// OpenBoard(node_dir), then ResolveUser(user_arg): how every subcommand
// that works on one user starts. Returns kOk or the exit code after
// printing the error line.
int OpenBoardForUser(const std::string& node_dir, const std::string& user_arg, uint16_t* user,
                     BoardAccess access = BoardAccess::kWrite);

// The line `zeb check` and the refusals give for a board whose node 1 lies
// elsewhere, naming both directories.
std::string Node1ElsewhereText(const BoardInfo& board);

// Reads user n into ZebUsers_Dat; false when it is not in USERS.DAT.
bool ReadUser(uint16_t n);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_BOARD_H_
