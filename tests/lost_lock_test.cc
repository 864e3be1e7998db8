// What the library does when the file system says that an open has lost its
// locks (a network file system cut off from its server: GlusterFS reports
// EBADFD or ENOTCONN, NFS ESTALE; the platform layer reports them all as
// Error::kLockLost). A caller that holds a record must never write it
// under no lock: every transfer inside the hold fails until the caller lets
// go, and only then does the object get a fresh open. A transfer that holds
// nothing is made again on a fresh open, under a lock of its own.
//
// The loss is injected once through the fault platform: the file system
// below would serve the next call again, as GlusterFS with
// client.strict-locks off does once the link is back, so whatever keeps the
// caller from writing afterwards is the library's own doing. The layer's
// part (refusing every call on such an open) is in network_fs_posix_test;
// the real thing, a cut link between two GlusterFS clients, in
// multi_machine_test.
#include <zebapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/board_fixture.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/instrumented_platform.h"
#include "support/os_layer.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecord = 64;
struct Rec64 {
  unsigned char bytes[kRecord];
};

// Four records, each byte of record n being n.
Bytes NumberedRecords() {
  Bytes bytes(4 * kRecord);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / kRecord + 1);
  return bytes;
}

class LostLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZebCheckForShareExe();
    ASSERT_EQ(IsShare, 1);
    WriteFile(path_, NumberedRecords());
    file_.Open(path_.string().c_str());
    ASSERT_EQ(file_.OpenCloseFlag, 1);
  }
  void TearDown() override {
    file_.Close();
    IsShare = 0;
  }

  // The first byte of record n as the file holds it now.
  uint8_t FirstByteOf(int32_t n) const { return ReadFile(path_).at(static_cast<std::size_t>(n - 1) * kRecord); }
  // Whether another open can lock record n now.
  bool RecordIsFree(int32_t n) const {
    RawFile other(path_.string());
    const uint32_t offset = static_cast<uint32_t>(n - 1) * kRecord;
    if (other.Lock(offset, kRecord) != RawFile::kLocked) return false;
    other.Unlock(offset, kRecord);
    return true;
  }

  TempDir dir_{"zl"};
  fs::path path_ = dir_.path() / "LOST.DAT";
  ScopedDelayCounter delays_;
  DATAFILE<Rec64> file_;
};

// The holder read record 2, the link went, and another node may have
// changed the record since. Whichever call meets the loss first, nothing
// is written inside the hold afterwards, though the file system would take
// it; LockRecord does not pretend to hold it again; the release gives the
// object a fresh open, on which the record is locked and written as usual.
TEST_F(LostLockTest, AHeldRecordWhoseLockIsLostIsNeverWrittenUntilReleased) {
  const Call kinds[] = {Call::kReadAt, Call::kWriteAt};
  for (Call lost_at : kinds) {
    SCOPED_TRACE(CallName(lost_at));
    ASSERT_TRUE(file_.LockRecord(2));
    ASSERT_TRUE(file_.Read(2));
    std::FILE* const held_stream = file_.File;
    InstrumentedPlatform faults;
    {
      ScopedPlatform installed(&faults);
      faults.Arm(Fault::Nth(lost_at, 1, Error::kLockLost));
      std::memset(file_.Data.bytes, 0xEE, kRecord);
      if (lost_at == Call::kReadAt) {
        EXPECT_FALSE(file_.Read(2));
      }
      EXPECT_FALSE(file_.Write(2));
      EXPECT_EQ(faults.failures(), 1u);
      const unsigned transfers = faults.Count(Call::kReadAt) + faults.Count(Call::kWriteAt);
      // The file system would serve these now; the library must not ask it.
      EXPECT_FALSE(file_.Write(2));
      EXPECT_FALSE(file_.Read(2));
      EXPECT_FALSE(file_.Read(3));  // nor any other record on the lost open
      EXPECT_FALSE(file_.LockRecord(2));
      EXPECT_EQ(faults.Count(Call::kReadAt) + faults.Count(Call::kWriteAt), transfers);
      EXPECT_EQ(file_.File, held_stream);
      EXPECT_EQ(FirstByteOf(2), 2);

      file_.UnlockRecord(2);
      EXPECT_NE(file_.File, held_stream);
      EXPECT_EQ(file_.OpenCloseFlag, 1);
      EXPECT_TRUE(file_.LockRecord(2));
      EXPECT_TRUE(file_.Read(2));
      EXPECT_EQ(file_.Data.bytes[0], 2);
      file_.Data.bytes[0] = 0x22;
      EXPECT_TRUE(file_.Write(2));
      file_.UnlockRecord(2);
    }
    EXPECT_EQ(FirstByteOf(2), 0x22);
    EXPECT_TRUE(RecordIsFree(2));
    WriteFile(path_, NumberedRecords());
  }
}

