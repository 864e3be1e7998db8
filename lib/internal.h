// What the library's modules share inside: the lock retry policy, the
// held-lock registry, the registry of streams the library opened, and path
// building without fixed buffers (under the node directories too).
#ifndef ZEB_LIB_INTERNAL_H_
#define ZEB_LIB_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "zebapi.h"

namespace zeb::detail {

struct DataFileRef;  // zebapi.h

// Attempts of every refused open or lock, and the wait after each.
constexpr int kRetryAttempts = 60;
constexpr unsigned kRetryDelayMs = 1000;

// The longest path the board's programs handle (DOS's 80 characters).
constexpr std::size_t kMaxPath = 80;

// 0xFFFF is the indexes' "not found", so no user beyond 65534 can be named:
// the most users a board can have.
constexpr int32_t kMaxUsers = 65534;

// A record's text field of `width` bytes (a name, an alias): up to its NUL,
// or the whole field when a damaged or foreign record fills it.
inline std::string FieldText(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// What a lock request came to (AcquireRange below).
enum class LockOutcome {
  kLocked,     // this call took a lock; ReleaseRange it afterwards
  kNotNeeded,  // IsShare 0, an empty range, or a range held by LockRecord
  kRefused,    // another open held an overlapping range for all 60 attempts
  kFailed,     // the lock can never be had here (bad stream, no lock support,
               // an open whose locks the file system has dropped: LocksLost)
};

// --- Waiting ---------------------------------------------------------------

// One wait for one lock that a caller asks for again and again until it has
// it (a record transfer that reopens and waits on, an index walk, a held
// counter): the refusals met so far, over every call of it, so that
// ZebWaitLimit bounds the whole wait and not each minute of it.
struct WaitBudget {
  int32_t refused = 0;
};

// True when ZebWaitLimit is set and the wait has used it up: the caller
// gives up instead of waiting on.
bool WaitLimitReached(const WaitBudget& budget);

// One refusal of a wait: counts it into `budget`, tells ZebLastWait what is
// refused (the stream's file, its path as fsopen was given it, or `path`;
// the byte range, 0, 0 for an open; the refusals of this wait so far), and
// then waits the retry delay. True when the wait has used up ZebWaitLimit.
// With `had` (a byte-range lock's wait) and ZebWaitBursts set, the delay is
// spent in ZebWaitBursts parts with a burst of lock calls on the range after
// each part but the last (LockInBurst): *had is then kNone when one of them
// took the lock (the caller holds it and the wait ends there, true or not),
// the error of one that failed for good, else kBusy.
bool WaitAfterRefusal(WaitBudget* budget, std::FILE* stream, const char* path, uint32_t offset, uint32_t length,
                      platform::Error* had = nullptr);
// Lock calls on a range, one after the other, while they meet contention:
// at most `burst` (at least one). kNone once one takes the lock, the first
// error that is not contention, else kBusy.
platform::Error LockInBurst(std::FILE* stream, uint32_t offset, uint32_t length, int burst);
// The lock calls of one attempt at a range: 1, or kLockBurst under ZebWaitBursts.
constexpr int kLockBurst = 64;
int AttemptBurst();
// The wait ended: without what it waited for (`gave_up`), or with it.
void NoteWaitEnd(bool gave_up);
// How many waits have ended without what they waited for, so far: a call
// that gives 0 for "absent" (a search) tells a wait that ran out from a
// real absence by comparing it before and after.
uint32_t WaitsGivenUp();

// The record size of the file whose locks are taken while the object
// lives, so that ZebLastWait can name the record that a refused lock of
// exactly one record is for. Scopes nest; 0 (the default) names no record.
class RecordSizeScope {
 public:
  explicit RecordSizeScope(uint32_t record_size);
  ~RecordSizeScope();
  RecordSizeScope(const RecordSizeScope&) = delete;
  RecordSizeScope& operator=(const RecordSizeScope&) = delete;

 private:
  uint32_t previous_;
};

// --- Locking ---------------------------------------------------------------

// Locks [offset, offset + length) of the stream's file with the library's
// retry policy: a refusal is followed by ZebDelayRoutine(1000), 60 attempts
// at most (the wait follows the 60th too), fewer when ZebWaitLimit says so.
// Only contention is retried. With a budget, the refusals are counted into
// it (and the limit applies to the sum), and the caller is taken to wait on
// after kRefused unless the limit is reached; without, the limit applies to
// this call alone, and kRefused ends the wait (ZebLastWait.GaveUp).
LockOutcome AcquireRange(std::FILE* stream, uint32_t offset, uint32_t length, WaitBudget* budget = nullptr);

// What a release may do about a lock that the OS would not let go of.
enum class StuckLock {
  // The stream is a pointer the caller handed in (fsread, the text
  // streams): it must stay valid, so it is never reopened here.
  kKeep,
  // The stream is reached through its DATAFILE object (record transfers,
  // UnlockRecord, the index's holds), which may give it a fresh open.
  kReopen,
};

// Releases what AcquireRange took, leaving any part held by LockRecord.
// An unlock that the OS refuses is tried once more. A lock that stays after
// that ("stuck") would last as long as the open. With kReopen, when the
// stream belongs to a DATAFILE object and holds no range across calls (no
// LockRecord, no index hold), the object gets a fresh open of its file in
// the stream's place and the old stream is closed, because the OS drops
// every lock of an open with it: this also clears a lock that stuck at an
// earlier release on the stream. The object's File is then a new stream.
// Otherwise (held ranges, or a file that cannot be opened at that moment) a
// stuck lock is remembered and cleared that way at the object's next kReopen
// release; on a stream of no DATAFILE it lasts until the stream is closed.
// True when nothing of the range is left locked.
bool ReleaseRange(std::FILE* stream, uint32_t offset, uint32_t length, StuckLock on_stuck = StuckLock::kKeep);

// Ranges held across calls (DATAFILE::LockRecord). A held range is locked
// once and reused by every transfer inside it until it is dropped.
// DropHeldRange releases as ReleaseRange does (true as well when the range
// was not held).
bool HoldRange(std::FILE* stream, uint32_t offset, uint32_t length, WaitBudget* budget = nullptr);
bool DropHeldRange(std::FILE* stream, uint32_t offset, uint32_t length, StuckLock on_stuck = StuckLock::kKeep);
bool IsHeld(std::FILE* stream, uint32_t offset, uint32_t length);
// HoldRange, waiting as record transfers wait: a range that another node
// holds is tried again after every 60 refusals, for as long as it takes, or
// until ZebWaitLimit ends the wait. False when the lock can never be had
// (the file system refuses locks, the stream is gone) or the limit is
// reached. Unlike a transfer, it never reopens the file, which would drop
// the locks the caller already holds. `record_size` is the file's
// (RecordSizeScope), so that ZebLastWait names a one-record range's record.
bool HoldWaiting(std::FILE* stream, uint32_t offset, uint32_t length, uint32_t record_size);
// HoldRange for a range that many short holders pass through (every slot
// of an index table, which searches lock one slot at a time, for
// microseconds): each attempt is a burst of `burst` lock calls made one
// after the other, which meets the moment between two holders, then the
// usual delay; waits for as long as it takes, or until ZebWaitLimit (in
// attempts). False when the limit is reached or the lock can never be had.
bool HoldRangeInBursts(std::FILE* stream, uint32_t offset, uint32_t length, int burst);
bool HasHeldRanges(std::FILE* stream);

// An open whose file system reported that it lost its locks
// (platform::Error::kLockLost): its held ranges are held no more, though
// they stay registered until their holders drop them, so that transfers
// inside them keep failing rather than run unlocked. No lock is taken on it
// again (AcquireRange gives kFailed, HoldRange false) and its releases count
// as stuck, so a DATAFILE object gets a fresh open once nothing is held on
// it (see ReleaseRange). NoteLockLoss marks the stream when the error comes
// from a call the registry did not make itself.
void NoteLockLoss(std::FILE* stream);
bool LocksLost(std::FILE* stream);

// --- Streams the library opened -------------------------------------------

// Every stream fsopen returns is registered, with the DATAFILE that owns it
// when there is one. The platform tells us when a stream goes away (library
// close or the caller's fclose), and the entry is dropped then.
// `path` is what the stream was opened with (for ZebLastWait).
void RegisterStream(std::FILE* stream, const char* path);
void SetStreamOwner(std::FILE* stream, void* owner, void (*close_owner)(void*));
// The same for a DATAFILE object's stream, keeping what it takes to reopen
// the object (a release whose lock stuck does that).
// `read_only`: the object opened it "rb" (ZebReadOnly), and so reopens it.
void SetStreamDataFile(std::FILE* stream, const DataFileRef& ref, bool read_only = false);
bool IsStreamOwnedBy(std::FILE* stream, const void* owner);

// The least length, in bytes, that a stream's file is known to have: 0 until
// set. Record files do not shrink under the library (a write that it takes
// back only returns a file to a length it had), so a record that ends within
// it is overwritten in place, and only a write past it must measure the file.
uint32_t KnownLength(std::FILE* stream);
void SetKnownLength(std::FILE* stream, uint32_t length);
// Closes every registered stream: owned ones through their owner (so that the
// owner ends up marked closed), the others directly. Used by the exit handler.
void CloseAllLibraryStreams();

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
std::string JoinPath(const char* directory, const char* name);

// A directory global (ZebNodesMainDirectory, ZebNode1sMainDirectory) as
// text: it may have been filled to its last byte without a NUL.
std::string Directory(const char (&directory)[81]);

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
