// rankit end to end: the real command run as a program against boards built
// byte by byte in temporary directories. Every outcome is checked on what
// the command printed, its exit code and the bytes of the files afterwards.
//
// The empty directory argument (the root of the drive, which needs a mount
// namespace to be a test directory) is in rankit_posix_test.cc.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zebapi.h>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/file_checks.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "Incorrect # of command line parameters\n"
    "Usage: RANKIT  DRIVE:PATH-TO-NODES-MAIN-DIR  NewSecurityLevel\n";

RunResult Rankit(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return RunProgram(ZEB_RANKIT_PATH, args, env);
}

// Every directory and file under root with the file's bytes (directories
// map to nullopt): two equal snapshots mean nothing was created, removed or
// changed.
using Tree = std::map<std::string, std::optional<Bytes>>;

Tree Snapshot(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      tree[name] = std::nullopt;
    } else {
      tree[name] = ReadFile(entry.path());
    }
  }
  return tree;
}

// Names that differ between two snapshots, for failure messages.
std::string TreeDiff(const Tree& before, const Tree& after) {
  std::string text;
  for (const auto& [name, content] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      text += " removed:" + name;
    } else if (it->second != content) {
      text += " changed:" + name;
    }
  }
  for (const auto& [name, content] : after) {
    if (before.find(name) == before.end()) text += " created:" + name;
  }
  return text.empty() ? " none" : text;
}

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::size_t UserOffset(std::int64_t n) { return static_cast<std::size_t>(RecordOffset(n, layout::kUsersSize)); }

std::int16_t LevelOf(const Bytes& users, std::int64_t n) {
  return GetInt16(users, UserOffset(n) + layout::kUsersSecurityLevel);
}

class RankitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.SetDoorUser(1, 1);
    board_.SetDoorUser(2, 2);
    board_.WriteUsers(ThreePatternedUsers());
  }

  Board board_{2, 1};
};

