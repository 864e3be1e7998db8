// ZebSearchIndices on a USERS.IDX of 30,000 names (ALIAS.IDX complete and
// empty), hits and misses, beside SQLite doing the same lookups on an
// indexed name column of a file database holding the same names; the raw
// floor under every probe, one locked 65-byte slot read through DATAFILE;
// and, for the record, what taking the index gate around each Search would
// cost.
//
//   index_bench --benchmark_counters_tabular=true
//
// Locks are on (IsShare 1) as on a board, so every probe is lock, read,
// unlock. SQLite runs with its defaults (rollback journal, normal locking),
// which is what a file that several processes share needs, and looks the
// name up through a covering index on (name COLLATE NOCASE, record).
// "probes" is the rate of slot reads the lookups make (from the probe runs
// in the file); set beside the raw read's rate it gives the cost per probe.
#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef ZEB_BENCH_WITH_SQLITE
#include <sqlite3.h>
#endif

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/library_seams.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNames = 30000;
constexpr int32_t kSlots = kZebIndexSlots;

std::string RandomName(std::mt19937& random) {
  std::uniform_int_distribution<int> length(4, 9);
  std::uniform_int_distribution<int> letter(0, 25);
  std::string name;
  for (int word = 0; word < 2; ++word) {
    if (word > 0) name += ' ';
    const int n = length(random);
    name += static_cast<char>('A' + letter(random));
    for (int i = 1; i < n; ++i) name += static_cast<char>('a' + letter(random));
  }
  return name;
}

int32_t FirstSlot(const std::string& name) { return ZebHashIt(name.c_str()) + 1; }

// A board whose USERS.IDX holds 30,000 names, the same names in an SQLite
// database, and 30,000 other names for misses. Built once.
class Boards {
 public:
  Boards() {
    fs::create_directories(dir_.path() / "MWORK");
    zeb::test::WriteFile(dir_.path() / "MWORK" / "ALIAS.IDX",
                         zeb::test::Bytes(static_cast<std::size_t>(kSlots) * sizeof(USERSINDEX), 0));
    std::snprintf(ZebNode1sMainDirectory, sizeof ZebNode1sMainDirectory, "%s/", dir_.path().c_str());
    std::snprintf(ZebNodesMainDirectory, sizeof ZebNodesMainDirectory, "%s/", dir_.path().c_str());
    ZebInitialize();

    std::mt19937 random(1993);
    std::set<std::string> seen;
    while (static_cast<int>(hits_.size()) < kNames) {
      std::string name = RandomName(random);
      if (seen.insert(zeb::test::AsciiUpper(name)).second) hits_.push_back(name);
    }
    while (static_cast<int>(misses_.size()) < kNames) {
      std::string name = RandomName(random);
      if (seen.insert(zeb::test::AsciiUpper(name)).second) misses_.push_back(name);
    }
    for (int i = 0; i < kNames; ++i) {
      ok_ = ok_ && ZebUsers_Idx.Insert(hits_[static_cast<std::size_t>(i)].c_str(), i + 1) != 0;
    }
    // Look-ups in another order than the inserts, each name as typed in
    // other letter case.
    std::shuffle(hits_.begin(), hits_.end(), random);
    for (std::string& name : hits_) name = zeb::test::AsciiUpper(name);
    CountProbes();
#ifdef ZEB_BENCH_WITH_SQLITE
    OpenDatabase();
#endif
  }

  ~Boards() {
#ifdef ZEB_BENCH_WITH_SQLITE
    if (lookup_ != nullptr) sqlite3_finalize(lookup_);
    if (db_ != nullptr) sqlite3_close(db_);
#endif
    zeb::test::CloseInitializedFiles();
  }

  bool ok() const { return ok_; }
  const std::vector<std::string>& names(bool hit) const { return hit ? hits_ : misses_; }
  // Slot reads of a lookup of names(hit)[i] through both indexes.
  int probes(bool hit, std::size_t i) const { return hit ? hit_probes_[i] : miss_probes_[i]; }
  const std::vector<int32_t>& slots() const { return slots_; }

#ifdef ZEB_BENCH_WITH_SQLITE
  sqlite3_stmt* lookup() const { return lookup_; }
#endif

