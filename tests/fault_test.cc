// Fault injection: whole operations run under a platform layer that fails
// one chosen call (or every call from a chosen one on) with a full disk, an
// I/O error, a refused permission, a file-size limit, a sharing violation or
// a refused lock. The walks move the failure point over every call that the
// operation makes in a clean run, each step on a fresh board in a child
// process (this program started again), and check after each step:
//   - the child neither crashed nor hung (retry waits are counted, not slept;
//     a run that waits without end is stopped at kHangDelays);
//   - no lock or sharing mode is left held: while the child is still alive,
//     this process opens every board file and locks all of its bytes;
//   - no record is torn and nothing half-done is left: each file the
//     operation may change is byte for byte as before or as after, matching
//     what the operation reported, and every other file and directory of the
//     board is untouched.
// Each walk runs twice: with the default error routine, which ends the
// process as the command does, and with a routine that returns, as a door
// that keeps running does (the library must then leave nothing locked).
//
// A write that lengthens a file and is cut short is taken back, an index
// slot is written so that a cut leaves it as it was, a rename stopped
// half-way is undone, and an unlock the OS refuses is tried again (and
// cleared by a fresh open when it stays refused), so every walk requires the
// files exactly as before or as after. A few outcomes that nothing can take
// back are accepted, and counted in each walk's summary line so that they
// stay in sight:
//   - a record overwritten in place and cut short (the short-write class):
//     the old file with a prefix of the new record, nothing else. A full
//     disk cannot cut such a write short on ordinary file systems (its
//     blocks exist already); an I/O error or a crash can.
//   - under a lasting fault (every call from the Nth on fails), what the
//     index leaves when the fault refuses the write that would take a step
//     back: an empty slot holding the rest of an entry whose first byte
//     never followed (it reads as empty), a slot left with the mark of an
//     overwrite (it matches no name), an entry moved back left in two slots,
//     both names after a rename whose new entry could not be taken back.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zebapi.h>

#ifdef _WIN32
#include "../lib/platform/win32_internal.h"
#else
#include "../lib/platform/posix_internal.h"
#endif
#include "rankit.h"
#include "support/board_fixture.h"
#include "support/index_slots.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/fault_platform.h"
#include "support/open_streams.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zeb::platform::FileStamp;
using zeb::platform::Native;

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

// --- Board trees -------------------------------------------------------------

using Tree = std::map<std::string, std::optional<Bytes>>;

// A whole file in one read: snapshots take in a 4 MB index twice a step.
Bytes ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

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

// True when `now` is `was` but for bytes 1-64 of `slot`, whose Name[0] is
// still 0: an entry whose first byte never followed the rest. The slot reads
// as empty, as it did.
bool OnlyRestOfEmptySlotDiffers(const Bytes& was, const Bytes& now, int32_t slot) {
  const std::size_t base = static_cast<std::size_t>(slot - 1) * 65;
  if (now.size() != was.size() || now.size() < base + 65 || was[base] != 0 || now[base] != 0) return false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if ((i <= base || i >= base + 65) && now[i] != was[i]) return false;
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
    const uint32_t limit = layer::kLockLimit;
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

enum class ErrorMode {
  kCommand,  // the default error routine: message, exit code 1
  kDoor,     // a routine that keeps the message and returns
};

struct StepSpec {
  Fault fault;
  unsigned lift_after = 0;  // disarm the fault at this wait (0: never)
  ErrorMode mode = ErrorMode::kCommand;
  bool must_succeed = false;  // no lasting fault: the operation must do its work
  std::string Describe() const {
    std::string text = fault.nth == 0 ? std::string("no fault") : fault.Describe();
    if (lift_after != 0) text += ", lifted at wait " + std::to_string(lift_after);
    text += mode == ErrorMode::kCommand ? " [default error routine]" : " [returning error routine]";
    return text;
  }
};

// Every call from the Nth on fails, for good: the one kind of fault under
// which a step back (putting old bytes back, taking an entry back out) can
// be refused as well.
bool Lasting(const StepSpec& spec) { return spec.fault.persistent && spec.lift_after == 0; }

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
  std::vector<CallRecord> trace;
  std::string locks;  // what ProbeLocks found while the child was alive
};

struct Scenario {
  std::string name;
  // Builds the board under root.
  std::function<void(const fs::path& root)> setup;
  // The operation, in the child, with the faulty platform installed.
  std::function<int(const fs::path& root)> run;
  // The exit code of a child whose run returned `result`, under the default
  // error routine (the child then ends through exit(), as a program does).
  std::function<int(int result)> exit_code = [](int) { return 0; };
  // True when the operation waits out a record lock refused for longer than
  // a minute (record transfers do; text streams, copies and chat give up).
  bool waits_out_refused_locks = false;
  // "" when everything held, else what did not.
  std::function<std::string(const Tree& before, const Tree& after, const StepResult& r,
                            const StepSpec& spec)>
      check;
};

// The scenario of that name: a step's child is given names and numbers, not
// functions, and builds the scenario again.
Scenario ScenarioNamed(const std::string& name);

// The child's side of a step. Plain globals: the delay routine, the error
// routine and the exit handler are plain function pointers.
struct ChildState {
  FaultPlatform* faults = nullptr;
  ScopedDelayCounter* delays = nullptr;
  std::string report_path;
  bool trace = false;
  bool reported = false;
  bool returned = false;
  int result = 0;
  std::vector<std::string> messages;
};
ChildState* g_child = nullptr;

