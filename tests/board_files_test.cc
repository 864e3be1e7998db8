// The file-system acts of the platform layer (MakeDirectory, ReplaceFile,
// RemoveFile) and the library calls built on them: ZebCreateBoard and
// ZebRebuildIndexes, checked against the files they leave, byte by byte
// where it matters, and against a gate held by another process.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../lib/platform/platform.h"
#include "support/board_fixture.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/index_slots.h"
#include "support/lock_holder.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
namespace zp = zeb::platform;

// Byte offset of the 16-bit node number inside NODE.DAT; the creation test reads it there and
// expects nodeK's file to hold k.
constexpr std::size_t kNodeNodeNumber = 159;

// The string returned is a temporary, so S(p).c_str() is good only until the end of the full
// expression it stands in. Passing it straight into a call is fine; keeping the pointer for a
// later statement is not.
std::string S(const fs::path& p) { return p.string(); }

TEST(PlatformFiles, MakeDirectoryMakesEveryMissingLevelAndRefusesAFileInTheWay) {
  TempDir dir("zeb-files");
  zp::Platform& os = zp::Native();
  const fs::path deep = dir.path() / "a" / "b" / "c";
  // None of the three levels exists beforehand, so this single call has to make a, then a/b, then
  // a/b/c.
  EXPECT_EQ(os.MakeDirectory(S(deep).c_str()), zp::Error::kNone);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(os.MakeDirectory(S(deep).c_str()), zp::Error::kNone) << "an existing directory is no failure";

  // A regular file blocks the call both as the last part of the path and as a parent of it, and
  // both give kExists. Its bytes are read back afterwards to show that the refused calls neither
  // emptied nor replaced it.
  WriteFile(dir.path() / "file", Bytes{1, 2, 3});
  EXPECT_EQ(os.MakeDirectory(S(dir.path() / "file").c_str()), zp::Error::kExists);
  EXPECT_EQ(os.MakeDirectory(S(dir.path() / "file" / "under").c_str()), zp::Error::kExists);
  EXPECT_EQ(ReadFile(dir.path() / "file"), (Bytes{1, 2, 3}));
}

TEST(PlatformFiles, ReplaceFileSwapsInTheNewFileAndRemoveFileSaysWhatWasMissing) {
  TempDir dir("zeb-files");
  zp::Platform& os = zp::Native();
  const fs::path from = dir.path() / "NEW";
  const fs::path to = dir.path() / "OLD";
  // Neither name exists at this point, so the missing source is reported as kNotFound.
  EXPECT_EQ(os.ReplaceFile(S(from).c_str(), S(to).c_str()), zp::Error::kNotFound);

  // The two files differ in length as well as content, so reading back exactly two bytes of 7
  // shows that the old file was replaced as a whole.
  WriteFile(from, Bytes{7, 7});
  WriteFile(to, Bytes{1});
  ASSERT_EQ(os.ReplaceFile(S(from).c_str(), S(to).c_str()), zp::Error::kNone);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(ReadFile(to), (Bytes{7, 7}));
  // To a name that does not exist yet, too.
  WriteFile(from, Bytes{9});
  ASSERT_EQ(os.ReplaceFile(S(from).c_str(), S(dir.path() / "FRESH").c_str()), zp::Error::kNone);
  EXPECT_EQ(ReadFile(dir.path() / "FRESH"), (Bytes{9}));

  EXPECT_EQ(os.RemoveFile(S(to).c_str()), zp::Error::kNone);
  EXPECT_FALSE(fs::exists(to));
  EXPECT_EQ(os.RemoveFile(S(to).c_str()), zp::Error::kNotFound);
}