// One line on standard error, "rankit: ...", and nothing on standard output.
void ExpectOneErrorLine(const RunResult& r) {
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.rfind("rankit: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// --- Arguments ---------------------------------------------------------------

TEST_F(RankitTest, WrongArgumentCountPrintsUsageAndTouchesNothing) {
  const std::string node = board_.NodeArg(2);
  // The three- and four-argument cases would set a level if the command took
  // the first two and ignored the rest.
  const std::vector<std::vector<std::string>> cases = {
      {}, {node}, {node, "255", "1"}, {node, "255", node, "255"}, {"255"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    const Tree before = Snapshot(board_.root());
    const RunResult r = Rankit(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    const Tree after = Snapshot(board_.root());
    EXPECT_TRUE(before == after) << TreeDiff(before, after);
  }
}

TEST_F(RankitTest, ArgumentOver80CharactersExits2AndTouchesNothing) {
  // A complete node whose directory path is 81 characters: everything it
  // needs exists, only the length is wrong.
  const std::string base = board_.root().string() + "/";
  const std::string node81 = base + std::string(81 - base.size(), 'n');
  const std::string node80 = base + std::string(80 - base.size(), 'n');
  for (const std::string& node : {node81, node80}) {
    fs::create_directories(fs::path(node) / "NWORK");
    fs::copy_file(board_.SysDat2(2), fs::path(node) / "SYSDAT2.DAT");
    fs::copy_file(board_.DoorsTmp(2), fs::path(node) / "NWORK" / "DOORS.TMP");
  }

  for (const std::string& arg : {node81, node80 + "\\"}) {
    SCOPED_TRACE(arg);
    ASSERT_EQ(arg.size(), 81u);
    const Tree before = Snapshot(board_.root());
    const RunResult r = Rankit({arg, "255"});
    EXPECT_EQ(r.exit_code, 2);
    ExpectOneErrorLine(r);
    EXPECT_NE(r.err.find(arg), std::string::npos) << r.err;
    const Tree after = Snapshot(board_.root());
    EXPECT_TRUE(before == after) << TreeDiff(before, after);
  }
}

TEST_F(RankitTest, BuiltPathsUpTo80CharactersWorkAndLongerOnesAreUnableToOpen) {
  // The node directory itself is short enough; the paths built from it are
  // what the 80-character limit meets: NWORK\DOORS.TMP adds 16 characters,
  // SYSDAT2.DAT 12.
  struct Case {
    std::size_t length;
    int exit_code;
    const char* refused;  // the file named by "Unable to open", if any
  };
  const std::vector<Case> cases = {
      {64, 0, nullptr}, {65, 1, "\\NWORK\\DOORS.TMP"}, {68, 1, "\\NWORK\\DOORS.TMP"}, {69, 1, "\\SYSDAT2.DAT"}};
  const std::string base = board_.root().string() + "/";
  for (const Case& c : cases) {
    SCOPED_TRACE("node directory of " + std::to_string(c.length) + " characters");
    const std::string node = base + std::string(c.length - base.size(), static_cast<char>('a' + c.length % 26));
    fs::create_directories(fs::path(node) / "NWORK");
    fs::copy_file(board_.SysDat2(2), fs::path(node) / "SYSDAT2.DAT");
    fs::copy_file(board_.DoorsTmp(2), fs::path(node) / "NWORK" / "DOORS.TMP");
    board_.WriteUsers(ThreePatternedUsers());
    const Bytes users = board_.ReadUsers();

    const RunResult r = Rankit({node, "31"});
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.refused == nullptr) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(LevelOf(board_.ReadUsers(), 2), 31);
    } else {
      EXPECT_EQ(r.out, "Unable to open: " + AsciiUpper(node) + c.refused);
      EXPECT_EQ(board_.ReadUsers(), users);
    }
  }
}

// --- Missing files and records ---------------------------------------------

TEST_F(RankitTest, MissingDoorFileWarnsWithThePathAsBuiltAndExits99) {
  const std::string node = board_.NodeArg(2);  // lower case on purpose
  struct Case {
    std::string what;
    std::string arg;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"plain", node, node + "\\NWORK\\DOORS.TMP"},
      {"trailing backslash", node + "\\", node + "\\NWORK\\DOORS.TMP"},
      {"trailing slash", node + "/", node + "/\\NWORK\\DOORS.TMP"},
      {"mixed case", node.substr(0, node.size() - 5) + "NoDe2",
       node.substr(0, node.size() - 5) + "NoDe2\\NWORK\\DOORS.TMP"},
  };
  fs::remove(board_.DoorsTmp(2));
  for (const bool without_nwork : {false, true}) {
    if (without_nwork) fs::remove_all(board_.NodeDir(2) / "NWORK");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (without_nwork ? ", no NWORK" : ", empty NWORK"));
      const Tree before = Snapshot(board_.root());
      const RunResult r = Rankit({c.arg, "255"});
      EXPECT_EQ(r.exit_code, 99);
      EXPECT_EQ(r.out, "\n*** WARNING: " + c.path + " DOES NOT EXIST! ***\n");
      EXPECT_EQ(r.err, "");
      // Nothing but SYSDAT2.DAT was opened: no shared file created or written.
      const Tree after = Snapshot(board_.root());
      EXPECT_TRUE(before == after) << TreeDiff(before, after);
    }
  }
}

