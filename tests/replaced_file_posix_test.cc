// A record file that another program replaces while the library keeps it
// open (a sysop's "cp USERS.DAT U.TMP && mv U.TMP USERS.DAT", an old tool
// that writes a new copy and renames it over the old one), or removes: no
// write reports success into the file that the path no longer names. The
// replacing is done by a real second process with real renames; the writes
// come before and after it, with and without LockRecord, on an open that
// has written often (which the layer watches) and on a fresh one (which it
// asks the kernel each time).
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zebapi.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/directory_globals.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecord = sizeof(USERSDATA);

// What a second process does to the file.
enum class Act {
  kCopyAndRenameOver,  // cp USERS.DAT U.TMP && mv U.TMP USERS.DAT
  kRenameAwayAndCopy,  // mv USERS.DAT OLD.DAT && cp OLD.DAT USERS.DAT
  kRemove,             // rm USERS.DAT
};

// Runs `act` on `path` in a child process and waits for it.
void ActInAnotherProcess(const fs::path& path, Act act) {
  const std::string file = path.string();
  const std::string side = (path.parent_path() / (act == Act::kRenameAwayAndCopy ? "OLD.DAT" : "U.TMP")).string();
  Child other([file, side, act](ChildPipe&) {
    try {
      switch (act) {
        case Act::kCopyAndRenameOver:
          fs::copy_file(file, side, fs::copy_options::overwrite_existing);
          return ::rename(side.c_str(), file.c_str()) == 0 ? 0 : 2;
        case Act::kRenameAwayAndCopy:
          if (::rename(file.c_str(), side.c_str()) != 0) return 3;
          fs::copy_file(side, file);
          return 0;
        case Act::kRemove:
          return ::unlink(file.c_str()) == 0 ? 0 : 4;
      }
    } catch (const std::exception&) {
      return 5;
    }
    return 6;
  });
  ASSERT_EQ(other.Join(), 0);
}

struct Case {
  const char* name;
  int16_t share;  // IsShare
  int writes;     // record writes through the open before the replacing
  bool held;      // the write after it is a LockRecord'd read-modify-write
  Act act;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ReplacedFileTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "MWORK");
    path_ = dir_.path() / "MWORK" / "USERS.DAT";
    SetDirectory(ZebNode1sMainDirectory, dir_.path().string());
    UserRecord a;
    a.Name("ANN").SecurityLevel(10);
    UserRecord b;
    b.Name("BOB").SecurityLevel(20);
    Bytes file = a.bytes();
    file.insert(file.end(), b.bytes().begin(), b.bytes().end());
    WriteFile(path_, file);
    saved_share_ = IsShare;
  }
  void TearDown() override { IsShare = saved_share_; }

  int16_t LevelOnDisk(int32_t n) const {
    return GetInt16(ReadFile(path_), RecordOffset(n, kRecord) + layout::kUsersSecurityLevel);
  }

  TempDir dir_{"zeb-replaced"};
  fs::path path_;
  int16_t saved_share_ = 0;
};

// The change made after the replacing is in the file the path names, and
// the write said it was made.
TEST_P(ReplacedFileTest, AWriteAfterAnotherProgramReplacedTheFileLandsInTheFileThePathNames) {
  const Case& c = GetParam();
  ZebCheckForShareExe();
  if (c.share == 0) IsShare = 0;
  USERS_DAT users;
  users.Open();
  ASSERT_EQ(users.Users_Dat.OpenCloseFlag, 1);
  for (int i = 0; i < c.writes; ++i) {
    ASSERT_TRUE(users.Read(1));
    users.SecurityLevel(static_cast<int16_t>(11 + i));
    ASSERT_TRUE(users.Write(1));
  }
  ActInAnotherProcess(path_, c.act);

  if (c.held) {
    ASSERT_TRUE(users.Users_Dat.LockRecord(2));
  }
  ASSERT_TRUE(users.Read(2));
  users.SecurityLevel(222);
  EXPECT_TRUE(users.Write(2));
  if (c.held) users.Users_Dat.UnlockRecord(2);
  EXPECT_EQ(LevelOnDisk(2), 222) << "the change went into a file that the path no longer names";
  // And the open goes on in that file.
  users.SecurityLevel(223);
  EXPECT_TRUE(users.Write(2));
  EXPECT_EQ(LevelOnDisk(2), 223);
}

