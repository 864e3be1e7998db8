// What the library's modules share inside besides their locks
// (range_locks.h) and streams (stream_registry.h): the board's limits, text
// fields to and from strings, the name indexes' helpers, and path building
// without fixed buffers (under the node directories too).
#ifndef ZEB_LIB_INTERNAL_H_
#define ZEB_LIB_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "zebapi.h"

namespace zeb::detail {

// The longest path the board's programs handle (DOS's 80 characters).
constexpr std::size_t kMaxPath = 80;

// 0xFFFF is the indexes' "not found", so no user beyond 65534 can be named:
// the most users a board can have.
constexpr int32_t kMaxUsers = 65534;

// A record's text field of `width` bytes (a name, an alias, a directory
// global): up to its NUL, or the whole field when a damaged or foreign
// record, or a global filled to its last byte, has none.
inline std::string FieldText(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

// The whole records of an open record file, as DATAFILE::Length counts
// them, but -1 when the file is closed or its length cannot be measured (an
// I/O error), where Length gives 0: a count that decides where a record is
// written must not take a failure for an empty file.
template <typename T>
int32_t MeasuredRecords(DATAFILE<T>& file) {
  if (file.OpenCloseFlag == 0) return -1;
  const int32_t bytes = ZebFileLength(file.File);
  return bytes < 0 ? -1 : bytes / static_cast<int32_t>(sizeof(T));
}

// --- Name indexes -----------------------------------------------------------

// Holds [offset, offset + length) of an index file as the index operations
// hold their ranges (waiting as long as they wait, ZebWaitLimit included),
// until DropHeldRange. True at once when it is held already.
bool HoldIndexRange(DATAFILE<USERSINDEX>& index, uint32_t offset, uint32_t length);

// Enters `name` with `record` into an index table held in memory (table[s - 1]
// is slot s, kZebIndexSlots of them) by USERS_IDX::Insert's rule: the first
// empty slot of the name's probe run. The slot, or 0 for a null name, one
// over 60 characters, or a full table.
int32_t PlaceInTable(USERSINDEX* table, const char* name, int32_t record);

// Whether a text field of `width` bytes (a record's Name or Alias, read up to
// its NUL or its width) holds `name` as the indexes compare names: a to z
// equal to A to Z, every other byte exact, the same length. Never for "".
bool SameIndexName(const char* field, std::size_t width, const char* name);

// The gates of both indexes, USERS.IDX's first (the order everyone who takes
// both keeps: ZebAddUser, ZebRebuildIndexes, ZebCheckIndexes), held from
// construction, as HoldIndexRange holds, and let go in reverse order.
class BothIndexGates {
 public:
  BothIndexGates();
  ~BothIndexGates();
  BothIndexGates(const BothIndexGates&) = delete;
  BothIndexGates& operator=(const BothIndexGates&) = delete;
  // False when a gate could not be had (then neither is held).
  bool ok() const { return ok_; }

 private:
  std::FILE* held_[2] = {nullptr, nullptr};
  DATAFILE<USERSINDEX>* files_[2] = {nullptr, nullptr};
  bool ok_ = false;
};

// The slot of the first entry met on `name`'s probe run in an index table
// held in memory (table[s - 1] is slot s; slots from `slots` + 1 on, beyond
// the end of a short file, read as empty), compared as USERS_IDX::Search
// compares; 0 when absent, for a null name or one over 60 characters.
int32_t SearchTable(const USERSINDEX* table, int32_t slots, const char* name);

// --- USERS.DAT in blocks ------------------------------------------------------

// Records of USERS.DAT read in one transfer, under one lock of them.
constexpr int32_t kUserBlock = 64;

// Reads users `first` to `last` of ZebUsers_Dat in blocks of kUserBlock
// records, each one transfer under one lock of its records (waited for as
// the index operations wait, ZebWaitLimit included; a range the caller
// holds is used and left held), and gives each record to `take` in order.
// ZebUsers_Dat's buffer is left as it was. False, with *failed_user the
// first user not given, when a block stays locked, cannot be read or the
// file ends before `last`.
bool ReadUsers(int32_t first, int32_t last, const std::function<void(int32_t user, const USERSDATA& record)>& take,
               int32_t* failed_user);

// --- Text into fixed buffers -------------------------------------------------

// `text` into a field of N bytes (a directory global, a record's text): cut
// to N - 1 bytes, every byte after it zero.
template <std::size_t N>
void StoreCut(char (&field)[N], const std::string& text) {
  const std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, N - length);
}

// `text` for a message that people read on a terminal: every control
// character shown as '?' (bytes 0x00 to 0x1F and 0x7F, and C1 controls as
// UTF-8 writes them, 0xC2 0x80 to 0xC2 0x9F, as one '?'), so that a path or
// name that a board file or a command line gave cannot move the cursor,
// clear the screen or retitle the window. Every other byte stays.
std::string ShownText(const std::string& text);

// `text` into a caller's message buffer of `size` bytes, as ShownText shows
// it, cut to fit and ended with a NUL; nothing for a null buffer or a size
// of 0.
inline void SetMessage(char* message, std::size_t size, const std::string& text) {
  if (message == nullptr || size == 0) return;
  const std::string shown = ShownText(text);
  const std::size_t length = shown.size() < size - 1 ? shown.size() : size - 1;
  std::memcpy(message, shown.data(), length);
  message[length] = '\0';
}

// ZebErrorRoutine with "Unable to open: %s" and `path` as ShownText shows
// it, errno set to `error` first, so that a routine of the program can say
// why (the default one prints only the path).
void ReportOpenFailure(const char* path, int error);

// --- Where missing files are created ------------------------------------------

// Where a DATAFILE::Open may create the file it finds missing.
enum class CreateIn : uint8_t {
  kAnywhere,     // where the caller's path says (a program's own DATAFILE, the set-up operations)
  kNode1Board,   // only while ZebNode1sMainDirectory is a board's node 1 directory (ZebIsBoardDirectory)
  kNodeOfBoard,  // only while ZebNodesMainDirectory is a node directory of that board
};

struct CreateRule {
  CreateIn where = CreateIn::kAnywhere;
  // The file holds passwords: created with no access for other users
  // (fsopen's "p").
  bool private_file = false;
};

// While it lives, DATAFILE::Open creates a missing file only as `rule` says
// (the wrapper classes' Open, around their DATAFILE's); the object keeps
// the rule for its reopens by its own FileName. Scopes nest; without one an
// open creates anywhere, as a program's own DATAFILE::Open always has.
class CreateScope {
 public:
  explicit CreateScope(CreateRule rule);
  ~CreateScope();
  CreateScope(const CreateScope&) = delete;
  CreateScope& operator=(const CreateScope&) = delete;