TEST_F(RankitTest, NodeDirectoryThatDoesNotExistIsUnableToOpenAndExits1) {
  const std::string missing = (board_.root() / "node3").string();
  struct Case {
    std::string arg;
    std::string printed;
    std::vector<std::string> env;
    std::string hint;  // on stderr
  };
  std::vector<Case> cases = {
      {missing, "Unable to open: " + AsciiUpper(missing) + "\\SYSDAT2.DAT", {}, ""},
      {missing + "\\", "Unable to open: " + AsciiUpper(missing) + "\\SYSDAT2.DAT", {}, ""},
      {(board_.root() / "nosuch" / "node2").string(),
       "Unable to open: " + AsciiUpper((board_.root() / "nosuch" / "node2").string()) + "\\SYSDAT2.DAT",
       {},
       ""},
  };
  // A drive letter that no ZEB_DRIVE_X maps (a drive Windows does not
  // have) names nothing; stderr says so first.
  cases.push_back({"q:\\bbs\\node2",
                   "Unable to open: Q:\\BBS\\NODE2\\SYSDAT2.DAT",
                   {"ZEB_DRIVE_Q"},
#ifdef _WIN32
                   "rankit: this machine has no drive Q:\n"
#else
                   "rankit: drive Q: is not mapped to a directory of this machine: set ZEB_DRIVE_Q to the directory "
                   "that stands for Q: (for instance ZEB_DRIVE_Q=/srv/dos)\n"
#endif
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const Tree before = Snapshot(board_.root());
    const RunResult r = Rankit({c.arg, "255"}, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.printed);  // no line end
    EXPECT_EQ(r.err, c.hint);
    const Tree after = Snapshot(board_.root());
    EXPECT_TRUE(before == after) << TreeDiff(before, after);
  }
}

TEST_F(RankitTest, SysDat2MissingOrWithoutRecordOneExits2AndLeavesNoFile) {
  struct Case {
    std::string what;
    std::optional<std::size_t> size;  // nullopt: no file
  };
  const std::vector<Case> cases = {{"missing", std::nullopt}, {"empty", 0}, {"one byte short", 255}};
  for (const Case& c : cases) {
    for (const std::string& arg : {board_.NodeArg(2), board_.NodeArg(2) + "\\"}) {
      SCOPED_TRACE(c.what + ", " + arg);
      fs::remove(board_.SysDat2(2));
      if (c.size) WriteFile(board_.SysDat2(2), Slice(SysDat2Record(board_.NodeArg(1) + "/"), 0, *c.size));
      const Tree before = Snapshot(board_.root());
      const RunResult r = Rankit({arg, "255"});
      EXPECT_EQ(r.exit_code, 2);
      ExpectOneErrorLine(r);
      EXPECT_TRUE(ContainsIgnoringCase(r.err, board_.NodeArg(2) + "\\SYSDAT2.DAT")) << r.err;
      const Tree after = Snapshot(board_.root());
      EXPECT_TRUE(before == after) << TreeDiff(before, after);
      EXPECT_EQ(Listing(board_.NodeDir(2)).count("SYSDAT2.DAT"), c.size ? 1u : 0u);
    }
  }
}

TEST_F(RankitTest, DoorFileWithoutRecordOneExits3AndWritesNothing) {
  for (const std::size_t size : {std::size_t{0}, layout::kDoorsTmpSize - 1}) {
    SCOPED_TRACE(std::to_string(size) + " bytes of DOORS.TMP");
    const Bytes door = Slice(DoorsTmpRecord(2), 0, size);
    WriteFile(board_.DoorsTmp(2), door);
    const Bytes users = board_.ReadUsers();
    const RunResult r = Rankit({board_.NodeArg(2), "255"});
    EXPECT_EQ(r.exit_code, 3);
    ExpectOneErrorLine(r);
    EXPECT_TRUE(ContainsIgnoringCase(r.err, board_.NodeArg(2) + "\\NWORK\\DOORS.TMP")) << r.err;
    EXPECT_EQ(board_.ReadUsers(), users);
    EXPECT_EQ(ReadFile(board_.DoorsTmp(2)), door);
  }
}

TEST_F(RankitTest, DoorUserThatNamesNoRecordExits4AndWritesNothing) {
  // 65537, -65535 and 65536 + 2 have the low 16 bits of users 1 and 2: a
  // command that only cut the number would rewrite a real user.
  for (const std::int32_t door_user : {0, 4, 65535, 65536, 65537, 65538, -1, -65535, INT32_MIN}) {
    SCOPED_TRACE("door user " + std::to_string(door_user));
    board_.SetDoorUser(2, door_user);
    const Bytes users = board_.ReadUsers();
    const RunResult r = Rankit({board_.NodeArg(2), "255"});
    EXPECT_EQ(r.exit_code, 4);
    ExpectOneErrorLine(r);
    EXPECT_NE(r.err.find("USERS.DAT"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(door_user)), std::string::npos) << r.err;
    EXPECT_EQ(board_.ReadUsers(), users);
  }
}

TEST_F(RankitTest, MissingUsersDatIsCreatedEmptyAndExits4) {
  fs::remove(board_.UsersDat());
  const RunResult r = Rankit({board_.NodeArg(2), "255"});
  EXPECT_EQ(r.exit_code, 4);
  ExpectOneErrorLine(r);
  ASSERT_TRUE(fs::exists(board_.UsersDat()));
  EXPECT_EQ(fs::file_size(board_.UsersDat()), 0u);
}

// --- The level ---------------------------------------------------------------

TEST_F(RankitTest, LevelTextIsConvertedLikeAtolAndCutTo16Bits) {
  struct Case {
    std::string text;
    std::int16_t level;
  };
  const std::vector<Case> cases = {
      {"255", 255},
      {"-1", -1},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"70000", 4464},
      {"40000", -25536},
      {"32767", 32767},
      {"32768", -32768},
      {"65535", -1},
      {"65536", 0},
      {"-32769", 32767},
      {"  +7", 7},
      {"\t\n\v\f\r 9", 9},
      {"-0", 0},
      {"+-5", 0},
      {"- 5", 0},
      {"0x1F", 0},
      {"1 2", 1},
      {"007", 7},
      // Beyond 32 bits the board's atol wraps; the low 16 bits are those of
      // the whole number.
      {"12345678901234567890", 2770},
      {"-12345678901234567890", -2770},
  };
  const std::vector<UserRecord> fresh = ThreePatternedUsers();
  for (const Case& c : cases) {
    SCOPED_TRACE("level text \"" + c.text + "\"");
    board_.WriteUsers(fresh);
    const RunResult r = Rankit({board_.NodeArg(2), c.text});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const Bytes users = board_.ReadUsers();
    EXPECT_EQ(LevelOf(users, 2), c.level);
    EXPECT_EQ(LevelOf(users, 1), 1001);
    EXPECT_EQ(LevelOf(users, 3), 1003);
  }
}

