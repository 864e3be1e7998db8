// Stamps, change watches and private files on POSIX (watch.h). Watches use
// inotify on the files' directories rather than on the files: a file that
// is replaced (written to a new name, then renamed over the old one) or
// that does not exist yet is still seen, and one watch serves every file of
// a directory. inotify reports what this machine's kernel sees: writes made
// through a network file system by other machines are not reported, which
// is why callers compare stamps as well.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "posix_lock_table.h"
#include "posix_path.h"
#include "watch.h"

namespace zeb::platform {

namespace {

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::string Folded(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

uint64_t IdentityOf(uint64_t device, uint64_t inode) { return (device << 40) ^ inode; }

Stamp StampOfHost(const struct stat& st) {
  Stamp stamp;
  stamp.exists = true;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified_ns = Nanoseconds(st.st_mtim);
  stamp.changed_ns = Nanoseconds(st.st_ctim);
  stamp.identity = IdentityOf(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  return stamp;
}

// The host path of a DOS or host path, also for a file that does not exist
// yet (its name as spelled).
bool HostPath(const char* path, std::string* host) {
  const Error error = posix::ResolveDosPath(path, true, host);
  return error == Error::kNone && !host->empty();
}

class InotifyWatch final : public Watch {
 public:
  InotifyWatch(int inotify_fd, int wake_fd, std::map<int, std::map<std::string, uint32_t>> names)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), names_(std::move(names)) {}
  ~InotifyWatch() override {
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  int Wait(int timeout_ms, uint32_t* which) override {
    uint32_t seen = 0;
    for (;;) {
      struct pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (ready == 0) return 0;
      if ((fds[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        if (::read(wake_fd_, &count, sizeof count) < 0 && errno != EAGAIN) return -1;
        return 2;
      }
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return -1;
      const int taken = TakeEvents(&seen);
      if (taken < 0) return -1;
      if (seen != 0) {
        if (which != nullptr) *which = seen;
        return 1;
      }
      // Only other files of the directories changed: wait on. (The time
      // already waited is not taken off: callers poll stamps as well, and a
      // busy directory makes them look again no later than usual.)
    }
  }

  void Wake() override {
    const uint64_t one = 1;
    // Only fails when the counter is about to overflow, which a pending
    // wake-up already covers.
    static_cast<void>(::write(wake_fd_, &one, sizeof one));
  }

 private:
  // Adds to *seen the files that the events read concern (all of them when
  // events were lost); 0, or -1 on an error.
  int TakeEvents(uint32_t* seen) {
    alignas(struct inotify_event) char buffer[8192];
    const int result = 0;
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return result;
        return -1;
      }
      if (n == 0) return result;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if ((event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
          *seen = ~uint32_t{0};
          continue;
        }
        const auto it = names_.find(event->wd);
        if (it == names_.end() || event->len == 0) continue;
        const std::string name(event->name, strnlen(event->name, event->len));
        const auto file = it->second.find(Folded(name));
        if (file != it->second.end()) *seen |= file->second;
      }
    }
  }

  int inotify_fd_;
  int wake_fd_;
  // Per watched directory, the file names (folded) and their bits.
  std::map<int, std::map<std::string, uint32_t>> names_;
};

}  // namespace

Stamp StampOf(const char* path) {
  Stamp stamp;
  std::string host;
  struct stat st {};
  if (path == nullptr || posix::ResolveDosPath(path, false, &host) != Error::kNone || ::stat(host.c_str(), &st) != 0) {
    return stamp;
  }
  return StampOfHost(st);
}

std::unique_ptr<Watch> WatchFiles(const std::vector<std::string>& paths, std::string* message) {
  // Directory (host path) -> names of the files in it, folded, because the
  // board's programs may write a file under any case of its name.
  std::map<std::string, std::map<std::string, uint32_t>> wanted;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string host;
    if (!HostPath(paths[i].c_str(), &host)) continue;
    const std::size_t slash = host.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
    // Beyond the 32nd, a file is told as all of them.
    wanted[directory][Folded(slash == std::string::npos ? host : host.substr(slash + 1))] |=
        i < 32 ? uint32_t{1} << i : ~uint32_t{0};
  }
  if (wanted.empty()) {
    *message = "none of the files to watch has a usable path";
    return nullptr;
  }
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    *message = std::string("the system gives no change notification: ") + std::strerror(errno);
    return nullptr;
  }
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    *message = std::string("cannot make a wake-up descriptor: ") + std::strerror(errno);
    ::close(inotify_fd);
    return nullptr;
  }
  // Not IN_CLOSE_WRITE: every program of the board opens its files for
  // update, so a mere open and close (the watcher's own reading of a view
  // among them) would count as a change; a write is IN_MODIFY.
  constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  std::map<int, std::map<std::string, uint32_t>> names;
  std::string failures;
  for (const auto& [directory, files] : wanted) {
    const int wd = ::inotify_add_watch(inotify_fd, directory.c_str(), kEvents);
    if (wd < 0) {
      failures += (failures.empty() ? "" : "; ") + directory + ": " + std::strerror(errno);
      continue;
    }
    for (const auto& [name, bits] : files) names[wd][name] |= bits;
  }
  if (names.empty()) {
    *message = "cannot watch " + failures;
    ::close(inotify_fd);
    ::close(wake_fd);
    return nullptr;
  }
  message->clear();
  return std::make_unique<InotifyWatch>(inotify_fd, wake_fd, std::move(names));
}

