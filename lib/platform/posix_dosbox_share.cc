// DOSBox-X's one-byte sharing convention (posix_dosbox_share.h).
//
// Its rules, as a DOSBox-X node applies them to its own opens: another
// process's read lock on the byte refuses every open that is not read-only,
// a write lock every open that is not write-only; then a compatibility or
// deny-write open is refused by a write lock, a deny-read open by a read
// lock, a deny-all open by either. An admitted deny-write open takes a read
// lock on the byte, a deny-read or deny-all open a write lock (a read lock
// for a deny-all open that can only read). DOSBox-X itself skips the lock a
// descriptor of the wrong kind cannot take (write-only deny-write, read-only
// deny-read); zeb's descriptors are opened for reading and writing whenever
// the file's permissions allow, so zeb takes it then as well, which keeps DOS
// writers out of a file that zeb opened "wb" deny-write (a copy's target).
#include "posix_dosbox_share.h"

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zeb::platform::posix {
namespace {

#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
constexpr int kOfdSet = F_OFD_SETLK;
constexpr int kOfdGet = F_OFD_GETLK;
#else
constexpr int kOfdSet = F_SETLK;
constexpr int kOfdGet = F_GETLK;
#endif

bool Enabled() {
  // The byte lies at 2^32: out of reach of 32-bit file offsets.
  if (sizeof(off_t) < 8) return false;
  const char* value = std::getenv(kDosShareVariable);
  if (value == nullptr) return true;
  return std::strcmp(value, "off") != 0 && std::strcmp(value, "no") != 0 && std::strcmp(value, "0") != 0;
}

short TypeOf(DosShareLock lock) { return lock == DosShareLock::kRead ? F_RDLCK : F_WRLCK; }

struct flock ByteLock(short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kDosShareByte);
  fl.l_len = 1;
  fl.l_pid = 0;  // required by open-file-description locks
  return fl;
}

int Fcntl(int fd, int command, struct flock* fl) {
  for (;;) {
    if (::fcntl(fd, command, fl) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// The lock that a lock of some type on the byte would meet.
struct Met {
  bool failed = false;   // the file system cannot tell
  short type = F_UNLCK;  // F_UNLCK for none
  // Another zeb open's: with open-file-description locks, a lock that is one
  // too (l_pid -1). DOSBox-X's and Wine's locks are classic ones, which carry
  // their owner's process id; with classic locks the two cannot be told apart.
  bool zeb = false;
};

Met Meets(bool classic, int fd, short type) {
  Met met;
  struct flock fl = ByteLock(type);
  if (Fcntl(fd, classic ? F_GETLK : kOfdGet, &fl) != 0) {
    met.failed = true;
    return met;
  }
  met.type = fl.l_type;
  met.zeb = !classic && fl.l_type != F_UNLCK && fl.l_pid == -1;
  return met;
}

}  // namespace

Error JoinDosSharing(bool classic, int fd, DosShare* share) {
  share->held = DosShareLock::kNone;
  if (!Enabled()) return Error::kNone;
  // Write locks exclude each other, so a read probe meets the one write lock
  // there is, if any. A write probe meets any lock; a read lock that it
  // reports is one of possibly several. Other zeb opens' locks are left to
  // the layer's own table, which has decided already.
  const Met write_probe = Meets(classic, fd, F_RDLCK);
  const Met any_probe = Meets(classic, fd, F_WRLCK);
  if (write_probe.failed || any_probe.failed) return Error::kNone;
  const bool write_lock = write_probe.type == F_WRLCK && !write_probe.zeb;
  const bool read_lock = any_probe.type == F_RDLCK && !any_probe.zeb;
  const bool zeb_lock = any_probe.zeb;

  const bool read_only = share->readable && !share->writable;
  const bool write_only = share->writable && !share->readable;
  bool refused = (read_lock && !read_only) || (write_lock && !write_only);
  DosShareLock take = DosShareLock::kNone;
  switch (share->share) {
    case kShareCompat:
      refused = refused || write_lock;
      break;
    case kShareDenyWrite:
      refused = refused || write_lock;
      if (share->fd_readable) take = DosShareLock::kRead;
      break;
    case kShareDenyRead:
      refused = refused || read_lock;
      if (share->fd_writable) take = DosShareLock::kWrite;
      break;
    case kShareDenyAll:
      refused = refused || read_lock || write_lock;
      if (share->fd_writable) {
        take = DosShareLock::kWrite;
      } else if (share->fd_readable) {
        take = DosShareLock::kRead;
      }
      break;
    default:  // deny-none
      break;
  }
  if (refused) return Error::kBusy;
  if (take == DosShareLock::kNone) return Error::kNone;

  struct flock fl = ByteLock(TypeOf(take));
  if (Fcntl(fd, classic ? F_SETLK : kOfdSet, &fl) == 0) {
    share->held = take;
    return Error::kNone;
  }
  if (errno == EAGAIN || errno == EACCES) {
    // Another zeb open holds the other kind of lock there, one whose
    // sharing mode the table found compatible with this one's (a deny-read
    // open that does not write beside a deny-write open that does not
    // read): its lock stands for both as far as DOS nodes can tell.
    if (zeb_lock) return Error::kNone;
    // A DOS node's open took the byte between the test and the lock.
    return Error::kBusy;
  }
  // A file system that cannot lock there: as if the byte did not exist.
  return Error::kNone;
}

void RetakeDosSharing(int fd, DosShare* share) {
  if (share->held == DosShareLock::kNone) return;
  struct flock fl = ByteLock(TypeOf(share->held));
  if (Fcntl(fd, F_SETLK, &fl) != 0) share->held = DosShareLock::kNone;
}

}  // namespace zeb::platform::posix
