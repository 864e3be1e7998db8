// The POSIX platform layer (Linux first): the Platform class over the
// layer's locks (posix_locks.cc), sharing bytes (posix_share_bytes.cc) and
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
            SetLock(method, fd, F_RDLCK, kSharingHasReadByte, 1) == 0;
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
    rec->host_path = host;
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
    return LockRange(stream, offset, length, LockKind::kExclusive);
  }

  Error LockForRead(std::FILE* stream, uint32_t offset, uint32_t length) override {
    return LockRange(stream, offset, length, LockKind::kRead);
  }

  Error Unlock(std::FILE* stream, uint32_t offset, uint32_t length) override {
    return UnlockRange(stream, offset, length);
  }

  Error WaitForLock(std::FILE* stream, uint32_t offset, uint32_t length, LockKind kind,
                    unsigned milliseconds) override {
    return WaitForRange(stream, offset, length, kind, milliseconds);
  }

  std::size_t Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) override {
    return ReadItems(buffer, size, count, stream, error);
  }

  std::size_t Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) override {
    return WriteItems(buffer, size, count, stream, error);
  }

  Error Flush(std::FILE* stream) override { return FlushStream(stream); }

  Error ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done) override {
    return ReadAtOffset(stream, offset, buffer, length, done);
  }

  Error WriteAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                std::size_t* done) override {
    return WriteAtOffset(stream, offset, buffer, length, done);
  }

  Error ReadLocked(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done,
                   TransferLock lock, Error* locked, Error* unlock) override {
    return ReadLockedAt(stream, offset, buffer, length, done, lock, locked, unlock);
  }

  Error WriteLocked(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done,
                    TransferLock lock, bool check_name, Error* locked, Error* unlock) override {
    return WriteLockedAt(stream, offset, buffer, length, done, lock, check_name, locked, unlock);
  }

  Error StillNamed(std::FILE* stream) override { return StillNamedStream(stream); }

  Error Length(std::FILE* stream, uint64_t* length) override { return StreamLength(stream, length); }

  Error Truncate(std::FILE* stream, uint64_t length) override { return TruncateStream(stream, length); }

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

  Error ReadLockTable(const std::vector<std::string>& paths, const std::vector<uint64_t>& inodes,
                      std::vector<TableLock>* locks, std::vector<int64_t>* sizes) override {
    return ReadLockTableOf(paths, inodes, locks, sizes);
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
      entries->push_back(DirectoryEntry{name, directory, static_cast<uint64_t>(entry->d_ino)});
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

  Error CreateEmptyFile(const char* path) override {
    if (path == nullptr) return Fail(Error::kInvalid, EINVAL);
    std::string host;
    const Error resolved = ResolveDosPath(path, true, &host);
    if (resolved != Error::kNone) return Fail(resolved, ErrnoFor(resolved));
    // A name found in another letter case is that file: O_EXCL refuses it.
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      const int e = errno;
      return Fail(ErrorFromErrno(e, false), e);
    }
    if (::close(fd) != 0) {
      const int e = errno;
      return Fail(ErrorFromErrno(e, false), e);
    }
    return Error::kNone;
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
