// The waiting-message counters: which USERS.SPM record a user and conference
// name, the counter arithmetic, what is written back (and what is left
// alone) in USERS.SPM and USERS.DAT, records that do not exist, the lock held
// from read to write, and eight processes posting at once.
#include <zebapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The platform layer is private to the library; tests watch the transfers
// and locks that reach the files through a wrapper around it.
#include "../lib/platform/platform.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/instrumented_platform.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
namespace zp = zeb::platform;

// Documented layout of a USERS.SPM record.

// Overwrites bytes of a file in place (the library keeps it open).
void PatchFile(const fs::path& path, std::size_t offset, const Bytes& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open()) << path;
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

// A USERS.DAT record as the library writes it for its callers: bits 10 to 79
// of BitFields and the whole ReservedDataArea zero, all else as it was.
Bytes AsWrittenForCaller(Bytes record) {
  record[layout::kUsersBitFields + 1] &= 0x03;
  std::fill(record.begin() + layout::kUsersBitFields + 2,
            record.begin() + layout::kUsersBitFields + layout::kUsersBitFieldsSize, 0);
  std::fill(record.begin() + layout::kUsersReservedDataArea, record.end(), 0);
  return record;
}

// For the streams a test watches, each lock taken, unlock and positioned
// transfer as "L off len", "U ...", "R ..." and "W ...".
class TransferLog : public InstalledPlatform {
 public:
  std::vector<std::FILE*> watched;  // empty: every stream

  std::vector<std::string> events() const {
    std::vector<std::string> noted;
    for (const PlatformCall& call : Calls({Call::kLock, Call::kUnlock, Call::kReadAt, Call::kWriteAt})) {
      if (call.kind == Call::kLock && call.result != zp::Error::kNone) continue;
      if (!watched.empty() && std::find(watched.begin(), watched.end(), call.stream) == watched.end()) continue;
      const char kind = call.kind == Call::kLock     ? 'L'
                        : call.kind == Call::kUnlock ? 'U'
                        : call.kind == Call::kReadAt ? 'R'
                                                     : 'W';
      noted.push_back(std::string(1, kind) + " " + std::to_string(call.offset) + " " + std::to_string(call.length));
    }
    return noted;
  }

  int Count(char kind, std::size_t length) const {
    int n = 0;
    const std::string tail = " " + std::to_string(length);
    for (const std::string& e : events()) {
      if (e[0] == kind && e.size() > tail.size() && e.compare(e.size() - tail.size(), tail.size(), tail) == 0) ++n;
    }
    return n;
  }
};

// A board of four users and three conferences:
//   user 1 "Alice Archer", alias "Ace"     user 2 "Bob Baker", alias "Bee"
//   user 3 "Carol Cook", no alias          user 4 "Dan Dyer", alias "Dee"
// Every USERS.DAT byte is patterned. USERS.SPM record r has
// LastMessageRead 1000 + r, LastWaitingMessageRead 2000 + r, counter r,
// QueuedConference 3000 + r and all eight flag bits set.
class CountersTest : public ::testing::Test {
 protected:
  static constexpr int kUsers = 4;
  static constexpr int kConferences = 3;

  void SetUp() override {
    MakeBoardDirectories(board_.path());
    WriteFile(Mwork("MCONF.DAT"), Bytes(kConferences * layout::kMconfSize, 0));
    const char* names[kUsers][2] = {
        {"Alice Archer", "Ace"}, {"Bob Baker", "Bee"}, {"Carol Cook", ""}, {"Dan Dyer", "Dee"}};
    Bytes users;
    for (int u = 0; u < kUsers; ++u) {
      UserRecord record;
      record.Pattern(static_cast<std::uint8_t>(u + 1)).Name(names[u][0]).Alias(names[u][1]);
      record.NumberOfMessagesPosted(100 * (u + 1));
      users.insert(users.end(), record.bytes().begin(), record.bytes().end());
    }
    WriteFile(Mwork("USERS.DAT"), users);
    Bytes spm(kUsers * kConferences * layout::kSpmSize, 0);
    for (int r = 1; r <= kUsers * kConferences; ++r) {
      const std::size_t at = (r - 1) * layout::kSpmSize;
      PutInt32(spm, at + layout::kSpmLastMessageRead, 1000 + r);
      PutInt32(spm, at + layout::kSpmLastWaitingMessageRead, 2000 + r);
      PutInt16(spm, at + layout::kSpmWaitingMessageCounter, static_cast<int16_t>(r));
      PutInt16(spm, at + layout::kSpmQueuedConference, static_cast<int16_t>(3000 + r));
      spm[at + layout::kSpmBitFields] = 0xFF;
    }
    WriteFile(Mwork("USERS.SPM"), spm);

    SetDirectory(ZebNode1sMainDirectory, board_.path().string() + "/");
    SetDirectory(ZebNodesMainDirectory, board_.path().string() + "/");
    ZebInitialize();
    ASSERT_EQ(ZebNumberOfMessageAreas, kConferences);
    for (int u = 0; u < kUsers; ++u) {
      ASSERT_NE(ZebUsers_Idx.Insert(names[u][0], u + 1), 0);
      if (names[u][1][0] != '\0') {
        ASSERT_NE(ZebAlias_Idx.Insert(names[u][1], u + 1), 0);
      }
    }
  }

