// Opening a node for a door (ZebOpenNode) and the path helpers its messages
// use (ZebDriveHint, ZebSameFile, ZebCountBoardNodes): on boards built byte
// by byte, with the directory trees compared before and after every refusal,
// since the point of ZebOpenNode is that a directory which is not a node of
// a board gets no file made in it and the program is not ended.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/error_routine.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// Every path under root with its size (-1 for a directory).
std::map<std::string, long long> Tree(const fs::path& root) {
  std::map<std::string, long long> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    tree[fs::relative(entry.path(), root).string()] =
        entry.is_directory() ? -1 : static_cast<long long>(entry.file_size());
  }
  return tree;
}


class OpenNode : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDirectory(ZebNodesMainDirectory, "untouched");
    SetDirectory(ZebNode1sMainDirectory, "untouched too");
  }
  void TearDown() override { CloseSharedFiles(); }

  Board board_{2};
};

TEST_F(OpenNode, SetsBothDirectoriesAndInitializesTheBoard) {
  board_.WriteUsers({UserRecord().Name("Alice")});
  ScopedErrorRoutine errors;
  void (*routine)(const char*, ...) = ZebErrorRoutine;
  char message[256] = "junk";
  ASSERT_EQ(ZebOpenNode(board_.NodeArg(2).c_str(), message, sizeof message), kZebNodeOpened) << message;
  EXPECT_STREQ(message, "");
  EXPECT_EQ(std::string(ZebNodesMainDirectory), board_.NodeArg(2));
  EXPECT_EQ(std::string(ZebNode1sMainDirectory), board_.NodeDir(1).string() + "/");
  EXPECT_EQ(std::string(ZebSysDat2_Dat.Node1sMainDirectory()), board_.NodeDir(1).string() + "/");
  // As after ZebInitialize: the user files open, the counts taken.
  EXPECT_EQ(ZebUsers_Dat.Users_Dat.OpenCloseFlag, 1);
  EXPECT_EQ(ZebUsers_Dat.Length(), 1);
  EXPECT_EQ(ZebUsers_Idx.Users_Idx.OpenCloseFlag, 1);
  EXPECT_EQ(ZebErrorRoutine, routine);
  EXPECT_TRUE(KeptErrors().empty());
  // Null or no room for a message is fine.
  CloseSharedFiles();
  EXPECT_EQ(ZebOpenNode(board_.NodeArg(1).c_str(), nullptr, 0), kZebNodeOpened);
}

