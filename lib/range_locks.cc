// The library's byte-range locks and the waits for them (range_locks.h),
// and the globals that describe a wait: ZebDelayRoutine, ZebWaitLimit,
// ZebWaitBursts, ZebLastWait.
#include "range_locks.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "zebapi.h"

namespace {

// The library's own retry delay. Every wait for a lock that goes through it
// is made on the platform's queue instead (WaitAfterLockRefusal), which
// lasts no longer and ends when the holder lets go.
void LibraryDelay(unsigned milliseconds) { zeb::platform::Current().Sleep(milliseconds); }

}  // namespace

void (*ZebDelayRoutine)(unsigned milliseconds) = &LibraryDelay;
int32_t ZebWaitLimit = 0;
int32_t ZebWaitBursts = 0;
ZebWait ZebLastWait = {};

namespace zeb::detail {
namespace {

using platform::Error;
using platform::LockKind;
using platform::TransferLock;

// The record size of RecordSizeScope; 0 outside every scope.
uint32_t g_record_size = 0;
uint32_t g_waits_given_up = 0;

void TellRefusal(const StreamRecord* rec, const char* path, uint32_t offset, uint32_t length, int32_t refused) {
  const char* file = path != nullptr ? path : (rec != nullptr ? rec->path.c_str() : "");
  ZebWait& wait = ZebLastWait;
  std::snprintf(wait.Path, sizeof wait.Path, "%s", file);
  // A record's own lock: exactly its bytes, where its file's records lie.
  const bool one_record = g_record_size != 0 && length == g_record_size && offset % g_record_size == 0;
  wait.Record = one_record ? static_cast<int32_t>(offset / g_record_size) + 1 : 0;
  wait.Offset = offset;
  wait.Length = length;
  wait.Attempts = refused;
  wait.GaveUp = 0;
}

void MarkLost(StreamRecord* rec) {
  if (rec != nullptr) rec->lost = true;
}

// ZebWaitBursts as the parts of one retry delay: 0 for none.
unsigned DelayParts() {
  if (ZebWaitBursts <= 0) return 0;
  return ZebWaitBursts > 1000 ? 1000u : static_cast<unsigned>(ZebWaitBursts);
}

// The lock calls of one attempt at a range under `wait`: kLockBurst at
// least while ZebWaitBursts is set.
constexpr int kLockBurst = 64;
int AttemptBurst(Wait wait) { return std::max(DelayParts() > 0 ? kLockBurst : 1, std::max(1, wait.burst)); }

// How the wait after one refusal ended.
enum class Waited {
  kRefused,   // the delay passed without the lock
  kQueued,    // a wait on the platform's queue ended with the lock held
  kAttempted, // an attempt made during the delay (ZebWaitBursts) had it
  kFailed,    // the lock cannot be had (`error` says why)
};

// One refused lock: counts it into `budget`, tells ZebLastWait, then waits
// the retry delay: on the platform's queue for the lock while the program
// keeps the library's own delay routine, else through the program's
// routine. With ZebWaitBursts the delay is spent in that many parts, and
// after each part but the last (the caller's next attempt follows the
// last) `burst` attempts are made one after the other: a range that a busy
// node takes again and again is met in one of its free moments.
template <typename Attempt>
Waited WaitAfterLockRefusal(WaitBudget* budget, const StreamRecord* rec, std::FILE* stream, uint32_t offset,
                            uint32_t length, LockKind kind, int burst, Attempt attempt, Error* error) {
  ++budget->refused;
  TellRefusal(rec, nullptr, offset, length, budget->refused);
  const bool queued = LibraryDelayInUse();
  const unsigned parts = std::max(1u, DelayParts());
  for (unsigned part = 0; part < parts; ++part) {
    const unsigned share = kRetryDelayMs / parts + (part < kRetryDelayMs % parts ? 1 : 0);
    if (queued) {
      *error = platform::Current().WaitForLock(stream, offset, length, kind, share);
      if (*error == Error::kNone) return Waited::kQueued;
      if (*error != Error::kBusy) return Waited::kFailed;
    } else {
      ZebDelayRoutine(share);
    }
    if (part + 1 == parts) break;
    for (int call = 0; call < burst; ++call) {
      *error = attempt();
      if (*error == Error::kNone) return Waited::kAttempted;
      if (*error != Error::kBusy) return Waited::kFailed;
    }
  }
  *error = Error::kBusy;
  return Waited::kRefused;
}

// How the attempts of a wait ended.
enum class Attempted {
  kHad,           // an attempt had the lock
  kHadByWaiting,  // a wait on the platform's queue ended with it: the caller holds it now
  kRefused,       // held by another for the whole wait
  kFailed,        // an attempt failed otherwise: the lock cannot be had
};

// The one loop of refused attempts: `attempt` tries once (kNone: had;
// kBusy: refused; anything else: failed), AttemptBurst times in a row, and
// each refusal is waited out as WaitAfterLockRefusal says, 60 times or
// until had.
template <typename Attempt>
Attempted Attempts(Wait wait, WaitBudget* budget, StreamRecord* rec, std::FILE* stream, uint32_t offset,
                   uint32_t length, LockKind kind, Attempt attempt) {
  WaitBudget own;
  WaitBudget& spent = budget != nullptr ? *budget : own;
  const int burst = AttemptBurst(wait);
  for (int number = 1;; ++number) {
    for (int call = 0; call < burst; ++call) {
      const Error error = attempt();
      if (error == Error::kNone) {
        if (spent.refused > 0) NoteWaitEnd(false);
        return Attempted::kHad;
      }
      if (error == Error::kLockLost) MarkLost(rec);
      // Only contention is worth waiting for; a lock the file system cannot
      // give (no lock support, a bad stream, an open it has cut off) will
      // not come by waiting.
      if (error != Error::kBusy) return Attempted::kFailed;
    }
    Error error = Error::kBusy;
    switch (WaitAfterLockRefusal(&spent, rec, stream, offset, length, kind, burst, attempt, &error)) {
      case Waited::kQueued:
        NoteWaitEnd(false);
        return Attempted::kHadByWaiting;
      case Waited::kAttempted:
        NoteWaitEnd(false);
        return Attempted::kHad;
      case Waited::kFailed:
        if (error == Error::kLockLost) MarkLost(rec);
        return Attempted::kFailed;
      case Waited::kRefused:
        break;
    }
    if (WaitLimitReached(spent)) {
      NoteWaitEnd(true);
      return Attempted::kRefused;
    }
    if (wait.kind == Wait::Kind::kMinute && number >= kRetryAttempts) {
      // A caller that keeps its own budget waits on after these 60
      // attempts; only for a call of one minute has the wait ended without
      // the lock.
      if (budget == nullptr) NoteWaitEnd(true);
      return Attempted::kRefused;
    }
  }
}

bool Covers(const StreamRecord& rec, uint32_t offset, uint32_t length) {
  const uint64_t end = uint64_t{offset} + length;
  for (const HeldRange& h : rec.held) {
    if (h.offset <= offset && h.end() >= end) return true;
  }
  return false;
}

bool Touches(const StreamRecord& rec, uint32_t offset, uint32_t length) {
  const uint64_t end = uint64_t{offset} + length;
  for (const HeldRange& h : rec.held) {
    if (h.offset < end && h.end() > offset) return true;
  }
  return false;
}

// One unlock, and a second try when the OS refuses it: a transient failure
// (an interrupted call, a network file system's hiccup) must not leave the
// lock for the rest of the open.
bool UnlockWithRetry(platform::Platform& os, StreamRecord* rec, std::FILE* stream, uint64_t from, uint64_t to) {
  const auto offset = static_cast<uint32_t>(from);
  const auto length = static_cast<uint32_t>(to - from);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Error error = os.Unlock(stream, offset, length);
    if (error == Error::kNone) return true;
    // Nothing left to release, and nothing to gain from a second try.
    if (error == Error::kLockLost) {
      MarkLost(rec);
      return false;
    }
  }
  return false;
}

// What follows an unlock: a lock that stuck, or an open that lost its
// locks, is remembered, and with kReopen a record file gets its fresh open
// (which drops every lock of the old one) once nothing is held on it. True
// when nothing is left locked.
bool AfterRelease(StreamRecord* rec, bool unlocked, StuckLock on_stuck) {
  if (rec == nullptr) return unlocked;
  // An open that lost its locks is replaced like one whose lock stuck: a
  // fresh open is the only way back to locks that hold.
  if (!unlocked || rec->lost) rec->stuck = true;
  const bool reopened = on_stuck == StuckLock::kReopen && rec->stuck && Reopen(rec);
  return unlocked || reopened;
}

}  // namespace

