// The Python module against the same work in C++, in one process: the
// interpreter embedded, the module imported from the build, and both sides
// on one board of 10,000 users.
//
//   UpdateUser    one locked read-modify-write of a user, a random one of
//                 the 10,000 each time: in Python
//                     with node.update_user(n) as user:
//                         user.number_of_calls += 1
//                 in C++ LockRecord, Read, NumberOfCalls + 1, Write and
//                 UnlockRecord on a USERS_DAT of the program's own
//                 (target: Python at most 3 times the C++ time)
//   IterateUsers  every user once, its security level added up: in Python
//                 sum(u.security_level for u in node.users()), in C++ a
//                 Read of each record of ZebUsers_Dat
//
// The module has its own copy of the library, so the two sides are two
// programs of the library on the same files, each with its own opens and
// locks. Rounds alternate which side goes first; the summary gives the
// median time of each side and the median of the per-round ratios
// Python / C++.
//
//   python_bench [--rounds=N] [google benchmark flags]
#include <pybind11/embed.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <zebapi.h>

#include "paired_rounds.h"
#include "record_walk.h"
#include "support/board_fixture.h"

#ifndef ZEB_PYTHON_MODULE_DIR
#error "ZEB_PYTHON_MODULE_DIR names the directory of the built module"
#endif

namespace py = pybind11;

namespace {

constexpr int32_t kUsers = 10000;

struct Shared {
  std::unique_ptr<zeb::test::TempDir> dir;
  std::string node;
  zeb::bench::RandomWalk walk{kUsers, 1 << 12, 20270103};  // user numbers
  py::object zeb;
  py::object python_node;
  py::object update;  // update(node, n): the read-modify-write in Python
  py::object total;   // total(node): every user's level added up
  USERS_DAT users;    // the C++ side's own open of USERS.DAT
};

Shared& Fixture() {
  static Shared* shared = [] {
    auto* s = new Shared;
    // A short directory: every path of a board must fit DOS's 80 characters.
    s->dir = std::make_unique<zeb::test::TempDir>("zpb");
    const std::string board = (s->dir->path() / "b").string();
    char message[512];
    if (ZebCreateBoard(board.c_str(), 2, 1, message, sizeof message) != kZebBoardCreated) {
      std::fprintf(stderr, "python_bench: %s\n", message);
      std::exit(1);
    }
    char node[256];
    ZebBoardNodeDirectory(board.c_str(), 2, node, sizeof node);
    s->node = node;
    {
      // The users, written whole: names are no matter here, numbers are.
      std::ofstream out(s->dir->path() / "b" / "node1" / "MWORK" / "USERS.DAT", std::ios::binary | std::ios::trunc);
      for (int32_t n = 1; n <= kUsers; ++n) {
        USERS_DAT user;
        const std::string name = "User " + std::to_string(n);
        user.Name(name.c_str());
        user.SecurityLevel(static_cast<int16_t>(n % 100));
        out.write(reinterpret_cast<const char*>(&user.Users_Dat.Data), sizeof(USERSDATA));
      }
    }
    if (ZebOpenNode(s->node.c_str(), message, sizeof message) != kZebNodeOpened) {
      std::fprintf(stderr, "python_bench: %s\n", message);
      std::exit(1);
    }
    s->users.Open();

    py::module_::import("sys").attr("path").attr("insert")(0, ZEB_PYTHON_MODULE_DIR);
    s->zeb = py::module_::import("zeb");
    s->python_node = s->zeb.attr("open_node")(s->node);
    py::dict scope;
    py::exec(R"(
def update(node, n):
    with node.update_user(n) as user:
        user.number_of_calls += 1

def total(node):
    return sum(u.security_level for u in node.users())
)",
             scope);
    s->update = scope["update"];
    s->total = scope["total"];
    return s;
  }();
  return *shared;
}

void UpdateInCxx(benchmark::State& state) {
  Shared& s = Fixture();
  DATAFILE<USERSDATA>& file = s.users.Users_Dat;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto n = static_cast<uint16_t>(s.walk[i++]);
    if (!file.LockRecord(n) || !s.users.Read(n)) {
      state.SkipWithError("cannot lock or read the user");
      break;
    }
    s.users.NumberOfCalls(static_cast<int16_t>(s.users.NumberOfCalls() + 1));
    const bool written = s.users.Write(n);
    file.UnlockRecord(n);
    if (!written) {
      state.SkipWithError("cannot write the user");
      break;
    }
  }
}

void UpdateInPython(benchmark::State& state) {
  Shared& s = Fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    s.update(s.python_node, s.walk[i++]);
  }
}

void IterateInCxx(benchmark::State& state) {
  Fixture();
  for (auto _ : state) {
    int64_t total = 0;
    const int32_t users = ZebUsers_Dat.Length();
    for (int32_t n = 1; n <= users; ++n) {
      if (!ZebUsers_Dat.Read(static_cast<uint16_t>(n))) {
        state.SkipWithError("cannot read a user");
        return;
      }
      total += ZebUsers_Dat.SecurityLevel();
    }
    benchmark::DoNotOptimize(total);
  }
}

void IterateInPython(benchmark::State& state) {
  Shared& s = Fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.total(s.python_node).cast<int64_t>());
  }
}

class Reporter : public zeb::bench::PairReporter {
  void PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) override {
    std::fprintf(out, "\nPython / C++, real time (median of rounds):\n");
    for (const Pair& p : pairs) {
      const bool update = p.config == "UpdateUser";
      std::fprintf(out, "  %-13s Python %10.2f us  C++ %10.2f us  ratio %.2f%s  (rounds:%s)\n", p.config.c_str(),
                   p.library, p.raw, p.ratio,
                   update ? (p.ratio <= 3.0 ? "  ok (target <= 3)" : "  MISSED (target <= 3)") : "", p.Rounds(2).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  py::scoped_interpreter interpreter;
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  Fixture();
  for (int round = 1; round <= rounds; ++round) {
    zeb::bench::RegisterPair(
        "UpdateUser", round, 0.2,
        [](benchmark::State& state, bool python) { python ? UpdateInPython(state) : UpdateInCxx(state); }, "Python",
        "C++");
    zeb::bench::RegisterPair(
        "IterateUsers", round, 0.2,
        [](benchmark::State& state, bool python) { python ? IterateInPython(state) : IterateInCxx(state); }, "Python",
        "C++");
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The Python objects go while the interpreter is there; the board with
  // the fixture's directory.
  Shared* s = &Fixture();
  s->python_node.attr("close")();
  s->python_node = py::object();
  s->update = py::object();
  s->total = py::object();
  s->zeb = py::object();
  s->users.Close();
  delete s->dir.release();
  return 0;
}
