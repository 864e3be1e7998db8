// What the files of the POSIX platform layer share: the record the layer
// keeps of every open, and the pieces the class (posix_platform.cc) puts
// together: locks and their ranges (posix_locks.cc), the sharing bytes
// (posix_sharing.cc) and the streams and their registry (posix_streams.cc).
#ifndef ZEB_LIB_PLATFORM_POSIX_LAYER_H_
#define ZEB_LIB_PLATFORM_POSIX_LAYER_H_

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform.h"
#include "posix_dos_share.h"
#include "posix_internal.h"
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
  unsigned share_bytes = 0;  // bit i: holds a shared lock on kHasReadByte + i
  DosShare dos_share;        // DOSBox-X's byte (posix_dos_share.h)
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

// The layer's registry, created on first use and never destroyed: stdio may
// close streams during exit, after static destructors would have run.
State& GetState();

// Sets errno and returns the category, so that a failing call leaves both.
inline Error Fail(Error error, int errno_value) {
  errno = errno_value;
  return error;
}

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

// --- Locks (posix_locks.cc) ------------------------------------------------

// Set by ForceClassicLocksForTesting.
extern std::atomic<bool> g_force_classic;

// EAGAIN and EACCES from a lock request: another open holds the range.
inline bool IsBusyErrno(int e) { return e == EAGAIN || e == EACCES; }

// One fcntl lock request of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on the range,
// without waiting; 0 or -1 with errno, EINTR retried.
int SetLock(LockMethod method, int fd, short type, off_t start, off_t length);

// 1 when another open (another process, for classic locks) holds a lock that
// a write lock on the range would conflict with, 0 when none does, -1 on
// error.
int ProbeLock(LockMethod method, int fd, off_t start, off_t length);

// The lock method the system offers (probed once), and the one in use.
LockMethod ProbedMethod();
LockMethod CurrentMethod();

// The lock type of a record lock through this open's descriptor.
short RecordLockType(const OpenRecord& rec);

// The list of ranges an open holds, kept sorted and disjoint.
bool Overlaps(const Range& a, const Range& b);
void AddRange(std::vector<Range>* ranges, Range r);
void RemoveRange(std::vector<Range>* ranges, Range r);

// Closes a descriptor of `inode` that is no longer registered, and with
// classic locks has the inode's other opens take theirs again. Called with
// the state mutex held. Returns close's result, errno preserved from it.
int CloseDescriptor(State& state, int fd, const InodeKey& inode);

// --- Sharing modes (posix_sharing.cc) ----------------------------------------

// Checks the new open against the others and publishes its own state.
// kNone: admitted (with its state published where the file system allows).
// kBusy: a sharing violation. Called with the state mutex held, before the
// record is registered.
Error JoinSharing(State& state, LockMethod method, OpenRecord* rec);

// Lets go of the indicator bytes the open holds.
void ReleaseIndicators(LockMethod method, OpenRecord* rec);

// --- Streams (posix_streams.cc) ----------------------------------------------

// The fopencookie callbacks over an OpenRecord.
ssize_t CookieRead(void* cookie, char* buffer, std::size_t size);
ssize_t CookieWrite(void* cookie, const char* buffer, std::size_t size);
int CookieSeek(void* cookie, off64_t* position, int whence);
int CookieClose(void* cookie);

// Takes an open off its inode's list. Called with the state mutex held.
void Unregister(State& state, OpenRecord* rec);

// The record of a stream of the layer, or null; FindLocked with the state
// mutex held, Find takes it. Inline: every record transfer looks its stream
// up two or three times.
inline OpenRecord* FindLocked(State& state, std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  auto it = state.streams.find(stream);
  return it == state.streams.end() ? nullptr : it->second;
}

inline OpenRecord* Find(std::FILE* stream) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return FindLocked(state, stream);
}

}  // namespace zeb::platform::posix

#endif  // ZEB_LIB_PLATFORM_POSIX_LAYER_H_
