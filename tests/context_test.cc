// The library context: ZebInitialize, where each global object's Open
// points, the default error routine and the end of a run (exit handler and
// static teardown).
#include <zebapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/directory_globals.h"
#include "support/error_routine.h"
#include "support/open_streams.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// The fifteen global objects, in the order of their definition.
struct GlobalObject {
  const char* name;
  int16_t* open_close_flag;
  const char* file_name;
  std::function<void()> close;
};

std::vector<GlobalObject> Globals() {
  return {
      {"ZebSysDat1_Dat", &ZebSysDat1_Dat.SysDat1_Dat.OpenCloseFlag, ZebSysDat1_Dat.SysDat1_Dat.FileName,
       [] { ZebSysDat1_Dat.Close(); }},
      {"ZebSysDat2_Dat", &ZebSysDat2_Dat.SysDat2_Dat.OpenCloseFlag, ZebSysDat2_Dat.SysDat2_Dat.FileName,
       [] { ZebSysDat2_Dat.Close(); }},
      {"ZebNode_Dat", &ZebNode_Dat.Node_Dat.OpenCloseFlag, ZebNode_Dat.Node_Dat.FileName, [] { ZebNode_Dat.Close(); }},
      {"ZebUsers_Dat", &ZebUsers_Dat.Users_Dat.OpenCloseFlag, ZebUsers_Dat.Users_Dat.FileName,
       [] { ZebUsers_Dat.Close(); }},
      {"ZebUsers_Idx", &ZebUsers_Idx.Users_Idx.OpenCloseFlag, ZebUsers_Idx.Users_Idx.FileName,
       [] { ZebUsers_Idx.Close(); }},
      {"ZebAlias_Idx", &ZebAlias_Idx.Users_Idx.OpenCloseFlag, ZebAlias_Idx.Users_Idx.FileName,
       [] { ZebAlias_Idx.Close(); }},
      {"ZebUsers_Spm", &ZebUsers_Spm.Users_Spm.OpenCloseFlag, ZebUsers_Spm.Users_Spm.FileName,
       [] { ZebUsers_Spm.Close(); }},
      {"ZebUsers_Spf", &ZebUsers_Spf.Users_Spf.OpenCloseFlag, ZebUsers_Spf.Users_Spf.FileName,
       [] { ZebUsers_Spf.Close(); }},
      {"ZebMconf_Dat", &ZebMconf_Dat.Mconf_Dat.OpenCloseFlag, ZebMconf_Dat.Mconf_Dat.FileName,
       [] { ZebMconf_Dat.Close(); }},
      {"ZebNetwork_Dat", &ZebNetwork_Dat.Network_Dat.OpenCloseFlag, ZebNetwork_Dat.Network_Dat.FileName,
       [] { ZebNetwork_Dat.Close(); }},
      {"ZebMnnnn_Hdr", &ZebMnnnn_Hdr.Mnnnn_Hdr.OpenCloseFlag, ZebMnnnn_Hdr.Mnnnn_Hdr.FileName,
       [] { ZebMnnnn_Hdr.Close(); }},
      {"ZebFarea_Dat", &ZebFarea_Dat.Farea_Dat.OpenCloseFlag, ZebFarea_Dat.Farea_Dat.FileName,
       [] { ZebFarea_Dat.Close(); }},
      {"ZebDoors_Tmp", &ZebDoors_Tmp.Doors_Tmp.OpenCloseFlag, ZebDoors_Tmp.Doors_Tmp.FileName,
       [] { ZebDoors_Tmp.Close(); }},
      {"ZebWhoson_Dat", &ZebWhoson_Dat.Whoson_Dat.OpenCloseFlag, ZebWhoson_Dat.Whoson_Dat.FileName,
       [] { ZebWhoson_Dat.Close(); }},
      {"ZebEvents_Dat", &ZebEvents_Dat.Events_Dat.OpenCloseFlag, ZebEvents_Dat.Events_Dat.FileName,
       [] { ZebEvents_Dat.Close(); }},
  };
}

