// The DOSBox-X runner's own failures: a DOS program that never finishes is
// killed at its run's timeout and said to be so, a DOSBox-X that does not
// start is said not to have run the program, and neither leaves a process
// behind.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dos_fixture.h"

namespace zeb::test {
namespace {

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(DosRunTest, AProgramThatNeverFinishesIsKilledAtItsTimeout) {
  if (DosBoxProgram().empty()) GTEST_SKIP() << NoDosBoxMessage();
  TempDir dir("zeb-dosrun");
  WriteFile(dir.path() / "FILE.DAT", Bytes(16, 0));
  DosOptions options;
  options.timeout_seconds = 2;
  // Waits a minute for a marker that never comes.
  DosRun run(dir.path(), "LOCKHOLD FILE.DAT 0x42 0 1 READY NEVER GONE", options);
  EXPECT_TRUE(run.WaitForFile("READY")) << run.Describe();
  EXPECT_FALSE(run.Finish());
  const std::string said = run.Describe();
  EXPECT_NE(said.find("did not finish within 2 s"), std::string::npos) << said;
  EXPECT_FALSE(Alive(run.pid()));
}

TEST(DosRunTest, ADosBoxThatDoesNotStartRunsNothing) {
  const char* kept = std::getenv("ZEB_DOSBOX_X");
  const std::string previous = kept != nullptr ? kept : "";
  ::setenv("ZEB_DOSBOX_X", "/bin/false", 1);
  TempDir dir("zeb-dosrun");
  {
    DosRun run(dir.path(), "OPENTRY FILE.DAT 0x40");
    EXPECT_FALSE(run.Finish());
    const std::string said = run.Describe();
    EXPECT_NE(said.find("DOSBox-X exited with 1"), std::string::npos) << said;
    EXPECT_NE(said.find("the program did not run"), std::string::npos) << said;
    EXPECT_FALSE(Alive(run.pid()));
  }
  if (kept != nullptr) {
    ::setenv("ZEB_DOSBOX_X", previous.c_str(), 1);
  } else {
    ::unsetenv("ZEB_DOSBOX_X");
  }
}

TEST(DosRunTest, ARunStillGoingIsKilledWithItsObject) {
  if (DosBoxProgram().empty()) GTEST_SKIP() << NoDosBoxMessage();
  TempDir dir("zeb-dosrun");
  WriteFile(dir.path() / "FILE.DAT", Bytes(16, 0));
  pid_t pid = -1;
  {
    DosRun run(dir.path(), "OPENHOLD FILE.DAT 0x40 READY NEVER GONE");
    ASSERT_TRUE(run.WaitForFile("READY")) << run.Describe();
    pid = run.pid();
  }
  EXPECT_FALSE(Alive(pid));
}

}  // namespace
}  // namespace zeb::test