// --- What is written -----------------------------------------------------------

TEST_F(RankitTest, OnlyLevelSpareBitsAndReservedAreaOfTheDoorUserChange) {
  // The first, a middle and the last record, in a file that ends in a
  // partial record that no one may touch either.
  for (const std::int32_t door_user : {1, 2, 3}) {
    SCOPED_TRACE("door user " + std::to_string(door_user));
    std::vector<UserRecord> users = ThreePatternedUsers();
    users[door_user - 1].Fill(layout::kUsersBitFields, layout::kUsersBitFieldsSize, 0xFF);
    users[door_user - 1].Fill(layout::kUsersReservedDataArea, layout::kUsersReservedDataAreaSize, 0xFF);
    board_.WriteUsers(users);
    Bytes before = board_.ReadUsers();
    before.insert(before.end(), {0x11, 0x22, 0x33, 0x44, 0x55});
    WriteFile(board_.UsersDat(), before);
    board_.SetDoorUser(2, door_user);
    const Tree tree_before = Snapshot(board_.root());

    const RunResult r = Rankit({board_.NodeArg(2), "-300"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    Bytes expected = before;
    const std::size_t base = UserOffset(door_user);
    PutInt16(expected, base + layout::kUsersSecurityLevel, -300);
    expected[base + layout::kUsersBitFields + 1] &= 0x03;  // bits 8 and 9 are flags, 10 up spare
    for (std::size_t i = 2; i < layout::kUsersBitFieldsSize; ++i) expected[base + layout::kUsersBitFields + i] = 0;
    for (std::size_t i = 0; i < layout::kUsersReservedDataAreaSize; ++i) {
      expected[base + layout::kUsersReservedDataArea + i] = 0;
    }
    const Bytes after = board_.ReadUsers();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(after == expected) << "unexpected bytes at " << FormatOffsets(DiffOffsets(expected, after))
                                   << "; changed at " << FormatOffsets(DiffOffsets(before, after));

    // Every other file of the board is as it was; the start-up may have
    // created the missing shared files of MWORK (empty).
    const Tree tree_after = Snapshot(board_.root());
    for (const auto& [name, content] : tree_before) {
      if (name == "node1/MWORK/USERS.DAT") continue;
      auto it = tree_after.find(name);
      ASSERT_NE(it, tree_after.end()) << name << " removed";
      EXPECT_TRUE(it->second == content) << name << " changed";
    }
    for (const auto& [name, content] : tree_after) {
      if (tree_before.count(name) != 0) continue;
      EXPECT_EQ(name.rfind("node1/MWORK/", 0), 0u) << name << " created";
      EXPECT_TRUE(content && content->empty()) << name << " created with content";
    }
  }
}

// --- Paths -----------------------------------------------------------------------

TEST_F(RankitTest, NodeDirectorySpellingsReachTheSameNode) {
  const std::string node = board_.NodeArg(2);
  std::string dos_separators = node;
  for (char& c : dos_separators) {
    if (c == '/') c = '\\';
  }
  struct Case {
    std::string what;
    std::string arg;
  };
  const std::vector<Case> cases = {
      {"plain", node},
      {"trailing backslash", node + "\\"},
      {"trailing slash", node + "/"},
      {"capitals", AsciiUpper(node)},
      {"capitals, trailing backslash", AsciiUpper(node) + "\\"},
      {"backslashes throughout", dos_separators},
      {"doubled separators", board_.root().string() + "//node2\\\\"},
  };
  std::int16_t level = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.arg);
    ++level;
    const RunResult r = Rankit({c.arg, std::to_string(level)});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const Bytes users = board_.ReadUsers();
    EXPECT_EQ(LevelOf(users, 2), level);
    EXPECT_EQ(LevelOf(users, 1), 1001);  // node 1's door user
  }
}

