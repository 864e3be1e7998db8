// The POSIX layer's byte-range locks: the choice between
// open-file-description and classic locks, locking and unlocking a range,
// the locked transfers (lock, move, unlock in one pass under the state's
// mutex), the list of ranges that classic locks need, and the repair they
// need after a close.
//
// Locks are open-file-description (OFD) locks: they belong to one open, like
// DOS locks belong to one handle, and they conflict with every other open of
// the file, in this process or another. Where the kernel has no OFD locks the
// layer falls back to classic process-owned fcntl locks and papers over their
// two quirks (RetakeLocks below, and the in-process checks of the locks here
// and of the sharing modes in posix_share_bytes.cc).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "posix_layer.h"

namespace zeb::platform::posix {
namespace {

LockMethod ProbeMethod() {
  std::FILE* probe = std::tmpfile();
  if (probe == nullptr) return LockMethod::kNone;
  const int fd = ::fileno(probe);
  LockMethod method = LockMethod::kNone;
  if (kHaveOfdLocks && SetLock(LockMethod::kOfd, fd, F_WRLCK, 0, 1) == 0) {
    method = LockMethod::kOfd;
  } else if ((!kHaveOfdLocks || errno == EINVAL) && SetLock(LockMethod::kClassic, fd, F_WRLCK, 0, 1) == 0) {
    method = LockMethod::kClassic;
  }
  std::fclose(probe);
  return method;
}

// ---------------------------------------------------------------------------
// Classic locks: closing any descriptor of a file drops every lock the
// process holds on it. After such a close, the remaining opens of the inode
// take their locks again. Between the close and this call another process
// may take a range; the open then has lost it, and forgets it.

void RetakeLocks(OpenRecord* rec) {
  std::vector<Range> kept;
  for (const Range& r : rec->locks) {
    if (SetLock(LockMethod::kClassic, rec->fd, RecordLockType(*rec), r.start, r.end - r.start) == 0) {
      kept.push_back(r);
    }
  }
  rec->locks.swap(kept);
  for (unsigned i = 0; i < kSharingIndicatorCount; ++i) {
    if ((rec->share_bytes & (1u << i)) == 0) continue;
    if (SetLock(LockMethod::kClassic, rec->fd, F_RDLCK, kSharingHasReadByte + i, 1) != 0) {
      rec->share_bytes &= ~(1u << i);
    }
  }
  RetakeDosSharing(rec->fd, &rec->dos_share);
}

// A read's shared lock on `range`, taken where an exclusive one was
// refused (open-file-description locks only): granted beside other opens'
// read locks, and kept only while every lock it meets that the kernel
// shows is another open's of this kind. A classic lock there (a DOS node's
// read lock, a script's) refuses it as the exclusive lock would have been
// refused; one that hides behind another open's lock is not seen.
Error ShareRead(OpenRecord* rec, const Range& range) {
  const off_t length = range.end - range.start;
  if (SetLock(LockMethod::kOfd, rec->fd, F_RDLCK, range.start, length) != 0) return FailOn(rec, errno, true);
  struct flock other;
  if (FindConflict(LockMethod::kOfd, rec->fd, range.start, length, &other) != 0) {
    const int e = errno;
    SetLock(LockMethod::kOfd, rec->fd, F_UNLCK, range.start, length);
    return FailOn(rec, e, true);
  }
  if (other.l_type != F_UNLCK && other.l_pid != -1) {
    SetLock(LockMethod::kOfd, rec->fd, F_UNLCK, range.start, length);
    return Fail(Error::kBusy, EAGAIN);
  }
  return Error::kNone;
}

// Locks `range` for the open as `kind` asks, without waiting. Called with
// the state mutex held, on a range already clipped.
Error TakeLock(State& state, LockMethod method, OpenRecord* rec, const Range& range, LockKind kind) {
  if (method == LockMethod::kNone) return Fail(Error::kIo, ENOLCK);
  const short type = RecordLockType(*rec);
  if (method == LockMethod::kClassic) {
    // Classic locks never conflict within a process; this process's other
    // opens of the file are checked here instead, as the kernel would for
    // OFD locks (two read locks may overlap).
    for (const OpenRecord* sibling : state.inodes[rec->inode]) {
      if (sibling == rec) continue;
      if (type == F_RDLCK && RecordLockType(*sibling) == F_RDLCK) continue;
      for (const Range& held : sibling->locks) {
        if (Overlaps(held, range)) return Fail(Error::kBusy, EAGAIN);
      }
    }
  }
  if (SetLock(method, rec->fd, type, range.start, range.end - range.start) != 0) {
    const int e = errno;
    // A descriptor that may only read takes read locks already, which
    // share as they are; classic locks cannot tell whose read lock is whose.
    if (kind == LockKind::kRead && method == LockMethod::kOfd && type == F_WRLCK && IsBusyErrno(e)) {
      return ShareRead(rec, range);
    }
    return FailOn(rec, e, true);
  }
  if (method == LockMethod::kClassic) AddRange(&rec->locks, range);
  return Error::kNone;
}

// Releases `range` of the open's locks. Called with the state mutex held.
Error ReleaseLock(LockMethod method, OpenRecord* rec, const Range& range) {
  if (method == LockMethod::kNone) return Error::kNone;
  if (method == LockMethod::kOfd) {
    if (SetLock(method, rec->fd, F_UNLCK, range.start, range.end - range.start) != 0) {
      return FailOn(rec, errno, false);
    }
    return Error::kNone;
  }
  // A classic unlock would also release overlapping locks of this
  // process's other opens; release only what this open holds.
  for (const Range& held : rec->locks) {
    if (!Overlaps(held, range)) continue;
    const uint32_t start = std::max(held.start, range.start);
    const uint32_t end = std::min(held.end, range.end);
    if (SetLock(method, rec->fd, F_UNLCK, start, end - start) != 0) return FailOn(rec, errno, false);
  }
  RemoveRange(&rec->locks, range);
  return Error::kNone;
}

// The lock of a locked transfer: the range it covers, and whether one is
// taken at all. kInvalid for a range that clips to nothing.
Error TransferRange(TransferLock lock, uint64_t offset, std::size_t length, Range* range, bool* locking) {
  *locking = lock != TransferLock::kNone && length > 0;
  if (!*locking) return Error::kNone;
  if (offset > UINT32_MAX || length > UINT32_MAX) return Fail(Error::kInvalid, EINVAL);
  if (!ClipRange(static_cast<uint32_t>(offset), static_cast<uint32_t>(length), range)) {
    return Fail(Error::kInvalid, EINVAL);
  }
  return Error::kNone;
}

// The unlock after a locked transfer, tried twice; nothing to gain from a
// second try on an open whose locks are gone.
Error LetGo(LockMethod method, OpenRecord* rec, const Range& range) {
  Error error = Error::kNone;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (rec->locks_lost) return LockLost();
    error = ReleaseLock(method, rec, range);
    if (error == Error::kNone || error == Error::kLockLost) break;
  }
  return error;
}

// The pass of both locked transfers: `move` moves the bytes once the lock
// is had (and, for a checked write, the name is found).
template <typename Move>
Error LockedTransfer(std::FILE* stream, uint64_t offset, std::size_t length, std::size_t* done, TransferLock lock,
                     Error* locked, Error* unlock, bool writing, bool check_name, Move move) {
  if (done != nullptr) *done = 0;
  *unlock = Error::kNone;
  *locked = Error::kNone;
  const LockMethod method = lock != TransferLock::kNone ? CurrentMethod() : LockMethod::kNone;
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  OpenRecord* rec = FindLocked(state, stream);
  if (rec == nullptr || done == nullptr) return *locked = Fail(Error::kInvalid, EBADF);
  Range range{};
  bool locking = false;
  const Error clipped = TransferRange(lock, offset, length, &range, &locking);
  if (clipped != Error::kNone) return *locked = clipped;
  if (locking) {
    if (rec->locks_lost) return *locked = LockLost();
    *locked = TakeLock(state, method, rec, range, lock == TransferLock::kRead ? LockKind::kRead : LockKind::kExclusive);
    if (*locked != Error::kNone) return *locked;
  }
  const Error allowed = writing ? CheckWrite(rec, offset, length) : CheckRead(rec, offset);
  if (allowed != Error::kNone) {
    if (locking) *unlock = LetGo(method, rec, range);
    return allowed;
  }
  Error moved = check_name ? StillNamedOpen(rec) : Error::kNone;
  if (moved == Error::kNone) moved = move(rec);
  if (locking) *unlock = LetGo(method, rec, range);
  return moved;
}

}  // namespace

