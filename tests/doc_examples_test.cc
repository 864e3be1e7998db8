// The doors printed in README.md (raise_level) and docs/writing-a-door.md
// (hello_door), built from the documents as printed (tests/examples/) and
// run against a board made by the library, checked on their output and on
// the bytes they leave in the board's files.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/directory_globals.h"
#include "support/file_checks.h"
#include "support/lock_holder.h"

#ifndef _WIN32
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

#ifdef ZEB_RAISE_LEVEL_PATH
const std::string kRaiseLevel = ProgramPath(ZEB_RAISE_LEVEL_PATH);
const std::string kHelloDoor = ProgramPath(ZEB_HELLO_DOOR_PATH);
#endif

// A board of two nodes and two conferences made by ZebCreateBoard, with
// Alice Archer (level 10, three messages waiting in conference 2) and Bob
// Baker; node 2's door record names Alice, node 1's Bob.
class DocumentedDoor : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZEB_RAISE_LEVEL_PATH
    GTEST_SKIP() << "the documents' doors are not built";
#endif
    char message[256];
    ASSERT_EQ(ZebCreateBoard(Board().string().c_str(), 2, 2, message, sizeof message), kZebBoardCreated) << message;
    const char* names[] = {"Alice Archer", "Bob Baker"};
    for (uint16_t u = 1; u <= 2; ++u) {
      USERS_DAT& users = ZebUsers_Dat;
      users.ClearIt();
      users.Name(names[u - 1]);
      users.SecurityLevel(10);
      users.DateAndTimeOfLastCall("12/24/26 10:00");
      ASSERT_TRUE(users.Write(u));
      ASSERT_NE(ZebUsers_Idx.Insert(names[u - 1], u), 0);
      for (int16_t k = 1; k <= 2; ++k) {
        ZebUsers_Spm.ClearIt();
        ZebUsers_Spm.WaitingMessageCounter(u == 1 && k == 2 ? 3 : 0);
        ASSERT_TRUE(ZebUsers_Spm.Write(u, k));
      }
    }
    for (int node = 1; node <= 2; ++node) {
      SetDirectory(ZebNodesMainDirectory, Node(node));
      ZebDoors_Tmp.ClearIt();
      ZebDoors_Tmp.UserRecordNumber(node == 2 ? 1 : 2);
      ASSERT_TRUE(ZebDoors_Tmp.OpenWriteClose());
    }
    for (USERS_IDX* index : {&ZebUsers_Idx, &ZebAlias_Idx}) index->Close();
    ZebUsers_Dat.Close();
    ZebUsers_Spm.Close();
    ZebUsers_Spf.Close();
  }

  fs::path Board() const { return dir_.path() / "bbs"; }
  std::string Node(int k) const { return (Board() / ("node" + std::to_string(k))).string(); }
  fs::path Mwork(const char* name) const { return Board() / "node1" / "MWORK" / name; }

  int16_t Level(int user) const {
    return GetInt16(ReadFile(Mwork("USERS.DAT")), (user - 1) * layout::kUsersSize + layout::kUsersSecurityLevel);
  }

  // What waits in node n's chat ring.
  std::string Ring(int n) const {
    const Bytes whoson = ReadFile(Mwork("WHOSON.DAT"));
    const std::size_t at = (n - 1) * layout::kWhosonSize;
    std::string text;
    for (int i = GetInt16(whoson, at + layout::kWhosonTail); i != GetInt16(whoson, at + layout::kWhosonHead);
         i = (i + 1) % static_cast<int>(layout::kWhosonChatBufferSize)) {
      text.push_back(static_cast<char>(whoson[at + layout::kWhosonChatBuffer + i]));
    }
    return text;
  }

  TempDir dir_{"zeb-door"};
};

#ifdef ZEB_RAISE_LEVEL_PATH

TEST_F(DocumentedDoor, RaiseLevelRaisesTheCallersLevelByTen) {
  RunResult r = zeb::test::Run({kRaiseLevel, Node(2)});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(FromTextMode(r.out), "Alice Archer is now at level 20\n");
  EXPECT_EQ(Level(1), 20);
  EXPECT_EQ(Level(2), 10);
  r = zeb::test::Run({kRaiseLevel, Node(1)});
  EXPECT_EQ(FromTextMode(r.out), "Bob Baker is now at level 20\n") << Describe(r);
  EXPECT_EQ(Level(2), 20);
}

