// DOS sharing modes between DOS nodes in DOSBox-X and zeb programs: DOSBox-X
// keeps a DOS open's sharing mode as a lock on the byte at 2^32 of the host
// file, and zeb's opens test that byte and take its lock as DOSBox-X does,
// beside the full sharing table they keep among themselves. Each table row
// is what the other side's open met; where the one-byte convention is
// coarser than DOS's own table, the row says so.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dos_fixture.h"
#include "lock_probe.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/internals.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Native;

class DosShareTest : public DosTest {
 protected:
  void TearDown() override {
    ::unsetenv("ZEB_DOSBOX_SHARING");
    platform::posix::ForceClassicLocksForTesting(false);
  }
};

// DOS open modes: access in bits 0-2, sharing mode in bits 4-6.
std::string Hex(int mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", mode);
  return text;
}

// ---------------------------------------------------------------------------
// A DOS node holds the file open; zeb programs open it.

TEST_F(DosShareTest, ZebOpensMeetTheSharingModeOfADosNodesOpen) {
  struct Row {
    int dos_mode;  // the DOS node's open
    const char* zeb_mode;
    int zeb_share;
    Error expected;
    const char* note;
  } rows[] = {
      {0x20, "rb", kZebDenyNone, Error::kNone, "read deny-write holder: readers welcome"},
      {0x20, "rb", kZebDenyWrite, Error::kNone, ""},
      {0x20, "rb", 0x00, Error::kNone, "compatibility"},
      {0x20, "r+b", kZebDenyNone, Error::kBusy, "writers refused"},
      {0x20, "ab", kZebDenyNone, Error::kBusy, ""},
      {0x20, "rb", kZebDenyRead, Error::kBusy, "denying a reader's read"},
      {0x20, "rb", kZebDenyAll, Error::kBusy, ""},
      {0x22, "rb", kZebDenyNone, Error::kNone, "read/write deny-write holder"},
      {0x22, "r+b", kZebDenyNone, Error::kBusy, ""},
      {0x32, "rb", kZebDenyNone, Error::kBusy, "read/write deny-read holder: readers refused"},
      {0x32, "r+b", kZebDenyNone, Error::kBusy, ""},
      {0x32, "ab", kZebDenyNone, Error::kNone, "a write-only open passes"},
      {0x32, "ab", kZebDenyWrite, Error::kBusy, "denying a writer's write"},
      {0x32, "ab", kZebDenyRead, Error::kBusy, "both deny reading: the byte is taken (DOSBox-X admits it)"},
      {0x12, "rb", kZebDenyNone, Error::kBusy, "read/write deny-all holder"},
      {0x12, "r+b", kZebDenyNone, Error::kBusy, ""},
      {0x12, "ab", kZebDenyNone, Error::kNone, "coarse: a write-only deny-none open passes a deny-all"},
      {0x12, "ab", 0x00, Error::kBusy, ""},
      {0x10, "r+b", kZebDenyNone, Error::kBusy, "read-only deny-all holder: writers refused"},
      {0x10, "rb", kZebDenyNone, Error::kNone, "coarse: it looks like deny-write"},
      {0x21, "r+b", kZebDenyNone, Error::kNone, "coarse: a write-only deny-write open leaves no lock"},
      {0x30, "rb", kZebDenyNone, Error::kNone, "coarse: a read-only deny-read open leaves no lock"},
      {0x42, "r+b", kZebDenyAll, Error::kNone, "coarse: a deny-none open leaves no lock"},
      {0x02, "r+b", kZebDenyAll, Error::kNone, "coarse: so does a compatibility open"},
  };
  const std::string path = Users().string();
  const Bytes content = ReadFile(Users());
  int holder_mode = -1;
  std::unique_ptr<DosRun> holder;
  Markers m;
  auto let_go = [&] {
    if (!holder) return;
    EXPECT_TRUE(LetGo(*holder, m));
    holder.reset();
  };
  for (const Row& row : rows) {
    if (row.dos_mode != holder_mode) {
      let_go();
      holder_mode = row.dos_mode;
      m = NextMarkers();
      holder = std::make_unique<DosRun>(
          board_.root(), std::string("OPENHOLD ") + kDosUsers + " " + Hex(row.dos_mode) + " " + m.Args());
      ASSERT_TRUE(Holding(*holder, m, "open"));
    }
    SCOPED_TRACE("DOS " + Hex(row.dos_mode) + " open, zeb " + row.zeb_mode + " " + Hex(row.zeb_share) + ": " +
                 row.note);
    std::FILE* f = nullptr;
    const Error got = Native().Open(path.c_str(), row.zeb_mode, row.zeb_share, &f);
    EXPECT_EQ(got, row.expected) << platform::ErrorName(got);
    if (f != nullptr) Native().Close(f);
  }
  let_go();
  EXPECT_EQ(ReadFile(Users()), content) << "an open that was refused changed the file";
}

// ---------------------------------------------------------------------------
// A zeb program holds the file open; DOS nodes open it.