std::atomic<bool> g_force_classic{false};

LockMethod ProbedMethod() {
  static const LockMethod method = ProbeMethod();
  return method;
}

LockMethod CurrentMethod() {
  const LockMethod method = ProbedMethod();
  if (method != LockMethod::kNone && g_force_classic.load(std::memory_order_relaxed)) return LockMethod::kClassic;
  return method;
}

namespace {

// `act(state, method, rec)` on the stream's open, under the state mutex:
// kInvalid for a stream the layer does not know; kLockLost for an open
// whose locks are gone (its unlock too: the caller must learn that its
// range was not held to the end).
template <typename Act>
Error OnOpen(std::FILE* stream, Act act) {
  const LockMethod method = CurrentMethod();
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  OpenRecord* rec = FindLocked(state, stream);
  if (rec == nullptr) return Error::kInvalid;
  if (rec->locks_lost) return LockLost();
  return act(state, method, rec);
}

}  // namespace

Error LockRange(std::FILE* stream, uint32_t offset, uint32_t length, LockKind kind) {
  return OnOpen(stream, [&](State& state, LockMethod method, OpenRecord* rec) {
    if (length == 0) return Error::kNone;
    Range range;
    // A range wholly at or beyond the reserved bytes would lock nothing;
    // reporting success would let two callers both think they hold it.
    if (!ClipRange(offset, length, &range)) return Fail(Error::kInvalid, EINVAL);
    return TakeLock(state, method, rec, range, kind);
  });
}

