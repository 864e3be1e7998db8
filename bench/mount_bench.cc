// The library on a network file system, beside the same work done raw on the
// same mount:
//
//   LockedRead       DATAFILE::Read of a random 1024-byte record (IsShare 1)
//                    against an open-file-description lock, pread and unlock
//                    on a plain descriptor;
//   ReadModifyWrite  LockRecord, Read, Write, UnlockRecord of a random record
//                    against lock, pread, pwrite, unlock;
//   StartTogether    eight node processes, half through each of two mounts,
//                    running ZebInitialize at the same moment: the time until
//                    the last has finished, and the one-second retries they
//                    were sent into (each is a real second here).
//
// Every lock, read and write on a network mount is a round trip to its
// server, so the library's own work should vanish beside them: the target
// is library / raw <= 1.10, and no retry at all for StartTogether.
//
// The mounts come from ZEB_BENCH_MOUNT_A and ZEB_BENCH_MOUNT_B (the GlusterFS
// stage of scripts/test.sh sets them to its two clients); without them both
// are a local temporary directory, which shows the library's overhead where
// it is largest. Pairs are registered round by round, alternating which side
// goes first, and the summary gives the median of the per-round ratios.
//
//   mount_bench [--rounds=N] [google benchmark flags]
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zebapi.h>

#include "paired_rounds.h"
#include "record_walk.h"
#include "support/board_fixture.h"
#include "support/instrumented_platform.h"

namespace {

namespace fs = std::filesystem;
using zeb::bench::kRecord;
using zeb::bench::Rec1024;

constexpr int32_t kRecords = 1000;
constexpr int kStartingNodes = 8;

struct Shared {
  std::unique_ptr<zeb::test::TempDir> local;  // when no mounts are given
  fs::path mount_a;
  fs::path mount_b;
  fs::path work_a;      // this run's directory, through mount A
  fs::path work_b;      // the same directory through mount B
  std::string records;  // the record file, through mount A
  zeb::bench::RandomWalk walk{kRecords, 1 << 12, 20241224};  // record numbers
};

Shared& Fixture() {
  static Shared* shared = [] {
    auto* s = new Shared;
    const char* a = std::getenv("ZEB_BENCH_MOUNT_A");
    const char* b = std::getenv("ZEB_BENCH_MOUNT_B");
    if (a != nullptr && *a != '\0' && b != nullptr && *b != '\0') {
      s->mount_a = a;
      s->mount_b = b;
    } else {
      s->local = std::make_unique<zeb::test::TempDir>("zeb-mb");
      s->mount_a = s->mount_b = s->local->path();
    }
    const std::string name = "mb" + std::to_string(::getpid());
    s->work_a = s->mount_a / name;
    s->work_b = s->mount_b / name;
    fs::create_directories(s->work_a / "MWORK");
    s->records = (s->work_a / "BENCH.DAT").string();
    zeb::bench::WriteRecordFile(s->records, kRecords);
    zeb::test::WriteFile(s->work_a / "SYSDAT1.DAT", zeb::test::Bytes(4096, 0));
    return s;
  }();
  return *shared;
}

enum class Op { kLockedRead, kReadModifyWrite };

void Raw(benchmark::State& state, Op op) {
  const Shared& s = Fixture();
  zeb::bench::RawRecords file;
  if (!zeb::bench::OpenOrSkip(file, s.records, state)) return;
  Rec1024 buffer;
  std::size_t i = 0;
  for (auto _ : state) {
    const off_t offset = static_cast<off_t>(s.walk[i++] - 1) * kRecord;
    if (!file.Lock(offset)) {
      state.SkipWithError("lock refused");
      break;
    }
    bool moved = file.ReadAt(offset, &buffer);
    if (moved && op == Op::kReadModifyWrite) {
      ++buffer.bytes[0];
      moved = file.WriteAt(offset, buffer);
    }
    file.Unlock(offset);
    if (!moved) {
      state.SkipWithError("short transfer");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
}

void Library(benchmark::State& state, Op op) {
  const Shared& s = Fixture();
  zeb::bench::ScopedIsShare locks(1);
  DATAFILE<Rec1024> file;
  if (!zeb::bench::OpenOrSkip(file, s.records, state)) return;
  std::size_t i = 0;
  for (auto _ : state) {
    const int32_t n = s.walk[i++];
    bool done;
    if (op == Op::kLockedRead) {
      done = file.Read(n);
    } else {
      done = file.LockRecord(n) && file.Read(n);
      ++file.Data.bytes[0];
      done = done && file.Write(n);
      file.UnlockRecord(n);
    }
    if (!done) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(file.Data);
  }
}

// --- Eight nodes starting at once -------------------------------------------------

unsigned long long g_retries = 0;

// The library's wait, as it is in production (a real second), counted.
void CountedDelay(unsigned milliseconds) {
  ++g_retries;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// What sent a node into a retry: an open refused while another node's
// open held the sharing gate, or a record lock another node held (two
// nodes reading SYSDAT1.DAT's record at the same instant).
// Installed for its lifetime.
class RefusalCount {
 public:
  unsigned opens = 0;
  unsigned locks = 0;
  RefusalCount() {
    platform_.SetAfter([this](const zeb::test::PlatformCall& call) {
      if (call.result != zeb::test::Error::kBusy) return;
      if (call.kind == zeb::test::Call::kOpen) ++opens;
      if (call.kind == zeb::test::Call::kLock) ++locks;
    });
  }

 private:
  zeb::test::InstalledPlatform platform_;
};

void StartTogether(benchmark::State& state) {
  const Shared& s = Fixture();
  unsigned long long retries = 0;
  unsigned long long open_refusals = 0;
  unsigned long long lock_refusals = 0;
  for (auto _ : state) {
    int go[2];
    int done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0) {
      state.SkipWithError("no pipes");
      break;
    }
    std::vector<pid_t> nodes;
    for (int n = 0; n < kStartingNodes; ++n) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        ::close(done[0]);
        const fs::path& dir = n % 2 == 0 ? s.work_a : s.work_b;
        std::snprintf(ZebNodesMainDirectory, sizeof ZebNodesMainDirectory, "%s", dir.c_str());
        std::snprintf(ZebNode1sMainDirectory, sizeof ZebNode1sMainDirectory, "%s", dir.c_str());
        g_retries = 0;
        ZebDelayRoutine = &CountedDelay;
        RefusalCount refusals;
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(1);
        ZebInitialize();
        const unsigned char counts[3] = {static_cast<unsigned char>(std::min<unsigned long long>(g_retries, 255)),
                                         static_cast<unsigned char>(std::min(refusals.opens, 255u)),
                                         static_cast<unsigned char>(std::min(refusals.locks, 255u))};
        if (::write(done[1], counts, sizeof counts) != sizeof counts) ::_exit(1);
        ::_exit(0);
      }
      nodes.push_back(pid);
    }
    ::close(go[0]);
    ::close(done[1]);
    const std::string release(kStartingNodes, 'g');
    if (::write(go[1], release.data(), release.size()) != static_cast<ssize_t>(release.size())) {
      state.SkipWithError("cannot start the nodes");
    }
    unsigned char counts[3];
    while (::read(done[0], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts)) {
      retries += counts[0];
      open_refusals += counts[1];
      lock_refusals += counts[2];
    }
    for (pid_t pid : nodes) ::waitpid(pid, nullptr, 0);
    ::close(go[1]);
    ::close(done[0]);
  }
  state.counters["retries"] = benchmark::Counter(static_cast<double>(retries), benchmark::Counter::kAvgIterations);
  state.counters["opens_refused"] =
      benchmark::Counter(static_cast<double>(open_refusals), benchmark::Counter::kAvgIterations);
  state.counters["locks_refused"] =
      benchmark::Counter(static_cast<double>(lock_refusals), benchmark::Counter::kAvgIterations);
}

// --- Pairs and the summary ------------------------------------------------------------

class Reporter : public zeb::bench::PairReporter {
 public:
  // Colours only on a terminal: the stage's log is a file.
  Reporter() : PairReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

