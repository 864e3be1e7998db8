// The counting stand-in for the library's retry delay (delay.h).
#include "support/delay.h"

#include <zebapi.h>

#include <chrono>
#include <thread>
#include <utility>

namespace zeb::test {

namespace {

// The innermost live counter; ZebDelayRoutine is a plain function pointer,
// so the routine finds its counter here.
ScopedDelayCounter* active = nullptr;

}  // namespace

ScopedDelayCounter::ScopedDelayCounter(Callback on_delay)
    : on_delay_(std::move(on_delay)), previous_routine_(ZebDelayRoutine), previous_active_(active) {
  active = this;
  ZebDelayRoutine = &ScopedDelayCounter::Routine;
}

ScopedDelayCounter::~ScopedDelayCounter() {
  ZebDelayRoutine = previous_routine_;
  active = previous_active_;
}

void ScopedDelayCounter::Routine(unsigned milliseconds) {
  ScopedDelayCounter* self = active;
  if (self == nullptr) return;
  ++self->count_;
  self->requested_ms_ += milliseconds;
  if (self->sleep_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(self->sleep_ms_));
  if (self->on_delay_) self->on_delay_(self->count_, milliseconds);
}

void ShortPause(unsigned, unsigned) { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

}  // namespace zeb::test
