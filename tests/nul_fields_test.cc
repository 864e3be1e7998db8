// Text fields that fill their whole width without a NUL, as a damaged file
// or a foreign program leaves them, and directory globals filled to their
// last byte. The library must bound every use of such a field by its width:
// each case puts bytes right behind the field that would show in a result
// (a path, a match, a written record) if anything read on, and the suite
// also runs under AddressSanitizer, which catches a read past a global or a
// heap block. The records sit at the very end of their files.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zebapi.h>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/error_routine.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// Installs the message-keeping error routine and restores the library's
// globals afterwards.
class NulFields : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_routine_ = ZebErrorRoutine;
    ZebErrorRoutine = &KeepingErrorRoutine;
    ClearKeptErrors();
  }
  void TearDown() override {
    ZebErrorRoutine = saved_routine_;
    ZebNodesMainDirectory[0] = '\0';
    ZebNode1sMainDirectory[0] = '\0';
    IsShare = 0;
  }

 private:
  void (*saved_routine_)(const char*, ...) = nullptr;
};

// rankit copies the node's Node1sMainDirectory from SYSDAT2.DAT. A field of
// 81 characters gives 80 of them (all that node 1's directory can hold),
// never the reserved bytes behind it, and the path built from it is over
// the 80 characters a board path may have: the first shared open says so.
TEST_F(NulFields, RankitTakesNode1sDirectoryOnlyFromItsField) {
  TempDir dir("zn");
  const fs::path node = dir.path() / "node";
  fs::create_directories(node / "NWORK");
  WriteFile(node / "NWORK" / "DOORS.TMP", DoorsTmpRecord(1));
  std::string node1 = (dir.path() / "n1").string();
  node1 += std::string(80 - node1.size(), 'd');
  ASSERT_EQ(node1.size(), 80u);
  Bytes sysdat2 = SysDat2Record("");
  PutText(sysdat2, layout::kSysDat2Node1sMainDirectory, 81, node1 + "/");  // 81 bytes, no NUL
  PutText(sysdat2, layout::kSysDat2ReservedDataArea, 20, "\\OVERREAD");
  WriteFile(node / "SYSDAT2.DAT", sysdat2);
  const Bytes before = ReadFile(node / "SYSDAT2.DAT");

  const RunResult r = zeb::test::Run({ProgramPath(ZEB_RANKIT_PATH), node.string(), "5"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "Unable to open: " + AsciiUpper(node1) + "\\SYSDAT1.DAT");
  EXPECT_EQ(r.out.find("OVERREAD"), std::string::npos);
  EXPECT_EQ(ReadFile(node / "SYSDAT2.DAT"), before);
}

// Both directory globals filled to their 81st byte: every open of the file
// set reports the path built from exactly those 81 characters (refused, as
// it is over 80), and the set-up routines refuse without writing anything.
TEST_F(NulFields, DirectoryGlobalsFilledToTheLastByte) {
  TempDir dir("zn");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());  // the globals are relative paths: keep any stray file here
  std::memset(ZebNodesMainDirectory, 'r', sizeof ZebNodesMainDirectory);
  std::memset(ZebNode1sMainDirectory, 'q', sizeof ZebNode1sMainDirectory);
  const std::string node(81, 'R');
  const std::string node1(81, 'Q');

  struct Case {
    const char* what;
    void (*open)();
    std::string message;
  };
  const Case cases[] = {
      {"SYSDAT1", [] { ZebSysDat1_Dat.Open(); }, node1 + "\\SYSDAT1.DAT"},
      {"SYSDAT2", [] { ZebSysDat2_Dat.Open(); }, node + "\\SYSDAT2.DAT"},
      {"NODE", [] { ZebNode_Dat.Open(); }, node + "\\NODE.DAT"},
      {"USERS.DAT", [] { ZebUsers_Dat.Open(); }, node1 + "\\MWORK\\USERS.DAT"},
      {"USERS.IDX", [] { ZebUsers_Idx.Open(0); }, node1 + "\\MWORK\\USERS.IDX"},
      {"ALIAS.IDX", [] { ZebAlias_Idx.Open(1); }, node1 + "\\MWORK\\ALIAS.IDX"},
      {"USERS.SPM", [] { ZebUsers_Spm.Open(); }, node1 + "\\MWORK\\USERS.SPM"},
      {"USERS.SPF", [] { ZebUsers_Spf.Open(); }, node1 + "\\MWORK\\USERS.SPF"},
      {"MCONF", [] { ZebMconf_Dat.Open(); }, node1 + "\\MWORK\\MCONF.DAT"},
      {"NETWORK", [] { ZebNetwork_Dat.Open(); }, node1 + "\\MWORK\\NETWORK.DAT"},
      {"M0007.HDR", [] { ZebMnnnn_Hdr.Open(7); }, node1 + "\\MWORK\\M0007.HDR"},
      {"FAREA", [] { ZebFarea_Dat.Open(); }, node1 + "\\MWORK\\FAREA.DAT"},
      {"DOORS", [] { ZebDoors_Tmp.Open(); }, node + "\\NWORK\\DOORS.TMP"},
      {"WHOSON", [] { ZebWhoson_Dat.Open(); }, node1 + "\\MWORK\\WHOSON.DAT"},
      {"EVENTS", [] { ZebEvents_Dat.Open(); }, node + "\\NWORK\\EVENTS.DAT"},
      // The text file's path is used as built, not in capitals.
      {"M0007.TXT", [] { EXPECT_EQ(ZebOpenMnnnnTxt(7), nullptr); }, std::string(81, 'q') + "\\MWORK\\M0007.TXT"},
      {"SYSDAT1 set-up", [] { EXPECT_FALSE(ZebSysDat1_Dat.Initialize()); }, node1 + "\\SYSDAT1.DAT"},
  };
  for (const Case& c : cases) {
    ClearKeptErrors();
    c.open();
    ASSERT_EQ(KeptErrors().size(), 1u) << c.what;
    EXPECT_EQ(KeptErrors()[0].message, "Unable to open: " + c.message) << c.what;
  }
  // No room for the backslash it appends: refused before any open. And a
  // node cannot be numbered without a SYSDAT1.DAT (that "exists" nowhere).
  ClearKeptErrors();
  EXPECT_FALSE(ZebSysDat2_Dat.Initialize());
  EXPECT_FALSE(ZebNode_Dat.Initialize());
  EXPECT_TRUE(KeptErrors().empty());

  EXPECT_TRUE(fs::is_empty(dir.path()));
  fs::current_path(cwd);
}

