// The calls on the board's users as a whole: ZebLookUpUser (a name found
// only where the record holds it), ZebAddUser (one name, one user, also
// between processes racing for it) and ZebExtendUsersSpm, checked against
// the files byte by byte, with boards made by ZebCreateBoard.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/lock_holder.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

std::string S(const fs::path& p) { return p.string(); }

USERSDATA Record(const std::string& name, const std::string& alias = "") {
  USERSDATA record{};
  std::memcpy(record.Name, name.data(), std::min(name.size(), sizeof record.Name));
  std::memcpy(record.Alias, alias.data(), std::min(alias.size(), sizeof record.Alias));
  return record;
}

// A board of `conferences` conferences made by ZebCreateBoard, whose shared
// files are then open as after ZebInitialize.
class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override { Create(2); }
  void TearDown() override { CloseSharedFiles(); }
  void Create(int16_t conferences) {
    CloseSharedFiles();
    board_ = dir_.path() / ("bbs" + std::to_string(++boards_));
    char message[256];
    ASSERT_EQ(ZebCreateBoard(S(board_).c_str(), 1, conferences, message, sizeof message), kZebBoardCreated) << message;
  }
  fs::path Mwork(const char* name) const { return board_ / "node1" / "MWORK" / name; }
  uint16_t Add(const std::string& name, const std::string& alias = "") {
    const USERSDATA record = Record(name, alias);
    ZebAddUserReport report{};
    EXPECT_EQ(ZebAddUser(&record, &report), kZebAddDone) << report.Message;
    return report.User;
  }
  // USERS.DAT rewritten past the library, its files opened again.
  void ReplaceUsers(const Bytes& bytes) {
    CloseSharedFiles();
    WriteFile(Mwork("USERS.DAT"), bytes);
    ZebInitialize();
  }

  TempDir dir_{"zeb-users"};
  fs::path board_;
  int boards_ = 0;
};

// --- ZebLookUpUser -----------------------------------------------------------

TEST_F(UsersTest, ALookUpFindsAUserOnlyWhereTheRecordHoldsTheName) {
  Add("Alice Smith", "Ally");
  Add("Bob");
  // USERS.DAT cut to Alice, and another user appended in Bob's place: the
  // index still sends "Bob" to record 2.
  Bytes users = ReadFile(Mwork("USERS.DAT"));
  users.resize(layout::kUsersSize);
  const Bytes carol = UserRecord().Name("Carol").bytes();
  users.insert(users.end(), carol.begin(), carol.end());
  ReplaceUsers(users);

  struct Case {
    const char* name;
    int16_t result;
    uint16_t user;
    int16_t which;
  };
  for (const Case& c :
       {Case{"alice smith", kZebUserFound, 1, 0}, Case{"ALLY", kZebUserFound, 1, 1}, Case{"Bob", kZebUserStale, 2, 0},
        Case{"Carol", kZebUserAbsent, 0, 0}, Case{"", kZebUserAbsent, 0, 0}}) {
    SCOPED_TRACE(c.name);
    ZebUserLookup found{};
    EXPECT_EQ(ZebLookUpUser(c.name, nullptr, &found), c.result);
    EXPECT_EQ(found.User, c.user);
    if (c.result != kZebUserAbsent) {
      EXPECT_EQ(found.Which, c.which);
      EXPECT_NE(found.Slot, 0);
      EXPECT_EQ(found.Users, 2);
    }
    // ZebSearchIndices gives record 2 for Bob all the same: the check is the
    // look-up's own.
    if (c.result == kZebUserStale) {
      EXPECT_EQ(ZebSearchIndices(c.name), 2);
    }
  }
  // The record found is read into the object given, leaving ZebUsers_Dat's
  // buffer alone.
  ZebUsers_Dat.ClearIt();
  USERS_DAT mine;
  mine.Open();
  ZebUserLookup found{};
  EXPECT_EQ(ZebLookUpUser("Ally", &mine, &found), kZebUserFound);
  EXPECT_STREQ(mine.Name(), "Alice Smith");
  EXPECT_STREQ(ZebUsers_Dat.Name(), "");
  mine.Close();
  EXPECT_EQ(ZebLookUpUser("Ally", &mine, &found), kZebUserUnreadable) << "a closed object reads nothing";

  // Cut further: the entry names a record that is gone.
  users.resize(layout::kUsersSize);
  ReplaceUsers(users);
  EXPECT_EQ(ZebLookUpUser("Bob", nullptr, &found), kZebUserStale);
  EXPECT_EQ(found.User, 2);
  EXPECT_EQ(found.Users, 1);
}