TEST_F(OpenNode, WhatIsNotANodeOfABoardIsRefusedWithoutAFileMadeAnywhere) {
  const fs::path root = board_.root();
  fs::create_directories(root / "empty");
  fs::create_directories(root / "blank");
  WriteFile(root / "blank" / "SYSDAT2.DAT", Bytes{});
  fs::create_directories(root / "orphan");
  WriteFile(root / "orphan" / "SYSDAT2.DAT", SysDat2Record((root / "gone").string()));
  fs::create_directories(root / "nosys1");
  fs::create_directories(root / "half" / "MWORK");
  WriteFile(root / "nosys1" / "SYSDAT2.DAT", SysDat2Record((root / "half").string()));
  fs::create_directories(root / "nomwork");
  fs::create_directories(root / "bare");
  WriteFile(root / "bare" / "SYSDAT1.DAT", SysDat1Record());
  WriteFile(root / "nomwork" / "SYSDAT2.DAT", SysDat2Record((root / "bare").string()));
  fs::create_directories(root / "short");
  fs::create_directories(root / "cut" / "MWORK");
  WriteFile(root / "cut" / "SYSDAT1.DAT", Bytes(100, 0));
  WriteFile(root / "short" / "SYSDAT2.DAT", SysDat2Record((root / "cut").string()));
  const std::string r = root.string();

  struct Case {
    std::string node;
    int16_t kind;
    std::string says;
  };
  std::vector<Case> cases = {
      {r + "/missing", kZebNodeNotFound, "no such node directory: " + r + "/missing"},
      {std::string(81, 'n'), kZebNodeNotFound, "has 81 characters, too many"},
      {r + "/empty", kZebNodeNotANode, "it has no SYSDAT2.DAT"},
      // The board's own directory in place of a node's: its nodes are named.
      {r, kZebNodeNotANode,
       "is a board's directory, not a node's: its nodes are " + board_.NodeArg(1) + " and " + board_.NodeArg(2)},
      {r + "/blank", kZebNodeNotANode, "SYSDAT2.DAT has no record 1"},
      {r + "/orphan", kZebNodeNoBoard,
       "names node 1's directory " + (root / "gone").string() + ", which does not exist"},
      {r + "/nosys1", kZebNodeNoBoard, "has no SYSDAT1.DAT"},
      {r + "/nomwork", kZebNodeNoBoard, "has no MWORK directory"},
      {r + "/short", kZebNodeNoBoard, "SYSDAT1.DAT has no record 1"},
  };
#ifndef _WIN32
  // Drive letters that no variable maps, given and named by SYSDAT2.DAT.
  SetVariable("ZEB_DRIVE_Q", nullptr);
  SetVariable("ZEB_DRIVE_Z", nullptr);
  fs::create_directories(root / "wine");
  WriteFile(root / "wine" / "SYSDAT2.DAT", SysDat2Record("Z:\\srv\\bbs\\node1\\"));
  cases.push_back({"Q:\\BBS\\NODE2", kZebNodeNotFound, "set ZEB_DRIVE_Q to the directory that stands for Q:"});
  cases.push_back({r + "/wine", kZebNodeNoBoard, "ZEB_DRIVE_Z=/"});
#else
  cases.push_back({"Q:\\BBS\\NODE2", kZebNodeNotFound, "this machine has no drive Q:"});
#endif
  const auto before = Tree(root);
  ScopedErrorRoutine errors;
  for (const Case& c : cases) {
    char message[512] = "junk";
    EXPECT_EQ(ZebOpenNode(c.node.c_str(), message, sizeof message), c.kind) << c.node << ": " << message;
    EXPECT_NE(std::string(message).find(c.says), std::string::npos) << c.node << ": " << message;
    EXPECT_EQ(std::string(ZebNodesMainDirectory), "untouched") << c.node;
    EXPECT_EQ(std::string(ZebNode1sMainDirectory), "untouched too") << c.node;
  }
  EXPECT_EQ(ZebOpenNode(nullptr, nullptr, 0), kZebNodeNotFound);
  EXPECT_EQ(Tree(root), before);
  EXPECT_TRUE(KeptErrors().empty()) << KeptErrors()[0].message;
  EXPECT_EQ(ZebUsers_Dat.Users_Dat.OpenCloseFlag, 0);
}

