// The POSIX platform layer (Linux first).
//
// Every stream is a glibc fopencookie stream over a descriptor the layer owns,
// so the layer sees every close, including a caller's plain fclose: the
// cookie's close callback forgets the open, closes the descriptor (dropping
// its locks) and tells the library through the StreamGoneHook.
//
// Locks are open-file-description (OFD) locks: they belong to one open, like
// DOS locks belong to one handle, and they conflict with every other open of
// the file, in this process or another. Where the kernel has no OFD locks the
// layer falls back to classic process-owned fcntl locks and papers over their
// two quirks (see RetakeLocks and the in-process checks below).
//
// DOS sharing modes have no POSIX counterpart. They are kept as shared locks
// on a few reserved bytes of every file (posix_internal.h), which vanish with
// the descriptor or the process, so no stale state can survive a crash.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "open_mode.h"
#include "platform.h"
#include "posix_internal.h"
#include "posix_mounts.h"
#include "posix_path.h"

namespace zeb::platform {
namespace posix {
namespace {

// The errno a refused open reports. DOS C libraries report a sharing
// violation from sopen/fsopen as EACCES, and ported door code retries on it.
constexpr int kSharingViolationErrno = EACCES;

enum class LockMethod { kNone, kOfd, kClassic };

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

struct Range {
  uint32_t start;  // [start, end)
  uint32_t end;
};

struct InodeKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const InodeKey& other) const { return dev == other.dev && ino == other.ino; }
};

struct InodeKeyHash {
  std::size_t operator()(const InodeKey& key) const {
    const std::size_t a = std::hash<unsigned long long>()(static_cast<unsigned long long>(key.dev));
    const std::size_t b = std::hash<unsigned long long>()(static_cast<unsigned long long>(key.ino));
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

// One open of a file through the layer. It is the fopencookie cookie as well,
// so the stream callbacks reach the descriptor without a lookup.
struct OpenRecord {
  std::FILE* stream = nullptr;
  int fd = -1;
  bool readable = false;  // what the stream may do (the fopen mode)
  bool writable = false;
  bool append = false;
  bool fd_readable = false;  // what the descriptor may do
  bool fd_writable = false;
  bool regular = false;
  InodeKey inode{};
  bool denies_read = false;
  bool denies_write = false;
  unsigned share_bytes = 0;  // bit i: holds a shared lock on kHasReadByte + i
  std::vector<Range> locks;  // record locks this open holds, sorted, disjoint
  int last_errno = 0;        // what the last failing stream callback saw
  // The file system reported that this open lost its locks (IsLockLossErrno).
  // Every later call on it fails with Error::kLockLost.
  bool locks_lost = false;
};

struct State {
  std::mutex mutex;
  std::unordered_map<std::FILE*, OpenRecord*> streams;
  std::unordered_map<InodeKey, std::vector<OpenRecord*>, InodeKeyHash> inodes;
  // The mean time of one lock call on each file system (by device), as the
  // gate measures it: what a wait for the gate is scaled by.
  std::unordered_map<dev_t, long long> lock_call_nanoseconds;
};

State& GetState();

// A child made with fork (without exec) inherits the descriptors but not the
// classic locks, and its new opens conflict with the parent's through the
// kernel like any other process's: it must not count the inherited opens as
// its own siblings.
void LockStateForFork() { GetState().mutex.lock(); }
void UnlockStateInParent() { GetState().mutex.unlock(); }
void ResetStateInChild() {
  State& state = GetState();
  state.inodes.clear();
  state.mutex.unlock();
}

// Never destroyed: stdio may close streams during exit, after static
// destructors would have run.
State& GetState() {
  static State* state = [] {
    auto* created = new State;
    ::pthread_atfork(LockStateForFork, UnlockStateInParent, ResetStateInChild);
    return created;
  }();
  return *state;
}

std::atomic<bool> g_force_classic{false};

// ---------------------------------------------------------------------------
// Lock primitives

bool IsBusyErrno(int e) { return e == EAGAIN || e == EACCES; }

// What a network file system reports on a descriptor whose locks the server
// no longer holds, or may no longer hold:
//   EBADFD    GlusterFS with client.strict-locks on, after the server dropped
//             the client (a cut longer than its timeouts): every call on
//             a descriptor that held locks, until it is opened again;
//   ENOTCONN  GlusterFS while the link to the brick is down: past the ping
//             timeout the server drops the locks, and with strict locks off
//             the client later reopens the descriptor without them;
//   ESTALE    NFS: the server no longer knows the file handle (it rebooted
//             without reclaiming, or the file was replaced), locks and all.
// (NFSv4 reports a lock it could not reclaim as EIO on every later I/O of
// the file, which fails the transfers without this.)
bool IsLockLossErrno(int e) {
#ifdef EBADFD
  if (e == EBADFD) return true;
#endif
  return e == ENOTCONN || e == ESTALE;
}

// The errno that goes with Error::kLockLost.
#ifdef EBADFD
constexpr int kLockLostErrno = EBADFD;
#else
constexpr int kLockLostErrno = EIO;
#endif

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

LockMethod ProbeMethod() {
  std::FILE* probe = std::tmpfile();
  if (probe == nullptr) return LockMethod::kNone;
  const int fd = ::fileno(probe);
  LockMethod method = LockMethod::kNone;
  if (kHaveOfdLocks && SetLock(LockMethod::kOfd, fd, F_WRLCK, 0, 1) == 0) {
    method = LockMethod::kOfd;
  } else if ((!kHaveOfdLocks || errno == EINVAL) &&
             SetLock(LockMethod::kClassic, fd, F_WRLCK, 0, 1) == 0) {
    method = LockMethod::kClassic;
  }
  std::fclose(probe);
  return method;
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

// ---------------------------------------------------------------------------
// Classic locks: closing any descriptor of a file drops every lock the
// process holds on it. After such a close, the remaining opens of the inode
// take their locks again. Between the close and this call another process
// may take a range; the open then has lost it, and forgets it.

void RetakeLocks(OpenRecord* rec) {
  std::vector<Range> kept;
  for (const Range& r : rec->locks) {
    if (SetLock(LockMethod::kClassic, rec->fd, RecordLockType(*rec), r.start, r.end - r.start) ==
        0) {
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

void Unregister(State& state, OpenRecord* rec) {
  auto it = state.inodes.find(rec->inode);
  if (it == state.inodes.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), rec), list.end());
  if (list.empty()) state.inodes.erase(it);
}

// ---------------------------------------------------------------------------
// Sharing modes

bool SharingConflict(const OpenRecord& earlier, const OpenRecord& later) {
  return (later.readable && earlier.denies_read) || (later.writable && earlier.denies_write) ||
         (later.denies_read && earlier.readable) || (later.denies_write && earlier.writable);
}

unsigned IndicatorsOf(const OpenRecord& rec) {
  unsigned bits = 0;
  if (rec.readable) bits |= 1u << (kHasReadByte - kHasReadByte);
  if (rec.writable) bits |= 1u << (kHasWriteByte - kHasReadByte);
  if (rec.denies_read) bits |= 1u << (kDeniesReadByte - kHasReadByte);
  if (rec.denies_write) bits |= 1u << (kDeniesWriteByte - kHasReadByte);
  return bits;
}

// Which indicator bytes of other opens refuse this one.
unsigned ConflictingIndicators(const OpenRecord& rec) {
  unsigned bits = 0;
  if (rec.readable) bits |= 1u << (kDeniesReadByte - kHasReadByte);
  if (rec.writable) bits |= 1u << (kDeniesWriteByte - kHasReadByte);
  if (rec.denies_read) bits |= 1u << (kHasReadByte - kHasReadByte);
  if (rec.denies_write) bits |= 1u << (kHasWriteByte - kHasReadByte);
  return bits;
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
      if (SetLock(method, rec.fd, F_WRLCK, kGateByte, 1) == 0) {
        held = 0;
      } else if (IsBusyErrno(errno)) {
        held = 1;
      } else {
        held = -1;
      }
    } else {
      held = ProbeLock(method, rec.fd, kGateByte, 1);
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

void ReleaseIndicators(LockMethod method, OpenRecord* rec) {
  for (unsigned i = 0; i < kIndicatorCount; ++i) {
    if (rec->share_bytes & (1u << i)) SetLock(method, rec->fd, F_UNLCK, kHasReadByte + i, 1);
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
  for (unsigned i = 0; i < kIndicatorCount && result == Error::kNone; ++i) {
    if ((conflicts & (1u << i)) == 0) continue;
    const int held = ProbeLock(method, rec->fd, kHasReadByte + i, 1);
    if (held > 0) result = Error::kBusy;
  }
  // A shared lock needs a readable descriptor: a write-only descriptor (the
  // file's permissions allow nothing else) is checked but stays invisible.
  if (result == Error::kNone && rec->fd_readable) {
    const unsigned mine = IndicatorsOf(*rec);
    for (unsigned i = 0; i < kIndicatorCount; ++i) {
      if ((mine & (1u << i)) == 0) continue;
      if (SetLock(method, rec->fd, F_RDLCK, kHasReadByte + i, 1) == 0) {
        rec->share_bytes |= 1u << i;
      } else if (IsBusyErrno(errno)) {
        // Someone holds a write lock on a reserved byte.
        ReleaseIndicators(method, rec);
        result = Error::kBusy;
        break;
      }
    }
  }
  if (gate == GateResult::kHeld) SetLock(method, rec->fd, F_UNLCK, kGateByte, 1);
  return result;
}

// ---------------------------------------------------------------------------
// Stream callbacks

// Records a failed call's errno on the open; one that means the open's locks
// are gone marks it for good (see OpenRecord::locks_lost).
void NoteFailure(OpenRecord* rec, int e) {
  rec->last_errno = e;
  if (IsLockLossErrno(e)) rec->locks_lost = true;
}

// A call on an open that lost its locks is refused before it reaches the
// descriptor: the file system may serve it again, without the locks.
bool RefuseLost(OpenRecord* rec) {
  if (!rec->locks_lost) return false;
  rec->last_errno = kLockLostErrno;
  errno = kLockLostErrno;
  return true;
}

ssize_t CookieRead(void* cookie, char* buffer, std::size_t size) {
  auto* rec = static_cast<OpenRecord*>(cookie);
  if (RefuseLost(rec)) return -1;
  for (;;) {
    const ssize_t n = ::read(rec->fd, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) {
      NoteFailure(rec, errno);
      return -1;
    }
  }
}

// Writes all of buffer; returns what was written (short on error: stdio
// treats any short count as an error, and a negative value is not allowed).
ssize_t CookieWrite(void* cookie, const char* buffer, std::size_t size) {
  auto* rec = static_cast<OpenRecord*>(cookie);
  if (RefuseLost(rec)) return 0;
  std::size_t allowed = size;
  if (rec->regular) {
    off_t position;
    if (rec->append) {
      struct stat st;
      position = ::fstat(rec->fd, &st) == 0 ? st.st_size : 0;
    } else {
      position = ::lseek(rec->fd, 0, SEEK_CUR);
      if (position < 0) position = 0;
    }
    const uint64_t room = static_cast<uint64_t>(position) >= kMaxFileSize
                              ? 0
                              : kMaxFileSize - static_cast<uint64_t>(position);
    if (room < allowed) allowed = static_cast<std::size_t>(room);
  }
  std::size_t done = 0;
  while (done < allowed) {
    const ssize_t n = ::write(rec->fd, buffer + done, allowed - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      NoteFailure(rec, n < 0 ? errno : EIO);
      errno = rec->last_errno;
      return static_cast<ssize_t>(done);
    }
  }
  if (done < size) {
    rec->last_errno = EFBIG;
    errno = EFBIG;
  }
  return static_cast<ssize_t>(done);
}

int CookieSeek(void* cookie, off64_t* position, int whence) {
  auto* rec = static_cast<OpenRecord*>(cookie);
  const off_t result = ::lseek(rec->fd, static_cast<off_t>(*position), whence);
  if (result < 0) {
    rec->last_errno = errno;
    return -1;
  }
  *position = result;
  return 0;
}

int CookieClose(void* cookie) {
  auto* rec = static_cast<OpenRecord*>(cookie);
  const int saved = errno;
  State& state = GetState();
  std::FILE* stream = rec->stream;
  int rc;
  int close_errno;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.streams.erase(stream);
    Unregister(state, rec);
    rc = CloseDescriptor(state, rec->fd, rec->inode);
    close_errno = errno;
  }
  delete rec;
  const StreamGoneHook hook = GetStreamGoneHook();
  if (hook != nullptr && stream != nullptr) hook(stream);
  if (rc != 0) {
    errno = close_errno;
    return EOF;
  }
  errno = saved;
  return 0;
}

// ---------------------------------------------------------------------------
// Modes

// Modes are parsed by ParseOpenMode (open_mode.h), shared with the other layer.

bool IsPermissionErrno(int e) { return e == EACCES || e == EROFS || e == EPERM || e == ETXTBSY; }

Error Fail(Error error, int errno_value) {
  errno = errno_value;
  return error;
}

// A call on the open's descriptor failed with `e`: marks the open when that
// means its locks are gone, and reports the category.
Error FailOn(OpenRecord* rec, int e, bool lock_call) {
  if (IsLockLossErrno(e)) rec->locks_lost = true;
  return Fail(ErrorFromErrno(e, lock_call), e);
}

Error LockLost() { return Fail(Error::kLockLost, kLockLostErrno); }

OpenRecord* FindLocked(State& state, std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  auto it = state.streams.find(stream);
  return it == state.streams.end() ? nullptr : it->second;
}

OpenRecord* Find(std::FILE* stream) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return FindLocked(state, stream);
}

// Clips a request to the part below the reserved bytes.
bool ClipRange(uint32_t offset, uint32_t length, Range* range) {
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(offset) + length, kLockLimit);
  if (offset >= end) return false;
  range->start = offset;
  range->end = static_cast<uint32_t>(end);
  return true;
}

// Whether locks of `method` work on the file system of the host directory
// `directory`. A scratch file is made there (a name DOS programs can read as
// temporary), opened twice and unlinked at once: a lock through one open
// must be granted, on a record's offset and on the sharing bytes, and
// (open-file-description locks) keep out the other open; a file system that
// takes lock calls but enforces nothing would fail the last. kAccess or
// kNotFound when no scratch file can be made.
Error ProbeDirectory(LockMethod method, const std::string& directory, bool* works) {
  std::string path;
  int fd = -1;
  for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "/ZB%05X.TMP",
                  (static_cast<unsigned>(::getpid()) * 16u + attempt) & 0xFFFFFu);
    path = directory + name;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return Error::kNotFound;
    if (IsPermissionErrno(e)) return Error::kAccess;
    return ErrorFromErrno(e, false);
  }
  const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  ::unlink(path.c_str());
  bool ok = method != LockMethod::kNone && SetLock(method, fd, F_WRLCK, 0, 1) == 0 &&
            SetLock(method, fd, F_RDLCK, kHasReadByte, 1) == 0;
  if (ok && method == LockMethod::kOfd && other >= 0) {
    ok = SetLock(method, other, F_WRLCK, 0, 1) != 0 && IsBusyErrno(errno);
  }
  if (other >= 0) ::close(other);
  ::close(fd);
  *works = ok;
  return Error::kNone;
}

// ---------------------------------------------------------------------------

class PosixPlatform final : public Platform {
 public:
  bool ShareInstalled() override { return ProbedMethod() != LockMethod::kNone; }