// What another open of the replaced file sees differs by system, and both
// are part of the contract: POSIX swaps the name under it, Windows refuses.
TEST(PlatformFiles, ReplacingAnOpenFileKeepsTheOpenOnTheOldOneOrIsRefusedWhole) {
  TempDir dir("zeb-files");
  zp::Platform& os = zp::Native();
  const fs::path from = dir.path() / "NEW";
  const fs::path to = dir.path() / "OLD";
  WriteFile(from, Bytes{2, 2});
  WriteFile(to, Bytes{1});
  std::FILE* old_open = nullptr;
  ASSERT_EQ(os.Open(S(to).c_str(), "rb", zp::kShareDenyNone, &old_open), zp::Error::kNone);
  // The result is kept and judged further down, because the expected value depends on the system,
  // while the read through the earlier open must give the old byte 1 on both.
  const zp::Error replaced = os.ReplaceFile(S(from).c_str(), S(to).c_str());
  unsigned char byte = 0;
  std::size_t done = 0;
  EXPECT_EQ(os.ReadAt(old_open, 0, &byte, 1, &done), zp::Error::kNone);
  EXPECT_EQ(byte, 1) << "the open reads the file it opened";
#ifdef _WIN32
  // A refusal must be complete: the target keeps its old byte and the source is still there under
  // its own name, so that a caller could try again.
  EXPECT_EQ(replaced, zp::Error::kBusy);
  EXPECT_EQ(ReadFile(to), (Bytes{1}));
  EXPECT_EQ(ReadFile(from), (Bytes{2, 2}));
#else
  EXPECT_EQ(replaced, zp::Error::kNone);
  EXPECT_EQ(ReadFile(to), (Bytes{2, 2}));
#endif
  // old_open is a plain FILE pointer that nothing closes at the end of the scope. The ASSERT on
  // the open leaves the test before there is anything to close.
  os.Close(old_open);
}

// --- ZebCreateBoard ------------------------------------------------------------

// The directory outlives TearDown, which closes what the board left open.
class CreateBoard : public ::testing::Test {
 protected:
  void TearDown() override { CloseSharedFiles(); }
  TempDir dir_{"zeb-create"};
};

TEST_F(CreateBoard, MakesEveryNodeAndSharedFileAndNamesNodeOneFromEachNode) {
  const fs::path board = dir_.path() / "bbs";
  // Starts out non-empty so that the empty string expected after success proves the call itself
  // cleared the buffer.
  char message[256] = "untouched";
  ASSERT_EQ(ZebCreateBoard(S(board).c_str(), 3, 2, message, sizeof message), kZebBoardCreated) << message;
  EXPECT_STREQ(message, "");

  const fs::path node1 = board / "node1";
  for (const char* name :
       {"USERS.DAT", "USERS.SPM", "USERS.SPF", "FAREA.DAT", "M0001.HDR", "M0001.TXT", "M0002.HDR", "M0002.TXT"}) {
    EXPECT_TRUE(fs::exists(node1 / "MWORK" / name)) << name;
  }
  EXPECT_EQ(fs::file_size(node1 / "MWORK" / "USERS.DAT"), 0u);
  // Record counts follow the arguments: 2 conferences give two MCONF records and 3 nodes give
  // three WHOSON records, while USERS.DAT starts with no record.
  EXPECT_EQ(fs::file_size(node1 / "MWORK" / "MCONF.DAT"), 2u * layout::kMconfSize);
  EXPECT_EQ(fs::file_size(node1 / "MWORK" / "WHOSON.DAT"), 3u * layout::kWhosonSize);
  // An empty index is a table of full size, not an empty file: the number of zero bytes has to
  // equal the size of the whole table.
  for (const char* index : {"USERS.IDX", "ALIAS.IDX"}) {
    const Bytes bytes = ReadFile(node1 / "MWORK" / index);
    EXPECT_EQ(bytes.size(), kIndexTableBytes) << index;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(kIndexTableBytes)) << index;
  }
  // The stored directory ends in a backslash on every system, even where the path before it is
  // written with slashes.
  const std::string link = S(node1) + "\\";
  for (int k = 1; k <= 3; ++k) {
    char dir_name[256];
    ASSERT_TRUE(ZebBoardNodeDirectory(S(board).c_str(), static_cast<int16_t>(k), dir_name, sizeof dir_name));
    const fs::path node = dir_name;
    EXPECT_EQ(node, board / ("node" + std::to_string(k)));
    EXPECT_TRUE(fs::is_directory(node / "NWORK")) << k;
    // MWORK is shared by the whole board, so only node 1 has one; nodes 2 and 3 get NWORK alone
    // and find the shared files through the directory in their SYSDAT2.DAT.
    EXPECT_EQ(fs::exists(node / "MWORK"), k == 1) << k;
    const Bytes sysdat2 = ReadFile(node / "SYSDAT2.DAT");
    EXPECT_EQ(GetText(sysdat2, layout::kSysDat2Node1sMainDirectory, layout::kSysDat2Node1sMainDirectoryWidth), link)
        << k;
    EXPECT_EQ(GetInt16(ReadFile(node / "NODE.DAT"), kNodeNodeNumber), k);
  }
  EXPECT_EQ(GetInt16(ReadFile(node1 / "SYSDAT1.DAT"), layout::kSysDat1TotalNodes), 3);
}

