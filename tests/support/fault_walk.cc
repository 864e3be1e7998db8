// The fault walk engine: steps run in child processes under the
// instrumented platform, their reports, the checks every step must pass,
// the fault classes and the summary line of each walk.
#include "support/fault_walk.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <zebapi.h>

#include "support/child.h"
#include "support/delay.h"
#include "support/error_routine.h"
#include "support/internals.h"

namespace zeb::test {

namespace fs = std::filesystem;
using zeb::platform::Native;

namespace {

#ifdef _WIN32
namespace layer = zeb::platform::win32;
#else
namespace layer = zeb::platform::posix;
#endif

// Far beyond what any bounded run waits: every open of a run refused for its
// whole minute, twice over, is a few thousand waits.
constexpr unsigned kHangDelays = 20000;
// A lock holder or sharing conflict that goes away within one call's minute
// of retries, and one that stays for more than two minutes (a record lock
// refused that long is waited out across reopens by record transfers).
constexpr unsigned kLiftWithinAMinute = 30;
constexpr unsigned kLiftAfterTwoMinutes = 130;
constexpr int kStepTimeoutMs = 60000;

// A whole file in one read: snapshots take in a 4 MB index twice a step.
Bytes ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

}  // namespace

// --- Board trees -------------------------------------------------------------

Tree Snapshot(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    tree[name] = entry.is_directory() ? std::nullopt : std::optional<Bytes>(ReadWhole(entry.path()));
  }
  return tree;
}

// The files (and directories) that differ between two snapshots, except
// those named in `allowed`.
std::string TreeDiff(const Tree& before, const Tree& after, const std::set<std::string>& allowed) {
  std::string text;
  for (const auto& [name, content] : before) {
    if (allowed.count(name) != 0) continue;
    auto it = after.find(name);
    if (it == after.end()) {
      text += " removed " + name + ";";
    } else if (it->second != content) {
      text += " changed " + name + ";";
    }
  }
  for (const auto& [name, content] : after) {
    if (allowed.count(name) == 0 && before.count(name) == 0) text += " created " + name + ";";
  }
  return text;
}

const Bytes* FileIn(const Tree& tree, const std::string& name) {
  auto it = tree.find(name);
  return it == tree.end() || !it->second ? nullptr : &*it->second;
}

// True when `now` is `was` with the first part of [start, end) replaced by
// `after`'s bytes and nothing else changed: what a write that the OS cut
// short in the middle of a record leaves behind (the failure is reported
// only after part of the bytes went out). Nothing else may differ.
bool CutShortWrite(const Bytes& was, const Bytes& after, const Bytes& now, std::size_t start, std::size_t end) {
  if (now.size() != was.size() || after.size() != was.size() || end > was.size()) return false;
  for (std::size_t i = 0; i < start; ++i) {
    if (now[i] != was[i]) return false;
  }
  for (std::size_t i = end; i < now.size(); ++i) {
    if (now[i] != was[i]) return false;
  }
  std::size_t cut = start;
  while (cut < end && now[cut] == after[cut]) ++cut;
  for (std::size_t i = cut; i < end; ++i) {
    if (now[i] != was[i]) return false;
  }
  return true;
}

// --- Lock probe ----------------------------------------------------------------

// Opens every file under root (another process than the one under test) and
// tries to lock all of its bytes. An open refused means that a sharing mode
// is still held; a refused lock that a record or whole-file lock is.
std::string ProbeLocks(const fs::path& root) {
  zeb::platform::Platform& os = Native();
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    std::FILE* stream = nullptr;
    const Error opened = os.Open(path.c_str(), "rb", zeb::platform::kShareDenyNone, &stream);
    if (opened != Error::kNone) {
      found += " cannot open " + path + " (" + ErrorName(opened) + ");";
      continue;
    }
    const uint32_t limit = zeb::platform::kLockLimit;
    const Error locked = os.Lock(stream, 0, limit);
    if (locked == Error::kNone) {
      os.Unlock(stream, 0, limit);
    } else {
      // The first locked byte: the shortest prefix that cannot be locked.
      uint32_t lo = 1;
      uint32_t hi = limit;
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (os.Lock(stream, 0, mid) == Error::kNone) {
          os.Unlock(stream, 0, mid);
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      found += " byte " + std::to_string(lo - 1) + " of " + path + " locked (" + ErrorName(locked) + ");";
    }
    os.Close(stream);
  }
  return found;
}