  Error ShareInstalledIn(const char* directory, bool* works) override {
    if (directory == nullptr || works == nullptr) return Fail(Error::kInvalid, EINVAL);
    std::string host;
    const Error resolved = ResolveDosPath(directory, false, &host);
    if (resolved != Error::kNone) return resolved;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error::kNotFound;
    return ProbeDirectory(CurrentMethod(), host, works);
  }

  Error Open(const char* path, const char* mode, int share, std::FILE** stream) override {
    if (stream != nullptr) *stream = nullptr;
    OpenMode info;
    if (path == nullptr || stream == nullptr || !ParseOpenMode(mode, &info)) {
      return Fail(Error::kInvalid, EINVAL);
    }
    bool denies_read = false;
    bool denies_write = false;
    switch (share & ~0x80) {  // 0x80 is DOS's no-inherit flag, meaningless here
      case kShareCompat:
      case kShareDenyNone:
        break;
      case kShareDenyAll:
        denies_read = denies_write = true;
        break;
      case kShareDenyWrite:
        denies_write = true;
        break;
      case kShareDenyRead:
        denies_read = true;
        break;
      default:
        return Fail(Error::kInvalid, EINVAL);
    }

    std::string host;
    const Error resolved = ResolveDosPath(path, info.create, &host);
    if (resolved != Error::kNone) {
      return Fail(resolved, resolved == Error::kNotFound ? ENOENT : EINVAL);
    }

    // The descriptor is opened for reading and writing whenever permissions
    // allow, whatever the stream may do, so that it can take write locks:
    // records locked through a read-only stream must still keep writers out.
    const int flags = O_CLOEXEC | O_NOCTTY | (info.create ? O_CREAT : 0) |
                      (info.exclusive ? O_EXCL : 0) | (info.append ? O_APPEND : 0);
    bool fd_readable = true;
    bool fd_writable = true;
    int fd = ::open(host.c_str(), flags | O_RDWR, 0666);
    if (fd < 0 && IsPermissionErrno(errno) && info.read != info.write) {
      const int first_errno = errno;
      fd_readable = info.read;
      fd_writable = info.write;
      fd = ::open(host.c_str(), flags | (info.read ? O_RDONLY : O_WRONLY), 0666);
      if (fd < 0 && IsPermissionErrno(errno)) errno = first_errno;
    }
    if (fd < 0) {
      const int e = errno;
      return Fail(ErrorFromErrno(e, false), e);
    }
    struct stat st;
    int stat_errno = 0;
    if (::fstat(fd, &st) != 0) {
      stat_errno = errno;
    } else if (S_ISDIR(st.st_mode)) {
      stat_errno = EISDIR;  // DOS refuses to open a directory as a file
    }
    if (stat_errno != 0) {
      ::close(fd);
      return Fail(ErrorFromErrno(stat_errno, false), stat_errno);
    }

    auto* rec = new OpenRecord;
    rec->fd = fd;
    rec->readable = info.read;
    rec->writable = info.write;
    rec->append = info.append;
    rec->fd_readable = fd_readable;
    rec->fd_writable = fd_writable;
    rec->regular = S_ISREG(st.st_mode);
    rec->inode = InodeKey{st.st_dev, st.st_ino};
    rec->denies_read = denies_read;
    rec->denies_write = denies_write;

    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const LockMethod method = CurrentMethod();
    const Error shared = JoinSharing(state, method, rec);
    if (shared != Error::kNone) {
      CloseDescriptor(state, fd, rec->inode);
      delete rec;
      return Fail(shared, kSharingViolationErrno);
    }
    state.inodes[rec->inode].push_back(rec);

    // Truncation only now that the open is admitted: a refused "wb" open
    // must leave the file as it was.
    int failed_errno = 0;
    // An empty file (as a rule one this open has just created) is left
    // alone: truncating it changes nothing, but ext4 then takes the file for
    // one replaced by truncation and writes all of it out when it is closed.
    if (info.truncate && rec->regular) {
      struct stat now;
      const bool empty = ::fstat(fd, &now) == 0 && now.st_size == 0;
      if (!empty && ::ftruncate(fd, 0) != 0) failed_errno = errno;
    }
    if (failed_errno == 0 && info.append && !info.read && ::lseek(fd, 0, SEEK_END) < 0) {
      failed_errno = errno;
    }
    std::FILE* file = nullptr;
    if (failed_errno == 0) {
      const cookie_io_functions_t functions = {CookieRead, CookieWrite, CookieSeek, CookieClose};
      file = ::fopencookie(rec, info.stream_mode, functions);
      if (file == nullptr) failed_errno = errno != 0 ? errno : ENOMEM;
    }
    if (file == nullptr) {
      Unregister(state, rec);
      CloseDescriptor(state, fd, rec->inode);
      delete rec;
      return Fail(ErrorFromErrno(failed_errno, false), failed_errno);
    }
    rec->stream = file;
    state.streams[file] = rec;
    *stream = file;
    return Error::kNone;
  }