// --- ZebAddUser --------------------------------------------------------------

TEST_F(UsersTest, AnAddWritesTheRecordTheConferenceBlockAndBothEntries) {
  Create(3);
  EXPECT_EQ(Add("Joe Sysop"), 1);
  USERSDATA record = Record("Alice Smith", "Ally");
  record.SecurityLevel = 20;
  std::memset(record.ReservedDataArea, 0xFF, sizeof record.ReservedDataArea);
  record.BitFields[9] = 0xFF;  // spare bits, which go to the file as zeros
  ZebAddUserReport report{};
  ASSERT_EQ(ZebAddUser(&record, &report), kZebAddDone) << report.Message;
  EXPECT_EQ(report.User, 2);
  EXPECT_STREQ(report.Message, "");

  const Bytes users = ReadFile(Mwork("USERS.DAT"));
  ASSERT_EQ(users.size(), 2 * layout::kUsersSize);
  const Bytes alice = RecordOf(users, layout::kUsersSize, 2);
  EXPECT_EQ(GetText(alice, layout::kUsersName, 61), "Alice Smith");
  EXPECT_EQ(GetText(alice, layout::kUsersAlias, 61), "Ally");
  EXPECT_EQ(GetInt16(alice, layout::kUsersSecurityLevel), 20);
  EXPECT_TRUE(
      std::all_of(alice.begin() + layout::kUsersReservedDataArea, alice.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(alice[layout::kUsersBitFields + 9], 0);
  EXPECT_EQ(ReadFile(Mwork("USERS.SPM")), Bytes(2 * 3 * layout::kSpmSize, 0));
  EXPECT_EQ(ZebSearchIndices("ALICE SMITH"), 2);
  EXPECT_EQ(ZebSearchIndices("ally"), 2);
  EXPECT_STREQ(ZebUsers_Dat.Name(), "Alice Smith");
}

TEST_F(UsersTest, ATakenOrStaleNameIsRefusedWithNothingWritten) {
  Add("Alice Smith", "Ally");
  Add("Bob");
  // Bob cut from USERS.DAT: his entry is stale now.
  Bytes users = ReadFile(Mwork("USERS.DAT"));
  users.resize(layout::kUsersSize);
  ReplaceUsers(users);
  const Bytes spm = ReadFile(Mwork("USERS.SPM"));
  const Bytes names = ReadFile(Mwork("USERS.IDX"));
  const Bytes aliases = ReadFile(Mwork("ALIAS.IDX"));

  struct Case {
    USERSDATA record;
    int16_t result;
    int16_t conflict;  // 0 the name met the entry, 1 the alias
    int16_t which;     // the index it was found in
    uint16_t user;
  };
  const std::string too_long(61, 'x');  // fills the field without a NUL
  for (const Case& c :
       {Case{Record("alice SMITH"), kZebAddTaken, 0, 0, 1},
        Case{Record("Someone", "alice smith"), kZebAddTaken, 1, 0, 1}, Case{Record("ALLY"), kZebAddTaken, 0, 1, 1},
        Case{Record("bob"), kZebAddStale, 0, 0, 2}, Case{Record(""), kZebAddBadName, 0, 0, 0},
        Case{Record(too_long), kZebAddBadName, 0, 0, 0}, Case{Record("Carol", too_long), kZebAddBadName, 0, 0, 0}}) {
    SCOPED_TRACE(std::string(c.record.Name, strnlen(c.record.Name, 61)));
    ZebAddUserReport report{};
    EXPECT_EQ(ZebAddUser(&c.record, &report), c.result);
    EXPECT_EQ(report.User, 0);
    EXPECT_NE(report.Message[0], '\0');
    if (c.result == kZebAddTaken || c.result == kZebAddStale) {
      EXPECT_EQ(report.Conflict, c.conflict);
      EXPECT_EQ(report.Found.Which, c.which);
      EXPECT_EQ(report.Found.User, c.user);
    }
  }
  EXPECT_EQ(ReadFile(Mwork("USERS.DAT")), users);
  EXPECT_EQ(ReadFile(Mwork("USERS.SPM")), spm);
  EXPECT_EQ(ReadFile(Mwork("USERS.IDX")), names);
  EXPECT_EQ(ReadFile(Mwork("ALIAS.IDX")), aliases);

  // After a rebuild the name is free again, and its new user gets the block
  // the cut user left in USERS.SPM, zeroed.
  ZebRebuildReport rebuilt{};
  ASSERT_TRUE(ZebRebuildIndexes(&rebuilt)) << rebuilt.Message;
  WriteFile(Mwork("USERS.SPM"), Bytes(2 * 2 * layout::kSpmSize, 0x5A));
  EXPECT_EQ(Add("Bob"), 2);
  const Bytes now = ReadFile(Mwork("USERS.SPM"));
  EXPECT_EQ(Slice(now, 0, 2 * layout::kSpmSize), Bytes(2 * layout::kSpmSize, 0x5A))
      << "user 1's records are not touched";
  EXPECT_EQ(Slice(now, 2 * layout::kSpmSize, 2 * layout::kSpmSize), Bytes(2 * layout::kSpmSize, 0));
}

TEST_F(UsersTest, AGateHeldElsewhereRefusesTheAddAfterTheWaitLimit) {
  LockHolder other(S(Mwork("ALIAS.IDX")), kZebIndexGateOffset);
  ASSERT_TRUE(other.Holding());
  ScopedDelayCounter delays;
  ZebWaitLimit = 5;
  const USERSDATA record = Record("Alice");
  ZebAddUserReport report{};
  EXPECT_EQ(ZebAddUser(&record, &report), kZebAddLocked);
  ZebWaitLimit = 0;
  EXPECT_EQ(delays.count(), 5u);
  EXPECT_NE(std::strstr(report.Message, "ALIAS.IDX"), nullptr) << report.Message;
  EXPECT_EQ(fs::file_size(Mwork("USERS.DAT")), 0u);
  EXPECT_EQ(ZebSearchIndices("Alice"), 0xFFFF);
  // The gate of USERS.IDX, taken first, is free again.
  EXPECT_EQ(other.Finish(), 0);
  EXPECT_EQ(Add("Alice"), 1);
}

// --- ZebReadUsers ---------------------------------------------------------------

TEST_F(UsersTest, ReadingManyUsersGivesTheRecordsInOrderAndWaitsForARecordHeldElsewhere) {
  // 150 users: more than two blocks of records.
  for (int n = 1; n <= 150; ++n) ASSERT_EQ(Add("User " + std::to_string(n)), n);
  ZebUsers_Dat.Users_Dat.Data = Record("In The Buffer");
  std::vector<USERSDATA> records(160);
  EXPECT_EQ(ZebReadUsers(1, 160, records.data()), 150);  // the file ends at 150
  for (int n = 1; n <= 150; ++n)
    EXPECT_STREQ(records[static_cast<std::size_t>(n - 1)].Name, ("User " + std::to_string(n)).c_str());
  EXPECT_STREQ(ZebUsers_Dat.Users_Dat.Data.Name, "In The Buffer");
  EXPECT_EQ(ZebReadUsers(149, 1, records.data()), 1);
  EXPECT_STREQ(records[0].Name, "User 149");
  for (const auto& [first, count] : std::vector<std::pair<int32_t, int32_t>>{{0, 5}, {1, 0}, {151, 3}}) {
    EXPECT_EQ(ZebReadUsers(first, count, records.data()), 0) << first << " " << count;
  }
  EXPECT_EQ(ZebReadUsers(1, 5, nullptr), 0);

  // Record 100 held by another process: the records of its block before it
  // are read, then the read waits for it (three waits here) and goes on.
  LockHolder other(S(Mwork("USERS.DAT")), 99 * 1024, 1024);
  ASSERT_TRUE(other.Holding());
  ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 3) other.LetGo();
  });
  records.assign(160, USERSDATA{});
  EXPECT_EQ(ZebReadUsers(65, 64, records.data()), 64);
  EXPECT_EQ(delays.count(), 3u);
  EXPECT_STREQ(records[0].Name, "User 65");
  EXPECT_STREQ(records[35].Name, "User 100");
  EXPECT_STREQ(records[63].Name, "User 128");
  EXPECT_EQ(other.Finish(), 0);

  // Held for good: the wait limit ends the read at the record held.
  LockHolder still(S(Mwork("USERS.DAT")), 99 * 1024, 1024);
  ASSERT_TRUE(still.Holding());
  ScopedDelayCounter limited;
  ZebWaitLimit = 2;
  EXPECT_EQ(ZebReadUsers(65, 64, records.data()), 35);
  ZebWaitLimit = 0;
  EXPECT_EQ(ZebLastWait.Record, 100);
  EXPECT_EQ(still.Finish(), 0);
}