// A file removed (and not replaced): the write fails, and no file is
// made in its place.
class RemovedFileTest : public ReplacedFileTest {};

TEST_P(RemovedFileTest, TheWriteFailsWhenThePathNamesNoFile) {
  const Case& c = GetParam();
  ZebCheckForShareExe();
  if (c.share == 0) IsShare = 0;
  USERS_DAT users;
  users.Open();
  for (int i = 0; i < c.writes; ++i) {
    ASSERT_TRUE(users.Read(1));
    ASSERT_TRUE(users.Write(1));
  }
  ActInAnotherProcess(path_, c.act);
  ScopedDelayCounter delays;
  if (c.held) {
    ASSERT_TRUE(users.Users_Dat.LockRecord(2));
  }
  users.SecurityLevel(222);
  EXPECT_FALSE(users.Write(2));
  if (c.held) users.Users_Dat.UnlockRecord(2);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(delays.count(), 0u);
}

const Case kReplaced[] = {
    {"FreshOpen", 1, 0, false, Act::kCopyAndRenameOver},
    {"WatchedOpen", 1, 5, false, Act::kCopyAndRenameOver},
    {"WatchedOpenLockRecord", 1, 5, true, Act::kCopyAndRenameOver},
    {"FreshOpenLockRecord", 1, 0, true, Act::kCopyAndRenameOver},
    {"WithoutLocks", 0, 5, false, Act::kCopyAndRenameOver},
    {"RenamedAway", 1, 5, false, Act::kRenameAwayAndCopy},
    {"RenamedAwayFresh", 1, 1, true, Act::kRenameAwayAndCopy},
};
const Case kRemoved[] = {
    {"Watched", 1, 5, false, Act::kRemove},
    {"Fresh", 1, 0, false, Act::kRemove},
    {"LockRecord", 1, 5, true, Act::kRemove},
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Cases, ReplacedFileTest, ::testing::ValuesIn(kReplaced), CaseName);
INSTANTIATE_TEST_SUITE_P(Cases, RemovedFileTest, ::testing::ValuesIn(kRemoved), CaseName);

// A record held when the file is replaced was taken on the old file: its
// write fails rather than land there, and the next read-modify-write, once
// the hold is let go, is made in the new file.
TEST(ReplacedFileHeldTest, AWriteUnderAHoldTakenBeforeTheReplacingFailsAndTheNextOneLands) {
  TempDir dir("zeb-replaced");
  fs::create_directories(dir.path() / "MWORK");
  const fs::path path = dir.path() / "MWORK" / "USERS.DAT";
  SetDirectory(ZebNode1sMainDirectory, dir.path().string());
  UserRecord a;
  a.Name("ANN").SecurityLevel(10);
  WriteFile(path, a.bytes());
  const int16_t saved = IsShare;
  ZebCheckForShareExe();
  {
    USERS_DAT users;
    users.Open();
    ASSERT_TRUE(users.Users_Dat.LockRecord(1));
    ASSERT_TRUE(users.Read(1));
    ActInAnotherProcess(path, Act::kCopyAndRenameOver);
    users.SecurityLevel(99);
    EXPECT_FALSE(users.Write(1)) << "the write under the old file's hold";
    users.Users_Dat.UnlockRecord(1);
    EXPECT_EQ(GetInt16(ReadFile(path), layout::kUsersSecurityLevel), 10);

    ASSERT_TRUE(users.Users_Dat.LockRecord(1));
    ASSERT_TRUE(users.Read(1));
    users.SecurityLevel(98);
    EXPECT_TRUE(users.Write(1));
    users.Users_Dat.UnlockRecord(1);
    EXPECT_EQ(GetInt16(ReadFile(path), layout::kUsersSecurityLevel), 98);
  }
  IsShare = saved;
}

}  // namespace
}  // namespace zeb::test