  Error Close(std::FILE* stream) override {
    OpenRecord* rec = Find(stream);
    if (rec == nullptr) return Fail(Error::kInvalid, EBADF);
    // Flush first so that a failed write is reported with the errno the
    // callback saw, then close (which forgets the record).
    rec->last_errno = 0;
    Error result = Error::kNone;
    if (std::fflush(stream) == EOF) {
      const int e = rec->last_errno != 0 ? rec->last_errno : (errno != 0 ? errno : EIO);
      result = ErrorFromErrno(e, false);
    }
    errno = 0;
    if (std::fclose(stream) == EOF && result == Error::kNone) {
      result = ErrorFromErrno(errno != 0 ? errno : EIO, false);
    }
    return result;
  }

  Error Lock(std::FILE* stream, uint32_t offset, uint32_t length) override {
    const LockMethod method = CurrentMethod();
    // One pass under the state's mutex: this runs twice per record transfer.
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    OpenRecord* rec = FindLocked(state, stream);
    if (rec == nullptr) return Error::kInvalid;
    if (rec->locks_lost) return LockLost();
    if (length == 0) return Error::kNone;
    Range range;
    // A range wholly at or beyond the reserved bytes would lock nothing;
    // reporting success would let two callers both think they hold it.
    if (!ClipRange(offset, length, &range)) return Fail(Error::kInvalid, EINVAL);
    if (method == LockMethod::kNone) return Fail(Error::kIo, ENOLCK);

    if (method == LockMethod::kClassic) {
      // Classic locks never conflict within a process; this process's other
      // opens of the file are checked here instead, as the kernel would for
      // OFD locks (two read locks may overlap).
      const short type = RecordLockType(*rec);
      for (const OpenRecord* sibling : state.inodes[rec->inode]) {
        if (sibling == rec) continue;
        if (type == F_RDLCK && RecordLockType(*sibling) == F_RDLCK) continue;
        for (const Range& held : sibling->locks) {
          if (Overlaps(held, range)) return Fail(Error::kBusy, EAGAIN);
        }
      }
    }
    if (SetLock(method, rec->fd, RecordLockType(*rec), range.start, range.end - range.start) != 0) {
      return FailOn(rec, errno, true);
    }
    AddRange(&rec->locks, range);
    return Error::kNone;
  }

