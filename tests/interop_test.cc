// Linux nodes and Windows nodes (the Windows build run under Wine) on the
// same board files at the same time: each side's record lock makes the
// other side's fsread/fswrite wait and retry, each side sees the other's
// writes, and rankit built for Windows changes the same bytes as the Linux
// one.
//
// Needs the Windows build: ZEB_WINDOWS_BUILD_DIR names its build directory
// (with tests/interop_helper.exe and command/rankit.exe), and `wine` must be
// in PATH (or ZEB_WINE name it). Without them every test here is skipped and
// says why.
// The Linux side of the interop tests: a POSIX header keeps the file out of
// the Windows build, which leaves out every test that includes one.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zebapi.h>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/internals.h"
#include "support/tmux.h"
#include "support/wine.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zeb::platform::Error;
using zeb::platform::Native;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path build;
    if (const std::string why = FindWindowsBuild(&wine_, &build); !why.empty()) GTEST_SKIP() << why;
    helper_ = build / "tests" / "interop_helper.exe";
    rankit_ = build / "command" / "rankit.exe";
    if (!fs::exists(helper_) || !fs::exists(rankit_)) {
      GTEST_SKIP() << "the Windows build in " << build.string()
                   << " has no tests/interop_helper.exe or command/rankit.exe";
    }
    ASSERT_EQ(ZebCheckForShareExe(), 1);
    file_ = dir_.path() / "shared.dat";
    WriteFile(file_, Bytes(32, '.'));
  }

  // Starts a Windows program under Wine in `cwd`, its standard output in
  // out_ (and its errors in a file beside it).
  std::unique_ptr<Child> StartWine(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
    return StartUnderWine(wine_, program, args, out_, out_.string() + ".err", cwd);
  }

  std::unique_ptr<Child> StartHelper(const std::vector<std::string>& args) {
    return StartWine(helper_, args, dir_.path());
  }

  // The helper's standard output without Windows line ends.
  std::string Output() const { return WineOutput(out_); }
  std::string Errors() const { return Slurp(out_.string() + ".err"); }

  std::string Bytes8At(std::size_t offset) const {
    const Bytes bytes = ReadFile(file_);
    if (bytes.size() < offset + 8) return "<short>";
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + 8));
  }

  TempDir dir_{"zeb-interop"};
  std::string wine_;
  fs::path helper_;
  fs::path rankit_;
  fs::path file_;
  fs::path out_ = dir_.path() / "helper.out";
};

// ---------------------------------------------------------------------------
// A Linux lock, a Windows transfer.