// Chat moves characters through a record whose Name fills all 61 bytes:
// every write carries the record back as read, so the name stays byte for
// byte as it was, and no other record changes.
TEST_F(NulFields, ChatLeavesAFullNameAsItIs) {
  TempDir dir("zn");
  fs::create_directories(dir.path() / "MWORK");
  const fs::path whoson = dir.path() / "MWORK" / "WHOSON.DAT";
  Bytes file(3 * layout::kWhosonSize, 0);
  for (int n = 1; n <= 3; ++n) {
    const std::size_t base = static_cast<std::size_t>(RecordOffset(n, layout::kWhosonSize));
    PutText(file, base, 61, std::string(61, static_cast<char>('K' + n)));  // no NUL
    for (std::size_t i = 0; i < layout::kWhosonChatBufferSize; ++i) {
      file[base + layout::kWhosonChatBuffer + i] = static_cast<uint8_t>('a' + i % 26);
    }
    PutInt16(file, base + layout::kWhosonHead, 3);  // "abc" waits
    PutInt16(file, base + layout::kWhosonTail, 0);
  }
  WriteFile(whoson, file);
  const std::string node1 = dir.path().string() + "/";
  std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
  ZebCheckForShareExe();

  ZebWhoson_Dat.Open();
  ASSERT_EQ(ZebWhoson_Dat.Whoson_Dat.OpenCloseFlag, 1);
  EXPECT_EQ(ZebWhoson_Dat.kbhit(3), 1);
  EXPECT_EQ(ZebWhoson_Dat.getch(3), 'a');
  EXPECT_TRUE(ZebWhoson_Dat.putch(3, 'Z'));
  EXPECT_EQ(ZebWhoson_Dat.puts(3, "xy"), 2);
  EXPECT_EQ(ZebWhoson_Dat.getch(3), 'b');
  ZebWhoson_Dat.Close();

  const Bytes after = ReadFile(whoson);
  ASSERT_EQ(after.size(), file.size());
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 2 * layout::kWhosonSize, after.begin())) << "records 1 and 2";
  const std::size_t base = static_cast<std::size_t>(RecordOffset(3, layout::kWhosonSize));
  EXPECT_EQ(Slice(after, base, 61), Slice(file, base, 61)) << "the name of node 3";
  EXPECT_EQ(GetInt16(after, base + layout::kWhosonTail), 2);
  EXPECT_EQ(GetInt16(after, base + layout::kWhosonHead), 6);
  EXPECT_EQ(std::string(after.begin() + static_cast<std::ptrdiff_t>(base + layout::kWhosonChatBuffer + 3),
                        after.begin() + static_cast<std::ptrdiff_t>(base + layout::kWhosonChatBuffer + 6)),
            "Zxy");
}

