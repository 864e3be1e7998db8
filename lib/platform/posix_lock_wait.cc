// The POSIX layer's wait for a lock: on the kernel's own queue of waiting
// open-file-description locks (F_OFD_SETLKW), cut short by a timer.
//
// A process that sleeps a whole second after each refusal loses the record
// to every process that asks again sooner, and a holder that takes the
// record again at once keeps it from all of them. A process waiting on the
// kernel's queue is woken the moment the range is let go, and gets it
// before the holder comes back for it, so each waiting process gets the
// record in its turn. The kernel queues no more than the wait itself: a
// waiting lock holds nothing, so a DOS node that tries the range meanwhile
// is refused only while someone really holds it.
//
// F_OFD_SETLKW has no time limit of its own; a signal ends it (EINTR).
// The timer is a POSIX timer aimed at this thread with kWaitSignal, whose
// handler does nothing: it is installed for the wait only, with the signal
// unblocked for the wait only, and both are put back afterwards, so a
// program that uses that signal itself loses nothing but deliveries during
// a wait. Classic locks are not waited for on the queue: the kernel would
// grant one that another open of this process holds (they share their
// owner) and may refuse a wait as a deadlock; there the layer sleeps.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "posix_layer.h"

namespace zeb::platform::posix {
namespace {

// A real-time signal, which no default action and no common program
// relies on.
int WaitSignal() { return SIGRTMIN + 4; }

void IgnoreWaitSignal(int) {}

long long Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The signal's handler, its mask and the timer for one wait; all put back
// when the object goes.
class WaitTimer {
 public:
  WaitTimer() {
    const int signal = WaitSignal();
    struct sigaction action {};
    action.sa_handler = &IgnoreWaitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait must end
    if (::sigaction(signal, &action, &previous_) != 0) return;
    handler_set_ = true;
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, signal);
    sigset_t before;
    if (::pthread_sigmask(SIG_UNBLOCK, &wanted, &before) == 0) mask_restore_ = sigismember(&before, signal) == 1;
    struct sigevent event {};
#ifdef SIGEV_THREAD_ID
    event.sigev_notify = SIGEV_THREAD_ID;
    event._sigev_un._tid = static_cast<pid_t>(::gettid());
#else
    event.sigev_notify = SIGEV_SIGNAL;
#endif
    event.sigev_signo = signal;
    timer_ok_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
  }

  ~WaitTimer() {
    if (timer_ok_) ::timer_delete(timer_);
    const int signal = WaitSignal();
    if (mask_restore_) {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, signal);
      ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    }
    if (handler_set_) ::sigaction(signal, &previous_, nullptr);
  }

  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

  bool ok() const { return handler_set_ && timer_ok_; }

  // Fires after `nanoseconds` (at least one), and every kRepeat after that:
  // a signal that came between the arming and the lock call (the process
  // was not scheduled in between) would leave the wait without an end.
  bool Arm(long long nanoseconds) {
    constexpr long kRepeatNanoseconds = 5000000;  // 5 ms
    struct itimerspec when {};
    if (nanoseconds < 1) nanoseconds = 1;
    when.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1000000000LL);
    when.it_value.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    when.it_interval.tv_nsec = kRepeatNanoseconds;
    return ::timer_settime(timer_, 0, &when, nullptr) == 0;
  }

 private:
  struct sigaction previous_ {};
  bool handler_set_ = false;
  bool mask_restore_ = false;
  timer_t timer_{};
  bool timer_ok_ = false;
};

// One queued request of `type` on the range until `deadline`: 0 once
// granted, -1 with errno EINTR when the time ran out, another errno for a
// request the kernel refuses.
int QueuedLock(WaitTimer& timer, int fd, short type, off_t start, off_t length, long long deadline) {
  for (;;) {
    const long long left = deadline - Now();
    if (left <= 0) {
      errno = EINTR;
      return -1;
    }
    if (!timer.Arm(left)) return -1;
    struct flock fl = LockRequest(type, start, length);
    if (::fcntl(fd, kOfdWaitLock, &fl) == 0) return 0;
    // Another signal of the program's ends the wait too: go on waiting.
    if (errno != EINTR) return -1;
  }
}

// The sleep that stands in for the queue, then one attempt.
Error SleepThenTry(std::FILE* stream, uint32_t offset, uint32_t length, LockKind kind, unsigned milliseconds) {
  struct timespec remaining;
  remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
  remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
  return LockRange(stream, offset, length, kind);
}

}  // namespace

Error WaitForRange(std::FILE* stream, uint32_t offset, uint32_t length, LockKind kind, unsigned milliseconds) {
  const Error first = LockRange(stream, offset, length, kind);
  if (first != Error::kBusy || milliseconds == 0) return first;
  if (CurrentMethod() != LockMethod::kOfd) return SleepThenTry(stream, offset, length, kind, milliseconds);

  // What the queue needs of the open, looked up under the mutex; the wait
  // itself is made without it. One thread uses the library, so nothing
  // closes the stream meanwhile.
  int fd = -1;
  short type = F_WRLCK;
  Range range{};
  {
    State& state = GetState();
    std::lock_guard<std::mutex> guard(state.mutex);
    OpenRecord* rec = FindLocked(state, stream);
    if (rec == nullptr) return Error::kInvalid;
    if (rec->locks_lost) return LockLost();
    if (!ClipRange(offset, length, &range)) return Fail(Error::kInvalid, EINVAL);
    fd = rec->fd;
    type = RecordLockType(*rec);
  }
  WaitTimer timer;
  if (!timer.ok()) return SleepThenTry(stream, offset, length, kind, milliseconds);
  const long long deadline = Now() + static_cast<long long>(milliseconds) * 1000000LL;
  const off_t start = range.start;
  const off_t bytes = range.end - range.start;
  // A read waits for a read lock, which joins other opens' reads, unless
  // what holds the range is a lock of a program outside the layer (a DOS
  // node's read lock, which a read lock would join unseen): then for the
  // exclusive lock, which the kernel grants only once that is gone.
  short wanted = kind == LockKind::kRead && type == F_WRLCK ? F_RDLCK : type;
  for (;;) {
    if (QueuedLock(timer, fd, wanted, start, bytes, deadline) != 0) {
      if (errno == EINTR) return Fail(Error::kBusy, EAGAIN);
      State& state = GetState();
      std::lock_guard<std::mutex> guard(state.mutex);
      OpenRecord* rec = FindLocked(state, stream);
      return rec != nullptr ? FailOn(rec, errno, true) : Fail(ErrorFromErrno(errno, true), errno);
    }
    if (wanted != F_RDLCK || type != F_WRLCK) return Error::kNone;
    struct flock other;
    if (FindConflict(LockMethod::kOfd, fd, start, bytes, &other) == 0 &&
        (other.l_type == F_UNLCK || other.l_pid == -1)) {
      return Error::kNone;
    }
    SetLock(LockMethod::kOfd, fd, F_UNLCK, start, bytes);
    wanted = type;
  }
}

}  // namespace zeb::platform::posix