std::vector<std::string> OpenGlobals() {
  std::vector<std::string> open;
  for (const GlobalObject& g : Globals()) {
    if (*g.open_close_flag != 0) open.push_back(g.name);
  }
  return open;
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_is_share_ = IsShare;
    saved_error_routine_ = ZebErrorRoutine;
    for (const GlobalObject& g : Globals()) g.close();
    ClearKeptErrors();
    ZebNumberOfMessageAreas = 0;
    ZebNumberOfFileAreas = 0;
    node1_ = board_.NodeArg(1);
    node2_ = board_.NodeArg(2);
    SetDirectory(ZebNode1sMainDirectory, node1_);
    SetDirectory(ZebNodesMainDirectory, node2_);
  }
  void TearDown() override {
    for (const GlobalObject& g : Globals()) g.close();
    IsShare = saved_is_share_;
    ZebErrorRoutine = saved_error_routine_;
    std::memset(ZebNode1sMainDirectory, 0, sizeof ZebNode1sMainDirectory);
    std::memset(ZebNodesMainDirectory, 0, sizeof ZebNodesMainDirectory);
    ZebNumberOfMessageAreas = 0;
    ZebNumberOfFileAreas = 0;
  }

  // The FileName an object under node 1's main directory keeps.
  std::string UnderNode1(const std::string& name) const { return AsciiUpper(node1_ + "\\" + name); }

  Board board_{2};
  std::string node1_;
  std::string node2_;
  // The routine installed when the test began: the library's default.
  void (*saved_error_routine_)(const char*, ...) = nullptr;

 private:
  int16_t saved_is_share_ = 0;
};

TEST_F(ContextTest, InitializeLeavesExactlyTheFiveUserFilesOpen) {
  Bytes sysdat1 = zeb::test::SysDat1Record(2);
  zeb::test::PutText(sysdat1, 81, 41, "The Test Board");
  WriteFile(board_.SysDat1(), sysdat1);
  WriteFile(board_.Mwork("MCONF.DAT"), Bytes(3000, 7));
  WriteFile(board_.Mwork("FAREA.DAT"), Bytes(3 * 4096 + 100, 7));
  ASSERT_TRUE(OpenGlobals().empty());
  const std::size_t streams_before = zeb::test::OpenLayerStreams();

  ZebInitialize();

  EXPECT_EQ(IsShare, 1);
  EXPECT_EQ(OpenGlobals(),
            (std::vector<std::string>{"ZebUsers_Dat", "ZebUsers_Idx", "ZebAlias_Idx", "ZebUsers_Spm", "ZebUsers_Spf"}));
  EXPECT_EQ(zeb::test::OpenLayerStreams(), streams_before + 5);
  EXPECT_EQ(ZebNumberOfMessageAreas, 2);
  EXPECT_EQ(ZebNumberOfFileAreas, 3);
  // Record 1 of SYSDAT1.DAT stays in the object's buffer.
  EXPECT_EQ(ZebSysDat1_Dat.SysDat1_Dat.Data.TotalNodes, 2);
  EXPECT_STREQ(ZebSysDat1_Dat.SysDat1_Dat.Data.BoardName, "The Test Board");

  const std::map<std::string, std::string> names = {
      {"ZebSysDat1_Dat", UnderNode1("SYSDAT1.DAT")},    {"ZebMconf_Dat", UnderNode1("MWORK\\MCONF.DAT")},
      {"ZebFarea_Dat", UnderNode1("MWORK\\FAREA.DAT")}, {"ZebUsers_Dat", UnderNode1("MWORK\\USERS.DAT")},
      {"ZebUsers_Spm", UnderNode1("MWORK\\USERS.SPM")}, {"ZebUsers_Spf", UnderNode1("MWORK\\USERS.SPF")},
      {"ZebUsers_Idx", UnderNode1("MWORK\\USERS.IDX")}, {"ZebAlias_Idx", UnderNode1("MWORK\\ALIAS.IDX")},
  };
  for (const GlobalObject& g : Globals()) {
    auto it = names.find(g.name);
    if (it != names.end()) {
      EXPECT_EQ(std::string(g.file_name), it->second) << g.name;
    } else {
      EXPECT_STREQ(g.file_name, "") << g.name << " was opened";
    }
  }
  // Opening an existing file leaves it as it was.
  EXPECT_EQ(ReadFile(board_.Mwork("MCONF.DAT")), Bytes(3000, 7));
}

