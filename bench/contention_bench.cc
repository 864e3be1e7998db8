// Processes contending for records, beside the kernel-queued floor.
//
// N processes (2, 4, 8, 15) each make locked read-modify-writes of a
// 1024-byte record for a fixed time: through the library (LockRecord, Read,
// a counter in the record raised by one, Write, UnlockRecord, IsShare 1,
// the library's own retry delay), and through the floor, a plain
// descriptor per process that waits on the kernel's queue for the record's
// lock (F_OFD_SETLKW), preads, pwrites and unlocks. "OneRecord" has every
// process on record 1; "OwnRecords" gives each process a record of its own.
// Each round gives the updates per second of all processes together and of
// the slowest one; the summary sets the library beside the floor (the
// median of rounds), and the share the slowest process got of a fair
// N-th. The record's counter must come out as the number of updates made:
// an update lost between two processes fails the benchmark.
//
// "StartTogether" starts eight nodes of one board at once (ZebOpenNode,
// then the node's SYSDAT2.DAT read again) and, as its floor, the same eight
// starts one after the other: the slowest start, and the refused attempts
// that the starts met (ZebLastWait.Attempts), each of which was once a
// one-second retry.
//
//   contention_bench [--rounds=N] [--seconds=S] [google benchmark flags]
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "paired_rounds.h"
#include "record_walk.h"
#include "support/board_fixture.h"

namespace {

using zeb::bench::kRecord;
using zeb::bench::Rec1024;

double g_seconds = 1.0;

double Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The record's counter: its first four bytes.
uint32_t Counter(const unsigned char* record) {
  uint32_t value;
  std::memcpy(&value, record, sizeof value);
  return value;
}
void Raise(unsigned char* record) {
  const uint32_t value = Counter(record) + 1;
  std::memcpy(record, &value, sizeof value);
}

// One contender's loop until `deadline`: its updates, or -1 when a
// transfer failed.
long FloorUpdates(const std::string& path, int32_t record, double deadline) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  const off_t offset = static_cast<off_t>(record - 1) * kRecord;
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = kRecord;
  Rec1024 data;
  long updates = 0;
  while (Now() < deadline) {
    lock.l_type = F_WRLCK;
    if (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) return -1;
    if (::pread(fd, data.bytes, kRecord, offset) != static_cast<ssize_t>(kRecord)) return -1;
    Raise(data.bytes);
    if (::pwrite(fd, data.bytes, kRecord, offset) != static_cast<ssize_t>(kRecord)) return -1;
    lock.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &lock);
    ++updates;
  }
  ::close(fd);
  return updates;
}

long LibraryUpdates(const std::string& path, int32_t record, double deadline) {
  DATAFILE<Rec1024> file;
  file.Open(path.c_str());
  if (file.OpenCloseFlag != 1) return -1;
  long updates = 0;
  while (Now() < deadline) {
    if (!file.LockRecord(record)) continue;  // a minute of refusals: try again
    const bool done = file.Read(record) && (Raise(file.Data.bytes), file.Write(record));
    file.UnlockRecord(record);
    if (!done) return -1;
    ++updates;
  }
  return updates;
}

struct Outcome {
  std::vector<long> updates;  // per process
  double seconds = 0;
  bool ok = true;
};

// Starts `n` contenders together and collects their counts.
Outcome Contend(const std::string& path, int n, bool own_records, bool library) {
  int go[2];
  int counts[2];
  Outcome outcome;
  if (::pipe(go) != 0 || ::pipe(counts) != 0) {
    outcome.ok = false;
    return outcome;
  }
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(counts[0]);
      // One whole message per child: a pipe hands out writes of up to
      // PIPE_BUF bytes whole.
      double deadline;
      if (::read(go[0], &deadline, sizeof deadline) != sizeof deadline) ::_exit(2);
      const int32_t record = own_records ? i + 1 : 1;
      const long made = library ? LibraryUpdates(path, record, deadline) : FloorUpdates(path, record, deadline);
      const long message[2] = {i, made};
      if (::write(counts[1], message, sizeof message) != sizeof message) ::_exit(3);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(counts[1]);
  // Every child reads the deadline, which leaves them a moment to open
  // their files.
  const double start = Now() + 0.05;
  const double deadline = start + g_seconds;
  for (int i = 0; i < n; ++i) {
    if (::write(go[1], &deadline, sizeof deadline) != sizeof deadline) outcome.ok = false;
  }
  outcome.updates.assign(static_cast<std::size_t>(n), -1);
  for (int i = 0; i < n; ++i) {
    long message[2];
    if (::read(counts[0], message, sizeof message) != sizeof message || message[0] < 0 || message[0] >= n) {
      outcome.ok = false;
      break;
    }
    outcome.updates[static_cast<std::size_t>(message[0])] = message[1];
  }
  outcome.seconds = std::max(Now(), deadline) - start;
  ::close(go[1]);
  ::close(counts[0]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) outcome.ok = false;
  }
  for (long u : outcome.updates) outcome.ok = outcome.ok && u >= 0;
  return outcome;
}

