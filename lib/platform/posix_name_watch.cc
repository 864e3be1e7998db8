// Whether an open's file still has its name, without a system call per
// record write.
//
// A file that another program replaced by a rename, or removed, keeps its
// open descriptors but has no link left. Asking the kernel (statx) before
// every write costs a system call, which is about a fifth of a locked
// record write. So an open that writes often is watched instead: one
// inotify instance per process reports a change of a watched file's links
// (IN_ATTRIB, which a rename over the file and an unlink both send), and
// one io_uring request waits on that instance, so that the kernel posts a
// completion into memory this process reads. While no completion has
// come, nothing changed since each file was last found named, and a write
// asks nothing. A completion (a change of any watched file's attributes,
// rare on a board) makes every open ask statx once more.
//
// The kernel posts the completion from the changing program's call, before
// this process's next return from the kernel: a write that follows (in
// time) a rename that another process made is checked against it.
// Where io_uring or inotify cannot be had (an older kernel, a container
// that forbids io_uring, the user's inotify limits reached) every write
// asks statx, as an open that writes seldom does anyway.
#include <linux/io_uring.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "posix_layer.h"

namespace zeb::platform::posix {
namespace {

// Checks an open makes by asking the kernel before it is watched: opens that
// write once or twice (a file being created) are not worth a watch.
constexpr unsigned kChecksBeforeWatch = 2;

// Whether the open's file still has a link, and the path it was opened by
// still leads to it. statx asks for neither time: fstat and stat do, which
// makes the kernel give the file's next write a fine-grained change time
// (and so an update of its inode).
bool AskKernel(const OpenRecord* rec, bool* named) {
  *named = false;
  uint64_t links = 0;
#ifdef STATX_NLINK
  struct statx sx;
  if (::statx(rec->fd, "", AT_EMPTY_PATH, STATX_NLINK, &sx) == 0) {
    links = sx.stx_nlink;
  } else if (errno != ENOSYS) {
    return false;
  } else
#endif
  {
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) return false;
    links = static_cast<uint64_t>(st.st_nlink);
  }
  if (links == 0 || rec->host_path.empty()) {
    *named = links > 0;
    return true;
  }
  // Still linked, but perhaps renamed away and its path taken by another.
#ifdef STATX_INO
  if (::statx(AT_FDCWD, rec->host_path.c_str(), 0, STATX_INO, &sx) == 0) {
    *named = sx.stx_ino == rec->inode.ino && makedev(sx.stx_dev_major, sx.stx_dev_minor) == rec->inode.dev;
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) return true;
  if (errno != ENOSYS) return false;
#endif
  struct stat at_path;
  if (::stat(rec->host_path.c_str(), &at_path) != 0) return errno == ENOENT || errno == ENOTDIR;
  *named = at_path.st_ino == rec->inode.ino && at_path.st_dev == rec->inode.dev;
  return true;
}

// The process's inotify instance and the io_uring request that waits on it.
class Watch {
 public:
  // Set up on first use; false when it cannot be had (then never again in
  // this process).
  bool Ready() {
    if (state_ == State::kUnset) state_ = Start() ? State::kReady : State::kUnusable;
    return state_ == State::kReady;
  }

  // True when a completion has come since the last Settle: something
  // watched may have changed. A load from memory the kernel writes.
  bool Pending() const {
    return __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE) != __atomic_load_n(cq_head_, __ATOMIC_RELAXED);
  }

  // Takes the completion and the events, waits anew, and counts one more
  // generation: every open asks the kernel again.
  void Settle() {
    const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    __atomic_store_n(cq_head_, tail, __ATOMIC_RELEASE);
    char events[4096];
    while (::read(inotify_, events, sizeof events) > 0) {
    }
    ++generation_;
    if (!Arm()) state_ = State::kUnusable;
  }

  unsigned generation() const { return generation_; }

