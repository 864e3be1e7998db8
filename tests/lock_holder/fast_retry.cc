// Linked into rankit_fast_retry only: points ZebDelayRoutine at a 1 ms sleep
// before main runs, so a refused lock costs a millisecond instead of a
// second. Nothing else of the command changes.
#include <chrono>
#include <thread>

#include <zebapi.h>

namespace {

void OneMillisecond(unsigned /*milliseconds*/) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// ZebDelayRoutine is constant-initialised in the library, so this dynamic
// initialisation runs after it and sticks.
const bool installed = (ZebDelayRoutine = &OneMillisecond, true);

}  // namespace
