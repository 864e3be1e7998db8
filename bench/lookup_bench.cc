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

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "paired_rounds.h"
#include "record_walk.h"
#include "support/board_fixture.h"
#include "support/os_layer.h"

namespace {

constexpr int kEntries = 10000;

struct Shared {
  std::unique_ptr<zeb::test::TempDir> dir;
  std::string root;
  zeb::bench::RandomWalk walk{kEntries, 1 << 12, 20261224};  // entry numbers, 1 to kEntries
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

// Listings kept or not, as a configuration asks. Changing it drops what
// is kept, so it is changed only when it changes: a run of a
// configuration measures the lookups as they go once their directory is
// known, not the first listing of a directory of 10,000 entries.
void KeepListings(bool keep) {
  static int kept = -1;
  if (kept == static_cast<int>(keep)) return;
  zeb::test::KeepDirectoryListings(keep);
  kept = keep ? 1 : 0;
}

void Run(benchmark::State& state, Op op, bool zeb, bool keep) {
  const Shared& s = Fixture();
  KeepListings(keep);
  char dos[64];
  char host[4096];
  std::string resolved;
  std::size_t i = 0;
  uint64_t serial = 0;
  // One lookup before the timed ones, as a program that has already opened
  // a file of that directory has made it.
  if (zeb && keep) {
    Names(op, s, s.walk[0] - 1, 0, dos, host);
    zeb::test::ResolveDosPath(dos, op == Op::kCreate, &resolved);
  }
  for (auto _ : state) {
    Names(op, s, s.walk[i++] - 1, ++serial, dos, host);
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
}

// The summary, in the bench's own words.
class Reporter : public zeb::bench::PairReporter {
 protected:
  void PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) override {
    std::fprintf(out,
                 "\nzeb / exact-case system call, real time per file in a directory of %d entries\n"
                 "(median of rounds; goals with kept listings):\n",
                 kEntries);
    for (const Pair& p : pairs) {
      const bool kept = p.config.find("/Listing") == std::string::npos;
      std::fprintf(out, "  %-24s zeb %9.3f us  exact %8.3f us  ratio %8.2f  %s %s\n", p.config.c_str(), p.library,
                   p.raw, p.ratio, kept ? p.goal.text.c_str() : "(listing every time)",
                   zeb::bench::Verdict(p.goal, p.library, p.ratio).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;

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
  // A name in another case costs one lookup in the kept listing on top of
  // the open; exact names and creates at most twice the system call.
  zeb::bench::SetGoal("Open/OtherCase", zeb::bench::RatioAtMost(1.6));
  zeb::bench::SetGoal("Open/Exact", zeb::bench::RatioAtMost(2.0));
  zeb::bench::SetGoal("Create", zeb::bench::RatioAtMost(2.0));
  for (int round = 1; round <= rounds; ++round) {
    for (const Config& c : configs) {
      const Op op = c.op;
      const bool keep = c.keep;
      zeb::bench::RegisterPair(
          c.name, round, keep ? 0.2 : 0.05,
          [op, keep](benchmark::State& state, bool zeb) { Run(state, op, zeb, keep); }, "Zeb", "Exact");
    }
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete Fixture().dir.release();
  return 0;
}