// The probe from another process: 0 when it found nothing held under
// args[0], 1 when it did, 2 when it was not given one directory.
ZEB_CHILD_BODY(ProbeLocksElsewhere) {
  if (args.size() != 1) return 2;
  return ProbeLocks(args[0]).empty() ? 0 : 1;
}

int ProbeLocksInAnotherProcess(const fs::path& root) {
  Child probe("ProbeLocksElsewhere", {root.string()});
  return probe.Join();
}

// --- One step: a run in a child process ---------------------------------------------

std::string StepSpec::Describe() const {
  std::string text = fault.nth == 0 ? std::string("no fault") : fault.Describe();
  if (lift_after != 0) text += ", lifted at wait " + std::to_string(lift_after);
  text += mode == ErrorMode::kCommand ? " [default error routine]" : " [returning error routine]";
  return text;
}

bool Lasting(const StepSpec& spec) { return spec.fault.persistent && spec.lift_after == 0; }

std::string Outcome(const StepResult& r) {
  if (r.hung) return "hung";
  if (r.returned) return "result " + std::to_string(r.result);
  return "exit " + std::to_string(r.exit_code);
}

namespace {

std::vector<Scenario (*)()>& Makers() {
  static std::vector<Scenario (*)()> makers;
  return makers;
}

// The scenario of that name: a step's child is given names and numbers, not
// functions, and builds the scenario again.
Scenario ScenarioNamed(const std::string& name) {
  for (Scenario (*make)() : Makers()) {
    Scenario s = make();
    if (s.name == name) return s;
  }
  throw std::runtime_error("no scenario " + name);
}

// The child's side of a step. Plain globals: the delay routine, the error
// routine and the exit handler are plain function pointers.
struct ChildState {
  InstrumentedPlatform* faults = nullptr;
  ScopedDelayCounter* delays = nullptr;
  std::string report_path;
  bool trace = false;
  bool reported = false;
  bool returned = false;
  int result = 0;
};
ChildState* g_child = nullptr;

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n') ? ' ' : c;
  return out;
}

void WriteReport() {
  ChildState& s = *g_child;
  if (s.reported) return;
  s.reported = true;
  std::FILE* f = std::fopen(s.report_path.c_str(), "wb");
  if (f == nullptr) return;
  if (s.returned) std::fprintf(f, "result %d\n", s.result);
  std::fprintf(f, "delays %u\n", s.delays != nullptr ? s.delays->count() : 0u);
  std::fprintf(f, "failures %u\n", s.faults->failures());
  for (const ErrorCall& m : KeptErrors()) std::fprintf(f, "message %s\n", Escape(m.message).c_str());
  if (s.trace) {
    for (const PlatformCall& c : s.faults->calls()) {
      std::fprintf(f, "call %d %d %s\n", static_cast<int>(c.kind), c.failed ? 1 : 0, Escape(c.Text()).c_str());
    }
  }
  std::fclose(f);
}

void ReportAtExit() {
  if (g_child != nullptr) WriteReport();
}

void ReadReport(const fs::path& path, StepResult* r) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "result") {
      words >> r->result;
      r->returned = true;
    } else if (key == "delays") {
      words >> r->delays;
    } else if (key == "failures") {
      words >> r->failures;
    } else if (key == "message") {
      r->messages.push_back(line.substr(8));
    } else if (key == "call") {
      int kind = 0;
      int failed = 0;
      words >> kind >> failed;
      std::string text;
      std::getline(words, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      r->trace.push_back(StepCall{static_cast<Call>(kind), failed != 0, text});
    }
  }
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifndef _WIN32
// Steps write and snapshot whole boards (a 4 MB index among them): on a
// memory file system when there is one. A TMPDIR that is set wins. (The
// children inherit it, though they make no directories of their own.)
[[maybe_unused]] const bool kStepsOnTmpfs = [] {
  if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 0);
  return true;
}();
#endif