  Error Unlock(std::FILE* stream, uint32_t offset, uint32_t length) override {
    const LockMethod method = CurrentMethod();
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    OpenRecord* rec = FindLocked(state, stream);
    if (rec == nullptr) return Error::kInvalid;
    // The locks went with the server's copy of them; the caller must learn
    // that its range was not held to the end.
    if (rec->locks_lost) return LockLost();
    Range range;
    if (length == 0 || !ClipRange(offset, length, &range)) return Error::kNone;
    if (method == LockMethod::kNone) return Error::kNone;

    if (method == LockMethod::kOfd) {
      if (SetLock(method, rec->fd, F_UNLCK, range.start, range.end - range.start) != 0) {
        return FailOn(rec, errno, false);
      }
    } else {
      // A classic unlock would also release overlapping locks of this
      // process's other opens; release only what this open holds.
      for (const Range& held : rec->locks) {
        if (!Overlaps(held, range)) continue;
        const uint32_t start = std::max(held.start, range.start);
        const uint32_t end = std::min(held.end, range.end);
        if (SetLock(method, rec->fd, F_UNLCK, start, end - start) != 0) {
          return FailOn(rec, errno, false);
        }
      }
    }
    RemoveRange(&rec->locks, range);
    return Error::kNone;
  }

  std::size_t Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                   Error* error) override {
    OpenRecord* rec = Find(stream);
    Error result = Error::kNone;
    std::size_t n = 0;
    if (rec == nullptr) {
      result = Fail(Error::kInvalid, EBADF);
    } else if (rec->locks_lost) {
      result = LockLost();
    } else {
      // End of file is not sticky here: another node may have appended
      // since the last read, as DOS reads would see.
      std::clearerr(stream);
      rec->last_errno = 0;
      errno = 0;
      n = std::fread(buffer, size, count, stream);
      if (n < count && std::ferror(stream)) result = StreamError(*rec);
    }
    if (error != nullptr) *error = result;
    return n;
  }

