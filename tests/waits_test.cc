// How long the library waits, and for what: ZebWaitLimit bounding the waits
// that have no end of their own (and shortening the minute of the others),
// ZebLastWait naming the file and record waited for, the refusals that are
// not waited for at all (permissions, a directory in a file's place), and
// the read-only opens of ZebReadOnly, and the bursts of ZebWaitBursts
// against a node that takes a record again and again. Locks are held by
// other processes (LockHolder, a busy child); retries are counted, not
// slept.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/error_routine.h"
#include "support/instrumented_platform.h"
#include "support/lock_holder.h"

#include "../lib/platform/platform.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

std::string S(const fs::path& p) { return p.string(); }

// A path as the library keeps it, in capitals, with either separator.
std::string Normal(std::string path) {
  for (char& c : path) c = c == '\\' ? '/' : ZebUpperAscii(c);
  return path;
}

class WaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZebCheckForShareExe();
    ZebLastWait = ZebWait();
  }
  void TearDown() override {
    ZebWaitLimit = 0;
    ZebWaitBursts = 0;
    ZebReadOnly = 0;
    CloseSharedFiles();
    IsShare = 0;
  }
  // A board made by ZebCreateBoard with users "Alice" and "Bob" (who has
  // waiting-message records), its shared files open.
  void MakeBoard() {
    board_ = dir_.path() / "bbs";
    char message[256];
    ASSERT_EQ(ZebCreateBoard(S(board_).c_str(), 1, 1, message, sizeof message), kZebBoardCreated) << message;
    for (const char* name : {"Alice", "Bob"}) {
      USERSDATA record{};
      std::strcpy(record.Name, name);
      ASSERT_EQ(ZebAddUser(&record, nullptr), kZebAddDone);
    }
  }
  fs::path Mwork(const char* name) const { return board_ / "node1" / "MWORK" / name; }

  TempDir dir_{"zeb-waits"};
  fs::path board_;
};