// What a step's child is told: the scenario, the fault, the error routine,
// whether to trace, the board and where to put its output and report.
ChildArgs StepArgs(const Scenario& scenario, const StepSpec& spec, bool trace, const fs::path& root,
                   const fs::path& side) {
  const Fault& f = spec.fault;
  return {scenario.name,
          std::to_string(static_cast<int>(f.kind)),
          std::to_string(f.nth),
          std::to_string(static_cast<int>(f.error)),
          f.persistent ? "1" : "0",
          f.short_transfer ? "1" : "0",
          f.keep_lock ? "1" : "0",
          std::to_string(spec.lift_after),
          spec.mode == ErrorMode::kDoor ? "door" : "command",
          trace ? "1" : "0",
          root.string(),
          side.string()};
}

// A step's child: the operation under the instrumented platform, its output in
// side/out and side/err, its report in side/report. Under the default error
// routine it ends through exit(), as the command does, so that the library's
// exit handler runs; otherwise it ends as a door that keeps running would be
// seen from outside, without one. Codes 120 and 121: the arguments or the
// output files could not be had.
ZEB_CHILD_BODY(FaultStep) {
  if (args.size() != 12) return 120;
  const Scenario scenario = ScenarioNamed(args[0]);
  StepSpec spec;
  spec.fault.kind = static_cast<Call>(std::stoi(args[1]));
  spec.fault.nth = static_cast<unsigned>(std::stoul(args[2]));
  spec.fault.error = static_cast<Error>(std::stoi(args[3]));
  spec.fault.persistent = args[4] == "1";
  spec.fault.short_transfer = args[5] == "1";
  spec.fault.keep_lock = args[6] == "1";
  spec.lift_after = static_cast<unsigned>(std::stoul(args[7]));
  spec.mode = args[8] == "door" ? ErrorMode::kDoor : ErrorMode::kCommand;
  const bool trace = args[9] == "1";
  const fs::path root = args[10];
  const fs::path side = args[11];
  // Binary: the checks compare what the run printed, and Windows' text
  // mode would add a \r before every \n.
  if (std::freopen((side / "out").string().c_str(), "wb", stdout) == nullptr) return 121;
  if (std::freopen((side / "err").string().c_str(), "wb", stderr) == nullptr) return 121;

  // Made on the heap and never freed: exit() may come from inside the run
  // (the default error routine), and the report is written at exit.
  auto* state = new ChildState;
  g_child = state;
  state->report_path = (side / "report").string();
  state->trace = trace;
  state->faults = new InstrumentedPlatform;
  zeb::platform::Install(state->faults);
  state->faults->Arm(spec.fault);
  state->delays = new ScopedDelayCounter([spec](unsigned call, unsigned) {
    if (spec.lift_after != 0 && call == spec.lift_after) g_child->faults->Disarm();
    if (call >= kHangDelays) {
      WriteReport();
      std::fflush(nullptr);
      std::_Exit(97);
    }
  });
  if (spec.mode == ErrorMode::kDoor) ZebErrorRoutine = &KeepingErrorRoutine;
  std::atexit(&ReportAtExit);

  state->result = scenario.run(root);
  state->returned = true;
  std::fflush(stdout);
  std::fflush(stderr);
  WriteReport();
  pipe.Signal();
  pipe.Wait();
  if (spec.mode == ErrorMode::kCommand) std::exit(scenario.exit_code(state->result));
  return 0;
}

StepResult RunStep(const Scenario& scenario, const StepSpec& spec, bool trace, Tree* before, Tree* after) {
  TempDir dir("zf");
  const fs::path root = dir.path() / "b";
  const fs::path side = dir.path() / "s";
  fs::create_directories(root);
  fs::create_directories(side);
  scenario.setup(root);
  *before = Snapshot(root);

  const auto started = std::chrono::steady_clock::now();
  Child child("FaultStep", StepArgs(scenario, spec, trace, root, side));

  StepResult r;
  if (child.WaitReady(kStepTimeoutMs)) {
    r.locks = ProbeLocks(root);
    child.Release();
  } else if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kStepTimeoutMs)) {
    r.hung = true;
    child.Kill();
  }
  r.exit_code = child.Join();
  ReadReport(side / "report", &r);
  r.out = ReadText(side / "out");
  r.err = ReadText(side / "err");
  if (r.exit_code == 97) r.hung = true;
  *after = Snapshot(root);
  return r;
}

