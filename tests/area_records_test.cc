// Conference, file-area, network and event records: record access by
// number, writes that clear the reserved area and nothing else, accessors
// against the documented offsets, and the open of a node's events file.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/directory_globals.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// What each record file is, from its documented layout.
struct Mconf {
  using Class = MCONF_DAT;
  static constexpr std::size_t kSize = 1024;
  // The offset at which the reserved area starts, not its length: bytes 0 to 62 are written as
  // they are, 63 to 1023 as zero.
  static constexpr std::size_t kReserved = 63;
  // Both directories are passed to every Path so that the typed test can call them alike; this
  // file belongs to node 1.
  static fs::path Path(const fs::path& node1, const fs::path&) { return node1 / "MWORK" / "MCONF.DAT"; }
  static auto& File(Class& c) { return c.Mconf_Dat; }
  static void Open(Class& c) { c.Open(); }
};
struct Farea {
  using Class = FAREA_DAT;
  static constexpr std::size_t kSize = 4096;
  // Follows the last flag byte, 1271, so only bytes 1272 to 4095 are cleared.
  static constexpr std::size_t kReserved = 1272;
  static fs::path Path(const fs::path& node1, const fs::path&) { return node1 / "MWORK" / "FAREA.DAT"; }
  static auto& File(Class& c) { return c.Farea_Dat; }
  static void Open(Class& c) { c.Open(); }
};
struct Network {
  using Class = NETWORK_DAT;
  static constexpr std::size_t kSize = 256;
  // The name field fills bytes 0 to 40; everything after it is reserved.
  static constexpr std::size_t kReserved = 41;
  static fs::path Path(const fs::path& node1, const fs::path&) { return node1 / "MWORK" / "NETWORK.DAT"; }
  static auto& File(Class& c) { return c.Network_Dat; }
  static void Open(Class& c) { c.Open(); }
};
struct Events {
  using Class = EVENTS_DAT;
  static constexpr std::size_t kSize = 256;
  static constexpr std::size_t kReserved = 22;
  // The one file of the four that lies under the node's own directory, which is why SetUp uses two
  // different nodes.
  static fs::path Path(const fs::path&, const fs::path& node) { return node / "NWORK" / "EVENTS.DAT"; }
  static auto& File(Class& c) { return c.Events_Dat; }
  static void Open(Class& c) { c.Open(); }
};

class AreaRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeBoardDirectories(node1_, {node2_});
    // The record classes find their files through these globals, so they must be set before any
    // Open.
    SetDirectory(ZebNode1sMainDirectory, node1_.string());
    SetDirectory(ZebNodesMainDirectory, node2_.string());
    ASSERT_EQ(ZebCheckForShareExe(), 1);
  }
  // A global of the library, set back so that the next test does not start with this one's state.
  void TearDown() override { IsShare = 0; }

  // Declared first because members are initialised in order and the two paths below are built from
  // it.
  TempDir root_{"zeb-area"};
  fs::path node1_ = root_.path() / "node1";
  fs::path node2_ = root_.path() / "node2";
};

template <typename R>
class AreaRecordFileTest : public AreaRecordsTest {};

using RecordFiles = ::testing::Types<Mconf, Farea, Network, Events>;
TYPED_TEST_SUITE(AreaRecordFileTest, RecordFiles);

// Two records of distinct non-zero bytes.
Bytes TwoRecords(std::size_t size) {
  Bytes file(2 * size);
  // The values run from 1 to 251, so a cleared byte always shows. 251 divides none of the record
  // sizes, so the two records differ: with 256 bytes, record 2 starts with 1 + 256 % 251 = 6.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(1 + i % 251);
  return file;
}

TYPED_TEST(AreaRecordFileTest, RecordsByNumberAndWritesThatClearOnlyTheReservedArea) {
  using R = TypeParam;
  const std::size_t size = R::kSize;
  const fs::path path = R::Path(this->node1_, this->node2_);
  const Bytes original = TwoRecords(size);
  WriteFile(path, original);

  typename R::Class records;
  auto& file = R::File(records);
  R::Open(records);
  ASSERT_EQ(file.OpenCloseFlag, 1);
  EXPECT_EQ(records.Length(), 2);
  ASSERT_TRUE(records.Read(2));
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&file.Data), reinterpret_cast<uint8_t*>(&file.Data) + size),
            RecordOf(original, size, 2));
  EXPECT_FALSE(records.Read(3));  // past the end: Data keeps record 2
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&file.Data), reinterpret_cast<uint8_t*>(&file.Data) + size),
            RecordOf(original, size, 2));

  // Every bit set: the flags go to the file as set, the reserved area as 0.
  std::memset(&file.Data, 0xFF, size);
  // Writing record 4 of a file that holds 2 also covers growth: record 3 must come into being as
  // zeros, and the first two must stay as they were.
  ASSERT_TRUE(records.WriteClose(4));
  EXPECT_EQ(file.OpenCloseFlag, 0);
  Bytes expected = original;
  expected.resize(4 * size, 0);
  // Record 4 starts at 3 * size. For MCONF.DAT, bytes 3072 to 3134 are 0xFF and the rest of the
  // record is zero.
  std::fill(expected.begin() + 3 * size, expected.begin() + 3 * size + R::kReserved, 0xFF);
  const Bytes written = ReadFile(path);
  EXPECT_EQ(written, expected) << FormatOffsets(DiffOffsets(written, expected));
  // Points into the live buffer, so the last check sees what ClearIt does to it.
  const auto* data = reinterpret_cast<const uint8_t*>(&file.Data);
  EXPECT_EQ(Bytes(data, data + size), RecordOf(expected, size, 4));  // the buffer as written

  // A record read and written back unchanged leaves the file as it was
  // once its reserved area is clear.
  ASSERT_TRUE(records.OpenReadClose(4));
  ASSERT_TRUE(records.OpenWriteClose(4));
  EXPECT_EQ(ReadFile(path), expected);
  records.ClearIt();
  EXPECT_EQ(Bytes(data, data + size), Bytes(size, 0));
}