TEST_F(CreateBoard, RefusesBeforeMakingAnything) {
  const fs::path board = dir_.path() / "bbs";
  WriteFile(dir_.path() / "plain", Bytes{1});
  // Only node2 is there, so a creation that checked each node just before making it would already
  // have made node1 when it met the clash. The check after the loop that taken/node1 is absent
  // catches that.
  fs::create_directories(dir_.path() / "taken" / "node2");
  struct Case {
    std::string board;
    int16_t nodes;
    int16_t conferences;
    int16_t result;
    const char* says;
  };
  const std::vector<Case> cases = {
      {S(board), 0, 1, kZebBoardBadArgument, "nodes"},
      {S(board), 1000, 1, kZebBoardBadArgument, "nodes"},
      {S(board), 1, -1, kZebBoardBadArgument, "conferences"},
      {S(board / std::string(60, 'd')), 1, 1, kZebBoardBadArgument, "too long"},
      {S(dir_.path() / "taken"), 3, 1, kZebBoardExists, "node2 exists already"},
      {S(dir_.path() / "plain"), 1, 1, kZebBoardExists, "not a directory"},
  };
  for (const Case& c : cases) {
    char message[256] = "";
    EXPECT_EQ(ZebCreateBoard(c.board.c_str(), c.nodes, c.conferences, message, sizeof message), c.result)
        << c.board << " " << c.nodes;
    EXPECT_NE(std::strstr(message, c.says), nullptr) << message;
  }
  // The first four cases name this directory or one below it, so its absence shows that bad
  // arguments are found before the first directory is made.
  EXPECT_FALSE(fs::exists(board));
  EXPECT_FALSE(fs::exists(dir_.path() / "taken" / "node1"));
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "plain"));
}

// A new board inside a node directory of another (zeb init BOARD/node1)
// would put its files among that node's.
TEST_F(CreateBoard, RefusesADirectoryInsideAnotherBoardsNode) {
  const fs::path board = dir_.path() / "bbs";
  char message[256] = "";
  ASSERT_EQ(ZebCreateBoard(S(board).c_str(), 2, 1, message, sizeof message), kZebBoardCreated) << message;
  CloseSharedFiles();
  struct Case {
    fs::path inside;
    std::string node;  // the node directory the message names
    const char* is;
  };
  const char* const node1 = "a board's node 1 directory (it holds SYSDAT1.DAT and MWORK)";
  const char* const node = "a node's main directory (it holds SYSDAT2.DAT and NWORK)";
  // The sub, x and y levels do not exist, so the search for a surrounding board has to climb from
  // a path that is not there yet. For node1/MWORK/x/y it passes three levels before it reaches
  // node1, the directory the message must name.
  const std::vector<Case> cases = {
      {board / "node1", S(board / "node1"), node1},
      {board / "node2" / "sub", S(board / "node2"), node},
      {board / "node1" / "MWORK" / "x" / "y", S(board / "node1"), node1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZebCreateBoard(S(c.inside).c_str(), 1, 1, message, sizeof message), kZebBoardExists) << S(c.inside);
    EXPECT_NE(std::strstr(message, (S(c.inside) + " lies inside a board: " + c.node + " is " + c.is).c_str()), nullptr)
        << message;
    EXPECT_FALSE(fs::exists(c.inside / "node1")) << S(c.inside);
  }
  // A board beside the other one, in the same parent directory, is fine.
  ASSERT_EQ(ZebCreateBoard(S(dir_.path() / "second").c_str(), 1, 1, message, sizeof message), kZebBoardCreated)
      << message;
}

