// Registering library / raw pairs round by round, and their summary.
#include "paired_rounds.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zeb::bench {
namespace {

// Which pair a registered benchmark belongs to.
struct Key {
  std::string config;
  bool library;
  int round;
};

// By the registered name, without Google Benchmark's "/min_time:..." suffixes.
std::map<std::string, Key>& Keys() {
  static auto* keys = new std::map<std::string, Key>();
  return *keys;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// min_time 0: one iteration, in manual time.
void RegisterSide(const std::string& config, bool library, const char* side, int round, double min_time,
                  const std::function<void(benchmark::State&, bool)>& run) {
  const std::string name = config + "/" + side + "/round:" + std::to_string(round);
  Keys()[name] = Key{config, library, round};
  auto* b =
      benchmark::RegisterBenchmark(name.c_str(), [library, run](benchmark::State& state) { run(state, library); });
  b->Unit(benchmark::kMicrosecond);
  if (min_time > 0) {
    b->UseRealTime()->MinTime(min_time);
  } else {
    b->UseManualTime()->Iterations(1);
  }
}

}  // namespace

int InitializePairs(int* argc, char** argv) {
  int rounds = 5;
  int kept = 0;
  for (int i = 0; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return 0;
  return rounds;
}

void RegisterPair(const std::string& config, int round, double min_time,
                  std::function<void(benchmark::State& state, bool library)> run, const char* library_side,
                  const char* raw_side) {
  const bool library_first = round % 2 == 0;
  RegisterSide(config, library_first, library_first ? library_side : raw_side, round, min_time, run);
  RegisterSide(config, !library_first, library_first ? raw_side : library_side, round, min_time, run);
}

void RegisterTimedPair(const std::string& config, int round,
                       std::function<void(benchmark::State& state, bool library)> run, const char* library_side,
                       const char* raw_side) {
  RegisterPair(config, round, 0, std::move(run), library_side, raw_side);
}

void PairReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    auto it = Keys().find(run.run_name.function_name);
    if (it == Keys().end()) {
      TakeOther(run);
      continue;
    }
    Times& t = times_[it->second.config];
    (it->second.library ? t.library : t.raw)[it->second.round] = run.GetAdjustedRealTime();
  }
}

void PairReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::vector<Pair> pairs;
  for (const auto& [config, t] : times_) {
    std::vector<double> lib, raw, ratios;
    for (const auto& [round, l] : t.library) {
      auto r = t.raw.find(round);
      if (r == t.raw.end()) continue;
      lib.push_back(l);
      raw.push_back(r->second);
      ratios.push_back(l / r->second);
    }
    if (ratios.empty()) continue;
    const double ratio = Median(ratios);
    pairs.push_back(Pair{config, Median(lib), Median(raw), ratio, std::move(ratios)});
  }
  PrintSummary(stdout, pairs);
  std::fflush(stdout);
}

}  // namespace zeb::bench
