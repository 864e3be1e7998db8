// Setting up a board and its nodes: the default SYSDAT1.DAT, SYSDAT2.DAT and
// NODE.DAT records byte by byte against records built here from the
// documented offsets, files that exist already, the numbering of nodes
// (also by eight processes at once), and the cases that must write nothing.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/error_routine.h"
#include "support/instrumented_platform.h"
#include "support/internals.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
namespace zp = zeb::platform;

// SYSDAT1.DAT as a new board gets it.
Bytes DefaultSystemRecord(int16_t total_nodes = 0) {
  Bytes r(layout::kSysDat1Size, 0);
  PutText(r, 81, 41, "Unnamed BBS");
  PutText(r, 122, 61, "Joe Sysop");
  PutText(r, 183, 4, "ZIP");
  PutText(r, 187, 16, "");
  PutText(r, 203, 81, "SCAN.EXE %F /ALL /NOMEM");
  const char* const command_lines[] = {
      "PKZIP.EXE -a -ex %F", "PKUNZIP.EXE -o %F", "ARJ.EXE a %F", "ARJ.EXE e %F", "LHA.EXE a /m %F",
      "LHA.EXE e %F",        "PAK.EXE a /c %F",   "PAK.EXE e %F", "PAK.EXE a %F", "PAK.EXE e %F",
      "PKZIP.EXE -a -ex %F", "PKUNZIP.EXE -o %F", "RAR.EXE a %F", "RAR.EXE e %F"};
  std::size_t offset = 284;
  for (const char* line : command_lines) {
    PutText(r, offset, 81, line);
    offset += 81;
  }
  EXPECT_EQ(offset, 1418u);
  PutText(r, 1418, 9, "01/01/90");
  PutInt16(r, layout::kSysDat1TotalNodes, total_nodes);
  const std::pair<std::size_t, int16_t> numbers[] = {{1437, 60}, {1439, 5},  {1441, 60}, {1443, 100},
                                                     {1445, 10}, {1447, 60}, {1449, 1}};
  for (const auto& [at, value] : numbers) PutInt16(r, at, value);
  r[layout::kSysDat1BitFields] = 0x19;  // options 0, 3 and 4
  return r;
}

// NODE.DAT as a new node gets it.
Bytes DefaultNodeRecord(int16_t node_number) {
  Bytes r(layout::kNodeSize, 0);
  PutText(r, 0, 81, "ATS0=0Q0E0M0V1H0S2=43X1^M");
  PutText(r, 81, 5, "ARQ");
  PutText(r, 86, 16, "ATZ^M");
  PutText(r, 102, 16, "ATA^M");
  PutText(r, 118, 16, "ATH0^M");
  PutText(r, 134, 16, "ATH1^M");
  PutText(r, 150, 9, "01/01/90");
  PutInt16(r, layout::kNodeNodeNumber, node_number);
  const std::pair<std::size_t, int16_t> numbers[] = {{161, 1}, {163, 5}, {165, 1}, {169, 3}};
  for (const auto& [at, value] : numbers) PutInt16(r, at, value);
  PutInt32(r, 175, 2400);
  r[179] = 0x20;  // option 5
  return r;
}

Bytes SysDat2Of(const std::string& node1s_main_directory) {
  // The path has 81 bytes at the start of the record, 80 characters and the NUL, and the rest of
  // the 256 bytes stays zero.
  Bytes r(256, 0);
  PutText(r, 0, 81, node1s_main_directory);
  return r;
}

Bytes Raw(const void* data, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return Bytes(p, p + size);
}

// The streamed part is evaluated after a failure only, and evaluates both arguments again. A
// ReadFile passed in is then read a second time, so arguments must not have side effects that
// matter.
#define EXPECT_BYTES_EQ(actual, expected) \
  EXPECT_EQ(actual, expected) << "differ at " << FormatOffsets(DiffOffsets(actual, expected))

// Reports SYSDAT1.DAT missing once, as if another set-up program created
// and filled it between the existence test and the open.
class LateCreation {
 public:
  explicit LateCreation(const fs::path& created) : created_(created.string()) {
    // The callback holds a pointer to this object, which therefore has to stay where it is while
    // the platform is installed.
    platform_.FailWhen([this](const PlatformCall& call) {
      // Calls other than an existence test, other paths and anything after the first hit get
      // kNone, which injects no failure. Paths are compared as files, since the library may spell
      // the same path differently.
      if (lied_ || call.kind != Call::kExists || !zp::Native().SameFile(call.path.c_str(), created_.c_str())) {
        return zp::Error::kNone;
      }
      lied_ = true;
      return zp::Error::kNotFound;
    });
  }
  bool lied() const { return lied_; }

