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
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zebapi.h>

#include "support/board_fixture.h"
#include "support/instrumented_platform.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecord = 1024;
constexpr int32_t kRecords = 1000;
constexpr std::size_t kSequence = 1 << 12;  // a power of two: cheap wrap-around
constexpr int kStartingNodes = 8;

struct Rec1024 {
  unsigned char bytes[kRecord];
};

struct Shared {
  std::unique_ptr<zeb::test::TempDir> local;  // when no mounts are given
  fs::path mount_a;
  fs::path mount_b;
  fs::path work_a;      // this run's directory, through mount A
  fs::path work_b;      // the same directory through mount B
  std::string records;  // the record file, through mount A
  std::vector<int32_t> sequence;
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
    zeb::test::Bytes file(kRecord * kRecords);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 31 + i / kRecord);
    zeb::test::WriteFile(s->records, file);
    zeb::test::WriteFile(s->work_a / "SYSDAT1.DAT", zeb::test::Bytes(4096, 0));
    std::mt19937 random(20241224);
    std::uniform_int_distribution<int32_t> pick(1, kRecords);
    s->sequence.resize(kSequence);
    for (int32_t& n : s->sequence) n = pick(random);
    return s;
  }();
  return *shared;
}

enum class Op { kLockedRead, kReadModifyWrite };

bool OfdLock(int fd, short type, off_t start, off_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void Raw(benchmark::State& state, Op op) {
  const Shared& s = Fixture();
  const int fd = ::open(s.records.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  Rec1024 buffer;
  std::size_t i = 0;
  for (auto _ : state) {
    const off_t offset = static_cast<off_t>(s.sequence[i++ & (kSequence - 1)] - 1) * kRecord;
    if (!OfdLock(fd, F_WRLCK, offset, kRecord)) {
      state.SkipWithError("lock refused");
      break;
    }
    bool moved = ::pread(fd, buffer.bytes, kRecord, offset) == static_cast<ssize_t>(kRecord);
    if (moved && op == Op::kReadModifyWrite) {
      ++buffer.bytes[0];
      moved = ::pwrite(fd, buffer.bytes, kRecord, offset) == static_cast<ssize_t>(kRecord);
    }
    OfdLock(fd, F_UNLCK, offset, kRecord);
    if (!moved) {
      state.SkipWithError("short transfer");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  ::close(fd);
}

void Library(benchmark::State& state, Op op) {
  const Shared& s = Fixture();
  const int16_t saved_share = IsShare;
  IsShare = 1;
  {
    DATAFILE<Rec1024> file;
    file.Open(s.records.c_str());
    if (file.OpenCloseFlag != 1) {
      state.SkipWithError("cannot open the file");
      IsShare = saved_share;
      return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
      const int32_t n = s.sequence[i++ & (kSequence - 1)];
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
  IsShare = saved_share;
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

struct Key {
  std::string config;
  bool library;
  int round;
};
std::map<std::string, Key>& Keys() {
  static auto* keys = new std::map<std::string, Key>();
  return *keys;
}

class PairReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: the stage's log is a file.
  PairReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      if (run.run_name.function_name == "StartTogether") {
        start_ms_ = run.GetAdjustedRealTime();
        auto counter = [&](const char* name) {
          auto it = run.counters.find(name);
          return it == run.counters.end() ? 0.0 : it->second.value;
        };
        start_retries_ = counter("retries");
        start_opens_refused_ = counter("opens_refused");
        start_locks_refused_ = counter("locks_refused");
        continue;
      }
      auto it = Keys().find(run.run_name.function_name);
      if (it == Keys().end()) continue;
      Times& t = times_[it->second.config];
      (it->second.library ? t.library : t.raw)[it->second.round] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const Shared& s = Fixture();
    std::FILE* out = stdout;
    std::fprintf(out, "\non %s and %s\n", s.mount_a.c_str(), s.mount_b.c_str());
    std::fprintf(out, "library / raw, real time per operation (median of rounds; target <= 1.10):\n");
    for (const auto& [config, t] : times_) {
      std::vector<double> lib, raw, ratio;
      for (const auto& [round, l] : t.library) {
        auto r = t.raw.find(round);
        if (r == t.raw.end()) continue;
        lib.push_back(l);
        raw.push_back(r->second);
        ratio.push_back(l / r->second);
      }
      if (ratio.empty()) continue;
      const double median_ratio = Median(ratio);
      std::fprintf(out, "  %-16s library %9.2f us  raw %9.2f us  ratio %.3f  %s\n", config.c_str(), Median(lib),
                   Median(raw), median_ratio, median_ratio <= 1.10 ? "ok" : "MISSED");
    }
    if (start_ms_ >= 0) {
      std::fprintf(out,
                   "  %d nodes starting together: %.1f ms until the last was up, %.2f one-second retries "
                   "per start (target 0): %s\n"
                   "    per start: %.2f opens refused at the sharing gate, %.2f record locks refused\n",
                   kStartingNodes, start_ms_, start_retries_, start_retries_ == 0 ? "ok" : "MISSED",
                   start_opens_refused_, start_locks_refused_);
    }
    std::fflush(out);
  }

 private:
  struct Times {
    std::map<int, double> library;
    std::map<int, double> raw;
  };
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, Times> times_;
  double start_ms_ = -1;
  double start_retries_ = 0;
  double start_opens_refused_ = 0;
  double start_locks_refused_ = 0;
};

void Register(const std::string& config, bool library, int round, Op op) {
  const std::string name = config + (library ? "/Library" : "/Raw") + "/round:" + std::to_string(round);
  Keys()[name] = Key{config, library, round};
  auto* b = benchmark::RegisterBenchmark(
      name.c_str(), [library, op](benchmark::State& state) { library ? Library(state, op) : Raw(state, op); });
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.1);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  // The shared files exist before the first start is timed.
  const Shared& s = Fixture();
  std::snprintf(ZebNodesMainDirectory, sizeof ZebNodesMainDirectory, "%s", s.work_a.c_str());
  std::snprintf(ZebNode1sMainDirectory, sizeof ZebNode1sMainDirectory, "%s", s.work_a.c_str());
  ZebInitialize();
  ZebUsers_Dat.Close();
  ZebUsers_Spm.Close();
  ZebUsers_Spf.Close();
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();

  for (int round = 1; round <= rounds; ++round) {
    for (Op op : {Op::kLockedRead, Op::kReadModifyWrite}) {
      const std::string config = op == Op::kLockedRead ? "LockedRead" : "ReadModifyWrite";
      const bool library_first = round % 2 == 0;
      Register(config, library_first, round, op);
      Register(config, !library_first, round, op);
    }
  }
  benchmark::RegisterBenchmark("StartTogether", StartTogether)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(10);
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(s.work_a, ignored);
  return 0;
}
