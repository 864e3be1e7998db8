// The library's byte-range locks: one call takes a range under a stated
// wait, one call moves bytes under a lock of their own, one RAII hold keeps
// a range from its construction to its destruction, and one loop counts
// the refusals of every wait (the 60 attempts, ZebWaitLimit, ZebLastWait,
// the retry delay).
//
// A refused attempt is followed by the retry delay. With the library's own
// delay routine the delay is a wait on the platform's queue for the lock
// (WaitForLock), which ends as soon as the holder lets go, so that the
// waiting nodes get the record in their turn rather than whoever asks again
// first; a routine of the program's own is called instead, and the lock is
// tried again once it returns. Either way each refusal counts as one
// attempt and lasts at most the delay.
#ifndef ZEB_LIB_RANGE_LOCKS_H_
#define ZEB_LIB_RANGE_LOCKS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lock_layout.h"
#include "platform/platform.h"
#include "stream_registry.h"
#include "zebapi.h"

namespace zeb::detail {

// Attempts of every refused open or lock, and the wait after each.
constexpr int kRetryAttempts = 60;
constexpr unsigned kRetryDelayMs = 1000;

// --- Waits -------------------------------------------------------------------

// How long a lock is waited for.
struct Wait {
  enum class Kind {
    kMinute,    // 60 attempts, the retry delay after each (the 60th too), then refused
    kUntilHad,  // minute after minute, for as long as another node holds the range
  };
  Kind kind = Kind::kMinute;
  // Lock calls per attempt, made one after the other: a range that many
  // short holders pass through (every slot of an index table) is met free
  // in the moment between two of them.
  int burst = 1;

