// The POSIX layer's transfers that take no lock of their own: positioned
// reads and writes on an open's descriptor, the stream transfers (fread,
// fwrite, fflush on the layer's streams), the cut of a file, its length,
// and whether the file still has a name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "posix_layer.h"

namespace zeb::platform::posix {
namespace {

// What the layer asks of an open file for its length: its kind and size.
struct FileFacts {
  uint64_t size = 0;
  bool regular = false;
};

// statx with a mask that leaves out the file's times: Linux (6.13 on) marks
// a file whose change time a process has looked at, and then gives every
// later write a fine-grained time stamp, which makes each record write
// update the inode as well; fstat asks for the times, statx need not.
bool Facts(int fd, FileFacts* facts) {
#ifdef STATX_NLINK
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &sx) == 0) {
    facts->size = sx.stx_size;
    facts->regular = S_ISREG(sx.stx_mode);
    return true;
  }
  if (errno != ENOSYS) return false;
#endif
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  facts->size = static_cast<uint64_t>(st.st_size);
  facts->regular = S_ISREG(st.st_mode);
  return true;
}

Error StreamError(OpenRecord& rec) {
  const int e = rec.last_errno != 0 ? rec.last_errno : (errno != 0 ? errno : EIO);
  if (IsLockLossErrno(e)) rec.locks_lost = true;
  errno = e;
  return ErrorFromErrno(e, false);
}

// fread or fwrite (`transfer`) of `count` items on a stream of the layer:
// the items moved, and in *error what cut it short (nothing for a read
// that met the end of the file). End of file is not sticky here: another
// node may have appended since the last read, as DOS reads would see.
template <typename Transfer>
std::size_t Move(std::FILE* stream, std::size_t count, bool writing, Error* error, Transfer transfer) {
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
    n = transfer();
    if (n < count && std::ferror(stream)) {
      result = StreamError(*rec);
    } else if (n < count && writing) {
      result = ErrorFromErrno(EIO, false);
    }
  }
  if (error != nullptr) *error = result;
  return n;
}

}  // namespace

Error CheckRead(OpenRecord* rec, uint64_t offset) {
  if (!rec->readable || !rec->fd_readable) return Fail(Error::kInvalid, EBADF);
  if (rec->locks_lost) return LockLost();
  if (offset > static_cast<uint64_t>(INT64_MAX)) return Fail(Error::kInvalid, EINVAL);
  return Error::kNone;
}

Error CheckWrite(OpenRecord* rec, uint64_t offset, std::size_t length) {
  if (!rec->writable || !rec->fd_writable) return Fail(Error::kInvalid, EBADF);
  if (rec->locks_lost) return LockLost();
  if (rec->regular && (offset > kMaxFileSize || length > kMaxFileSize - offset)) {
    return Fail(Error::kTooLarge, EFBIG);
  }
  return Error::kNone;
}

Error ReadFully(OpenRecord* rec, uint64_t offset, void* buffer, std::size_t length, std::size_t* done) {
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

Error WriteFully(OpenRecord* rec, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done) {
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

Error ReadAtOffset(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done) {
  if (done != nullptr) *done = 0;
  OpenRecord* rec = Find(stream);
  if (rec == nullptr || done == nullptr || (buffer == nullptr && length != 0)) return Fail(Error::kInvalid, EBADF);
  const Error allowed = CheckRead(rec, offset);
  if (allowed != Error::kNone) return allowed;
  return ReadFully(rec, offset, buffer, length, done);
}

Error WriteAtOffset(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done) {
  if (done != nullptr) *done = 0;
  OpenRecord* rec = Find(stream);
  if (rec == nullptr || done == nullptr || (buffer == nullptr && length != 0)) return Fail(Error::kInvalid, EBADF);
  const Error allowed = CheckWrite(rec, offset, length);
  if (allowed != Error::kNone) return allowed;
  return WriteFully(rec, offset, buffer, length, done);
}

Error TruncateStream(std::FILE* stream, uint64_t length) {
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

Error StreamLength(std::FILE* stream, uint64_t* length) {
  if (stream == nullptr || length == nullptr) return Fail(Error::kInvalid, EBADF);
  OpenRecord* rec = Find(stream);
  if (rec == nullptr) {
    // A stream of the caller's own: measured as the board's programs
    // measure one, by seeking to the end and back.
    const long position = std::ftell(stream);
    if (position < 0) return Fail(Error::kInvalid, errno != 0 ? errno : ESPIPE);
    if (std::fseek(stream, 0, SEEK_END) != 0) return Fail(Error::kInvalid, errno != 0 ? errno : ESPIPE);
    const long end = std::ftell(stream);
    std::fseek(stream, position, SEEK_SET);
    if (end < 0) return Fail(Error::kInvalid, ESPIPE);
    *length = static_cast<uint64_t>(end);
    return Error::kNone;
  }
  // The stream's own bytes first: what it has buffered for writing counts,
  // and what it has read ahead may be stale by the next read (glibc's
  // fflush drops read-ahead and puts the descriptor back where the stream
  // stands). As a seek would, it forgets an end of file met before: another
  // node may have appended since.
  // A length that could be had leaves errno as it was, as the seeks that
  // measured it before did: callers keep the errno of an earlier failure
  // across it.
  const int saved_errno = errno;
  rec->last_errno = 0;
  errno = 0;
  if (std::fflush(stream) == EOF) return StreamError(*rec);
  std::clearerr(stream);
  FileFacts facts;
  if (!Facts(rec->fd, &facts)) return FailOn(rec, errno, false);
  if (!facts.regular) return Fail(Error::kInvalid, ESPIPE);
  *length = facts.size;
  errno = saved_errno;
  return Error::kNone;
}

Error StillNamedStream(std::FILE* stream) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  OpenRecord* rec = FindLocked(state, stream);
  if (rec == nullptr) return Fail(Error::kInvalid, EBADF);
  return StillNamedOpen(rec);
}

Error FlushStream(std::FILE* stream) {
  OpenRecord* rec = Find(stream);
  if (rec == nullptr) return Fail(Error::kInvalid, EBADF);
  if (rec->locks_lost) return LockLost();
  rec->last_errno = 0;
  errno = 0;
  if (std::fflush(stream) == EOF) return StreamError(*rec);
  return Error::kNone;
}

std::size_t ReadItems(void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) {
  return Move(stream, count, false, error, [&] { return std::fread(buffer, size, count, stream); });
}

std::size_t WriteItems(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) {
  return Move(stream, count, true, error, [&] { return std::fwrite(buffer, size, count, stream); });
}

}  // namespace zeb::platform::posix