  void TearDown() override { CloseInitializedFiles(); }

  fs::path Mwork(const std::string& name) const { return board_.path() / "MWORK" / name; }
  Bytes Spm() const { return ReadFile(Mwork("USERS.SPM")); }
  Bytes Users() const { return ReadFile(Mwork("USERS.DAT")); }

  static std::size_t SpmAt(int record) { return static_cast<std::size_t>(record - 1) * layout::kSpmSize; }
  static std::size_t UserAt(int user) { return static_cast<std::size_t>(user - 1) * layout::kUsersSize; }

  void SetCounter(int record, int16_t counter) {
    Bytes value(2);
    PutInt16(value, 0, counter);
    PatchFile(Mwork("USERS.SPM"), SpmAt(record) + layout::kSpmWaitingMessageCounter, value);
  }
  int16_t Counter(const Bytes& spm, int record) const {
    return GetInt16(spm, SpmAt(record) + layout::kSpmWaitingMessageCounter);
  }

  // USERS.SPM as it must be after the library rewrote `record` with `counter`.
  static Bytes WithCounter(Bytes spm, int record, int16_t counter) {
    PutInt16(spm, SpmAt(record) + layout::kSpmWaitingMessageCounter, counter);
    spm[SpmAt(record) + layout::kSpmBitFields] &= 0x03;
    return spm;
  }

  // USERS.DAT as it must be after the library counted one more message of `user`.
  static Bytes WithOneMorePosted(Bytes users, int user) {
    Bytes record = RecordOf(users, layout::kUsersSize, user);
    PutInt32(record, layout::kUsersNumberOfMessagesPosted, GetInt32(record, layout::kUsersNumberOfMessagesPosted) + 1);
    record = AsWrittenForCaller(record);
    std::copy(record.begin(), record.end(), users.begin() + static_cast<long>(UserAt(user)));
    return users;
  }

  TempDir board_{"zeb-cnt"};
};

std::string Differences(const Bytes& actual, const Bytes& expected) {
  return FormatOffsets(DiffOffsets(actual, expected));
}

TEST_F(CountersTest, AdjustmentsAreSummedExactlyAndBoundedTo0And32767) {
  const struct {
    int16_t counter;
    int16_t adjustment;
    int16_t result;
  } cases[] = {
      {3, -5, 0},          {3, -3, 0},         {3, -2, 1},          {5, 7, 12},
      {-4, 2, 0},          {-4, 10, 6},        {-32000, -32000, 0},                         // no wrap to positive
      {-32768, -32768, 0}, {-32768, 32767, 0}, {100, -32768, 0},    {32000, 32000, 32767},  // no wrap to negative
      {32767, 1, 32767},   {10, 32767, 32767}, {32767, 0, 32767},   {0, 0, 0},
  };
  const int record = 5;  // Bob Baker, conference 2: (2 - 1) * 3 + 2
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.counter) + " + " + std::to_string(c.adjustment));
    SetCounter(record, c.counter);
    const Bytes before = Spm();
    ZebAdjustWaitingMessages("Bob Baker", 2, c.adjustment);
    const Bytes after = Spm();
    EXPECT_EQ(Counter(after, record), c.result);
    // Bits 2 to 7 go, even with nothing to add; everything else stays.
    EXPECT_EQ(Differences(after, WithCounter(before, record, c.result)), "none");
    // The record it wrote is left in the buffer.
    const int16_t buffered = ZebUsers_Spm.Users_Spm.Data.WaitingMessageCounter;  // packed: copy it
    EXPECT_EQ(buffered, c.result);
  }
}

