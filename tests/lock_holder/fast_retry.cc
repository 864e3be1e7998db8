// Linked into rankit_fast_retry and zeb_fast_retry only: points
// ZebDelayRoutine at a sleep a thousand times shorter before main runs, so
// a refused lock's second costs a millisecond (and each part of it that
// ZebWaitBursts makes, a thousandth of that part). Nothing else of the
// command changes.
#include <chrono>
#include <thread>

#include <zebapi.h>

namespace {

void AThousandthOf(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::microseconds(milliseconds)); }

// ZebDelayRoutine is constant-initialised in the library, so this dynamic
// initialisation runs after it and sticks.
const bool installed = (ZebDelayRoutine = &AThousandthOf, true);

}  // namespace