TEST_F(ContextTest, InitializeCreatesTheMissingSharedFilesEmptyInsideABoard) {
  ZebInitialize();

  EXPECT_EQ(ZebNumberOfMessageAreas, 0);
  EXPECT_EQ(ZebNumberOfFileAreas, 0);
  EXPECT_EQ(OpenGlobals().size(), 5u);
  const fs::path mwork = board_.NodeDir(1) / "MWORK";
  const fs::path created[] = {
      mwork / "MCONF.DAT", mwork / "FAREA.DAT", mwork / "USERS.DAT", mwork / "USERS.SPM",
      mwork / "USERS.SPF", mwork / "USERS.IDX", mwork / "ALIAS.IDX",
  };
  for (const fs::path& path : created) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
  }
  // And nothing else: the other objects were not opened.
  std::size_t in_mwork = 0;
  for (const auto& entry : fs::directory_iterator(mwork)) {
    (void)entry;
    ++in_mwork;
  }
  EXPECT_EQ(in_mwork, 7u);
}

// A directory that is no board's node 1 (no SYSDAT1.DAT with its record, or
// no MWORK) is given nothing: every open of a missing file fails as one
// that cannot be created does. A board file's word is all that put it there
// (a SYSDAT2.DAT naming "/etc").
TEST_F(ContextTest, InitializeCreatesNothingInADirectoryThatIsNoBoards) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const fs::path node1 = board_.NodeDir(1);
  const std::vector<Case> cases = {
      {"no SYSDAT1.DAT", [&] { fs::remove(board_.SysDat1()); }},
      {"SYSDAT1.DAT without a whole record", [&] { WriteFile(board_.SysDat1(), Bytes(4095, 0)); }},
      {"MWORK a file",
       [&] {
         WriteFile(board_.SysDat1(), zeb::test::SysDat1Record(2));
         fs::remove_all(node1 / "MWORK");
         WriteFile(node1 / "MWORK", Bytes(3, 0));
       }},
  };
  ZebErrorRoutine = &KeepingErrorRoutine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::vector<std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(board_.root())) before.push_back(entry.path().string());
    ClearKeptErrors();

    ZebInitialize();

    std::vector<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(board_.root())) after.push_back(entry.path().string());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << "files were created";
    EXPECT_TRUE(OpenGlobals().empty());
    const std::vector<zeb::test::ErrorCall> kept = KeptErrors();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().message, "Unable to open: " + UnderNode1("MWORK\\ALIAS.IDX"));
    // (A file in MWORK's place makes the path itself fail first.)
    if (std::string(c.name) != "MWORK a file") {
      EXPECT_EQ(kept.back().error, ENOENT);
    }
    for (const GlobalObject& g : Globals()) g.close();
  }
}

TEST_F(ContextTest, InitializeGoesOnPastFilesThatCannotBeOpened) {
  fs::remove_all(board_.NodeDir(1) / "MWORK");
  ZebErrorRoutine = &KeepingErrorRoutine;

  ZebInitialize();

  const std::vector<std::string> expected = {
      "Unable to open: " + UnderNode1("MWORK\\MCONF.DAT"), "Unable to open: " + UnderNode1("MWORK\\FAREA.DAT"),
      "Unable to open: " + UnderNode1("MWORK\\USERS.DAT"), "Unable to open: " + UnderNode1("MWORK\\USERS.SPM"),
      "Unable to open: " + UnderNode1("MWORK\\USERS.SPF"), "Unable to open: " + UnderNode1("MWORK\\USERS.IDX"),
      "Unable to open: " + UnderNode1("MWORK\\ALIAS.IDX"),
  };
  EXPECT_EQ(KeptErrorMessages(), expected);
  EXPECT_TRUE(OpenGlobals().empty());
  EXPECT_EQ(ZebNumberOfMessageAreas, 0);
  EXPECT_EQ(ZebNumberOfFileAreas, 0);
  EXPECT_EQ(ZebSysDat1_Dat.SysDat1_Dat.Data.TotalNodes, 2);
  EXPECT_FALSE(fs::exists(board_.NodeDir(1) / "MWORK"));
}

