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
#include "support/instrumented_platform.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

class ShareCheckTest : public ::testing::Test {
 protected:
  void TearDown() override {
    IsShare = 0;
    SetDirectory(ZebNode1sMainDirectory, "");
    SetDirectory(ZebNodesMainDirectory, "");
  }
};

// Which file systems lock is played by the instrumented platform on real
// directories: a directory that is missing answers "not there", one whose
// probe is made to fail answers "no locks", and the others are probed for
// real (and lock). The order of the questions comes from the record.
TEST_F(ShareCheckTest, AsksTheBoardsOwnDirectoriesInOrderAndTheMachineOnlyWithoutThem) {
  struct Case {
    const char* what;
    bool node1_set;
    bool node_set;
    std::map<std::string, bool> locks;  // "mwork", "node1", "node2" -> present, and whether it locks
    bool machine_locks;
    std::vector<std::string> asked;
    int16_t expected;
  };
  const Case cases[] = {
      {"MWORK decides: a mount without locks, on a machine that has them",
       true,
       true,
       {{"mwork", false}, {"node1", true}, {"node2", true}},
       true,
       {"mwork"},
       0},
      {"MWORK decides: a mount with locks", true, true, {{"mwork", true}}, false, {"mwork"}, 1},
      {"no MWORK yet: node 1's main directory",
       true,
       true,
       {{"node1", false}, {"node2", true}},
       true,
       {"mwork", "node1"},
       0},
      {"node 1's directory missing: this node's", true, true, {{"node2", false}}, true, {"mwork", "node1", "node2"}, 0},
      {"none of them there: the machine", true, true, {}, false, {"mwork", "node1", "node2", "(machine)"}, 0},
      {"no directories set: the machine", false, false, {}, true, {"(machine)"}, 1},
      {"only this node's set", false, true, {{"node2", true}}, false, {"node2"}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root("zeb-share-check");
    const fs::path base = root.path() / ("case" + std::to_string(++n));
    const std::map<std::string, std::string> paths = {
        {"node1", (base / "NODE1").string()},
        {"mwork", (base / "NODE1").string() + "\\MWORK"},  // as the library joins it
        {"node2", (base / "NODE2").string()},
    };
    std::map<std::string, std::string> names;  // path -> name, for the record
    for (const auto& [name, path] : paths) names[path] = name;
    fs::create_directories(base);
    if (c.locks.count("node1") != 0 || c.locks.count("mwork") != 0) fs::create_directories(base / "NODE1");
    if (c.locks.count("mwork") != 0) fs::create_directories(base / "NODE1" / "MWORK");
    if (c.locks.count("node2") != 0) fs::create_directories(base / "NODE2");
    SetDirectory(ZebNode1sMainDirectory, c.node1_set ? paths.at("node1") : "");
    SetDirectory(ZebNodesMainDirectory, c.node_set ? paths.at("node2") : "");

    InstalledPlatform platform;
    platform.FailWhen([&](const PlatformCall& call) {
      if (call.kind == Call::kShareInstalled && !c.machine_locks) return Error::kIo;
      if (call.kind != Call::kShareInstalledIn) return Error::kNone;
      auto it = names.find(call.path);
      if (it == names.end()) return Error::kNone;
      auto lock = c.locks.find(it->second);
      return lock != c.locks.end() && !lock->second ? Error::kIo : Error::kNone;
    });
    EXPECT_EQ(ZebCheckForShareExe(), c.expected);
    EXPECT_EQ(IsShare, c.expected);
    std::vector<std::string> asked;
    for (const PlatformCall& call : platform.Calls({Call::kShareInstalledIn, Call::kShareInstalled})) {
      if (call.kind == Call::kShareInstalled) {
        asked.push_back("(machine)");
      } else {
        auto it = names.find(call.path);
        asked.push_back(it != names.end() ? it->second : call.path);
      }
    }
    EXPECT_EQ(asked, c.asked);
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

  // The board's file system takes no locks: its probe fails, and so does
  // every lock asked of it.
  InstalledPlatform no_locks;
  no_locks.FailEvery(Call::kShareInstalledIn, Error::kIo);
  no_locks.FailEvery(Call::kLock, Error::kIo);
  ZebInitialize();
  EXPECT_EQ(IsShare, 0);
  ASSERT_TRUE(ZebUsers_Dat.Read(1));
  ZebUsers_Dat.SecurityLevel(20);
  EXPECT_TRUE(ZebUsers_Dat.Write(1));
  EXPECT_EQ(GetInt16(board.ReadUser(1), layout::kUsersSecurityLevel), 20);
  CloseInitializedFiles();
}

}  // namespace
}  // namespace zeb::test