 private:
  std::string created_;
  bool lied_ = false;
  InstalledPlatform platform_;
};

// Pauses a few milliseconds after each record lock is let go, before the
// caller goes on. A set-up that let go of the system record between its
// read and its write would so leave other processes time to read the same
// node count; one that holds the lock throughout is only slowed down.
class PauseAfterUnlock {
 public:
  PauseAfterUnlock() {
    platform_.SetAfter([](const PlatformCall& call) {
      if (call.kind == Call::kUnlock && call.length == layout::kSysDat1Size) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }

 private:
  InstalledPlatform platform_;
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int node = 1; node <= 8; ++node) fs::create_directories(NodeDir(node));
    SetNode(1);
    ASSERT_EQ(ZebCheckForShareExe(), 1) << "byte-range locks are needed for these tests";
  }
  void TearDown() override {
    ZebSysDat1_Dat.Close();
    IsShare = 0;
  }

  fs::path NodeDir(int node) const { return root_.path() / ("node" + std::to_string(node)); }
  fs::path SysDat1() const { return NodeDir(1) / "SYSDAT1.DAT"; }
  fs::path NodeDat(int node) const { return NodeDir(node) / "NODE.DAT"; }

  // This process acts for the node: node 1's main directory is shared.
  void SetNode(int node) {
    SetDirectory(ZebNodesMainDirectory, NodeDir(node).string());
    SetDirectory(ZebNode1sMainDirectory, NodeDir(1).string());
  }

  TempDir root_{"zeb-setup"};
  ScopedErrorRoutine errors_;  // the library's errors kept, not ending the test
};

TEST_F(SetupTest, ANewBoardGetsTheDefaultSystemRecord) {
  SYSDAT1_DAT system;
  ASSERT_TRUE(system.Initialize());
  const Bytes expected = DefaultSystemRecord();
  EXPECT_BYTES_EQ(ReadFile(SysDat1()), expected);
  EXPECT_EQ(system.SysDat1_Dat.OpenCloseFlag, 0);
  EXPECT_BYTES_EQ(Raw(&system.SysDat1_Dat.Data, layout::kSysDat1Size), expected);
  EXPECT_EQ(ReadFile(SysDat1())[1461], 0x19);
  EXPECT_EQ(KeptErrors().size(), 0u);
}

TEST_F(SetupTest, ANewNodeGetsTheDefaultNodeRecordAndTheNextNumber) {
  SYSDAT1_DAT system;
  ASSERT_TRUE(system.Initialize());
  SetNode(2);
  NODE_DAT node;
  ASSERT_TRUE(node.Initialize());
  EXPECT_BYTES_EQ(ReadFile(NodeDat(2)), DefaultNodeRecord(1));
  EXPECT_EQ(node.Node_Dat.OpenCloseFlag, 0);
  EXPECT_BYTES_EQ(Raw(&node.Node_Dat.Data, layout::kNodeSize), DefaultNodeRecord(1));
  EXPECT_EQ(ReadFile(NodeDat(2))[179], 0x20);
  // The system record changed in its node count only.
  EXPECT_BYTES_EQ(ReadFile(SysDat1()), DefaultSystemRecord(1));
  EXPECT_EQ(ZebSysDat1_Dat.SysDat1_Dat.OpenCloseFlag, 0);
  EXPECT_EQ(ZebSysDat1_Dat.TotalNodes(), 1);
}