struct Fixture {
  zeb::test::TempDir dir{"zeb-contend"};
  std::string path;
  Fixture() {
    path = (dir.path() / "CONTEND.DAT").string();
    zeb::test::WriteFile(path, zeb::test::Bytes(16 * kRecord, 0));
    std::snprintf(ZebNode1sMainDirectory, sizeof ZebNode1sMainDirectory, "%s", dir.path().c_str());
    ZebCheckForShareExe();
  }
};

Fixture& TheFixture() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

void RunContention(benchmark::State& state, int n, bool own_records, bool library) {
  Fixture& f = TheFixture();
  if (IsShare != 1) {
    state.SkipWithError("no byte-range locks here");
    return;
  }
  for (auto _ : state) {
    zeb::test::WriteFile(f.path, zeb::test::Bytes(16 * kRecord, 0));
    const Outcome o = Contend(f.path, n, own_records, library);
    if (!o.ok) {
      state.SkipWithError("a contender failed");
      return;
    }
    const zeb::test::Bytes file = zeb::test::ReadFile(f.path);
    long total = 0;
    long counted = 0;
    for (int i = 0; i < n; ++i) total += o.updates[static_cast<std::size_t>(i)];
    for (int r = 0; r < (own_records ? n : 1); ++r) counted += Counter(file.data() + r * kRecord);
    if (counted != total) {
      state.SkipWithError("updates were lost");
      return;
    }
    const long slowest = *std::min_element(o.updates.begin(), o.updates.end());
    // Time per update, so that library / floor reads as the floor's
    // throughput over the library's.
    state.SetIterationTime(total > 0 ? o.seconds / static_cast<double>(total) : o.seconds);
    state.counters["total"] = static_cast<double>(total) / o.seconds;
    state.counters["slowest"] = static_cast<double>(slowest) / o.seconds;
  }
}

// --- Eight nodes starting together -------------------------------------------

constexpr int16_t kNodes = 8;

struct Board {
  zeb::test::TempDir dir{"zeb-start"};
  std::vector<std::string> nodes;
  bool ok = false;
  Board() {
    char message[256];
    const std::string root = (dir.path() / "BBS").string();
    ok = ZebCreateBoard(root.c_str(), kNodes, 2, message, sizeof message) == kZebBoardCreated;
    for (int16_t k = 1; ok && k <= kNodes; ++k) {
      char node[128];
      ok = ZebBoardNodeDirectory(root.c_str(), k, node, sizeof node);
      nodes.emplace_back(node);
    }
  }
};

Board& TheBoard() {
  static Board* board = new Board;
  return *board;
}

// One node's start in a child: its time and the refused attempts it met.
struct Start {
  double seconds = 0;
  long refusals = 0;
};

void StartNode(const std::string& node, int report) {
  ZebLastWait = ZebWait();
  const double begin = Now();
  long refusals = 0;
  int32_t last = 0;
  // The attempts of every wait of the start: ZebLastWait keeps the last
  // wait's count, and each wait starts again from 1.
  auto note = [&] {
    if (ZebLastWait.Attempts != last) {
      refusals += ZebLastWait.Attempts > last ? ZebLastWait.Attempts - last : ZebLastWait.Attempts;
      last = ZebLastWait.Attempts;
    }
  };
  char message[256];
  bool ok = ZebOpenNode(node.c_str(), message, sizeof message) == kZebNodeOpened;
  note();
  SYSDAT2_DAT sysdat2;
  ok = ok && sysdat2.OpenReadClose();
  note();
  const double seconds = Now() - begin;
  const double message_out[2] = {ok ? seconds : -1.0, static_cast<double>(refusals)};
  if (::write(report, message_out, sizeof message_out) != sizeof message_out) ::_exit(3);
  ::_exit(ok ? 0 : 1);
}

