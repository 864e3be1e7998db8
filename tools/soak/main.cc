// zeb-soak: a board under load. Starts N node processes (default 8) on one
// board for T seconds (default 60), each doing a random mix of real
// operations on the shared files, then checks what the files must show:
//
//   level    rankit's own run (RankitMain) for a door user chosen at random:
//            the level under the user record's lock
//   insert   a new name into USERS.IDX
//   rename   one of the node's names to a new one (USERS_IDX::Replace)
//   post     ZebUpdateFromAndTo between two random users and a conference
//   chat     characters into the partner node's ring and out of its own
//            (nodes 1-2, 3-4, ... chat in pairs)
//   append   a line to MWORK\LOG.TXT through fsputs (whole-file lock)
//   read     a pass of the buffered reader over LOG.TXT
//   copy     ZebCopyFile of LOG.TXT to the node's NWORK\LOGCOPY.TXT
//
// Invariants at the end (any that fails is printed, and the exit code is 1):
//   - every user's NumberOfMessagesPosted is its start value plus the posts
//     it sent, and every waiting-message counter equals the posts it got;
//   - every inserted name is in USERS.IDX exactly once (a renamed one under
//     its new name only), as are the users' own names;
//   - every chat character arrived once, in the order it was sent;
//   - every appended line is in LOG.TXT exactly once and whole; each reader
//     pass and each copy saw only whole lines (a pass may end inside the
//     line being appended when it started, as it sees the file as long as
//     it was at bopen);
//   - no record is torn: the bytes of every record that no operation
//     changes are as they were, and each user's level is one that a node
//     set for that user (or its first one).
//
// Retry waits sleep --delay-ms (default 1) instead of 1000 ms, so a refused
// lock costs a millisecond. Prints the operation counts, operations per
// second and PASS or FAIL.
//
// --mounts A,B,... spreads the nodes over several mounts of one network
// file system, as over several machines: the board is made under A, and
// node n reaches it through mount (n - 1) mod M, each node by the drive
// letter S: mapped to its own mount (ZEB_DRIVE_S), as each machine's DOS
// nodes would map their drive. The board's own records name S:\ paths.
// The checks at the end read the files through A.
//
//   zeb-soak [--nodes N] [--seconds T] [--delay-ms D] [--seed S] [--dir DIR] [--keep]
//            [--mounts DIR,DIR...]   (the nodes split over these mounts)
//            [--only KIND,KIND...]   (only these kinds of operation)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "soak.h"

