// DOS nodes in DOSBox-X and the Windows build of zeb run under Wine, on the
// same files. Wine turns the Windows layer's LockFileEx into classic fcntl
// locks on the host (taken by wineserver), and DOSBox-X turns INT 21h
// AX=5C00h into classic fcntl locks too, so record locks meet both ways,
// DOS locks of 64 KiB and more included. Sharing modes do not: Wine keeps
// Windows sharing modes among the programs of its own server, and the
// Windows layer knows nothing of DOSBox-X's byte at 2^32; the last test
// pins that down.
//
// Needs the Windows build: ZEB_WINDOWS_BUILD_DIR names its build directory
// (with tests/interop_helper.exe), and `wine` must be in PATH (or ZEB_WINE
// name it). Without them every test here is skipped and says why.
#include <string>
#include <vector>

#include "dos_fixture.h"
#include "support/child.h"
#include "support/wine.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

class DosWineTest : public DosTest {
 protected:
  void SetUp() override {
    DosTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::path build;
    if (const std::string why = FindWindowsBuild(&wine_, &build); !why.empty()) GTEST_SKIP() << why;
    helper_ = build / "tests" / "interop_helper.exe";
    if (!fs::exists(helper_))
      GTEST_SKIP() << "the Windows build in " << build.string() << " has no tests/interop_helper.exe";
    file_ = board_.root() / "SHARED.DAT";
    WriteFile(file_, Bytes(4096, '.'));
  }

  // Starts the Windows helper under Wine, its standard output in a file.
  std::unique_ptr<Child> StartHelper(const std::vector<std::string>& args) {
    return StartUnderWine(wine_, helper_, args, board_.root() / "helper.out");
  }

  std::string HelperOutput() const { return WineOutput(board_.root() / "helper.out"); }

  std::string wine_;
  fs::path helper_;
  fs::path file_;
};

// A DOS node's lock, a Windows node's transfer: refused, retried, and done
// once the DOS node lets go. Also for a DOS lock of 64 KiB, which DOSBox-X
// makes a lock to the end of every offset.
TEST_F(DosWineTest, ADosLockMakesWineFsreadAndFswriteRetry) {
  struct Case {
    const char* dos_range;  // OFFSET LENGTH of the DOS lock
    const char* command;
    const char* offset;    // of the Windows transfer
    const char* argument;  // its length (fsread) or text (fswrite)
    const char* expected;
  } cases[] = {
      {"1024 1024", "fsread", "1024", "8", "data=........"},
      {"1024 1024", "fswrite", "2040", "WINEWRIT", "written=1"},
      {"1024 65536", "fsread", "3000", "8", "data=........"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " at " + c.offset + " against a DOS lock of " + c.dos_range);
    const Markers m = NextMarkers();
    DosRun hold(board_.root(), std::string("LOCKHOLD SHARED.DAT 0x42 ") + c.dos_range + " " + m.Args());
    ASSERT_TRUE(Holding(hold, m, "lock"));
    const fs::path refused = board_.root() / ("REFUSED" + std::to_string(markers_));
    auto helper = StartHelper({c.command, WinePath(file_), c.offset, c.argument, WinePath(refused), "50"});
    ASSERT_TRUE(AwaitFileWhileRunning(refused, *helper)) << HelperOutput();
    hold.Touch(m.release);
    EXPECT_EQ(helper->Join(), 0) << HelperOutput();
    const std::string out = HelperOutput();
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_EQ(out.find("delays=0 "), std::string::npos) << out;
    EXPECT_TRUE(hold.Finish()) << hold.Describe();
  }
  EXPECT_EQ(ReadFile(file_)[2040], 'W');
}

// A Windows node's lock, a DOS node's lock attempt: refused with error
// 21h, while the neighbouring bytes lock fine.
TEST_F(DosWineTest, AWineLockMakesTheDosLockFail) {
  const fs::path ready = board_.root() / "WREADY";
  const fs::path release = board_.root() / "WRELEASE";
  auto helper = StartHelper({"lock", WinePath(file_), "1024", "1024", "WINELOCK", WinePath(ready), WinePath(release)});
  ASSERT_TRUE(AwaitFileWhileRunning(ready, *helper)) << HelperOutput();
  DosRun& run = RunToEnd("LOCKTRY SHARED.DAT 0x42 1024 1024 2047 1 0 1024 2048 1024");
  EXPECT_EQ(run.Value("lock 1024 1024"), kLockViolation) << run.Output();
  EXPECT_EQ(run.Value("lock 2047 1"), kLockViolation) << run.Output();
  EXPECT_EQ(run.Value("lock 0 1024"), 0) << run.Output();
  EXPECT_EQ(run.Value("lock 2048 1024"), 0) << run.Output();
  WriteFile(release, Bytes{});
  EXPECT_EQ(helper->Join(), 0) << HelperOutput();
  DosRun& after = RunToEnd("LOCKTRY SHARED.DAT 0x42 1024 1024");
  EXPECT_EQ(after.Value("lock 1024 1024"), 0) << after.Output();
}

// What does not cross: a DOS node's deny-all open does not keep a Windows
// node's update open out, nor the reverse.
TEST_F(DosWineTest, SharingModesDoNotCrossBetweenWineAndDosBoxX) {
  const Markers m = NextMarkers();
  DosRun hold(board_.root(), "OPENHOLD SHARED.DAT 0x12 " + m.Args());
  ASSERT_TRUE(Holding(hold, m, "open"));
  auto open = StartHelper({"open", WinePath(file_), "r+b", "0x40"});
  EXPECT_EQ(open->Join(), 0) << HelperOutput();
  EXPECT_NE(HelperOutput().find("open=kNone"), std::string::npos) << HelperOutput();
  EXPECT_TRUE(LetGo(hold, m));

  const fs::path ready = board_.root() / "WREADY";
  const fs::path release = board_.root() / "WRELEASE";
  auto wine_hold = StartHelper({"hold", WinePath(file_), "r+b", "0x10", WinePath(ready), WinePath(release)});
  ASSERT_TRUE(AwaitFileWhileRunning(ready, *wine_hold)) << HelperOutput();
  EXPECT_NE(HelperOutput().find("open=kNone"), std::string::npos) << HelperOutput();
  DosRun& run = RunToEnd("OPENTRY SHARED.DAT 0x42 0x12");
  EXPECT_EQ(run.Value("open 66"), 0) << run.Output();
  EXPECT_EQ(run.Value("open 18"), 0) << run.Output();
  WriteFile(release, Bytes{});
  EXPECT_EQ(wine_hold->Join(), 0) << HelperOutput();
}

}  // namespace
}  // namespace zeb::test
