// ZebAddUser on a board of 39,000 users named as a sysop's import names them
// ("USER 000001" to "USER 039000", one conference), adding "USER 039001" and
// on: names that differ only in their last digits crowd into long probe
// runs, and every add must look its name up in both indexes and then walk
// the run again to the first empty slot. The goal is an add under 5 ms.
//
// The floor does the same add raw on a copy of the board, through plain
// descriptors and open-file-description locks: the name's run in USERS.IDX
// read to its first empty slot in locked blocks of 1024 slots, the name's
// first slot of ALIAS.IDX read, the user record appended, the user's
// USERS.SPM record written and the empty slot filled, each write under its
// record's lock. Both boards grow by the same number of users each round.
//
//   index_add_bench [--rounds=N] [--quick] [google benchmark flags]
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "big_board.h"
#include "paired_rounds.h"
#include "raw_descriptor.h"
#include "support/board_fixture.h"

namespace {

namespace fs = std::filesystem;
using zeb::bench::FirstSlotOf;
using zeb::bench::RawDescriptor;
using zeb::bench::SequentialUserName;

constexpr int32_t kUsers = 39000;
constexpr int32_t kSlots = kZebIndexSlots;
constexpr std::size_t kSlot = sizeof(USERSINDEX);
constexpr int32_t kBlock = 1024;  // slots per locked read of the floor

struct Fixture {
  zeb::test::TempDir dir{"zeb-addbench"};
  bool ok = false;
  int32_t library_users = kUsers;
  int32_t floor_users = kUsers;
  RawDescriptor users, spm, names, aliases;
  std::vector<unsigned char> block = std::vector<unsigned char>(kBlock * kSlot);

  Fixture() {
    const std::vector<zeb::bench::BigUser> board = zeb::bench::SequentialUserNames(kUsers);
    const fs::path library = zeb::bench::WriteBigBoard(dir.path() / "lib", board, 1);
    const fs::path floor = zeb::bench::WriteBigBoard(dir.path() / "raw", board, 1);
    std::snprintf(ZebNode1sMainDirectory, sizeof ZebNodesMainDirectory, "%s/", library.c_str());
    std::snprintf(ZebNodesMainDirectory, sizeof ZebNodesMainDirectory, "%s/", library.c_str());
    ZebInitialize();
    ok = IsShare == 1 && ZebUsers_Dat.Length() == kUsers && ZebNumberOfMessageAreas == 1 &&
         users.Open(floor / "MWORK" / "USERS.DAT") && spm.Open(floor / "MWORK" / "USERS.SPM") &&
         names.Open(floor / "MWORK" / "USERS.IDX") && aliases.Open(floor / "MWORK" / "ALIAS.IDX");
  }
  ~Fixture() { zeb::test::CloseInitializedFiles(); }

  // The first empty slot of the name's run, read in locked blocks; 0 on a
  // read that fails or a full table.
  int32_t EmptySlotOfRun(RawDescriptor& index, const std::string& name) {
    int32_t slot = FirstSlotOf(name);
    for (int32_t read = 0; read < kSlots;) {
      const int32_t count = std::min(kBlock, kSlots - slot + 1);
      if (!index.LockedRead(static_cast<off_t>(slot - 1) * kSlot, block.data(), count * kSlot)) return 0;
      for (int32_t i = 0; i < count; ++i) {
        if (block[i * kSlot] == 0) return slot + i;
      }
      read += count;
      slot = slot + count > kSlots ? 1 : slot + count;
    }
    return 0;
  }

  bool FloorAdd() {
    const int32_t n = ++floor_users;
    const std::string name = SequentialUserName(n);
    const int32_t slot = EmptySlotOfRun(names, name);
    if (slot == 0 || EmptySlotOfRun(aliases, name) == 0) return false;
    std::vector<unsigned char> record(sizeof(USERSDATA), 0);
    std::memcpy(record.data(), name.data(), name.size());
    unsigned char counter[sizeof(USERSSUPMESSAGES)] = {};
    unsigned char entry[kSlot] = {};
    std::memcpy(entry, name.data(), name.size());
    std::memcpy(entry + 61, &n, 4);
    return users.LockedWrite(static_cast<off_t>(n - 1) * sizeof(USERSDATA), record.data(), record.size()) &&
           spm.LockedWrite(static_cast<off_t>(n - 1) * sizeof counter, counter, sizeof counter) &&
           names.LockedWrite(static_cast<off_t>(slot - 1) * kSlot, entry, kSlot);
  }

  bool LibraryAdd() {
    const int32_t n = ++library_users;
    USERSDATA record{};
    const std::string name = SequentialUserName(n);
    std::memcpy(record.Name, name.data(), name.size());
    ZebAddUserReport report;
    return ZebAddUser(&record, &report) == kZebAddDone && report.User == n;
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void Add(benchmark::State& state, bool library) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("board set-up failed");
    return;
  }
  for (auto _ : state) {
    if (!(library ? f.LibraryAdd() : f.FloorAdd())) {
      state.SkipWithError("the add failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

class Reporter : public zeb::bench::PairReporter {
 protected:
  void PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) override {
    std::fprintf(out, "\nZebAddUser at 39,000 users of sequential names, real time per add (median of rounds):\n");
    for (const Pair& p : pairs) {
      std::fprintf(out, "  %-28s zeb %10.1f us  floor %8.1f us  ratio %7.2f  %s %s\n", p.config.c_str(), p.library,
                   p.raw, p.ratio, p.goal.text.c_str(), zeb::bench::Verdict(p.goal, p.library, p.ratio).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  zeb::bench::PairOptions options = zeb::bench::SidesNamed("Zeb", "Floor");
  options.iterations = zeb::bench::Quick() ? 8 : 20;
  zeb::bench::RegisterRounds("AddUser/39000 sequential", rounds, options, Add, zeb::bench::LibraryAtMostMs(5));
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