// The eight starts, together or one after the other.
bool Starts(bool together, std::vector<Start>* starts) {
  Board& board = TheBoard();
  starts->clear();
  int go[2];
  int report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) return false;
  std::vector<pid_t> children;
  bool ok = true;
  for (int16_t k = 0; k < kNodes; ++k) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      char byte;
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      StartNode(board.nodes[static_cast<std::size_t>(k)], report[1]);
    }
    children.push_back(pid);
    if (!together) {
      const char byte = 1;
      ok = ok && ::write(go[1], &byte, 1) == 1;
      int status = 0;
      ::waitpid(pid, &status, 0);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  if (together) {
    const char bytes[kNodes] = {};
    ok = ok && ::write(go[1], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  }
  ::close(go[1]);
  ::close(report[1]);
  for (int16_t k = 0; k < kNodes; ++k) {
    double message[2];
    if (::read(report[0], message, sizeof message) != sizeof message || message[0] < 0) {
      ok = false;
      break;
    }
    starts->push_back(Start{message[0], static_cast<long>(message[1])});
  }
  ::close(report[0]);
  if (together) {
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  return ok;
}

void RunStarts(benchmark::State& state, bool together) {
  if (!TheBoard().ok) {
    state.SkipWithError("board set-up failed");
    return;
  }
  double slowest = 0;
  long refusals = 0;
  long one_second = 0;
  long started = 0;
  for (auto _ : state) {
    std::vector<Start> starts;
    if (!Starts(together, &starts)) {
      state.SkipWithError("a node did not start");
      return;
    }
    double worst = 0;
    for (const Start& s : starts) {
      worst = std::max(worst, s.seconds);
      refusals += s.refusals;
      if (s.seconds >= 1.0) ++one_second;
      ++started;
    }
    slowest = std::max(slowest, worst);
    state.SetIterationTime(worst);
  }
  state.counters["slowest_ms"] = slowest * 1000;
  state.counters["refusals/start"] = static_cast<double>(refusals) / static_cast<double>(started);
  state.counters["starts_over_1s"] = static_cast<double>(one_second);
}

// The console output, then the contention table.
class Reporter : public zeb::bench::PairReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    PairReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const std::size_t side =
          name.find("/Library/") != std::string::npos ? name.find("/Library/") : name.find("/Floor/");
      if (side == std::string::npos) continue;
      const bool library = name.compare(side, 9, "/Library/") == 0;
      Figures& f = figures_[name.substr(0, side)];
      auto total = run.counters.find("total");
      auto slowest = run.counters.find("slowest");
      if (total == run.counters.end() || slowest == run.counters.end()) continue;
      (library ? f.library_total : f.floor_total).push_back(total->second.value);
      (library ? f.library_slowest : f.floor_slowest).push_back(slowest->second.value);
    }
  }

 protected:
  void PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) override {
    std::fprintf(out,
                 "\nlocked read-modify-writes per second, medians of rounds (goal: total >= 0.8 x floor, "
                 "slowest >= fair share / 4):\n");
    std::fprintf(out, "  %-16s %12s %12s %6s %12s %12s %9s\n", "config", "total", "floor", "ratio", "slowest",
                 "floor slow", "of fair");
    for (const Pair& p : pairs) {
      const Figures& f = figures_[p.config];
      if (f.library_total.empty() || f.floor_total.empty()) continue;
      const int n = std::atoi(p.config.c_str() + p.config.find("N:") + 2);
      const double total = Median(f.library_total);
      const double floor = Median(f.floor_total);
      const double slowest = Median(f.library_slowest);
      const double fair = total / n;
      const double share = fair > 0 ? slowest / fair : 0;
      std::fprintf(out, "  %-16s %12.0f %12.0f %6.3f %12.0f %12.0f %8.2f  %s\n", p.config.c_str(), total, floor,
                   floor > 0 ? total / floor : 0, slowest, Median(f.floor_slowest), share,
                   total >= 0.8 * floor && share >= 0.25 ? "ok" : "MISSED");
    }
  }

 private:
  struct Figures {
    std::vector<double> library_total, library_slowest, floor_total, floor_slowest;
  };
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      g_seconds = std::max(0.1, std::atof(argv[i] + 10));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  for (int round = 1; round <= rounds; ++round) {
    for (bool own : {false, true}) {
      for (int n : {2, 4, 8, 15}) {
        const std::string config = std::string(own ? "OwnRecords" : "OneRecord") + "/N:" + std::to_string(n);
        zeb::bench::RegisterTimedPair(
            config, round, [n, own](benchmark::State& state, bool library) { RunContention(state, n, own, library); },
            "Library", "Floor");
      }
    }
  }
  for (bool together : {true, false}) {
    benchmark::RegisterBenchmark(together ? "StartTogether/nodes:8" : "StartOneAfterAnother/nodes:8",
                                 [together](benchmark::State& state) { RunStarts(state, together); })
        ->Iterations(20)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