// Each operation that waits without end of its own gives up at the limit,
// having waited exactly that often, and ZebLastWait names what it waited
// for: the file, and the record where the lock is one record's.
TEST_F(WaitsTest, TheLimitEndsWaitsThatWouldNotEndAndNamesTheRecordWaitedFor) {
  MakeBoard();
  const uint32_t slot_size = sizeof(USERSINDEX);
  const int32_t bob_slot = ZebUsers_Idx.Search("Bob");
  ASSERT_NE(bob_slot, 0);
  struct Case {
    const char* what;
    fs::path file;
    uint32_t offset;
    uint32_t length;
    int32_t record;            // what ZebLastWait names
    bool endless;              // waits without end when no limit is set
    std::function<bool()> op;  // true when it did its work
  };
  const Case cases[] = {
      {"Read", Mwork("USERS.DAT"), 1024, 1024, 2, true, [] { return ZebUsers_Dat.Read(2); }},
      {"Write", Mwork("USERS.DAT"), 1024, 1024, 2, true, [] { return ZebUsers_Dat.Write(2); }},
      {"LockRecord", Mwork("USERS.DAT"), 1024, 1024, 2, false,
       [] {
         const bool held = ZebUsers_Dat.Users_Dat.LockRecord(2);
         if (held) ZebUsers_Dat.Users_Dat.UnlockRecord(2);
         return held;
       }},
      {"Search", Mwork("USERS.IDX"), static_cast<uint32_t>(bob_slot - 1) * slot_size, slot_size, bob_slot, true,
       [] { return ZebUsers_Idx.Search("Bob") != 0; }},
      {"Insert", Mwork("USERS.IDX"), kZebIndexGateOffset, 1, 0, true,
       [] { return ZebUsers_Idx.Insert("Carol", 1) != 0; }},
      {"counter", Mwork("USERS.SPM"), 13, 13, 2, true,
       [this] {
         ZebAdjustWaitingMessages("Bob", 1, 5);
         return GetInt16(ReadFile(Mwork("USERS.SPM")), 13 + 8) == 5;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file_before = ReadFile(c.file);
    LockHolder other(S(c.file), c.offset, c.length);
    ASSERT_TRUE(other.Holding());
    ZebWaitLimit = 3;
    ZebLastWait = ZebWait();
    {
      ScopedDelayCounter delays;
      EXPECT_FALSE(c.op());
      EXPECT_EQ(delays.count(), 3u);
    }
    EXPECT_EQ(ReadFile(c.file), file_before);
    EXPECT_EQ(Normal(ZebLastWait.Path), Normal(S(c.file)));
    EXPECT_EQ(ZebLastWait.Record, c.record);
    EXPECT_EQ(ZebLastWait.Offset, c.offset);
    EXPECT_EQ(ZebLastWait.Length, c.length);
    EXPECT_EQ(ZebLastWait.Attempts, 3);
    EXPECT_EQ(ZebLastWait.GaveUp, 1);

    // Without a limit the same call waits past the minute of one attempt
    // run, for as long as the other program holds on, and then does it;
    // LockRecord keeps to its one minute.
    ZebWaitLimit = 0;
    {
      ScopedDelayCounter delays([&](unsigned call, unsigned) {
        if (call == 150) {
          ASSERT_TRUE(other.LetGo());
        }
      });
      EXPECT_EQ(c.op(), c.endless);
      EXPECT_EQ(delays.count(), c.endless ? 150u : 60u);
    }
    EXPECT_EQ(ZebLastWait.GaveUp, c.endless ? 0 : 1);
    EXPECT_EQ(ZebLastWait.Attempts, c.endless ? 150 : 60);
    EXPECT_EQ(other.Finish(), 0);
  }
}

// Spins for `microseconds` of the steady clock (a sleep would last far
// longer than the few microseconds a busy node lets a record go for).
void Spin(long microseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A node that updates one record in a loop, as a DOS door does: it locks
// the range, keeps it for args[3] microseconds, lets it go for args[4],
// and again, until the file args[5] exists (looked for while it holds the
// range, so that its free moments stay as short as they are). Signals once
// it has held the range the first time. Exit 2: the open failed; 3: a lock
// call failed for another reason than contention.
ZEB_CHILD_BODY(BusyRelocker) {
  zeb::platform::Platform& os = zeb::platform::Native();
  if (args.size() != 6) return 2;
  const auto offset = static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10));
  const auto length = static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10));
  const long hold = std::strtol(args[3].c_str(), nullptr, 10);
  const long gap = std::strtol(args[4].c_str(), nullptr, 10);
  std::FILE* stream = nullptr;
  if (os.Open(args[0].c_str(), "r+b", kZebDenyNone, &stream) != zeb::platform::Error::kNone) return 2;
  bool signalled = false;
  for (long round = 0;; ++round) {
    const zeb::platform::Error locked = os.Lock(stream, offset, length);
    if (locked == zeb::platform::Error::kBusy) continue;  // the test's brief hold
    if (locked != zeb::platform::Error::kNone) return 3;
    if (!signalled) {
      pipe.Signal();
      signalled = true;
    }
    if (round % 64 == 0 && fs::exists(args[5])) break;
    Spin(hold);
    os.Unlock(stream, offset, length);
    Spin(gap);
  }
  os.Unlock(stream, offset, length);
  os.Close(stream);
  return 0;
}

// Under ZebWaitBursts every second of a wait is spent in parts, a burst of
// lock calls after each: the delays add up to the same second, the
// attempts count as before, and the limit ends the wait where it did.
TEST_F(WaitsTest, BurstsSpendEachSecondInPartsAndCountTheSameAttempts) {
  MakeBoard();
  LockHolder other(S(Mwork("USERS.DAT")), 1024, 1024);
  ASSERT_TRUE(other.Holding());
  ZebWaitLimit = 2;
  for (const int32_t bursts : {0, 3, 4, 5000}) {
    SCOPED_TRACE(bursts);
    ZebWaitBursts = bursts;
    const unsigned parts = bursts == 0 ? 1 : bursts > 1000 ? 1000 : static_cast<unsigned>(bursts);
    std::vector<unsigned> asked;
    ScopedDelayCounter delays([&](unsigned, unsigned ms) { asked.push_back(ms); });
    EXPECT_FALSE(ZebUsers_Dat.Read(2));
    EXPECT_EQ(delays.count(), 2 * parts);
    EXPECT_EQ(delays.requested_ms(), 2000u) << "two seconds, whatever the parts";
    if (bursts == 3) {
      EXPECT_EQ(asked, (std::vector<unsigned>{334, 333, 333, 334, 333, 333}));
    }
    EXPECT_EQ(ZebLastWait.Attempts, 2);
    EXPECT_EQ(ZebLastWait.GaveUp, 1);
    EXPECT_EQ(ZebLastWait.Record, 2);
  }
  // A burst inside the second takes the record as soon as it is let go.
  ZebWaitLimit = 0;
  ZebWaitBursts = 10;
  {
    ScopedDelayCounter delays([&](unsigned call, unsigned) {
      if (call == 4) {
        ASSERT_TRUE(other.LetGo());
      }
    });
    EXPECT_TRUE(ZebUsers_Dat.Read(2));
    EXPECT_EQ(delays.count(), 4u) << "had in the burst after the fourth part, not at the next attempt";
    EXPECT_EQ(ZebLastWait.Attempts, 1);
    EXPECT_EQ(ZebLastWait.GaveUp, 0);
  }
  EXPECT_EQ(other.Finish(), 0);
}