  std::size_t Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                    Error* error) override {
    OpenRecord* rec = Find(stream);
    Error result = Error::kNone;
    std::size_t n = 0;
    if (rec == nullptr) {
      result = Fail(Error::kInvalid, EBADF);
    } else if (rec->locks_lost) {
      result = LockLost();
    } else {
      std::clearerr(stream);
      rec->last_errno = 0;
      errno = 0;
      n = std::fwrite(buffer, size, count, stream);
      if (n < count) result = std::ferror(stream) ? StreamError(*rec) : ErrorFromErrno(EIO, false);
    }
    if (error != nullptr) *error = result;
    return n;
  }

  Error Flush(std::FILE* stream) override {
    OpenRecord* rec = Find(stream);
    if (rec == nullptr) return Fail(Error::kInvalid, EBADF);
    if (rec->locks_lost) return LockLost();
    rec->last_errno = 0;
    errno = 0;
    if (std::fflush(stream) == EOF) return StreamError(*rec);
    return Error::kNone;
  }

  Error ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length,
               std::size_t* done) override {
    if (done != nullptr) *done = 0;
    OpenRecord* rec = Find(stream);
    if (rec == nullptr || done == nullptr || (buffer == nullptr && length != 0)) {
      return Fail(Error::kInvalid, EBADF);
    }
    if (!rec->readable || !rec->fd_readable) return Fail(Error::kInvalid, EBADF);
    if (rec->locks_lost) return LockLost();
    if (offset > static_cast<uint64_t>(INT64_MAX)) return Fail(Error::kInvalid, EINVAL);
    auto* bytes = static_cast<char*>(buffer);
    std::size_t total = 0;
    while (total < length) {
      const std::size_t chunk = std::min<std::size_t>(length - total, SSIZE_MAX);
      const ssize_t n = ::pread(rec->fd, bytes + total, chunk, static_cast<off_t>(offset + total));
      if (n > 0) {
        total += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;  // end of file
      } else if (errno != EINTR) {
        const int e = errno;
        *done = total;
        return FailOn(rec, e, false);
      }
    }
    *done = total;
    return Error::kNone;
  }

  Error WriteAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                std::size_t* done) override {
    if (done != nullptr) *done = 0;
    OpenRecord* rec = Find(stream);
    if (rec == nullptr || done == nullptr || (buffer == nullptr && length != 0)) {
      return Fail(Error::kInvalid, EBADF);
    }
    if (!rec->writable || !rec->fd_writable) return Fail(Error::kInvalid, EBADF);
    if (rec->locks_lost) return LockLost();
    if (rec->regular && (offset > kMaxFileSize || length > kMaxFileSize - offset)) {
      return Fail(Error::kTooLarge, EFBIG);
    }
    // Linux's pwrite appends, ignoring the offset, on an O_APPEND descriptor.
    int saved_flags = -1;
    if (rec->append) {
      saved_flags = ::fcntl(rec->fd, F_GETFL);
      if (saved_flags >= 0) ::fcntl(rec->fd, F_SETFL, saved_flags & ~O_APPEND);
    }
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t total = 0;
    int failed = 0;
    while (total < length) {
      const std::size_t chunk = std::min<std::size_t>(length - total, SSIZE_MAX);
      const ssize_t n = ::pwrite(rec->fd, bytes + total, chunk, static_cast<off_t>(offset + total));
      if (n > 0) {
        total += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        failed = n < 0 ? errno : EIO;
        break;
      }
    }
    if (saved_flags >= 0) ::fcntl(rec->fd, F_SETFL, saved_flags);
    *done = total;
    if (failed != 0) return FailOn(rec, failed, false);
    return Error::kNone;
  }

  Error Truncate(std::FILE* stream, uint64_t length) override {
    OpenRecord* rec = Find(stream);
    if (rec == nullptr) return Fail(Error::kInvalid, EBADF);
    if (!rec->writable || !rec->fd_writable) return Fail(Error::kInvalid, EBADF);
    if (!rec->regular) return Fail(Error::kInvalid, EINVAL);
    if (rec->locks_lost) return LockLost();
    if (length > kMaxFileSize) return Fail(Error::kTooLarge, EFBIG);
    // The cut is made on the descriptor, under the stream: output still in
    // the stream's buffer would be written after it, at the old position,
    // and lengthen the file again; read-ahead would show bytes that are gone.
    rec->last_errno = 0;
    errno = 0;
    if (std::fflush(stream) == EOF) return StreamError(*rec);
    while (::ftruncate(rec->fd, static_cast<off_t>(length)) != 0) {
      if (errno == EINTR) continue;
      return FailOn(rec, errno, false);
    }
    return Error::kNone;
  }

  bool Exists(const char* path) override {
    std::string host;
    if (ResolveDosPath(path, false, &host) != Error::kNone) return false;
    return ::access(host.c_str(), F_OK) == 0;
  }

  bool SameFile(const char* path_a, const char* path_b) override {
    std::string host_a;
    std::string host_b;
    if (ResolveDosPath(path_a, false, &host_a) != Error::kNone) return false;
    if (ResolveDosPath(path_b, false, &host_b) != Error::kNone) return false;
    struct stat a;
    struct stat b;
    if (::stat(host_a.c_str(), &a) != 0 || ::stat(host_b.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

  Error GetStamp(std::FILE* stream, FileStamp* stamp) override {
    OpenRecord* rec = Find(stream);
    if (rec == nullptr || stamp == nullptr) return Fail(Error::kInvalid, EBADF);
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) {
      const int e = errno;
      return Fail(ErrorFromErrno(e, false), e);
    }
    stamp->seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    stamp->nanoseconds = static_cast<int32_t>(st.st_mtim.tv_nsec);
    return Error::kNone;
  }

  Error SetStamp(std::FILE* stream, const FileStamp& stamp) override {
    OpenRecord* rec = Find(stream);
    if (rec == nullptr) return Fail(Error::kInvalid, EBADF);
    if (stamp.nanoseconds < 0 || stamp.nanoseconds > 999999999)
      return Fail(Error::kInvalid, EINVAL);
    // Buffered data written later would move the stamp again.
    std::fflush(stream);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(stamp.seconds);
    times[1].tv_nsec = stamp.nanoseconds;
    if (::futimens(rec->fd, times) != 0) {
      const int e = errno;
      return Fail(ErrorFromErrno(e, false), e);
    }
    return Error::kNone;
  }

  Error CheckMount(const char* path, std::vector<MountWarning>* warnings) override {
    if (path == nullptr || warnings == nullptr) return Fail(Error::kInvalid, EINVAL);
    return CheckMountOfPath(path, warnings);
  }

  void Sleep(unsigned milliseconds) override {
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }

  Error HostPath(const char* path, std::string* host_path) override {
    if (host_path == nullptr) return Error::kInvalid;
    const Error e = ResolveDosPath(path, false, host_path);
    // A missing file still has a host path: the one Open would try.
    if (e == Error::kNotFound && !host_path->empty()) return Error::kNone;
    return e;
  }

 private:
  static Error StreamError(OpenRecord& rec) {
    const int e = rec.last_errno != 0 ? rec.last_errno : (errno != 0 ? errno : EIO);
    if (IsLockLossErrno(e)) rec.locks_lost = true;
    errno = e;
    return ErrorFromErrno(e, false);
  }
};

}  // namespace