TEST_F(DosShareTest, DosOpensMeetTheSharingModeOfAZebOpen) {
  struct Row {
    const char* zeb_mode;
    int zeb_share;
    std::vector<std::pair<int, long>> dos;  // DOS open mode, and its answer
    const char* note;
  } rows[] = {
      {"rb",
       kZebDenyWrite,
       {{0x40, 0},
        {0x20, 0},
        {0x00, 0},
        {0x42, kAccessDenied},
        {0x41, kAccessDenied},
        {0x02, kAccessDenied},
        {0x30, kAccessDenied},
        {0x10, kAccessDenied}},
       "deny-write: a read lock on the byte"},
      {"wb",
       kZebDenyWrite,
       {{0x40, 0}, {0x42, kAccessDenied}, {0x41, kAccessDenied}},
       "a write-only deny-write open (a copy's target) holds the read lock too"},
      {"r+b",
       kZebDenyRead,
       {{0x41, 0}, {0x40, kAccessDenied}, {0x42, kAccessDenied}, {0x01, kAccessDenied}, {0x21, kAccessDenied}},
       "deny-read: a write lock"},
      {"rb", kZebDenyRead, {{0x40, kAccessDenied}, {0x41, 0}}, "a read-only deny-read open holds the write lock too"},
      {"r+b",
       kZebDenyAll,
       {{0x40, kAccessDenied},
        {0x42, kAccessDenied},
        {0x12, kAccessDenied},
        {0x11, kAccessDenied},
        {0x01, kAccessDenied},
        {0x41, 0}},
       "deny-all: a write lock; coarse: a write-only deny-none open passes"},
      {"rb", kZebDenyAll, {{0x40, kAccessDenied}, {0x42, kAccessDenied}}, ""},
      {"r+b", kZebDenyNone, {{0x12, 0}, {0x42, 0}}, "deny-none: no lock; coarse: even a deny-all passes"},
  };
  const std::string path = Users().string();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("zeb ") + row.zeb_mode + " " + Hex(row.zeb_share) + ": " + row.note);
    std::FILE* f = nullptr;
    ASSERT_EQ(Native().Open(path.c_str(), row.zeb_mode, row.zeb_share, &f), Error::kNone);
    std::string command = std::string("OPENTRY ") + kDosUsers;
    for (const auto& [mode, answer] : row.dos) command += " " + Hex(mode);
    DosRun& run = RunToEnd(command);
    for (const auto& [mode, answer] : row.dos) {
      EXPECT_EQ(run.Value("open " + std::to_string(mode)), answer) << "DOS " << Hex(mode) << "\n" << run.Output();
    }
    Native().Close(f);
  }
  // Nothing stays behind: every mode opens now.
  DosRun& after = RunToEnd(std::string("OPENTRY ") + kDosUsers + " 0x12 0x42");
  EXPECT_EQ(after.Value("open 18"), 0) << after.Output();
  EXPECT_EQ(after.Value("open 66"), 0) << after.Output();
}

// A zeb program with two opens of the file closes one: the other's mode
// stays visible to DOS nodes, also with classic locks, of which the close
// drops every one the process holds on the file (the layer takes them again).
TEST_F(DosShareTest, ClosingASecondOpenKeepsTheFirstOnesModeVisible) {
  for (const bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic locks" : "open-file-description locks");
    platform::posix::ForceClassicLocksForTesting(classic);
    const std::string path = Users().string();
    std::FILE* first = nullptr;
    std::FILE* second = nullptr;
    ASSERT_EQ(Native().Open(path.c_str(), "rb", kZebDenyWrite, &first), Error::kNone);
    ASSERT_EQ(Native().Open(path.c_str(), "rb", kZebDenyNone, &second), Error::kNone);
    Native().Close(second);
    DosRun& run = RunToEnd(std::string("OPENTRY ") + kDosUsers + " 0x42 0x40");
    EXPECT_EQ(run.Value("open 66"), kAccessDenied) << run.Output();
    EXPECT_EQ(run.Value("open 64"), 0) << run.Output();
    Native().Close(first);
  }
}

// The byte is what the two sides meet on: turned off, neither sees the other.
TEST_F(DosShareTest, WithTheByteTurnedOffNeitherSideSeesTheOther) {
  ::setenv("ZEB_DOSBOX_SHARING", "off", 1);
  const std::string path = Users().string();
  std::FILE* f = nullptr;
  ASSERT_EQ(Native().Open(path.c_str(), "rb", kZebDenyWrite, &f), Error::kNone);
  DosRun& run = RunToEnd(std::string("OPENTRY ") + kDosUsers + " 0x42");
  EXPECT_EQ(run.Value("open 66"), 0) << run.Output();
  Native().Close(f);

  const Markers m = NextMarkers();
  DosRun hold(board_.root(), std::string("OPENHOLD ") + kDosUsers + " 0x12 " + m.Args());
  ASSERT_TRUE(Holding(hold, m, "open"));
  EXPECT_EQ(Native().Open(path.c_str(), "r+b", kZebDenyNone, &f), Error::kNone);
  if (f != nullptr) Native().Close(f);
  ::unsetenv("ZEB_DOSBOX_SHARING");
  EXPECT_EQ(Native().Open(path.c_str(), "r+b", kZebDenyNone, &f), Error::kBusy);
  EXPECT_TRUE(LetGo(hold, m));
}