  // A watch of the open `fd`'s file (through /proc/self/fd, the file the
  // descriptor has, whatever its name is now). False when none can be had.
  bool Add(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::inotify_add_watch(inotify_, path.c_str(), IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
  }

  // A child made by fork shares the parent's instance and ring: it starts
  // afresh with its own (its opens are checked by statx until then).
  void ForgetInChild() {
    Unmap();
    if (inotify_ >= 0) ::close(inotify_);
    if (ring_ >= 0) ::close(ring_);
    inotify_ = ring_ = -1;
    state_ = State::kUnset;
    ++generation_;
  }

 private:
  enum class State { kUnset, kReady, kUnusable };

  bool Start() {
#if defined(__NR_io_uring_setup) && defined(__NR_io_uring_enter)
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return false;
    struct io_uring_params params;
    std::memset(&params, 0, sizeof params);
    ring_ = static_cast<int>(::syscall(__NR_io_uring_setup, 2, &params));
    if (ring_ < 0 || (params.features & IORING_FEAT_SINGLE_MMAP) == 0) return Abandon();
    const std::size_t sq_bytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    const std::size_t cq_bytes = params.cq_off.cqes + params.cq_entries * sizeof(struct io_uring_cqe);
    ring_bytes_ = sq_bytes > cq_bytes ? sq_bytes : cq_bytes;
    ring_map_ = ::mmap(nullptr, ring_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_,
                       IORING_OFF_SQ_RING);
    if (ring_map_ == MAP_FAILED) return Abandon();
    sqes_bytes_ = params.sq_entries * sizeof(struct io_uring_sqe);
    sqes_ = static_cast<struct io_uring_sqe*>(::mmap(nullptr, sqes_bytes_, PROT_READ | PROT_WRITE,
                                                      MAP_SHARED | MAP_POPULATE, ring_, IORING_OFF_SQES));
    if (sqes_ == MAP_FAILED) {
      sqes_ = nullptr;
      return Abandon();
    }
    auto* base = static_cast<char*>(ring_map_);
    sq_tail_ = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(base + params.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(base + params.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
    return Arm() || Abandon();
#else
    return false;
#endif
  }

  // One request: a completion once the inotify instance has an event.
  bool Arm() {
#if defined(__NR_io_uring_enter)
    const unsigned tail = __atomic_load_n(sq_tail_, __ATOMIC_RELAXED);
    const unsigned index = tail & sq_mask_;
    struct io_uring_sqe* sqe = &sqes_[index];
    std::memset(sqe, 0, sizeof *sqe);
    sqe->opcode = IORING_OP_POLL_ADD;
    sqe->fd = inotify_;
    sqe->poll32_events = POLLIN;
    sq_array_[index] = index;
    __atomic_store_n(sq_tail_, tail + 1, __ATOMIC_RELEASE);
    for (;;) {
      const long submitted = ::syscall(__NR_io_uring_enter, ring_, 1, 0, 0, nullptr, 0);
      if (submitted == 1) return true;
      if (submitted < 0 && errno == EINTR) continue;
      return false;
    }
#else
    return false;
#endif
  }

  bool Abandon() {
    Unmap();
    if (ring_ >= 0) ::close(ring_);
    if (inotify_ >= 0) ::close(inotify_);
    ring_ = inotify_ = -1;
    return false;
  }

  void Unmap() {
    if (sqes_ != nullptr) ::munmap(sqes_, sqes_bytes_);
    if (ring_map_ != nullptr && ring_map_ != MAP_FAILED) ::munmap(ring_map_, ring_bytes_);
    sqes_ = nullptr;
    ring_map_ = nullptr;
  }

  State state_ = State::kUnset;
  int inotify_ = -1;
  int ring_ = -1;
  void* ring_map_ = nullptr;
  std::size_t ring_bytes_ = 0;
  struct io_uring_sqe* sqes_ = nullptr;
  std::size_t sqes_bytes_ = 0;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned generation_ = 1;
};

// Never destroyed: records are checked as long as streams live, stdio's
// last closes included.
Watch& TheWatch() {
  static Watch* watch = new Watch;
  return *watch;
}

}  // namespace

Error StillNamedOpen(OpenRecord* rec) {
  Watch& watch = TheWatch();
  if (rec->named_generation != 0 && watch.Ready()) {
    if (!watch.Pending() && rec->named_generation == watch.generation()) return Error::kNone;
    if (watch.Pending()) watch.Settle();
  }
  bool named = false;
  if (!AskKernel(rec, &named)) return FailOn(rec, errno, false);
  if (!named) return Fail(Error::kReplaced, ErrnoFor(Error::kReplaced));
  if (rec->named_generation != 0) {
    rec->named_generation = watch.generation();
  } else if (++rec->name_checks >= kChecksBeforeWatch && watch.Ready() && watch.Add(rec->fd)) {
    // Watched from now on. A rename between the check above and the watch
    // would send its event before the watch was there: ask once more.
    if (!AskKernel(rec, &named)) return FailOn(rec, errno, false);
    if (!named) return Fail(Error::kReplaced, ErrnoFor(Error::kReplaced));
    if (watch.Pending()) watch.Settle();
    rec->named_generation = watch.generation();
  }
  return Error::kNone;
}

void ForgetNameWatchInChild(State& state) {
  TheWatch().ForgetInChild();
  for (auto& entry : state.streams) {
    entry.second->named_generation = 0;
    entry.second->name_checks = 0;
  }
}

}  // namespace zeb::platform::posix
