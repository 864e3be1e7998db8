// A DOS door that updates one user's record in a loop, as a board's doors
// do, lets go of it only for the moments between two rounds. A program that
// tries once a second meets the door's lock nearly every time; with
// ZebWaitBursts (which the zeb command sets) the record is had in one of
// those moments, within the first second or two of the wait, while the
// door goes on, and neither side's update is lost.
#include <cstdio>
#include <filesystem>
#include <string>

#include "dos_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

constexpr int kDoorRounds = 20000;

class DosBusyNodeTest : public DosTest {
 protected:
  void TearDown() override {
    ZebWaitBursts = 0;
    ZebWaitLimit = 0;
  }

  int16_t Calls() const { return GetInt16(board_.ReadUser(2), layout::kUsersNumberOfCalls); }

  // Starts the door and waits until it is counting.
  bool DoorCounting(DosRun& door) {
    door.Touch("START");
    const int16_t before = Calls();
    for (int look = 0; look < 60000; ++look) {
      if (Calls() != before) return true;
      if (!door.Alive()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(DosBusyNodeTest, BurstsGetTheRecordBetweenTheRoundsOfADosDoorsLoop) {
  const fs::path root = board_.root();
  const int16_t calls_before = Calls();
  DosRun door(root, std::string("DOSDOOR ") + kDosUsers + " 1024 2 " + std::to_string(layout::kUsersNumberOfCalls) +
                        " " + std::to_string(kDoorRounds) + " START DONE");
  ASSERT_TRUE(DoorCounting(door)) << door.Describe();

  // The library, as the zeb command sets it: a minute at most, bursts every
  // 20 ms of each second (here each part of a second lasts 1 ms).
  DATAFILE<USERSDATA> users;
  users.Open(Users().string().c_str());
  ZebWaitLimit = 60;
  int most = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ZebWaitBursts = 50;
    ZebLastWait = ZebWait();
    ScopedDelayCounter delays;
    delays.SleepEachCall(1);
    ASSERT_TRUE(users.LockRecord(2));
    ASSERT_TRUE(users.Read(2));
    users.Data.SecurityLevel = static_cast<int16_t>(100 + round);
    ASSERT_TRUE(users.Write(2));
    users.UnlockRecord(2);
    EXPECT_LE(ZebLastWait.Attempts, 2) << delays.count() << " delays";
    most = std::max<int>(most, ZebLastWait.Attempts);
  }
  // What one try a second meets, for the record (a measurement, not a
  // check: it depends on the machine).
  ZebWaitBursts = 0;
  ZebLastWait = ZebWait();
  bool had = false;
  {
    ScopedDelayCounter delays;
    delays.SleepEachCall(1);
    had = users.LockRecord(2);
    if (had) users.UnlockRecord(2);
  }
  std::printf("bursts: the record had within %d attempt(s); one try a second: %s after %d attempts\n", most,
              had ? "had" : "not had", static_cast<int>(ZebLastWait.Attempts));
  users.Close();

  // The zeb command (its 1 ms build) the same way, while the door runs on.
  if (!kFastZeb.empty()) {
    const RunResult r = RunZeb(kFastZeb, {"set", board_.NodeArg(2), "2", "SecurityLevel", "77"});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_FALSE(fs::exists(root / "DONE")) << "zeb set had the record only after the door's loop";
  }

  ASSERT_TRUE(door.Finish()) << door.Describe();
  EXPECT_EQ(door.Value("rounds"), kDoorRounds) << door.Describe();
  const Bytes user2 = board_.ReadUser(2);
  EXPECT_EQ(GetInt16(user2, layout::kUsersNumberOfCalls), static_cast<int16_t>(calls_before + kDoorRounds))
      << "an increment of the door was lost";
  EXPECT_EQ(GetInt16(user2, layout::kUsersSecurityLevel), kFastZeb.empty() ? 104 : 77) << "a level set was lost";
}

}  // namespace
}  // namespace zeb::test
