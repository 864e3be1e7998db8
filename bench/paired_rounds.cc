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
  // Allocated once and never deleted, so the map stays usable whatever the order in which static
  // objects are destroyed at exit.
  static auto* keys = new std::map<std::string, Key>();
  return *keys;
}

// The names the two sides are printed under, as own copies of the strings in PairOptions.
struct Sides {
  std::string library;
  std::string raw;
};

std::map<std::string, Goal>& Goals() {
  static auto* goals = new std::map<std::string, Goal>();
  return *goals;
}

std::map<std::string, Sides>& SideNames() {
  static auto* names = new std::map<std::string, Sides>();
  return *names;
}

// Filled by InitializePairs, which has to run before any pair is registered: RegisterSide reads
// `quick` at registration, not when the benchmark runs.
struct Settings {
  bool quick = false;
  std::string ratio_table;
  std::string program;  // the bench's name, for the table
};

Settings& TheSettings() {
  static Settings settings;
  return settings;
}

// Takes a copy because sorting would lose the round order. `v` must not be empty, since n = 0
// would index before its start; Finalize skips such pairs. An even count averages the middle two:
// {1.2, 0.9, 1.0, 1.1} gives (1.0 + 1.1) / 2 = 1.05.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void RegisterSide(const std::string& config, bool library, const char* side, int round, const PairOptions& options,
                  const std::function<void(benchmark::State&, bool)>& run) {
  // ReportRuns finds the run again by exactly this string, for example "Read/Library/round:3", so
  // the name registered and the key in Keys() must stay the same.
  const std::string name = config + "/" + side + "/round:" + std::to_string(round);
  Keys()[name] = Key{config, library, round};
  auto* b =
      benchmark::RegisterBenchmark(name.c_str(), [library, run](benchmark::State& state) { run(state, library); });
  b->Unit(benchmark::kMicrosecond);
  // Manual time wins over a fixed count, and a count over a least time. Only the last case looks
  // at --quick: a min_time of 0.2 drops to 0.02, while 0.01 stays.
  if (options.manual_time) {
    b->UseManualTime()->Iterations(1);
  } else if (options.iterations > 0) {
    b->UseRealTime()->Iterations(options.iterations);
  } else {
    b->UseRealTime()->MinTime(TheSettings().quick ? std::min(options.min_time, kQuickMinTime) : options.min_time);
  }
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Tabs and line ends would break the table's lines.
std::string Cell(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

int InitializePairs(int* argc, char** argv) {
  int rounds = 5;
  int kept = 0;
  Settings& settings = TheSettings();
  // Keeps what follows the last slash: "build/bench/reader_bench" becomes "reader_bench".
  if (*argc > 0) {
    const char* slash = std::strrchr(argv[0], '/');
    settings.program = slash != nullptr ? slash + 1 : argv[0];
  }
  // Compacts argv in place. `kept` never passes `i`, so no argument is overwritten before it has
  // been looked at.
  for (int i = 0; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      // atoi gives 0 for text that is no number, so "--rounds=x" and "--rounds=0" both mean one
      // round.
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      settings.quick = true;
    } else if (std::strncmp(argv[i], "--ratio_table=", 14) == 0) {
      settings.ratio_table = argv[i] + 14;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  // The pair options must be gone by now, or the check below would report them as unrecognized.
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return 0;
  return rounds;
}

bool Quick() { return TheSettings().quick; }

Goal RatioAtMost(double ratio, const std::string& why) {
  Goal goal;
  goal.kind = Goal::kRatioAtMost;
  goal.value = ratio;
  // Only the text is rounded: a limit of 1.604 reads "1.60", but Verdict compares with 1.604.
  goal.text = "ratio <= " + Fixed(ratio, 2) + (why.empty() ? "" : " (" + why + ")");
  return goal;
}

Goal LibraryAtMostMs(double milliseconds) {
  Goal goal;
  goal.kind = Goal::kLibraryAtMostUs;
  // Held in microseconds, the unit RegisterSide sets for every side, so Verdict can compare
  // without converting.
  goal.value = milliseconds * 1000;
  goal.text = "library <= " + Fixed(milliseconds, milliseconds < 10 ? 1 : 0) + " ms";
  return goal;
}

// Finalize looks the goal up by name, so it may be set before or after the pair is registered; a
// second goal for a configuration replaces the first.
void SetGoal(const std::string& config, const Goal& goal) { Goals()[config] = goal; }

std::string Verdict(const Goal& goal, double library_us, double ratio) {
  switch (goal.kind) {
    case Goal::kRatioAtMost:
      return ratio <= goal.value ? "ok" : "MISSED";
    case Goal::kLibraryAtMostUs:
      return library_us <= goal.value ? "ok" : "MISSED";
    case Goal::kNone:
      break;
  }
  return "";
}

PairOptions SidesNamed(const char* library_side, const char* raw_side) {
  PairOptions options;
  options.library_side = library_side;
  options.raw_side = raw_side;
  return options;
}

void RegisterPair(const std::string& config, int round, double min_time,
                  std::function<void(benchmark::State& state, bool library)> run, const char* library_side,
                  const char* raw_side) {
  PairOptions options = SidesNamed(library_side, raw_side);
  options.min_time = min_time;
  RegisterPair(config, round, options, std::move(run));
}

void RegisterPair(const std::string& config, int round, const PairOptions& options,
                  std::function<void(benchmark::State& state, bool library)> run) {
  SideNames()[config] = Sides{options.library_side, options.raw_side};
  // Even rounds start with the library, odd ones with the raw side. By default Google Benchmark
  // runs in registration order, so the order of the two calls below decides which side goes first.
  const bool library_first = round % 2 == 0;
  RegisterSide(config, library_first, library_first ? options.library_side : options.raw_side, round, options, run);
  RegisterSide(config, !library_first, library_first ? options.raw_side : options.library_side, round, options, run);
}

void RegisterRounds(const std::string& config, int rounds, const PairOptions& options,
                    std::function<void(benchmark::State& state, bool library)> run, const Goal& goal) {
  // Without a goal here, one set earlier through SetGoal stays in place.
  if (goal.kind != Goal::kNone) SetGoal(config, goal);
  // All rounds of this configuration are registered before the next configuration's, whereas a
  // caller looping over RegisterPair can interleave configurations within a round.
  for (int round = 1; round <= rounds; ++round) RegisterPair(config, round, options, run);
}

void RegisterTimedPair(const std::string& config, int round,
                       std::function<void(benchmark::State& state, bool library)> run, const char* library_side,
                       const char* raw_side) {
  PairOptions options = SidesNamed(library_side, raw_side);
  options.manual_time = true;
  RegisterPair(config, round, options, std::move(run));
}

std::string PairReporter::Pair::Rounds(int decimals) const {
  std::string text;
  for (double x : ratios) text += " " + Fixed(x, decimals);
  return text;
}

void PairReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // Leaves out aggregates such as the mean over repetitions, and failed runs. A failed side
    // stores no time, so Finalize drops that round.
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
      // A round counts only with both sides, which keeps the medians and the ratios on the same
      // set of rounds.
      if (r == t.raw.end()) continue;
      lib.push_back(l);
      raw.push_back(r->second);
      ratios.push_back(l / r->second);
    }
    if (ratios.empty()) continue;
    // The median of the ratios, not the ratio of the medians: library 10, 20, 30 against raw 10,
    // 10, 40 gives ratios 1, 2, 0.75 and so 1, where the medians would give 20 / 10 = 2.
    const double ratio = Median(ratios);
    // Filled by position, so the order must follow the fields of Pair in the header.
    Pair pair{config, Median(lib), Median(raw), ratio, std::move(ratios), Goal{}, "Library", "Raw"};
    if (auto goal = Goals().find(config); goal != Goals().end()) pair.goal = goal->second;
    if (auto sides = SideNames().find(config); sides != SideNames().end()) {
      pair.library_side = sides->second.library;
      pair.raw_side = sides->second.raw;
    }
    pairs.push_back(std::move(pair));
  }
  PrintSummary(stdout, pairs);
  std::fflush(stdout);
  AppendToRatioTable(pairs);
}

