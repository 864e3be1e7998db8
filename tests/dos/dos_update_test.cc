// No update is lost across the boundary: a DOS door's read-modify-write loop
// on one user's record, under the record's lock, runs while rankit and
// ZebUpdateFromAndTo change the same record from Linux. Afterwards every
// increment of both sides is there and the level is the last one set.
//
// The board is as its DOS nodes know it: node 2's SYSDAT2.DAT names node 1
// as C:\NODE1\, and ZEB_DRIVE_C maps drive C: onto the directory that
// DOSBox-X mounts as C:.
//
// ZEB_DOS_FILE_ACCESS_TRIES=0 in the environment runs the DOS side with
// DOSBox-X's default buffering instead (see dosbox.h): the test then shows
// what that loses.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "dos_fixture.h"
#include "support/child.h"
#include "support/delay.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

constexpr int kDoorRounds = 500;

class DosUpdateTest : public DosTest {};

long ReadNumber(const fs::path& path) {
  std::ifstream in(path);
  long value = -1;
  in >> value;
  return value;
}

TEST_F(DosUpdateTest, ADosDoorAndLinuxProgramsUpdatingOneUserLoseNothing) {
#ifndef ZEB_RANKIT_FAST_RETRY_PATH
  GTEST_SKIP() << "rankit is not built";
#else
  const fs::path root = board_.root();
  WriteFile(board_.SysDat2(2), SysDat2Record("C:\\NODE1\\"));
  WriteFile(board_.Mwork("MCONF.DAT"), Bytes(1024, 0));  // one conference
  WriteFile(board_.Mwork("USERS.SPM"), Bytes(3 * layout::kSpmSize, 0));
  const Bytes user1 = board_.ReadUser(1);
  const int16_t level_before = GetInt16(board_.ReadUser(2), layout::kUsersSecurityLevel);

  DosRun door(root, std::string("DOSDOOR ") + kDosUsers + " 1024 2 " + std::to_string(layout::kUsersNumberOfCalls) +
                        " " + std::to_string(kDoorRounds) + " START DONE");

  // The other Linux program: posts from user 2 to user 3 until the door is
  // done, and leaves its counts in files.
  Child poster([&](ChildPipe& pipe) {
    ::setenv("ZEB_DRIVE_C", root.c_str(), 1);
    std::strcpy(ZebNodesMainDirectory, "C:\\NODE2\\");
    std::strcpy(ZebNode1sMainDirectory, "C:\\NODE1\\");
    ZebInitialize();
    if (ZebUsers_Idx.Insert("BOB TWO", 2) == 0 || ZebUsers_Idx.Insert("CAT THREE", 3) == 0) return 2;
    // A refused lock waits a little for real: the DOS door must get on.
    ScopedDelayCounter delays([](unsigned, unsigned) { ::usleep(200); });
    pipe.Signal();
    if (!pipe.Wait()) return 3;
    long posts = 0;
    do {
      ZebUpdateFromAndTo("BOB TWO", "CAT THREE", 1);
      ++posts;
    } while (!fs::exists(root / "DONE"));
    std::ofstream(root / "POSTS.CNT") << posts;
    std::ofstream(root / "WAITS.CNT") << delays.count();
    return 0;
  });
  ASSERT_TRUE(poster.WaitReady()) << "exit " << poster.Join();

  door.Touch("START");
  poster.Release();
  int rankits = 0;
  int16_t level = level_before;
  do {
    level = static_cast<int16_t>(1000 + rankits);
    const RunResult r = zeb::test::Run({ZEB_RANKIT_FAST_RETRY_PATH, board_.NodeArg(2), std::to_string(level)},
                                       {"ZEB_DRIVE_C=" + root.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ++rankits;
  } while (!fs::exists(root / "DONE") && door.Alive());
  // A door that ended without its marker (DOSBox-X did not start, the
  // program failed, or its time ran out) stops the poster as well, so that
  // the failure is reported rather than waited out.
  const bool door_done = fs::exists(root / "DONE");
  if (!door_done) door.Touch("DONE");
  ASSERT_EQ(poster.Join(), 0);
  ASSERT_TRUE(door.Finish() && door_done) << door.Describe();

  const long posts = ReadNumber(root / "POSTS.CNT");
  const Bytes user2 = board_.ReadUser(2);
  const Bytes spm = ReadFile(board_.Mwork("USERS.SPM"));
  std::printf(
      "DOS door: %ld rounds, %ld lock violations met; ZebUpdateFromAndTo: %ld posts, %ld waits; "
      "rankit: %d runs\n",
      door.Value("rounds").value_or(-1), door.Value("retries").value_or(-1), posts, ReadNumber(root / "WAITS.CNT"),
      rankits);
  std::printf(
      "user 2: NumberOfCalls %d of %d, NumberOfMessagesPosted %d of %ld, SecurityLevel %d (last set %d); "
      "user 3's waiting messages %d of %ld\n",
      GetInt16(user2, layout::kUsersNumberOfCalls), kDoorRounds, GetInt32(user2, layout::kUsersNumberOfMessagesPosted),
      posts, GetInt16(user2, layout::kUsersSecurityLevel), level,
      GetInt16(spm, 2 * layout::kSpmSize + layout::kSpmWaitingMessageCounter), posts);
  EXPECT_EQ(door.Value("rounds"), kDoorRounds) << door.Describe();
  EXPECT_EQ(GetInt16(user2, layout::kUsersNumberOfCalls), kDoorRounds) << "increments of the DOS door lost";
  EXPECT_EQ(GetInt32(user2, layout::kUsersNumberOfMessagesPosted), posts) << "posts from Linux lost";
  EXPECT_EQ(GetInt16(user2, layout::kUsersSecurityLevel), level) << "rankit's last level lost";
  EXPECT_EQ(GetInt16(spm, 2 * layout::kSpmSize + layout::kSpmWaitingMessageCounter), posts);
  EXPECT_EQ(board_.ReadUser(1), user1) << "another user's record changed";
#endif
}

}  // namespace
}  // namespace zeb::test