 private:
  const CreateRule* previous_;
  CreateRule rule_;
};

// While it lives, a missing board file is created wherever its path says,
// as under CreateIn::kAnywhere: the board maker (ZebCreateBoard) makes a
// board on purpose, in directories it has just made, and would otherwise
// look the board over again for each of its thousands of files.
class MakingBoard {
 public:
  MakingBoard();
  ~MakingBoard();
  MakingBoard(const MakingBoard&) = delete;
  MakingBoard& operator=(const MakingBoard&) = delete;

 private:
  bool previous_;
};

// Whether `directory` (empty: the root) is a board's node 1 directory:
// SYSDAT1.DAT with its record beside an MWORK directory (ZebIsBoardDirectory);
// when not, *why (may be null) says why, naming the directory.
bool IsBoardDirectory(const std::string& directory, std::string* why);
// Whether it looks like a node's main directory: SYSDAT2.DAT with its record
// beside an NWORK directory (whichever board it names).
bool IsNodeDirectory(const std::string& directory);

// Whether a missing file may be created where `where` allows, now (looked
// at each time: the checks read SYSDAT1.DAT and SYSDAT2.DAT). When not,
// *why (may be null) says why, naming the directory.
bool MayCreate(CreateIn where, std::string* why);

// --- Paths ------------------------------------------------------------------

// ZebMakePathName's rule without a fixed buffer: the directory, a backslash
// unless the directory ends in one (an empty directory gets one), the name.
// With `separator` '/' (a host path, as the platform lists them) the same
// with a slash, left out after either separator.
std::string JoinPath(const char* directory, const char* name, char separator = '\\');
inline std::string JoinPath(const std::string& directory, const std::string& name, char separator = '\\') {
  return JoinPath(directory.c_str(), name.c_str(), separator);
}

// JoinPath of this node's (UnderNode) or node 1's (UnderNode1) main
// directory and `name`, a path relative to it such as "MWORK\\USERS.DAT".
std::string UnderNode(const char* name);
std::string UnderNode1(const char* name);

// --- How a board's files name its directories (board_paths.cc) ----------

// A board's directory in the form its files are to name it: a DOS path
// (one with a backslash or a drive letter) as given; a host path made
// absolute, and then, when a ZEB_DRIVE_X maps a directory that holds it
// and every name under that is a DOS name (8.3), the DOS path on that
// drive (DOS nodes cannot use a host path); without separators at the end
// ("" for the host's root).
struct BoardPath {
  std::string path;      // the form the board's files name it by
  std::string host;      // the absolute host path, when `path` is its DOS form
  bool dos = false;      // `path` is a DOS path
  char separator = '/';  // between `path` and the names under it
  char drive = 0;        // the mapped drive of a DOS form made of a host path
  char long_names_on = 0;  // a mapped drive whose DOS form was not taken: a name is no DOS name
};
// False when a host path cannot be made absolute.
bool BoardPathForm(const char* given, BoardPath* form);

// The characters of a main directory that count against DOS's 80 in the
// paths under it: all but one trailing backslash, which ZebMakePathName
// does not double.
std::size_t DirectoryLength(const std::string& directory);
// "" when `directory` leaves room for every path under node 1's main
// directory (`node1`) or under a node's; else the end of a sentence that
// says so and how long it may be ("DIR has 70 characters, too many ...").
std::string DirectoryTooLong(const std::string& directory, bool node1);
// `path` when it holds a character outside printable ASCII (which the
// board's files, in code page 437, and its DOS nodes cannot name it by),
// else "".
std::string NonAsciiIn(const std::string& path);
// A path as messages show it (ZebDisplayPath).
std::string ShownPath(const std::string& path);

// ZebErrorRoutine replaced, while the object lives, by one that keeps the
// first message (its path shown as ShownPath shows it), so that a library
// call that opens files on its caller's behalf (ZebOpenNode's
// ZebInitialize, ZebRepointBoard) reports a file that cannot be opened
// instead of ending the program. The program's routine is back afterwards;
// objects nest (node_open.cc).
class CapturedErrors {
 public:
  CapturedErrors();
  ~CapturedErrors();
  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;

  // The first message since construction or the last Take, or "".
  std::string Take();

 private:
  static void Capture(const char* format, ...);
  static CapturedErrors* current_;
  void (*program_)(const char*, ...);
  CapturedErrors* outer_;
  std::string text_;
};

}  // namespace zeb::detail

#endif  // ZEB_LIB_INTERNAL_H_
