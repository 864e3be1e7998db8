// DATAFILE::Read and Write of random 1024-byte records of a 10,000-record
// file, beside a raw baseline in the same binary: pread/pwrite on a plain
// descriptor of the same file, with the same open-file-description lock and
// unlock around each transfer when IsShare is 1.
//
// Both sides walk the same random sequence of record numbers. The pairs are
// registered round by round (raw and library alternating which goes first),
// so that drift of the machine over the run falls on both alike; the summary
// at the end gives, per operation and IsShare, the median time of each side
// and the median of the per-round ratios library / raw.
//
//   datafile_bench [--rounds=N] [google benchmark flags]
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <zebapi.h>

#include "support/board_fixture.h"

namespace {

constexpr std::size_t kRecord = 1024;
constexpr int32_t kRecords = 10000;
constexpr std::size_t kSequence = 1 << 14;  // a power of two: cheap wrap-around

struct Rec1024 {
  unsigned char bytes[kRecord];
};

struct Shared {
  std::unique_ptr<zeb::test::TempDir> dir;
  std::string path;
  std::vector<int32_t> sequence;  // record numbers, 1 to kRecords
};

Shared& Fixture() {
  static Shared* shared = [] {
    auto* s = new Shared;
    s->dir = std::make_unique<zeb::test::TempDir>("zeb-bench");
    s->path = (s->dir->path() / "BENCH.DAT").string();
    zeb::test::Bytes file(kRecord * kRecords);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 31 + i / kRecord);
    zeb::test::WriteFile(s->path, file);
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int32_t> pick(1, kRecords);
    s->sequence.resize(kSequence);
    for (int32_t& n : s->sequence) n = pick(random);
    return s;
  }();
  return *shared;
}

enum class Op { kRead, kWrite };

bool OfdLock(int fd, short type, off_t start, off_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void Raw(benchmark::State& state, Op op, bool share) {
  const Shared& s = Fixture();
  const int fd = ::open(s.path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  Rec1024 buffer;
  std::memset(buffer.bytes, 0x42, kRecord);
  std::size_t i = 0;
  for (auto _ : state) {
    const off_t offset = static_cast<off_t>(s.sequence[i++ & (kSequence - 1)] - 1) * kRecord;
    if (share && !OfdLock(fd, F_WRLCK, offset, kRecord)) {
      state.SkipWithError("lock refused");
      break;
    }
    const ssize_t moved =
        op == Op::kRead ? ::pread(fd, buffer.bytes, kRecord, offset) : ::pwrite(fd, buffer.bytes, kRecord, offset);
    if (share) OfdLock(fd, F_UNLCK, offset, kRecord);
    if (moved != static_cast<ssize_t>(kRecord)) {
      state.SkipWithError("short transfer");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
}

void Library(benchmark::State& state, Op op, bool share) {
  const Shared& s = Fixture();
  const int16_t saved_share = IsShare;
  IsShare = share ? 1 : 0;
  {
    DATAFILE<Rec1024> file;
    file.Open(s.path.c_str());
    if (file.OpenCloseFlag != 1) {
      state.SkipWithError("cannot open the file");
      IsShare = saved_share;
      return;
    }
    std::memset(file.Data.bytes, 0x42, kRecord);
    std::size_t i = 0;
    for (auto _ : state) {
      const int32_t n = s.sequence[i++ & (kSequence - 1)];
      if (!(op == Op::kRead ? file.Read(n) : file.Write(n))) {
        state.SkipWithError("transfer failed");
        break;
      }
      benchmark::DoNotOptimize(file.Data);
    }
  }
  IsShare = saved_share;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
}

// Which pair a registered benchmark belongs to.
struct Key {
  std::string config;  // "Read/IsShare:1"
  bool library;
  int round;
};
std::map<std::string, Key>& Keys() {
  static auto* keys = new std::map<std::string, Key>();
  return *keys;
}

// The console output, then the summary of the pairs.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // The registered name, without the "/min_time:..." suffixes.
      auto it = Keys().find(run.run_name.function_name);
      if (it == Keys().end()) continue;
      Times& t = times_[it->second.config];
      (it->second.library ? t.library : t.raw)[it->second.round] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fprintf(out, "\nlibrary / raw, real time per transfer (median of rounds; target <= 1.10):\n");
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
      std::string rounds;
      for (double x : ratio) {
        char text[16];
        std::snprintf(text, sizeof text, " %.3f", x);
        rounds += text;
      }
      const double median_ratio = Median(ratio);
      std::fprintf(out, "  %-16s library %8.3f us  raw %8.3f us  ratio %.3f  %s  (rounds:%s)\n", config.c_str(),
                   Median(lib), Median(raw), median_ratio, median_ratio <= 1.10 ? "ok" : "MISSED", rounds.c_str());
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
};

void Register(const std::string& config, bool library, int round, Op op, bool share) {
  const std::string name = config + (library ? "/Library" : "/Raw") + "/round:" + std::to_string(round);
  Keys()[name] = Key{config, library, round};
  auto* b = benchmark::RegisterBenchmark(name.c_str(), [library, op, share](benchmark::State& state) {
    library ? Library(state, op, share) : Raw(state, op, share);
  });
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.2);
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

  for (int round = 1; round <= rounds; ++round) {
    for (Op op : {Op::kRead, Op::kWrite}) {
      for (bool share : {false, true}) {
        const std::string config = std::string(op == Op::kRead ? "Read" : "Write") + "/IsShare:" + (share ? "1" : "0");
        // Alternate which side goes first from round to round.
        const bool library_first = round % 2 == 0;
        Register(config, library_first, round, op, share);
        Register(config, !library_first, round, op, share);
      }
    }
  }
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete Fixture().dir.release();
  return 0;
}