// A node that lets a record go only for moments (3 microseconds in 100
// here, as a DOS door's update loop does) keeps one try a second out
// nearly every time; the bursts meet one of its moments within the first
// attempt or two. The busy node goes on meanwhile: the record was had
// in its loop, not after it.
TEST_F(WaitsTest, BurstsGetARecordThatABusyNodeTakesAgainAndAgain) {
  MakeBoard();
  const fs::path stop = dir_.path() / "STOP";
  Child busy("BusyRelocker", {S(Mwork("USERS.DAT")), "1024", "1024", "100", "3", S(stop)});
  ASSERT_TRUE(busy.WaitReady());
  ZebWaitLimit = 60;
  ZebWaitBursts = 50;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ZebLastWait = ZebWait();
    // Each part of a second really lasts a little, so that the busy node
    // runs its loop between two bursts.
    ScopedDelayCounter delays;
    delays.SleepEachCall(1);
    ASSERT_TRUE(ZebUsers_Dat.Users_Dat.LockRecord(2));
    ASSERT_TRUE(ZebUsers_Dat.Read(2));
    ASSERT_TRUE(ZebUsers_Dat.Write(2));
    ZebUsers_Dat.Users_Dat.UnlockRecord(2);
    EXPECT_LE(ZebLastWait.Attempts, 2) << delays.count() << " delays";
    EXPECT_EQ(ZebLastWait.GaveUp, 0);
  }
  std::FILE* made = std::fopen(S(stop).c_str(), "wb");
  ASSERT_NE(made, nullptr);
  std::fclose(made);
  EXPECT_EQ(busy.Join(), 0);
}

// The calls that give up after a minute of their own give up sooner under
// a limit below it, and never wait longer under one above it.
TEST_F(WaitsTest, TheLimitShortensTheMinuteAndNeverLengthensIt) {
  MakeBoard();
  const fs::path users = Mwork("USERS.DAT");
  LockHolder other(S(users), 0, 1024);
  ASSERT_TRUE(other.Holding());
  std::FILE* stream = fsopen(S(users).c_str(), "rb", kZebDenyNone);
  ASSERT_NE(stream, nullptr);
  char buffer[1024];
  for (const int32_t limit : {0, 7, 200}) {
    SCOPED_TRACE(limit);
    ZebWaitLimit = limit;
    ScopedDelayCounter delays;
    std::rewind(stream);
    EXPECT_EQ(fsread(buffer, sizeof buffer, 1, stream), 0u);
    EXPECT_EQ(delays.count(), limit == 7 ? 7u : 60u);
    EXPECT_EQ(ZebLastWait.GaveUp, 1);
    EXPECT_EQ(ZebLastWait.Record, 0) << "a stream's own transfer names no record";
  }
  std::fclose(stream);
  EXPECT_EQ(other.Finish(), 0);
}

// Refusals that waiting cannot change come back at once: a directory where
// a file was meant, and an access the file's permissions (or a read-only
// file system) refuse. A sharing violation is still waited out.
TEST_F(WaitsTest, APermissionOrADirectoryIsNotWaitedForButASharingViolationIs) {
  const fs::path directory = dir_.path() / "ADIR";
  fs::create_directory(directory);
  for (const char* mode : {"rb", "r+b", "wb"}) {
    SCOPED_TRACE(mode);
    ScopedDelayCounter delays;
    errno = 0;
    EXPECT_EQ(fsopen(S(directory).c_str(), mode, kZebDenyNone), nullptr);
    EXPECT_EQ(delays.count(), 0u);
#ifdef _WIN32
    EXPECT_EQ(errno, EACCES);
#else
    EXPECT_EQ(errno, EISDIR);
#endif
  }
  EXPECT_TRUE(fs::is_directory(directory));

  const fs::path file = dir_.path() / "FILE.DAT";
  WriteFile(file, Bytes(100, 7));
  struct Case {
    Error error;
    unsigned delays;
  };
  for (const Case& c : {Case{Error::kAccess, 0}, Case{Error::kBusy, 60}}) {
    SCOPED_TRACE(ErrorName(c.error));
    InstalledPlatform platform;
    platform.FailWhen([&](const PlatformCall& call) {
      return call.kind == Call::kOpen && call.mode == "r+b" ? c.error : Error::kNone;
    });
    ScopedDelayCounter delays;
    EXPECT_EQ(fsopen(S(file).c_str(), "r+b", kZebDenyNone), nullptr);
    EXPECT_EQ(delays.count(), c.delays);
    EXPECT_EQ(errno, EACCES);
  }
}

