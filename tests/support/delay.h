// The library waits 1000 ms between retries of a refused open or lock, up to
// 60 times, through the replaceable ZebDelayRoutine. Tests put a counter in
// its place, so a full minute of retries runs in microseconds and the number
// of attempts can still be checked.
//
//   ScopedDelayCounter delays;
//   ...call that meets a lock held by a child...
//   EXPECT_EQ(delays.count(), 60u);
//
//   // Let the holder go after the third wait: the fourth attempt succeeds.
//   ScopedDelayCounter delays([&](unsigned call, unsigned) {
//     if (call == 3) { holder.Release(); holder.WaitReady(); }
//   });
//
// Counters nest: each one restores the routine that was installed when it
// was made. A forked child inherits the counter as it was at the fork.
#ifndef ZEB_TESTS_SUPPORT_DELAY_H_
#define ZEB_TESTS_SUPPORT_DELAY_H_

#include <functional>

namespace zeb::test {

class ScopedDelayCounter {
 public:
  // Called on each delay with the number of this call (1 for the first) and
  // the milliseconds the library asked for.
  using Callback = std::function<void(unsigned call, unsigned milliseconds)>;

  explicit ScopedDelayCounter(Callback on_delay = nullptr);
  ~ScopedDelayCounter();
  ScopedDelayCounter(const ScopedDelayCounter&) = delete;
  ScopedDelayCounter& operator=(const ScopedDelayCounter&) = delete;

  // Makes each delay really sleep, for `milliseconds` instead of what the
  // library asked (0, the default, does not sleep). For tests where another
  // process has to make progress between attempts.
  void SleepEachCall(unsigned milliseconds) { sleep_ms_ = milliseconds; }

  // Delays since construction or the last Reset, and the milliseconds the
  // library asked for in total.
  unsigned count() const { return count_; }
  unsigned long long requested_ms() const { return requested_ms_; }
  void Reset() {
    count_ = 0;
    requested_ms_ = 0;
  }

 private:
  static void Routine(unsigned milliseconds);

  Callback on_delay_;
  unsigned sleep_ms_ = 0;
  unsigned count_ = 0;
  unsigned long long requested_ms_ = 0;
  void (*previous_routine_)(unsigned) = nullptr;
  ScopedDelayCounter* previous_active_ = nullptr;
};

// A Callback that sleeps 200 microseconds on each delay: for processes that
// race for the same lock thousands of times, where a refused one has to let
// the holder progress but a whole millisecond per attempt would be too slow.
//   ScopedDelayCounter delays(&ShortPause);
void ShortPause(unsigned call, unsigned milliseconds);

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_DELAY_H_
