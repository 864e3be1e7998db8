// What a DOS node's probes of a name index meet while the library reads a
// probe run in blocks of slots, each block under one lock of its slots: a
// slot of a block being read is refused to the DOS node at once (a lock
// violation, which it retries as it always does), its neighbours outside
// the block are not, and nothing stays locked once the read is done; and,
// measured with a DOS program probing slots as a DOS node's search does
// while another process of the library searches the same run without
// pause, how many of the DOS node's probes were refused.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dos_fixture.h"
#include "lock_probe.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/directory_globals.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

constexpr char kDosIndex[] = "NODE1\\MWORK\\USERS.IDX";
constexpr int32_t kSlots = 65521;
constexpr uint32_t kSlotSize = 65;
constexpr int32_t kHome = 30000;  // the run's first slot
constexpr int kRun = 40;          // entries in the run

uint32_t SlotAt(int32_t slot) { return static_cast<uint32_t>(slot - 1) * kSlotSize; }

// Names "Run<n>" whose first slot is kHome.
std::vector<std::string> RunNames(int count) {
  std::vector<std::string> names;
  for (long n = 0; static_cast<int>(names.size()) < count; ++n) {
    const std::string name = "Run" + std::to_string(n);
    if (ZebHashIt(name.c_str()) + 1 == kHome) names.push_back(name);
  }
  return names;
}

// A DOS node's answer for slots `from` to `to`, one range each.
std::string Ranges(const std::vector<int32_t>& slots) {
  std::string ranges;
  for (int32_t s : slots) ranges += " " + std::to_string(SlotAt(s)) + " " + std::to_string(kSlotSize);
  return ranges;
}

std::string LockKey(int32_t slot) { return "lock " + std::to_string(SlotAt(slot)) + " " + std::to_string(kSlotSize); }

class DosIndexTest : public DosTest {
 protected:
  void SetUp() override {
    DosTest::SetUp();
    if (IsSkipped()) return;
    WriteFile(Index(), Bytes(static_cast<std::size_t>(kSlots) * kSlotSize, 0));
    SetDirectory(ZebNode1sMainDirectory, board_.NodeArg(1));
    index_.Open(0);
    ASSERT_EQ(index_.Users_Idx.OpenCloseFlag, 1);
    names_ = RunNames(kRun);
    for (int i = 0; i < kRun; ++i) {
      ASSERT_EQ(index_.Insert(names_[static_cast<std::size_t>(i)].c_str(), i + 1), kHome + i);
    }
  }
  void TearDown() override { index_.Close(); }

  fs::path Index() const { return board_.Mwork("USERS.IDX"); }

  USERS_IDX index_;
  std::vector<std::string> names_;
};

TEST_F(DosIndexTest, ABlockBeingReadIsRefusedToDosNodesAtOnceAndItsNeighboursAreNot) {
  // A search for the run's fourth name reads slots kHome to kHome + 15 in
  // one block; while it holds them, a DOS node's locks of the first and the
  // last of them are refused, those of the slot before and the one after
  // are granted.
  const std::vector<int32_t> slots = {kHome, kHome + 15, kHome - 1, kHome + 16};
  int probed = 0;
  {
    LockProbe probe([&](std::FILE* stream, uint32_t offset, uint32_t length) {
      if (stream != index_.Users_Idx.File || offset != SlotAt(kHome) || length != 16 * kSlotSize) return;
      ++probed;
      DosRun& run = RunToEnd(std::string("LOCKTRY ") + kDosIndex + " 0x42" + Ranges(slots));
      EXPECT_EQ(run.Value(LockKey(kHome)), kLockViolation) << run.Output();
      EXPECT_EQ(run.Value(LockKey(kHome + 15)), kLockViolation) << run.Output();
      EXPECT_EQ(run.Value(LockKey(kHome - 1)), 0) << run.Output();
      EXPECT_EQ(run.Value(LockKey(kHome + 16)), 0) << run.Output();
    });
    EXPECT_EQ(index_.Search(names_[3].c_str()), kHome + 3);
  }
  EXPECT_EQ(probed, 1);
  // Once the search is done, nothing of it is left locked.
  DosRun& after = RunToEnd(std::string("LOCKTRY ") + kDosIndex + " 0x42" + Ranges(slots));
  for (int32_t s : slots) EXPECT_EQ(after.Value(LockKey(s)), 0) << after.Output();
}