TEST_F(DocumentedDoor, RaiseLevelRefusesWhatIsNoNodeOrNamesNoUserAndMakesNoFile) {
  fs::create_directories(dir_.path() / "stray");
  RunResult r = zeb::test::Run({kRaiseLevel, (dir_.path() / "stray").string()});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(r.err.find("raise_level: " + (dir_.path() / "stray").string() + " is not a node directory"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(dir_.path() / "stray")) << "no SYSDAT2.DAT made in it";

  // The board's directory given for a node's: the message names the nodes.
  r = zeb::test::Run({kRaiseLevel, Board().string()});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(r.err.find("its nodes are " + Node(1) + " and " + Node(2)), std::string::npos) << r.err;

  // A door record naming a user past the end of USERS.DAT.
  WriteFile(fs::path(Node(2)) / "NWORK" / "DOORS.TMP", DoorsTmpRecord(7));
  r = zeb::test::Run({kRaiseLevel, Node(2)});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(r.err.find("names no user"), std::string::npos) << r.err;
  EXPECT_EQ(Level(1), 10);

  r = zeb::test::Run({kRaiseLevel});
  EXPECT_EQ(r.exit_code, 2) << Describe(r);
}

TEST_F(DocumentedDoor, HelloDoorShowsWaitingMessagesLooksUpAUserAndSaysHelloToANode) {
  RunResult r = zeb::test::Run({kHelloDoor, Node(2), "BOB BAKER", "1"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(FromTextMode(r.out),
            "Hello, Alice Archer!\n"
            "3 waiting in Conference 2\n"
            "Bob Baker last called 12/24/26 10:00.\n"
            "Said hello to node 1.\n");
  EXPECT_EQ(Ring(1), "Alice Archer says hello\r");
  EXPECT_EQ(Ring(2), "");

  // Bob has nothing waiting; a name nobody has; a node the board lacks.
  r = zeb::test::Run({kHelloDoor, Node(1), "Mallory"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(FromTextMode(r.out), "Hello, Bob Baker!\nNo messages wait for you.\nNo user is called Mallory.\n");
  r = zeb::test::Run({kHelloDoor, Node(1), "Alice Archer", "3"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(r.err.find("the board has no node 3"), std::string::npos) << r.err;
  EXPECT_EQ(Ring(1), "Alice Archer says hello\r");
}

// A node without a caller has no DOORS.TMP: both doors say so and leave
// none behind, so that rankit still finds the node without a caller (exit
// 99) rather than a damaged door record.
TEST_F(DocumentedDoor, OnANodeWithoutACallerTheDoorsSaySoAndMakeNoFile) {
  const fs::path door_record = fs::path(Node(2)) / "NWORK" / "DOORS.TMP";
  fs::remove(door_record);
  RunResult r = zeb::test::Run({kHelloDoor, Node(2)});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(r.err.find("hello_door: no caller on this node"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(door_record)) << "hello_door made an empty DOORS.TMP";
  r = zeb::test::Run({kRaiseLevel, Node(2)});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_NE(r.err.find("names no user"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(door_record)) << "raise_level made an empty DOORS.TMP";
  EXPECT_EQ(Level(1), 10);
}

#ifndef _WIN32
// While another node holds the caller's record, the door tells the caller
// once that it waits (its ZebDelayRoutine), instead of hanging silently.
TEST_F(DocumentedDoor, HelloDoorTellsTheCallerThatItWaitsForARecordAnotherNodeHolds) {
  LockHolder other(Mwork("USERS.DAT").string(), 0, layout::kUsersSize);
  ASSERT_TRUE(other.Holding());
  const fs::path out = dir_.path() / "door.out";
  const std::string door = kHelloDoor;
  const std::string node = Node(2);
  Child run([&](ChildPipe&) {
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) return 2;
    ::execl(door.c_str(), door.c_str(), node.c_str(), static_cast<char*>(nullptr));
    return 3;
  });
  const auto said = [&] {
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  bool told = false;
  for (int look = 0; look < 3000 && !told; ++look) {
    told = said() == "Another node is using your records; please wait...\n";
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(told) << said();
  run.Kill();
  EXPECT_EQ(other.Finish(), 0);
  EXPECT_EQ(Level(1), 10);
}
#endif

#endif

}  // namespace
}  // namespace zeb::test