Error UnlockRange(std::FILE* stream, uint32_t offset, uint32_t length) {
  return OnOpen(stream, [&](State&, LockMethod method, OpenRecord* rec) {
    Range range;
    if (length == 0 || !ClipRange(offset, length, &range)) return Error::kNone;
    return ReleaseLock(method, rec, range);
  });
}

Error ReadLockedAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done,
                   TransferLock lock, Error* locked, Error* unlock) {
  if (buffer == nullptr && length != 0) return *locked = Fail(Error::kInvalid, EBADF);
  return LockedTransfer(stream, offset, length, done, lock, locked, unlock, false, false,
                        [&](OpenRecord* rec) { return ReadFully(rec, offset, buffer, length, done); });
}

Error WriteLockedAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done,
                    TransferLock lock, bool check_name, Error* locked, Error* unlock) {
  if (buffer == nullptr && length != 0) return *locked = Fail(Error::kInvalid, EBADF);
  return LockedTransfer(stream, offset, length, done, lock, locked, unlock, true, check_name,
                        [&](OpenRecord* rec) { return WriteFully(rec, offset, buffer, length, done); });
}

// ---------------------------------------------------------------------------
// Range bookkeeping (classic locks)

bool Overlaps(const Range& a, const Range& b) { return a.start < b.end && b.start < a.end; }

// Both keep the list sorted and work in place.
void AddRange(std::vector<Range>* ranges, Range r) {
  std::vector<Range>& v = *ranges;
  std::size_t kept = 0;
  std::size_t at = 0;  // where r goes among the kept ranges
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Range x = v[i];
    if (x.end < r.start || r.end < x.start) {
      if (x.end < r.start) at = kept + 1;
      v[kept++] = x;
    } else {
      r.start = std::min(r.start, x.start);
      r.end = std::max(r.end, x.end);
    }
  }
  v.resize(kept);
  v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), r);
}

void RemoveRange(std::vector<Range>* ranges, Range r) {
  std::vector<Range>& v = *ranges;
  for (std::size_t i = 0; i < v.size();) {
    const Range x = v[i];
    if (!Overlaps(x, r)) {
      ++i;
      continue;
    }
    if (x.start < r.start && r.end < x.end) {  // r splits x in two
      v[i] = Range{x.start, r.start};
      v.insert(v.begin() + static_cast<std::ptrdiff_t>(i) + 1, Range{r.end, x.end});
      return;
    }
    if (x.start < r.start) {
      v[i++] = Range{x.start, r.start};
    } else if (r.end < x.end) {
      v[i++] = Range{r.end, x.end};
    } else {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Closes a descriptor of `inode` that is no longer registered. Called with
// the state mutex held. Returns close's result, errno preserved from it.
int CloseDescriptor(State& state, int fd, const InodeKey& inode) {
  int rc = ::close(fd);
  // Linux closes the descriptor even when close reports EINTR.
  if (rc != 0 && errno == EINTR) rc = 0;
  const int saved = errno;
  if (CurrentMethod() == LockMethod::kClassic) {
    auto it = state.inodes.find(inode);
    if (it != state.inodes.end()) {
      for (OpenRecord* sibling : it->second) RetakeLocks(sibling);
    }
  }
  errno = saved;
  return rc;
}

void ForceClassicLocksForTesting(bool force) { g_force_classic.store(force); }

bool UsingClassicLocks() { return CurrentMethod() == LockMethod::kClassic; }

void SimulateLockLossForTesting(std::FILE* stream) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  OpenRecord* rec = FindLocked(state, stream);
  if (rec != nullptr) rec->locks_lost = true;
}

}  // namespace zeb::platform::posix