// What every step must show, whatever the operation: no crash, no hang, no
// lock left, an exit code that follows from the run.
std::string CommonChecks(const Scenario& scenario, const StepResult& r, const StepSpec& spec) {
  std::string broken;
  if (r.hung) broken += " hung (" + std::to_string(r.delays) + " waits);";
  if (r.exit_code >= 128 || r.exit_code < 0) broken += " crashed (" + std::to_string(r.exit_code) + ");";
  if (!r.locks.empty()) broken += " left held:" + r.locks;
  if (spec.mode == ErrorMode::kCommand) {
    if (r.returned && r.exit_code != scenario.exit_code(r.result)) {
      broken +=
          " exit code " + std::to_string(r.exit_code) + " after a run that gave " + std::to_string(r.result) + ";";
    }
    if (!r.returned && !r.hung && r.exit_code < 128) {
      // Only the default error routine ends a run early: code 1, its message.
      if (r.exit_code != 1 || r.out.rfind("Unable to open: ", 0) != 0) {
        broken += " ended early with " + std::to_string(r.exit_code) + " and output \"" + r.out + "\";";
      }
    }
  } else {
    if (!r.returned && !r.hung) broken += " the run did not return (exit " + std::to_string(r.exit_code) + ");";
    for (const std::string& m : r.messages) {
      if (m.rfind("Unable to open: ", 0) != 0) broken += " error routine got \"" + m + "\";";
    }
  }
  return broken;
}

// --- Walks --------------------------------------------------------------------

struct WalkSummary {
  unsigned points = 0;
  unsigned torn = 0;
  unsigned empty_slot_kept_bytes = 0;
  unsigned slot_left_marked = 0;
  unsigned entry_in_two_slots = 0;
  unsigned both_names = 0;
  std::map<std::string, unsigned> outcomes;  // "result 0", "exit 1", ...
  unsigned max_delays = 0;
  unsigned injected = 0;  // steps in which the fault was met at least once
  std::vector<std::string> broken;
};

// The call of the clean run that a fault hits first, for messages.
std::string FirstFailedCall(const std::vector<StepCall>& trace, const Fault& fault) {
  unsigned seen = 0;
  for (const StepCall& c : trace) {
    if (fault.kind != Call::kAny && c.kind != fault.kind) continue;
    if (++seen == fault.nth) return " (" + c.text + ")";
  }
  return "";
}

void RunWalk(const Scenario& scenario, const std::vector<StepCall>& trace, const std::vector<StepSpec>& specs,
             WalkSummary* summary) {
  for (const StepSpec& spec : specs) {
    Tree before;
    Tree after;
    const StepResult r = RunStep(scenario, spec, false, &before, &after);
    ++summary->points;
    ++summary->outcomes[Outcome(r)];
    summary->max_delays = std::max(summary->max_delays, r.delays);
    if (r.failures > 0) ++summary->injected;
    std::string broken = CommonChecks(scenario, r, spec);
    broken += scenario.check(before, after, r, spec);
    for (const auto& [tag, counter] : {std::pair<std::string, unsigned*>{kTornInPlace, &summary->torn},
                                       {kEmptySlotKeptBytes, &summary->empty_slot_kept_bytes},
                                       {kSlotLeftMarked, &summary->slot_left_marked},
                                       {kEntryInTwoSlots, &summary->entry_in_two_slots},
                                       {kBothNames, &summary->both_names}}) {
      const std::size_t at = broken.find(tag);
      if (at == std::string::npos) continue;
      broken.erase(at, tag.size());
      ++*counter;
    }
    if (!broken.empty()) {
      summary->broken.push_back(spec.Describe() + FirstFailedCall(trace, spec.fault) + ":" + broken);
    }
  }
}

// The calls of one clean run, in order.
std::vector<StepCall> CleanTrace(const Scenario& scenario, std::string* problems) {
  Tree before;
  Tree after;
  StepSpec clean;
  clean.mode = ErrorMode::kDoor;
  clean.must_succeed = true;
  const StepResult r = RunStep(scenario, clean, true, &before, &after);
  *problems = CommonChecks(scenario, r, clean) + scenario.check(before, after, r, clean);
  return r.trace;
}