TEST_F(SetupTest, NodeSetUpKeepsTheSystemRecordButForCountSpareBitsAndReservedArea) {
  Bytes system = DefaultSystemRecord(41);
  for (std::size_t i = 0; i < 81; ++i) system[i] = static_cast<uint8_t>(0x80 + i);  // unnamed bytes
  PutText(system, 187, 16, "SECRET");
  PutText(system, 81, 41, "The Board");
  system[layout::kSysDat1BitFields] = 0xFF;      // options 0-7
  system[layout::kSysDat1BitFields + 2] = 0xFF;  // options 16-18 and spare 19-23
  system[layout::kSysDat1BitFields + 9] = 0x80;  // spare 79
  std::fill(system.begin() + layout::kSysDat1ReservedDataArea, system.end(), 0xEE);
  WriteFile(SysDat1(), system);
  ZebSysDat1_Dat.Open();  // open or not before, it is closed after

  SetNode(3);
  NODE_DAT node;
  ASSERT_TRUE(node.Initialize());
  EXPECT_EQ(GetInt16(ReadFile(NodeDat(3)), layout::kNodeNodeNumber), 42);

  Bytes expected = system;
  PutInt16(expected, layout::kSysDat1TotalNodes, 42);
  expected[layout::kSysDat1BitFields + 2] = 0x07;
  expected[layout::kSysDat1BitFields + 9] = 0x00;
  std::fill(expected.begin() + layout::kSysDat1ReservedDataArea, expected.end(), 0);
  EXPECT_BYTES_EQ(ReadFile(SysDat1()), expected);
  EXPECT_EQ(ZebSysDat1_Dat.SysDat1_Dat.OpenCloseFlag, 0);
  EXPECT_BYTES_EQ(Raw(&ZebSysDat1_Dat.SysDat1_Dat.Data, layout::kSysDat1Size), expected);
}

TEST_F(SetupTest, NodesAreNumberedInTurnAndASecondSetUpChangesNothing) {
  WriteFile(SysDat1(), DefaultSystemRecord(0));
  for (int node = 2; node <= 4; ++node) {
    SetNode(node);
    NODE_DAT setup;
    ASSERT_TRUE(setup.Initialize()) << node;
    EXPECT_EQ(setup.NodeNumber(), node - 1);
    EXPECT_BYTES_EQ(ReadFile(NodeDat(node)), DefaultNodeRecord(static_cast<int16_t>(node - 1)));
  }
  EXPECT_EQ(GetInt16(ReadFile(SysDat1()), layout::kSysDat1TotalNodes), 3);

  const Bytes system_before = ReadFile(SysDat1());
  const Bytes node_before = ReadFile(NodeDat(3));
  SetNode(3);
  NODE_DAT again;
  again.Node_Dat.Data.NodeNumber = 99;
  EXPECT_FALSE(again.Initialize());
  EXPECT_EQ(ReadFile(SysDat1()), system_before);
  EXPECT_EQ(ReadFile(NodeDat(3)), node_before);
  EXPECT_EQ(again.Node_Dat.OpenCloseFlag, 0);
  EXPECT_EQ(again.Node_Dat.Data.NodeNumber, 99);  // untouched

  SYSDAT1_DAT system_again;
  EXPECT_FALSE(system_again.Initialize());
  EXPECT_EQ(ReadFile(SysDat1()), system_before);
}

TEST_F(SetupTest, FilesThatExistAreNotRepairedOrRewritten) {
  // Three bytes are far less than a record. The files are still left alone, because their
  // existence decides and not their contents.
  const Bytes short_file = {0x55, 0x55, 0x55};
  WriteFile(SysDat1(), short_file);
  WriteFile(NodeDir(2) / "SYSDAT2.DAT", short_file);
  WriteFile(NodeDat(3), short_file);
  SYSDAT1_DAT system;
  EXPECT_FALSE(system.Initialize());
  SetNode(2);
  SYSDAT2_DAT link;
  EXPECT_FALSE(link.Initialize());
  SetNode(3);
  NODE_DAT node;
  EXPECT_FALSE(node.Initialize());
  EXPECT_EQ(ReadFile(SysDat1()), short_file);
  EXPECT_EQ(ReadFile(NodeDir(2) / "SYSDAT2.DAT"), short_file);
  EXPECT_EQ(ReadFile(NodeDat(3)), short_file);
}

TEST_F(SetupTest, NoSystemRecordMeansNoNodeAndNoWrite) {
  struct Case {
    const char* what;
    bool exists;
    Bytes contents;
  };
  const std::vector<Case> cases = {
      {"missing", false, {}},
      {"empty", true, {}},
      {"short", true, Bytes(layout::kSysDat1Size - 1, 0x01)},
  };
  SetNode(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(SysDat1());
    if (c.exists) WriteFile(SysDat1(), c.contents);
    NODE_DAT node;
    EXPECT_FALSE(node.Initialize());
    EXPECT_FALSE(fs::exists(NodeDat(2)));
    EXPECT_EQ(fs::exists(SysDat1()), c.exists);
    if (c.exists) {
      EXPECT_EQ(ReadFile(SysDat1()), c.contents);
    }
    EXPECT_EQ(ZebSysDat1_Dat.SysDat1_Dat.OpenCloseFlag, 0);
    EXPECT_EQ(KeptErrors().size(), 0u);
  }
}

