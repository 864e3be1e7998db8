// Library / raw pairs of benchmarks, registered round by round: in each
// round both sides of every configuration run, and which side goes first
// alternates from round to round, so that drift of the machine over the run
// falls on both alike. The summary gives, per configuration, the median time
// of each side and the median of the per-round ratios library / raw.
//
//   const int rounds = InitializePairs(&argc, argv);   // takes --rounds=N
//   if (rounds < 1) return 1;
//   for (int round = 1; round <= rounds; ++round) {
//     RegisterPair("Read", round, 0.2, [](benchmark::State& state, bool library) { ... });
//   }
//   Reporter reporter;                                  // a PairReporter
//   benchmark::RunSpecifiedBenchmarks(&reporter);
#ifndef ZEB_BENCH_PAIRED_ROUNDS_H_
#define ZEB_BENCH_PAIRED_ROUNDS_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zeb::bench {

// Takes --rounds=N (at least 1; 5 when not given) out of the arguments and
// hands the rest to Google Benchmark. Gives the rounds, or 0 when Google
// Benchmark found an argument it does not know (it has said so then).
int InitializePairs(int* argc, char** argv);

// Registers both sides of `config` for `round`, as "CONFIG/Library/round:N"
// and "CONFIG/Raw/round:N" (or the sides' names given), in real time,
// microseconds, for at least `min_time` seconds each; `run` is called with
// library true for the library's side.
void RegisterPair(const std::string& config, int round, double min_time,
                  std::function<void(benchmark::State& state, bool library)> run, const char* library_side = "Library",
                  const char* raw_side = "Raw");

// RegisterPair for sides that run once per round and time themselves
// (state.SetIterationTime): one iteration each, in manual time.
void RegisterTimedPair(const std::string& config, int round,
                       std::function<void(benchmark::State& state, bool library)> run, const char* library_side,
                       const char* raw_side);

// The console output, then the summary of the pairs, which the bench
// prints in its own words.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  struct Pair {
    std::string config;
    double library;  // median real time of the side, in the run's unit
    double raw;
    double ratio;                // median of the per-round ratios
    std::vector<double> ratios;  // round by round
  };

  explicit PairReporter(OutputOptions options = OO_Defaults) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 protected:
  // A finished run that is no side of a pair.
  virtual void TakeOther(const Run&) {}
  // Configurations with at least one round of both sides, by name.
  virtual void PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) = 0;

 private:
  struct Times {
    std::map<int, double> library;  // by round
    std::map<int, double> raw;
  };
  std::map<std::string, Times> times_;
};

}  // namespace zeb::bench

#endif  // ZEB_BENCH_PAIRED_ROUNDS_H_