TEST_F(CountersTest, AUserOwnsOneRecordPerConferenceInConferenceOrder) {
  const struct {
    const char* name;
    int16_t conference;
    int record;
  } cases[] = {
      {"Alice Archer", 1, 1}, {"Alice Archer", 3, 3},
      {"Bob Baker", 1, 4},    {"Bob Baker", 3, 6},  // conference N of user 2 is record 2N
      {"Dan Dyer", 2, 11},    {"DEE", 3, 12},       // an alias, in other case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.conference));
    const Bytes before = Spm();
    ZebAdjustWaitingMessages(c.name, c.conference, 5);
    const int16_t result = static_cast<int16_t>(Counter(before, c.record) + 5);
    EXPECT_EQ(Differences(Spm(), WithCounter(before, c.record, result)), "none");
  }
  const Bytes before = Spm();
  ZebAdjustWaitingMessages("Nobody", 1, 5);
  ZebAdjustWaitingMessages("", 1, 5);
  ZebAdjustWaitingMessages(nullptr, 1, 5);
  EXPECT_EQ(Spm(), before);
}

// The record number rule that USERS_SPM gives door authors is the one the
// counters use, and its transfers and accessors reach the right bytes.
TEST_F(CountersTest, UsersSpmAddressesAUsersRecordOfAConferenceByTheBoardsRule) {
  const struct {
    uint16_t user;
    int16_t conference;
    int32_t record;
  } rules[] = {
      {1, 1, 1},
      {1, 3, 3},
      {2, 1, 4},
      {2, 3, 6},
      {4, 3, 12},
      {65535, 1, 65534 * 3 + 1},  // widened without sign
      {0, 2, 65535 * 3 + 2},      // user - 1 in 16 bits: user 65536's block
      {1, 0, 0},
      {1, 4, 0},
      {3, -1, 0},  // no conference of the board
  };
  for (const auto& r : rules) {
    EXPECT_EQ(USERS_SPM::RecordNumber(r.user, r.conference), r.record) << r.user << "/" << r.conference;
  }

  // User 3 (Carol), conference 2: record 8.
  USERS_SPM spm;
  spm.Open();
  ASSERT_TRUE(spm.Read(3, 2));
  EXPECT_EQ(spm.LastMessageRead(), 1008);
  EXPECT_EQ(spm.LastWaitingMessageRead(), 2008);
  EXPECT_EQ(spm.WaitingMessageCounter(), 8);
  EXPECT_EQ(spm.QueuedConference(), 3008);
  EXPECT_EQ(spm.Flag(0), 1);
  EXPECT_EQ(spm.Flag(1), 1);
  EXPECT_EQ(spm.Flag(2), 0) << "bits 2 to 7 are spare, not flags";

  const Bytes before = Spm();
  spm.WaitingMessageCounter(42);
  spm.LastMessageRead(-7);
  spm.Flag(1, 0);
  ASSERT_TRUE(spm.Write(3, 2));
  Bytes expected = before;
  PutInt16(expected, SpmAt(8) + layout::kSpmWaitingMessageCounter, 42);
  PutInt32(expected, SpmAt(8) + layout::kSpmLastMessageRead, -7);
  expected[SpmAt(8) + layout::kSpmBitFields] = 0x01;  // flag 1 cleared, spare bits 2 to 7 cleared
  EXPECT_EQ(Differences(Spm(), expected), "none");

  // No record: nothing read or written.
  spm.WaitingMessageCounter(99);
  EXPECT_FALSE(spm.Read(1, 4));
  EXPECT_FALSE(spm.Write(1, 4));
  EXPECT_FALSE(spm.Read(5, 1)) << "beyond the end of USERS.SPM";
  EXPECT_EQ(spm.WaitingMessageCounter(), 99);
  EXPECT_EQ(Differences(Spm(), expected), "none");
  // A write of the next user's block extends the file.
  spm.ClearIt();
  ASSERT_TRUE(spm.Write(5, 1));
  EXPECT_EQ(spm.Length(), 13);
  spm.Close();
}