 protected:
  void TakeOther(const Run& run) override {
    if (run.run_name.function_name != "StartTogether") return;
    start_ms_ = run.GetAdjustedRealTime();
    auto counter = [&](const char* name) {
      auto it = run.counters.find(name);
      return it == run.counters.end() ? 0.0 : it->second.value;
    };
    start_retries_ = counter("retries");
    start_opens_refused_ = counter("opens_refused");
    start_locks_refused_ = counter("locks_refused");
  }

  void PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) override {
    const Shared& s = Fixture();
    std::fprintf(out, "\non %s and %s\n", s.mount_a.c_str(), s.mount_b.c_str());
    std::fprintf(out, "library / raw, real time per operation (median of rounds; target <= 1.10):\n");
    for (const Pair& p : pairs) {
      std::fprintf(out, "  %-16s library %9.2f us  raw %9.2f us  ratio %.3f  %s\n", p.config.c_str(), p.library, p.raw,
                   p.ratio, p.ratio <= 1.10 ? "ok" : "MISSED");
    }
    if (start_ms_ >= 0) {
      std::fprintf(out,
                   "  %d nodes starting together: %.1f ms until the last was up, %.2f one-second retries "
                   "per start (target 0): %s\n"
                   "    per start: %.2f opens refused at the sharing gate, %.2f record locks refused\n",
                   kStartingNodes, start_ms_, start_retries_, start_retries_ == 0 ? "ok" : "MISSED",
                   start_opens_refused_, start_locks_refused_);
    }
  }

 private:
  double start_ms_ = -1;
  double start_retries_ = 0;
  double start_opens_refused_ = 0;
  double start_locks_refused_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;

  // The shared files exist before the first start is timed.
  const Shared& s = Fixture();
  std::snprintf(ZebNodesMainDirectory, sizeof ZebNodesMainDirectory, "%s", s.work_a.c_str());
  std::snprintf(ZebNode1sMainDirectory, sizeof ZebNode1sMainDirectory, "%s", s.work_a.c_str());
  ZebInitialize();
  zeb::test::CloseInitializedFiles();

  for (int round = 1; round <= rounds; ++round) {
    for (Op op : {Op::kLockedRead, Op::kReadModifyWrite}) {
      const std::string config = op == Op::kLockedRead ? "LockedRead" : "ReadModifyWrite";
      zeb::bench::SetGoal(config, zeb::bench::RatioAtMost(1.10));
      zeb::bench::RegisterPair(config, round, 0.1, [op](benchmark::State& state, bool library) {
        library ? Library(state, op) : Raw(state, op);
      });
    }
  }
  benchmark::RegisterBenchmark("StartTogether", StartTogether)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(zeb::bench::Quick() ? 3 : 10);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(s.work_a, ignored);
  return 0;
}
