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
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zebapi.h>

#include "paired_rounds.h"
#include "record_walk.h"
#include "support/board_fixture.h"

namespace {

using zeb::bench::kRecord;
using zeb::bench::Rec1024;

constexpr int32_t kRecords = 10000;
// The most library / raw may be: what the summary and the ratio table judge by.
constexpr double kGoal = 1.05;

struct Shared {
  std::unique_ptr<zeb::test::TempDir> dir;
  std::string path;
  zeb::bench::RandomWalk walk{kRecords, 1 << 14, 20240611};  // record numbers
};

Shared& Fixture() {
  static Shared* shared = [] {
    auto* s = new Shared;
    s->dir = std::make_unique<zeb::test::TempDir>("zeb-bench");
    s->path = (s->dir->path() / "BENCH.DAT").string();
    zeb::bench::WriteRecordFile(s->path, kRecords);
    return s;
  }();
  return *shared;
}

enum class Op { kRead, kWrite };

void Raw(benchmark::State& state, Op op, bool share) {
  const Shared& s = Fixture();
  zeb::bench::RawRecords file;
  if (!zeb::bench::OpenOrSkip(file, s.path, state)) return;
  Rec1024 buffer;
  std::memset(buffer.bytes, 0x42, kRecord);
  std::size_t i = 0;
  for (auto _ : state) {
    const off_t offset = static_cast<off_t>(s.walk[i++] - 1) * kRecord;
    if (share && !file.Lock(offset)) {
      state.SkipWithError("lock refused");
      break;
    }
    const bool moved = op == Op::kRead ? file.ReadAt(offset, &buffer) : file.WriteAt(offset, buffer);
    if (share) file.Unlock(offset);
    if (!moved) {
      state.SkipWithError("short transfer");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
}

void Library(benchmark::State& state, Op op, bool share) {
  const Shared& s = Fixture();
  {
    zeb::bench::ScopedIsShare locks(share ? 1 : 0);
    DATAFILE<Rec1024> file;
    if (!zeb::bench::OpenOrSkip(file, s.path, state)) return;
    std::memset(file.Data.bytes, 0x42, kRecord);
    std::size_t i = 0;
    for (auto _ : state) {
      const int32_t n = s.walk[i++];
      if (!(op == Op::kRead ? file.Read(n) : file.Write(n))) {
        state.SkipWithError("transfer failed");
        break;
      }
      benchmark::DoNotOptimize(file.Data);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecord));
}

// The console output, then the summary of the pairs.
class Reporter : public zeb::bench::PairReporter {
 protected:
  void PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) override {
    std::fprintf(out, "\nlibrary / raw, real time per transfer (median of rounds; target <= %.2f):\n", kGoal);
    for (const Pair& p : pairs) {
      std::fprintf(out, "  %-16s library %8.3f us  raw %8.3f us  ratio %.3f  %s  (rounds:%s)\n", p.config.c_str(),
                   p.library, p.raw, p.ratio, p.ratio <= kGoal ? "ok" : "MISSED", p.Rounds(3).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  for (int round = 1; round <= rounds; ++round) {
    for (Op op : {Op::kRead, Op::kWrite}) {
      for (bool share : {false, true}) {
        const std::string config = std::string(op == Op::kRead ? "Read" : "Write") + "/IsShare:" + (share ? "1" : "0");
        zeb::bench::SetGoal(config, zeb::bench::RatioAtMost(kGoal));
        zeb::bench::RegisterPair(config, round, 0.2, [op, share](benchmark::State& state, bool library) {
          library ? Library(state, op, share) : Raw(state, op, share);
        });
      }
    }
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete Fixture().dir.release();
  return 0;
}