TEST_F(CreateBoard, TellsItsProgressNodeByNodeAndConferenceByConference) {
  struct Seen {
    std::vector<int32_t> done;
    int32_t total = -1;
  } seen;
  // The lambda captures nothing, so that it converts to the plain function pointer the library
  // takes; what it records goes through the context pointer.
  const auto progress = [](void* context, int32_t done, int32_t total) {
    auto* s = static_cast<Seen*>(context);
    s->done.push_back(done);
    // A total of -1 means none seen yet and -2 means it changed. Once set, -2 stays, since neither
    // condition matches it: totals of 7, 7, 8 would end as -2 and fail the comparison with 7.
    if (s->total >= 0 && s->total != total) s->total = -2;  // the total never changes
    if (s->total == -1) s->total = total;
  };
  char message[256] = "";
  ASSERT_EQ(ZebCreateBoard(S(dir_.path() / "bbs").c_str(), 3, 4, message, sizeof message, progress, &seen),
            kZebBoardCreated)
      << message;
  // One step for each node and each conference: 3 + 4 = 7, counted from 1 up to the total.
  EXPECT_EQ(seen.done, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(seen.total, 7);
  // A refused board tells nothing.
  seen = Seen();
  // The same call again is now refused, because the first one left its node directories there.
  EXPECT_EQ(ZebCreateBoard(S(dir_.path() / "bbs").c_str(), 3, 4, message, sizeof message, progress, &seen),
            kZebBoardExists);
  EXPECT_TRUE(seen.done.empty());
}

// --- ZebRebuildIndexes ---------------------------------------------------------

class Rebuild : public ::testing::Test {
 protected:
  // The library is left working on this new board, which PutUsers relies on when it calls
  // ZebInitialize without naming a directory. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    board_ = dir_.path() / "bbs";
    char message[256];
    ASSERT_EQ(ZebCreateBoard(S(board_).c_str(), 1, 1, message, sizeof message), kZebBoardCreated) << message;
  }
  void TearDown() override { CloseSharedFiles(); }
  fs::path Mwork(const char* name) const { return board_ / "node1" / "MWORK" / name; }

  // Users straight into USERS.DAT, past the library, then its files reopened.
  void PutUsers(const std::vector<std::pair<std::string, std::string>>& users) {
    Bytes file;
    for (const auto& [name, alias] : users) {
      // The record starts as zeros, so a name shorter than its field ends in a NUL. The copies
      // below stop at the field width, and a name that fills it has no terminator of its own.
      Bytes record(layout::kUsersSize, 0);
      std::memcpy(&record[layout::kUsersName], name.data(), std::min(name.size(), layout::kUsersNameWidth));
      std::memcpy(&record[layout::kUsersAlias], alias.data(), std::min(alias.size(), layout::kUsersAliasWidth));
      file.insert(file.end(), record.begin(), record.end());
    }
    // The order matters: the library lets go of USERS.DAT before it is rewritten from outside, and
    // start-up then opens the new contents.
    ZebUsers_Dat.Close();
    WriteFile(Mwork("USERS.DAT"), file);
    ZebInitialize();
  }

  TempDir dir_{"zeb-rebuild"};
  fs::path board_;
};

// Packs one refusal into a string of user number, which value and name length, so "2/0/61" is user
// 2, value 0 (the name, in this test) and 61 characters.
void OnRefused(void* context, uint16_t user, int16_t which, const char* name) {
  static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(user) + "/" + std::to_string(which) + "/" +
                                                             std::to_string(std::strlen(name)));
}