  static Wait Minute() { return Wait{Kind::kMinute, 1}; }
  static Wait UntilHad() { return Wait{Kind::kUntilHad, 1}; }
  static Wait Bursts(int burst) { return Wait{Kind::kUntilHad, burst}; }
};

// What the lock is for: a change, or a read that changes nothing, which
// shares the range with other zeb programs' reads (platform::LockKind).
enum class LockUse { kChange, kRead };

// One wait for one lock that a caller asks for again and again until it has
// it (a record transfer that reopens and waits on): the refusals met so far,
// over every call of it, so that ZebWaitLimit bounds the whole wait and not
// each minute of it.
struct WaitBudget {
  int32_t refused = 0;
};

// True when ZebWaitLimit is set and the wait has used it up: the caller
// gives up instead of waiting on.
bool WaitLimitReached(const WaitBudget& budget);

// True while ZebDelayRoutine is the library's own: its waits may then be
// made of other waits that last no longer (a lock's on the platform's
// queue, an open's in short pauses).
bool LibraryDelayInUse();

// Counts one refusal into `budget` and tells ZebLastWait what is refused
// (the stream's or `path`'s file, the range, the refusals so far).
void NoteRefusal(WaitBudget* budget, std::FILE* stream, const char* path, uint32_t offset, uint32_t length);

// One refused open: counts it into `budget`, tells ZebLastWait (`path`,
// the range 0, 0), and waits the retry delay. With the library's own delay
// routine the delay is made of short pauses, growing from 1 ms, after each
// of which `retry` tries the open again; it gives true when that attempt
// settled the open (it succeeded, or failed for good), and the wait ends
// there. Gives kSettled then; otherwise kRefused, or kLimit when the wait
// has used up ZebWaitLimit.
enum class OpenWait { kSettled, kRefused, kLimit };
template <typename Retry>
OpenWait WaitAfterOpenRefusal(WaitBudget* budget, const char* path, Retry retry);

// One refused lock that the caller does not wait for here (it lets go of
// what it holds and asks again after the delay): counts it into `budget`,
// tells ZebLastWait what is refused (the stream's or `path`'s file, the
// range, the refusals so far), and waits the retry delay through
// ZebDelayRoutine. True when the wait has used up ZebWaitLimit.
bool WaitAfterRefusal(WaitBudget* budget, std::FILE* stream, const char* path, uint32_t offset, uint32_t length);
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

// --- Taking and letting go ---------------------------------------------------

// What a lock request came to.
enum class LockOutcome {
  kLocked,     // this call took a lock; ReleaseRange it afterwards
  kNotNeeded,  // IsShare 0, an empty range, or a range held across calls already
  kRefused,    // another open held an overlapping range for the whole wait
  kFailed,     // the lock can never be had here (not a stream of the library, no
               // lock support, an open whose locks the file system has dropped)
};

// Locks [offset, offset + length) of the stream's file under `wait`. Only
// contention is waited out. With a budget, the refusals are counted into it
// (and ZebWaitLimit applies to the sum), and a caller that gets kRefused
// after a minute is taken to wait on unless the limit is reached; without,
// the limit applies to this call alone, and kRefused ends the wait
// (ZebLastWait.GaveUp).
LockOutcome TakeRange(std::FILE* stream, uint32_t offset, uint32_t length, Wait wait, LockUse use = LockUse::kChange,
                      WaitBudget* budget = nullptr);

// What a release may do about a lock that the OS would not let go of.
enum class StuckLock {
  // The stream is a pointer the caller handed in (fsread, the text
  // streams): it must stay valid, so it is never reopened here.
  kKeep,
  // The stream is reached through its DATAFILE object (record transfers,
  // UnlockRecord, the holds of the index and the counters), which may give
  // it a fresh open.
  kReopen,
};

// Releases what TakeRange took, leaving any part held across calls. An
// unlock that the OS refuses is tried once more. A lock that stays after
// that ("stuck") would last as long as the open. With kReopen, when the
// stream belongs to a DATAFILE object and holds no range across calls, the
// object gets a fresh open of its file in the stream's place (Reopen),
// because the OS drops every lock of an open with it: this also clears a
// lock that stuck at an earlier release on the stream. Otherwise (held
// ranges, or a file that cannot be opened at that moment) a stuck lock is
// remembered and cleared that way at the object's next kReopen release; on
// a stream of no DATAFILE it lasts until the stream is closed. An open that
// lost its locks is treated as one whose lock stuck. True when nothing of
// the range is left locked.
bool ReleaseRange(std::FILE* stream, uint32_t offset, uint32_t length, StuckLock on_stuck = StuckLock::kKeep);

// Ranges held across calls (DATAFILE::LockRecord, the index's gate). A
// held range is locked once and reused by every transfer inside it until
// it is dropped. HoldRange is true at once for a range held already;
// DropHeldRange releases as ReleaseRange does (true as well when the range
// was not held).
bool HoldRange(std::FILE* stream, uint32_t offset, uint32_t length, Wait wait, WaitBudget* budget = nullptr);
bool DropHeldRange(std::FILE* stream, uint32_t offset, uint32_t length, StuckLock on_stuck = StuckLock::kKeep);
bool IsHeld(std::FILE* stream, uint32_t offset, uint32_t length);
// One try at holding a range, without waiting: up to `burst` lock calls
// made one after the other. kLocked: held (as HoldRange holds) until
// DropHeldRange; kNotNeeded for IsShare 0, an empty range or one held
// already; kRefused while another open holds part of it; kFailed when it
// can never be had (not a stream of the library, no lock support, an open
// that lost its locks).
LockOutcome TryHoldRange(std::FILE* stream, uint32_t offset, uint32_t length, int burst);

// A range held from construction to destruction, across the calls made in
// between, taken with HoldRange under `wait` (`record_size` names a
// one-record range's record to ZebLastWait). A range held already (by the
// caller, or by a wider hold) is used and left held. The destructor drops
// it as DropHeldRange does with `on_stuck`: kReopen where the stream is
// reached through its DATAFILE object (chat, counters, the name index),
// kKeep on a stream the caller handed in (fsread, fswrite, the text
// streams). A stream that was closed or reopened meanwhile took its locks
// with it.
class RangeHold {
 public:
  RangeHold(std::FILE* stream, uint32_t offset, uint32_t length, Wait wait, uint32_t record_size = 0,
            StuckLock on_stuck = StuckLock::kReopen);
  // One try without waiting, as TryHoldRange makes it (`burst` lock calls
  // in a row): ok() when held, by this hold (*outcome kLocked) or already
  // (kNotNeeded); else *outcome says why not (kRefused, kFailed).
  RangeHold(std::FILE* stream, uint32_t offset, uint32_t length, int burst, LockOutcome* outcome,
            StuckLock on_stuck = StuckLock::kReopen);
  ~RangeHold() { Drop(); }
  RangeHold(const RangeHold&) = delete;
  RangeHold& operator=(const RangeHold&) = delete;