// A record file whose update open the file's permissions refuse calls the
// error routine at once, with errno saying why, and creates nothing.
TEST_F(WaitsTest, ARecordFileThatMayNotBeWrittenIsReportedAtOnce) {
  const fs::path file = dir_.path() / "USERS.DAT";
  WriteFile(file, Bytes(2048, 3));
  ScopedErrorRoutine errors;
  InstalledPlatform platform;
  platform.FailWhen([](const PlatformCall& call) {
    return call.kind == Call::kOpen && call.mode != "rb" ? Error::kAccess : Error::kNone;
  });
  ScopedDelayCounter delays;
  DATAFILE<USERSDATA> users;
  errno = 0;
  users.Open(S(file).c_str());
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(delays.count(), 0u);
  EXPECT_EQ(users.OpenCloseFlag, 0);
  EXPECT_EQ(KeptErrorMessages(), (std::vector<std::string>{"Unable to open: " + AsciiUpper(S(file))}));
  EXPECT_EQ(platform.Count(Call::kOpen), 1u) << "no create after a refusal";
  EXPECT_EQ(ReadFile(file), Bytes(2048, 3));

  // The same file opened for reading only works, and keeps out writes.
  ZebReadOnly = 1;
  users.Open(S(file).c_str());
  ASSERT_EQ(users.OpenCloseFlag, 1);
  EXPECT_TRUE(users.Read(2));
  EXPECT_EQ(users.Data.Name[0], 3);
  users.Data.Name[0] = 9;
  EXPECT_FALSE(users.Write(2));
  users.Close();
  EXPECT_EQ(ReadFile(file), Bytes(2048, 3));
  EXPECT_EQ(KeptErrorMessages().size(), 1u);
}

// With ZebReadOnly every open is a read-only one and creates nothing: the
// start-up on a board without its shared files leaves them missing and the
// objects closed, where an update start-up creates them.
TEST_F(WaitsTest, ReadOnlyOpensCreateNothingAndTakeTheReadOnlyMode) {
  Board board(1);
  SetDirectory(ZebNodesMainDirectory, board.NodeArg(1));
  SetDirectory(ZebNode1sMainDirectory, board.NodeArg(1));
  WriteFile(board.Mwork("MCONF.DAT"), Bytes(3 * 1024, 0));
  ScopedErrorRoutine errors;
  ScopedDelayCounter delays;
  ZebReadOnly = 1;
  {
    InstalledPlatform platform;
    ZebInitialize();
    for (const PlatformCall& call : platform.Calls(Call::kOpen)) EXPECT_EQ(call.mode, "rb") << call.path;
  }
  EXPECT_EQ(delays.count(), 0u) << "a missing file is not waited for";
  EXPECT_EQ(ZebNumberOfMessageAreas, 3);
  for (const char* name : {"USERS.DAT", "USERS.SPM", "USERS.SPF", "USERS.IDX", "ALIAS.IDX", "FAREA.DAT"}) {
    EXPECT_FALSE(fs::exists(board.Mwork(name))) << name;
  }
  EXPECT_EQ(ZebUsers_Dat.Users_Dat.OpenCloseFlag, 0);
  EXPECT_EQ(ZebUsers_Dat.Length(), 0);
  EXPECT_EQ(ZebSearchIndices("Anyone"), 0xFFFF);
  EXPECT_TRUE(KeptErrorMessages().empty());

  ZebReadOnly = 0;
  ZebInitialize();
  EXPECT_EQ(ZebUsers_Dat.Users_Dat.OpenCloseFlag, 1);
  EXPECT_TRUE(fs::exists(board.Mwork("USERS.DAT")));
  // Before the board goes: Windows removes no file that is open.
  CloseSharedFiles();
}

}  // namespace
}  // namespace zeb::test