TEST_F(Rebuild, EntersEveryNameAndAliasReportsTheOneTooLongAndLeavesNoNewFile) {
  const std::string too_long(61, 'X');  // fills the field, no NUL
  PutUsers({{"Alice", "Ally"}, {too_long, ""}, {"Bob", ""}});
  WriteFile(Mwork("USERS.NEW"), Bytes(100, 0xEE));  // a stale file of a run cut short

  std::vector<std::string> refused;
  std::vector<int32_t> progress;  // done * 100 + total
  // Value-initialised, so the counters start at zero and any callback not set below is null.
  ZebRebuildReport report{};
  report.Refused = &OnRefused;
  // Both callbacks receive the same Context, which here points to a vector of strings. A progress
  // callback that expects a vector of numbers therefore gets a report of its own further down.
  report.Progress = nullptr;
  report.Context = &refused;
  ASSERT_TRUE(ZebRebuildIndexes(&report)) << report.Message;
  EXPECT_STREQ(report.Message, "");
  // A refused name does not fail the rebuild. Three records are read, Alice and Bob are entered as
  // names, Ally as the one alias, and the long name is counted as a refusal; empty aliases count
  // as neither.
  EXPECT_EQ(report.Users, 3);
  EXPECT_EQ(report.Names, 2);
  EXPECT_EQ(report.Aliases, 1);
  EXPECT_EQ(report.Refusals, 1);
  EXPECT_EQ(refused, (std::vector<std::string>{"2/0/61"}));
  EXPECT_FALSE(fs::exists(Mwork("USERS.NEW")));
  EXPECT_FALSE(fs::exists(Mwork("ALIAS.NEW")));
  EXPECT_EQ(fs::file_size(Mwork("USERS.IDX")), kIndexTableBytes);
  // The library's own index objects see the new tables.
  EXPECT_EQ(ZebSearchIndices("BOB"), 3);
  // The search ignores case and gives the record number counted from 1, and an alias leads to the
  // same record as the name: "ally" finds Alice in record 1, as "BOB" finds record 3.
  EXPECT_EQ(ZebSearchIndices("ally"), 1);

  ZebRebuildReport again{};
  again.Progress = [](void* context, int32_t done, int32_t total) {
    static_cast<std::vector<int32_t>*>(context)->push_back(done * 100 + total);
  };
  again.Context = &progress;
  ASSERT_TRUE(ZebRebuildIndexes(&again)) << again.Message;
  // Each number holds both arguments: 103 is 1 of 3 and 303 is 3 of 3, so there is one call per
  // user, the refused one included.
  EXPECT_EQ(progress, (std::vector<int32_t>{103, 203, 303}));
}

TEST_F(Rebuild, AGateHeldElsewhereFailsTheRebuildAndLeavesTheTablesAsTheyWere) {
  PutUsers({{"Alice", ""}});
  const Bytes before = ReadFile(Mwork("USERS.IDX"));
  // Holds the gate of the second index only, so the rebuild gets the first gate and then fails,
  // which is the case where something has to be given back.
  LockHolder other(S(Mwork("ALIAS.IDX")), kZebIndexGateOffset);
  ASSERT_TRUE(other.Holding());
  ScopedDelayCounter delays;
  ZebRebuildReport report{};
  EXPECT_FALSE(ZebRebuildIndexes(&report));
  EXPECT_NE(std::strstr(report.Message, "ALIAS.IDX"), nullptr) << report.Message;
  // The rebuild waits for the gate, calling the delay routine 60 times before it gives up; the
  // counter records these calls.
  EXPECT_EQ(delays.count(), 60u);
  EXPECT_EQ(ReadFile(Mwork("USERS.IDX")), before);
  EXPECT_FALSE(fs::exists(Mwork("USERS.NEW")));
  // The holder has to be finished before the next rebuild, which would otherwise meet the same
  // held gate.
  EXPECT_EQ(other.Finish(), 0);
  // The gate of USERS.IDX, taken before ALIAS.IDX's was refused, is free.
  ASSERT_TRUE(ZebRebuildIndexes(&report)) << report.Message;
  // Finding Alice shows that the second attempt really filled the table, beyond merely reporting
  // success.
  EXPECT_EQ(ZebSearchIndices("Alice"), 1);
}

}  // namespace
}  // namespace zeb::test