void RecordingErrorRoutine(const char* format, ...) {
  char text[1024];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g_child != nullptr) g_child->messages.push_back(text);
}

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
  for (const std::string& m : s.messages) std::fprintf(f, "message %s\n", Escape(m).c_str());
  if (s.trace) {
    for (const CallRecord& c : s.faults->trace()) {
      std::fprintf(f, "call %d %d %s\n", static_cast<int>(c.kind), c.failed ? 1 : 0, Escape(c.detail).c_str());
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
      std::string detail;
      std::getline(words, detail);
      if (!detail.empty() && detail[0] == ' ') detail.erase(0, 1);
      r->trace.push_back(CallRecord{static_cast<Call>(kind), failed != 0, detail});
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
const bool kStepsOnTmpfs = [] {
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

// A step's child: the operation under the faulty platform, its output in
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
  state->faults = new FaultPlatform;
  state->faults->EnableTrace(trace);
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
  if (spec.mode == ErrorMode::kDoor) ZebErrorRoutine = &RecordingErrorRoutine;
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
      broken += " exit code " + std::to_string(r.exit_code) + " after a run that gave " + std::to_string(r.result) + ";";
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

// Outcomes that a check accepts but that the walk counts and reports, so
// that they are seen (see the top of the file).
constexpr char kTornInPlace[] = "[torn in place]";
constexpr char kEmptySlotKeptBytes[] = "[empty slot kept bytes]";
constexpr char kSlotLeftMarked[] = "[slot left marked]";
constexpr char kEntryInTwoSlots[] = "[entry in two slots]";
constexpr char kBothNames[] = "[both names]";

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

std::string Outcome(const StepResult& r) {
  if (r.hung) return "hung";
  if (r.returned) return "result " + std::to_string(r.result);
  return "exit " + std::to_string(r.exit_code);
}

// The call of the clean run that a fault hits first, for messages.
std::string FirstFailedCall(const std::vector<CallRecord>& trace, const Fault& fault) {
  unsigned seen = 0;
  for (const CallRecord& c : trace) {
    if (fault.kind != Call::kAny && c.kind != fault.kind) continue;
    if (++seen == fault.nth) return std::string(" (") + CallName(c.kind) + " " + c.detail + ")";
  }
  return "";
}

void RunWalk(const Scenario& scenario, const std::vector<CallRecord>& trace, const std::vector<StepSpec>& specs,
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
std::vector<CallRecord> CleanTrace(const Scenario& scenario, std::string* problems) {
  Tree before;
  Tree after;
  StepSpec clean;
  clean.mode = ErrorMode::kDoor;
  clean.must_succeed = true;
  const StepResult r = RunStep(scenario, clean, true, &before, &after);
  *problems = CommonChecks(scenario, r, clean) + scenario.check(before, after, r, clean);
  return r.trace;
}

unsigned CountOf(const std::vector<CallRecord>& trace, Call kind) {
  unsigned n = 0;
  for (const CallRecord& c : trace) n += (kind == Call::kAny || c.kind == kind) ? 1 : 0;
  return n;
}

std::set<Call> KindsIn(const std::vector<CallRecord>& trace) {
  std::set<Call> kinds;
  for (const CallRecord& c : trace) kinds.insert(c.kind);
  return kinds;
}

bool IsWrite(Call kind) { return kind == Call::kWrite || kind == Call::kWriteAt || kind == Call::kFlush; }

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

const char* ClassName(FaultClass c) {
  switch (c) {
    case FaultClass::kTransientAnyCall: return "transient error on any call";
    case FaultClass::kPersistentAnyCall: return "persistent error from any call on";
    case FaultClass::kPersistentOneKind: return "persistent error on one kind of call";
    case FaultClass::kBusyTransient: return "one sharing violation / refused lock";
    case FaultClass::kBusyUntilLifted: return "sharing violations / refused locks for 30 waits";
    case FaultClass::kBusyBeyondAMinute: return "refused locks for 130 waits";
    case FaultClass::kShortWrite: return "short write, then full disk";
    case FaultClass::kUnlockKeepsLock: return "failed unlock that keeps the lock";
    case FaultClass::kUnlocksKeepLocks: return "every unlock from one on fails and keeps its lock";
  }
  return "?";
}

const Error kHardErrors[] = {Error::kIo, Error::kNoSpace, Error::kAccess, Error::kTooLarge};

std::vector<StepSpec> Plans(const Scenario& scenario, const std::vector<CallRecord>& trace, FaultClass c) {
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
      for (unsigned n = 1; n <= CountOf(trace, Call::kLock); ++n) faults.push_back(Fault::From(Call::kLock, n, Error::kBusy));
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
  text << "[walk] " << scenario << " | " << ClassName(c) << " | " << s.points << " steps, fault met in "
       << s.injected << " | max waits " << s.max_delays << " |";
  if (s.torn != 0) {
    text << " a record overwritten in place torn by the cut x" << s.torn
         << " (no full disk cuts an overwrite short on ordinary file systems; an I/O error or a crash can);";
  }
  if (s.empty_slot_kept_bytes != 0) {
    text << " lasting fault: an empty slot kept an entry's bytes 1-64 (reads as empty) x" << s.empty_slot_kept_bytes << ";";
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

// Runs one class of faults over a scenario and fails the test with the
// first broken steps.
void WalkClass(const Scenario& scenario, FaultClass c) {
  std::string problems;
  const std::vector<CallRecord> trace = CleanTrace(scenario, &problems);
  ASSERT_EQ(problems, "") << "the clean run of " << scenario.name;
  ASSERT_FALSE(trace.empty());
  const std::vector<StepSpec> specs = Plans(scenario, trace, c);
  WalkSummary summary;
  RunWalk(scenario, trace, specs, &summary);
  std::cout << FormatSummary(scenario.name, c, summary) << "\n";
  // The fault must have been met: a walk whose faults all miss tests nothing.
  EXPECT_EQ(summary.injected, summary.points) << "steps whose fault was never reached";
  std::string first;
  for (std::size_t i = 0; i < summary.broken.size() && i < 8; ++i) first += "\n  " + summary.broken[i];
  EXPECT_TRUE(summary.broken.empty()) << summary.broken.size() << " of " << summary.points
                                      << " steps broke an invariant:" << first;
}

// --- Scenario: rankit's whole run -----------------------------------------------

constexpr int16_t kNewLevel = 77;
constexpr int32_t kDoorUser = 2;

std::string NodeDir(const fs::path& root) { return (root / "n1").string(); }

Bytes Records(std::size_t size, int count, uint8_t seed) {
  Bytes bytes(size * static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((seed + i * 13) % 251 + 1);
  return bytes;
}

std::vector<UserRecord> RankitUsers() {
  std::vector<UserRecord> users;
  for (int n = 1; n <= 3; ++n) {
    UserRecord user;
    user.Pattern(static_cast<uint8_t>(n * 50)).Name("USER " + std::to_string(n)).SecurityLevel(
        static_cast<int16_t>(100 + n));
    users.push_back(user);
  }
  return users;
}

Bytes UsersFile(const std::vector<UserRecord>& users) {
  Bytes file;
  for (const UserRecord& u : users) file.insert(file.end(), u.bytes().begin(), u.bytes().end());
  return file;
}

// USERS.DAT as a successful run leaves it: the door's user at the new
// level, bits 10-79 of BitFields and the reserved area cleared.
Bytes RankitAfter() {
  Bytes file = UsersFile(RankitUsers());
  const std::size_t base = static_cast<std::size_t>(RecordOffset(kDoorUser, layout::kUsersSize));
  PutInt16(file, base + layout::kUsersSecurityLevel, kNewLevel);
  file[base + layout::kUsersBitFields + 1] &= 0x03;
  for (std::size_t i = 2; i < layout::kUsersBitFieldsSize; ++i) file[base + layout::kUsersBitFields + i] = 0;
  for (std::size_t i = 0; i < layout::kUsersReservedDataAreaSize; ++i) {
    file[base + layout::kUsersReservedDataArea + i] = 0;
  }
  return file;
}

void RankitBoard(const fs::path& root) {
  const fs::path node = root / "n1";
  fs::create_directories(node / "MWORK");
  fs::create_directories(node / "NWORK");
  WriteFile(node / "SYSDAT1.DAT", SysDat1Record(1));
  WriteFile(node / "SYSDAT2.DAT", SysDat2Record(node.string() + "/"));
  WriteFile(node / "NWORK" / "DOORS.TMP", DoorsTmpRecord(kDoorUser));
  WriteFile(node / "MWORK" / "USERS.DAT", UsersFile(RankitUsers()));
  // Every file ZebInitialize opens exists, so a run must create nothing.
  WriteFile(node / "MWORK" / "MCONF.DAT", Records(1024, 2, 3));
  WriteFile(node / "MWORK" / "FAREA.DAT", Records(4096, 1, 5));
  WriteFile(node / "MWORK" / "USERS.SPM", Records(13, 6, 7));
  WriteFile(node / "MWORK" / "USERS.SPF", Records(1, 3, 9));
  WriteFile(node / "MWORK" / "USERS.IDX", Records(65, 4, 11));
  WriteFile(node / "MWORK" / "ALIAS.IDX", Records(65, 4, 13));
}

Scenario RankitScenario() {
  Scenario s;
  s.name = "rankit";
  s.setup = RankitBoard;
  s.run = [](const fs::path& root) {
    std::string node = NodeDir(root);
    std::string level = std::to_string(kNewLevel);
    char name[] = "rankit";
    char* argv[] = {name, node.data(), level.data(), nullptr};
    return RankitMain(3, argv);
  };
  s.exit_code = [](int result) { return result; };
  s.waits_out_refused_locks = true;
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const std::string users = "n1/MWORK/USERS.DAT";
    const Bytes* now = FileIn(after, users);
    const Bytes* was = FileIn(before, users);
    const Bytes expected_after = RankitAfter();
    const bool written = r.returned && r.result == 0;
    if (now == nullptr) {
      broken += " USERS.DAT gone;";
    } else if (written && *now != expected_after) {
      broken += " exit 0 but USERS.DAT differs from the expected after-state at" +
                FormatOffsets(DiffOffsets(expected_after, *now)) + ";";
    } else if (!written && was != nullptr && *now != *was) {
      const std::size_t start = static_cast<std::size_t>(RecordOffset(kDoorUser, layout::kUsersSize));
      if (spec.fault.short_transfer && CutShortWrite(*was, expected_after, *now, start, start + layout::kUsersSize)) {
        broken += kTornInPlace;
      } else {
        broken += " run failed (" + Outcome(r) + ") but USERS.DAT changed at " +
                  FormatOffsets(DiffOffsets(*was, *now)) + ";";
      }
    }
    broken += TreeDiff(before, after, {users});
    if (r.returned && r.result != 0 && r.result != 99) {
      // A failed run says why on one line of its own.
      if (r.result < 2 || r.result > 5) broken += " unexpected result " + std::to_string(r.result) + ";";
      if (r.err.rfind("rankit: ", 0) != 0) broken += " no reason given for result " + std::to_string(r.result) + ";";
    }
    if (spec.must_succeed && !written) broken += " failed without a lasting fault;";
    return broken;
  };
  return s;
}

// --- Scenario: a chat getch and putch ---------------------------------------------

constexpr int16_t kChatNode = 2;

Bytes WhosonFile() {
  Bytes file = Records(4096, 3, 17);
  for (int n = 1; n <= 3; ++n) {
    const std::size_t base = static_cast<std::size_t>(RecordOffset(n, 4096));
    PutInt16(file, base + 1089, 5);  // Head
    PutInt16(file, base + 1091, 5);  // Tail
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(base + 1093), file.begin() + static_cast<std::ptrdiff_t>(base + 4096), 0);
  }
  // Node 2's ring holds "xyz" at 5 to 7.
  const std::size_t base = static_cast<std::size_t>(RecordOffset(kChatNode, 4096));
  file[base + 61 + 5] = 'x';
  file[base + 61 + 6] = 'y';
  file[base + 61 + 7] = 'z';
  PutInt16(file, base + 1089, 8);
  return file;
}

void ChatBoard(const fs::path& root) {
  fs::create_directories(root / "n1" / "MWORK");
  WriteFile(root / "n1" / "MWORK" / "WHOSON.DAT", WhosonFile());
}

void UseBoard(const fs::path& root) {
  const std::string node1 = (root / "n1").string() + "/";
  std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
  ZebCheckForShareExe();
}

// A chat operation whose success must show as the one change `after` makes
// to WHOSON.DAT, and whose failure as no change at all.
Scenario ChatScenario(const std::string& name, std::function<int()> op, std::function<bool(int)> succeeded,
                      std::function<void(Bytes&)> after) {
  Scenario s;
  s.name = name;
  s.setup = ChatBoard;
  s.run = [op](const fs::path& root) {
    UseBoard(root);
    ZebWhoson_Dat.Open();
    const int result = op();
    ZebWhoson_Dat.Close();
    return result;
  };
  s.check = [succeeded, after](const Tree& before, const Tree& now_tree, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const std::string whoson = "n1/MWORK/WHOSON.DAT";
    const Bytes* now = FileIn(now_tree, whoson);
    const Bytes* was = FileIn(before, whoson);
    if (now == nullptr || was == nullptr) return std::string(" WHOSON.DAT gone;");
    Bytes expected = *was;
    after(expected);
    const bool ok = r.returned && succeeded(r.result);
    if (r.returned && !ok && r.result != -1 && r.result != 0) {
      broken += " result " + std::to_string(r.result) + " is neither success nor failure;";
    }
    if (ok && *now != expected) {
      broken += " succeeded but WHOSON.DAT differs from the after-state at " + FormatOffsets(DiffOffsets(expected, *now)) + ";";
    }
    const std::size_t start = static_cast<std::size_t>(RecordOffset(kChatNode, 4096));
    if (!ok && *now != *was) {
      if (spec.fault.short_transfer && CutShortWrite(*was, expected, *now, start, start + 4096)) {
        broken += kTornInPlace;
      } else {
        broken += " failed but WHOSON.DAT changed at " + FormatOffsets(DiffOffsets(*was, *now)) + ";";
      }
    }
    if (spec.must_succeed && !ok) broken += " failed without a lasting fault;";
    broken += TreeDiff(before, now_tree, {whoson});
    return broken;
  };
  return s;
}

Scenario GetchScenario() {
  return ChatScenario(
      "chat getch", [] { return static_cast<int>(ZebWhoson_Dat.getch(kChatNode)); },
      [](int result) { return result == 'x'; },
      [](Bytes& file) { PutInt16(file, static_cast<std::size_t>(RecordOffset(kChatNode, 4096)) + 1091, 6); });
}

Scenario PutchScenario() {
  return ChatScenario(
      "chat putch", [] { return ZebWhoson_Dat.putch(kChatNode, 'Q') ? 1 : 0; },
      [](int result) { return result == 1; },
      [](Bytes& file) {
        const std::size_t base = static_cast<std::size_t>(RecordOffset(kChatNode, 4096));
        file[base + 61 + 8] = 'Q';
        PutInt16(file, base + 1089, 9);
      });
}

// --- Scenario: ZebCopyFile --------------------------------------------------------

constexpr std::size_t kCopyBytes = 61440 * 2 + 1000;  // two whole blocks and a part

// A fixed time with nanoseconds, far from "now" (in 2205: beyond 32-bit
// seconds). Windows keeps file times in 100 ns steps: finer digits cannot
// come back there.
FileStamp SourceStamp() {
#ifdef _WIN32
  return FileStamp{7437664000, 123456700};
#else
  return FileStamp{7437664000, 123456789};
#endif
}

// Stamps are read and set through the OS layer itself (not the platform
// under test, which would count and fail the calls): the mingw runtime's
// std::filesystem does not give back the stamps it sets.
std::optional<FileStamp> StampOf(const fs::path& path) {
  std::FILE* stream = nullptr;
  if (Native().Open(path.string().c_str(), "rb", zeb::platform::kShareDenyNone, &stream) != Error::kNone) {
    return std::nullopt;
  }
  FileStamp stamp;
  const Error got = Native().GetStamp(stream, &stamp);
  Native().Close(stream);
  if (got != Error::kNone) return std::nullopt;
  return stamp;
}

bool SameStamp(const std::optional<FileStamp>& a, const FileStamp& b) {
  return a && a->seconds == b.seconds && a->nanoseconds == b.nanoseconds;
}

void SetStamp(const fs::path& path, const FileStamp& stamp) {
  std::FILE* stream = nullptr;
  if (Native().Open(path.string().c_str(), "r+b", zeb::platform::kShareDenyNone, &stream) != Error::kNone) {
    throw std::runtime_error("cannot open " + path.string());
  }
  const Error set = Native().SetStamp(stream, stamp);
  Native().Close(stream);
  if (set != Error::kNone || !SameStamp(StampOf(path), stamp)) {
    throw std::runtime_error("cannot stamp " + path.string());
  }
}

// A copy of two whole blocks and a part. ZebCopyFile reports nothing, so
// the child reports what the files show, from inside (the snapshots hold no
// stamps): the run's result is 10 * the streams still open + 1 when the
// source's stamp changed + 2 when the target bears the source's stamp, so
// a result of 2 is a finished copy and 0 one that stopped.
Scenario CopyScenario() {
  Scenario s;
  s.name = "ZebCopyFile";
  s.setup = [](const fs::path& root) {
    WriteFile(root / "SOURCE.DAT", Records(1, static_cast<int>(kCopyBytes), 19));
    SetStamp(root / "SOURCE.DAT", SourceStamp());
  };
  s.run = [](const fs::path& root) {
    UseBoard(root);
    const fs::path target = root / "TARGET.DAT";
    ZebCopyFile((root / "SOURCE.DAT").string().c_str(), target.string().c_str());
    const int open_streams = static_cast<int>(OpenLayerStreams());
    const bool source_stamp_kept = SameStamp(StampOf(root / "SOURCE.DAT"), SourceStamp());
    const bool target_stamped = fs::exists(target) && SameStamp(StampOf(target), SourceStamp());
    return open_streams * 10 + (source_stamp_kept ? 0 : 1) + (target_stamped ? 2 : 0);
  };
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    // The source is never touched; the target may be anything but a
    // partial copy that looks finished.
    std::string broken = TreeDiff(before, after, {"TARGET.DAT"});
    if (!r.returned) return broken;
    if (r.result / 10 != 0) broken += " " + std::to_string(r.result / 10) + " streams left open;";
    const int stamps = r.result % 10;
    if ((stamps & 1) != 0) broken += " the source's stamp changed;";
    const Bytes* source = FileIn(before, "SOURCE.DAT");
    const Bytes* target = FileIn(after, "TARGET.DAT");
    const bool whole = source != nullptr && target != nullptr && *source == *target;
    if ((stamps & 2) != 0 && !whole) broken += " a partial target bears the source's stamp;";
    if (spec.must_succeed && !((stamps & 2) != 0 && whole)) {
      broken += " no whole, stamped copy without a lasting fault;";
    }
    return broken;
  };
  return s;
}

// --- Scenarios: the name index -----------------------------------------------------

constexpr std::size_t kSlot = 65;
constexpr int32_t kSlots = kZebIndexSlots;


void PutSlot(Bytes& file, int32_t slot, const std::string& name, int32_t record) {
  const std::size_t base = static_cast<std::size_t>(slot - 1) * kSlot;
  if (file.size() < base + kSlot) file.resize(base + kSlot, 0);
  PutText(file, base, 61, name);
  PutInt32(file, base + 61, record);
}

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The slot that holds `name` on its probe run, read from the file's bytes
// by the table's own rule (independently of the library's search); 0 when
// the run meets an empty slot or the end of the file first.
int32_t SlotOf(const Bytes& file, const std::string& name, int32_t* record = nullptr) {
  const int32_t slots = static_cast<int32_t>(std::min<std::size_t>(file.size() / kSlot, kSlots));
  int32_t slot = HomeSlot(name);
  for (int32_t probe = 0; probe < kSlots; ++probe, slot = slot == kSlots ? 1 : slot + 1) {
    if (slot > slots) return 0;
    const std::size_t base = static_cast<std::size_t>(slot - 1) * kSlot;
    const char* field = reinterpret_cast<const char*>(file.data() + base);
    if (field[0] == '\0') return 0;
    const std::size_t length = strnlen(field, 61);
    bool same = length == name.size();
    for (std::size_t i = 0; same && i < length; ++i) same = Fold(field[i]) == Fold(name[i]);
    if (same) {
      if (record != nullptr) *record = GetInt32(file, base + 61);
      return slot;
    }
  }
  return 0;
}

// A table of all 65521 slots: the slots given, then empty ones (left as a
// hole in the file, which reads as zeros).
void WriteCompleteTable(const fs::path& path, const Bytes& slots) {
  WriteFile(path, slots);
  fs::resize_file(path, static_cast<std::uintmax_t>(kSlots) * kSlot);
}

// Every byte from `from` on is zero: slots beyond a table's old end that a
// completion added are empty.
bool ZeroFrom(const Bytes& file, std::size_t from) {
  for (std::size_t i = from; i < file.size(); ++i) {
    if (file[i] != 0) return false;
  }
  return true;
}

struct IndexNames {
  int32_t home = 0;
  std::string first;   // at home
  std::string second;  // at home + 1, its run also starting at home
  std::string fresh;   // inserted, its run starting at home
};

const IndexNames& InsertNames() {
  static const IndexNames names = [] {
    IndexNames n;
    n.home = 5;
    n.first = NameWithHome("FIRST ", n.home);
    n.second = NameWithHome("SECOND ", n.home);
    n.fresh = NameWithHome("Fresh Name ", n.home);
    return n;
  }();
  return names;
}

// An Insert into a table of 12 slots (a short file, completed first to
// 65521 slots) whose run is taken at slots 5 and 6: the entry goes to 7.
Scenario InsertScenario() {
  Scenario s;
  s.name = "index Insert";
  s.setup = [](const fs::path& root) {
    fs::create_directories(root / "n1" / "MWORK");
    Bytes file(12 * kSlot, 0);
    PutSlot(file, 5, InsertNames().first, 11);
    PutSlot(file, 6, InsertNames().second, 12);
    PutSlot(file, 9, "SOMEONE ELSE", 13);
    WriteFile(root / "n1" / "MWORK" / "USERS.IDX", file);
  };
  s.run = [](const fs::path& root) {
    UseBoard(root);
    ZebUsers_Idx.Open(0);
    const int32_t slot = ZebUsers_Idx.Insert(InsertNames().fresh.c_str(), 0x12345);
    ZebUsers_Idx.Close();
    return static_cast<int>(slot);
  };
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const std::string idx = "n1/MWORK/USERS.IDX";
    const Bytes* was = FileIn(before, idx);
    const Bytes* now = FileIn(after, idx);
    if (was == nullptr || now == nullptr) return std::string(" USERS.IDX gone;");
    const bool inserted = r.returned && r.result == 7;
    if (r.returned && r.result != 0 && r.result != 7) broken += " Insert gave slot " + std::to_string(r.result) + ";";
    const std::size_t complete = static_cast<std::size_t>(kSlots) * kSlot;
    // The old slots stay; the table is either as it was or whole, and the
    // slots it gained are empty.
    Bytes expected = *was;
    if (inserted) PutSlot(expected, 7, InsertNames().fresh, 0x2345);
    const Bytes head(now->begin(), now->begin() + static_cast<std::ptrdiff_t>(std::min(now->size(), expected.size())));
    const bool sized = now->size() == was->size() || now->size() == complete;
    if (head == expected && ZeroFrom(*now, expected.size()) && sized) {
      if (inserted && now->size() != complete) broken += " inserted into an incomplete table;";
    } else if (Lasting(spec) && !inserted && now->size() == complete && ZeroFrom(*now, expected.size()) &&
               OnlyRestOfEmptySlotDiffers(expected, head, 7)) {
      // The entry's bytes 1-64 went in, then the fault refused its Name[0]
      // and the writes that would have put the old bytes back.
      broken += kEmptySlotKeptBytes;
    } else {
      broken += std::string(inserted ? " inserted, but" : " not inserted, but") + " USERS.IDX (" +
                std::to_string(now->size()) + " bytes) differs from what it should be at " +
                FormatOffsets(DiffOffsets(expected, head)) + ";";
    }
    if (spec.must_succeed && !inserted) broken += " failed without a lasting fault;";
    broken += TreeDiff(before, after, {idx});
    return broken;
  };
  return s;
}

struct ReplaceNames {
  std::string old_name;  // at its home h
  std::string behind;    // at h + 1, its run starting at h: moved back when old goes
  std::string own;       // at h + 2, at its own home
  std::string new_name;  // its run starts at a slot held by `taken`
  std::string taken;
  int32_t h = 0;
  int32_t g = 0;  // new_name's home
};

const ReplaceNames& RenameNames() {
  static const ReplaceNames names = [] {
    ReplaceNames n;
    n.h = 40000;
    n.old_name = NameWithHome("Old Name ", n.h);
    n.behind = NameWithHome("BEHIND ", n.h);
    n.own = NameWithHome("OWN ", n.h + 2);
    n.g = 300;
    n.new_name = NameWithHome("New Name ", n.g);
    n.taken = NameWithHome("TAKEN ", n.g);
    return n;
  }();
  return names;
}

// A rename whose new name goes elsewhere: the new entry is written, the old
// slot blanked and the entry behind it moved back. Whatever a fault stops,
// every other entry must stay findable and the user must be findable under
// the old name or the new one, with the same record number.
Scenario ReplaceScenario() {
  Scenario s;
  s.name = "index Replace";
  s.setup = [](const fs::path& root) {
    fs::create_directories(root / "n1" / "MWORK");
    const ReplaceNames& n = RenameNames();
    Bytes file;
    PutSlot(file, n.h, n.old_name, 21);
    PutSlot(file, n.h + 1, n.behind, 22);
    PutSlot(file, n.h + 2, n.own, 23);
    PutSlot(file, n.g, n.taken, 24);
    WriteCompleteTable(root / "n1" / "MWORK" / "USERS.IDX", file);
  };
  s.run = [](const fs::path& root) {
    UseBoard(root);
    ZebUsers_Idx.Open(0);
    const int32_t slot = ZebUsers_Idx.Replace(RenameNames().old_name.c_str(), RenameNames().new_name.c_str());
    ZebUsers_Idx.Close();
    return static_cast<int>(slot);
  };
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const ReplaceNames& n = RenameNames();
    const std::string idx = "n1/MWORK/USERS.IDX";
    const Bytes* was = FileIn(before, idx);
    const Bytes* now = FileIn(after, idx);
    if (was == nullptr || now == nullptr) return std::string(" USERS.IDX gone;");
    const bool renamed = r.returned && r.result != 0;
    // Whatever the outcome: every other entry is found with its own number,
    // and the user under one of the two names at least, with its own.
    for (const auto& [name, record] : {std::pair<std::string, int32_t>{n.behind, 22}, {n.own, 23}, {n.taken, 24}}) {
      int32_t found = 0;
      if (SlotOf(*now, name, &found) == 0) {
        broken += " " + name + " no longer found;";
      } else if (found != record) {
        broken += " " + name + " found with record " + std::to_string(found) + ";";
      }
    }
    int32_t old_record = 0;
    int32_t new_record = 0;
    const bool has_old = SlotOf(*now, n.old_name, &old_record) != 0;
    const bool has_new = SlotOf(*now, n.new_name, &new_record) != 0;
    if (!has_old && !has_new) broken += " the user is found under neither name;";
    if (has_old && old_record != 21) broken += " the old entry has record " + std::to_string(old_record) + ";";
    if (has_new && new_record != 21) broken += " the new entry has record " + std::to_string(new_record) + ";";

    // And the file is exactly as before (0) or as after (the new slot):
    // the new entry in the first empty slot of its run, the entry behind
    // the old one moved back into its slot, and its own slot blank.
    const int32_t target = n.g + 1;
    const std::size_t old_at = static_cast<std::size_t>(n.h - 1) * kSlot;
    const std::size_t behind_at = old_at + kSlot;
    const Bytes behind_slot(was->begin() + static_cast<std::ptrdiff_t>(behind_at),
                            was->begin() + static_cast<std::ptrdiff_t>(behind_at + kSlot));
    Bytes with_new = *was;
    PutSlot(with_new, target, n.new_name, 21);
    Bytes renamed_file = with_new;
    std::copy(behind_slot.begin(), behind_slot.end(), renamed_file.begin() + static_cast<std::ptrdiff_t>(old_at));
    std::fill(renamed_file.begin() + static_cast<std::ptrdiff_t>(behind_at),
              renamed_file.begin() + static_cast<std::ptrdiff_t>(behind_at + kSlot), 0);
    // Under a lasting fault, the rename stuck between two of its writes: the
    // old slot overwritten by its mark (then perhaps the rest of the entry
    // moved back), or the entry moved back and not yet blanked behind.
    const auto marked = [&] {
      if (now->size() != with_new.size() || (*now)[old_at] != 1) return false;
      Bytes rest_old(now->begin() + static_cast<std::ptrdiff_t>(old_at + 1),
                     now->begin() + static_cast<std::ptrdiff_t>(old_at + kSlot));
      const Bytes was_rest(was->begin() + static_cast<std::ptrdiff_t>(old_at + 1),
                           was->begin() + static_cast<std::ptrdiff_t>(old_at + kSlot));
      if (rest_old != was_rest && rest_old != Bytes(behind_slot.begin() + 1, behind_slot.end())) return false;
      Bytes others = *now;
      std::copy(was->begin() + static_cast<std::ptrdiff_t>(old_at), was->begin() + static_cast<std::ptrdiff_t>(old_at + kSlot),
                others.begin() + static_cast<std::ptrdiff_t>(old_at));
      return others == with_new;
    };
    Bytes behind_twice = renamed_file;
    std::copy(behind_slot.begin(), behind_slot.end(), behind_twice.begin() + static_cast<std::ptrdiff_t>(behind_at));
    if (renamed) {
      if (r.result != target) broken += " Replace gave " + std::to_string(r.result) + ";";
      if (*now == renamed_file) {
      } else if (Lasting(spec) && *now == behind_twice) {
        broken += kEntryInTwoSlots;
      } else if (Lasting(spec) && marked()) {
        broken += kSlotLeftMarked;
      } else {
        broken += " renamed, but USERS.IDX differs from the after-state at " +
                  FormatOffsets(DiffOffsets(renamed_file, *now)) + ";";
      }
    } else if (*now != *was && !(!r.returned && *now == renamed_file)) {
      if (Lasting(spec) && *now == with_new) {
        broken += kBothNames;
      } else if (Lasting(spec) && OnlyRestOfEmptySlotDiffers(*was, *now, target)) {
        broken += kEmptySlotKeptBytes;
      } else {
        broken += " not renamed (" + Outcome(r) + "), but USERS.IDX differs from the before-state at " +
                  FormatOffsets(DiffOffsets(*was, *now)) + ";";
      }
    }
    if (spec.must_succeed && !renamed) broken += " failed without a lasting fault;";
    broken += TreeDiff(before, after, {idx});
    return broken;
  };
  return s;
}

// --- Scenario: a post through ZebUpdateFromAndTo ------------------------------------

// Three users, indexed by name; two conferences. User 1 posts to user 3 in
// conference 2: user 1's NumberOfMessagesPosted and USERS.SPM record
// (3 - 1) * 2 + 2 = 6 change, each file on its own.
constexpr int kSpmRecords = 6;

Bytes CountersUsers() {
  std::vector<UserRecord> users;
  for (int n = 1; n <= 3; ++n) {
    UserRecord user;
    user.Pattern(static_cast<uint8_t>(n * 20)).Name("POSTER " + std::to_string(n)).NumberOfMessagesPosted(1000 * n);
    users.push_back(user);
  }
  return UsersFile(users);
}

Bytes CountersSpm() {
  Bytes spm = Records(13, kSpmRecords, 23);
  for (int r = 1; r <= kSpmRecords; ++r) PutInt16(spm, static_cast<std::size_t>(r - 1) * 13 + 8, static_cast<int16_t>(100 + r));
  return spm;
}

Scenario PostScenario() {
  Scenario s;
  s.name = "ZebUpdateFromAndTo";
  s.setup = [](const fs::path& root) {
    const fs::path node = root / "n1";
    fs::create_directories(node / "MWORK");
    WriteFile(node / "SYSDAT1.DAT", SysDat1Record(1));
    WriteFile(node / "MWORK" / "USERS.DAT", CountersUsers());
    WriteFile(node / "MWORK" / "USERS.SPM", CountersSpm());
    WriteFile(node / "MWORK" / "USERS.SPF", Records(1, 3, 9));
    WriteFile(node / "MWORK" / "MCONF.DAT", Records(1024, 2, 3));
    WriteFile(node / "MWORK" / "FAREA.DAT", Records(4096, 1, 5));
    Bytes idx;
    for (int n = 1; n <= 3; ++n) {
      const std::string name = "POSTER " + std::to_string(n);
      PutSlot(idx, HomeSlot(name), name, n);
    }
    WriteCompleteTable(node / "MWORK" / "USERS.IDX", idx);
    WriteFile(node / "MWORK" / "ALIAS.IDX", Bytes{});
  };
  s.run = [](const fs::path& root) {
    UseBoard(root);
    ZebInitialize();
    ZebUpdateFromAndTo("Poster 1", "poster 3", 2);
    return 0;
  };
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const std::string users = "n1/MWORK/USERS.DAT";
    const std::string spm = "n1/MWORK/USERS.SPM";
    const Bytes* users_now = FileIn(after, users);
    const Bytes* spm_now = FileIn(after, spm);
    if (users_now == nullptr || spm_now == nullptr) return std::string(" a file is gone;");
    // The sender's record as USERS_DAT::Write leaves it.
    Bytes users_after = *FileIn(before, users);
    PutInt32(users_after, layout::kUsersNumberOfMessagesPosted, 1001);
    users_after[layout::kUsersBitFields + 1] &= 0x03;
    for (std::size_t i = 2; i < layout::kUsersBitFieldsSize; ++i) users_after[layout::kUsersBitFields + i] = 0;
    for (std::size_t i = 0; i < layout::kUsersReservedDataAreaSize; ++i) users_after[layout::kUsersReservedDataArea + i] = 0;
    Bytes spm_after = *FileIn(before, spm);
    PutInt16(spm_after, 5 * 13 + 8, 107);
    spm_after[5 * 13 + 12] &= 0x03;
    const bool posted = *users_now == users_after;
    const bool counted = *spm_now == spm_after;
    if (!posted && *users_now != *FileIn(before, users)) {
      if (spec.fault.short_transfer && CutShortWrite(*FileIn(before, users), users_after, *users_now, 0, layout::kUsersSize)) {
        broken += kTornInPlace;
      } else {
        broken += " USERS.DAT is neither as before nor as after (" +
                  FormatOffsets(DiffOffsets(*FileIn(before, users), *users_now)) + ");";
      }
    }
    if (!counted && *spm_now != *FileIn(before, spm)) {
      if (spec.fault.short_transfer && CutShortWrite(*FileIn(before, spm), spm_after, *spm_now, 5 * 13, 6 * 13)) {
        broken += kTornInPlace;
      } else {
        broken += " USERS.SPM is neither as before nor as after (" +
                  FormatOffsets(DiffOffsets(*FileIn(before, spm), *spm_now)) + ");";
      }
    }
    if (spec.must_succeed && !(posted && counted)) broken += " the post was not counted without a lasting fault;";
    (void)r;
    broken += TreeDiff(before, after, {users, spm});
    return broken;
  };
  return s;
}

Scenario ScenarioNamed(const std::string& name) {
  for (Scenario (*make)() : {&RankitScenario, &GetchScenario, &PutchScenario, &CopyScenario, &InsertScenario,
                             &ReplaceScenario, &PostScenario}) {
    Scenario s = make();
    if (s.name == name) return s;
  }
  throw std::runtime_error("no scenario " + name);
}

// --- The walks ------------------------------------------------------------------------

class FaultWalk : public ::testing::TestWithParam<FaultClass> {};

TEST_P(FaultWalk, Rankit) { WalkClass(RankitScenario(), GetParam()); }
TEST_P(FaultWalk, ChatGetch) { WalkClass(GetchScenario(), GetParam()); }
TEST_P(FaultWalk, ChatPutch) { WalkClass(PutchScenario(), GetParam()); }
TEST_P(FaultWalk, CopyFile) { WalkClass(CopyScenario(), GetParam()); }
TEST_P(FaultWalk, IndexInsert) { WalkClass(InsertScenario(), GetParam()); }
TEST_P(FaultWalk, IndexReplace) { WalkClass(ReplaceScenario(), GetParam()); }
TEST_P(FaultWalk, Post) { WalkClass(PostScenario(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Classes, FaultWalk,
                         ::testing::Values(FaultClass::kTransientAnyCall, FaultClass::kPersistentAnyCall,
                                           FaultClass::kPersistentOneKind, FaultClass::kBusyTransient,
                                           FaultClass::kBusyUntilLifted, FaultClass::kBusyBeyondAMinute,
                                           FaultClass::kShortWrite,
                                           FaultClass::kUnlockKeepsLock, FaultClass::kUnlocksKeepLocks),
                         [](const ::testing::TestParamInfo<FaultClass>& info) {
                           switch (info.param) {
                             case FaultClass::kTransientAnyCall: return std::string("TransientAnyCall");
                             case FaultClass::kPersistentAnyCall: return std::string("PersistentAnyCall");
                             case FaultClass::kPersistentOneKind: return std::string("PersistentOneKind");
                             case FaultClass::kBusyTransient: return std::string("BusyOnce");
                             case FaultClass::kBusyUntilLifted: return std::string("BusyForHalfAMinute");
                             case FaultClass::kBusyBeyondAMinute: return std::string("BusyForTwoMinutes");
                             case FaultClass::kShortWrite: return std::string("ShortWrite");
                             case FaultClass::kUnlockKeepsLock: return std::string("UnlockKeepsLock");
                             case FaultClass::kUnlocksKeepLocks: return std::string("UnlocksKeepLocks");
                           }
                           return std::string("Unknown");
                         });

// --- The fault platform itself ------------------------------------------------------------

// The walks rely on the counting and on what a failed call does; a platform
// that failed the wrong call, or a Close that kept the stream, would make
// every walk above meaningless.
TEST(FaultPlatform, FailsExactlyTheChosenCallAndCountsEveryKind) {
  TempDir dir("zf");
  const fs::path file = dir.path() / "F.DAT";
  WriteFile(file, Bytes(100, 7));
  FaultPlatform faults;
  ScopedPlatform installed(&faults);
  zeb::platform::Platform& os = zeb::platform::Current();

  faults.Arm(Fault::Nth(Call::kReadAt, 2, Error::kIo));
  std::FILE* stream = nullptr;
  ASSERT_EQ(os.Open(file.string().c_str(), "r+b", zeb::platform::kShareDenyNone, &stream), Error::kNone);
  unsigned char buffer[10];
  std::size_t done = 99;
  EXPECT_EQ(os.ReadAt(stream, 0, buffer, 10, &done), Error::kNone);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(os.ReadAt(stream, 0, buffer, 10, &done), Error::kIo);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(os.ReadAt(stream, 0, buffer, 10, &done), Error::kNone);
  EXPECT_EQ(faults.count(Call::kReadAt), 3u);
  EXPECT_EQ(faults.count(Call::kOpen), 1u);
  EXPECT_EQ(faults.total(), 4u);
  EXPECT_EQ(faults.failures(), 1u);

  // Persistent from the 2nd call of any kind; a failed Close still closes.
  faults.Arm(Fault::From(Call::kAny, 2, Error::kNoSpace));
  EXPECT_EQ(os.Lock(stream, 0, 10), Error::kNone);
  EXPECT_EQ(os.Unlock(stream, 0, 10), Error::kNoSpace);  // performed, then reported
  const std::size_t open_before = OpenLayerStreams();
  EXPECT_EQ(os.Close(stream), Error::kNoSpace);
  EXPECT_EQ(OpenLayerStreams(), open_before - 1);
  EXPECT_FALSE(os.Exists(file.string().c_str()));
  EXPECT_EQ(faults.failures(), 3u);

  // A short write moves half the bytes and reports the full disk.
  faults.Disarm();
  ASSERT_EQ(os.Open(file.string().c_str(), "r+b", zeb::platform::kShareDenyNone, &stream), Error::kNone);
  Fault half = Fault::Nth(Call::kWriteAt, 1, Error::kNoSpace);
  half.short_transfer = true;
  faults.Arm(half);
  const unsigned char ones[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(os.WriteAt(stream, 0, ones, 10, &done), Error::kNoSpace);
  EXPECT_EQ(done, 5u);
  faults.Disarm();
  os.Close(stream);
  const Bytes bytes = ReadFile(file);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{1, 1, 1, 1, 1, 7}));
}

// A failing unlock that keeps its lock really keeps it: another process is
// refused until the stream closes.
TEST(FaultPlatform, UnlockThatKeepsTheLockIsSeenByOtherProcesses) {
  TempDir dir("zf");
  const fs::path file = dir.path() / "F.DAT";
  WriteFile(file, Bytes(100, 7));
  FaultPlatform faults;
  ScopedPlatform installed(&faults);
  zeb::platform::Platform& os = zeb::platform::Current();
  std::FILE* stream = nullptr;
  ASSERT_EQ(os.Open(file.string().c_str(), "r+b", zeb::platform::kShareDenyNone, &stream), Error::kNone);
  Fault keep = Fault::Nth(Call::kUnlock, 1, Error::kIo);
  keep.keep_lock = true;
  faults.Arm(keep);
  ASSERT_EQ(os.Lock(stream, 10, 5), Error::kNone);
  EXPECT_EQ(os.Unlock(stream, 10, 5), Error::kIo);
  EXPECT_NE(ProbeLocks(dir.path()), "");
  EXPECT_EQ(ProbeLocksInAnotherProcess(dir.path()), 1);
  os.Close(stream);
  EXPECT_EQ(ProbeLocks(dir.path()), "");
  EXPECT_EQ(ProbeLocksInAnotherProcess(dir.path()), 0);
}

}  // namespace
}  // namespace zeb::test