TEST_F(CountersTest, APostCountsForTheSenderAndTheRecipientWhoeverIsFound) {
  const struct {
    const char* from;
    const char* to;
    int sender;     // user whose posted count goes up, 0 for none
    int recipient;  // user whose conference-2 counter goes up, 0 for none
  } cases[] = {
      {"Alice Archer", "Bob Baker", 1, 2},
      {"Nobody", "Bob Baker", 0, 2},     // only the recipient's USERS.SPM record
      {"Alice Archer", "Nobody", 1, 0},  // only the sender's USERS.DAT record
      {"Nobody", "Nobody Else", 0, 0},
      {"Carol Cook", "carol cook", 3, 3},  // to oneself: both
      {"ace", "BEE", 1, 2},                // by alias
      {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const Bytes users = Users();
    const Bytes spm = Spm();
    ZebUpdateFromAndTo(c.from, c.to, 2);
    const Bytes expected_users = c.sender ? WithOneMorePosted(users, c.sender) : users;
    EXPECT_EQ(Differences(Users(), expected_users), "none");
    Bytes expected_spm = spm;
    if (c.recipient) {
      const int record = (c.recipient - 1) * kConferences + 2;
      expected_spm = WithCounter(spm, record, static_cast<int16_t>(Counter(spm, record) + 1));
    }
    EXPECT_EQ(Differences(Spm(), expected_spm), "none");
  }
}

TEST_F(CountersTest, APostStopsTheCountersAtTheirLargestValues) {
  const struct {
    int16_t counter;
    int16_t result;
  } counters[] = {{0, 1}, {-4, -3}, {32766, 32767}, {32767, 32767}};
  const int record = 5;  // Bob Baker, conference 2
  for (const auto& c : counters) {
    SetCounter(record, c.counter);
    ZebUpdateFromAndTo("Nobody", "Bob Baker", 2);
    EXPECT_EQ(Counter(Spm(), record), c.result) << c.counter;
  }
  const struct {
    int32_t posted;
    int32_t result;
  } posts[] = {{INT32_MAX - 1, INT32_MAX}, {INT32_MAX, INT32_MAX}, {-1, 0}};
  for (const auto& p : posts) {
    Bytes value(4);
    PutInt32(value, 0, p.posted);
    PatchFile(Mwork("USERS.DAT"), UserAt(1) + layout::kUsersNumberOfMessagesPosted, value);
    ZebUpdateFromAndTo("Alice Archer", "Nobody", 2);
    EXPECT_EQ(GetInt32(Users(), UserAt(1) + layout::kUsersNumberOfMessagesPosted), p.result) << p.posted;
  }
}

TEST_F(CountersTest, RecordsThatDoNotExistAreSkippedAndNothingIsWrittenPastAnEnd) {
  ASSERT_NE(ZebUsers_Idx.Insert("Ghost", 9), 0);   // beyond the four users
  ASSERT_NE(ZebUsers_Idx.Insert("Nought", 0), 0);  // no user 0
  const Bytes users = Users();
  const Bytes spm = Spm();
  ZebUpdateFromAndTo("Ghost", "Ghost", 1);
  ZebUpdateFromAndTo("Nought", "Nought", 1);
  ZebAdjustWaitingMessages("Ghost", 1, 3);
  ZebAdjustWaitingMessages("Nought", 1, 3);
  ZebAdjustWaitingMessages("Alice Archer", 0, 3);  // record 0
  EXPECT_EQ(Users(), users);
  EXPECT_EQ(Spm(), spm);

  // USERS.SPM cut short after user 2's first conference (record 4).
  const Bytes short_spm(spm.begin(), spm.begin() + 4 * layout::kSpmSize);
  WriteFile(Mwork("USERS.SPM"), short_spm);
  ZebUpdateFromAndTo("Alice Archer", "Bob Baker", 2);  // record 5 is not there
  ZebAdjustWaitingMessages("Dan Dyer", 1, 1);
  EXPECT_EQ(Spm(), short_spm);
  // The sender is still counted.
  EXPECT_EQ(Differences(Users(), WithOneMorePosted(users, 1)), "none");
}

TEST_F(CountersTest, AConferenceOutsideTheBoardsTouchesNoOtherUsersCounter) {
  // With three conferences, Bob's "conference 4" would be Carol's record for
  // conference 1, and his "conference 0" Alice's record for conference 3.
  const Bytes users = Users();
  const Bytes spm = Spm();
  for (int16_t conference : {int16_t{0}, int16_t{4}, int16_t{-1}, int16_t{32767}}) {
    SCOPED_TRACE(conference);
    ZebAdjustWaitingMessages("Bob Baker", conference, 5);
    ZebAdjustAllWaitingMessages(conference, 5);
    EXPECT_EQ(Differences(Spm(), spm), "none");
  }
  ZebUpdateFromAndTo("Alice Archer", "Bob Baker", 4);
  EXPECT_EQ(Differences(Spm(), spm), "none");
  // The message was posted all the same: the sender counts it.
  EXPECT_EQ(Differences(Users(), WithOneMorePosted(users, 1)), "none");
}

TEST_F(CountersTest, AdjustAllRewritesEveryUsersRecordOfTheConferenceAndReadsNoUser) {
  const int16_t counters[kUsers] = {-7, 2, 10, 32767};
  for (int u = 1; u <= kUsers; ++u) SetCounter((u - 1) * kConferences + 2, counters[u - 1]);
  Bytes expected = Spm();
  const int16_t adjustment = -3;
  for (int u = 1; u <= kUsers; ++u) {
    const int32_t sum = counters[u - 1] + adjustment;
    expected = WithCounter(expected, (u - 1) * kConferences + 2, static_cast<int16_t>(sum < 0 ? 0 : sum));
  }
  const Bytes users = Users();
  {
    TransferLog log;
    log.watched = {ZebUsers_Dat.Users_Dat.File, ZebUsers_Spm.Users_Spm.File};
    ZebAdjustAllWaitingMessages(2, adjustment);
    EXPECT_EQ(log.Count('R', layout::kUsersSize), 0);
    EXPECT_EQ(log.Count('R', layout::kSpmSize), kUsers);
    EXPECT_EQ(log.Count('W', layout::kSpmSize), kUsers);
  }
  EXPECT_EQ(Differences(Spm(), expected), "none");
  EXPECT_EQ(Users(), users);
}

TEST_F(CountersTest, AdjustAllStopsAtTheEndOfEitherFile) {
  // A fifth user with no USERS.SPM records: skipped, nothing appended.
  Bytes users = Users();
  UserRecord fifth;
  fifth.Name("Eve Evans");
  users.insert(users.end(), fifth.bytes().begin(), fifth.bytes().end());
  WriteFile(Mwork("USERS.DAT"), users);
  Bytes expected = Spm();
  for (int u = 1; u <= kUsers; ++u) {
    const int record = (u - 1) * kConferences + 3;
    expected = WithCounter(expected, record, static_cast<int16_t>(Counter(expected, record) + 4));
  }
  ZebAdjustAllWaitingMessages(3, 4);
  EXPECT_EQ(Differences(Spm(), expected), "none");

  // An empty USERS.DAT: nothing is read or written.
  WriteFile(Mwork("USERS.DAT"), Bytes());
  const Bytes spm = Spm();
  ZebAdjustAllWaitingMessages(1, 5);
  EXPECT_EQ(Spm(), spm);
  EXPECT_EQ(Users().size(), 0u);
}

TEST_F(CountersTest, EachUpdateHoldsItsRecordFromTheReadToTheWrite) {
  TransferLog log;
  log.watched = {ZebUsers_Dat.Users_Dat.File, ZebUsers_Spm.Users_Spm.File};
  ZebUpdateFromAndTo("Bob Baker", "Dan Dyer", 3);
  // Bob is user 2: bytes 1024 to 2047 of USERS.DAT. Dan's conference 3 is
  // record 12 of USERS.SPM: bytes 143 to 155. Each is one lock around one
  // read and one write. The lengths of the files are taken by seeking.
  const std::vector<std::string> expected = {
      "L 1024 1024", "R 1024 1024", "W 1024 1024", "U 1024 1024", "L 143 13", "R 143 13", "W 143 13", "U 143 13",
  };
  EXPECT_EQ(log.events(), expected);
}

// Another node's try at a lock: opens args[0] as a record file and locks
// args[2] bytes from offset args[1]. 0 when refused as held elsewhere, 1
// when granted, 2 when the file does not open.
ZEB_CHILD_BODY(ProbeLock) {
  DATAFILE<USERSSUPMESSAGES> file;
  file.Open(args.at(0).c_str());
  if (file.OpenCloseFlag == 0) return 2;
  const auto offset = static_cast<uint32_t>(std::stoul(args.at(1)));
  const auto length = static_cast<uint32_t>(std::stoul(args.at(2)));
  return zp::Current().Lock(file.File, offset, length) == zp::Error::kBusy ? 0 : 1;
}

// 0 when another process holds [offset, offset + length) of the file.
int LockedElsewhere(const fs::path& path, uint32_t offset, uint32_t length) {
  Child probe("ProbeLock", {path.string(), std::to_string(offset), std::to_string(length)});
  return probe.Join();
}

TEST_F(CountersTest, ALockTheCallerHoldsIsStillHeldAfterAnUpdate) {
  const int record = 5;  // Bob Baker, conference 2
  DATAFILE<USERSSUPMESSAGES>& spm = ZebUsers_Spm.Users_Spm;
  ASSERT_TRUE(spm.LockRecord(record));
  ZebAdjustWaitingMessages("Bob Baker", 2, 1);
  ZebUpdateFromAndTo("Alice Archer", "Bob Baker", 2);
  EXPECT_EQ(LockedElsewhere(Mwork("USERS.SPM"), static_cast<uint32_t>(SpmAt(record)), layout::kSpmSize), 0);
  spm.UnlockRecord(record);
  EXPECT_EQ(LockedElsewhere(Mwork("USERS.SPM"), static_cast<uint32_t>(SpmAt(record)), layout::kSpmSize), 1);
  // Both updates went through the held lock. Read once it is let go: on
  // Windows no other open of the file can read locked bytes.
  EXPECT_EQ(Counter(Spm(), record), record + 2);
}

// ---------------------------------------------------------------------------

// Another node posting: args[0] is the board's main directory (node 1's and
// its own), args[1] how many messages it posts from Alice to Bob in
// conference 2.
ZEB_CHILD_BODY(PostMessages) {
  SetDirectory(ZebNode1sMainDirectory, args.at(0));
  SetDirectory(ZebNodesMainDirectory, args.at(0));
  const int posts = std::stoi(args.at(1));
  ZebInitialize();
  ScopedDelayCounter delays(&ShortPause);
  pipe.Signal();
  if (!pipe.Wait()) return 2;
  for (int i = 0; i < posts; ++i) ZebUpdateFromAndTo("Alice Archer", "bob baker", 2);
  return 0;
}

TEST_F(CountersTest, EightProcessesPostingAtOnceLoseNoCount) {
  constexpr int kProcesses = 8;
  constexpr int kPosts = 4000;
  SetCounter(5, 0);  // Bob Baker, conference 2
  const int32_t posted_before = GetInt32(Users(), UserAt(1) + layout::kUsersNumberOfMessagesPosted);
  const Bytes users_before = Users();
  const Bytes spm_before = Spm();

  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(
        std::make_unique<Child>("PostMessages", ChildArgs{board_.path().string() + "/", std::to_string(kPosts)}));
  }
  for (auto& child : children) ASSERT_TRUE(child->WaitReady());
  for (auto& child : children) child->Release();
  for (auto& child : children) EXPECT_EQ(child->Join(), 0);

  const Bytes spm = Spm();
  EXPECT_EQ(Counter(spm, 5), kProcesses * kPosts);
  EXPECT_EQ(Differences(spm, WithCounter(spm_before, 5, kProcesses * kPosts)), "none");
  const Bytes users = Users();
  EXPECT_EQ(GetInt32(users, UserAt(1) + layout::kUsersNumberOfMessagesPosted), posted_before + kProcesses * kPosts);
  Bytes expected_users = WithOneMorePosted(users_before, 1);
  PutInt32(expected_users, UserAt(1) + layout::kUsersNumberOfMessagesPosted, posted_before + kProcesses * kPosts);
  EXPECT_EQ(Differences(users, expected_users), "none");
}

}  // namespace
}  // namespace zeb::test
