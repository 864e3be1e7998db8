// The library from Python threads: one lock around every call into it, the
// waits for other programs' locks made without it and without the GIL, and
// the routines the module gives the library for its errors and delays.
//
// The library keeps one context for the whole process (its directories, the
// shared files ZebInitialize opens, the record buffers of its global
// objects, the registry of its streams and held locks) and is not
// thread-safe. So every call into it is made under one mutex, the library
// lock, and the GIL is always let go before that lock is taken: a thread
// that waits for the library lock, or for another program's record, lets
// every other Python thread run.
//
// A wait for what another program holds is made one attempt at a time
// (Attempts): each attempt is a whole library call, made with a wait limit
// of one refusal (ZebWaitLimit 1), so that a refused lock or open ends the
// call at once with nothing changed; between attempts the module sleeps the
// retry delay holding neither the library lock nor the GIL, and lets a
// pending signal (Ctrl-C) end the wait. Calls whose giving up could leave
// something half done (ZebAddUser, whose record may be written before an
// index entry waits), or would cost a long walk begun again (zeb's check of
// both indexes), wait inside the library instead (Inside), under the
// library lock, the delay slept there without the GIL.
#ifndef ZEB_PYTHON_LIBRARY_H_
#define ZEB_PYTHON_LIBRARY_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "zebapi.h"

namespace zebpy {

namespace py = pybind11;

// The Python exception a failure becomes (errors.cc).
enum class Kind {
  kError,        // zeb.Error: a file that cannot be used, a board that went away
  kNotANode,     // zeb.NotANodeError
  kNotFound,     // zeb.NotFoundError, a KeyError: no such conference, node record
  kNoSuchUser,   // zeb.NoSuchUserError, a NotFoundError
  kStaleIndex,   // zeb.StaleIndexError
  kLockTimeout,  // zeb.LockTimeout, a TimeoutError
  kNameTaken,    // zeb.NameTakenError
  kRingFull,     // zeb.RingFullError, a TimeoutError
  kValue,        // ValueError
};

// A failure of a call, thrown from code that may run without the GIL and
// turned into its Python exception once the GIL is held again. `message`
// is one line, as zeb says it.
struct Failure : std::runtime_error {
  Failure(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
  Kind kind;
  // kLockTimeout: what was waited for (ZebLastWait) and how often it was tried.
  std::string path;
  int32_t record = 0;
  int64_t attempts = 0;
  // kStaleIndex, kNameTaken: the index entry met; kRingFull: characters sent.
  std::string index;
  int32_t slot = 0;
  int32_t user = 0;
  int64_t sent = 0;
};

// True while the interpreter ends: objects that go then leave their files
// to the end of the process rather than take the library lock.
inline bool Finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// How many attempts a wait may take: `forever`, or `attempts` (at least 1).
// Successive waits of one call share it: `used` counts the attempts made,
// and a wait whose attempt fails once they are used up gives up (its first
// attempt is always made).
struct Patience {
  int64_t attempts = 1;
  bool forever = false;
  int64_t used = 0;
};

// A timeout in seconds (None: without end) as attempts: one now and one
// after each retry delay that fits in the timeout (timeout 0: one attempt).
// ValueError for a negative or non-numeric timeout.
Patience PatienceFor(const py::object& timeout);

// The time between two attempts, 1 s unless set (tests shorten it).
void SetRetryDelay(double seconds);
double RetryDelay();

// The library lock. Take it only without the GIL.
std::mutex& LibraryMutex();

// Installs the module's ZebErrorRoutine (a file that can be neither opened
// nor created is remembered for TakeOpenFailure, never the end of the
// process) and ZebDelayRoutine. Called once, at import.
void InstallLibraryRoutines();

// "Unable to open: PATH: REASON" when ZebErrorRoutine was called since the
// last attempt began, else "". Forgets it. Under the library lock.
std::string TakeOpenFailure();

// Under the library lock, for the length of one attempt: every wait of the
// library gives up at its first refusal (ZebLastWait.GaveUp), without a
// delay; ZebLastWait and the open failure are cleared first.
class SingleAttempt {
 public:
  SingleAttempt();
  ~SingleAttempt();
  SingleAttempt(const SingleAttempt&) = delete;
  SingleAttempt& operator=(const SingleAttempt&) = delete;
  // True when a wait of this attempt met a refusal, and so gave up (with a
  // wait limit of one, every refusal ends its wait). Told by the delay
  // routine, which the library calls at every refusal, so that it holds
  // also when a caller of the library has cleared ZebLastWait since.
  static bool GaveUp();
  // What the last refusal of this attempt was for (ZebLastWait then).
  static const ZebWait& Refusal();
  // Forgets the refusals so far, for a part of the attempt made again
  // another way.
  static void ForgetRefusals();
};

// ZebReadOnly while it lives: opens that only read, and never create a file
// that is missing (another program may remove it at any moment; a reading
// call must not put an empty one in its place).
class ReadOnlyOpens {
 public:
  ReadOnlyOpens() : before_(ZebReadOnly) { ZebReadOnly = 1; }
  ~ReadOnlyOpens() { ZebReadOnly = before_; }
  ReadOnlyOpens(const ReadOnlyOpens&) = delete;
  ReadOnlyOpens& operator=(const ReadOnlyOpens&) = delete;

