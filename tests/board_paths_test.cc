// How a board's files name its directories and how messages show paths:
// ZebDisplayPath, the form ZebCreateBoard gives a board (DOS paths on a
// mapped drive, host paths otherwise, nothing outside ASCII), and
// ZebRepointBoard on boards made with host paths, moved, copied, beside
// another board, and in states it must refuse, byte by byte.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/error_routine.h"
#include "support/lock_holder.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

std::string S(const fs::path& p) { return p.string(); }

std::string Shown(const std::string& path) {
  char buffer[512];
  EXPECT_TRUE(ZebDisplayPath(path.c_str(), buffer, sizeof buffer)) << path;
  return buffer;
}

#ifndef _WIN32
// ZEB_DRIVE_C for the scope of a test.
class DriveC {
 public:
  explicit DriveC(const fs::path& root) { SetVariable("ZEB_DRIVE_C", S(root).c_str()); }
  ~DriveC() { SetVariable("ZEB_DRIVE_C", nullptr); }
};
#endif

// Every path under root with its bytes ("" for a directory).
std::map<std::string, Bytes> Files(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    files[fs::relative(entry.path(), root).generic_string()] = entry.is_directory() ? Bytes{} : ReadFile(entry.path());
  }
  return files;
}

std::string Link(const fs::path& node) { return GetText(ReadFile(node / "SYSDAT2.DAT"), 0, 81); }

class BoardPaths : public ::testing::Test {
 protected:
  void TearDown() override { CloseSharedFiles(); }

  // A board of `nodes` nodes made by ZebCreateBoard in `board`.
  void Make(const fs::path& board, int nodes) {
    char message[512];
    ASSERT_EQ(ZebCreateBoard(S(board).c_str(), static_cast<int16_t>(nodes), 1, message, sizeof message),
              kZebBoardCreated)
        << message;
    CloseSharedFiles();
  }

  // ZebRepointBoard's result, its nodes in *nodes.
  int16_t Repoint(const fs::path& directory, std::vector<ZebRepointedNode>* nodes, std::string* message) {
    std::vector<ZebRepointedNode> found(16);
    int16_t count = 0;
    char text[512] = "junk";
    const int16_t rc =
        ZebRepointBoard(S(directory).c_str(), found.data(), static_cast<int16_t>(found.size()), &count, text, sizeof text);
    found.resize(static_cast<std::size_t>(count));
    *nodes = found;
    *message = text;
    CloseSharedFiles();
    return rc;
  }

  TempDir dir_{"zeb-paths"};
};

TEST_F(BoardPaths, DisplayPathShowsPathsAsTheSystemNamesThem) {
  const fs::path mwork = dir_.path() / "bbs" / "node1" / "MWORK";
  fs::create_directories(mwork);
  WriteFile(mwork / "users.dat", Bytes{});
  // A DOS path stays one; its separators are DOS's.
  EXPECT_EQ(Shown("C:\\BBS\\NODE1/MWORK\\USERS.DAT"), "C:\\BBS\\NODE1\\MWORK\\USERS.DAT");
#ifndef _WIN32
  // The library's capitals and backslashes: the names as on disk, with '/'.
  std::string upper = S(dir_.path() / "bbs" / "node1");
  for (char& c : upper) c = ZebUpperAscii(c);
  EXPECT_EQ(Shown(upper + "\\MWORK\\USERS.DAT"), S(mwork / "users.dat"));
  // Past the first missing name, as given.
  EXPECT_EQ(Shown(upper + "\\MWORK\\GONE\\X.DAT"), S(mwork) + "/GONE/X.DAT");
  // A directory keeps its trailing separator; a relative path stays one.
  EXPECT_EQ(Shown(S(dir_.path() / "bbs" / "node1") + "\\"), S(dir_.path() / "bbs" / "node1") + "/");
  EXPECT_EQ(Shown("no\\such\\dir"), "no/such/dir");
#else
  EXPECT_EQ(Shown(S(mwork) + "/users.dat"), S(mwork) + "\\users.dat");
#endif
  char small[8];
  EXPECT_FALSE(ZebDisplayPath("C:\\A\\LONG\\PATH", small, sizeof small));
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(ZebDisplayPath(nullptr, small, sizeof small));
}