TEST_F(ContextTest, UsersIdxOpenWithAnyOtherValueChangesNothing) {
  for (int16_t which : {2, -1, 255}) {
    SCOPED_TRACE(which);
    USERS_IDX closed_index;
    closed_index.Open(which);
    EXPECT_EQ(closed_index.Users_Idx.OpenCloseFlag, 0);
    EXPECT_STREQ(closed_index.Users_Idx.FileName, "");

    USERS_IDX open_index;
    open_index.Open(1);
    ASSERT_EQ(open_index.Users_Idx.OpenCloseFlag, 1);
    std::FILE* stream = open_index.Users_Idx.File;
    const std::size_t streams = zeb::test::OpenLayerStreams();
    open_index.Open(which);
    EXPECT_EQ(open_index.Users_Idx.OpenCloseFlag, 1);
    EXPECT_EQ(open_index.Users_Idx.File, stream);
    EXPECT_EQ(std::string(open_index.Users_Idx.FileName), UnderNode1("MWORK\\ALIAS.IDX"));
    EXPECT_EQ(zeb::test::OpenLayerStreams(), streams);
  }
  EXPECT_FALSE(fs::exists(board_.Mwork("USERS.IDX")));
  EXPECT_TRUE(fs::exists(board_.Mwork("ALIAS.IDX")));
}

TEST_F(ContextTest, IndexOpensNameTheirFiles) {
  USERS_IDX index;
  index.Open(0);
  EXPECT_EQ(std::string(index.Users_Idx.FileName), UnderNode1("MWORK\\USERS.IDX"));
  index.Open(1);
  EXPECT_EQ(std::string(index.Users_Idx.FileName), UnderNode1("MWORK\\ALIAS.IDX"));
  EXPECT_EQ(index.Users_Idx.OpenCloseFlag, 1);
}

TEST_F(ContextTest, MnnnnHdrOpenFormatsTheConferenceNumber) {
  struct Case {
    int16_t conference;
    const char* file;
  };
  for (const Case& c :
       {Case{7, "M0007.HDR"}, Case{1, "M0001.HDR"}, Case{9999, "M9999.HDR"}, Case{12345, "M12345.HDR"}}) {
    SCOPED_TRACE(c.conference);
    MNNNN_HDR headers;
    headers.Open(c.conference);
    ASSERT_EQ(headers.Mnnnn_Hdr.OpenCloseFlag, 1);
    EXPECT_EQ(std::string(headers.Mnnnn_Hdr.FileName), UnderNode1(std::string("MWORK\\") + c.file));
    EXPECT_TRUE(fs::exists(board_.Mwork(c.file)));
  }
}

TEST_F(ContextTest, MainDirectoriesWithAndWithoutTrailingBackslashGiveTheSamePaths) {
  ZebErrorRoutine = &KeepingErrorRoutine;
  struct Case {
    std::string node1;
    std::string node;
    std::string users;
    std::string doors;
  };
  const Case cases[] = {
      {node1_, node2_, UnderNode1("MWORK\\USERS.DAT"), AsciiUpper(node2_ + "\\NWORK\\DOORS.TMP")},
      {node1_ + "\\", node2_ + "\\", UnderNode1("MWORK\\USERS.DAT"), AsciiUpper(node2_ + "\\NWORK\\DOORS.TMP")},
      // The root of the current drive.
      {"", "", "\\MWORK\\USERS.DAT", "\\NWORK\\DOORS.TMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.node1 + "\"");
    SetDirectory(ZebNode1sMainDirectory, c.node1);
    SetDirectory(ZebNodesMainDirectory, c.node);
    USERS_DAT users;
    users.Open();
    EXPECT_EQ(std::string(users.Users_Dat.FileName), c.users);
    DOORS_TMP doors;
    doors.Open();
    EXPECT_EQ(std::string(doors.Doors_Tmp.FileName), c.doors);
    if (!c.node1.empty()) {
      EXPECT_EQ(users.Users_Dat.OpenCloseFlag, 1);
      EXPECT_EQ(doors.Doors_Tmp.OpenCloseFlag, 1);
    }
  }
}