// Eight programs adding one name at the same moment: one user, seven
// refusals. Each child opens the board itself and adds "Racer" as soon as
// the test lets them all go.
ZEB_CHILD_BODY(AddRacer) {
  SetDirectory(ZebNodesMainDirectory, args.at(0));
  SetDirectory(ZebNode1sMainDirectory, args.at(0));
  ZebInitialize();
  // A refused gate is tried again soon, not a second later.
  const ScopedDelayCounter delays(&ShortPause);
  pipe.Signal();
  if (!pipe.Wait()) return 9;
  const USERSDATA record = Record("Racer", args.at(1));
  ZebAddUserReport report{};
  const int16_t result = ZebAddUser(&record, &report);
  return result == kZebAddDone ? 0 : result == kZebAddTaken ? 1 : 10 + result;
}

TEST_F(UsersTest, EightProgramsAddingOneNameAtOnceGiveOneUser) {
  Add("Joe Sysop");
  const std::string node1 = S(board_ / "node1");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Child>> racers;
    for (int i = 0; i < 8; ++i) {
      racers.push_back(std::make_unique<Child>("AddRacer", ChildArgs{node1, "alias" + std::to_string(round * 8 + i)}));
    }
    for (auto& racer : racers) ASSERT_TRUE(racer->WaitReady());
    for (auto& racer : racers) racer->Release();
    int added = 0;
    int taken = 0;
    for (auto& racer : racers) {
      const int code = racer->Join();
      added += code == 0;
      taken += code == 1;
    }
    EXPECT_EQ(added, round == 0 ? 1 : 0);
    EXPECT_EQ(taken, round == 0 ? 7 : 8);
    EXPECT_EQ(ZebUsers_Dat.Length(), 2);
  }
  EXPECT_EQ(ZebSearchIndices("racer"), 2);
}

