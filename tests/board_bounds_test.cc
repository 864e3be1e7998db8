// Nothing is created outside a board: a missing board file is created only
// in a board's node 1 directory (SYSDAT1.DAT with its record beside an
// MWORK directory) or in a node directory of that board (its SYSDAT2.DAT
// naming that node 1), so that a directory a board file names ("/etc", the
// root) or a wrong one is given nothing; rankit names the directory and why
// it is not a board's. And zeb init is refused inside a real board only.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/directory_globals.h"
#include "support/error_routine.h"
#include "support/file_checks.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

RunResult Rankit(const std::vector<std::string>& args) { return RunProgram(ZEB_RANKIT_PATH, args); }

// A node's SYSDAT2.DAT names a directory that is no board's: rankit ends
// with the library's "Unable to open" and exit code 1, after one line that
// names the directory and why, and that directory stays as it was.
TEST(BoardBounds, RankitCreatesNothingWhereSysdat2PointsOutsideABoard) {
  Board board(2, 1);
  board.WriteUsers(ThreePatternedUsers());
  TempDir outside("zeb-outside");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string why;       // after the directory's name
    const char* unopened;  // the first file ZebInitialize cannot create
  };
  const std::vector<Case> cases = {
      {"an empty directory", [](const fs::path&) {}, " has no SYSDAT1.DAT", "SYSDAT1.DAT"},
      {"SYSDAT1.DAT without its record",
       [](const fs::path& d) {
         fs::create_directories(d / "MWORK");
         WriteFile(d / "SYSDAT1.DAT", Bytes(4095, 0));
       },
       "\\SYSDAT1.DAT has no record 1", "MWORK\\MCONF.DAT"},
      {"no MWORK directory", [](const fs::path& d) { WriteFile(d / "SYSDAT1.DAT", SysDat1Record(2)); },
       " has no MWORK directory", "MWORK\\MCONF.DAT"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = outside.path() / ("d" + std::to_string(++k));
    fs::create_directories(dir);
    c.make(dir);
    WriteFile(board.SysDat2(2), SysDat2Record(dir.string()));
    const auto there = FilesUnder(dir);
    const Bytes users = board.ReadUsers();

    const RunResult r = Rankit({board.NodeArg(2), "77"});
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    EXPECT_EQ(r.out, "Unable to open: " + AsciiUpper(dir.string() + "\\" + c.unopened));
    EXPECT_EQ(r.err, "rankit: " + board.NodeArg(2) + "\\SYSDAT2.DAT names node 1's directory " + dir.string() +
                         ", which is not a board's: " + dir.string() + c.why + "\n");
    EXPECT_EQ(FilesUnder(dir), there) << "files were made outside the board";
    EXPECT_EQ(board.ReadUsers(), users);
  }
}

// With the field empty, node 1's directory is the root of the drive, where
// nothing may be made either.
TEST(BoardBounds, RankitCreatesNothingAtTheRootForAnEmptyNode1Directory) {
#ifdef _WIN32
  GTEST_SKIP() << "the root of the current drive is not this test's to look at on Windows";
#else
  if (fs::exists("/SYSDAT1.DAT") || fs::exists("/MWORK")) GTEST_SKIP() << "/ holds a SYSDAT1.DAT or MWORK already";
  Board board(2, 1);
  board.WriteUsers(ThreePatternedUsers());
  WriteFile(board.SysDat2(2), SysDat2Record(""));
  const RunResult r = Rankit({board.NodeArg(2), "77"});
  // Should one be made all the same, it must not outlive the test: every
  // later board set-up on this machine would lie "inside" it.
  const bool made = fs::exists("/SYSDAT1.DAT");
  std::error_code ignored;
  if (made) fs::remove("/SYSDAT1.DAT", ignored);
  EXPECT_FALSE(made) << "rankit made /SYSDAT1.DAT";
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.out, "Unable to open: \\SYSDAT1.DAT");
  EXPECT_NE(r.err.find("names node 1's directory \\ (the root), which is not a board's: \\ has no SYSDAT1.DAT"),
            std::string::npos)
      << r.err;
#endif
}

// The library's own rule, as a door meets it: this node's files are made
// only in a node directory of the board whose node 1 is set.
TEST(BoardBounds, ANodesOwnFilesAreCreatedOnlyInANodeOfThatBoard) {
  Board board(3, std::nullopt);
  Board other(1, std::nullopt);
  WriteFile(board.SysDat2(3), SysDat2Record(other.NodeDir(1).string() + "/"));
  const fs::path stray = board.root() / "stray";
  fs::create_directories(stray / "NWORK");
  struct Case {
    const char* what;
    fs::path node;
    bool created;
  };
  const std::vector<Case> cases = {
      {"a node of the board", board.NodeDir(2), true},
      {"node 1 itself", board.NodeDir(1), true},
      {"a node of another board", board.NodeDir(3), false},
      {"a directory without SYSDAT2.DAT", stray, false},
  };
  ScopedErrorRoutine errors;
  SetDirectory(ZebNode1sMainDirectory, board.NodeArg(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearKeptErrors();
    SetDirectory(ZebNodesMainDirectory, c.node.string());
    DOORS_TMP door;
    door.Open();
    EXPECT_EQ(door.Doors_Tmp.OpenCloseFlag, c.created ? 1 : 0);
    EXPECT_EQ(fs::exists(c.node / "NWORK" / "DOORS.TMP"), c.created);
    EXPECT_EQ(KeptErrors().size(), c.created ? 0u : 1u);
    door.Close();
  }
}

// zeb init refuses a directory inside a board's node 1 or node directory,
// and only a real one: a stray empty SYSDAT1.DAT or SYSDAT2.DAT on the way
// (as a rankit of old left at /) is no board.
TEST(BoardBounds, ZebInitIsRefusedInsideARealBoardOnly) {
  if (kZeb.empty()) GTEST_SKIP() << "the zeb command is not built";
  TempDir dir("zeb-inside");
  const fs::path outer = dir.path() / "outer";
  fs::create_directories(outer);
  WriteFile(outer / "SYSDAT1.DAT", Bytes{});
  WriteFile(outer / "SYSDAT2.DAT", Bytes(3, 0));
  const fs::path board = outer / "board";
  const RunResult made = RunZeb(kZeb, {"init", board.string(), "--nodes", "2"});
  ASSERT_EQ(made.exit_code, 0) << Describe(made);
  struct Case {
    fs::path inside;
    std::string says;
  };
  const std::vector<Case> cases = {
      {board / "node1" / "sub",
       (board / "node1").string() + " is a board's node 1 directory (it holds SYSDAT1.DAT and MWORK)"},
      {board / "node2" / "sub",
       (board / "node2").string() + " is a node's main directory (it holds SYSDAT2.DAT and NWORK)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inside.string());
    const RunResult r = RunZeb(kZeb, {"init", c.inside.string()});
    EXPECT_EQ(r.exit_code, 6) << Describe(r);
    EXPECT_NE(r.err.find("lies inside a board: " + c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(c.inside));
  }
}

}  // namespace
}  // namespace zeb::test