// A transfer that holds nothing takes its own lock: when the open it finds
// has lost its locks (at the lock, or at the transfer), the object opens
// the file afresh and makes the transfer there, once, under a new lock.
TEST_F(LostLockTest, ATransferHoldingNothingIsMadeAgainOnAFreshOpen) {
  struct Case {
    const char* what;
    Call lost_at;
    bool write;
  };
  const Case cases[] = {
      {"read, lost at the lock", Call::kLock, false},
      {"read, lost at the transfer", Call::kReadAt, false},
      {"write, lost at the lock", Call::kLock, true},
      {"write, lost at the transfer", Call::kWriteAt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstrumentedPlatform faults;
    {
      ScopedPlatform installed(&faults);
      faults.Arm(Fault::Nth(c.lost_at, 1, Error::kLockLost));
      std::memset(file_.Data.bytes, c.write ? 0x33 : 0, kRecord);
      EXPECT_TRUE(c.write ? file_.Write(3) : file_.Read(3));
      EXPECT_EQ(faults.failures(), 1u);
      EXPECT_EQ(faults.Count(Call::kOpen), 1u);  // the one fresh open
    }
    EXPECT_EQ(c.write ? FirstByteOf(3) : file_.Data.bytes[0], c.write ? 0x33 : 3);
    EXPECT_TRUE(RecordIsFree(3));
    if (c.write) {
      file_.Data.bytes[0] = 3;
      ASSERT_TRUE(file_.Write(3));
    }
  }
}

// When the fresh open is cut off as well, the transfer fails instead of
// reopening without end.
TEST_F(LostLockTest, ATransferGivesUpWhenTheFreshOpenHasLostItsLocksToo) {
  InstrumentedPlatform faults;
  ScopedPlatform installed(&faults);
  faults.Arm(Fault::From(Call::kLock, 1, Error::kLockLost));
  EXPECT_FALSE(file_.Read(1));
  EXPECT_EQ(faults.Count(Call::kOpen), 1u);
  EXPECT_EQ(file_.OpenCloseFlag, 1);
  faults.Disarm();
  EXPECT_TRUE(file_.Read(1));
}

// A stream the caller owns (fsopen, fsread, fswrite) is never reopened by
// the library: once its locks are lost, every locked transfer on it gives 0
// without reaching the file system, and the caller must open it again.
TEST_F(LostLockTest, FsreadAndFswriteOnAStreamWhoseLocksAreLostGiveZeroUntilReopened) {
  std::FILE* stream = fsopen(path_.string().c_str(), "r+b", kZebDenyNone);
  ASSERT_NE(stream, nullptr);
  unsigned char buffer[kRecord];
  {
    InstrumentedPlatform faults;
    ScopedPlatform installed(&faults);
    faults.Arm(Fault::Nth(Call::kLock, 1, Error::kLockLost));
    EXPECT_EQ(fsread(buffer, kRecord, 1, stream), 0u);
    const unsigned calls = faults.Count(Call::kAny);
    std::memset(buffer, 0x44, kRecord);
    std::rewind(stream);
    EXPECT_EQ(fswrite(buffer, kRecord, 1, stream), 0u);
    std::rewind(stream);
    EXPECT_EQ(fsread(buffer, kRecord, 1, stream), 0u);
    EXPECT_EQ(faults.Count(Call::kAny), calls);
  }
  EXPECT_EQ(FirstByteOf(1), 1);
  std::fclose(stream);
  stream = fsopen(path_.string().c_str(), "r+b", kZebDenyNone);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fsread(buffer, kRecord, 1, stream), 1u);
  EXPECT_EQ(buffer[0], 1);
  std::fclose(stream);
}

// The counters and the index hold records for the length of one update:
// a loss in the middle makes the update fail at once (no endless wait for
// a lock that cannot come, no write under no lock), and the next update
// runs on a fresh open.
TEST_F(LostLockTest, CountersAndTheIndexFailAnUpdateWhoseLockIsLostAndRecover) {
  file_.Close();
  Board board(1);
  board.WriteUsers({UserRecord().Name("ANN ONE").NumberOfMessagesPosted(5)});
  SetDirectory(ZebNodesMainDirectory, board.NodeArg(1));
  SetDirectory(ZebNode1sMainDirectory, board.NodeArg(1));
  ZebInitialize();
  ASSERT_NE(ZebUsers_Idx.Insert("ANN ONE", 1), 0);
  {
    InstrumentedPlatform faults;
    ScopedPlatform installed(&faults);
    faults.Arm(Fault::Nth(Call::kWriteAt, 1, Error::kLockLost));
    ZebUpdateFromAndTo("ANN ONE", "NOBODY", 1);
    EXPECT_EQ(faults.failures(), 1u);
    faults.Arm(Fault::Nth(Call::kWriteAt, 1, Error::kLockLost));
    EXPECT_EQ(ZebUsers_Idx.Insert("BOB TWO", 1), 0);
    EXPECT_EQ(faults.failures(), 1u);
  }
  EXPECT_EQ(GetInt32(board.ReadUser(1), layout::kUsersNumberOfMessagesPosted), 5);
  ZebUpdateFromAndTo("ANN ONE", "NOBODY", 1);
  EXPECT_EQ(GetInt32(board.ReadUser(1), layout::kUsersNumberOfMessagesPosted), 6);
  EXPECT_NE(ZebUsers_Idx.Insert("BOB TWO", 1), 0);
  EXPECT_NE(ZebSearchIndices("BOB TWO"), 0xFFFF);
  CloseInitializedFiles();
}

}  // namespace
}  // namespace zeb::test