TEST(RankitPaths, LowerCaseFilesOnDiskAreFoundAndNoCapitalCopiesAppear) {
#ifdef _WIN32
  GTEST_SKIP() << "the layer folds the case of host paths on POSIX only; Windows finds a file in any case by itself, "
                  "so no capital copy can appear there";
#endif
  Board board(2, 2);
  board.WriteUsers(ThreePatternedUsers());
  const fs::path node1 = board.NodeDir(1);
  const fs::path node2 = board.NodeDir(2);
  fs::rename(node2 / "SYSDAT2.DAT", node2 / "sysdat2.dat");
  fs::rename(node2 / "NWORK", node2 / "nwork");
  fs::rename(node2 / "nwork" / "DOORS.TMP", node2 / "nwork" / "doors.tmp");
  fs::rename(node1 / "SYSDAT1.DAT", node1 / "sysdat1.dat");
  fs::rename(node1 / "MWORK", node1 / "mwork");
  fs::rename(node1 / "mwork" / "USERS.DAT", node1 / "mwork" / "users.dat");
  // SYSDAT2.DAT names node 1 in capitals, as a DOS node would write it.
  WriteFile(node2 / "sysdat2.dat", SysDat2Record(AsciiUpper(node1.string()) + "\\"));
  const std::set<std::string> node1_names = Listing(node1);
  const std::set<std::string> node2_names = Listing(node2);

  const RunResult r = Rankit({node2.string(), "77"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  const Bytes users = ReadFile(node1 / "mwork" / "users.dat");
  EXPECT_EQ(LevelOf(users, 2), 77);
  EXPECT_EQ(LevelOf(users, 1), 1001);
  EXPECT_EQ(Listing(node1), node1_names);
  EXPECT_EQ(Listing(node2), node2_names);
  EXPECT_EQ(Listing(node2 / "nwork"), std::set<std::string>{"doors.tmp"});
  EXPECT_EQ(Listing(node1 / "mwork").count("USERS.DAT"), 0u);
}

TEST(RankitPaths, MappedDriveLetterReachesNodeAndNode1) {
#ifdef _WIN32
  GTEST_SKIP() << "ZEB_DRIVE_X maps DOS drive letters onto host directories on POSIX only; "
                  "on Windows a drive letter is the system's own";
#endif
  // C:\BBS\NODE1 and C:\BBS\NODE2 under a temporary directory standing for
  // drive C:, once spelled in capitals on disk and once in lower case.
  for (const bool lower_case : {false, true}) {
    SCOPED_TRACE(lower_case ? "lower-case names on disk" : "capitals on disk");
    TempDir drive("zeb-drive");
    auto name = [&](const char* n) { return lower_case ? std::string(n) : AsciiUpper(n); };
    const fs::path node1 = drive.path() / name("bbs") / name("node1");
    const fs::path node2 = drive.path() / name("bbs") / name("node2");
    fs::create_directories(node1 / name("mwork"));
    fs::create_directories(node2 / name("nwork"));
    WriteFile(node1 / name("sysdat1.dat"), SysDat1Record(2));
    WriteFile(node2 / name("sysdat2.dat"), SysDat2Record("C:\\BBS\\NODE1\\"));
    WriteFile(node2 / name("nwork") / name("doors.tmp"), DoorsTmpRecord(3));
    Bytes users;
    for (const UserRecord& user : ThreePatternedUsers())
      users.insert(users.end(), user.bytes().begin(), user.bytes().end());
    const fs::path users_dat = node1 / name("mwork") / name("users.dat");
    WriteFile(users_dat, users);

    const std::string drive_c = "ZEB_DRIVE_C=" + drive.path().string();
    for (const std::string& arg : {std::string("C:\\BBS\\NODE2"), std::string("c:\\bbs\\node2\\")}) {
      SCOPED_TRACE(arg);
      const RunResult r = Rankit({arg, "12345"}, {drive_c});
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      const Bytes after = ReadFile(users_dat);
      EXPECT_EQ(LevelOf(after, 3), 12345);
      EXPECT_EQ(LevelOf(after, 2), 1002);
      WriteFile(users_dat, users);
    }

    // The same board without the mapping: drive C: does not exist.
    const RunResult r = Rankit({"C:\\BBS\\NODE2", "1"}, {"ZEB_DRIVE_C"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Unable to open: C:\\BBS\\NODE2\\SYSDAT2.DAT");
    EXPECT_NE(r.err.find("set ZEB_DRIVE_C"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(users_dat), users);

    // The node given as a host path, its SYSDAT2.DAT naming node 1 on C:.
    const RunResult link = Rankit({node2.string(), "1"}, {"ZEB_DRIVE_C"});
    EXPECT_EQ(link.exit_code, 1);
    EXPECT_EQ(link.out, "Unable to open: C:\\BBS\\NODE1\\SYSDAT1.DAT");
    EXPECT_EQ(link.err,
              "rankit: drive C: is not mapped to a directory of this machine: set ZEB_DRIVE_C to the directory "
              "that stands for C: (for instance ZEB_DRIVE_C=/srv/dos)\n");
    EXPECT_EQ(ReadFile(users_dat), users);
  }
}

// --- Another writer on the same record ---------------------------------------------

[[noreturn]] void WriterCannotOpen(const char*, ...) { std::_Exit(15); }

// Another node on the same record: its own context, its own open of
// USERS.DAT, and a read-modify-write of NumberOfMessagesPosted under the
// record lock, at least `minimum` times and then until the file `stop`
// exists. Signals once USERS.DAT is open and once the first increment is in
// the file; at the end writes "increments waits" to the file `result`.
// args: node directory, node 1's directory, user, minimum, stop, result.
ZEB_CHILD_BODY(RankitTestWriter) {
  const std::string& node = args.at(0);
  const std::string& node1 = args.at(1);
  const auto user = static_cast<std::uint16_t>(std::stoul(args.at(2)));
  const auto minimum = static_cast<std::uint32_t>(std::stoul(args.at(3)));
  const fs::path stop = args.at(4);
  const fs::path result = args.at(5);
  // A refused attempt is retried at once: a writer that slept here would
  // leave rankit's read-to-write window alone and hide a lost update.
  ScopedDelayCounter delays([](unsigned, unsigned) { std::this_thread::yield(); });
  ZebErrorRoutine = &WriterCannotOpen;
  std::snprintf(ZebNodesMainDirectory, sizeof ZebNodesMainDirectory, "%s", node.c_str());
  std::snprintf(ZebNode1sMainDirectory, sizeof ZebNode1sMainDirectory, "%s", node1.c_str());
  if (ZebCheckForShareExe() != 1) return 10;
  USERS_DAT users;
  users.Open();
  if (users.Users_Dat.OpenCloseFlag != 1) return 11;
  pipe.Signal();
  for (std::uint32_t done = 0;; ++done) {
    if (done == 1) pipe.Signal();  // the first increment is in the file
    if (done >= minimum && fs::exists(stop)) {
      const std::string counts = std::to_string(done) + " " + std::to_string(delays.count());
      WriteFile(result, Bytes(counts.begin(), counts.end()));
      return 0;
    }
    while (!users.Users_Dat.LockRecord(user)) {
    }
    if (!users.Read(user)) return 12;
    users.NumberOfMessagesPosted(users.NumberOfMessagesPosted() + 1);
    if (!users.Write(user)) return 13;
    users.Users_Dat.UnlockRecord(user);
  }
}

TEST(RankitConcurrency, NoIncrementOfAnotherWriterIsLost) {
#ifndef ZEB_RANKIT_FAST_RETRY_PATH
  GTEST_SKIP() << "rankit_fast_retry was not built";
#else
  // The writer runs from before the first rankit to after the last, and at
  // least this many increments.
  constexpr std::uint32_t kMinimumIncrements = 2000;
  constexpr int kRuns = 50;
  constexpr std::uint16_t kUser = 2;

  Board board(2, kUser);
  std::vector<UserRecord> records = ThreePatternedUsers();
  records[kUser - 1].NumberOfMessagesPosted(0);
  board.WriteUsers(records);
  const Bytes users_before = board.ReadUsers();

  TempDir control("zr");
  const fs::path stop = control.path() / "stop";
  const fs::path result = control.path() / "result";
  const std::string node1 = board.NodeArg(1) + "/";
  const std::string node2 = board.NodeArg(2);
  Child writer("RankitTestWriter", {node2, node1, std::to_string(kUser), std::to_string(kMinimumIncrements),
                                    stop.string(), result.string()});
  ASSERT_TRUE(writer.WaitReady());  // USERS.DAT open
  ASSERT_TRUE(writer.WaitReady());  // and being written

  std::int16_t last = 0;
  for (int i = 0; i < kRuns; ++i) {
    last = static_cast<std::int16_t>((i % 2 == 0 ? 1 : -1) * (100 + i));
    const RunResult r = RunProgram(ZEB_RANKIT_FAST_RETRY_PATH, {node2, std::to_string(last)});
    ASSERT_EQ(r.exit_code, 0) << "run " << i << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  WriteFile(stop, Bytes{});
  ASSERT_EQ(writer.Join(), 0);

  const Bytes counts = ReadFile(result);
  std::istringstream words(std::string(counts.begin(), counts.end()));
  std::uint32_t increments = 0;
  std::uint32_t waits = 0;
  ASSERT_TRUE(words >> increments >> waits) << std::string(counts.begin(), counts.end());
  ASSERT_GE(increments, kMinimumIncrements);
  RecordProperty("writer_increments", static_cast<int>(increments));
  RecordProperty("writer_waits", static_cast<int>(waits));
  const Bytes after = board.ReadUsers();
  const std::size_t base = UserOffset(kUser);
  EXPECT_EQ(GetInt32(after, base + layout::kUsersNumberOfMessagesPosted), static_cast<std::int32_t>(increments));
  EXPECT_EQ(LevelOf(after, kUser), last);
  // The other users are as they were.
  EXPECT_EQ(RecordOf(after, layout::kUsersSize, 1), RecordOf(users_before, layout::kUsersSize, 1));
  EXPECT_EQ(RecordOf(after, layout::kUsersSize, 3), RecordOf(users_before, layout::kUsersSize, 3));
#endif
}

}  // namespace
}  // namespace zeb::test