TEST_F(AreaRecordsTest, ConferenceAccessorsUseTheDocumentedBytes) {
  MCONF_DAT conference;
  conference.Open();
  // Longer than the field on purpose: 40 characters and a terminating zero are expected in its 41
  // bytes.
  conference.Name("Local chatter, a name longer than forty characters");
  conference.ReadSecurityLevel(10);
  conference.PostSecurityLevel(-20);
  conference.CullerNumberOfDaysToSave(30);
  // Four different bytes, so a wrong byte order would show.
  conference.HighestMessageNumber(0x01020304);
  conference.Network(1, 1);
  conference.Network(16, 1);
  conference.Network(0, 1);   // no such network
  conference.Network(17, 1);  // no such network
  conference.Flag(0, 1);
  conference.Flag(79, 1);
  conference.Flag(80, 1);
  conference.Flag(-1, 1);
  ASSERT_TRUE(conference.WriteClose(1));
  Bytes want(1024, 0);
  PutText(want, 0, 41, std::string("Local chatter, a name longer than forty characters").substr(0, 40));
  PutInt16(want, 41, 10);
  PutInt16(want, 43, -20);
  PutInt16(want, 45, 30);
  PutInt32(want, 47, 0x01020304);
  // Networks count from 1: network n is bit (n - 1) % 8 of byte 51 + (n - 1) / 8, so 1 sets 0x01
  // in byte 51 and 16 sets 0x80 in byte 52. The calls with 0 and 17 must leave no trace.
  want[51] = 0x01;
  want[52] = 0x80;
  // Flags count from 0: flag 79 is bit 7 of byte 53 + 79 / 8 = 62. Flag 80 would fall into the
  // reserved area and -1 into the networks; neither may change a byte.
  want[53] = 0x01;
  want[62] = 0x80;
  const Bytes got = ReadFile(node1_ / "MWORK" / "MCONF.DAT");
  EXPECT_EQ(got, want) << FormatOffsets(DiffOffsets(got, want));
  EXPECT_EQ(conference.Network(16), 1);
  EXPECT_EQ(conference.Network(15), 0);
  EXPECT_EQ(conference.Network(17), 0);
  EXPECT_EQ(conference.Flag(79), 1);
  EXPECT_EQ(conference.Flag(80), 0);
  EXPECT_EQ(conference.NetworkPtr()[1], 0x80);
}