// Every path the library builds under a node's main directory (the
// longest NWORK\EVENTS.DAT) and under node 1's (MWORK\NETWORK.DAT) must fit
// DOS's 80 characters, or the program that opened the node fails at its
// first open of such a file. A directory one character too long is refused,
// saying how long it may be; a trailing backslash does not count.
TEST_F(OpenNode, DirectoriesTooLongForTheBoardsPathsAreRefusedSayingHowLongTheyMayBe) {
  TempDir dir("zeb-long");
  const std::string base = (dir.path() / "b").string();
  ASSERT_LT(base.size() + 2, kZebMaxNode1sDirectory) << "the temporary directory's path is too long for this test";
  // A directory whose path has exactly `length` characters.
  const auto directory_of = [&](std::size_t length, char fill) {
    return base + "/" + std::string(length - base.size() - 1, fill);
  };
  const auto node1_of = [&](std::size_t length) {
    const std::string node1 = directory_of(length, '1');
    fs::create_directories(fs::path(node1) / "MWORK");
    WriteFile(fs::path(node1) / "SYSDAT1.DAT", SysDat1Record());
    return node1;
  };
  const auto node_of = [&](std::size_t length, const std::string& node1) {
    const std::string node = directory_of(length, 'n');
    fs::create_directories(fs::path(node) / "NWORK");
    WriteFile(fs::path(node) / "SYSDAT2.DAT", SysDat2Record(node1 + "\\"));
    return node;
  };
  const std::string node1 = node1_of(kZebMaxNode1sDirectory);
  struct Case {
    std::string node;
    int16_t kind;
    std::string says;
  };
  const std::string longest = node_of(kZebMaxNodesDirectory, node1);
  const std::string too_long = node_of(kZebMaxNodesDirectory + 1, node1);
  const std::string node1_too_long = node1_of(kZebMaxNode1sDirectory + 1);
  const std::string of_the_long_one = directory_of(kZebMaxNodesDirectory - 1, 'm');
  fs::create_directories(of_the_long_one);
  WriteFile(fs::path(of_the_long_one) / "SYSDAT2.DAT", SysDat2Record(node1_too_long + "\\"));
  const Case cases[] = {
      {longest, kZebNodeOpened, ""},
      {longest + "\\", kZebNodeOpened, ""},
      {too_long, kZebNodeNotFound,
       "the node directory " + too_long +
           " has 64 characters, too many for the paths under a node's main directory (NWORK\\EVENTS.DAT the "
           "longest) to fit DOS's 80: it may have at most 63 (64 with a trailing backslash)"},
      {std::string(80, 'n'), kZebNodeNotFound, "it may have at most 63"},
      {of_the_long_one, kZebNodeNoBoard,
       "names node 1's directory " + node1_too_long +
           "\\ has 64 characters, too many for the paths under node 1's main directory (MWORK\\NETWORK.DAT the "
           "longest) to fit DOS's 80: it may have at most 62 (63 with a trailing backslash)"},
  };
  ScopedErrorRoutine errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    char message[512] = "junk";
    EXPECT_EQ(ZebOpenNode(c.node.c_str(), message, sizeof message), c.kind) << message;
    EXPECT_NE(std::string(message).find(c.says), std::string::npos) << message;
    if (c.kind == kZebNodeOpened) {
      // Its longest path opens.
      EVENTS_DAT events;
      events.Open("EVENTS.DAT");
      EXPECT_EQ(events.Events_Dat.OpenCloseFlag, 1);
      EXPECT_EQ(std::strlen(events.Events_Dat.FileName), 80u);
      events.Close();
    }
    CloseSharedFiles();
  }
  EXPECT_TRUE(KeptErrors().empty()) << KeptErrors()[0].message;
}

// A shared file that ZebInitialize can neither open nor create (here a
// directory in its place) is this call's failure; the program goes on, and
// its own error routine is neither called nor replaced.
TEST_F(OpenNode, ASharedFileThatCannotBeOpenedIsReportedAndTheProgramGoesOn) {
  fs::create_directories(board_.Mwork("USERS.DAT"));
  ScopedErrorRoutine errors;
  void (*routine)(const char*, ...) = ZebErrorRoutine;
  ScopedDelayCounter delays;  // the refused opens are retried
  char message[512] = "";
  EXPECT_EQ(ZebOpenNode(board_.NodeArg(1).c_str(), message, sizeof message), kZebNodeFailed);
  EXPECT_EQ(std::string(message).rfind("Unable to open: ", 0), 0u) << message;
  EXPECT_NE(std::string(message).find("USERS.DAT"), std::string::npos) << message;
  EXPECT_EQ(ZebErrorRoutine, routine);
  EXPECT_TRUE(KeptErrors().empty());
  // The other shared files were opened as ZebInitialize opens them.
  EXPECT_EQ(ZebUsers_Spm.Users_Spm.OpenCloseFlag, 1);
}

