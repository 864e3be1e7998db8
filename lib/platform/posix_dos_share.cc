// DOSBox-X's one-byte sharing convention (posix_dos_share.h).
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
#include "posix_dos_share.h"

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zeb::platform::posix {
namespace {

static_assert(sizeof(off_t) >= 8, "the byte lies at 2^32: needs 64-bit file offsets");

#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
constexpr int kOfdSet = F_OFD_SETLK;
constexpr int kOfdGet = F_OFD_GETLK;
#else
constexpr int kOfdSet = F_SETLK;
constexpr int kOfdGet = F_GETLK;
#endif

bool Enabled() {
  const char* value = std::getenv(kDosShareVariable);
  if (value == nullptr) return true;
  return std::strcmp(value, "off") != 0 && std::strcmp(value, "no") != 0 &&
         std::strcmp(value, "0") != 0;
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

// The lock that a lock of `type` on the byte would meet (its type, or
// F_UNLCK for none); -1 when the file system cannot tell. With
// open-file-description locks a lock that is one too (l_pid -1) is another
// zeb open's and is reported as F_UNLCK; classic locks (DOSBox-X's, Wine's)
// carry their owner's process id.
int Meets(bool classic, int fd, short type) {
  struct flock fl = ByteLock(type);
  if (Fcntl(fd, classic ? F_GETLK : kOfdGet, &fl) != 0) return -1;
  if (fl.l_type == F_UNLCK) return F_UNLCK;
  if (!classic && fl.l_pid == -1) return F_UNLCK;
  return fl.l_type;
}

}  // namespace

Error JoinDosSharing(bool classic, int fd, DosShare* share) {
  share->held = DosShareLock::kNone;
  if (!Enabled()) return Error::kNone;
  // Write locks exclude each other, so a read probe meets the one write lock
  // there is, if any. A write probe meets any lock; a read lock that it
  // reports is one of possibly several.
  const int write_probe = Meets(classic, fd, F_RDLCK);
  if (write_probe < 0) return Error::kNone;
  const int any_probe = Meets(classic, fd, F_WRLCK);
  if (any_probe < 0) return Error::kNone;
  const bool write_lock = write_probe == F_WRLCK;
  const bool read_lock = any_probe == F_RDLCK;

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
  // A DOS node's open took the byte between the test and the lock.
  if (errno == EAGAIN || errno == EACCES) return Error::kBusy;
  // A file system that cannot lock there: as if the byte did not exist.
  return Error::kNone;
}

void RetakeDosSharing(int fd, DosShare* share) {
  if (share->held == DosShareLock::kNone) return;
  struct flock fl = ByteLock(TypeOf(share->held));
  if (Fcntl(fd, F_SETLK, &fl) != 0) share->held = DosShareLock::kNone;
}

}  // namespace zeb::platform::posix