// --- Waits -------------------------------------------------------------------

RecordSizeScope::RecordSizeScope(uint32_t record_size) : previous_(g_record_size) { g_record_size = record_size; }
RecordSizeScope::~RecordSizeScope() { g_record_size = previous_; }

bool WaitLimitReached(const WaitBudget& budget) { return ZebWaitLimit > 0 && budget.refused >= ZebWaitLimit; }

bool LibraryDelayInUse() { return ZebDelayRoutine == &LibraryDelay; }

void NoteRefusal(WaitBudget* budget, std::FILE* stream, const char* path, uint32_t offset, uint32_t length) {
  ++budget->refused;
  TellRefusal(stream != nullptr ? FindStream(stream) : nullptr, path, offset, length, budget->refused);
}

bool WaitAfterRefusal(WaitBudget* budget, std::FILE* stream, const char* path, uint32_t offset, uint32_t length) {
  ++budget->refused;
  TellRefusal(FindStream(stream), path, offset, length, budget->refused);
  ZebDelayRoutine(kRetryDelayMs);
  return WaitLimitReached(*budget);
}

void NoteWaitEnd(bool gave_up) {
  ZebLastWait.GaveUp = gave_up ? 1 : 0;
  if (gave_up) ++g_waits_given_up;
}

uint32_t WaitsGivenUp() { return g_waits_given_up; }