Error ErrorFromErrno(int error, bool lock_call) {
  switch (error) {
    case 0:
      return Error::kNone;
    case EAGAIN:
      return lock_call ? Error::kBusy : Error::kIo;
    case EACCES:
      return lock_call ? Error::kBusy : Error::kAccess;
    case EPERM:
    case EROFS:
    case EISDIR:
      return Error::kAccess;
    case ENOENT:
    case ENOTDIR:
      return Error::kNotFound;
    case EEXIST:
      return Error::kExists;
    case ENOSPC:
    case EDQUOT:
      return Error::kNoSpace;
    case EFBIG:
    case EOVERFLOW:
      return Error::kTooLarge;
    case EINVAL:
    case EBADF:
    case ENAMETOOLONG:
    case ELOOP:
      return Error::kInvalid;
    default:
      return IsLockLossErrno(error) ? Error::kLockLost : Error::kIo;
  }
}

long long GateBudgetNanoseconds(long long lock_call_nanoseconds) {
  const long long scaled = lock_call_nanoseconds > kGateMaximumBudgetNanoseconds / kGateBudgetLockCalls
                               ? kGateMaximumBudgetNanoseconds
                               : lock_call_nanoseconds * kGateBudgetLockCalls;
  return std::max(kGateMinimumBudgetNanoseconds, std::min(scaled, kGateMaximumBudgetNanoseconds));
}

void ForceClassicLocksForTesting(bool force) { g_force_classic.store(force); }

void SimulateLockLossForTesting(std::FILE* stream) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  OpenRecord* rec = FindLocked(state, stream);
  if (rec != nullptr) rec->locks_lost = true;
}

bool UsingClassicLocks() { return CurrentMethod() == LockMethod::kClassic; }

std::size_t OpenStreamCountForTesting() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.streams.size();
}

}  // namespace posix

Platform& Native() {
  static Platform* native = new posix::PosixPlatform;
  return *native;
}

}  // namespace zeb::platform