  // Held, or nothing to hold (IsShare 0, an empty range): the caller may go on.
  bool ok() const { return ok_; }
  // This hold took a lock of its own, which a writer's bytes must reach the
  // file under before it goes.
  bool locked() const { return mine_; }
  // Lets go now instead of at destruction.
  void Drop();

 private:
  std::FILE* stream_;
  uint32_t offset_;
  uint32_t length_;
  StuckLock on_stuck_;
  bool ok_ = false;
  bool mine_ = false;  // taken here, so dropped here
};

// A RangeHold of record n of a record file, named to ZebLastWait as that
// record; not ok() (IsShare 1) when the object is closed or n is below 1.
template <typename T>
RangeHold HoldRecord(DATAFILE<T>& file, int32_t n, Wait wait) {
  uint32_t offset = 0;
  const bool valid = file.OpenCloseFlag != 0 && layout::RecordOffset(n, sizeof(T), &offset);
  return RangeHold(valid ? file.File : nullptr, offset, static_cast<uint32_t>(sizeof(T)), wait,
                   static_cast<uint32_t>(sizeof(T)));
}

// --- Moving bytes under a lock of their own ---------------------------------

// What MoveRange did.
struct Moved {
  LockOutcome lock = LockOutcome::kFailed;
  platform::Error error = platform::Error::kNone;  // the transfer's (or the name check's)
  std::size_t done = 0;                            // bytes moved
};

// A positioned read (or, with `data`, write) of [offset, offset + length)
// of the stream's file under a lock of its bytes, taken under `wait` as
// TakeRange takes it and released as ReleaseRange releases it: the lock,
// the bytes and the unlock in one platform call when the range is free of
// holds and of other nodes, the lock reused when the range is held across
// calls already, no lock while IsShare is 0. `check_name` makes a write
// first make sure that the file still has its name (Error::kReplaced when
// not, with nothing written). When the lock is not had (kRefused, kFailed)
// nothing is moved.
// `rec` is the stream's record (FindStream), looked up once by the caller.
Moved MoveRange(std::FILE* stream, StreamRecord* rec, uint32_t offset, void* buffer, const void* data,
                std::size_t length, Wait wait, LockUse use, WaitBudget* budget, bool check_name, StuckLock on_stuck);

template <typename Retry>
OpenWait WaitAfterOpenRefusal(WaitBudget* budget, const char* path, Retry retry) {
  NoteRefusal(budget, nullptr, path, 0, 0);
  if (LibraryDelayInUse()) {
    // An open is refused while another open holds the sharing gate (for
    // microseconds: a node starting beside this one) or keeps a sharing
    // mode that this one's contradicts (for as long as it is open). Short
    // pauses meet the first at once and the second no later than a whole
    // delay would.
    unsigned pause = 1;
    for (unsigned slept = 0; slept < kRetryDelayMs; slept += pause, pause = pause < 64 ? pause * 2 : 64) {
      platform::Current().Sleep(pause < kRetryDelayMs - slept ? pause : kRetryDelayMs - slept);
      if (retry()) return OpenWait::kSettled;
    }
  } else {
    ZebDelayRoutine(kRetryDelayMs);
  }
  return WaitLimitReached(*budget) ? OpenWait::kLimit : OpenWait::kRefused;
}

// Marks the stream when an error from a call the lock module did not make
// itself says that the file system dropped its locks.
void NoteLockLoss(std::FILE* stream);
bool LocksLost(std::FILE* stream);

}  // namespace zeb::detail

#endif  // ZEB_LIB_RANGE_LOCKS_H_
