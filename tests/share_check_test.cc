// The share check asks about the board's own file system: node 1's MWORK
// directory, or while that is missing node 1's and then this node's main
// directory, and only without any of them the machine in general. A board
// on a network mount without lock support is so seen as one (IsShare 0),
// however well the machine's own disks lock.
#include <zebapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/directory_globals.h"
#include "support/fault_platform.h"
#include "support/recording_platform.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// A platform whose file systems lock or not as the test says, directory by
// directory; it notes which directories were asked about, in order.
class FileSystems : public ForwardingPlatform {
 public:
  std::map<std::string, bool> locks;  // directory -> whether locks work there
  bool machine_locks = true;          // what ShareInstalled says
  std::vector<std::string> asked;

  bool ShareInstalled() override {
    asked.push_back("(machine)");
    return machine_locks;
  }
  Error ShareInstalledIn(const char* directory, bool* works) override {
    asked.push_back(directory);
    auto it = locks.find(directory);
    if (it == locks.end()) return Error::kNotFound;
    *works = it->second;
    return Error::kNone;
  }
};

class ShareCheckTest : public ::testing::Test {
 protected:
  void TearDown() override {
    IsShare = 0;
    SetDirectory(ZebNode1sMainDirectory, "");
    SetDirectory(ZebNodesMainDirectory, "");
  }
};

TEST_F(ShareCheckTest, AsksTheBoardsOwnDirectoriesInOrderAndTheMachineOnlyWithoutThem) {
  const std::string node1 = "C:\\BBS\\NODE1";
  const std::string mwork = node1 + "\\MWORK";
  const std::string node2 = "C:\\BBS\\NODE2";
  struct Case {
    const char* what;
    std::string node1_dir;
    std::string node_dir;
    std::map<std::string, bool> locks;
    bool machine_locks;
    std::vector<std::string> asked;
    int16_t expected;
  };
  const Case cases[] = {
      {"MWORK decides: a mount without locks, on a machine that has them", node1, node2,
       {{mwork, false}, {node1, true}, {node2, true}}, true, {mwork}, 0},
      {"MWORK decides: a mount with locks", node1, node2, {{mwork, true}}, false, {mwork}, 1},
      {"no MWORK yet: node 1's main directory", node1, node2, {{node1, false}, {node2, true}}, true,
       {mwork, node1}, 0},
      {"node 1's directory missing: this node's", node1, node2, {{node2, false}}, true, {mwork, node1, node2}, 0},
      {"none of them there: the machine", node1, node2, {}, false, {mwork, node1, node2, "(machine)"}, 0},
      {"no directories set: the machine", "", "", {}, true, {"(machine)"}, 1},
      {"only this node's set", "", node2, {{node2, true}}, false, {node2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetDirectory(ZebNode1sMainDirectory, c.node1_dir);
    SetDirectory(ZebNodesMainDirectory, c.node_dir);
    FileSystems systems;
    systems.locks = c.locks;
    systems.machine_locks = c.machine_locks;
    ScopedPlatform installed(&systems);
    EXPECT_EQ(ZebCheckForShareExe(), c.expected);
    EXPECT_EQ(IsShare, c.expected);
    EXPECT_EQ(systems.asked, c.asked);
  }
}

// On a real board the probe leaves the board's directory as it was, and a
// board whose file system does not lock is worked without locks: a record
// write and read go through (with locks they would fail), as DOS works a
// board without its file-sharing service.
TEST_F(ShareCheckTest, TheProbeLeavesNothingBehindAndABoardWithoutLocksIsWorkedWithoutThem) {
  Board board(1);
  board.WriteUsers({UserRecord().Name("ANN ONE").SecurityLevel(10)});
  SetDirectory(ZebNode1sMainDirectory, board.NodeArg(1));
  SetDirectory(ZebNodesMainDirectory, board.NodeArg(1));
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(board.NodeDir(1) / "MWORK")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const std::vector<std::string> before = listing();
  EXPECT_EQ(ZebCheckForShareExe(), 1);
  EXPECT_EQ(listing(), before);

  class NoLocksOnTheBoard : public ForwardingPlatform {
   public:
    Error ShareInstalledIn(const char*, bool* works) override {
      *works = false;
      return Error::kNone;
    }
    Error Lock(std::FILE*, uint32_t, uint32_t) override { return Error::kIo; }
  } no_locks;
  ScopedPlatform installed(&no_locks);
  ZebInitialize();
  EXPECT_EQ(IsShare, 0);
  ASSERT_TRUE(ZebUsers_Dat.Read(1));
  ZebUsers_Dat.SecurityLevel(20);
  EXPECT_TRUE(ZebUsers_Dat.Write(1));
  EXPECT_EQ(GetInt16(board.ReadUser(1), layout::kUsersSecurityLevel), 20);
  ZebUsers_Dat.Close();
  ZebUsers_Spm.Close();
  ZebUsers_Spf.Close();
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();
}

}  // namespace
}  // namespace zeb::test
