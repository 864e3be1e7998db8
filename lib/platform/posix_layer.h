// What the files of the POSIX platform layer share: the record the layer
// keeps of every open, its registry, the lock calls, and the pieces the
// class (posix_platform.cc) puts together: locks and locked transfers
// (posix_locks.cc), the wait for a lock (posix_lock_wait.cc), transfers
// and lengths (posix_transfers.cc), zeb's sharing bytes
// (posix_share_bytes.cc) and the streams (posix_streams.cc).
#ifndef ZEB_LIB_PLATFORM_POSIX_LAYER_H_
#define ZEB_LIB_PLATFORM_POSIX_LAYER_H_

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform.h"
#include "posix_dosbox_share.h"
#include "posix_test_hooks.h"
#include "ranges.h"

namespace zeb::platform::posix {

enum class LockMethod { kNone, kOfd, kClassic };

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
  unsigned share_bytes = 0;  // bit i: holds a shared lock on kSharingHasReadByte + i
  DosShare dos_share;        // DOSBox-X's byte (posix_dosbox_share.h)
  // The record locks this open holds, sorted and disjoint, kept only under
  // classic locks: the kernel forgets them when another descriptor of the
  // file closes, and they must be taken again (posix_locks.cc). The kernel
  // keeps open-file-description locks by itself.
  std::vector<Range> locks;
  int last_errno = 0;  // what the last failing stream callback saw
  // The host path the open was made by, and what StillNamed knows of it
  // (posix_name_watch.cc): the generation of the process's watch at which
  // the file was last found named (0: not watched), and how often it was
  // asked before it was watched.
  std::string host_path;
  unsigned named_generation = 0;
  unsigned name_checks = 0;
  // The file system reported that this open lost its locks (IsLockLossErrno).
  // Every later call on it fails with Error::kLockLost.
  bool locks_lost = false;
};

struct State {
  std::mutex mutex;
  std::unordered_map<std::FILE*, OpenRecord*> streams;
  std::unordered_map<InodeKey, std::vector<OpenRecord*>, InodeKeyHash> inodes;
  // The stream looked up last and its record: a record file's transfers
  // come to the same stream again and again.
  std::FILE* last_stream = nullptr;
  OpenRecord* last_record = nullptr;
  // The mean time of one lock call on each file system (by device), as the
  // gate measures it: what a wait for the gate is scaled by.
  std::unordered_map<dev_t, long long> lock_call_nanoseconds;
};

// The layer's registry, created on first use and never destroyed: stdio may
// close streams during exit, after static destructors would have run.
State& GetState();

// The record of a stream of the layer, or null; with the state mutex held.
// Inline: every call on a stream starts here.
inline OpenRecord* FindLocked(State& state, std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  if (stream == state.last_stream) return state.last_record;
  auto it = state.streams.find(stream);
  if (it == state.streams.end()) return nullptr;
  state.last_stream = stream;
  state.last_record = it->second;
  return it->second;
}

// FindLocked, taking the state mutex for the lookup alone.
inline OpenRecord* Find(std::FILE* stream) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return FindLocked(state, stream);
}

// Takes a stream out of the registry (it is closing); with the mutex held.
inline void ForgetStream(State& state, std::FILE* stream) {
  state.streams.erase(stream);
  if (state.last_stream == stream) {
    state.last_stream = nullptr;
    state.last_record = nullptr;
  }
}

// Sets errno and returns the category, so that a failing call leaves both.
inline Error Fail(Error error, int errno_value) {
  errno = errno_value;
  return error;
}

// Access refused by the file's permissions or the file system, as
// ErrorFromErrno sorts it (not another open's refusal).
inline bool IsPermissionErrno(int e) { return ErrorFromErrno(e, false) == Error::kAccess; }

// What a network file system reports on a descriptor whose locks the server
// no longer holds, or may no longer hold (ErrorFromErrno's kLockLost):
//   EBADFD    GlusterFS with client.strict-locks on, after the server dropped
//             the client (a cut longer than its timeouts): every call on
//             a descriptor that held locks, until it is opened again;
//   ENOTCONN  GlusterFS while the link to the brick is down: past the
//             server's timeout it drops the locks, and with strict locks off
//             the client later reopens the descriptor without them;
//   ESTALE    NFS: the server no longer knows the file handle (it rebooted
//             without reclaiming, or the file was replaced), locks and all.
// (NFSv4 reports a lock it could not reclaim as EIO on every later I/O of
// the file, which fails the transfers without this.)
inline bool IsLockLossErrno(int e) { return ErrorFromErrno(e, false) == Error::kLockLost; }

