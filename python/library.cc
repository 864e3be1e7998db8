// The library lock, the attempts of a wait and the module's library
// routines (library.h).
#include "library.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "failure.h"

namespace zebpy {

namespace {

// The retry delay in microseconds; read without the library lock.
std::atomic<int64_t> g_delay_us{1000000};

// Under the library lock: what the delay routine does during the call in
// progress, and the first open failure of the attempt.
bool g_sleep_in_delay = false;
Interruption* g_interruption = nullptr;
bool g_interrupted = false;
std::string g_open_failure;
bool (*g_own_hold)(const ZebWait&) = nullptr;
// A wait inside the library that met this thread's own hold, and what it
// was for (the library's callers may clear ZebLastWait since).
bool g_own_hold_met = false;
ZebWait g_own_hold_wait{};
// Refusals met in the single attempt in progress, and the last one.
bool g_refused = false;
ZebWait g_refusal{};

void SleepRetryDelay() { std::this_thread::sleep_for(std::chrono::microseconds(g_delay_us.load())); }

// The library waits between two refusals. In a single attempt it does not
// (the attempt gives up at its first refusal, and the module waits outside
// the library lock); inside a waiting call it sleeps the retry delay, then
// lets signal handlers run, so that Ctrl-C ends a long wait.
void ModuleDelay(unsigned /*milliseconds: always the board's 1000*/) {
  if (!g_sleep_in_delay) {
    g_refused = true;
    g_refusal = ZebLastWait;
    return;
  }
  if (g_interrupted) return;
  if (IsOwnHold(ZebLastWait)) {
    // Waiting would be for this thread itself: the wait gives up now.
    g_own_hold_met = true;
    g_own_hold_wait = ZebLastWait;
    ZebWaitLimit = 1;
    return;
  }
  SleepRetryDelay();
  if (g_interruption == nullptr) return;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
    g_interruption->Fetch();
    g_interrupted = true;
    // The wait in progress gives up at its next refusal.
    ZebWaitLimit = 1;
  }
}

// A record file that can be neither opened nor created: the object stays
// closed, and the call that opened it says so (TakeOpenFailure). errno says
// why, unless a wait for another program's sharing mode ran out.
void ModuleErrorRoutine(const char* format, ...) {
  const int reason = errno;
  char text[1024];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (!g_open_failure.empty()) return;
  g_open_failure = text;
  if (ZebLastWait.GaveUp != 0 && ZebLastWait.Length == 0 && ZebLastWait.Record == 0) {
    g_open_failure += ": it stays " + zebcli::WaitHolder(ZebLastWait);
  } else if (reason != 0) {
    g_open_failure += std::string(": ") + std::strerror(reason);
  }
}

}  // namespace

Patience PatienceFor(const py::object& timeout) {
  Patience patience;
  if (timeout.is_none()) {
    patience.forever = true;
    return patience;
  }
  double seconds = 0;
  try {
    seconds = timeout.cast<double>();
  } catch (const py::cast_error&) {
    throw Failure(Kind::kValue, "the timeout must be a number of seconds or None");
  }
  if (std::isnan(seconds) || seconds < 0) throw Failure(Kind::kValue, "the timeout must be 0 or more seconds, or None");
  if (std::isinf(seconds)) {
    patience.forever = true;
    return patience;
  }
  if (seconds == 0) return patience;
  // The retries that fit: the small allowance keeps 0.05 / 0.001 at 50.
  // Without a delay between them, as many as ever may be wanted.
  const double delay = RetryDelay();
  const double retries = delay > 0 ? std::ceil(seconds / delay - 1e-9) : 1e15;
  patience.attempts = 1 + static_cast<int64_t>(std::min(std::max(retries, 0.0), 1e15));
  return patience;
}

void SetRetryDelay(double seconds) {
  if (!(seconds >= 0) || seconds > 3600) throw Failure(Kind::kValue, "the retry delay must be 0 to 3600 seconds");
  g_delay_us = static_cast<int64_t>(std::llround(seconds * 1e6));
}

double RetryDelay() { return static_cast<double>(g_delay_us.load()) / 1e6; }

std::mutex& LibraryMutex() {
  // Never destroyed: threads may still call in while the interpreter ends.
  static auto* mutex = new std::mutex();
  return *mutex;
}

void InstallLibraryRoutines() {
  std::lock_guard<std::mutex> hold(LibraryMutex());
  ZebErrorRoutine = &ModuleErrorRoutine;
  ZebDelayRoutine = &ModuleDelay;
}

std::string TakeOpenFailure() {
  std::string failure;
  failure.swap(g_open_failure);
  return failure;
}

SingleAttempt::SingleAttempt() {
  ZebWaitLimit = 1;
  ZebLastWait = ZebWait();
  g_sleep_in_delay = false;
  g_refused = false;
  g_refusal = ZebWait();
  g_open_failure.clear();
}

bool SingleAttempt::GaveUp() { return g_refused; }

const ZebWait& SingleAttempt::Refusal() { return g_refusal; }

void SingleAttempt::ForgetRefusals() {
  g_refused = false;
  g_refusal = ZebWait();
  ZebLastWait = ZebWait();
}

SingleAttempt::~SingleAttempt() { ZebWaitLimit = 1; }

Interruption::~Interruption() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

void Interruption::Fetch() {
  if (type_ != nullptr) {
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&type_, &value_, &traceback_);
}

void Interruption::ThrowIfAny() {
  if (type_ == nullptr) return;
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  throw py::error_already_set();
}

InsideWait::InsideWait(const Patience& patience, Interruption* interruption) {
  ZebWaitLimit = patience.forever ? 0 : static_cast<int32_t>(std::min<int64_t>(patience.attempts, INT32_MAX));
  ZebLastWait = ZebWait();
  g_sleep_in_delay = true;
  g_interruption = interruption;
  g_interrupted = false;
  g_own_hold_met = false;
  g_open_failure.clear();
}

bool InsideWait::MetOwnHold(ZebWait* wait) {
  if (g_own_hold_met && wait != nullptr) *wait = g_own_hold_wait;
  return g_own_hold_met;
}

InsideWait::~InsideWait() {
  g_sleep_in_delay = false;
  g_interruption = nullptr;
  g_interrupted = false;
  ZebWaitLimit = 1;
}

void SetOwnHoldCheck(bool (*check)(const ZebWait& wait)) { g_own_hold = check; }

bool IsOwnHold(const ZebWait& wait) { return g_own_hold != nullptr && g_own_hold(wait); }

Failure TimedOut(const std::string& what, const ZebWait& wait, int64_t attempts) {
  if (IsOwnHold(wait)) {
    return Failure(Kind::kError, what + ": " + zebcli::WaitSubject(wait) +
                                     " is held by an update_user block of this thread, which would wait for itself");
  }
  Failure failure(Kind::kLockTimeout, what + ": " + zebcli::WaitSubject(wait) + " stays " + zebcli::WaitHolder(wait) +
                                          " (gave up after " + std::to_string(attempts) +
                                          (attempts == 1 ? " attempt)" : " attempts)"));
  failure.path = wait.Path;
  failure.record = wait.Record;
  failure.attempts = attempts;
  return failure;
}

void PauseBetweenAttempts() {
  SleepRetryDelay();
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace zebpy