// Searches the run's names without pause until STOP appears beside the
// index; writes the number of searches to SEARCHES. args: node 1's
// directory, "blocks" (the library's Search) or "slots" (a locked read per
// slot, coupled as the library's walk was: lock the next slot, then let go
// of the one held).
ZEB_CHILD_BODY(SearchingNode) {
  SetDirectory(ZebNode1sMainDirectory, args.at(0));
  const bool blocks = args.at(1) == "blocks";
  USERS_IDX index;
  index.Open(0);
  if (index.Users_Idx.OpenCloseFlag != 1) return 2;
  ZebCheckForShareExe();
  // A slot the DOS node holds is retried after a short pause, not a second,
  // so that both ways search as fast as they can.
  const ScopedDelayCounter delays(&ShortPause);
  const std::vector<std::string> names = RunNames(kRun);
  const std::string stop = (fs::path(args.at(0)) / "MWORK" / "STOP").string();
  DATAFILE<USERSINDEX>& file = index.Users_Idx;
  long searches = 0;
  pipe.Signal();
  for (std::size_t i = 0; ZebFileExist(stop.c_str()) == 0; ++i) {
    const std::string& name = names[i % names.size()];
    if (blocks) {
      if (index.Search(name.c_str()) == 0) return 3;
    } else {
      // The old walk: one locked read per slot from the first slot on.
      const int32_t own = kHome + static_cast<int32_t>(i % names.size());
      for (int32_t s = kHome; s <= own; ++s) {
        if (!file.LockRecord(s)) return 4;
        if (s > kHome) file.UnlockRecord(s - 1);
        if (!file.Read(s)) return 5;
      }
      file.UnlockRecord(own);
    }
    ++searches;
  }
  const std::string count = std::to_string(searches);
  WriteFile(fs::path(args.at(0)) / "MWORK" / "SEARCHES", Bytes(count.begin(), count.end()));
  return 0;
}

TEST_F(DosIndexTest, WhatADosNodesProbesMeetWhileTheLibrarySearchesTheirRun) {
  // A DOS node probes the run's first 24 slots (lock, read, unlock each)
  // for two seconds while another process searches the run's names without
  // pause: with the library's block reads, and for comparison with one
  // locked read per slot. Every probe gets its answer at once (a lock
  // violation is never waited for in DOS); the counts say how often the
  // node met the library's lock, and are printed for the record.
  for (const char* how : {"blocks", "slots"}) {
    SCOPED_TRACE(how);
    std::error_code ignored;
    fs::remove(board_.Mwork("STOP"), ignored);
    const std::string start = std::string("START") + (how[0] == 'b' ? "B" : "S");
    const std::string ready = std::string("READY") + (how[0] == 'b' ? "B" : "S");
    DosRun probe(board_.root(), std::string("IDXPROBE ") + kDosIndex + " 0x42 " + std::to_string(kHome) + " 24 36 " +
                                    ready + " " + start);
    ASSERT_TRUE(probe.WaitForFile(ready)) << probe.Describe();
    Child searcher("SearchingNode", {board_.NodeArg(1), how});
    ASSERT_TRUE(searcher.WaitReady());
    probe.Touch(start);
    ASSERT_TRUE(probe.Finish()) << probe.Describe();
    WriteFile(board_.Mwork("STOP"), Bytes{});
    ASSERT_EQ(searcher.Join(), 0);
    const Bytes count = ReadFile(board_.Mwork("SEARCHES"));
    const long searches = std::stol(std::string(count.begin(), count.end()));
    const long probes = probe.Value("probes").value_or(0);
    const long refused = probe.Value("refused").value_or(-1);
    const long ticks = probe.Value("ticks").value_or(0);
    EXPECT_GT(probes, 0) << probe.Output();
    EXPECT_GE(refused, 0) << probe.Output();
    EXPECT_LE(refused, probes);
    EXPECT_GT(searches, 0);
    std::printf("[ measure  ] %s: DOS probes %ld in %.2f s, refused %ld (%.3f%%); library searches meanwhile %ld\n",
                how, probes, static_cast<double>(ticks) / 18.2, refused,
                probes > 0 ? 100.0 * static_cast<double>(refused) / static_cast<double>(probes) : 0.0, searches);
    RecordProperty(std::string(how) + "_refused", std::to_string(refused) + " of " + std::to_string(probes));
  }
}

}  // namespace
}  // namespace zeb::test