 private:
  int16_t before_;
};

// The failure of a wait that used up its attempts: `what` ("cannot lock
// user 3"), then what was waited for in zeb's words ("record 3 of PATH
// stays locked by another program"), then how often it was tried.
Failure TimedOut(const std::string& what, const ZebWait& wait, int64_t attempts);

// Whether a wait is for a record that an update_user block of the calling
// thread holds (users.cc sets it): such a wait would wait for itself, so
// it gives up at once and says so.
void SetOwnHoldCheck(bool (*check)(const ZebWait& wait));
bool IsOwnHold(const ZebWait& wait);

// Sleeps the retry delay without the GIL (the caller has let it go), then
// takes the GIL for a moment to run pending signal handlers: an exception
// they raise (KeyboardInterrupt) is thrown as py::error_already_set.
void PauseBetweenAttempts();

// Runs `attempt` under the library lock (SingleAttempt) without the GIL,
// again after each retry delay for as long as it returns nullopt, which it
// does when a wait of its own gave up with nothing changed; gives its
// result. Throws TimedOut(what, ...) once `patience` is used up, and at
// once for a wait on the thread's own hold.
template <typename F>
auto Attempts(Patience& patience, const std::string& what, F&& attempt) -> typename decltype(attempt())::value_type {
  py::gil_scoped_release release;
  for (;;) {
    ++patience.used;
    ZebWait waited;
    {
      std::lock_guard<std::mutex> hold(LibraryMutex());
      const SingleAttempt single;
      auto result = attempt();
      if (result.has_value()) return std::move(*result);
      waited = SingleAttempt::Refusal();
      if (IsOwnHold(waited)) throw TimedOut(what, waited, patience.used);
    }
    if (!patience.forever && patience.used >= patience.attempts) throw TimedOut(what, waited, patience.used);
    PauseBetweenAttempts();
  }
}

template <typename F>
auto Attempts(Patience&& patience, const std::string& what, F&& attempt) -> typename decltype(attempt())::value_type {
  return Attempts(patience, what, std::forward<F>(attempt));
}

// The exception of a signal that arrived while a call waited inside the
// library (InsideWait): fetched with the GIL in the delay routine, thrown
// once the call is back. Lives where the GIL is held.
class Interruption {
 public:
  Interruption() = default;
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;
  // Takes the error that PyErr_CheckSignals set. With the GIL.
  void Fetch();
  // Throws it as py::error_already_set, if there is one. With the GIL.
  void ThrowIfAny();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Under the library lock, for the length of one call that waits inside the
// library: every wait goes on as `patience` allows (ZebWaitLimit; forever:
// the library's own limits), the retry delay slept in the delay routine,
// which also runs pending signal handlers; a signal's exception goes to
// `interruption` and makes the wait give up at its next refusal.
class InsideWait {
 public:
  InsideWait(const Patience& patience, Interruption* interruption);
  ~InsideWait();
  // Under the library lock, in the call: whether a wait of it gave up
  // because it was for a record this thread's update_user block holds, and
  // what that wait was for.
  static bool MetOwnHold(ZebWait* wait);
  InsideWait(const InsideWait&) = delete;
  InsideWait& operator=(const InsideWait&) = delete;
};

// Runs `call` once under the library lock (InsideWait) without the GIL and
// gives its result; then throws the exception of a signal that ended a
// wait, if one did.
template <typename F>
auto Inside(const Patience& patience, F&& call) -> decltype(call()) {
  Interruption interruption;
  std::optional<decltype(call())> result;
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> hold(LibraryMutex());
    const InsideWait wait(patience, &interruption);
    result.emplace(call());
  }
  interruption.ThrowIfAny();
  return std::move(*result);
}

// Runs `call` once under the library lock without the GIL, as one attempt
// whose waits give up at once: for calls that never wait for long (closing
// files) or that report a wait that gave up themselves.
template <typename F>
auto Locked(F&& call) -> decltype(call()) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> hold(LibraryMutex());
  const SingleAttempt single;
  return call();
}

}  // namespace zebpy

#endif  // ZEB_PYTHON_LIBRARY_H_