unsigned CountOf(const std::vector<StepCall>& trace, Call kind) {
  unsigned n = 0;
  for (const StepCall& c : trace) n += (kind == Call::kAny || c.kind == kind) ? 1 : 0;
  return n;
}

std::set<Call> KindsIn(const std::vector<StepCall>& trace) {
  std::set<Call> kinds;
  for (const StepCall& c : trace) kinds.insert(c.kind);
  return kinds;
}

bool IsWrite(Call kind) { return kind == Call::kWrite || kind == Call::kWriteAt || kind == Call::kFlush; }

const char* ClassName(FaultClass c) {
  switch (c) {
    case FaultClass::kTransientAnyCall:
      return "transient error on any call";
    case FaultClass::kPersistentAnyCall:
      return "persistent error from any call on";
    case FaultClass::kPersistentOneKind:
      return "persistent error on one kind of call";
    case FaultClass::kBusyTransient:
      return "one sharing violation / refused lock";
    case FaultClass::kBusyUntilLifted:
      return "sharing violations / refused locks for 30 waits";
    case FaultClass::kBusyBeyondAMinute:
      return "refused locks for 130 waits";
    case FaultClass::kShortWrite:
      return "short write, then full disk";
    case FaultClass::kUnlockKeepsLock:
      return "failed unlock that keeps the lock";
    case FaultClass::kUnlocksKeepLocks:
      return "every unlock from one on fails and keeps its lock";
  }
  return "?";
}

const Error kHardErrors[] = {Error::kIo, Error::kNoSpace, Error::kAccess, Error::kTooLarge};

std::vector<StepSpec> Plans(const Scenario& scenario, const std::vector<StepCall>& trace, FaultClass c) {
  std::vector<Fault> faults;
  const unsigned total = CountOf(trace, Call::kAny);
  switch (c) {
    case FaultClass::kTransientAnyCall:
    case FaultClass::kPersistentAnyCall:
      for (Error e : kHardErrors) {
        for (unsigned n = 1; n <= total; ++n) {
          faults.push_back(c == FaultClass::kTransientAnyCall ? Fault::Nth(Call::kAny, n, e)
                                                              : Fault::From(Call::kAny, n, e));
        }
      }
      break;
    case FaultClass::kPersistentOneKind:
      for (Call kind : KindsIn(trace)) {
        const std::vector<Error> errors =
            IsWrite(kind) ? std::vector<Error>{Error::kNoSpace, Error::kTooLarge} : std::vector<Error>{Error::kIo};
        for (Error e : errors) {
          for (unsigned n = 1; n <= CountOf(trace, kind); ++n) faults.push_back(Fault::From(kind, n, e));
        }
      }
      break;
    case FaultClass::kBusyTransient:
    case FaultClass::kBusyUntilLifted:
      for (Call kind : {Call::kOpen, Call::kLock}) {
        for (unsigned n = 1; n <= CountOf(trace, kind); ++n) {
          faults.push_back(c == FaultClass::kBusyTransient ? Fault::Nth(kind, n, Error::kBusy)
                                                           : Fault::From(kind, n, Error::kBusy));
        }
      }
      break;
    case FaultClass::kBusyBeyondAMinute:
      for (unsigned n = 1; n <= CountOf(trace, Call::kLock); ++n)
        faults.push_back(Fault::From(Call::kLock, n, Error::kBusy));
      break;
    case FaultClass::kShortWrite:
      for (Call kind : {Call::kWrite, Call::kWriteAt}) {
        for (unsigned n = 1; n <= CountOf(trace, kind); ++n) {
          Fault f = Fault::Nth(kind, n, Error::kNoSpace);
          f.short_transfer = true;
          faults.push_back(f);
        }
      }
      break;
    case FaultClass::kUnlockKeepsLock:
    case FaultClass::kUnlocksKeepLocks:
      for (unsigned n = 1; n <= CountOf(trace, Call::kUnlock); ++n) {
        Fault f = c == FaultClass::kUnlockKeepsLock ? Fault::Nth(Call::kUnlock, n, Error::kIo)
                                                    : Fault::From(Call::kUnlock, n, Error::kIo);
        f.keep_lock = true;
        faults.push_back(f);
      }
      break;
  }
  std::vector<StepSpec> specs;
  for (const Fault& f : faults) {
    for (ErrorMode mode : {ErrorMode::kCommand, ErrorMode::kDoor}) {
      StepSpec spec;
      spec.fault = f;
      spec.mode = mode;
      if (c == FaultClass::kBusyTransient || c == FaultClass::kBusyUntilLifted) {
        spec.lift_after = c == FaultClass::kBusyUntilLifted ? kLiftWithinAMinute : 0;
        spec.must_succeed = true;
      }
      // An unlock refused once is tried again; one refused for good is
      // cleared by a fresh open of the file, or goes with the close of a
      // stream the operation opened itself. Either way no lock may be left
      // while the run's files are still open, and the work is done.
      if (c == FaultClass::kUnlockKeepsLock || c == FaultClass::kUnlocksKeepLocks) spec.must_succeed = true;
      if (c == FaultClass::kBusyBeyondAMinute) {
        spec.lift_after = kLiftAfterTwoMinutes;
        spec.must_succeed = scenario.waits_out_refused_locks;
      }
      specs.push_back(spec);
    }
  }
  return specs;
}

