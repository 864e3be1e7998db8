// zeb's whole-board subcommands as whole processes on big boards, each
// beside a floor process (this program run again) that does the least any
// implementation must: read the same files whole, or list the same
// directories.
//
//   Check/60000 users    zeb check        floor: read USERS.DAT, USERS.IDX and
//                                         ALIAS.IDX whole (goal: 300 ms)
//   Users/60000 users    zeb users        floor: read USERS.DAT whole
//   Reindex/60000 users  zeb reindex      floor: read USERS.DAT and both tables
//                                         whole, write both tables back whole
//   Locks/20000 files    zeb locks        floor: list node 1's directory and
//                                         MWORK, read /proc/locks (goal: 65 ms)
//
// The user boards hold random two-word names, every fourth user with an
// alias, in a table 92% full at 60,000 users; the files board is a board of
// 9,999 conferences made by ZebCreateBoard (two files each).
//
//   board_scale_bench [--rounds=N] [--quick] [google benchmark flags]
//   board_scale_bench --scaling
//
// --scaling instead times each subcommand (median of five runs) over a
// range of sizes and prints the exponent of time against size (the slope
// of log time over log size, between each two sizes and over the whole
// range, and that of the time above the empty board's): 1 for work linear
// in the board.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "big_board.h"
#include "paired_rounds.h"
#include "support/board_fixture.h"

namespace {

namespace fs = std::filesystem;

#ifndef ZEB_BENCH_ZEB
#error "ZEB_BENCH_ZEB must name the zeb program"
#endif

std::string g_self;  // this program, for the floor processes

// Runs `argv` with standard output and error thrown away; its exit code, or
// -1 when it did not run or end normally.
int RunProcess(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// --- The floors, run as this program with a hidden first argument -----------------

// Reads a file to its end in blocks of 1 MiB, into *bytes when given.
bool ReadWhole(const char* path, std::vector<unsigned char>* bytes) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static std::vector<unsigned char> buffer(1 << 20);
  if (bytes != nullptr) bytes->clear();
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    if (bytes != nullptr) bytes->insert(bytes->end(), buffer.begin(), buffer.begin() + n);
  }
  return ::close(fd) == 0;
}

bool WriteWhole(const std::string& path, const std::vector<unsigned char>& bytes, bool create) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0644);
  if (fd < 0) return false;
  const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

int FloorMain(int argc, char** argv) {
  const std::string what = argv[1];
  std::vector<unsigned char> bytes;
  if (what == "--floor-read") {
    for (int i = 2; i < argc; ++i) {
      if (!ReadWhole(argv[i], nullptr)) return 1;
    }
    return 0;
  }
  if (what == "--floor-reindex") {
    const std::string mwork = std::string(argv[2]) + "/MWORK/";
    if (!ReadWhole((mwork + "USERS.DAT").c_str(), nullptr)) return 1;
    for (const char* table : {"USERS", "ALIAS"}) {
      const std::string path = mwork + table + ".IDX";
      const std::string side = mwork + table + ".NEW";
      if (!ReadWhole(path.c_str(), &bytes) || !WriteWhole(side, bytes, true) || !WriteWhole(path, bytes, false) ||
          ::unlink(side.c_str()) != 0) {
        return 1;
      }
    }
    return 0;
  }
  if (what == "--floor-list") {
    std::size_t entries = 0;
    for (int i = 2; i < argc; ++i) {
      DIR* dir = ::opendir(argv[i]);
      if (dir == nullptr) return 1;
      while (::readdir(dir) != nullptr) ++entries;
      ::closedir(dir);
    }
    return ReadWhole("/proc/locks", nullptr) && entries > 0 ? 0 : 1;
  }
  return 2;
}

// --- The boards ------------------------------------------------------------------

struct Boards {
  zeb::test::TempDir dir{"zeb-scale"};
  std::map<int32_t, fs::path> users;  // node 1's directory by users
  std::map<int32_t, fs::path> files;  // by conferences

  const fs::path& WithUsers(int32_t count) {
    auto it = users.find(count);
    if (it != users.end()) return it->second;
    const fs::path node = zeb::bench::WriteBigBoard(dir.path() / ("u" + std::to_string(count)),
                                                    zeb::bench::RandomUserNames(count, 4711), 1);
    return users.emplace(count, node).first->second;
  }

  const fs::path& WithConferences(int16_t count) {
    auto it = files.find(count);
    if (it != files.end()) return it->second;
    const fs::path board = dir.path() / ("c" + std::to_string(count));
    // In a child: ZebCreateBoard sets up this process's library globals.
    const int rc = RunProcess({g_self, "--make-board", board.string(), std::to_string(count)});
    if (rc != 0) throw std::runtime_error("cannot make a board of " + std::to_string(count) + " conferences");
    return files.emplace(count, board / "node1").first->second;
  }
};

Boards& TheBoards() {
  static Boards boards;
  return boards;
}

enum class Command { kCheck, kUsers, kReindex, kLocks };

const char* Name(Command c) {
  switch (c) {
    case Command::kCheck:
      return "check";
    case Command::kUsers:
      return "users";
    case Command::kReindex:
      return "reindex";
    case Command::kLocks:
      return "locks";
  }
  return "";
}

