// The POSIX layer's byte-range locks: the lock calls, the choice between
// open-file-description and classic locks, the sorted list of ranges an
// open holds, and the repair that classic locks need after a close.
//
// Locks are open-file-description (OFD) locks: they belong to one open, like
// DOS locks belong to one handle, and they conflict with every other open of
// the file, in this process or another. Where the kernel has no OFD locks the
// layer falls back to classic process-owned fcntl locks and papers over their
// two quirks (RetakeLocks below, and the in-process checks of the sharing
// modes in posix_sharing.cc).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "posix_layer.h"

namespace zeb::platform::posix {
namespace {

// Open-file-description locks are Linux's (3.15 on); elsewhere, and with
// headers that predate them, only classic locks are tried.
#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
constexpr bool kHaveOfdLocks = true;
constexpr int kOfdSetLock = F_OFD_SETLK;
constexpr int kOfdGetLock = F_OFD_GETLK;
#else
constexpr bool kHaveOfdLocks = false;
constexpr int kOfdSetLock = F_SETLK;
constexpr int kOfdGetLock = F_GETLK;
#endif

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
  for (unsigned i = 0; i < kIndicatorCount; ++i) {
    if ((rec->share_bytes & (1u << i)) == 0) continue;
    if (SetLock(LockMethod::kClassic, rec->fd, F_RDLCK, kHasReadByte + i, 1) != 0) {
      rec->share_bytes &= ~(1u << i);
    }
  }
  RetakeDosSharing(rec->fd, &rec->dos_share);
}

}  // namespace

std::atomic<bool> g_force_classic{false};

int SetLock(LockMethod method, int fd, short type, off_t start, off_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;  // never 0 here: 0 would mean "to the end of all offsets"
  fl.l_pid = 0;       // required by OFD locks
  const int command = method == LockMethod::kClassic ? F_SETLK : kOfdSetLock;
  for (;;) {
    if (::fcntl(fd, command, &fl) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// 1 when another open (another process, for classic locks) holds a lock that
// a write lock on the range would conflict with, 0 when none does, -1 on
// error.
int ProbeLock(LockMethod method, int fd, off_t start, off_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;
  const int command = method == LockMethod::kClassic ? F_GETLK : kOfdGetLock;
  for (;;) {
    if (::fcntl(fd, command, &fl) == 0) return fl.l_type == F_UNLCK ? 0 : 1;
    if (errno != EINTR) return -1;
  }
}

LockMethod ProbedMethod() {
  static const LockMethod method = ProbeMethod();
  return method;
}

LockMethod CurrentMethod() {
  const LockMethod method = ProbedMethod();
  if (method != LockMethod::kNone && g_force_classic.load()) return LockMethod::kClassic;
  return method;
}

short RecordLockType(const OpenRecord& rec) { return rec.fd_writable ? F_WRLCK : F_RDLCK; }

// ---------------------------------------------------------------------------
// Range bookkeeping

bool Overlaps(const Range& a, const Range& b) { return a.start < b.end && b.start < a.end; }

// Both keep the list sorted and work in place: they run on every record
// transfer, and a fresh vector per call was a measurable part of its cost.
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