TEST_F(AreaRecordsTest, FileAreaAccessorsUseTheDocumentedBytes) {
  FAREA_DAT area;
  area.Open();
  area.Name("Uploads");
  area.FileAreaPath("C:\\FILES\\UP");
  area.FileAreaUploadPath("C:\\FILES\\NEW");
  area.FileAreaFileList("C:\\FILES\\UP.LST");
  area.FileAreaUploadList("C:\\FILES\\NEW.LST");
  area.FileAreaIndexFile("C:\\FILES\\UP.IDX");
  // The first and last of the ten additional paths, then one past them, which must be ignored.
  area.AdditionalFileAreaPaths(0, "D:\\MORE0");
  area.AdditionalFileAreaPaths(9, "D:\\MORE9");
  area.AdditionalFileAreaPaths(10, "D:\\NOWHERE");
  area.SecurityLevel(5);
  area.ViewSecurityLevel(6);
  area.SortType(7);
  area.Flag(0, 1);
  area.Flag(79, 1);
  ASSERT_TRUE(area.WriteClose(2));
  Bytes want(4096, 0);
  PutText(want, 0, 41, "Uploads");
  PutText(want, 41, 81, "C:\\FILES\\UP");
  PutText(want, 122, 81, "C:\\FILES\\NEW");
  PutText(want, 203, 81, "C:\\FILES\\UP.LST");
  PutText(want, 284, 81, "C:\\FILES\\NEW.LST");
  PutText(want, 365, 81, "C:\\FILES\\UP.IDX");
  PutText(want, 446, 81, "D:\\MORE0");
  // Path 9 starts at 446 + 9 * 81 = 1175 and ends just before byte 1256, where the security level
  // begins.
  PutText(want, 446 + 9 * 81, 81, "D:\\MORE9");
  PutInt16(want, 1256, 5);
  PutInt16(want, 1258, 6);
  PutInt16(want, 1260, 7);
  want[1262] = 0x01;
  want[1271] = 0x80;
  const Bytes file = ReadFile(node1_ / "MWORK" / "FAREA.DAT");
  // Record 2 is the first one written, so the file must hold an empty record 1 before it.
  ASSERT_EQ(file.size(), 2 * 4096u);
  const Bytes got = RecordOf(file, 4096, 2);
  EXPECT_EQ(got, want) << FormatOffsets(DiffOffsets(got, want));
  EXPECT_STREQ(area.AdditionalFileAreaPaths(9), "D:\\MORE9");
  // An index outside 0 to 9 reads as a null pointer, not as an empty string.
  EXPECT_EQ(area.AdditionalFileAreaPaths(10), nullptr);
  EXPECT_EQ(area.AdditionalFileAreaPaths(-1), nullptr);
}

TEST_F(AreaRecordsTest, NetworkAndEventAccessorsUseTheDocumentedBytes) {
  NETWORK_DAT network;
  network.Open();
  network.Name("FidoNet");
  ASSERT_TRUE(network.WriteClose(1));
  Bytes want_network(256, 0);
  PutText(want_network, 0, 41, "FidoNet");
  EXPECT_EQ(ReadFile(node1_ / "MWORK" / "NETWORK.DAT"), want_network);

  EVENTS_DAT events;
  events.Open();
  events.Time("23:30");
  events.File("NIGHTLY.BAT");
  events.Day(6);
  events.Flag(0, 1);
  events.Flag(7, 1);
  events.Flag(8, 1);  // the record has 8 flag bits
  ASSERT_TRUE(events.WriteClose(1));
  Bytes want_event(256, 0);
  PutText(want_event, 0, 6, "23:30");
  PutText(want_event, 6, 13, "NIGHTLY.BAT");
  PutInt16(want_event, 19, 6);
  // Flags 0 and 7 are the lowest and highest bit of the one flag byte: 0x01 + 0x80. Flag 8 would
  // go into the next byte, which must stay zero.
  want_event[21] = 0x81;
  const Bytes got = ReadFile(node2_ / "NWORK" / "EVENTS.DAT");
  EXPECT_EQ(got, want_event) << FormatOffsets(DiffOffsets(got, want_event));
  EXPECT_EQ(events.Flag(8), 0);
}

TEST_F(AreaRecordsTest, EventsFileIsOpenedByNameUnderTheNodesNwork) {
  const std::string node = node2_.string();
  struct Case {
    std::string directory;
    const char* name;  // null: the default
    const char* file;
  };
  // The node's directory may be given with or without a backslash at its end; both must lead to
  // the same path, with the default name and with a given one.
  const std::vector<Case> cases = {
      {node, nullptr, "EVENTS.DAT"},
      {node + "\\", nullptr, "EVENTS.DAT"},
      {node, "WEEKEND.DAT", "WEEKEND.DAT"},
      {node + "\\", "WEEKEND.DAT", "WEEKEND.DAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory + " " + c.file);
    SetDirectory(ZebNodesMainDirectory, c.directory);
    EVENTS_DAT events;
    if (c.name == nullptr) {
      events.Open();
    } else {
      events.Open(c.name);
    }
    ASSERT_EQ(events.Events_Dat.OpenCloseFlag, 1);
    // The name is kept in upper case, with exactly one backslash before NWORK in either form of
    // the directory.
    EXPECT_EQ(std::string(events.Events_Dat.FileName), AsciiUpper(node + "\\NWORK\\" + c.file));
    // Opening a file that does not exist creates it, without records.
    EXPECT_TRUE(fs::exists(node2_ / "NWORK" / c.file));
    EXPECT_EQ(events.Length(), 0);
  }
  // The compound operations take the file name too.
  EVENTS_DAT weekend;
  weekend.Open("WEEKEND.DAT");
  weekend.Day(3);
  ASSERT_TRUE(weekend.WriteClose(2));
  EVENTS_DAT reader;
  ASSERT_TRUE(reader.OpenReadClose(2, "WEEKEND.DAT"));
  EXPECT_EQ(reader.Day(), 3);
  // Without a name the default file is read, so the record written to WEEKEND.DAT must not be
  // found.
  EXPECT_FALSE(reader.OpenReadClose(1));  // EVENTS.DAT is still empty
}

}  // namespace
}  // namespace zeb::test
