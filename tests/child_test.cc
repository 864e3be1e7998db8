// The test support's child processes and program runs, on every platform:
// the cross-process tests rely on a child getting its arguments unchanged,
// stepping in turn with the test, and ending the way the test sees it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/board_fixture.h"
#include "support/child.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// Arguments a command line could mangle: spaces, quotes, trailing and
// doubled backslashes before quotes, an empty one.
const ChildArgs kAwkwardArgs = {"plain",           "two words", "quote\"inside",        "trail\\",
                                "back\\\\\"slash", "",          "C:\\dir with space\\", "tab\there"};

ZEB_CHILD_BODY(ArgsMatch) { return args == kAwkwardArgs ? 0 : 1; }

// Signals, waits, creates args[0], signals again, ends with 7.
ZEB_CHILD_BODY(StepInTurn) {
  pipe.Signal();
  if (!pipe.Wait()) return 2;
  std::ofstream(args.at(0)) << "made";
  pipe.Signal();
  return 7;
}

ZEB_CHILD_BODY(EndSilently) { return 3; }

ZEB_CHILD_BODY(Throw) { throw std::runtime_error("thrown on purpose"); }

ZEB_CHILD_BODY(WaitForever) {
  pipe.Signal();
  for (;;) pipe.Wait();
}

// Writes args[0] when its parent goes away without releasing it.
ZEB_CHILD_BODY(NoticeParentGone) {
  pipe.Signal();
  if (pipe.Wait()) return 4;
  std::ofstream(args.at(0)) << "parent gone";
  return 0;
}

// Starts NoticeParentGone, tells the test once it waits, and ends without
// releasing or reaping it (the Child object is left behind on purpose).
ZEB_CHILD_BODY(Abandon) {
  Child* grandchild = new Child("NoticeParentGone", {args.at(0)});
  if (!grandchild->WaitReady()) return 5;
  return 0;
}

// For Run: what the test asks to see, on stdout and stderr.
ZEB_CHILD_BODY(Report) {
  const std::string& what = args.at(0);
  if (what == "env") {
    const char* value = std::getenv(args.at(1).c_str());
    std::printf("%s", value == nullptr ? "<unset>" : value);
  } else if (what == "cwd") {
    std::printf("%s", fs::current_path().string().c_str());
  } else if (what == "stdin") {
    std::printf("%d", std::getchar());
  } else if (what == "big") {
    // More than a pipe holds, on both streams: a reader that drains one
    // before the other stalls.
    const std::string out(200000, 'o'), err(300000, 'e');
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
  }
  return 9;
}

std::vector<std::string> ChildRun(const ChildArgs& args) {
  std::vector<std::string> argv{ThisProgram(), "--zeb-child=Report", "-1", "-1", "-1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class ChildTest : public ::testing::Test {
 protected:
  TempDir scratch_{"zeb-child"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(ChildTest, ArgumentsArriveUnchanged) {
  Child child("ArgsMatch", kAwkwardArgs);
  EXPECT_EQ(child.Join(), 0);
  Child other("ArgsMatch", {"plain"});
  EXPECT_EQ(other.Join(), 1) << "the body really compares";
}

TEST_F(ChildTest, StepsInTurnAndReportsItsExitCode) {
  const fs::path made = dir_ / "made";
  Child child("StepInTurn", {made.string()});
  ASSERT_TRUE(child.WaitReady());
  EXPECT_FALSE(fs::exists(made)) << "the child waits for Release";
  child.Release();
  ASSERT_TRUE(child.WaitReady());
  EXPECT_TRUE(fs::exists(made));
  EXPECT_EQ(child.Join(), 7);
  EXPECT_EQ(child.Join(), 7) << "a second Join gives the same";
  EXPECT_GT(child.pid(), 0);
}

TEST_F(ChildTest, EndingsSilentThrownKilledUnknown) {
  Child silent("EndSilently", {});
  EXPECT_FALSE(silent.WaitReady()) << "ended without signalling";
  EXPECT_EQ(silent.Join(), 3);

  Child thrower("Throw", {});
  EXPECT_EQ(thrower.Join(), 125);

  Child stuck("WaitForever", {});
  ASSERT_TRUE(stuck.WaitReady());
  EXPECT_FALSE(stuck.WaitReady(50)) << "times out";
  EXPECT_EQ(stuck.Kill(), 137);

  EXPECT_THROW(Child("NoSuchBody", {}), std::runtime_error);
}

#ifndef _WIN32
// Bytes each way, in order, with their values kept; a Signal and a Release
// are a 1 to the other side; -1 once the other side has ended.
TEST_F(ChildTest, BytesTravelEachWayInOrder) {
  Child child([](ChildPipe& pipe) {
    pipe.Send('a');
    pipe.Send('\xFE');
    if (pipe.Receive() != 'x') return 1;
    if (pipe.Receive() != 1) return 2;  // a Release
    pipe.Signal();
    return 0;
  });
  EXPECT_EQ(child.Receive(), 'a');
  EXPECT_EQ(child.Receive(), 0xFE);
  child.Send('x');
  child.Release();
  EXPECT_EQ(child.Receive(), 1);
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(child.Receive(), -1) << "the child has ended";
}
#endif

TEST_F(ChildTest, AChildSeesItsParentGo) {
  const fs::path gone = dir_ / "gone";
  Child middle("Abandon", {gone.string()});
  ASSERT_EQ(middle.Join(), 0);
  // The grandchild notices as soon as its parent has ended; it only has to
  // be given the time to write its file.
  for (int i = 0; i < 2000 && !fs::exists(gone); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(fs::exists(gone));
}

TEST_F(ChildTest, RunCapturesOutputExitCodeEnvironmentAndDirectory) {
  const RunResult big = zeb::test::Run(ChildRun({"big"}));
  EXPECT_EQ(big.exit_code, 9);
  EXPECT_EQ(big.out.size(), 200000u);
  EXPECT_EQ(big.err.size(), 300000u);

  EXPECT_EQ(zeb::test::Run(ChildRun({"env", "ZEB_CHILD_TEST_VAR"}), {"ZEB_CHILD_TEST_VAR=set here"}).out, "set here");
  EXPECT_EQ(zeb::test::Run(ChildRun({"env", "PATH"}), {"PATH"}).out, "<unset>");
  EXPECT_EQ(zeb::test::Run(ChildRun({"stdin"})).out, "-1") << "standard input is empty";
  EXPECT_EQ(fs::path(zeb::test::RunIn(dir_, ChildRun({"cwd"})).out), fs::canonical(dir_));

  const RunResult missing = zeb::test::Run({(dir_ / "no-such-program").string()});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_FALSE(missing.err.empty());
}

}  // namespace
}  // namespace zeb::test
