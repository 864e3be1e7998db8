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
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dos_fixture.h"
#include "support/child.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

constexpr long kLockViolation = 0x21;

std::string FindWine() {
  if (const char* named = std::getenv("ZEB_WINE"); named != nullptr && *named != '\0') {
    return ::access(named, X_OK) == 0 ? named : "";
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"wine", "wine64"}) {
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

// A Linux path as a program under Wine names it: drive Z: is the host's root.
std::string WinePath(const fs::path& path) { return "Z:" + path.string(); }

class DosWineTest : public DosTest {
 protected:
  void SetUp() override {
    DosTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    wine_ = FindWine();
    if (wine_.empty()) GTEST_SKIP() << "wine is not installed (or ZEB_WINE names nothing)";
    const char* build = std::getenv("ZEB_WINDOWS_BUILD_DIR");
    if (build == nullptr || *build == '\0') {
      GTEST_SKIP() << "ZEB_WINDOWS_BUILD_DIR is not set: build with "
                      "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake and name that build directory";
    }
    helper_ = fs::path(build) / "tests" / "interop_helper.exe";
    if (!fs::exists(helper_)) GTEST_SKIP() << "the Windows build in " << build << " has no tests/interop_helper.exe";
    file_ = board_.root() / "SHARED.DAT";
    WriteFile(file_, Bytes(4096, '.'));
  }

  // Starts the Windows helper under Wine, its standard output in a file.
  std::unique_ptr<Child> StartHelper(const std::vector<std::string>& args) {
    std::vector<std::string> argv{wine_, helper_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = (board_.root() / "helper.out").string();
    return std::make_unique<Child>([argv, out](ChildPipe&) -> int {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      if (o < 0 || in < 0) return 126;
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(o, 2);
      std::vector<char*> raw;
      for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      return 127;
    });
  }

  std::string HelperOutput() const {
    std::ifstream in(board_.root() / "helper.out", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string clean;
    for (char c : text.str()) {
      if (c != '\r') clean += c;
    }
    return clean;
  }

  // Waits for `path` while the helper runs (60 s at most).
  static bool AwaitHelperFile(const fs::path& path, Child& helper) {
    for (int i = 0; i < 60000; ++i) {
      if (fs::exists(path)) return true;
      if (i % 100 == 0) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        // WNOWAIT: the helper stays for Join to reap.
        if (::waitid(P_PID, static_cast<id_t>(helper.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0) {
          return fs::exists(path);
        }
      }
      ::usleep(1000);
    }
    return false;
  }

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
    ASSERT_TRUE(hold.WaitForFile(m.ready)) << hold.Describe();
    ASSERT_EQ(hold.Value("lock"), 0) << hold.Describe();
    const fs::path refused = board_.root() / ("REFUSED" + std::to_string(markers_));
    auto helper = StartHelper({c.command, WinePath(file_), c.offset, c.argument, WinePath(refused), "50"});
    ASSERT_TRUE(AwaitHelperFile(refused, *helper)) << HelperOutput();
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
  ASSERT_TRUE(AwaitHelperFile(ready, *helper)) << HelperOutput();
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
  ASSERT_TRUE(hold.WaitForFile(m.ready)) << hold.Describe();
  ASSERT_EQ(hold.Value("open"), 0) << hold.Describe();
  auto open = StartHelper({"open", WinePath(file_), "r+b", "0x40"});
  EXPECT_EQ(open->Join(), 0) << HelperOutput();
  EXPECT_NE(HelperOutput().find("open=kNone"), std::string::npos) << HelperOutput();
  hold.Touch(m.release);
  EXPECT_TRUE(hold.Finish()) << hold.Describe();

  const fs::path ready = board_.root() / "WREADY";
  const fs::path release = board_.root() / "WRELEASE";
  auto wine_hold = StartHelper({"hold", WinePath(file_), "r+b", "0x10", WinePath(ready), WinePath(release)});
  ASSERT_TRUE(AwaitHelperFile(ready, *wine_hold)) << HelperOutput();
  EXPECT_NE(HelperOutput().find("open=kNone"), std::string::npos) << HelperOutput();
  DosRun& run = RunToEnd("OPENTRY SHARED.DAT 0x42 0x12");
  EXPECT_EQ(run.Value("open 66"), 0) << run.Output();
  EXPECT_EQ(run.Value("open 18"), 0) << run.Output();
  WriteFile(release, Bytes{});
  EXPECT_EQ(wine_hold->Join(), 0) << HelperOutput();
}

}  // namespace
}  // namespace zeb::test