// Header searches on records whose From, To, Subject, attached file name
// and date fill their fields: the searches go by number and hash only, and a
// header written back keeps every text byte (only the reserved area goes).
TEST_F(NulFields, HeaderTextFieldsWithoutNulsAreCarriedUnchanged) {
  TempDir dir("zn");
  fs::create_directories(dir.path() / "MWORK");
  const fs::path hdr = dir.path() / "MWORK" / "M0001.HDR";
  Bytes file(5 * 1024, 0);
  const struct {
    std::size_t offset;
    std::size_t width;
  } texts[] = {{0, 61}, {61, 61}, {122, 61}, {183, 81}, {264, 15}};
  for (int n = 1; n <= 5; ++n) {
    const std::size_t base = static_cast<std::size_t>(RecordOffset(n, 1024));
    for (const auto& t : texts)
      PutText(file, base + t.offset, t.width, std::string(t.width, static_cast<char>('A' + n)));
    PutInt32(file, base + 303, n * 10);                              // Number
    PutInt32(file, base + 315, 1000 + n % 2);                        // ToHash
    for (std::size_t i = 329; i < 1024; ++i) file[base + i] = 0x5A;  // reserved, not zero
  }
  WriteFile(hdr, file);
  const std::string node1 = dir.path().string() + "/";
  std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
  ZebCheckForShareExe();

  ZebMnnnn_Hdr.Open(1);
  EXPECT_EQ(ZebMnnnn_Hdr.Search(30), 3);
  EXPECT_EQ(ZebMnnnn_Hdr.GetNext(41), 5);
  EXPECT_EQ(ZebMnnnn_Hdr.GetYourNext(1000, 31), 4);
  ASSERT_TRUE(ZebMnnnn_Hdr.Read(5));
  EXPECT_EQ(strnlen(ZebMnnnn_Hdr.From(), 61), 61u);
  EXPECT_TRUE(ZebMnnnn_Hdr.Write(5));
  ZebMnnnn_Hdr.Close();

  Bytes expected = file;
  for (std::size_t i = 329; i < 1024; ++i) expected[RecordOffset(5, 1024) + i] = 0;
  EXPECT_EQ(ReadFile(hdr), expected);
}

// An index slot whose name fills all 61 bytes, in the table's last slot (the
// last record of the file), with letters in the record number behind it: a
// search for the first 60 characters must pass it by (the slot's name is
// one character longer) and find the real entry where the run wraps to slot
// 1; an insert and a rename along the same run do the same.
TEST_F(NulFields, IndexSlotFilledToItsWidthIsComparedWithinIt) {
  TempDir dir("zn");
  fs::create_directories(dir.path() / "MWORK");
  const fs::path idx = dir.path() / "MWORK" / "USERS.IDX";
  // Names of 60 characters whose runs start at slot 65521.
  std::vector<std::string> names;
  for (int i = 0; names.size() < 3; ++i) {
    const std::string digits = std::to_string(i);
    const std::string name = std::string(60 - digits.size(), 'N') + digits;
    if (ZebHashIt(name.c_str()) == 65520) names.push_back(name);
  }
  const std::string& key = names[0];
  Bytes slots(65 * 2, 0);
  PutText(slots, 0, 61, key);  // slot 1: the real entry
  PutInt32(slots, 61, 7);
  WriteFile(idx, slots);
  fs::resize_file(idx, 65521u * 65u);
  {
    std::fstream f(idx, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(65520 * 65);
    const std::string full = key + "X";  // 61 bytes, no NUL
    f.write(full.data(), 61);
    f.write("ABCD", 4);
  }
  const std::string node1 = dir.path().string() + "/";
  std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
  ZebCheckForShareExe();
  ZebUsers_Idx.Open(0);
  ZebAlias_Idx.Open(1);

  EXPECT_EQ(ZebUsers_Idx.Search(key.c_str()), 1);
  const int32_t record = ZebUsers_Idx.Users_Idx.Data.RecordNumber;  // a packed field: copied, not bound
  EXPECT_EQ(record, 7);
  EXPECT_EQ(ZebSearchIndices(key.c_str()), 7);
  // The next name of the same run goes past both, to slot 2.
  EXPECT_EQ(ZebUsers_Idx.Insert(names[1].c_str(), 8), 2);
  // A rename to another name of the same run passes the full slot by too
  // and rewrites the entry's own slot; the full slot stays untouched.
  EXPECT_NE(ZebUsers_Idx.Replace(key.c_str(), names[2].c_str()), 0);
  EXPECT_EQ(ZebSearchIndices(key.c_str()), 0xFFFF);
  EXPECT_EQ(ZebSearchIndices(names[1].c_str()), 8);
  EXPECT_EQ(ZebSearchIndices(names[2].c_str()), 7);
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();

  const Bytes after = ReadFile(idx);
  ASSERT_EQ(after.size(), 65521u * 65u);
  EXPECT_EQ(std::string(after.end() - 65, after.end()), key + "XABCD");
}

}  // namespace
}  // namespace zeb::test