// --- ZebExtendUsersSpm -------------------------------------------------------

TEST_F(UsersTest, ExtendingUsersSpmAddsZerosUpToEveryUsersBlockAndKeepsWhatIsThere) {
  for (const char* name : {"A", "B", "C"}) Add(name);
  struct Case {
    std::size_t bytes;  // USERS.SPM before
    int32_t added;
  };
  // 3 users x 2 conferences: 6 records, 78 bytes.
  for (const Case& c : {Case{0, 6}, Case{2 * layout::kSpmSize, 4}, Case{2 * layout::kSpmSize + 5, 4},
                        Case{6 * layout::kSpmSize, 0}, Case{7 * layout::kSpmSize + 3, 0}}) {
    SCOPED_TRACE(c.bytes);
    Bytes before(c.bytes);
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i + 1);
    ZebUsers_Spm.Close();
    WriteFile(Mwork("USERS.SPM"), before);
    ZebUsers_Spm.Open();
    EXPECT_EQ(ZebExtendUsersSpm(), c.added);
    Bytes expected = before;
    if (expected.size() < 6 * layout::kSpmSize) expected.resize(6 * layout::kSpmSize, 0);
    EXPECT_EQ(ReadFile(Mwork("USERS.SPM")), expected);
  }
  ZebUsers_Spm.Close();
  EXPECT_EQ(ZebExtendUsersSpm(), -1) << "a closed USERS.SPM";
}

}  // namespace
}  // namespace zeb::test
