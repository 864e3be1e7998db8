// The POSIX platform layer (Linux first): the Platform class over the
// layer's locks (posix_locks.cc), sharing bytes (posix_sharing.cc) and
// streams (posix_streams.cc), and the file-system calls. DOS paths are
// resolved by posix_path.cc.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "open_mode.h"
#include "posix_layer.h"
#include "posix_lock_table.h"
#include "posix_mounts.h"
#include "posix_path.h"

namespace zeb::platform {
namespace posix {
namespace {

// The errno a refused open reports. DOS C libraries report a sharing
// violation from sopen/fsopen as EACCES, and ported door code retries on it.
constexpr int kSharingViolationErrno = EACCES;

bool IsPermissionErrno(int e) { return e == EACCES || e == EROFS || e == EPERM || e == ETXTBSY; }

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
    std::snprintf(name, sizeof name, "/ZB%05X.TMP", (static_cast<unsigned>(::getpid()) * 16u + attempt) & 0xFFFFFu);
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
    const int flags = O_CLOEXEC | O_NOCTTY | (info.create ? O_CREAT : 0) | (info.exclusive ? O_EXCL : 0) |
                      (info.append ? O_APPEND : 0);
    bool fd_readable = true;
    bool fd_writable = true;
    const mode_t create_mode = info.private_file ? 0660 : 0666;
    int fd = ::open(host.c_str(), flags | O_RDWR, create_mode);
    if (fd < 0 && IsPermissionErrno(errno) && info.read != info.write) {
      const int first_errno = errno;
      fd_readable = info.read;
      fd_writable = info.write;
      fd = ::open(host.c_str(), flags | (info.read ? O_RDONLY : O_WRONLY), create_mode);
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
    rec->dos_share = DosShare{info.read, info.write, share & ~0x80, fd_readable, fd_writable};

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

  std::size_t Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) override {
    return Move(stream, count, false, error, [&] { return std::fread(buffer, size, count, stream); });
  }

  std::size_t Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) override {
    return Move(stream, count, true, error, [&] { return std::fwrite(buffer, size, count, stream); });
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

  Error ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done) override {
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
    if (stamp.nanoseconds < 0 || stamp.nanoseconds > 999999999) return Fail(Error::kInvalid, EINVAL);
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

  Error ReadLockTable(const std::vector<std::string>& paths, std::vector<TableLock>* locks,
                      std::vector<int64_t>* sizes) override {
    return ReadLockTableOf(paths, locks, sizes);
  }

  Error ListDirectory(const char* path, std::vector<DirectoryEntry>* entries) override {
    if (path == nullptr || entries == nullptr) return Fail(Error::kInvalid, EINVAL);
    entries->clear();
    std::string host;
    const Error resolved = ResolveDosPath(path, false, &host);
    if (resolved != Error::kNone) return Fail(resolved, ErrnoFor(resolved));
    DIR* dir = ::opendir(host.c_str());
    if (dir == nullptr) {
      const int e = errno;
      return Fail(ErrorFromErrno(e, false), e);
    }
    const int dir_fd = ::dirfd(dir);
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The listing says what most entries are; only a symbolic link (which
      // may lead to a directory) or a file system that does not say is
      // looked at, so that a directory of thousands of files costs no call
      // per file.
      bool directory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat st;
        directory = ::fstatat(dir_fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      entries->push_back(DirectoryEntry{name, directory});
    }
    ::closedir(dir);
    std::sort(entries->begin(), entries->end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return Error::kNone;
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

  Error MakeDirectory(const char* path) override {
    std::string host;
    const Error resolved = ResolveDosPath(path, true, &host);
    if (resolved != Error::kNone && (resolved != Error::kNotFound || host.empty())) return resolved;
    // Each directory on the way in turn: the resolver kept the names that do
    // not exist yet as spelled, so they are made as spelled.
    for (std::size_t end = host.find('/', 1);; end = host.find('/', end + 1)) {
      const std::string part = host.substr(0, end);
      // A board's directories let in its owner and group only (0770 before
      // the umask): its USERS.DAT holds every user's password in the clear.
      if (!part.empty() && ::mkdir(part.c_str(), 0770) != 0) {
        const int e = errno;
        struct stat st;
        if (e != EEXIST) return Fail(ErrorFromErrno(e, false), e);
        if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Error::kExists, EEXIST);
      }
      if (end == std::string::npos) return Error::kNone;
    }
  }

  Error ReplaceFile(const char* from, const char* to) override {
    std::string host_from;
    std::string host_to;
    const Error found = ResolveDosPath(from, false, &host_from);
    if (found != Error::kNone) return Fail(found, ErrnoFor(found));
    const Error target = ResolveDosPath(to, true, &host_to);
    if (target != Error::kNone) return Fail(target, ErrnoFor(target));
    // rename(2) swaps the name in one step and leaves opens of the old file
    // reading it; nothing here ever refuses because `to` is open.
    if (::rename(host_from.c_str(), host_to.c_str()) != 0) {
      const int e = errno;
      return Fail(ErrorFromErrno(e, false), e);
    }
    return Error::kNone;
  }

  Error RemoveFile(const char* path) override {
    std::string host;
    const Error found = ResolveDosPath(path, false, &host);
    if (found != Error::kNone) return Fail(found, ErrnoFor(found));
    if (::unlink(host.c_str()) != 0) {
      const int e = errno;
      return Fail(ErrorFromErrno(e, false), e);
    }
    return Error::kNone;
  }

 private:
  // fread or fwrite (`transfer`) of `count` items on a stream of the layer:
  // the items moved, and in *error what cut it short (nothing for a read
  // that met the end of the file). End of file is not sticky here: another
  // node may have appended since the last read, as DOS reads would see.
  template <typename Transfer>
  static std::size_t Move(std::FILE* stream, std::size_t count, bool writing, Error* error, Transfer transfer) {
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

  static Error StreamError(OpenRecord& rec) {
    const int e = rec.last_errno != 0 ? rec.last_errno : (errno != 0 ? errno : EIO);
    if (IsLockLossErrno(e)) rec.locks_lost = true;
    errno = e;
    return ErrorFromErrno(e, false);
  }
};

}  // namespace
}  // namespace posix

Platform& Native() {
  static Platform* native = new posix::PosixPlatform;
  return *native;
}

bool IsDirectory(const char* path) {
  std::string host;
  if (path == nullptr || posix::ResolveDosPath(path, false, &host) != Error::kNone) return false;
  struct stat st;
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zeb::platform