// ---------------------------------------------------------------------------
// Between zeb programs the full sharing table decides, as before: the byte
// adds no refusal of its own. These pairs are admitted by DOS's table (the
// first open neither writes nor reads what the second denies, and the
// reverse), while DOSBox-X's rule for the byte alone would refuse the second.
// Needs no DOSBox-X: the holder is another zeb process.

TEST(DosShareByteTest, BetweenZebProgramsItAddsNoRefusal) {
  TempDir dir("zeb-share");
  const fs::path file = dir.path() / "SHARED.DAT";
  WriteFile(file, Bytes(100, 'x'));
  struct Pair {
    const char* first_mode;
    int first_share;
    const char* second_mode;
    int second_share;
  } pairs[] = {
      {"rb", kZebDenyRead, "wb", 0x00},           // a write lock on the byte, then a compatibility open
      {"rb", kZebDenyRead, "ab", kZebDenyWrite},  // ... then a deny-write open
      {"wb", kZebDenyWrite, "rb", kZebDenyRead},  // a read lock on the byte, then a deny-read open
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.first_mode) + " " + Hex(p.first_share) + ", then " + p.second_mode + " " +
                 Hex(p.second_share));
    Child holder("HoldNativeOpen", {file.string(), p.first_mode, std::to_string(p.first_share)});
    ASSERT_TRUE(holder.WaitReady()) << "exit " << holder.Join();
    std::FILE* f = nullptr;
    EXPECT_EQ(Native().Open(file.c_str(), p.second_mode, p.second_share, &f), Error::kNone);
    if (f != nullptr) Native().Close(f);
    holder.Release();
    EXPECT_EQ(holder.Join(), 0);
  }
}

// ---------------------------------------------------------------------------
// The library's opens, with their retries.

// rankit's whole run in a child of the test, so that its retries are
// counted: a DOS node's deny-write open of USERS.DAT keeps rankit's update
// open out; the DOS node closes at the second wait, and rankit goes on.
TEST_F(DosShareTest, ADosDenyWriteOpenKeepsRankitOutUntilItCloses) {
  const Markers m = NextMarkers();
  DosRun hold(board_.root(), std::string("OPENHOLD ") + kDosUsers + " 0x20 " + m.Args());
  ASSERT_TRUE(Holding(hold, m, "open"));

  EXPECT_EQ(RankitLettingGoAtSecondWait(m, 2, "555", false), 2) << "100 + rankit's exit code, or its waits";
  EXPECT_EQ(GetInt16(board_.ReadUser(2), layout::kUsersSecurityLevel), 555);
  EXPECT_TRUE(LetGo(hold, m));
}

TEST_F(DosShareTest, ADosDenyAllOpenKeepsFsopenOutUntilItCloses) {
  const Markers m = NextMarkers();
  DosRun hold(board_.root(), std::string("OPENHOLD ") + kDosUsers + " 0x12 " + m.Args());
  ASSERT_TRUE(Holding(hold, m, "open"));
  ScopedDelayCounter delays(LetGoAtWait(hold, m, 2));
  std::FILE* f = fsopen(Users().c_str(), "rb", kZebDenyNone);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(delays.count(), 2u);
  if (f != nullptr) std::fclose(f);
  EXPECT_TRUE(LetGo(hold, m));
}

// ZebCopyFile opens its source and its target deny-write: while it copies,
// DOS nodes may read either file but not open one for writing.
TEST_F(DosShareTest, ACopyKeepsDosWritersOutOfBothFiles) {
  const fs::path target = board_.NodeDir(1) / "USERS.BAK";
  int probed = 0;
  {
    LockProbe probe([&](std::FILE*, uint32_t offset, uint32_t) {
      if (offset != 0 || probed++ != 0) return;
      for (const char* file : {kDosUsers, "NODE1\\USERS.BAK"}) {
        DosRun& run = RunToEnd(std::string("OPENTRY ") + file + " 0x40 0x42 0x41 0x12");
        EXPECT_EQ(run.Value("open 64"), 0) << file << "\n" << run.Output();
        EXPECT_EQ(run.Value("open 66"), kAccessDenied) << file << "\n" << run.Output();
        EXPECT_EQ(run.Value("open 65"), kAccessDenied) << file << "\n" << run.Output();
        EXPECT_EQ(run.Value("open 18"), kAccessDenied) << file << "\n" << run.Output();
      }
    });
    ZebCopyFile(Users().c_str(), target.c_str());
  }
  EXPECT_GE(probed, 1);
  EXPECT_EQ(ReadFile(target), ReadFile(Users()));
  for (const char* file : {kDosUsers, "NODE1\\USERS.BAK"}) {
    DosRun& run = RunToEnd(std::string("OPENTRY ") + file + " 0x42");
    EXPECT_EQ(run.Value("open 66"), 0) << file << " after the copy\n" << run.Output();
  }
}

}  // namespace
}  // namespace zeb::test
