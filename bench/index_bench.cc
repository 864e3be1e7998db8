// ZebSearchIndices on a USERS.IDX of 30,000 names (ALIAS.IDX complete and
// empty), hits and misses, in pairs run round by round (paired_rounds.h):
//
//   Search/Hit vs SQLite, Search/Miss vs SQLite
//       against SQLite doing the same lookups on an indexed name column of
//       a file database holding the same names: the goal is a lookup rate
//       of 3x SQLite's for hits and 1.5x for misses;
//   Probe/Hit, Probe/Miss
//       against the fewest locked reads that answer the same lookups, made
//       raw on plain descriptors of the same files: one open-file-
//       description lock over the slots from the name's first slot to the
//       slot that answers it (its own, or the first empty one), one pread of
//       them, the unlock; for a miss the same again in ALIAS.IDX.
//
//   index_bench [--rounds=N] [--quick] [google benchmark flags]
//
// Locks are on (IsShare 1) as on a board. SQLite runs with its defaults
// (rollback journal, normal locking), which is what a file that several
// processes share needs, and looks the name up through a covering index on
// (name COLLATE NOCASE, record).
#include <fcntl.h>
#include <unistd.h>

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

#include "paired_rounds.h"
#include "raw_descriptor.h"
#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/library_seams.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNames = 30000;
constexpr int32_t kSlots = kZebIndexSlots;
constexpr std::size_t kSlotSize = sizeof(USERSINDEX);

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

// The names here have no byte 0xFF, so no hash is negative.
int32_t FirstSlot(const std::string& name) { return ZebHashIt(name.c_str()) + 1; }

// A run of slots read raw: first slot and count (it may wrap past 65521).
struct Run {
  int32_t first;
  int32_t slots;
};

// A plain descriptor of an index file and the floor's locked reads.
class RawIndex {
 public:
  bool Open(const fs::path& path) { return file_.Open(path); }
  // Lock, read and unlock a run: one range each, or two across the wrap.
  bool Read(const Run& run) {
    const int32_t first_part = std::min(run.slots, kSlots - run.first + 1);
    if (!ReadSlots(run.first, first_part)) return false;
    return first_part == run.slots || ReadSlots(1, run.slots - first_part);
  }

 private:
  bool ReadSlots(int32_t first, int32_t count) {
    const off_t offset = static_cast<off_t>(first - 1) * static_cast<off_t>(kSlotSize);
    const std::size_t length = static_cast<std::size_t>(count) * kSlotSize;
    if (buffer_.size() < length) buffer_.resize(length);
    const bool read = file_.LockedRead(offset, buffer_.data(), length);
    benchmark::DoNotOptimize(buffer_.data());
    return read;
  }

  zeb::bench::RawDescriptor file_;
  std::vector<unsigned char> buffer_;
};

