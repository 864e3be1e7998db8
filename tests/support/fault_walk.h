// The fault walk: a whole operation (a scenario) run again and again under
// the instrumented platform, with the failure point moved over every call
// that the operation makes in a clean run, each step on a fresh board in a
// child process (the test program started again). After each step it
// checks:
//   - the child neither crashed nor hung (retry waits are counted, not
//     slept; a run that waits without end is stopped at kHangDelays);
//   - no lock or sharing mode is left held: while the child is still alive,
//     this process opens every board file and locks all of its bytes;
//   - what the scenario's own check says of the board before and after
//     (each file byte for byte as before or as after, as a rule).
// Each step runs twice: with the default error routine, which ends the
// process as the command does, and with a routine that returns, as a door
// that keeps running does.
//
//   Scenario MyScenario() { ...name, setup, run, check... }
//   const bool kAdded = AddScenarios({&MyScenario});   // at namespace scope
//   TEST(MyWalk, Transient) {
//     const WalkReport r = Walk(MyScenario(), FaultClass::kTransientAnyCall);
//     ...r.clean_run empty, r.injected == r.points, r.broken empty...
//   }
//
// Each walk gives one summary line ("[walk] NAME | CLASS | N steps, ...")
// with the outcomes it saw and the accepted outcomes that a check tagged
// (kTornInPlace, ...), for the test to print so that they stay in sight.
#ifndef ZEB_TESTS_SUPPORT_FAULT_WALK_H_
#define ZEB_TESTS_SUPPORT_FAULT_WALK_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/instrumented_platform.h"

namespace zeb::test {

// --- Board trees

// Every file (with its bytes) and directory (no bytes) under a root, by
// relative name with forward slashes.
using Tree = std::map<std::string, std::optional<Bytes>>;
Tree Snapshot(const std::filesystem::path& root);

// The files (and directories) that differ between two snapshots, except
// those named in `allowed`, as " removed X; changed Y; created Z;" ("" when
// none).
std::string TreeDiff(const Tree& before, const Tree& after, const std::set<std::string>& allowed);

// The bytes of a file in a snapshot; null when it is not there or is a
// directory.
const Bytes* FileIn(const Tree& tree, const std::string& name);

// True when `now` is `was` with the first part of [start, end) replaced by
// `after`'s bytes and nothing else changed: what a write that the OS cut
// short in the middle of a record leaves behind.
bool CutShortWrite(const Bytes& was, const Bytes& after, const Bytes& now, std::size_t start, std::size_t end);

// --- Lock probe

// Opens every file under root and tries to lock all of its bytes: "" when
// nothing is held, else what is (an open refused: a sharing mode; a lock
// refused: a record or whole-file lock, with its first locked byte).
std::string ProbeLocks(const std::filesystem::path& root);
// The same from another process: 0 when it found nothing held, 1 when it did.
int ProbeLocksInAnotherProcess(const std::filesystem::path& root);

// --- Steps and scenarios

enum class ErrorMode {
  kCommand,  // the default error routine: message, exit code 1
  kDoor,     // a routine that keeps the message and returns
};

struct StepSpec {
  Fault fault;
  unsigned lift_after = 0;  // disarm the fault at this wait (0: never)
  ErrorMode mode = ErrorMode::kCommand;
  bool must_succeed = false;  // no lasting fault: the operation must do its work
  std::string Describe() const;
};

// Every call from the Nth on fails, for good: the one kind of fault under
// which a step back (putting old bytes back, taking an entry back out) can
// be refused as well.
bool Lasting(const StepSpec& spec);

// One platform call of a step's run, as its child reported it.
struct StepCall {
  Call kind = Call::kAny;
  bool failed = false;
  std::string text;  // PlatformCall::Text()
};

struct StepResult {
  bool returned = false;  // the run came back and reported its result
  int result = 0;         // what it returned
  int exit_code = -1;     // the child's: exit code, or 128 + signal
  bool hung = false;
  unsigned delays = 0;
  unsigned failures = 0;
  std::string out;
  std::string err;
  std::vector<std::string> messages;  // what a returning error routine was given
  std::vector<StepCall> trace;        // only for a walk's clean run
  std::string locks;                  // what ProbeLocks found while the child was alive
};

// "result N", "exit N" or "hung".
std::string Outcome(const StepResult& r);

struct Scenario {
  std::string name;
  // Builds the board under root.
  std::function<void(const std::filesystem::path& root)> setup;
  // The operation, in the child, with the instrumented platform installed.
  std::function<int(const std::filesystem::path& root)> run;
  // The exit code of a child whose run returned `result`, under the default
  // error routine (the child then ends through exit(), as a program does).
  std::function<int(int result)> exit_code = [](int) { return 0; };
  // True when the operation waits out a record lock refused for longer than
  // a minute (record transfers do; text streams, copies and chat give up).
  bool waits_out_refused_locks = false;
  // "" when everything held, else what did not; may add one of the tags
  // below for an outcome it accepts but that the walk is to count.
  std::function<std::string(const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec)> check;
};

// The scenarios a step's child can be asked for by name. A test program
// adds its own at static initialisation, so that the child, the same
// program started again, has them too. Gives true.
bool AddScenarios(std::initializer_list<Scenario (*)()> makers);

// Outcomes that a check accepts but that the walk counts and reports.
inline constexpr char kTornInPlace[] = "[torn in place]";
inline constexpr char kEmptySlotKeptBytes[] = "[empty slot kept bytes]";
inline constexpr char kSlotLeftMarked[] = "[slot left marked]";
inline constexpr char kEntryInTwoSlots[] = "[entry in two slots]";
inline constexpr char kBothNames[] = "[both names]";

// --- Walks

// The fault classes. Each expands into one step per failure point and per
// error routine.
enum class FaultClass {
  kTransientAnyCall,   // one call fails, every error but kBusy
  kPersistentAnyCall,  // every call from the Nth on fails
  kPersistentOneKind,  // every call of one kind from its Nth on: a full disk for writes, EIO else
  kBusyTransient,      // one open refused (sharing violation) or one lock refused
  kBusyUntilLifted,    // opens or locks refused until another node lets go, within a minute
  kBusyBeyondAMinute,  // locks refused for more than two minutes, then let go
  kShortWrite,         // a write moves half its bytes, then the disk is full
  kUnlockKeepsLock,    // an unlock fails and the range stays locked
  kUnlocksKeepLocks,   // every unlock from the Nth on fails, the ranges staying locked
};
inline constexpr FaultClass kAllFaultClasses[] = {
    FaultClass::kTransientAnyCall, FaultClass::kPersistentAnyCall, FaultClass::kPersistentOneKind,
    FaultClass::kBusyTransient,    FaultClass::kBusyUntilLifted,   FaultClass::kBusyBeyondAMinute,
    FaultClass::kShortWrite,       FaultClass::kUnlockKeepsLock,   FaultClass::kUnlocksKeepLocks,
};

// A test name for a class ("TransientAnyCall", ...).
std::string FaultClassTestName(FaultClass c);

// What a walk found.
struct WalkReport {
  std::string clean_run;            // what the clean run broke ("" when it held)
  bool traced = false;              // the clean run made platform calls
  unsigned points = 0;              // steps run
  unsigned injected = 0;            // steps in which the fault was met at least once
  std::vector<std::string> broken;  // each broken step: its fault, the call it hit, what broke
  std::string summary;              // the summary line
};

// Runs one class of faults over a scenario: the clean run first, then,
// when it held and made calls, one step per fault of the class.
WalkReport Walk(const Scenario& scenario, FaultClass c);

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_FAULT_WALK_H_