TEST_F(InteropTest, LinuxRecordLockMakesWineFsreadAndFswriteRetry) {
  struct Case {
    const char* command;
    const char* wine_text;   // what the Windows side writes (fswrite)
    const char* linux_text;  // what the Linux side writes under its lock
    const char* expected_output;
    const char* expected_bytes;
  } cases[] = {
      {"fsread", nullptr, "LINUXWR!", "data=LINUXWR!", "LINUXWR!"},
      {"fswrite", "WINEWRIT", "LINUXWR!", "written=1", "WINEWRIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    WriteFile(file_, Bytes(32, '.'));
    const fs::path refused = dir_.path() / (std::string(c.command) + ".refused");
    std::FILE* f = nullptr;
    ASSERT_EQ(Native().Open(file_.c_str(), "r+b", platform::kShareDenyNone, &f), Error::kNone);
    ASSERT_EQ(Native().Lock(f, 8, 8), Error::kNone);

    std::vector<std::string> args{c.command, WinePath(file_), "8"};
    args.push_back(c.wine_text != nullptr ? c.wine_text : "8");
    args.push_back(WinePath(refused));
    auto helper = StartHelper(args);
    ASSERT_TRUE(AwaitFileWhileRunning(refused, *helper)) << Output() << Errors();

    // Refused, so nothing of the Windows side's write has happened yet.
    EXPECT_EQ(Bytes8At(8), "........");
    std::size_t done = 0;
    ASSERT_EQ(Native().WriteAt(f, 8, c.linux_text, 8, &done), Error::kNone);
    ASSERT_EQ(Native().Unlock(f, 8, 8), Error::kNone);
    EXPECT_EQ(helper->Join(), 0) << Output() << Errors();
    const std::string out = Output();
    EXPECT_NE(out.find(c.expected_output), std::string::npos) << out;
    EXPECT_EQ(out.find("delays=0 "), std::string::npos) << out;
    EXPECT_EQ(Bytes8At(8), c.expected_bytes);
    Native().Close(f);
  }
}

// ---------------------------------------------------------------------------
// A Windows lock, a Linux transfer.

TEST_F(InteropTest, WineRecordLockMakesLinuxFsreadAndFswriteRetry) {
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "fsread" : "fswrite");
    WriteFile(file_, Bytes(32, '.'));
    const fs::path ready = dir_.path() / (reading ? "r.ready" : "w.ready");
    const fs::path release = dir_.path() / (reading ? "r.release" : "w.release");
    auto helper = StartHelper({"lock", WinePath(file_), "8", "8", "WINELOCK", WinePath(ready), WinePath(release)});
    ASSERT_TRUE(AwaitFileWhileRunning(ready, *helper)) << Output() << Errors();

    std::FILE* f = fsopen(file_.c_str(), reading ? "rb" : "r+b", kZebDenyNone);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 8, SEEK_SET), 0);
    int helper_exit = -1;
    ScopedDelayCounter delays([&](unsigned call, unsigned) {
      if (call == 2) {
        WriteFile(release, Bytes{});
        helper_exit = helper->Join();
      }
    });
    if (reading) {
      char record[8] = {};
      EXPECT_EQ(fsread(record, 8, 1, f), 1u);
      EXPECT_EQ(std::string(record, 8), "WINELOCK");
    } else {
      EXPECT_EQ(fswrite("LINUXWR2", 8, 1, f), 1u);
      EXPECT_EQ(Bytes8At(8), "LINUXWR2");
    }
    EXPECT_EQ(delays.count(), 2u);
    EXPECT_EQ(helper_exit, 0) << Output() << Errors();
    std::fclose(f);
  }
}

// ---------------------------------------------------------------------------
// rankit, both builds, on copies of one board.

// Output with the board's directory replaced (rankit prints paths in upper
// case), so that two boards compare.
std::string Rooted(std::string text, const Board& board) {
  std::string root = board.root().string();
  for (std::string* s : {&text, &root}) {
    *s = AsciiUpper(*s);
  }
  for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "ROOT");
  return text;
}

TEST_F(InteropTest, RankitUnderWineChangesTheSameBytesAsTheLinuxRankit) {
  Board linux_board{2, 1};
  Board wine_board{2, 1};
  const std::vector<UserRecord> users = ThreePatternedUsers();
  for (Board* board : {&linux_board, &wine_board}) {
    board->WriteUsers(users);
    board->SetDoorUser(2, 3);
  }
  const Bytes original = linux_board.ReadUsers();
  struct Step {
    const char* node_dir;
    const char* level;
  } steps[] = {{"node2", "255"}, {"node1", "31"}, {"node2", "-5"}, {"node9", "255"}};  // no node 9
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.node_dir) + " " + s.level);
    const RunResult native = zeb::test::Run({ZEB_RANKIT_PATH, (linux_board.root() / s.node_dir).string(), s.level});
    // The board files name host paths without a drive: Wine resolves them on
    // the current drive, which is Z: (the host root) for a host directory.
    auto windows = StartWine(rankit_, {(wine_board.root() / s.node_dir).string(), s.level}, wine_board.root());
    const int windows_exit = windows->Join();
    EXPECT_EQ(windows_exit, native.exit_code) << Output() << Errors();
    EXPECT_EQ(Rooted(Output(), wine_board), Rooted(native.out, linux_board));
    EXPECT_EQ(wine_board.ReadUsers(), linux_board.ReadUsers());
  }
  EXPECT_NE(linux_board.ReadUsers(), original);  // the runs did change something
}