// --- Taking and letting go ---------------------------------------------------

void NoteLockLoss(std::FILE* stream) { MarkLost(FindStream(stream)); }

bool LocksLost(std::FILE* stream) {
  const StreamRecord* rec = FindStream(stream);
  return rec != nullptr && rec->lost;
}

bool IsHeld(std::FILE* stream, uint32_t offset, uint32_t length) {
  const StreamRecord* rec = FindStream(stream);
  return rec != nullptr && Covers(*rec, offset, length);
}

LockOutcome TakeRange(std::FILE* stream, uint32_t offset, uint32_t length, Wait wait, LockUse use, WaitBudget* budget) {
  if (IsShare == 0 || length == 0) return LockOutcome::kNotNeeded;
  StreamRecord* rec = FindStream(stream);
  if (rec != nullptr && Covers(*rec, offset, length)) return LockOutcome::kNotNeeded;
  if (rec != nullptr && rec->lost) return LockOutcome::kFailed;
  // A read may share only bytes this open holds nothing of: its shared
  // lock would take the place of the held one there.
  const LockKind kind = use == LockUse::kRead && (rec == nullptr || !Touches(*rec, offset, length))
                            ? LockKind::kRead
                            : LockKind::kExclusive;
  platform::Platform& os = platform::Current();
  const Attempted attempted = Attempts(wait, budget, rec, stream, offset, length, kind, [&] {
    return kind == LockKind::kRead ? os.LockForRead(stream, offset, length) : os.Lock(stream, offset, length);
  });
  switch (attempted) {
    case Attempted::kHad:
    case Attempted::kHadByWaiting:
      return LockOutcome::kLocked;
    case Attempted::kRefused:
      return LockOutcome::kRefused;
    case Attempted::kFailed:
      break;
  }
  return LockOutcome::kFailed;
}