TEST_F(SetupTest, NodeLinkNamesTheNodesOwnDirectoryWithOneMoreBackslash) {
  const std::string plain = NodeDir(5).string();
  struct Case {
    std::string directory;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {plain, plain + "\\"},
      {plain + "\\", plain + "\\\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    fs::remove(NodeDir(5) / "SYSDAT2.DAT");
    SetDirectory(ZebNodesMainDirectory, c.directory);
    SYSDAT2_DAT link;
    ASSERT_TRUE(link.Initialize());
    // The backslash is added without looking at the end of the path, so a directory that already
    // has one is stored with two.
    EXPECT_BYTES_EQ(ReadFile(NodeDir(5) / "SYSDAT2.DAT"), SysDat2Of(c.stored));
    EXPECT_EQ(link.SysDat2_Dat.OpenCloseFlag, 0);
    EXPECT_EQ(std::string(link.Node1sMainDirectory()), c.stored);
  }
}

// Node1sMainDirectory holds 80 characters: a directory that leaves no room
// for the backslash is refused before anything is opened.
TEST_F(SetupTest, ADirectoryTooLongForTheNodeLinkIsRefused) {
  for (std::size_t length : {80u, 81u}) {
    SCOPED_TRACE(length);
    std::string directory = (root_.path() / "").string();
    // Appending an empty name gives the root a trailing separator, and the letters fill up to the
    // wanted length. The subtraction is unsigned, so the temporary root has to be shorter than 80
    // characters.
    directory += std::string(length - directory.size(), 'd');
    ASSERT_EQ(directory.size(), length);
    fs::create_directories(directory);
    SetDirectory(ZebNodesMainDirectory, directory);  // 81: fills the global, no NUL
    SYSDAT2_DAT link;
    // Another marker: the refusal must come before the path is copied into the record.
    link.SysDat2_Dat.Data.Node1sMainDirectory[0] = 'x';
    EXPECT_FALSE(link.Initialize());
    EXPECT_EQ(KeptErrors().size(), 0u);
    EXPECT_EQ(link.SysDat2_Dat.OpenCloseFlag, 0);
    EXPECT_EQ(link.SysDat2_Dat.Data.Node1sMainDirectory[0], 'x');
    EXPECT_TRUE(fs::is_empty(directory));
  }
}

// Another node holding the system record locked: args[0] is node 1's main
// directory.
ZEB_CHILD_BODY(HoldSystemRecord) {
  SetDirectory(ZebNode1sMainDirectory, args.at(0));
  ZebCheckForShareExe();
  SYSDAT1_DAT system;
  system.Open();
  if (!system.SysDat1_Dat.LockRecord(1)) return 2;
  // Signals after the lock is held, so the parent cannot start its set-up too early. The child
  // then keeps the lock until it is released.
  pipe.Signal();
  pipe.Wait();
  return 0;
}

TEST_F(SetupTest, ASystemRecordLockedForAMinuteStopsTheSetUp) {
  WriteFile(SysDat1(), DefaultSystemRecord(5));
  Child holder("HoldSystemRecord", {NodeDir(1).string()});
  ASSERT_TRUE(holder.WaitReady());
  SetNode(2);
  {
    // A set-up that went on waiting would wait forever: the holder is then
    // killed so that the test fails instead of hanging.
    bool killed = false;
    ScopedDelayCounter delays([&](unsigned call, unsigned) {
      // 1000 is far above the 60 delays expected, so a set-up that gives up in time never reaches
      // the kill.
      if (call > 1000 && !killed) {
        holder.Kill();
        killed = true;
      }
    });
    NODE_DAT node;
    EXPECT_FALSE(node.Initialize());
    // The minute is measured as sixty calls of the delay routine, not by the clock.
    EXPECT_EQ(delays.count(), 60u);
    ASSERT_FALSE(killed);
  }
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
  EXPECT_FALSE(fs::exists(NodeDat(2)));
  EXPECT_BYTES_EQ(ReadFile(SysDat1()), DefaultSystemRecord(5));
  EXPECT_EQ(ZebSysDat1_Dat.SysDat1_Dat.OpenCloseFlag, 0);
}

// One node's set-up program: args[0] is its own main directory, args[1]
// node 1's. Ends with the number the node got (100 and up: no number).
ZEB_CHILD_BODY(SetUpNode) {
  SetDirectory(ZebNodesMainDirectory, args.at(0));
  SetDirectory(ZebNode1sMainDirectory, args.at(1));
  // Shortens the wait between lock attempts to 5 ms, so eight children competing for one record
  // finish quickly.
  ZebDelayRoutine = [](unsigned) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  ZebCheckForShareExe();
  static PauseAfterUnlock pause;  // lives until the child ends
  pipe.Signal();
  // The failure codes 100 and 101 lie well above the numbers 1 to 8, so the parent cannot take a
  // failure for a node number.
  if (!pipe.Wait()) return 100;
  NODE_DAT node;
  if (!node.Initialize()) return 101;
  return static_cast<int>(node.NodeNumber());
}

TEST_F(SetupTest, EightNodesSetUpAtOnceGetTheNumbersOneToEight) {
  WriteFile(SysDat1(), DefaultSystemRecord(0));
  std::vector<std::unique_ptr<Child>> children;
  for (int node = 1; node <= 8; ++node) {
    children.push_back(std::make_unique<Child>("SetUpNode", ChildArgs{NodeDir(node).string(), NodeDir(1).string()}));
  }
  for (auto& child : children) ASSERT_TRUE(child->WaitReady());
  for (auto& child : children) child->Release();
  std::multiset<int> numbers;
  for (int node = 1; node <= 8; ++node) {
    const int code = children[node - 1]->Join();
    numbers.insert(code);
    ASSERT_TRUE(fs::exists(NodeDat(node))) << node;
    EXPECT_EQ(GetInt16(ReadFile(NodeDat(node)), layout::kNodeNodeNumber), code) << node;
  }
  EXPECT_EQ(numbers, (std::multiset<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(GetInt16(ReadFile(SysDat1()), layout::kSysDat1TotalNodes), 8);
}

TEST_F(SetupTest, OptionFlagsStopAtTheDefinedBitsAndWritesClearTheSpareOnes) {
  // Empty files to write into: these directories are no board's yet, where
  // nothing but the set-up operations creates files.
  WriteFile(SysDat1(), Bytes{});
  WriteFile(NodeDat(1), Bytes{});
  SYSDAT1_DAT system;
  std::memset(&system.SysDat1_Dat.Data, 0xFF, layout::kSysDat1Size);
  system.Option(0, 0);
  system.Option(19, 0);  // spare: not an option
  EXPECT_EQ(system.Option(18), 1);
  EXPECT_EQ(system.Option(19), 0);
  EXPECT_EQ(system.Option(-1), 0);
  ASSERT_TRUE(system.OpenWriteClose());
  Bytes want_system(layout::kSysDat1Size, 0xFF);
  const uint8_t system_bits[10] = {0xFE, 0xFF, 0x07, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(want_system.data() + layout::kSysDat1BitFields, system_bits, 10);
  std::fill(want_system.begin() + layout::kSysDat1ReservedDataArea, want_system.end(), 0);
  EXPECT_BYTES_EQ(ReadFile(SysDat1()), want_system);

  NODE_DAT node;
  std::memset(&node.Node_Dat.Data, 0xFF, layout::kNodeSize);
  node.Option(10, 0);
  node.Option(11, 1);
  EXPECT_EQ(node.Option(9), 1);
  EXPECT_EQ(node.Option(10), 0);
  EXPECT_EQ(node.Option(11), 0);
  ASSERT_TRUE(node.OpenWriteClose());
  Bytes want_node(layout::kNodeSize, 0xFF);
  const uint8_t node_bits[10] = {0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(want_node.data() + 179, node_bits, 10);
  std::fill(want_node.begin() + 189, want_node.end(), 0);
  EXPECT_BYTES_EQ(ReadFile(NodeDat(1)), want_node);
}

TEST_F(SetupTest, ASystemFileFilledByAnotherSetUpMeanwhileIsKept) {
  const Bytes theirs = DefaultSystemRecord(6);
  WriteFile(SysDat1(), theirs);
  LateCreation late(SysDat1());
  SYSDAT1_DAT system;
  EXPECT_FALSE(system.Initialize());
  // Shows that the false existence answer was really given. Otherwise the refusal could have come
  // from the ordinary test for an existing file.
  EXPECT_TRUE(late.lied());
  EXPECT_EQ(ReadFile(SysDat1()), theirs);
  EXPECT_EQ(system.SysDat1_Dat.OpenCloseFlag, 0);
}

}  // namespace
}  // namespace zeb::test
