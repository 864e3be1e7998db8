// A byte-range lock taken with fcntl directly, beside the library: as
// another program on the board (a DOS node under DOSBox-X, a script) takes
// its locks, for the tests and benchmarks that play one.
#ifndef ZEB_TESTS_SUPPORT_RAW_LOCK_POSIX_H_
#define ZEB_TESTS_SUPPORT_RAW_LOCK_POSIX_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace zeb::test {

// fcntl(fd, command) for a lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on
// `length` bytes from offset `start` (0: to the end of every offset);
// `command` is F_SETLK or F_SETLKW for a classic lock, F_OFD_SETLK or
// F_OFD_SETLKW for one of the open file description. fcntl's result: 0, or
// -1 with errno set.
inline int RawLock(int fd, int command, short type, off_t start, off_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return ::fcntl(fd, command, &fl);
}

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_RAW_LOCK_POSIX_H_