bool ReleaseRange(std::FILE* stream, uint32_t offset, uint32_t length, StuckLock on_stuck) {
  if (length == 0) return true;
  StreamRecord* rec = FindStream(stream);
  platform::Platform& os = platform::Current();
  const uint64_t end = uint64_t{offset} + length;
  bool unlocked = true;
  if (rec == nullptr || !Touches(*rec, offset, length)) {
    unlocked = UnlockWithRetry(os, rec, stream, offset, end);
  } else {
    // Unlocking a range splits the open's locks, so the parts that a held
    // lock covers must be left out, or the transfer would drop the caller's
    // lock.
    std::vector<HeldRange> overlapping;
    for (const HeldRange& h : rec->held) {
      if (h.offset < end && h.end() > offset) overlapping.push_back(h);
    }
    std::sort(overlapping.begin(), overlapping.end(),
              [](const HeldRange& a, const HeldRange& b) { return a.offset < b.offset; });
    uint64_t cursor = offset;
    for (const HeldRange& h : overlapping) {
      if (h.offset > cursor) unlocked = UnlockWithRetry(os, rec, stream, cursor, h.offset) && unlocked;
      cursor = std::max(cursor, h.end());
    }
    if (cursor < end) unlocked = UnlockWithRetry(os, rec, stream, cursor, end) && unlocked;
  }
  return AfterRelease(rec, unlocked, on_stuck);
}

bool HoldRange(std::FILE* stream, uint32_t offset, uint32_t length, Wait wait, WaitBudget* budget) {
  if (IsShare == 0 || length == 0) return true;
  StreamRecord* rec = FindStream(stream);
  // Not even a hold taken before: the locks of this open are gone.
  if (rec != nullptr && rec->lost) return false;
  if (rec != nullptr) {
    for (const HeldRange& h : rec->held) {
      if (h.offset == offset && h.length == length) return true;
    }
  }
  const LockOutcome outcome = TakeRange(stream, offset, length, wait, LockUse::kChange, budget);
  if (outcome == LockOutcome::kRefused || outcome == LockOutcome::kFailed) return false;
  // A stream that the library did not open cannot be locked: it has a
  // record once it got this far.
  if (rec != nullptr) rec->held.push_back(HeldRange{offset, length});
  return true;
}

LockOutcome TryHoldRange(std::FILE* stream, uint32_t offset, uint32_t length, int burst) {
  if (IsShare == 0 || length == 0 || IsHeld(stream, offset, length)) return LockOutcome::kNotNeeded;
  StreamRecord* rec = FindStream(stream);
  // Only a stream of the library can keep a hold (its record lists it).
  if (rec == nullptr || rec->lost) return LockOutcome::kFailed;
  platform::Platform& os = platform::Current();
  for (int attempt = 0; attempt < burst; ++attempt) {
    const Error error = os.Lock(stream, offset, length);
    if (error == Error::kNone) {
      rec->held.push_back(HeldRange{offset, length});
      return LockOutcome::kLocked;
    }
    if (error == Error::kLockLost) MarkLost(rec);
    if (error != Error::kBusy) return LockOutcome::kFailed;
  }
  return LockOutcome::kRefused;
}

bool DropHeldRange(std::FILE* stream, uint32_t offset, uint32_t length, StuckLock on_stuck) {
  StreamRecord* rec = FindStream(stream);
  if (rec == nullptr) return true;
  auto it = std::find_if(rec->held.begin(), rec->held.end(),
                         [&](const HeldRange& h) { return h.offset == offset && h.length == length; });
  if (it == rec->held.end()) return true;
  rec->held.erase(it);
  return ReleaseRange(stream, offset, length, on_stuck);
}

RangeHold::RangeHold(std::FILE* stream, uint32_t offset, uint32_t length, Wait wait, uint32_t record_size,
                     StuckLock on_stuck)
    : stream_(stream), offset_(offset), length_(length), on_stuck_(on_stuck) {
  if (IsShare == 0 || length == 0) {
    ok_ = true;
    return;
  }
  if (stream == nullptr) return;
  // Held already (by a wider range, or by the caller): leave it be.
  if (IsHeld(stream, offset, length)) {
    ok_ = true;
    return;
  }
  const RecordSizeScope records(record_size);
  ok_ = mine_ = HoldRange(stream, offset, length, wait);
}