 private:
  // The probe runs, counted on the file: a hit reads its slots from its
  // first slot to its own; a miss reads to the first empty slot of USERS.IDX
  // and then one empty slot of ALIAS.IDX.
  void CountProbes() {
    const zeb::test::Bytes file = zeb::test::ReadFile(dir_.path() / "MWORK" / "USERS.IDX");
    auto empty = [&](int32_t slot) { return file[static_cast<std::size_t>(slot - 1) * sizeof(USERSINDEX)] == 0; };
    for (const std::string& name : hits_) {
      const int32_t slot = ZebUsers_Idx.Search(name.c_str());
      ok_ = ok_ && slot != 0;
      slots_.push_back(slot);
      hit_probes_.push_back((slot - FirstSlot(name) + kSlots) % kSlots + 1);
    }
    for (const std::string& name : misses_) {
      int n = 1;
      for (int32_t slot = FirstSlot(name); !empty(slot); slot = slot % kSlots + 1) ++n;
      miss_probes_.push_back(n + 1);
    }
  }

#ifdef ZEB_BENCH_WITH_SQLITE
  void OpenDatabase() {
    const std::string path = (dir_.path() / "names.db").string();
    ok_ = ok_ && sqlite3_open(path.c_str(), &db_) == SQLITE_OK;
    ok_ = ok_ && sqlite3_exec(db_,
                              "CREATE TABLE users(name TEXT NOT NULL COLLATE NOCASE, record INTEGER NOT NULL);"
                              "CREATE INDEX users_by_name ON users(name, record);",
                              nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    ok_ = ok_ && sqlite3_prepare_v2(db_, "INSERT INTO users VALUES(?1, ?2)", -1, &insert, nullptr) == SQLITE_OK;
    // The names as inserted into the index, with the same record numbers.
    std::vector<std::string> stored;
    for (int32_t slot : slots_) {
      ZebUsers_Idx.Users_Idx.Read(slot);
      stored.emplace_back(ZebUsers_Idx.Users_Idx.Data.Name);
      sqlite3_bind_text(insert, 1, stored.back().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 2, ZebUsers_Idx.Users_Idx.Data.RecordNumber);
      ok_ = ok_ && sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok_ = ok_ && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    ok_ =
        ok_ && sqlite3_prepare_v2(db_, "SELECT record FROM users WHERE name = ?1", -1, &lookup_, nullptr) == SQLITE_OK;
    // The lookup must go through the index, as a real one would.
    sqlite3_stmt* plan = nullptr;
    sqlite3_prepare_v2(db_, "EXPLAIN QUERY PLAN SELECT record FROM users WHERE name = ?1", -1, &plan, nullptr);
    bool indexed = false;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
      if (detail != nullptr && std::strstr(detail, "COVERING INDEX users_by_name") != nullptr) indexed = true;
    }
    sqlite3_finalize(plan);
    ok_ = ok_ && indexed;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
#endif

  zeb::test::TempDir dir_{"zeb-ibench"};
  bool ok_ = true;
  std::vector<std::string> hits_;
  std::vector<std::string> misses_;
  std::vector<int32_t> slots_;
  std::vector<int> hit_probes_;
  std::vector<int> miss_probes_;
};

Boards& TheBoards() {
  static Boards boards;
  return boards;
}

void SetRates(benchmark::State& state, int64_t lookups, int64_t probes) {
  state.SetItemsProcessed(lookups);
  state.counters["probes"] = benchmark::Counter(static_cast<double>(probes), benchmark::Counter::kIsRate);
  state.counters["probes/lookup"] = static_cast<double>(probes) / static_cast<double>(lookups);
}

// Looks up names(hit) in turn, `lookup` giving true for a name it found
// (false, or an empty optional for an error, otherwise), and reports the
// lookup rate, with `probes` the probe rates too. Probes are counted from
// the file, not by the lookup.
template <typename Lookup>
void RunLookups(benchmark::State& state, Lookup lookup, bool probes = true) {
  Boards& boards = TheBoards();
  if (!boards.ok()) {
    state.SkipWithError("board set-up failed");
    return;
  }
  const bool hit = state.range(0) != 0;
  const std::vector<std::string>& names = boards.names(hit);
  std::size_t i = 0;
  int64_t lookups = 0;
  int64_t probed = 0;
  for (auto _ : state) {
    if (lookup(names[i].c_str()) != hit) {
      state.SkipWithError("wrong result");
      return;
    }
    if (probes) probed += boards.probes(hit, i);
    ++lookups;
    if (++i == names.size()) i = 0;
  }
  if (probes) {
    SetRates(state, lookups, probed);
  } else {
    state.SetItemsProcessed(lookups);
  }
}

void BM_ZebSearchIndices(benchmark::State& state) {
  RunLookups(state, [](const char* name) {
    const uint16_t user = ZebSearchIndices(name);
    benchmark::DoNotOptimize(user);
    return user != 0xFFFF;
  });
}
BENCHMARK(BM_ZebSearchIndices)->ArgName("hit")->Arg(1)->Arg(0);

#ifdef ZEB_BENCH_WITH_SQLITE
void BM_SQLite(benchmark::State& state) {
  sqlite3_stmt* const lookup = TheBoards().lookup();
  RunLookups(
      state,
      [lookup](const char* name) -> std::optional<bool> {
        sqlite3_bind_text(lookup, 1, name, -1, SQLITE_STATIC);
        const int rc = sqlite3_step(lookup);
        int record = -1;
        if (rc == SQLITE_ROW) record = sqlite3_column_int(lookup, 0);
        sqlite3_reset(lookup);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
        benchmark::DoNotOptimize(record);
        return rc == SQLITE_ROW;
      },
      false);
}
BENCHMARK(BM_SQLite)->ArgName("hit")->Arg(1)->Arg(0);
#endif

// One probe without the search around it: a locked read of one slot, over
// the slots the hits end in.
void BM_RawLockedSlotRead(benchmark::State& state) {
  Boards& boards = TheBoards();
  if (!boards.ok()) {
    state.SkipWithError("board set-up failed");
    return;
  }
  const std::vector<int32_t>& slots = boards.slots();
  DATAFILE<USERSINDEX>& index = ZebUsers_Idx.Users_Idx;
  std::size_t i = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    if (!index.Read(slots[i])) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(index.Data);
    ++reads;
    if (++i == slots.size()) i = 0;
  }
  SetRates(state, reads, reads);
}
BENCHMARK(BM_RawLockedSlotRead);

// What Search would cost if it took the index gate as Insert and Replace do.
int32_t GatedSearch(USERS_IDX& index, const char* name) {
  std::FILE* stream = index.Users_Idx.File;
  if (!zeb::test::HoldRange(stream, kZebIndexGateOffset, 1)) return 0;
  const int32_t slot = index.Search(name);
  zeb::test::DropHeldRange(stream, kZebIndexGateOffset, 1);
  return slot;
}

void BM_ZebSearchIndicesWithGatedSearch(benchmark::State& state) {
  RunLookups(state, [](const char* name) {
    return GatedSearch(ZebUsers_Idx, name) != 0 || GatedSearch(ZebAlias_Idx, name) != 0;
  });
}
BENCHMARK(BM_ZebSearchIndicesWithGatedSearch)->ArgName("hit")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
