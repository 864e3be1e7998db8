// A file on a plain descriptor, for the floors of the paired benchmarks:
// the system calls made directly, with nothing of the library between (an
// open-file-description write lock taken without waiting, pread or pwrite,
// the unlock). POSIX only, as the benches are.
#ifndef ZEB_BENCH_RAW_DESCRIPTOR_H_
#define ZEB_BENCH_RAW_DESCRIPTOR_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "support/raw_lock_posix.h"

namespace zeb::bench {

// Opened read/write and closed with the object.
class RawDescriptor {
 public:
  RawDescriptor() = default;
  ~RawDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawDescriptor(const RawDescriptor&) = delete;
  RawDescriptor& operator=(const RawDescriptor&) = delete;

  // False when the file cannot be opened; nothing is open then.
  bool Open(const std::string& path) {
    if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd_ >= 0;
  }

  // False when another open holds part of the range.
  bool Lock(off_t offset, std::size_t length) { return Set(F_WRLCK, offset, length); }
  void Unlock(off_t offset, std::size_t length) { Set(F_UNLCK, offset, length); }
  // Positioned transfers; true when all `length` bytes moved.
  bool ReadAt(off_t offset, void* buffer, std::size_t length) {
    return ::pread(fd_, buffer, length, offset) == static_cast<ssize_t>(length);
  }
  bool WriteAt(off_t offset, const void* buffer, std::size_t length) {
    return ::pwrite(fd_, buffer, length, offset) == static_cast<ssize_t>(length);
  }
  // The range locked, moved and unlocked; true when all of it moved.
  bool LockedRead(off_t offset, void* buffer, std::size_t length) {
    if (!Lock(offset, length)) return false;
    const bool read = ReadAt(offset, buffer, length);
    Unlock(offset, length);
    return read;
  }
  bool LockedWrite(off_t offset, const void* buffer, std::size_t length) {
    if (!Lock(offset, length)) return false;
    const bool written = WriteAt(offset, buffer, length);
    Unlock(offset, length);
    return written;
  }

 private:
  bool Set(short type, off_t offset, std::size_t length) {
    return zeb::test::RawLock(fd_, F_OFD_SETLK, type, offset, static_cast<off_t>(length)) == 0;
  }

  int fd_ = -1;
};

}  // namespace zeb::bench

#endif  // ZEB_BENCH_RAW_DESCRIPTOR_H_