RangeHold::RangeHold(std::FILE* stream, uint32_t offset, uint32_t length, int burst, LockOutcome* outcome,
                     StuckLock on_stuck)
    : stream_(stream), offset_(offset), length_(length), on_stuck_(on_stuck) {
  const LockOutcome tried = TryHoldRange(stream, offset, length, burst);
  ok_ = tried == LockOutcome::kLocked || tried == LockOutcome::kNotNeeded;
  mine_ = tried == LockOutcome::kLocked;
  if (outcome != nullptr) *outcome = tried;
}

void RangeHold::Drop() {
  if (mine_) DropHeldRange(stream_, offset_, length_, on_stuck_);
  mine_ = false;
}

// --- Moving bytes under a lock of their own ---------------------------------

Moved MoveRange(std::FILE* stream, StreamRecord* rec, uint32_t offset, void* buffer, const void* data,
                std::size_t length, Wait wait, LockUse use, WaitBudget* budget, bool check_name, StuckLock on_stuck) {
  Moved moved;
  platform::Platform& os = platform::Current();
  Error locked = Error::kNone;
  Error unlock = Error::kNone;
  auto move = [&](TransferLock lock) {
    return data != nullptr
               ? os.WriteLocked(stream, offset, data, length, &moved.done, lock, check_name, &locked, &unlock)
               : os.ReadLocked(stream, offset, buffer, length, &moved.done, lock, &locked, &unlock);
  };
  const auto bytes = static_cast<uint32_t>(length);
  if (IsShare == 0 || length == 0 || (rec != nullptr && Covers(*rec, offset, bytes))) {
    moved.lock = LockOutcome::kNotNeeded;
    moved.error = move(TransferLock::kNone);
    if (moved.error == Error::kLockLost) MarkLost(rec);
    return moved;
  }
  if (rec != nullptr && rec->lost) {
    moved.lock = LockOutcome::kFailed;
    return moved;
  }
  if (rec != nullptr && Touches(*rec, offset, bytes)) {
    // Partly held: the rest is locked, the bytes moved, and only the rest
    // let go.
    moved.lock = TakeRange(stream, offset, bytes, wait, LockUse::kChange, budget);
    if (moved.lock != LockOutcome::kLocked) return moved;
    moved.error = move(TransferLock::kNone);
    if (moved.error == Error::kLockLost) MarkLost(rec);
    ReleaseRange(stream, offset, bytes, on_stuck);
    return moved;
  }
  const bool read = use == LockUse::kRead;
  const LockKind kind = read ? LockKind::kRead : LockKind::kExclusive;
  Error transfer = Error::kNone;
  const Attempted attempted = Attempts(wait, budget, rec, stream, offset, bytes, kind, [&] {
    transfer = move(read ? TransferLock::kRead : TransferLock::kExclusive);
    return locked;
  });
  switch (attempted) {
    case Attempted::kHad:
      moved.lock = LockOutcome::kLocked;
      moved.error = transfer;
      if (transfer == Error::kLockLost || unlock == Error::kLockLost) MarkLost(rec);
      AfterRelease(rec, unlock == Error::kNone, on_stuck);
      return moved;
    case Attempted::kHadByWaiting:
      moved.lock = LockOutcome::kLocked;
      moved.error = move(TransferLock::kNone);
      if (moved.error == Error::kLockLost) MarkLost(rec);
      ReleaseRange(stream, offset, bytes, on_stuck);
      return moved;
    case Attempted::kRefused:
      moved.lock = LockOutcome::kRefused;
      return moved;
    case Attempted::kFailed:
      break;
  }
  moved.lock = LockOutcome::kFailed;
  return moved;
}

}  // namespace zeb::detail