std::string FormatSummary(const std::string& scenario, FaultClass c, const WalkSummary& s) {
  std::ostringstream text;
  text << "[walk] " << scenario << " | " << ClassName(c) << " | " << s.points << " steps, fault met in " << s.injected
       << " | max waits " << s.max_delays << " |";
  if (s.torn != 0) {
    text << " a record overwritten in place torn by the cut x" << s.torn
         << " (no full disk cuts an overwrite short on ordinary file systems; an I/O error or a crash can);";
  }
  if (s.empty_slot_kept_bytes != 0) {
    text << " lasting fault: an empty slot kept an entry's bytes 1-64 (reads as empty) x" << s.empty_slot_kept_bytes
         << ";";
  }
  if (s.slot_left_marked != 0) {
    text << " lasting fault: a slot left with the overwrite mark (matches no name) x" << s.slot_left_marked << ";";
  }
  if (s.entry_in_two_slots != 0) {
    text << " lasting fault: an entry moved back left in two slots x" << s.entry_in_two_slots << ";";
  }
  if (s.both_names != 0) text << " lasting fault: both names, the new entry not taken back x" << s.both_names << ";";
  for (const auto& [outcome, n] : s.outcomes) text << " " << outcome << " x" << n << ";";
  return text.str();
}

}  // namespace

bool AddScenarios(std::initializer_list<Scenario (*)()> makers) {
  Makers().insert(Makers().end(), makers.begin(), makers.end());
  return true;
}

std::string FaultClassTestName(FaultClass c) {
  switch (c) {
    case FaultClass::kTransientAnyCall:
      return "TransientAnyCall";
    case FaultClass::kPersistentAnyCall:
      return "PersistentAnyCall";
    case FaultClass::kPersistentOneKind:
      return "PersistentOneKind";
    case FaultClass::kBusyTransient:
      return "BusyOnce";
    case FaultClass::kBusyUntilLifted:
      return "BusyForHalfAMinute";
    case FaultClass::kBusyBeyondAMinute:
      return "BusyForTwoMinutes";
    case FaultClass::kShortWrite:
      return "ShortWrite";
    case FaultClass::kUnlockKeepsLock:
      return "UnlockKeepsLock";
    case FaultClass::kUnlocksKeepLocks:
      return "UnlocksKeepLocks";
  }
  return "Unknown";
}

WalkReport Walk(const Scenario& scenario, FaultClass c) {
  WalkReport report;
  const std::vector<StepCall> trace = CleanTrace(scenario, &report.clean_run);
  report.traced = !trace.empty();
  if (!report.clean_run.empty() || !report.traced) return report;
  const std::vector<StepSpec> specs = Plans(scenario, trace, c);
  WalkSummary summary;
  RunWalk(scenario, trace, specs, &summary);
  report.points = summary.points;
  report.injected = summary.injected;
  report.broken = summary.broken;
  report.summary = FormatSummary(scenario.name, c, summary);
  return report;
}

}  // namespace zeb::test