#ifndef _WIN32
// A board that lies in the directory a ZEB_DRIVE_X maps is named by DOS
// paths on that drive, the closest mapping winning; names DOS cannot use
// keep the host path, and the note says why.
TEST_F(BoardPaths, ABoardOnAMappedDriveIsNamedByDosPaths) {
  const fs::path dos = dir_.path() / "dos";
  fs::create_directories(dos / "deeper");
  const DriveC c(dos);
  SetVariable("ZEB_DRIVE_D", S(dos / "deeper").c_str());
  struct Case {
    fs::path board;
    std::string node1;  // as SYSDAT2.DAT names it
    std::string note;   // in the message, "" for none
  };
  const Case cases[] = {
      {dos / "bbs", "C:\\bbs\\node1\\", "as DOS paths on drive C: (through ZEB_DRIVE_C)"},
      {dos / "deeper" / "bbs", "D:\\bbs\\node1\\", "as DOS paths on drive D: (through ZEB_DRIVE_D)"},
      {dos / "My Board", S(dos / "My Board" / "node1") + "\\", "by host paths"},
      {dos / "longname1", S(dos / "longname1" / "node1") + "\\", "names DOS cannot use"},
      {dir_.path() / "elsewhere", S(dir_.path() / "elsewhere" / "node1") + "\\", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(S(k.board));
    char message[512] = "junk";
    ASSERT_EQ(ZebCreateBoard(S(k.board).c_str(), 2, 1, message, sizeof message), kZebBoardCreated) << message;
    CloseSharedFiles();
    EXPECT_EQ(Link(k.board / "node1"), k.node1);
    EXPECT_EQ(Link(k.board / "node2"), k.node1);
    if (k.note.empty()) {
      EXPECT_STREQ(message, "");
    } else {
      EXPECT_NE(std::string(message).find(k.note), std::string::npos) << message;
    }
    char node2[256];
    ASSERT_TRUE(ZebBoardNodeDirectory(S(k.board).c_str(), 2, node2, sizeof node2));
    EXPECT_EQ(std::string(node2) + "\\", k.node1.substr(0, k.node1.size() - 2) + "2\\");
    // The node opens by what the files say.
    char opened[512];
    EXPECT_EQ(ZebOpenNode(node2, opened, sizeof opened), kZebNodeOpened) << opened;
    CloseSharedFiles();
  }
  SetVariable("ZEB_DRIVE_D", nullptr);
}
#endif

// The board's files hold code page 437, which no DOS node and no open of
// the library turns into a UTF-8 host path: such a board is refused, and
// nothing is made.
TEST_F(BoardPaths, ABoardWhosePathIsNotAsciiIsRefusedAndNothingIsMade) {
  const fs::path board = dir_.path() / "b\xC3\xBCro";
  char message[512];
  EXPECT_EQ(ZebCreateBoard(S(board).c_str(), 1, 1, message, sizeof message), kZebBoardBadArgument);
  EXPECT_NE(std::string(message).find("characters outside ASCII"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(board));
}

TEST_F(BoardPaths, RepointMakesAMovedBoardsNodesNameItsNode1) {
  Make(dir_.path() / "old", 3);
  fs::rename(dir_.path() / "old", dir_.path() / "new");
  const fs::path board = dir_.path() / "new";
  const std::string old_link = S(dir_.path() / "old" / "node1") + "\\";
  const std::string new_link = S(board / "node1") + "\\";
  std::vector<ZebRepointedNode> nodes;
  std::string message;
  // Given the board's directory or node 1's, the same.
  for (const fs::path& given : {board, board / "node1"}) {
    SCOPED_TRACE(S(given));
    const bool first = given == board;
    ASSERT_EQ(Repoint(given, &nodes, &message), kZebRepointDone) << message;
    ASSERT_EQ(nodes.size(), 3u);
    for (int k = 1; k <= 3; ++k) {
      const ZebRepointedNode& n = nodes[static_cast<std::size_t>(k - 1)];
      EXPECT_EQ(n.NodeNumber, k);
      EXPECT_EQ(std::string(n.Before), first ? old_link : new_link);
      EXPECT_EQ(std::string(n.After), new_link);
      EXPECT_EQ(n.State, first ? kZebRepointChanged : kZebRepointKept);
      EXPECT_EQ(Link(board / ("node" + std::to_string(k))), new_link);
    }
  }
  // Only the link changed: the rest of each record as a new one is.
  Bytes expected = SysDat2Record(new_link);
  EXPECT_EQ(ReadFile(board / "node2" / "SYSDAT2.DAT"), expected);
}

TEST_F(BoardPaths, RepointTakesACopiedBoardsNodesAndLeavesAnotherBoardsAlone) {
  Make(dir_.path() / "main", 2);
  fs::copy(dir_.path() / "main", dir_.path() / "copy", fs::copy_options::recursive);
  // Another board's node directory inside the copy: it names its own node 1,
  // which exists, and is left alone; so is that board's node 1 itself.
  Make(dir_.path() / "other", 1);
  fs::copy(dir_.path() / "other" / "node1", dir_.path() / "copy" / "guest", fs::copy_options::recursive);
  fs::remove(dir_.path() / "copy" / "guest" / "SYSDAT1.DAT");
  fs::remove_all(dir_.path() / "copy" / "guest" / "MWORK");
  const fs::path copy = dir_.path() / "copy";
  std::vector<ZebRepointedNode> nodes;
  std::string message;
  ASSERT_EQ(Repoint(copy, &nodes, &message), kZebRepointDone) << message;
  std::map<std::string, int16_t> states;
  for (const ZebRepointedNode& n : nodes) states[fs::path(n.Directory).filename().string()] = n.State;
  EXPECT_EQ(states, (std::map<std::string, int16_t>{
                        {"node1", kZebRepointChanged}, {"node2", kZebRepointChanged}, {"guest", kZebRepointOtherBoard}}));
  EXPECT_EQ(Link(copy / "node2"), S(copy / "node1") + "\\");
  EXPECT_EQ(Link(copy / "guest"), S(dir_.path() / "other" / "node1") + "\\");
  EXPECT_EQ(Link(dir_.path() / "main" / "node2"), S(dir_.path() / "main" / "node1") + "\\") << "the original";
}

#ifndef _WIN32
// A board made with host paths before ZEB_DRIVE_C was set gets DOS paths.
TEST_F(BoardPaths, RepointGivesABoardOnAMappedDriveItsDosPaths) {
  const fs::path dos = dir_.path() / "dos";
  Make(dos / "bbs", 2);
  const DriveC c(dos);
  std::vector<ZebRepointedNode> nodes;
  std::string message;
  ASSERT_EQ(Repoint(dos / "bbs", &nodes, &message), kZebRepointDone) << message;
  for (int k : {1, 2}) EXPECT_EQ(Link(dos / "bbs" / ("node" + std::to_string(k))), "C:\\bbs\\node1\\");
  char opened[512];
  EXPECT_EQ(ZebOpenNode("C:\\bbs\\node2", opened, sizeof opened), kZebNodeOpened) << opened;
}
#endif

// What the board's files disagree on stops it before anything is written.
TEST_F(BoardPaths, RepointRefusesWhatItCannotTellAndChangesNothing) {
  Make(dir_.path() / "bbs", 2);
  const fs::path board = dir_.path() / "bbs";
  fs::rename(board, dir_.path() / "moved");
  const fs::path moved = dir_.path() / "moved";
  const auto before = Files(dir_.path());
  std::vector<ZebRepointedNode> nodes;
  std::string message;
  // Neither node 1's directory nor a board's.
  EXPECT_EQ(Repoint(moved / "node2", &nodes, &message), kZebRepointNoBoard);
  EXPECT_NE(message.find("is not a board"), std::string::npos) << message;
  // A SYSDAT2.DAT without its record (being written, or damaged).
  WriteFile(moved / "node2" / "SYSDAT2.DAT", Bytes(10, 0));
  EXPECT_EQ(Repoint(moved, &nodes, &message), kZebRepointInconsistent);
  EXPECT_NE(message.find("has no record 1"), std::string::npos) << message;
  WriteFile(moved / "node2" / "SYSDAT2.DAT", before.at("moved/node2/SYSDAT2.DAT"));
  // A node directory copied beside its original: two node 2s.
  fs::copy(moved / "node2", moved / "node2-copy", fs::copy_options::recursive);
  EXPECT_EQ(Repoint(moved, &nodes, &message), kZebRepointInconsistent);
  EXPECT_NE(message.find("both have NodeNumber 2"), std::string::npos) << message;
  fs::remove_all(moved / "node2-copy");
  EXPECT_EQ(Files(dir_.path()), before);
}

// Each record is rewritten under its lock, from a read that must find it
// as it was looked at: another program's change in between is kept, and
// the nodes re-pointed before it are said.
TEST_F(BoardPaths, RepointKeepsAChangeAnotherProgramMadeMeanwhile) {
  Make(dir_.path() / "old", 3);
  fs::rename(dir_.path() / "old", dir_.path() / "new");
  const fs::path board = dir_.path() / "new";
  const fs::path node2 = board / "node2" / "SYSDAT2.DAT";
  const fs::path node3 = board / "node3" / "SYSDAT2.DAT";
  const Bytes theirs = SysDat2Record("C:\\THEIRS\\");
  // Node 3's record is held while it is looked at; then node 2's while it
  // is to be rewritten, and meanwhile node 3's holder writes its record.
  LockHolder looked(S(node3), 0, layout::kSysDat2Size);
  ASSERT_TRUE(looked.Holding());
  std::unique_ptr<LockHolder> rewriting;
  std::vector<ZebRepointedNode> nodes;
  std::string message;
  int16_t rc = 0;
  {
    ScopedDelayCounter delays([&](unsigned call, unsigned) {
      if (call == 1) {
        rewriting = std::make_unique<LockHolder>(S(node2), 0, layout::kSysDat2Size);
        ASSERT_TRUE(rewriting->Holding());
        ASSERT_TRUE(looked.LetGo());
      } else if (call == 2) {
        WriteFile(node3, theirs);
        ASSERT_TRUE(rewriting->LetGo());
      }
    });
    rc = Repoint(board, &nodes, &message);
    EXPECT_EQ(delays.count(), 2u);
  }
  EXPECT_EQ(rc, kZebRepointInconsistent) << message;
  EXPECT_NE(message.find("was changed by another program"), std::string::npos) << message;
  EXPECT_NE(message.find("2 nodes were re-pointed before it"), std::string::npos) << message;
  EXPECT_EQ(ReadFile(node3), theirs);
  EXPECT_EQ(Link(board / "node2"), S(board / "node1") + "\\");
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[1].State, kZebRepointChanged);
  EXPECT_EQ(nodes[2].State, kZebRepointKept);
  EXPECT_EQ(looked.Finish(), 0);
  ASSERT_NE(rewriting, nullptr);
  EXPECT_EQ(rewriting->Finish(), 0);
}

}  // namespace
}  // namespace zeb::test