// zeb chat on a Linux node and zeb.exe chat on a Wine-run node of the same
// board, each in a terminal of its own: lines go both ways, each side hears
// of the other, and Esc ends the Windows one as it ends the Linux one.
TEST_F(InteropTest, ALinuxChatAndAWineChatTalkAndEscEndsEither) {
#ifndef ZEB_CLI_PATH
  GTEST_SKIP() << "the zeb command is not built";
#else
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed; the chats are not driven";
  const fs::path zeb_exe = helper_.parent_path().parent_path() / "tools" / "zeb.exe";
  if (!fs::exists(zeb_exe)) GTEST_SKIP() << "the Windows build has no tools/zeb.exe";
  const fs::path board = dir_.path() / "bbs";
  char message[256];
  ASSERT_EQ(ZebCreateBoard(board.string().c_str(), 2, 1, message, sizeof message), kZebBoardCreated) << message;
  for (USERS_IDX* index : {&ZebUsers_Idx, &ZebAlias_Idx}) index->Close();
  ZebUsers_Dat.Close();
  ZebUsers_Spm.Close();
  ZebUsers_Spf.Close();

  Tmux tmux(dir_.path());
  // The board names host paths; Wine finds them on its current drive, Z:.
  const std::string linux_chat =
      InPane(std::string("'") + ZEB_CLI_PATH + "' chat '" + (board / "node1").string() + "' --with 2");
  const std::string wine_chat = InPane("cd '" + board.string() + "' && '" + wine_ + "' '" + zeb_exe.string() +
                                       "' chat '" + (board / "node2").string() + "' --with 1");
  ASSERT_TRUE(tmux.Start("chat", 120, 30, linux_chat));
  const std::string on_linux = "chat:0", on_wine = "chat:1";
  ASSERT_TRUE(tmux.WaitFor(on_linux, "Esc or Ctrl-C ends.")) << tmux.Capture(on_linux);
  ASSERT_EQ(tmux.Run({"new-window", "-t", "chat", wine_chat}).exit_code, 0);
  ASSERT_TRUE(tmux.WaitFor(on_wine, "Esc or Ctrl-C ends.")) << tmux.Capture(on_wine);
  EXPECT_TRUE(tmux.WaitFor(on_linux, "-- node 2 joined the chat")) << tmux.Capture(on_linux);

  tmux.Run({"send-keys", "-t", on_linux, "-l", "hello wine"});
  tmux.Run({"send-keys", "-t", on_linux, "Enter"});
  EXPECT_TRUE(tmux.WaitFor(on_wine, "node 1: hello wine")) << tmux.Capture(on_wine);
  tmux.Run({"send-keys", "-t", on_wine, "-l", "hello linux"});
  tmux.Run({"send-keys", "-t", on_wine, "Enter"});
  EXPECT_TRUE(tmux.WaitFor(on_linux, "node 2: hello linux")) << tmux.Capture(on_linux);

  tmux.Run({"send-keys", "-t", on_wine, "Escape"});
  EXPECT_TRUE(tmux.WaitFor(on_wine, "chat ended")) << tmux.Capture(on_wine);
  EXPECT_TRUE(tmux.WaitFor(on_wine, "exit=0")) << tmux.Capture(on_wine);
  EXPECT_TRUE(tmux.WaitFor(on_linux, "-- node 2 left the chat")) << tmux.Capture(on_linux);
  tmux.Run({"send-keys", "-t", on_linux, "Escape"});
  EXPECT_TRUE(tmux.WaitFor(on_linux, "exit=0")) << tmux.Capture(on_linux);
#endif
}

}  // namespace
}  // namespace zeb::test