TEST_F(ContextTest, ADirectoryFilledToItsLastByteIsReadNoFurther) {
  ZebErrorRoutine = &KeepingErrorRoutine;
  // 81 characters and no NUL; the bytes after the array are not part of it.
  std::memset(ZebNode1sMainDirectory, 'A', sizeof ZebNode1sMainDirectory);
  USERS_DAT users;
  users.Open();
  EXPECT_EQ(users.Users_Dat.OpenCloseFlag, 0);
  ASSERT_EQ(KeptErrors().size(), 1u);
  EXPECT_EQ(KeptErrors()[0].message, "Unable to open: " + std::string(81, 'A') + "\\MWORK\\USERS.DAT");
}

// --- Runs that end -------------------------------------------------------------

std::string ReadText(const fs::path& path) {
  const Bytes bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// What a program printed, its lines ended by \n alone: the Windows C
// runtime's standard streams are in text mode and end lines with \r\n.
std::string Lines(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// Calls of the default error routine, each made in a child of its own since
// the routine ends the process. `missing` is a record file whose directory
// does not exist.
struct ErrorRoutineCase {
  const char* name;
  void (*call)(const std::string& missing);
  std::string (*expected)(const std::string& missing);
};

std::string LongPath() { return "C:\\" + std::string(1500, 'L') + "\\USERS.DAT"; }

const ErrorRoutineCase kErrorRoutineCases[] = {
    {"a percent sign in the path",
     [](const std::string&) { ZebErrorRoutine("Unable to open: %s", "C:\\100%\\MWORK\\USERS.DAT"); },
     [](const std::string&) { return std::string("Unable to open: C:\\100%\\MWORK\\USERS.DAT"); }},
    {"a message longer than 1023 characters",
     [](const std::string&) { ZebErrorRoutine("Unable to open: %s", LongPath().c_str()); },
     [](const std::string&) { return "Unable to open: " + LongPath(); }},
    {"several arguments", [](const std::string&) { ZebErrorRoutine("%s:%d:%c", "x", 42, 'z'); },
     [](const std::string&) { return std::string("x:42:z"); }},
    {"a record file whose directory is missing",
     [](const std::string& missing) {
       USERS_DAT users;
       users.Users_Dat.Open(missing.c_str());
     },
     [](const std::string& missing) { return "Unable to open: " + AsciiUpper(missing); }},
};

std::FILE* g_marker = nullptr;
void WriteExitMarker() {
  if (g_marker != nullptr) {
    std::fputs("atexit", g_marker);
    std::fflush(g_marker);
  }
}

// args: case index, standard output's file, the marker file, `missing`.
// Runs the case with the library's own error routine (a fresh process has
// it installed) and standard output in the file; an exit handler writes the
// marker. 90: no output file; 91: the routine came back.
ZEB_CHILD_BODY(CallDefaultErrorRoutine) {
  const ErrorRoutineCase& c = kErrorRoutineCases[std::atoi(args.at(0).c_str())];
  if (std::freopen(args.at(1).c_str(), "wb", stdout) == nullptr) return 90;
  g_marker = std::fopen(args.at(2).c_str(), "wb");
  std::atexit(&WriteExitMarker);
  c.call(args.at(3));
  return 91;
}

TEST_F(ContextTest, DefaultErrorRoutinePrintsItsTextAsIsAndEndsTheRunWithOne) {
  TempDir out_dir("zeb-err");
  const std::string out = (out_dir.path() / "out").string();
  const std::string marker = (out_dir.path() / "marker").string();
  const std::string missing = node1_ + "/nodir/users.dat";
  for (std::size_t i = 0; i < std::size(kErrorRoutineCases); ++i) {
    const ErrorRoutineCase& c = kErrorRoutineCases[i];
    SCOPED_TRACE(c.name);
    Child child("CallDefaultErrorRoutine", {std::to_string(i), out, marker, missing});
    EXPECT_EQ(child.Join(), 1);
    EXPECT_EQ(ReadText(out), c.expected(missing));
    EXPECT_EQ(ReadText(marker), "atexit") << "the exit handlers did not run";
  }
}

// The end of a run is checked in a fresh run of this test program (the
// library's exit handler is registered once per process, so a forked copy of
// a process that has already called ZebInitialize would not show the order
// of a real run). The fresh run finds its board in these variables and ends
// by exit() or by returning from main.
constexpr const char* kScenarioOut = "ZEB_EXIT_SCENARIO_OUT";
constexpr const char* kScenarioNode1 = "ZEB_EXIT_SCENARIO_NODE1";
constexpr const char* kScenarioNode = "ZEB_EXIT_SCENARIO_NODE";
constexpr const char* kScenarioEnd = "ZEB_EXIT_SCENARIO_END";

// Runs after the library's exit handler (registered before ZebInitialize):
// what is still open, and do the standard streams and the caller's own
// stream still work?
std::FILE* g_plain = nullptr;
void ReportAfterLibraryExitHandler() {
  std::printf("\nlibrary-streams=%zu\n", zeb::test::OpenLayerStreams());
  std::string open;
  for (const GlobalObject& g : Globals()) {
    if (*g.open_close_flag != 0) open += std::string(" ") + g.name;
  }
  std::printf("flagged-open:%s\n", open.c_str());
  const bool plain_ok = std::fputs("plain-ok\n", g_plain) >= 0 && std::fflush(g_plain) == 0;
  std::printf("plain=%d\n", plain_ok ? 1 : 0);
  std::fputs("stderr-ok\n", stderr);
  std::printf("stdout-ok\n");
  std::fflush(stdout);
}

// The fresh run's part: a run that opens library streams of every kind,
// closes some itself and then ends.
void RunExitScenario() {
  const std::string out = std::getenv(kScenarioOut);
  SetDirectory(ZebNode1sMainDirectory, std::getenv(kScenarioNode1));
  SetDirectory(ZebNodesMainDirectory, std::getenv(kScenarioNode));
  std::atexit(&ReportAfterLibraryExitHandler);
  ZebInitialize();
  ZebDoors_Tmp.Open();
  ASSERT_TRUE(ZebDoors_Tmp.Read());
  g_plain = std::fopen((out + "/plain").c_str(), "wb");
  ASSERT_NE(g_plain, nullptr);
  // A library stream without an object, left open.
  ASSERT_NE(fsopen((out + "/extra.dat").c_str(), "r+b", kZebDenyNone), nullptr);
  // A library stream the caller closes itself.
  std::FILE* own = fsopen((out + "/mine.dat").c_str(), "r+b", kZebDenyNone);
  ASSERT_NE(own, nullptr);
  std::fclose(own);
  // An object's stream closed behind the object's back.
  std::fclose(ZebUsers_Spf.Users_Spf.File);
  if (std::string(std::getenv(kScenarioEnd)) == "exit") std::exit(0);
}

TEST(ContextExitTest, TheEndOfARunClosesLibraryStreamsOnceAndNeverTheStandardOnes) {
  if (std::getenv(kScenarioOut) != nullptr) {
    RunExitScenario();
    return;
  }
  for (const char* end : {"exit", "return"}) {
    SCOPED_TRACE(end);
    Board board(2);
    TempDir out_dir("zeb-exit");
    WriteFile(out_dir.path() / "extra.dat", Bytes(100, 1));
    WriteFile(out_dir.path() / "mine.dat", Bytes(100, 2));
    board.WriteUsers({zeb::test::UserRecord().Pattern(3)});
    const Bytes users = board.ReadUsers();

    zeb::test::RunResult run =
        zeb::test::Run({zeb::test::ThisProgram(), "--gtest_filter=ContextExitTest.*"},
                       {std::string(kScenarioOut) + "=" + out_dir.path().string(),
                        std::string(kScenarioNode1) + "=" + board.NodeArg(1),
                        std::string(kScenarioNode) + "=" + board.NodeArg(2), std::string(kScenarioEnd) + "=" + end});

    run.out = Lines(run.out);
    run.err = Lines(run.err);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nlibrary-streams=0\n"), std::string::npos) << run.out;
    // Every object is marked closed: those whose streams the handler closed,
    // and the one whose stream the caller closed behind its back.
    EXPECT_NE(run.out.find("flagged-open:\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("plain=1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("stdout-ok\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("stderr-ok\n"), std::string::npos) << run.err;
    EXPECT_EQ(ReadText(out_dir.path() / "plain"), "plain-ok\n");
    // The files the run held are intact.
    EXPECT_EQ(ReadFile(out_dir.path() / "extra.dat"), Bytes(100, 1));
    EXPECT_EQ(board.ReadUsers(), users);
  }
}

}  // namespace
}  // namespace zeb::test
