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
//
// With --ratio_table=FILE every pair also becomes one line of FILE, which
// the test command gathers from all benches into one table (scripts/test.sh,
// bench_stage): the bench, the pair, both sides' median times, the ratio,
// the goal and whether it was reached, tab-separated.
#ifndef ZEB_BENCH_PAIRED_ROUNDS_H_
#define ZEB_BENCH_PAIRED_ROUNDS_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zeb::bench {

// Takes the pair options out of the arguments and hands the rest to Google
// Benchmark:
//   --rounds=N          rounds of every pair (at least 1; 5 when not given)
//   --quick             short runs, for the test command's table of ratios:
//                       every side runs for at most kQuickMinTime seconds (or
//                       its fixed iterations, when fewer), and the benches
//                       make their fixtures smaller where they can (Quick())
//   --ratio_table=FILE  appends one line per pair to FILE (RatioTableLine)
// Gives the rounds, or 0 when Google Benchmark found an argument it does
// not know (it has said so then).
int InitializePairs(int* argc, char** argv);

// The least time of a side under --quick, in seconds.
inline constexpr double kQuickMinTime = 0.02;

// True when --quick was given.
bool Quick();

// What a pair is meant to reach, for the summaries and the table of ratios.
// Only reported, never enforced.
struct Goal {
  enum Kind {
    kNone,
    kRatioAtMost,      // library / floor at most `value`
    kLibraryAtMostUs,  // the library side's median time at most `value` microseconds
  } kind = kNone;
  double value = 0;
  // How the table states it ("<= 1.60", "<= 0.33 (3x SQLite's rate)").
  std::string text;
};

// Goals, by configuration; a pair without one has no verdict.
Goal RatioAtMost(double ratio, const std::string& why = "");
Goal LibraryAtMostMs(double milliseconds);
void SetGoal(const std::string& config, const Goal& goal);
// "ok" or "MISSED" for a pair's median times and ratio; "" without a goal.
std::string Verdict(const Goal& goal, double library_us, double ratio);

// How one side runs.
struct PairOptions {
  double min_time = 0.2;   // seconds, at least; under --quick at most kQuickMinTime
  int64_t iterations = 0;  // when above 0, exactly this many instead of a least time
  // One iteration that times itself (state.SetIterationTime), instead of
  // a least time or a count (RegisterTimedPair).
  bool manual_time = false;
  const char* library_side = "Library";
  const char* raw_side = "Raw";
};

// The options of a pair whose sides have these names, the rest as default.
PairOptions SidesNamed(const char* library_side, const char* raw_side);

// Registers both sides of `config` for `round`, as "CONFIG/Library/round:N"
// and "CONFIG/Raw/round:N" (or the sides' names given), in real time,
// microseconds, for at least `min_time` seconds each; `run` is called with
// library true for the library's side.
void RegisterPair(const std::string& config, int round, double min_time,
                  std::function<void(benchmark::State& state, bool library)> run, const char* library_side = "Library",
                  const char* raw_side = "Raw");
void RegisterPair(const std::string& config, int round, const PairOptions& options,
                  std::function<void(benchmark::State& state, bool library)> run);

// Registers every round of `config` at once (RegisterPair for rounds 1 to
// `rounds`), with `goal` when it has one.
void RegisterRounds(const std::string& config, int rounds, const PairOptions& options,
                    std::function<void(benchmark::State& state, bool library)> run, const Goal& goal = Goal{});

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
    Goal goal;                   // SetGoal's, or none
    std::string library_side;    // the sides' names
    std::string raw_side;
    // The per-round ratios as " 1.02 0.98 ...", `decimals` digits after
    // the point, for a summary's "(rounds:...)".
    std::string Rounds(int decimals) const;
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
  // The pairs as lines of the table of ratios, to --ratio_table's file.
  static void AppendToRatioTable(const std::vector<Pair>& pairs);
  std::map<std::string, Times> times_;
};

// A PairReporter whose summary is `title` and one line per pair: both
// sides' median times, the ratio, and the goal with its verdict.
class TitledPairReporter : public PairReporter {
 public:
  explicit TitledPairReporter(std::string title) : title_(std::move(title)) {}

 protected:
  void PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) override;

 private:
  std::string title_;
};

}  // namespace zeb::bench

#endif  // ZEB_BENCH_PAIRED_ROUNDS_H_
