// The POSIX layer's DOS sharing modes among zeb's programs. POSIX has no
// counterpart: they are kept as shared locks on a few reserved bytes of
// every file (the indicator bytes of ranges.h, above kLockLimit), which
// vanish with the descriptor or the process, so no stale state can survive
// a crash. (DOSBox-X's nodes keep theirs on one byte of their own:
// posix_dosbox_share.cc.) An open checks the others'
// indicators and publishes its own under a short exclusive gate byte.
#include <fcntl.h>
#include <sched.h>
#include <time.h>

#include <algorithm>

#include "posix_layer.h"

namespace zeb::platform::posix {
namespace {

bool SharingConflict(const OpenRecord& earlier, const OpenRecord& later) {
  return (later.readable && earlier.denies_read) || (later.writable && earlier.denies_write) ||
         (later.denies_read && earlier.readable) || (later.denies_write && earlier.writable);
}

unsigned IndicatorsOf(const OpenRecord& rec) {
  unsigned bits = 0;
  if (rec.readable) bits |= 1u << (kSharingHasReadByte - kSharingHasReadByte);
  if (rec.writable) bits |= 1u << (kSharingHasWriteByte - kSharingHasReadByte);
  if (rec.denies_read) bits |= 1u << (kSharingDeniesReadByte - kSharingHasReadByte);
  if (rec.denies_write) bits |= 1u << (kSharingDeniesWriteByte - kSharingHasReadByte);
  return bits;
}

// Which indicator bytes of other opens refuse this one: an access meets the
// matching deny, and a deny the matching access, so each "has" bit of the
// open trades places with its "denies" bit.
unsigned ConflictingIndicators(const OpenRecord& rec) {
  static_assert(kSharingDeniesReadByte - kSharingHasReadByte == 2 && kSharingDeniesWriteByte - kSharingHasWriteByte == 2,
                "each deny byte lies two after its access byte");
  const unsigned mine = IndicatorsOf(rec);
  return ((mine & 0x3u) << 2) | ((mine >> 2) & 0x3u);
}

long long NowNanoseconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The gate is held only while an open checks and publishes: the gate lock,
// up to four probes, up to four indicator locks and the release. Waiting for
// it is short and bounded; anything longer is reported as busy and the
// library's retry loop (a whole second) takes over. How long "short" is
// depends on the file system: a local lock call takes a microsecond or two,
// one on a network file system is a round trip to its server (0.2 ms and
// more), so a holder keeps the gate hundreds of times longer there. The
// budget is therefore counted in lock calls of the file system at hand, as
// measured on it (GateBudgetNanoseconds).
constexpr int kGateYields = 8;

void PauseForGate(int attempt) {
  if (attempt < kGateYields) {
    ::sched_yield();
  } else {
    struct timespec ts = {0, 10000};  // 10 us
    ::nanosleep(&ts, nullptr);
  }
}

enum class GateResult { kHeld, kFree, kBusy, kUnavailable };

// Folds one timed lock call into the file system's running mean (an
// exponential one: a single call slowed by the scheduler moves it little).
long long NoteLockCall(State& state, dev_t device, long long nanoseconds) {
  long long& mean = state.lock_call_nanoseconds[device];
  mean = mean == 0 ? nanoseconds : (mean * 7 + nanoseconds) / 8;
  return mean;
}

// Takes the gate (writable descriptors) or waits until nobody holds it
// (read-only descriptors, which cannot take a write lock). Called with the
// state mutex held.
GateResult EnterGate(State& state, LockMethod method, const OpenRecord& rec) {
  long long deadline = 0;
  for (int attempt = 0;; ++attempt) {
    const long long before = NowNanoseconds();
    int held;
    if (rec.fd_writable) {
      if (SetLock(method, rec.fd, F_WRLCK, kSharingGateByte, 1) == 0) {
        held = 0;
      } else if (IsBusyErrno(errno)) {
        held = 1;
      } else {
        held = -1;
      }
    } else {
      held = ProbeLock(method, rec.fd, kSharingGateByte, 1);
    }
    const long long after = NowNanoseconds();
    const long long mean = NoteLockCall(state, rec.inode.dev, after - before);
    if (held < 0) return GateResult::kUnavailable;
    if (held == 0) return rec.fd_writable ? GateResult::kHeld : GateResult::kFree;
    if (deadline == 0) deadline = before + GateBudgetNanoseconds(mean);
    if (after >= deadline) return GateResult::kBusy;
    PauseForGate(attempt);
  }
}

}  // namespace

void ReleaseIndicators(LockMethod method, OpenRecord* rec) {
  for (unsigned i = 0; i < kSharingIndicatorCount; ++i) {
    if (rec->share_bytes & (1u << i)) SetLock(method, rec->fd, F_UNLCK, kSharingHasReadByte + i, 1);
  }
  rec->share_bytes = 0;
}

// Checks the new open against the others and publishes its own state.
// kNone: admitted (with its state published where the file system allows).
// kBusy: a sharing violation. Called with the state mutex held, before the
// record is registered.
Error JoinSharing(State& state, LockMethod method, OpenRecord* rec) {
  // This process's own opens are known here, which is the only way classic
  // locks (which never conflict within a process) can see them, and which
  // also covers descriptors that could not publish their state.
  auto it = state.inodes.find(rec->inode);
  if (it != state.inodes.end()) {
    for (const OpenRecord* sibling : it->second) {
      if (SharingConflict(*sibling, *rec)) return Error::kBusy;
    }
  }
  if (method == LockMethod::kNone) return Error::kNone;

  const GateResult gate = EnterGate(state, method, *rec);
  if (gate == GateResult::kBusy) return Error::kBusy;
  // A file system without working locks: admit the open without sharing
  // state, as DOS does without its sharing support loaded.
  if (gate == GateResult::kUnavailable) return Error::kNone;

  Error result = Error::kNone;
  const unsigned conflicts = ConflictingIndicators(*rec);
  for (unsigned i = 0; i < kSharingIndicatorCount && result == Error::kNone; ++i) {
    if ((conflicts & (1u << i)) == 0) continue;
    const int held = ProbeLock(method, rec->fd, kSharingHasReadByte + i, 1);
    if (held > 0) result = Error::kBusy;
  }
  // A shared lock needs a readable descriptor: a write-only descriptor (the
  // file's permissions allow nothing else) is checked but stays invisible.
  if (result == Error::kNone && rec->fd_readable) {
    const unsigned mine = IndicatorsOf(*rec);
    for (unsigned i = 0; i < kSharingIndicatorCount; ++i) {
      if ((mine & (1u << i)) == 0) continue;
      if (SetLock(method, rec->fd, F_RDLCK, kSharingHasReadByte + i, 1) == 0) {
        rec->share_bytes |= 1u << i;
      } else if (IsBusyErrno(errno)) {
        // Someone holds a write lock on a reserved byte.
        ReleaseIndicators(method, rec);
        result = Error::kBusy;
        break;
      }
    }
  }
  // DOS nodes in DOSBox-X neither see the bytes above nor publish there.
  if (result == Error::kNone) {
    result = JoinDosSharing(method == LockMethod::kClassic, rec->fd, &rec->dos_share);
    if (result != Error::kNone) ReleaseIndicators(method, rec);
  }
  if (gate == GateResult::kHeld) SetLock(method, rec->fd, F_UNLCK, kSharingGateByte, 1);
  return result;
}

long long GateBudgetNanoseconds(long long lock_call_nanoseconds) {
  const long long scaled = lock_call_nanoseconds > kGateMaximumBudgetNanoseconds / kGateBudgetLockCalls
                               ? kGateMaximumBudgetNanoseconds
                               : lock_call_nanoseconds * kGateBudgetLockCalls;
  return std::max(kGateMinimumBudgetNanoseconds, std::min(scaled, kGateMaximumBudgetNanoseconds));
}

}  // namespace zeb::platform::posix