TEST(PathHelpers, DriveHintNamesTheVariableToSet) {
  char hint[512];
#ifndef _WIN32
  SetVariable("ZEB_DRIVE_Q", nullptr);
  SetVariable("ZEB_DRIVE_Z", nullptr);
  EXPECT_TRUE(ZebDriveHint("q:\\bbs", hint, sizeof hint));
  EXPECT_STREQ(hint,
               "drive Q: is not mapped to a directory of this machine: set ZEB_DRIVE_Q to the directory that stands "
               "for Q: (for instance ZEB_DRIVE_Q=/srv/dos)");
  EXPECT_TRUE(ZebDriveHint("Z:\\srv\\bbs\\node1\\", hint, sizeof hint));
  EXPECT_NE(std::string(hint).find("Windows build run under Wine"), std::string::npos) << hint;
  EXPECT_NE(std::string(hint).find("ZEB_DRIVE_Z=/"), std::string::npos) << hint;
  // Cut to the buffer, always ended.
  char small[10];
  EXPECT_TRUE(ZebDriveHint("Q:", small, sizeof small));
  EXPECT_STREQ(small, "drive Q: ");
  // A mapped drive, an empty variable, and paths without a drive letter.
  SetVariable("ZEB_DRIVE_Q", "/srv/dos");
  EXPECT_FALSE(ZebDriveHint("Q:\\BBS", hint, sizeof hint));
  EXPECT_STREQ(hint, "");
  SetVariable("ZEB_DRIVE_Q", "");
  EXPECT_TRUE(ZebDriveHint("Q:\\BBS", hint, sizeof hint));
  SetVariable("ZEB_DRIVE_Q", nullptr);
#else
  EXPECT_TRUE(ZebDriveHint("Q:\\BBS", hint, sizeof hint));
  EXPECT_STREQ(hint, "this machine has no drive Q:");
#endif
  for (const char* no_drive : {"/srv/bbs/node1", "BBS\\NODE1", "", "1:\\x"}) {
    EXPECT_FALSE(ZebDriveHint(no_drive, hint, sizeof hint)) << no_drive;
    EXPECT_STREQ(hint, "") << no_drive;
  }
  EXPECT_FALSE(ZebDriveHint(nullptr, hint, sizeof hint));
  EXPECT_FALSE(ZebDriveHint(nullptr, nullptr, 0));
}

TEST(PathHelpers, SameFileFollowsSpellingsAndLinks) {
  TempDir dir("zeb-same");
  const fs::path a = dir.path() / "USERS.DAT";
  WriteFile(a, Bytes{1});
  WriteFile(dir.path() / "OTHER.DAT", Bytes{1});
  fs::create_hard_link(a, dir.path() / "LINK.DAT");
  fs::create_directories(dir.path() / "SUB");
  const std::string d = dir.path().string();
  EXPECT_EQ(ZebSameFile(a.string().c_str(), (d + "/SUB/../USERS.DAT").c_str()), 1);
  EXPECT_EQ(ZebSameFile(a.string().c_str(), (d + "/LINK.DAT").c_str()), 1);
  EXPECT_EQ(ZebSameFile((d + "/SUB").c_str(), (d + "/SUB/").c_str()), 1);
  EXPECT_EQ(ZebSameFile(a.string().c_str(), (d + "/OTHER.DAT").c_str()), 0);
  EXPECT_EQ(ZebSameFile(a.string().c_str(), (d + "/NONE.DAT").c_str()), 0);
  EXPECT_EQ(ZebSameFile(nullptr, a.string().c_str()), 0);
#ifndef _WIN32
  // Other case: the POSIX layer's own lookup; Windows file systems fold case.
  EXPECT_EQ(ZebSameFile(a.string().c_str(), (d + "/users.dat").c_str()), 1);
#endif
}

TEST(PathHelpers, CountBoardNodesCountsNodeDirectoriesFromOne) {
  Board board(3);
  EXPECT_EQ(ZebCountBoardNodes(board.root().string().c_str()), 3);
  EXPECT_EQ(ZebCountBoardNodes(board.NodeArg(1).c_str()), 0) << "a node's directory is no board's";
  fs::remove(board.SysDat2(2));
  EXPECT_EQ(ZebCountBoardNodes(board.root().string().c_str()), 1) << "node 2 is no node now";
  fs::remove(board.SysDat2(1));
  EXPECT_EQ(ZebCountBoardNodes(board.root().string().c_str()), 0);
  EXPECT_EQ(ZebCountBoardNodes(nullptr), 0);
}

}  // namespace
}  // namespace zeb::test
