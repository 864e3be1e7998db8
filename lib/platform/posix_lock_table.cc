// Reading the kernel's lock table (posix_lock_table.h).
//
// /proc/locks names each file by device and inode, in the numbers the
// kernel gives its super block. stat(2) gives the same numbers on the usual
// file systems, but not on all (btrfs reports a subvolume's own device), so
// the kernel's numbers of a board file are also learnt from the fdinfo of
// the descriptors that lead to it, whose lock lines use them.
#include "posix_lock_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "posix_layer.h"
#include "posix_path.h"

namespace zeb::platform::posix {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t begin = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > begin) words.push_back(line.substr(begin, i - begin));
  }
  return words;
}

bool ParseUnsigned(const std::string& text, int base, unsigned long long* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, base);
  return errno == 0 && end != nullptr && *end == '\0';
}

// "1: POSIX  ADVISORY  WRITE 4242 fe:00:5638909 0 1023": the kernel's
// lock_get_status. A blocked request has "->" after the number.
bool ParseLockLine(const std::string& line, ProcLock* lock) {
  const std::vector<std::string> w = Words(line);
  if (w.size() < 8 || w[0].empty() || w[0].back() != ':') return false;
  std::size_t i = 1;
  if (w[i] == "->") return false;
  if (w.size() < i + 7) return false;
  if (w[i] == "OFDLCK") {
    lock->ofd = true;
  } else if (w[i] == "POSIX") {
    lock->ofd = false;
  } else {
    return false;  // FLOCK, LEASE, DELEG, ACCESS: no byte range held
  }
  ++i;  // ADVISORY or MANDATORY
  const std::string& type = w[i + 1];
  if (type == "WRITE") {
    lock->write = true;
  } else if (type == "READ") {
    lock->write = false;
  } else {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  lock->pid = std::strtol(w[i + 2].c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  // MAJOR:MINOR:INODE, the device numbers in hexadecimal.
  const std::string& id = w[i + 3];
  const std::size_t first = id.find(':');
  const std::size_t second = first == std::string::npos ? first : id.find(':', first + 1);
  if (second == std::string::npos) return false;
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long inode = 0;
  if (!ParseUnsigned(id.substr(0, first), 16, &major) ||
      !ParseUnsigned(id.substr(first + 1, second - first - 1), 16, &minor) ||
      !ParseUnsigned(id.substr(second + 1), 10, &inode)) {
    return false;
  }
  lock->major = static_cast<unsigned>(major);
  lock->minor = static_cast<unsigned>(minor);
  lock->inode = inode;
  unsigned long long start = 0;
  if (!ParseUnsigned(w[i + 4], 10, &start)) return false;
  lock->start = start;
  if (w[i + 5] == "EOF") {
    lock->end = kLockToEnd;
  } else {
    unsigned long long last = 0;
    if (!ParseUnsigned(w[i + 5], 10, &last) || last < start) return false;
    lock->end = last + 1;  // the kernel prints the last byte
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<ProcLock> ParseProcLocks(const std::string& text) {
  std::vector<ProcLock> locks;
  for (const std::string& line : Lines(text)) {
    ProcLock lock;
    if (ParseLockLine(line, &lock)) locks.push_back(lock);
  }
  return locks;
}

std::vector<ProcLock> ParseFdinfoLocks(const std::string& text) {
  static const std::string kPrefix = "lock:";
  std::vector<ProcLock> locks;
  for (const std::string& line : Lines(text)) {
    if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    ProcLock lock;
    if (ParseLockLine(line.substr(kPrefix.size()), &lock)) locks.push_back(lock);
  }
  return locks;
}

char ParseStatState(const std::string& text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size() || text[close + 1] != ' ') return '?';
  return text[close + 2];
}

#if defined(__linux__)

namespace {

// Files of /proc report no size: read to the end.
bool ReadWhole(const std::string& path, std::string* contents, int* error = nullptr) {
  contents->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      contents->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      if (error != nullptr) *error = errno;
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
};

// The kernel's name of a file in the lock table.
using KernelId = std::tuple<unsigned, unsigned, uint64_t>;  // major, minor, inode

KernelId KernelIdOf(const ProcLock& lock) { return KernelId{lock.major, lock.minor, lock.inode}; }

// Hashed: a board's MWORK holds two files per conference, tens of thousands.
struct FileIdHash {
  std::size_t operator()(const FileId& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 1000003u ^ static_cast<uint64_t>(id.dev));
  }
};
struct KernelIdHash {
  std::size_t operator()(const KernelId& id) const {
    return std::hash<uint64_t>()(std::get<2>(id) * 1000003u ^ (uint64_t{std::get<0>(id)} << 20 | std::get<1>(id)));
  }
};
using FileIndex = std::unordered_map<FileId, std::size_t, FileIdHash>;
using KernelIndex = std::unordered_map<KernelId, std::size_t, KernelIdHash>;

// One descriptor that has a board file open, and the locks of its open.
struct OpenSeen {
  long pid;
  int fd;
  std::size_t file;
  std::vector<ProcLock> locks;
};

// One open of a board file: the descriptors (in one or several processes)
// that share it, and its locks.
struct SharedOpen {
  std::vector<std::pair<long, int>> descriptors;
  std::size_t file;
  std::vector<ProcLock> locks;
};

// Whether two descriptors lead to one open of a file. kcmp(2) says so
// exactly; where it is missing or refused (another user's process) two
// descriptors count as one open only within one process whose fdinfo shows
// the same locks and position, which a dup gives.
bool SameOpen(const OpenSeen& a, const OpenSeen& b) {
#if defined(SYS_kcmp)
  constexpr int kKcmpFile = 0;  // KCMP_FILE of <linux/kcmp.h>
  const long same = ::syscall(SYS_kcmp, static_cast<pid_t>(a.pid), static_cast<pid_t>(b.pid), kKcmpFile, a.fd, b.fd);
  if (same == 0) return true;
  if (same > 0) return false;
#endif
  if (a.pid != b.pid || a.locks.size() != b.locks.size()) return false;
  for (std::size_t i = 0; i < a.locks.size(); ++i) {
    if (!a.locks[i].SameLock(b.locks[i])) return false;
  }
  return !a.locks.empty();
}

// Every descriptor of every process that leads to one of `files`, with the
// locks its fdinfo lists. Processes whose descriptors may not be read
// (another user's, without root) are passed over; *complete says whether
// there were none.
std::vector<OpenSeen> ScanDescriptors(const FileIndex& files, bool* complete) {
  std::vector<OpenSeen> seen;
  *complete = true;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    *complete = false;
    return seen;
  }
  while (struct dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    const long pid = std::strtol(name, nullptr, 10);
    const std::string fd_dir = std::string("/proc/") + name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) {
      // A process that has just ended is no loss; one we may not look at is.
      if (errno == EACCES || errno == EPERM) *complete = false;
      continue;
    }
    const int fds_fd = ::dirfd(fds);
    while (struct dirent* fd_entry = ::readdir(fds)) {
      if (fd_entry->d_name[0] < '0' || fd_entry->d_name[0] > '9') continue;
      struct stat st;
      if (::fstatat(fds_fd, fd_entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto it = files.find(FileId{st.st_dev, st.st_ino});
      if (it == files.end()) continue;
      std::string info;
      if (!ReadWhole(std::string("/proc/") + name + "/fdinfo/" + fd_entry->d_name, &info)) continue;
      seen.push_back(OpenSeen{pid, std::atoi(fd_entry->d_name), it->second, ParseFdinfoLocks(info)});
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return seen;
}

// The program's name: comm, which the kernel cuts to 15 characters; then
// the executable's name when it starts with that (a longer door's name).
LockHolder HolderOf(long pid, int fd) {
  LockHolder holder;
  holder.pid = pid;
  holder.fd = fd;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string comm;
  if (ReadWhole(dir + "/comm", &comm)) {
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
    holder.program = comm;
  }
  constexpr std::size_t kCommLength = 15;
  if (holder.program.size() == kCommLength) {
    char target[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string exe(target, static_cast<std::size_t>(n));
      const std::string deleted = " (deleted)";
      if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
        exe.resize(exe.size() - deleted.size());
      }
      const std::string base = exe.substr(exe.rfind('/') + 1);
      if (base.size() > kCommLength && base.compare(0, kCommLength, holder.program) == 0) holder.program = base;
    }
  }
  std::string stat;
  if (ReadWhole(dir + "/stat", &stat)) holder.state = ParseStatState(stat);
  return holder;
}

// A lock as the kernel names it, for telling the same lock seen twice.
using LockKey = std::tuple<bool, bool, long, unsigned, unsigned, uint64_t, uint64_t, uint64_t>;

LockKey KeyOf(const ProcLock& lock, bool with_pid) {
  return LockKey{lock.ofd,   lock.write, with_pid ? lock.pid : 0, lock.major, lock.minor, lock.inode,
                 lock.start, lock.end};
}

}  // namespace

// /proc/locks is read in pages, and between two pages the kernel lets the
// list change: under other processes' locking it can list a lock twice or
// leave one out. So each open's locks are taken from the fdinfo of one of
// its descriptors, which the kernel lists whole under the file's own lock;
// /proc/locks adds the classic locks of processes whose descriptors cannot
// be looked at (their pid is in the line), with duplicates dropped, and
// open-file-description locks that no visible open holds (holders unknown).
Error ReadLockTableOf(const std::vector<std::string>& paths, const std::vector<uint64_t>& inodes,
                      std::vector<TableLock>* locks, std::vector<int64_t>* sizes) {
  if (locks == nullptr || sizes == nullptr) return Fail(Error::kInvalid, EINVAL);
  locks->clear();
  sizes->assign(paths.size(), -1);

  std::string table;
  int error = 0;
  if (!ReadWhole("/proc/locks", &table, &error)) {
    if (error == ENOENT || error == ENOTDIR) return Fail(Error::kNotFound, error);
    if (error == EACCES || error == EPERM) return Fail(Error::kAccess, error);
    return Fail(Error::kIo, error);
  }

  // The board's files by identity; a file named twice counts once. A file
  // given with the serial number of its listing is known by it and by its
  // directory's device (a file lies on its directory's file system), so
  // that a directory of thousands of files costs one look at the directory:
  // only files that turn out to hold a lock are looked at themselves.
  FileIndex files;
  KernelIndex kernel_ids;
  std::unordered_set<uint64_t> inodes_wanted;
  std::vector<bool> listed(paths.size(), false);
  files.reserve(paths.size());
  kernel_ids.reserve(paths.size());
  inodes_wanted.reserve(paths.size());
  // The directory of the file before, looked at once while the files of
  // one directory come one after the other.
  std::string directory;
  bool directory_found = false;
  dev_t directory_dev = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const uint64_t inode = i < inodes.size() ? inodes[i] : 0;
    const std::size_t cut = paths[i].find_last_of("/\\");
    if (inode != 0 && cut != std::string::npos) {
      const std::size_t length = cut == 0 ? 1 : cut;
      if (directory.size() != length || paths[i].compare(0, length, directory) != 0) {
        directory.assign(paths[i], 0, length);
        std::string host;
        struct stat st;
        directory_found = ResolveDosPath(directory.c_str(), false, &host) == Error::kNone &&
                          ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        directory_dev = directory_found ? st.st_dev : 0;
      }
      // A directory that cannot be looked at: its files are looked at one by one.
      if (directory_found) {
        listed[i] = true;
        const dev_t dev = directory_dev;
        if (!files.emplace(FileId{dev, static_cast<ino_t>(inode)}, i).second) continue;
        kernel_ids.emplace(KernelId{major(dev), minor(dev), inode}, i);
        inodes_wanted.insert(inode);
        continue;
      }
    }
    std::string host;
    struct stat st;
    if (ResolveDosPath(paths[i].c_str(), false, &host) != Error::kNone) continue;
    if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    (*sizes)[i] = static_cast<int64_t>(st.st_size);
    if (!files.emplace(FileId{st.st_dev, st.st_ino}, i).second) continue;
    kernel_ids.emplace(KernelId{major(st.st_dev), minor(st.st_dev), static_cast<uint64_t>(st.st_ino)}, i);
    inodes_wanted.insert(static_cast<uint64_t>(st.st_ino));
  }
  if (files.empty()) return Error::kNone;

  std::vector<ProcLock> lines;
  for (const ProcLock& lock : ParseProcLocks(table)) {
    if (inodes_wanted.count(lock.inode) != 0) lines.push_back(lock);
  }

  // The opens of the board's files, each with the processes that share it.
  bool complete = false;
  const std::vector<OpenSeen> seen = ScanDescriptors(files, &complete);
  std::vector<SharedOpen> opens;
  std::vector<const OpenSeen*> firsts;  // one descriptor of each open found so far
  for (const OpenSeen& s : seen) {
    // What the kernel calls this file, from the locks of an open of it.
    for (const ProcLock& lock : s.locks) kernel_ids.emplace(KernelIdOf(lock), s.file);
    std::size_t k = 0;
    while (k < firsts.size() && !(firsts[k]->file == s.file && SameOpen(*firsts[k], s))) ++k;
    if (k == firsts.size()) {
      firsts.push_back(&s);
      opens.push_back(SharedOpen{{}, s.file, s.locks});
    }
    opens[k].descriptors.emplace_back(s.pid, s.fd);
  }

  std::map<long, LockHolder> holders;  // read once per process
  const auto holder = [&holders](long pid, int fd) {
    auto it = holders.find(pid);
    if (it == holders.end()) it = holders.emplace(pid, HolderOf(pid, -1)).first;
    LockHolder h = it->second;
    h.fd = fd;
    return h;
  };
  const auto add = [&](std::size_t file, const ProcLock& line) -> TableLock& {
    TableLock lock;
    lock.file = file;
    lock.start = line.start;
    lock.end = line.end;
    lock.write = line.write;
    lock.open_file_description = line.ofd;
    locks->push_back(std::move(lock));
    return locks->back();
  };

  // Open-file-description locks, from the opens that hold them.
  std::map<LockKey, int> ofd_seen;
  for (const SharedOpen& open : opens) {
    for (const ProcLock& line : open.locks) {
      if (!line.ofd) continue;
      TableLock& lock = add(open.file, line);
      std::set<long> pids;
      for (const auto& [pid, fd] : open.descriptors) {
        if (pids.insert(pid).second) lock.holders.push_back(holder(pid, fd));
      }
      ++ofd_seen[KeyOf(line, false)];
    }
  }
  // Classic locks, from their owners' fdinfo and from /proc/locks, each once.
  std::set<LockKey> classic_seen;
  const auto add_classic = [&](std::size_t file, const ProcLock& line) {
    if (!classic_seen.insert(KeyOf(line, true)).second) return;
    TableLock& lock = add(file, line);
    if (line.pid > 0) lock.holders.push_back(holder(line.pid, -1));
  };
  for (const SharedOpen& open : opens) {
    for (const ProcLock& line : open.locks) {
      if (!line.ofd) add_classic(open.file, line);
    }
  }
  std::map<LockKey, int> ofd_listed;
  for (const ProcLock& line : lines) {
    const auto file = kernel_ids.find(KernelIdOf(line));
    if (file == kernel_ids.end()) continue;  // an inode of another file system
    if (!line.ofd) {
      add_classic(file->second, line);
    } else if (!complete) {
      // Held through an open none of whose processes could be looked at.
      // (Counted from /proc/locks, which may list a lock twice under load.)
      if (++ofd_listed[KeyOf(line, false)] > ofd_seen[KeyOf(line, false)]) add(file->second, line);
    }
  }
  std::stable_sort(locks->begin(), locks->end(), [](const TableLock& a, const TableLock& b) {
    return std::tie(a.file, a.start, a.end) < std::tie(b.file, b.start, b.end);
  });
  // The lengths of the listed files that hold locks, now that they are
  // known; a file whose path leads elsewhere since its listing keeps -1.
  for (const TableLock& lock : *locks) {
    const std::size_t i = lock.file;
    if (!listed[i] || (*sizes)[i] >= 0) continue;
    std::string host;
    struct stat st;
    if (ResolveDosPath(paths[i].c_str(), false, &host) == Error::kNone && ::stat(host.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_ino) == inodes[i]) {
      (*sizes)[i] = static_cast<int64_t>(st.st_size);
    }
  }
  return Error::kNone;
}

#else  // not Linux: no lock table the layer knows how to read

Error ReadLockTableOf(const std::vector<std::string>&, const std::vector<uint64_t>&, std::vector<TableLock>* locks,
                      std::vector<int64_t>* sizes) {
  if (locks != nullptr) locks->clear();
  if (sizes != nullptr) sizes->clear();
  return Fail(Error::kUnsupported, ENOSYS);
}

#endif

}  // namespace zeb::platform::posix