namespace {

// The text of /proc/locks; false when it cannot be read.
bool ReadLockTableText(std::string* text) {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

// FNV-1a over the locks of `text` on the files of `wanted` (all: empty),
// in the table's order.
uint64_t HashLocks(const std::string& text, const std::set<uint64_t>& wanted) {
  uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](uint64_t value) {
    for (int i = 0; i < 8; ++i) hash = (hash ^ ((value >> (8 * i)) & 0xFF)) * 1099511628211ull;
  };
  for (const posix::ProcLock& lock : posix::ParseProcLocks(text)) {
    const uint64_t identity = IdentityOf(makedev(lock.major, lock.minor), lock.inode);
    if (!wanted.empty() && wanted.count(identity) == 0) continue;
    mix(identity);
    mix(lock.start);
    mix(lock.end);
    mix((lock.ofd ? 2u : 0u) | (lock.write ? 1u : 0u));
    mix(static_cast<uint64_t>(lock.pid));
  }
  return hash;
}

}  // namespace

bool LockTableStamp(const std::vector<uint64_t>& identities, uint64_t* stamp) {
  // A table longer than one read of it is not read in one go by the
  // kernel, and the locks of other programs that come and go meanwhile can
  // shift its lines, leaving some out or in twice: the table is read until
  // two readings agree on the files asked about.
  const std::set<uint64_t> wanted(identities.begin(), identities.end());
  std::string text;
  if (!ReadLockTableText(&text)) return false;
  uint64_t hash = HashLocks(text, wanted);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!ReadLockTableText(&text)) return false;
    const uint64_t again = HashLocks(text, wanted);
    if (again == hash) break;
    hash = again;
  }
  *stamp = hash;
  return true;
}

PrivateFile ReadPrivateFile(const std::string& path, std::size_t max_size, std::string* contents,
                            std::string* message) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) {
      *message = path + " does not exist";
      return PrivateFile::kMissing;
    }
    if (error == ELOOP) {
      *message = path + " is a symbolic link; give the file itself";
      return PrivateFile::kExposed;
    }
    *message = "cannot open " + path + ": " + std::strerror(error);
    return PrivateFile::kFailed;
  }
  struct stat st {};
  PrivateFile result = PrivateFile::kDone;
  if (::fstat(fd, &st) != 0) {
    *message = "cannot look at " + path + ": " + std::strerror(errno);
    result = PrivateFile::kFailed;
  } else if (!S_ISREG(st.st_mode)) {
    *message = path + " is not a regular file";
    result = PrivateFile::kExposed;
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *message = path + " may be used by others besides its owner (mode " + mode + "); chmod 600 it";
    result = PrivateFile::kExposed;
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    *message = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    result = PrivateFile::kExposed;
  } else if (static_cast<uint64_t>(st.st_size) > max_size) {
    *message = path + " is longer than " + std::to_string(max_size) + " bytes";
    result = PrivateFile::kFailed;
  }
  if (result == PrivateFile::kDone) {
    contents->clear();
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *message = "cannot read " + path + ": " + std::strerror(errno);
        result = PrivateFile::kFailed;
        break;
      }
      if (n == 0) break;
      contents->append(buffer, static_cast<std::size_t>(n));
      if (contents->size() > max_size) {
        *message = path + " is longer than " + std::to_string(max_size) + " bytes";
        result = PrivateFile::kFailed;
        break;
      }
    }
  }
  ::close(fd);
  if (result == PrivateFile::kDone) message->clear();
  return result;
}

PrivateFile CreatePrivateFile(const std::string& path, const std::string& contents, std::string* message) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    const int error = errno;
    *message = (error == EEXIST ? path + " exists already" : "cannot create " + path + ": " + std::strerror(error));
    return error == EEXIST ? PrivateFile::kExists : PrivateFile::kFailed;
  }
  // The umask cannot widen 0600, but a default ACL of the directory could.
  bool done = ::fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (done && written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      done = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  const int error = errno;
  if (::close(fd) != 0) done = false;
  if (!done) {
    ::unlink(path.c_str());
    *message = "cannot write " + path + ": " + std::strerror(error);
    return PrivateFile::kFailed;
  }
  message->clear();
  return PrivateFile::kDone;
}

}  // namespace zeb::platform