// Records a failed call's errno on the open; one that means the open's locks
// are gone marks it for good (see OpenRecord::locks_lost).
inline void NoteFailure(OpenRecord* rec, int e) {
  rec->last_errno = e;
  if (IsLockLossErrno(e)) rec->locks_lost = true;
}

// A call on an open that lost its locks is refused before it reaches the
// descriptor: the file system may serve it again, without the locks.
inline bool RefuseLost(OpenRecord* rec) {
  if (!rec->locks_lost) return false;
  rec->last_errno = ErrnoFor(Error::kLockLost);
  errno = rec->last_errno;
  return true;
}

// A call on the open's descriptor failed with `e`: marks the open when that
// means its locks are gone, and reports the category.
inline Error FailOn(OpenRecord* rec, int e, bool lock_call) {
  if (IsLockLossErrno(e)) rec->locks_lost = true;
  return Fail(ErrorFromErrno(e, lock_call), e);
}

inline Error LockLost() { return Fail(Error::kLockLost, ErrnoFor(Error::kLockLost)); }

// --- Lock calls ----------------------------------------------------------------

// Open-file-description locks are Linux's (3.15 on); elsewhere, and with
// headers that predate them, only classic locks are tried.
#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK) && defined(F_OFD_SETLKW)
inline constexpr bool kHaveOfdLocks = true;
inline constexpr int kOfdSetLock = F_OFD_SETLK;
inline constexpr int kOfdGetLock = F_OFD_GETLK;
inline constexpr int kOfdWaitLock = F_OFD_SETLKW;
#else
inline constexpr bool kHaveOfdLocks = false;
inline constexpr int kOfdSetLock = F_SETLK;
inline constexpr int kOfdGetLock = F_GETLK;
inline constexpr int kOfdWaitLock = F_SETLKW;
#endif

// Set by ForceClassicLocksForTesting.
extern std::atomic<bool> g_force_classic;

// EAGAIN and EACCES from a lock request: another open holds the range.
inline bool IsBusyErrno(int e) { return e == EAGAIN || e == EACCES; }

inline struct flock LockRequest(short type, off_t start, off_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;  // never 0 here: 0 would mean "to the end of all offsets"
  fl.l_pid = 0;       // required by OFD locks
  return fl;
}

