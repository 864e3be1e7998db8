// Opening and creating files by their DOS names in a directory of 10,000
// entries, beside the system call given the exact host name. The zeb side
// is the POSIX layer's resolver (drive letter, backslashes, case ignored)
// followed by the same system call on the name it found:
//
//   Open/Exact      a file spelled as on disk (B:\EXACT\F01234.DAT)
//   Open/OtherCase  a file on disk in lower case, asked for in capitals, as
//                   the library's upper-cased file names ask for the files of
//                   a board unpacked in lower case (B:\LOWER\F01234.DAT)
//   Create          a new file that must not exist in another case first
//                   (B:\EXACT\N0000001.DAT), created, closed and removed
//
// The case-blind ones also run with the resolver's kept listings turned off
// ("/Listing"): each lookup then reads the whole directory, as before it
// kept them. Rounds alternate which side goes first; the summary gives the
// median time of each side and the median of the per-round ratios.
//
//   lookup_bench [--rounds=N] [google benchmark flags]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/os_layer.h"

namespace {

constexpr int kEntries = 10000;
constexpr std::size_t kSequence = 1 << 12;  // a power of two: cheap wrap-around

struct Shared {
  std::unique_ptr<zeb::test::TempDir> dir;
  std::string root;
  std::vector<int> sequence;  // entry numbers, 0 to kEntries - 1
};

Shared& Fixture() {
  static Shared* shared = [] {
    auto* s = new Shared;
    s->dir = std::make_unique<zeb::test::TempDir>("zeb-lookup-bench");
    s->root = s->dir->path().string();
    for (const char* sub : {"EXACT", "lower"}) ::mkdir((s->root + "/" + sub).c_str(), 0755);
    for (int i = 0; i < kEntries; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s/EXACT/F%05d.DAT", s->root.c_str(), i);
      ::close(::open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      std::snprintf(name, sizeof name, "%s/lower/f%05d.dat", s->root.c_str(), i);
      ::close(::open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    ::setenv("ZEB_DRIVE_B", s->root.c_str(), 1);
    std::mt19937 random(20261224);
    std::uniform_int_distribution<int> pick(0, kEntries - 1);
    s->sequence.resize(kSequence);
    for (int& n : s->sequence) n = pick(random);
    return s;
  }();
  return *shared;
}

enum class Op { kOpenExact, kOpenOtherCase, kCreate };

// The DOS name zeb is given and the host name the system call is given.
void Names(Op op, const Shared& s, int n, uint64_t serial, char* dos, char* host) {
  switch (op) {
    case Op::kOpenExact:
      std::snprintf(dos, 64, "B:\\EXACT\\F%05d.DAT", n);
      std::snprintf(host, 4096, "%s/EXACT/F%05d.DAT", s.root.c_str(), n);
      break;
    case Op::kOpenOtherCase:
      std::snprintf(dos, 64, "B:\\LOWER\\F%05d.DAT", n);
      std::snprintf(host, 4096, "%s/lower/f%05d.dat", s.root.c_str(), n);
      break;
    case Op::kCreate:
      std::snprintf(dos, 64, "B:\\EXACT\\N%07llu.DAT", static_cast<unsigned long long>(serial % 10000000));
      std::snprintf(host, 4096, "%s/EXACT/N%07llu.DAT", s.root.c_str(),
                    static_cast<unsigned long long>(serial % 10000000));
      break;
  }
}

// One open (or create, close and removal) of `path`.
bool Touch(Op op, const char* path) {
  const bool create = op == Op::kCreate;
  const int fd = ::open(path, create ? (O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC) : (O_RDWR | O_CLOEXEC), 0644);
  if (fd < 0) return false;
  ::close(fd);
  return !create || ::unlink(path) == 0;
}

void Run(benchmark::State& state, Op op, bool zeb, bool keep) {
  const Shared& s = Fixture();
  zeb::test::KeepDirectoryListings(keep);
  char dos[64];
  char host[4096];
  std::string resolved;
  std::size_t i = 0;
  uint64_t serial = 0;
  for (auto _ : state) {
    Names(op, s, s.sequence[i++ & (kSequence - 1)], ++serial, dos, host);
    const char* path = host;
    if (zeb) {
      if (zeb::test::ResolveDosPath(dos, op == Op::kCreate, &resolved) != zeb::test::DosPathResolution::kResolved) {
        state.SkipWithError("not resolved");
        break;
      }
      path = resolved.c_str();
    }
    if (!Touch(op, path)) {
      state.SkipWithError("the system call failed");
      break;
    }
  }
  zeb::test::KeepDirectoryListings(true);
}

struct Key {
  std::string config;
  bool zeb;
  int round;
};
std::map<std::string, Key>& Keys() {
  static auto* keys = new std::map<std::string, Key>();
  return *keys;
}

class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = Keys().find(run.run_name.function_name);
      if (it == Keys().end()) continue;
      Times& t = times_[it->second.config];
      (it->second.zeb ? t.zeb : t.exact)[it->second.round] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE* out = stdout;
    std::fprintf(out,
                 "\nzeb / exact-case system call, real time per file in a directory of %d entries\n"
                 "(median of rounds; target <= 2.00 with kept listings):\n",
                 kEntries);
    for (const auto& [config, t] : times_) {
      std::vector<double> zeb, exact, ratio;
      for (const auto& [round, z] : t.zeb) {
        auto e = t.exact.find(round);
        if (e == t.exact.end()) continue;
        zeb.push_back(z);
        exact.push_back(e->second);
        ratio.push_back(z / e->second);
      }
      if (ratio.empty()) continue;
      const double median_ratio = Median(ratio);
      const bool kept = config.find("/Listing") == std::string::npos;
      std::fprintf(out, "  %-24s zeb %9.3f us  exact %8.3f us  ratio %8.2f  %s\n", config.c_str(), Median(zeb),
                   Median(exact), median_ratio,
                   !kept                 ? "(listing every time)"
                   : median_ratio <= 2.0 ? "ok"
                                         : "MISSED");
    }
    std::fflush(out);
  }

 private:
  struct Times {
    std::map<int, double> zeb;
    std::map<int, double> exact;
  };
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, Times> times_;
};

void Register(const std::string& config, bool zeb, int round, Op op, bool keep) {
  const std::string name = config + (zeb ? "/Zeb" : "/Exact") + "/round:" + std::to_string(round);
  Keys()[name] = Key{config, zeb, round};
  auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                         [zeb, op, keep](benchmark::State& state) { Run(state, op, zeb, keep); });
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(keep ? 0.2 : 0.05);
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

  struct Config {
    const char* name;
    Op op;
    bool keep;
  };
  const Config configs[] = {
      {"Open/Exact", Op::kOpenExact, true},   {"Open/OtherCase", Op::kOpenOtherCase, true},
      {"Create", Op::kCreate, true},          {"Open/OtherCase/Listing", Op::kOpenOtherCase, false},
      {"Create/Listing", Op::kCreate, false},
  };
  for (int round = 1; round <= rounds; ++round) {
    for (const Config& c : configs) {
      const bool zeb_first = round % 2 == 0;
      Register(c.name, zeb_first, round, c.op, c.keep);
      Register(c.name, !zeb_first, round, c.op, c.keep);
    }
  }
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete Fixture().dir.release();
  return 0;
}