namespace {

using namespace zebsoak;

struct Options {
  int nodes = 8;
  int seconds = 60;
  unsigned delay_ms = 1;
  unsigned seed = 0;
  std::string dir;
  bool keep = false;
  unsigned only = 0;  // bit per Op: run only these kinds (0: all)
  std::vector<fs::path> mounts;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zeb-soak: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "--nodes" && (v = value("--nodes"))) {
      o->nodes = std::atoi(v);
    } else if (a == "--seconds" && (v = value("--seconds"))) {
      o->seconds = std::atoi(v);
    } else if (a == "--delay-ms" && (v = value("--delay-ms"))) {
      o->delay_ms = static_cast<unsigned>(std::atoi(v));
    } else if (a == "--seed" && (v = value("--seed"))) {
      o->seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (a == "--dir" && (v = value("--dir"))) {
      o->dir = v;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (a == "--mounts" && (v = value("--mounts"))) {
      std::stringstream dirs(v);
      std::string dir;
      while (std::getline(dirs, dir, ',')) {
        if (!dir.empty()) o->mounts.emplace_back(dir);
      }
    } else if (a == "--only" && (v = value("--only"))) {
      std::stringstream kinds(v);
      std::string kind;
      while (std::getline(kinds, kind, ',')) {
        const auto* found = std::find(std::begin(kOpNames), std::end(kOpNames), kind);
        if (found == std::end(kOpNames)) {
          std::fprintf(stderr, "zeb-soak: no operation called %s\n", kind.c_str());
          return false;
        }
        o->only |= 1u << (found - std::begin(kOpNames));
      }
    } else {
      std::fprintf(stderr,
                   "usage: zeb-soak [--nodes N] [--seconds T] [--delay-ms D] [--seed S] [--dir DIR] [--keep]\n"
                   "                [--mounts DIR,DIR...] [--only level,insert,rename,post,chat,append,read,copy]\n");
      return false;
    }
  }
  if (o->nodes < 1 || o->nodes > 64 || o->seconds < 1) {
    std::fprintf(stderr, "zeb-soak: --nodes must be 1 to 64 and --seconds at least 1\n");
    return false;
  }
  for (const fs::path& mount : o->mounts) {
    if (!fs::is_directory(mount)) {
      std::fprintf(stderr, "zeb-soak: %s is not a directory\n", mount.c_str());
      return false;
    }
  }
  if (!o->mounts.empty() && !o->dir.empty()) {
    std::fprintf(stderr, "zeb-soak: --dir and --mounts exclude each other\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  if (o.seed == 0) o.seed = static_cast<unsigned>(std::random_device{}());
  InstallSoakRoutines(o.delay_ms);

  Board b;
  b.nodes = o.nodes;
  const std::string name = "zeb-soak-" + std::to_string(::getpid());
  const fs::path local = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  if (!o.mounts.empty()) {
    b.root = o.mounts[0] / name;
    b.dos_root = std::string(1, kDrive) + ":\\" + name;
    b.control = local / (name + "-control");
    MapDrive(o.mounts[0]);
  } else {
    b.root = o.dir.empty() ? local / name : fs::path(o.dir);
    b.control = b.root;
  }
  std::error_code ignored;
  fs::remove_all(b.root, ignored);
  fs::create_directories(b.root);
  fs::create_directories(b.control);
  if (b.Lib(b.Node(1)).size() > 40) {
    std::fprintf(stderr, "zeb-soak: %s is too deep for the board's 80-character paths\n", b.root.c_str());
    return 2;
  }
  if (!CreateBoard(b)) return 1;
  std::printf("zeb-soak: %d nodes for %d s on %s (seed %u, retry wait %u ms)\n", o.nodes, o.seconds, b.root.c_str(),
              o.seed, o.delay_ms);
  for (std::size_t m = 0; m < o.mounts.size(); ++m) {
    std::string nodes;
    for (int n = static_cast<int>(m) + 1; n <= o.nodes; n += static_cast<int>(o.mounts.size())) {
      nodes += (nodes.empty() ? "" : ",") + std::to_string(n);
    }
    std::printf("  nodes %s reach it as %c:\\%s through %s\n", nodes.c_str(), kDrive, name.c_str(),
                o.mounts[m].c_str());
  }
  std::fflush(stdout);

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(o.seconds);
  std::vector<pid_t> children;
  for (int n = 1; n <= o.nodes; ++n) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("zeb-soak: fork");
      for (pid_t c : children) ::kill(c, SIGKILL);
      return 1;
    }
    if (pid == 0) {
      Board mine = b;
      if (!o.mounts.empty()) {
        const fs::path& mount = o.mounts[static_cast<std::size_t>(n - 1) % o.mounts.size()];
        mine.root = mount / name;
        MapDrive(mount);
      }
      const int code = RunNode(mine, n, o.seed * 131u + static_cast<unsigned>(n), deadline, o.only);
      std::fflush(nullptr);
      ::_exit(code);
    }
    children.push_back(pid);
  }
  Check check;
  for (std::size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    while (::waitpid(children[i], &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      check.Require(false, "node " + std::to_string(i + 1) + " ended with status " + std::to_string(status));
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<NodeResult> results(static_cast<std::size_t>(o.nodes));
  for (int n = 1; n <= o.nodes; ++n) {
    check.Require(ReadResult(b.Results(n), &results[static_cast<std::size_t>(n - 1)]),
                  "node " + std::to_string(n) + " left no complete results");
  }
  CheckBoard(b, results, &check);

  unsigned long long per_op[kOps] = {};
  unsigned long long per_op_waits[kOps] = {};
  double per_op_seconds[kOps] = {};
  unsigned long long total = 0;
  unsigned long long waits = 0;
  long chat = 0;
  long refused = 0;
  long copies = 0;
  for (const NodeResult& r : results) {
    for (int op = 0; op < kOps; ++op) {
      per_op[op] += r.ops[op];
      per_op_waits[op] += r.op_waits[op];
      per_op_seconds[op] += r.op_seconds[op];
    }
    for (int op = 0; op < kOps; ++op) total += r.ops[op];
    waits += r.waits;
    chat += r.chat_received;
    refused += r.append_refused;
    copies += r.copies_checked;
  }
  std::printf("operations in %.1f s (count, per second over all nodes, mean ms, retry waits):\n", elapsed);
  for (int op = 0; op < kOps; ++op) {
    std::printf("  %-7s %8llu %8.0f/s %8.3f ms %8llu waits\n", kOpNames[op], per_op[op], per_op[op] / elapsed,
                per_op[op] != 0 ? 1000.0 * per_op_seconds[op] / static_cast<double>(per_op[op]) : 0.0,
                per_op_waits[op]);
  }
  std::printf(
      "\ntotal %llu operations, %.0f per second; %ld chat characters delivered; %ld copies checked; "
      "%ld appends refused (source busy); %llu retry waits\n",
      total, total / elapsed, chat, copies, refused, waits);
  for (const std::string& f : check.failures) std::printf("FAILED: %s\n", f.c_str());
  std::printf("%s\n", check.failures.empty() ? "PASS" : "FAIL");
  if (!o.keep) {
    fs::remove_all(b.root, ignored);
    if (b.control != b.root) fs::remove_all(b.control, ignored);
  }
  return check.failures.empty() ? 0 : 1;
}