// One fcntl lock request of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on the range,
// without waiting; 0 or -1 with errno, EINTR retried.
inline int SetLock(LockMethod method, int fd, short type, off_t start, off_t length) {
  struct flock fl = LockRequest(type, start, length);
  const int command = method == LockMethod::kClassic ? F_SETLK : kOfdSetLock;
  for (;;) {
    if (::fcntl(fd, command, &fl) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// The first lock of another open (another process, for classic locks) that
// a write lock on the range would conflict with, in *found (l_type F_UNLCK
// when there is none). An open-file-description lock shows l_pid -1, a
// classic lock its process. 0, or -1 with errno.
inline int FindConflict(LockMethod method, int fd, off_t start, off_t length, struct flock* found) {
  *found = LockRequest(F_WRLCK, start, length);
  const int command = method == LockMethod::kClassic ? F_GETLK : kOfdGetLock;
  for (;;) {
    if (::fcntl(fd, command, found) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// 1 when another open holds a lock that a write lock on the range would
// conflict with, 0 when none does, -1 on error.
inline int ProbeLock(LockMethod method, int fd, off_t start, off_t length) {
  struct flock found;
  if (FindConflict(method, fd, start, length, &found) != 0) return -1;
  return found.l_type == F_UNLCK ? 0 : 1;
}

// The lock method the system offers (probed once), and the one in use.
LockMethod ProbedMethod();
LockMethod CurrentMethod();

// The lock type of a record lock through this open's descriptor.
inline short RecordLockType(const OpenRecord& rec) { return rec.fd_writable ? F_WRLCK : F_RDLCK; }

// The list of ranges an open holds under classic locks, sorted and disjoint.
bool Overlaps(const Range& a, const Range& b);
void AddRange(std::vector<Range>* ranges, Range r);
void RemoveRange(std::vector<Range>* ranges, Range r);

// Closes a descriptor of `inode` that is no longer registered, and with
// classic locks has the inode's other opens take theirs again. Called with
// the state mutex held. Returns close's result, errno preserved from it.
int CloseDescriptor(State& state, int fd, const InodeKey& inode);

// --- Locks and locked transfers (posix_locks.cc) -------------------------------

// Platform::Lock (kExclusive) and LockForRead (kRead), and Unlock.
Error LockRange(std::FILE* stream, uint32_t offset, uint32_t length, LockKind kind);
Error UnlockRange(std::FILE* stream, uint32_t offset, uint32_t length);

// Platform::ReadLocked and WriteLocked: one pass under the state mutex.
Error ReadLockedAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done,
                   TransferLock lock, Error* locked, Error* unlock);
Error WriteLockedAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done,
                    TransferLock lock, bool check_name, Error* locked, Error* unlock);

// --- Waiting for a lock (posix_lock_wait.cc) -----------------------------------

// Platform::WaitForLock.
Error WaitForRange(std::FILE* stream, uint32_t offset, uint32_t length, LockKind kind, unsigned milliseconds);

// --- Transfers and lengths (posix_transfers.cc) --------------------------------

// pread / pwrite of the whole of [offset, offset + length) on the open's
// descriptor (EINTR and short counts continued), as ReadAt and WriteAt
// report them: *done the bytes moved; a read that meets the end of the file
// is no error. The stream's position and buffer are neither used nor moved.
Error ReadFully(OpenRecord* rec, uint64_t offset, void* buffer, std::size_t length, std::size_t* done);
Error WriteFully(OpenRecord* rec, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done);

// Whether a transfer may be made on the open at all: kNone, or the error
// ReadAt / WriteAt give (a stream it may not read or write, an open that
// lost its locks, a write past kMaxFileSize).
Error CheckRead(OpenRecord* rec, uint64_t offset);
Error CheckWrite(OpenRecord* rec, uint64_t offset, std::size_t length);

// Platform::StillNamed on a record (posix_name_watch.cc): kNone, kReplaced,
// or why it cannot tell. With the state mutex held.
Error StillNamedOpen(OpenRecord* rec);

// A child made by fork must not share its parent's watch: it forgets it and
// has its opens asked afresh. With the state mutex held.
void ForgetNameWatchInChild(State& state);

// The Platform calls of posix_transfers.cc.
Error ReadAtOffset(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done);
Error WriteAtOffset(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done);
Error TruncateStream(std::FILE* stream, uint64_t length);
Error StreamLength(std::FILE* stream, uint64_t* length);
Error StillNamedStream(std::FILE* stream);
Error FlushStream(std::FILE* stream);
std::size_t ReadItems(void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error);
std::size_t WriteItems(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error);

// --- Sharing modes (posix_share_bytes.cc) --------------------------------------

// Checks the new open against the others and publishes its own state.
// kNone: admitted (with its state published where the file system allows).
// kBusy: a sharing violation. Called with the state mutex held, before the
// record is registered.
Error JoinSharing(State& state, LockMethod method, OpenRecord* rec);

// Lets go of the indicator bytes the open holds.
void ReleaseIndicators(LockMethod method, OpenRecord* rec);

// --- Streams (posix_streams.cc) ------------------------------------------------

// The fopencookie callbacks over an OpenRecord.
ssize_t CookieRead(void* cookie, char* buffer, std::size_t size);
ssize_t CookieWrite(void* cookie, const char* buffer, std::size_t size);
int CookieSeek(void* cookie, off64_t* position, int whence);
int CookieClose(void* cookie);

// Takes an open off its inode's list. Called with the state mutex held.
void Unregister(State& state, OpenRecord* rec);

}  // namespace zeb::platform::posix

#endif  // ZEB_LIB_PLATFORM_POSIX_LAYER_H_
