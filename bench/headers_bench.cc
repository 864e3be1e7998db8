// GetNext on a conference header file of 30,000 messages, beside a raw
// baseline that makes the same locked record reads (the records GetNext
// reads for the key, in its order: lock 1024 bytes, read them, unlock)
// straight through the platform layer.
//
//   headers_bench [--rounds=N] [--quick] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "paired_rounds.h"
#include "support/board_fixture.h"
#include "support/os_layer.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kMessages = 30000;
constexpr std::size_t kHeader = sizeof(MHDRDATA);
// A run of more than 4096 iterations starts over at the first key.
constexpr std::size_t kKeys = 4096;

// Record 1 holds number 3 and record 30000 holds 60001, in rising order, which the bisection
// depends on.
int32_t NumberOf(int32_t record) { return 2 * record + 1; }  // odd numbers: keys hit and miss

// The records GetNext reads for `key` in a file numbered by NumberOf: the
// bisection's probes, then the scan from the last probe.
std::vector<int32_t> ReadsOf(int32_t key) {
  std::vector<int32_t> reads;
  int32_t lo = 1;
  int32_t hi = kMessages;
  int32_t last = 0;
  while (hi >= lo) {
    const int32_t mid = lo + (hi - lo) / 2;
    reads.push_back(mid);
    last = mid;
    if (NumberOf(mid) <= key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
    if (NumberOf(mid) == key) break;
  }
  // When the bisection ends, the last probe is either the first record at or above the key or the
  // one just before it, so this reads at most two records and takes the last probe a second time.
  // Key 30001 is hit by the first probe, record 15000, giving the reads 15000, 15000.
  for (int32_t r = last; r <= kMessages; ++r) {
    reads.push_back(r);
    if (NumberOf(r) >= key) break;
  }
  return reads;
}

class HeaderFile {
 public:
  HeaderFile() {
    fs::create_directories(dir_.path() / "MWORK");
    zeb::test::Bytes file(static_cast<std::size_t>(kMessages) * kHeader, 0);
    for (int32_t r = 1; r <= kMessages; ++r) {
      zeb::test::PutInt32(file, (r - 1) * kHeader + offsetof(MHDRDATA, Number), NumberOf(r));
    }
    path_ = dir_.path() / "MWORK" / "M0001.HDR";
    zeb::test::WriteFile(path_, file);
    const std::string node1 = dir_.path().string();
    std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
    ZebCheckForShareExe();
    // The fixed seed gives both benchmarks the same keys, though each builds its own HeaderFile.
    // Keys run from 0, below every number, to 60002, which no record reaches.
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> key(0, NumberOf(kMessages) + 1);
    for (std::size_t i = 0; i < kKeys; ++i) keys_.push_back(key(random));
  }
  const fs::path& path() const { return path_; }
  const std::vector<int32_t>& keys() const { return keys_; }

 private:
  zeb::test::TempDir dir_{"zeb-bench"};
  fs::path path_;
  std::vector<int32_t> keys_;
};

// One file for every run: writing 30 MB for each would take longer than
// the runs.
HeaderFile& TheFile() {
  static HeaderFile file;
  return file;
}

void BM_GetNextLibrary(benchmark::State& state) {
  HeaderFile& file = TheFile();
  MNNNN_HDR headers;
  headers.Open(1);
  std::size_t i = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    const int32_t key = file.keys()[i++ % kKeys];
    const int16_t found = headers.GetNext(key);
    benchmark::DoNotOptimize(found);
    if (found > 0 && headers.Number() < key) {
      state.SkipWithError("wrong record");
      break;
    }
  }
  for (std::size_t k = 0; k < kKeys; ++k) reads += static_cast<int64_t>(ReadsOf(file.keys()[k]).size());
  state.counters["reads_per_call"] = static_cast<double>(reads) / kKeys;
  state.SetItemsProcessed(state.iterations());
}

void BM_GetNextRaw(benchmark::State& state) {
  HeaderFile& file = TheFile();
  std::vector<std::vector<int32_t>> plans;
  for (int32_t key : file.keys()) plans.push_back(ReadsOf(key));
  zeb::test::RawFile raw(file.path().string());
  if (!raw.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  MHDRDATA record{};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % kKeys;
    const int32_t key = file.keys()[k];
    int16_t found = -1;
    for (int32_t r : plans[k]) {
      const uint32_t offset = static_cast<uint32_t>(r - 1) * kHeader;
      raw.Lock(offset, kHeader);
      raw.ReadAt(offset, &record, kHeader);
      raw.Unlock(offset, kHeader);
      if (record.Number >= key) found = static_cast<int16_t>(r);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  zeb::bench::RegisterRounds(
      "Headers/GetNext_30000", rounds, zeb::bench::PairOptions{},
      [](benchmark::State& state, bool library) { library ? BM_GetNextLibrary(state) : BM_GetNextRaw(state); });
  zeb::bench::TitledPairReporter reporter("MNNNN_HDR::GetNext over 30,000 headers, library / raw locked reads");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