// One line per pair: bench, pair, library side, its median (us), floor
// side, its median (us), ratio, rounds, goal, verdict.
void PairReporter::AppendToRatioTable(const std::vector<Pair>& pairs) {
  const Settings& settings = TheSettings();
  if (settings.ratio_table.empty()) return;
  // Append mode keeps the lines already there, so several benches can write to one file in turn.
  std::FILE* out = std::fopen(settings.ratio_table.c_str(), "a");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot append to %s\n", settings.ratio_table.c_str());
    return;
  }
  for (const Pair& p : pairs) {
    // The count is of rounds where both sides gave a time, which can be below --rounds. Without a
    // goal the last two columns are empty, but their tabs remain.
    std::fprintf(out, "%s\t%s\t%s\t%.3f\t%s\t%.3f\t%.3f\t%zu\t%s\t%s\n", Cell(settings.program).c_str(),
                 Cell(p.config).c_str(), Cell(p.library_side).c_str(), p.library, Cell(p.raw_side).c_str(), p.raw,
                 p.ratio, p.ratios.size(), Cell(p.goal.text).c_str(), Verdict(p.goal, p.library, p.ratio).c_str());
  }
  std::fclose(out);
}

void TitledPairReporter::PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) {
  std::fprintf(out, "\n%s (real time, median of rounds):\n", title_.c_str());
  for (const Pair& p : pairs) {
    std::fprintf(out, "  %-36s %s %10.3f us  %s %10.3f us  ratio %7.3f  %s %s\n", p.config.c_str(),
                 p.library_side.c_str(), p.library, p.raw_side.c_str(), p.raw, p.ratio, p.goal.text.c_str(),
                 Verdict(p.goal, p.library, p.ratio).c_str());
  }
}

}  // namespace zeb::bench
