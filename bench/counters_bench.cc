// ZebAdjustAllWaitingMessages over 20,000 users and 20 conferences, beside a
// raw loop of the same locked 13-byte transfers: for each user, hold the
// lock of the record, read it, write it back, let the lock go, straight
// through DATAFILE. A second raw loop makes the two transfers with a lock
// each and none held between them (three more lock calls per user, and an
// update that another node could interleave), for comparison.
//
//   counters_bench [--rounds=N] [--quick] [google benchmark flags]
//
// Locks are on (IsShare 1) as on a board.
#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "paired_rounds.h"
#include "support/board_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kUsers = 20000;
constexpr int16_t kConferences = 20;
constexpr int16_t kConference = 7;

// A board of 20,000 users and 20 conferences. Only USERS.DAT's length
// matters here, so it is left sparse.
class Board {
 public:
  Board() {
    const fs::path mwork = dir_.path() / "MWORK";
    fs::create_directories(mwork);
    // A board's node 1 directory: SYSDAT1.DAT with its record beside MWORK.
    zeb::test::WriteFile(dir_.path() / "SYSDAT1.DAT", zeb::test::Bytes(sizeof(SYSDAT1DATA), 0));
    zeb::test::WriteFile(mwork / "MCONF.DAT", zeb::test::Bytes(kConferences * sizeof(MCONFDATA), 0));
    zeb::test::WriteFile(mwork / "USERS.DAT", zeb::test::Bytes());
    fs::resize_file(mwork / "USERS.DAT", static_cast<std::uintmax_t>(kUsers) * sizeof(USERSDATA));
    zeb::test::Bytes spm(static_cast<std::size_t>(kUsers) * kConferences * sizeof(USERSSUPMESSAGES), 0);
    for (std::size_t r = 0; r < spm.size() / sizeof(USERSSUPMESSAGES); ++r) {
      const std::size_t at = r * sizeof(USERSSUPMESSAGES);
      zeb::test::PutInt16(spm, at + 8, static_cast<int16_t>(r % 50));  // WaitingMessageCounter
      spm[at + 12] = 0x03;
    }
    zeb::test::WriteFile(mwork / "USERS.SPM", spm);
    std::snprintf(ZebNode1sMainDirectory, sizeof ZebNode1sMainDirectory, "%s/", dir_.path().c_str());
    std::snprintf(ZebNodesMainDirectory, sizeof ZebNodesMainDirectory, "%s/", dir_.path().c_str());
    ZebInitialize();
    ok_ = IsShare == 1 && ZebNumberOfMessageAreas == kConferences && ZebUsers_Dat.Length() == kUsers &&
          ZebUsers_Spm.Users_Spm.Length() == kUsers * kConferences;
  }
  ~Board() { zeb::test::CloseInitializedFiles(); }
  bool ok() const { return ok_; }

 private:
  zeb::test::TempDir dir_{"zeb-cbench"};
  bool ok_ = false;
};

Board& TheBoard() {
  static Board board;
  return board;
}

int32_t RecordOf(int32_t user) { return (user - 1) * kConferences + kConference; }

// Up by one, then down by one, so the counters stay where they were.
int16_t Adjustment(int64_t pass) { return pass % 2 == 0 ? 1 : -1; }

void Adjust(USERSSUPMESSAGES& record, int16_t adjustment) {
  int32_t sum = record.WaitingMessageCounter + adjustment;
  if (sum < 0) sum = 0;
  if (sum > 32767) sum = 32767;
  record.WaitingMessageCounter = static_cast<int16_t>(sum);
  ZeroBits(record.BitFields, 2, 1);
}

void BM_ZebAdjustAllWaitingMessages(benchmark::State& state) {
  if (!TheBoard().ok()) {
    state.SkipWithError("board set-up failed");
    return;
  }
  int64_t pass = 0;
  for (auto _ : state) ZebAdjustAllWaitingMessages(kConference, Adjustment(pass++));
  state.SetItemsProcessed(pass * kUsers);
}

// The raw loops: the read and the write back of each user's record, under
// one lock held around both (`held`), or with a lock each.
void RawLoop(benchmark::State& state, bool held) {
  if (!TheBoard().ok()) {
    state.SkipWithError("board set-up failed");
    return;
  }
  DATAFILE<USERSSUPMESSAGES>& spm = ZebUsers_Spm.Users_Spm;
  int64_t pass = 0;
  for (auto _ : state) {
    const int16_t adjustment = Adjustment(pass++);
    for (int32_t user = 1; user <= kUsers; ++user) {
      const int32_t record = RecordOf(user);
      if (held && !spm.LockRecord(record)) {
        state.SkipWithError("lock failed");
        return;
      }
      if (spm.Read(record)) {
        Adjust(spm.Data, adjustment);
        // As the library's counter updates, which report nothing.
        static_cast<void>(spm.Write(record));
      }
      if (held) spm.UnlockRecord(record);
    }
  }
  state.SetItemsProcessed(pass * kUsers);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  zeb::bench::PairOptions options = zeb::bench::SidesNamed("Library", "RawHeld");
  zeb::bench::RegisterRounds("AdjustAll/20000x20", rounds, options, [](benchmark::State& state, bool library) {
    library ? BM_ZebAdjustAllWaitingMessages(state) : RawLoop(state, true);
  });
  options.raw_side = "RawUnheld";
  zeb::bench::RegisterRounds("AdjustAll/20000x20 vs unheld", rounds, options,
                             [](benchmark::State& state, bool library) {
                               library ? BM_ZebAdjustAllWaitingMessages(state) : RawLoop(state, false);
                             });
  zeb::bench::TitledPairReporter reporter(
      "ZebAdjustAllWaitingMessages over 20,000 users, library / raw loops of the same transfers, per pass");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