// A board whose USERS.IDX holds 30,000 names, the same names in an SQLite
// database, and 30,000 other names for misses. Built once.
class Boards {
 public:
  Boards() {
    fs::create_directories(dir_.path() / "MWORK");
    // A board's node 1 directory: SYSDAT1.DAT with its record beside MWORK.
    zeb::test::WriteFile(dir_.path() / "SYSDAT1.DAT", zeb::test::Bytes(sizeof(SYSDAT1DATA), 0));
    zeb::test::WriteFile(dir_.path() / "MWORK" / "ALIAS.IDX",
                         zeb::test::Bytes(static_cast<std::size_t>(kSlots) * kSlotSize, 0));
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
    FindRuns();
    ok_ = ok_ && users_raw_.Open(dir_.path() / "MWORK" / "USERS.IDX") &&
          alias_raw_.Open(dir_.path() / "MWORK" / "ALIAS.IDX");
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
  // The run that answers names(hit)[i] in USERS.IDX (ALIAS.IDX's is its
  // first slot alone, the table being empty).
  const Run& run(bool hit, std::size_t i) const { return hit ? hit_runs_[i] : miss_runs_[i]; }
  RawIndex& users_raw() { return users_raw_; }
  RawIndex& alias_raw() { return alias_raw_; }
  // Slots the lookups of names(hit) read in USERS.IDX, on average.
  double slots_per_lookup(bool hit) const {
    const std::vector<Run>& runs = hit ? hit_runs_ : miss_runs_;
    double sum = 0;
    for (const Run& r : runs) sum += r.slots;
    return sum / static_cast<double>(runs.size());
  }

#ifdef ZEB_BENCH_WITH_SQLITE
  sqlite3_stmt* lookup() const { return lookup_; }
#endif

 private:
  // The runs, found on the file: a hit's from its first slot to its own, a
  // miss's to the first empty slot of USERS.IDX.
  void FindRuns() {
    const zeb::test::Bytes file = zeb::test::ReadFile(dir_.path() / "MWORK" / "USERS.IDX");
    ok_ = ok_ && file.size() == static_cast<std::size_t>(kSlots) * kSlotSize;
    if (!ok_) return;
    auto empty = [&](int32_t slot) { return file[static_cast<std::size_t>(slot - 1) * kSlotSize] == 0; };
    for (const std::string& name : hits_) {
      const int32_t slot = ZebUsers_Idx.Search(name.c_str());
      ok_ = ok_ && slot != 0;
      slots_.push_back(slot);
      hit_runs_.push_back(Run{FirstSlot(name), (slot - FirstSlot(name) + kSlots) % kSlots + 1});
    }
    for (const std::string& name : misses_) {
      int32_t n = 1;
      for (int32_t slot = FirstSlot(name); !empty(slot); slot = slot % kSlots + 1) ++n;
      miss_runs_.push_back(Run{FirstSlot(name), n});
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
      ok_ = ZebUsers_Idx.Users_Idx.Read(slot) && ok_;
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
  std::vector<Run> hit_runs_;
  std::vector<Run> miss_runs_;
  RawIndex users_raw_;
  RawIndex alias_raw_;
};

Boards& TheBoards() {
  static Boards boards;
  return boards;
}

// Looks up names(hit) in turn, `lookup(i)` giving true for a name it found
// (false, or an empty optional for an error, otherwise), and reports the
// lookup rate.
template <typename Lookup>
void RunLookups(benchmark::State& state, bool hit, Lookup lookup) {
  Boards& boards = TheBoards();
  if (!boards.ok()) {
    state.SkipWithError("board set-up failed");
    return;
  }
  const std::size_t count = boards.names(hit).size();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::optional<bool> found = lookup(i);
    if (!found.has_value() || *found != hit) {
      state.SkipWithError(found.has_value() ? "wrong result" : "the lookup failed");
      return;
    }
    if (++i == count) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

std::optional<bool> Library(bool hit, std::size_t i) {
  const uint16_t user = ZebSearchIndices(TheBoards().names(hit)[i].c_str());
  benchmark::DoNotOptimize(user);
  return user != 0xFFFF;
}

// The floor: the locked reads of exactly the slots that answer the lookup.
std::optional<bool> Floor(bool hit, std::size_t i) {
  Boards& boards = TheBoards();
  if (!boards.users_raw().Read(boards.run(hit, i))) return std::nullopt;
  if (hit) return true;
  const Run alias{FirstSlot(boards.names(false)[i]), 1};
  if (!boards.alias_raw().Read(alias)) return std::nullopt;
  return false;
}

#ifdef ZEB_BENCH_WITH_SQLITE
std::optional<bool> SQLite(bool hit, std::size_t i) {
  sqlite3_stmt* const lookup = TheBoards().lookup();
  sqlite3_bind_text(lookup, 1, TheBoards().names(hit)[i].c_str(), -1, SQLITE_STATIC);
  const int rc = sqlite3_step(lookup);
  int record = -1;
  if (rc == SQLITE_ROW) record = sqlite3_column_int(lookup, 0);
  sqlite3_reset(lookup);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
  benchmark::DoNotOptimize(record);
  return rc == SQLITE_ROW;
}
#endif

class Reporter : public zeb::bench::PairReporter {
 protected:
  void PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) override {
    std::fprintf(out,
                 "\nZebSearchIndices over 30,000 names, real time per lookup (median of rounds); "
                 "USERS.IDX slots per lookup: hit %.2f, miss %.2f:\n",
                 TheBoards().slots_per_lookup(true), TheBoards().slots_per_lookup(false));
    for (const Pair& p : pairs) {
      std::fprintf(out, "  %-22s zeb %8.3f us  %-6s %8.3f us  ratio %6.3f  (zeb's rate %.2fx)  %s %s\n",
                   p.config.c_str(), p.library, p.raw_side.c_str(), p.raw, p.ratio, 1 / p.ratio, p.goal.text.c_str(),
                   zeb::bench::Verdict(p.goal, p.library, p.ratio).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  zeb::bench::PairOptions options;
  options.library_side = "Zeb";
  for (const bool hit : {true, false}) {
    const std::string kind = hit ? "Hit" : "Miss";
#ifdef ZEB_BENCH_WITH_SQLITE
    options.raw_side = "SQLite";
    zeb::bench::RegisterRounds(
        "Search/" + kind + " vs SQLite", rounds, options,
        [hit](benchmark::State& state, bool zeb) {
          RunLookups(state, hit, [hit, zeb](std::size_t i) { return zeb ? Library(hit, i) : SQLite(hit, i); });
        },
        hit ? zeb::bench::RatioAtMost(1.0 / 3, "3x SQLite's rate")
            : zeb::bench::RatioAtMost(1.0 / 1.5, "1.5x SQLite's rate"));
#endif
    options.raw_side = "Floor";
    zeb::bench::RegisterRounds(
        "Probe/" + kind, rounds, options,
        [hit](benchmark::State& state, bool zeb) {
          RunLookups(state, hit, [hit, zeb](std::size_t i) { return zeb ? Library(hit, i) : Floor(hit, i); });
        },
        zeb::bench::RatioAtMost(1.05));
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