// The command line of one side. zeb check exits 1 when it finds problems:
// these boards have none, so only 0 counts.
std::vector<std::string> Side(Command c, int32_t size, bool zeb) {
  if (c == Command::kLocks) {
    const std::string node = TheBoards().WithConferences(static_cast<int16_t>(size)).string();
    if (zeb) return {ZEB_BENCH_ZEB, "locks", node};
    return {g_self, "--floor-list", node, node + "/MWORK"};
  }
  const std::string node = TheBoards().WithUsers(size).string();
  if (zeb) return {ZEB_BENCH_ZEB, Name(c), node};
  const std::string mwork = node + "/MWORK/";
  switch (c) {
    case Command::kCheck:
      return {g_self, "--floor-read", mwork + "USERS.DAT", mwork + "USERS.IDX", mwork + "ALIAS.IDX"};
    case Command::kUsers:
      return {g_self, "--floor-read", mwork + "USERS.DAT"};
    default:
      return {g_self, "--floor-reindex", node};
  }
}

void RunSide(benchmark::State& state, Command c, int32_t size, bool zeb) {
  std::vector<std::string> args;
  try {
    args = Side(c, size, zeb);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    if (RunProcess(args) != 0) {
      state.SkipWithError((args[0] + " " + args[1] + " failed").c_str());
      return;
    }
  }
}

// --- --scaling ---------------------------------------------------------------------

// The median of five runs, after one that is not counted (it brings the
// board's files into the page cache).
double SecondsOf(const std::vector<std::string>& args) {
  if (RunProcess(args) != 0) return -1;
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (RunProcess(args) != 0) return -1;
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

int Scaling() {
  struct Series {
    Command command;
    std::vector<int32_t> sizes;
    const char* unit;
  };
  const Series series[] = {
      {Command::kCheck, {1000, 3000, 10000, 30000, 60000}, "users"},
      {Command::kUsers, {1000, 3000, 10000, 30000, 60000}, "users"},
      {Command::kReindex, {1000, 3000, 10000, 30000, 60000}, "users"},
      {Command::kLocks, {250, 1000, 4000, 9999}, "conferences"},
  };
  for (const Series& s : series) {
    std::printf("zeb %s:\n", Name(s.command));
    // The empty board's time, for the exponent of the time above it (what
    // the size adds).
    const double empty = SecondsOf(Side(s.command, 0, true));
    std::printf("  %6d %-11s %9.1f ms\n", 0, s.unit, empty * 1000);
    std::vector<double> xs, ys, excess;
    double previous_x = 0, previous_y = 0;
    for (int32_t size : s.sizes) {
      const double seconds = SecondsOf(Side(s.command, size, true));
      const double floor = SecondsOf(Side(s.command, size, false));
      if (seconds <= 0) {
        std::printf("  %6d %s: failed\n", size, s.unit);
        return 1;
      }
      const double x = std::log(static_cast<double>(size));
      const double y = std::log(seconds);
      std::printf("  %6d %-11s %9.1f ms   floor %8.1f ms", size, s.unit, seconds * 1000, floor * 1000);
      if (!xs.empty()) std::printf("   exponent from the last size %.2f", (y - previous_y) / (x - previous_x));
      std::printf("\n");
      xs.push_back(x);
      ys.push_back(y);
      excess.push_back(seconds > 1.25 * empty ? std::log(seconds - empty) : NAN);
      previous_x = x;
      previous_y = y;
    }
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      mx += xs[i];
      my += ys[i];
    }
    mx /= static_cast<double>(xs.size());
    my /= static_cast<double>(ys.size());
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      sxy += (xs[i] - mx) * (ys[i] - my);
      sxx += (xs[i] - mx) * (xs[i] - mx);
    }
    std::printf("  exponent over the range (least squares of log time on log size): %.2f\n", sxy / sxx);
    // Only where the size adds a quarter of the empty board's time or more:
    // below that, the difference is mostly noise.
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (!std::isnan(excess[i])) points.emplace_back(xs[i], excess[i]);
    }
    if (points.size() < 2) {
      std::printf("  exponent of the time above the empty board's: too little above it to tell\n");
      continue;
    }
    double px = 0, py = 0;
    for (const auto& [x, y] : points) {
      px += x;
      py += y;
    }
    px /= static_cast<double>(points.size());
    py /= static_cast<double>(points.size());
    double pxy = 0, pxx = 0;
    for (const auto& [x, y] : points) {
      pxy += (x - px) * (y - py);
      pxx += (x - px) * (x - px);
    }
    std::printf("  exponent of the time above the empty board's (%zu sizes where it is a quarter or more): %.2f\n",
                points.size(), pxy / pxx);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc >= 2 && std::strncmp(argv[1], "--floor-", 8) == 0) return FloorMain(argc, argv);
  if (argc == 4 && std::strcmp(argv[1], "--make-board") == 0) {
    char message[256];
    return ZebCreateBoard(argv[2], 1, static_cast<int16_t>(std::atoi(argv[3])), message, sizeof message) ==
                   kZebBoardCreated
               ? 0
               : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--scaling") == 0) return Scaling();

  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  zeb::bench::PairOptions options = zeb::bench::SidesNamed("zeb", "floor");
  options.iterations = 1;
  struct Config {
    Command command;
    int32_t size;
    const char* label;
    zeb::bench::Goal goal;
  };
  const Config configs[] = {
      {Command::kCheck, 60000, "Check/60000 users", zeb::bench::LibraryAtMostMs(300)},
      {Command::kUsers, 60000, "Users/60000 users", {}},
      {Command::kReindex, 60000, "Reindex/60000 users", {}},
      {Command::kLocks, 9999, "Locks/20000 files", zeb::bench::LibraryAtMostMs(65)},
  };
  for (const Config& c : configs) {
    const Command command = c.command;
    const int32_t size = c.size;
    zeb::bench::RegisterRounds(
        c.label, rounds, options,
        [command, size](benchmark::State& state, bool zeb) { RunSide(state, command, size, zeb); }, c.goal);
  }
  zeb::bench::TitledPairReporter reporter("zeb subcommands as whole processes on big boards, per run");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
