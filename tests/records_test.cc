// Bit fields, text fields and the node link, door and user records: every
// accessor is checked against the bytes of a file built from the documented
// offsets, so a field the library puts in the wrong place shows up.
#include <zebapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/board_fixture.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// Writes each byte as two lowercase digits and a space, so {0xFF, 0x03} becomes "ff 03 ".
// Comparing these strings makes a failed check print the bytes readably.
std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
    text += ' ';
  }
  return text;
}

// --- Bit fields ------------------------------------------------------------------

// The documented numbering, written out independently of the library.
bool ModelBit(const Bytes& bits, int n) { return (bits[n / 8] >> (n % 8)) & 1; }
// Changes bit n and keeps the other seven of its byte. For n = 10 the byte is 1 and the mask 0x04.
// The arithmetic is done in int, so the result is cast back to one byte.
void ModelSet(Bytes& bits, int n, bool value) {
  if (value) {
    bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] | (1u << (n % 8)));
  } else {
    bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] & ~(1u << (n % 8)));
  }
}

// Runs ZeroBits over a table of starts and lengths and compares the whole buffer with the model.
// `first` is a bit number, while `bytes` is the size of the whole field in bytes, not a count of
// what to clear.
TEST(BitFieldTest, ZeroBitsClearsFromFirstToTheEndOfTheField) {
  struct Case {
    int16_t first;
    int16_t bytes;
  };
  // Two guard bytes after the ten of a BitFields array.
  const Case cases[] = {{10, 10}, {80, 10}, {81, 10}, {0, 10}, {8, 10}, {79, 10}, {3, 1},
                        {7, 1},   {8, 1},   {0, 0},   {5, 0},  {-5, 2}, {15, 2},  {16, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("ZeroBits(bits, " + std::to_string(c.first) + ", " + std::to_string(c.bytes) + ")");
    Bytes bits(12, 0xFF);
    ZeroBits(bits.data(), c.first, c.bytes);
    Bytes expected(12, 0xFF);
    // The cleared bits run from `first` to bytes * 8 - 1. {3, 1} clears bits 3 to 7 and leaves
    // 0x07 in byte 0; {15, 2} clears bit 15 alone. A negative start counts as 0, and a start at or
    // past the end, such as {80, 10}, clears nothing.
    for (int n = std::max<int>(c.first, 0); n < c.bytes * 8; ++n) ModelSet(expected, n, false);
    EXPECT_EQ(Hex(bits), Hex(expected));
  }
  // The case every user record write relies on, spelled out.
  Bytes bits(10, 0xFF);
  ZeroBits(bits.data(), 10, 10);
  // Bits 8 and 9 survive as 0x03 in byte 1; bits 10 to 79 are gone.
  EXPECT_EQ(Hex(bits), Hex(Bytes{0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BitFieldTest, ZeroFieldClearsExactlyItsBytes) {
  for (int16_t bytes : {0, 1, 7, 556}) {
    SCOPED_TRACE(bytes);
    Bytes field(600, 0xAB);
    // Starting three bytes in leaves guard bytes on both sides: the longest field covers bytes 3
    // to 558 of the 600.
    ZeroField(field.data() + 3, bytes);
    for (std::size_t i = 0; i < field.size(); ++i) {
      const bool cleared = i >= 3 && i < 3u + static_cast<std::size_t>(bytes);
      ASSERT_EQ(field[i], cleared ? 0 : 0xAB) << "byte " << i;
    }
  }
}

TEST(BitFieldTest, GetBitReadsEveryBitOfAnIrregularPattern) {
  const Bytes bits = {0x01, 0x80, 0x5A, 0xA5, 0xFF, 0x00, 0x3C, 0xC3, 0x10, 0x08};
  for (int16_t n = 0; n < 80; ++n) {
    // A getter result counts as set when it is nonzero; the exact value is not fixed here.
    EXPECT_EQ(GetBit(bits.data(), n) != 0, ModelBit(bits, n)) << "bit " << n;
  }
}

TEST(BitFieldTest, EachBitLivesInByteNOverEightUnderOneShiftedByNModEight) {
  // Takes each of the 80 bits in turn through SetBit, ResetBit and ModifyBit. The set cases begin
  // with all bits clear and the reset cases with all bits set, so a change to a neighbouring bit
  // shows in the comparison.
  for (int16_t n = 0; n < 80; ++n) {
    SCOPED_TRACE(n);
    Bytes expected_set(10, 0);
    ModelSet(expected_set, n, true);
    Bytes expected_reset(10, 0xFF);
    ModelSet(expected_reset, n, false);

    Bytes bits(10, 0);
    SetBit(bits.data(), n);
    EXPECT_EQ(bits, expected_set);
    EXPECT_NE(GetBit(bits.data(), n), 0);
    // Reads the other 79 bits back through GetBit, so the getter is also checked for not picking
    // up a neighbour.
    for (int16_t other = 0; other < 80; ++other) {
      if (other != n) {
        ASSERT_EQ(GetBit(bits.data(), other), 0) << other;
      }
    }
    SetBit(bits.data(), n);  // setting twice keeps it set
    EXPECT_EQ(bits, expected_set);

    bits.assign(10, 0xFF);
    ResetBit(bits.data(), n);
    EXPECT_EQ(bits, expected_reset);
    EXPECT_EQ(GetBit(bits.data(), n), 0);

    // Any nonzero value must set the bit. 2 would fail if only the lowest bit of the value were
    // tested, and 0x100 if only its low byte were.
    for (int16_t value : {1, 2, -1, 0x100}) {
      bits.assign(10, 0);
      ModifyBit(bits.data(), n, value);
      EXPECT_EQ(bits, expected_set) << "value " << value;
    }
    bits.assign(10, 0xFF);
    ModifyBit(bits.data(), n, 0);
    EXPECT_EQ(bits, expected_reset);
  }
}

// --- Text fields ------------------------------------------------------------------

TEST(StoreTextTest, CutsToWidthLessOneAndZeroFillsTheRest) {
  struct Case {
    std::size_t width;
    const char* text;
    std::string expected;  // the whole field
  };
  // The table below keeps only the c_str() pointer, so this string has to outlive the loop that
  // uses the table.
  const std::string long_text(100, 'n');
  const Case cases[] = {
      {5, "abc", std::string("abc\0\0", 5)},
      {5, "abcd", std::string("abcd\0", 5)},
      {5, "abcde", std::string("abcd\0", 5)},
      {5, "abcdefghij", std::string("abcd\0", 5)},
      {5, "", std::string(5, '\0')},
      {5, nullptr, std::string(5, '\0')},
      {1, "abc", std::string(1, '\0')},
      {61, "x", "x" + std::string(60, '\0')},
      {61, long_text.c_str(), std::string(60, 'n') + std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    // The null case needs its own label because a std::string must not be built from a null
    // pointer. Long texts are cut to 12 characters to keep the trace short.
    SCOPED_TRACE(std::to_string(c.width) + " \"" + (c.text ? std::string(c.text).substr(0, 12) : "null") + "\"");
    // The field, then four guard bytes.
    std::vector<char> field(c.width + 4, static_cast<char>(0xEE));
    ZebStoreText(field.data(), c.width, c.text);
    // Building the string with an explicit length brings the zero bytes into the comparison; a
    // plain C string compare would stop at the first one and miss leftovers after it.
    EXPECT_EQ(std::string(field.data(), c.width), c.expected);
    for (std::size_t i = c.width; i < field.size(); ++i) {
      ASSERT_EQ(field[i], static_cast<char>(0xEE)) << "wrote past the field at " << i;
    }
  }
}

// --- Record files on a board ----------------------------------------------------------

// Offsets from the documented layouts.
namespace users {
// Two bytes holding one bit for each of networks 1 to 16; the ten bytes of bit fields follow
// directly.
constexpr std::size_t kNetworkFlags = 456;
constexpr std::size_t kBitFields = 458;
constexpr std::size_t kReserved = 468;
constexpr std::size_t kReservedSize = 556;
}  // namespace users
namespace doors {
// Follows directly on the last four-byte door field, which starts at 28.
constexpr std::size_t kBitFields = 32;
}  // namespace doors

// What USERS_DAT::Write puts in the file for a buffer holding `record`:
// spare bits 10-79 and the reserved area cleared, everything else kept.
Bytes AsUsersWriteLeavesIt(Bytes record) {
  // Byte 1 of the bit fields holds bits 8 to 15; the mask 0x03 keeps bits 8 and 9, the last two
  // user flags. The eight bytes after it hold bits 16 to 79 and go entirely. The record is taken
  // by value, so the caller's copy stays as it was.
  record[users::kBitFields + 1] &= 0x03;
  std::fill(record.begin() + users::kBitFields + 2, record.begin() + users::kBitFields + 10, 0);
  std::fill(record.begin() + users::kReserved, record.end(), 0);
  return record;
}

// Copies the raw memory of a record buffer so it can be compared byte by byte with file contents.
// `size` must not exceed the object behind `data`.
Bytes BufferBytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return Bytes(p, p + size);
}

// Overwrites bytes in the middle of an existing file. Opening for both in and out keeps the rest
// of the contents and fails if the file is missing. A failed ASSERT here leaves only this helper;
// the calling test goes on with the failure recorded.
void PutRecord(const fs::path& path, std::uint64_t offset, const Bytes& record) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open()) << path;
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  ASSERT_TRUE(file.good());
}

// Points the library's two directory globals at a temporary two-node board: node 1's directory for
// the shared user file and node 2's for the node's own files. That is why the tests below look at
// DoorsTmp(2) and SysDat2(2).
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The memcpy calls below copy the text without a terminator, so the zeros laid down first are
    // what ends it.
    std::memset(ZebNode1sMainDirectory, 0, sizeof ZebNode1sMainDirectory);
    std::memset(ZebNodesMainDirectory, 0, sizeof ZebNodesMainDirectory);
    const std::string node1 = board_.NodeArg(1);
    const std::string node2 = board_.NodeArg(2);
    ASSERT_LE(node1.size(), 80u);
    std::memcpy(ZebNode1sMainDirectory, node1.data(), node1.size());
    std::memcpy(ZebNodesMainDirectory, node2.data(), node2.size());
  }
  void TearDown() override {
    // The globals outlive the test, so they are emptied here; otherwise the next test could still
    // see the directories of this board.
    std::memset(ZebNode1sMainDirectory, 0, sizeof ZebNode1sMainDirectory);
    std::memset(ZebNodesMainDirectory, 0, sizeof ZebNodesMainDirectory);
  }

  Board board_{2};
};

TEST_F(RecordsTest, UsersWriteClearsTheSpareBitsAndTheReservedAreaOnly) {
  UserRecord user;
  // The order matters: the two fills go over the pattern, so the areas that Write must clear start
  // as all ones and the clearing cannot go unnoticed.
  user.Pattern(11).Fill(users::kBitFields, 10, 0xFF).Fill(users::kReserved, users::kReservedSize, 0xFF);
  const UserRecord other = UserRecord().Pattern(29);
  board_.WriteUsers({other, other, user});
  const Bytes before = board_.ReadUsers();

  USERS_DAT file;
  ASSERT_TRUE(file.OpenRead(3));
  // No setter runs between the read and this write, so any difference in the file comes from Write
  // itself.
  ASSERT_TRUE(file.Write(3));
  file.Close();

  const Bytes expected_record = AsUsersWriteLeavesIt(user.bytes());
  const Bytes after = board_.ReadUsers();
  ASSERT_EQ(after.size(), before.size());
  const Bytes written = zeb::test::RecordOf(after, layout::kUsersSize, 3);
  EXPECT_EQ(Hex(zeb::test::Slice(written, users::kBitFields, 10)), Hex(Bytes{0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(zeb::test::Slice(written, users::kReserved, users::kReservedSize), Bytes(users::kReservedSize, 0));
  EXPECT_EQ(zeb::test::FormatOffsets(zeb::test::DiffOffsets(written, expected_record)), "none");
  // Users 1 and 2 untouched.
  EXPECT_EQ(zeb::test::FormatOffsets(zeb::test::DiffOffsets(zeb::test::Slice(after, 0, 2 * layout::kUsersSize),
                                                            zeb::test::Slice(before, 0, 2 * layout::kUsersSize))),
            "none");
  // The buffer shows what went to the file.
  EXPECT_EQ(zeb::test::FormatOffsets(
                zeb::test::DiffOffsets(BufferBytes(&file.Users_Dat.Data, layout::kUsersSize), expected_record)),
            "none");
}

// Record number 65535 has the same 16 bits as -1. Widened with its sign it would give a negative
// offset; widened without it, the record starts at 65534 times the record size.
TEST_F(RecordsTest, UsersRecordNumbersAreWidenedWithoutSign) {
  // A sparse file of 65535 users; only the last one is written.
  const fs::path path = board_.UsersDat();
  // resize_file needs a file that exists, so an empty one is made first. The bytes it adds read as
  // zeros.
  WriteFile(path, Bytes{});
  fs::resize_file(path, 65535ull * layout::kUsersSize);
  const UserRecord last = UserRecord().Pattern(77).Name("The Last User");
  PutRecord(path, 65534ull * layout::kUsersSize, last.bytes());

  USERS_DAT file;
  file.Open();
  EXPECT_EQ(file.Length(), 65535);
  ASSERT_TRUE(file.Read(65535));
  EXPECT_EQ(zeb::test::FormatOffsets(
                zeb::test::DiffOffsets(BufferBytes(&file.Users_Dat.Data, layout::kUsersSize), last.bytes())),
            "none");
  EXPECT_STREQ(file.Name(), "The Last User");

  file.SecurityLevel(321);
  ASSERT_TRUE(file.Write(65535));
  file.Close();
  // An unchanged size shows that the write replaced the last record and did not add one after it.
  EXPECT_EQ(fs::file_size(path), 65535ull * layout::kUsersSize);
  std::ifstream in(path, std::ios::binary);
  // Reads back just the last record instead of loading the whole large file.
  in.seekg(static_cast<std::streamoff>(65534ull * layout::kUsersSize));
  Bytes record(layout::kUsersSize);
  in.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(record.size()));
  Bytes expected = last.bytes();
  // The expected record takes the new level first and then the clearing that a write does on top
  // of it.
  PutInt16(expected, layout::kUsersSecurityLevel, 321);
  EXPECT_EQ(zeb::test::FormatOffsets(zeb::test::DiffOffsets(record, AsUsersWriteLeavesIt(expected))), "none");
}

// Both files get more than one record, each with its own contents, so reading or writing any
// record but the first gives a wrong value. The door records carry 1111, 2222 and 3333 with times
// of 111, 222 and 333.
TEST_F(RecordsTest, DoorAndNodeLinkRecordsAreAlwaysRecordOne) {
  Bytes doors;
  for (int32_t user : {1111, 2222, 3333}) {
    Bytes record = zeb::test::DoorsTmpRecord(user);
    PutInt16(record, layout::kDoorsTimeLeftAtLogon, static_cast<int16_t>(user / 10));
    doors.insert(doors.end(), record.begin(), record.end());
  }
  WriteFile(board_.DoorsTmp(2), doors);
  Bytes sysdat2 = zeb::test::SysDat2Record("C:\\FIRST");
  const Bytes second = zeb::test::SysDat2Record("C:\\SECOND");
  sysdat2.insert(sysdat2.end(), second.begin(), second.end());
  WriteFile(board_.SysDat2(2), sysdat2);

  DOORS_TMP door;
  ASSERT_TRUE(door.OpenReadClose());
  // The flag is back to 0 once the file is closed, yet the getters below still work, because they
  // read the record kept in the object.
  EXPECT_EQ(door.Doors_Tmp.OpenCloseFlag, 0);
  EXPECT_EQ(door.UserRecordNumber(), 1111);
  EXPECT_EQ(door.TimeLeftAtLogon(), 111);

  SYSDAT2_DAT link;
  ASSERT_TRUE(link.OpenReadClose());
  EXPECT_EQ(link.SysDat2_Dat.OpenCloseFlag, 0);
  EXPECT_STREQ(link.Node1sMainDirectory(), "C:\\FIRST");

  // Their writes go to record 1 too.
  door.UserRecordNumber(4444);
  // Writes back the record read earlier, with only the user number changed. The comparison covers
  // the whole file, so records 2 and 3 must come through unchanged as well.
  ASSERT_TRUE(door.OpenWriteClose());
  Bytes expected_doors = doors;
  PutInt32(expected_doors, layout::kDoorsUserRecordNumber, 4444);
  EXPECT_EQ(ReadFile(board_.DoorsTmp(2)), expected_doors);

  link.Node1sMainDirectory("D:\\OTHER");
  ASSERT_TRUE(link.OpenWriteClose());
  Bytes expected_link = sysdat2;
  PutText(expected_link, layout::kSysDat2Node1sMainDirectory, layout::kSysDat2Node1sMainDirectoryWidth, "D:\\OTHER");
  EXPECT_EQ(ReadFile(board_.SysDat2(2)), expected_link);
}

TEST_F(RecordsTest, NodeLinkWriteClearsItsReservedArea) {
  Bytes record = zeb::test::SysDat2Record("C:\\BBS\\");
  // Starts from the helper's record with its reserved area turned to 0xFF. After one read and
  // write the file must equal the helper's plain record again, which also shows that the directory
  // text was kept.
  std::fill(record.begin() + layout::kSysDat2ReservedDataArea, record.end(), 0xFF);
  WriteFile(board_.SysDat2(2), record);
  SYSDAT2_DAT link;
  ASSERT_TRUE(link.OpenRead());
  ASSERT_TRUE(link.WriteClose());
  EXPECT_EQ(ReadFile(board_.SysDat2(2)), zeb::test::SysDat2Record("C:\\BBS\\"));
}

// --- Accessors of USERS_DAT and DOORS_TMP --------------------------------------------------

template <typename C>
struct IntField {
  const char* name;
  // Getter and setter are overloads of one name, held as member pointers so that a loop can run
  // over a table of fields.
  int16_t (C::*get)() const;
  void (C::*set)(int16_t);
  // A byte offset in the record for ordinary fields. In the flag tables it is the bit number
  // instead.
  std::size_t offset;
};
template <typename C>
struct LongField {
  const char* name;
  int32_t (C::*get)() const;
  void (C::*set)(int32_t);
  std::size_t offset;
};
struct TextField {
  const char* name;
  const char* (USERS_DAT::*get)() const;
  void (USERS_DAT::*set)(const char*);
  std::size_t offset;
  // Size of the field including its terminating zero, so the longest text it takes is width - 1
  // characters.
  std::size_t width;
};

// The name alone stands for both the getter and the setter, so each static_cast picks the overload
// with the wanted signature. #F turns the same name into the label shown in failures, which keeps
// label and accessor from drifting apart.
#define ZEB_INT(C, F, offset) \
  IntField<C> { #F, static_cast < int16_t (C::*)() const>(&C::F), static_cast < void (C::*)(int16_t)>(&C::F), offset }
#define ZEB_LONG(C, F, offset) \
  LongField<C> { #F, static_cast < int32_t (C::*)() const>(&C::F), static_cast < void (C::*)(int32_t)>(&C::F), offset }
#define ZEB_TEXT(F, offset, width)                                                    \
  TextField {                                                                         \
#F, static_cast < const char* (USERS_DAT::*)() const>(&USERS_DAT::F),             \
        static_cast < void (USERS_DAT::*)(const char*)>(&USERS_DAT::F), offset, width \
  }

// Two-byte fields between the texts and the four-byte counters. The step from 420 to 424 is
// intended: bytes 422 and 423 have no accessor in this table, but the setter test still compares
// them as part of the whole record.
const std::vector<IntField<USERS_DAT>>& UsersInts() {
  static const std::vector<IntField<USERS_DAT>> fields = {
      ZEB_INT(USERS_DAT, ExpertMode, 406),
      ZEB_INT(USERS_DAT, SecurityLevel, 408),
      ZEB_INT(USERS_DAT, NumberOfCalls, 410),
      ZEB_INT(USERS_DAT, TimeLeftForToday, 412),
      ZEB_INT(USERS_DAT, LastMessageConference, 414),
      ZEB_INT(USERS_DAT, LastFileArea, 416),
      ZEB_INT(USERS_DAT, DefaultProtocol, 418),
      ZEB_INT(USERS_DAT, NumberOfCallsToday, 420),
      ZEB_INT(USERS_DAT, DefaultEditor, 424),
      ZEB_INT(USERS_DAT, InitialChatStatus, 426),
      ZEB_INT(USERS_DAT, NumberOfFilesDownloadedToday, 428),
      ZEB_INT(USERS_DAT, ArchiveUsedInQWK, 430),
  };
  return fields;
}

// Six four-byte fields from 432 to 455, ending where the network flags begin.
const std::vector<LongField<USERS_DAT>>& UsersLongs() {
  static const std::vector<LongField<USERS_DAT>> fields = {
      ZEB_LONG(USERS_DAT, NumberOfFilesUploaded, 432),  ZEB_LONG(USERS_DAT, NumberOfFilesDownloaded, 436),
      ZEB_LONG(USERS_DAT, NumberOfKBytesUploaded, 440), ZEB_LONG(USERS_DAT, NumberOfKBytesDownloaded, 444),
      ZEB_LONG(USERS_DAT, NumberOfMessagesPosted, 448), ZEB_LONG(USERS_DAT, NumberOfBytesDownloadedToday, 452),
  };
  return fields;
}

// The fields lie end to end: each offset is the one before plus its width, such as 122 + 16 = 138.
// The last ends at 391 + 15 = 406, where the two-byte fields start.
const std::vector<TextField>& UsersTexts() {
  static const std::vector<TextField> fields = {
      ZEB_TEXT(Name, 0, 61),
      ZEB_TEXT(Alias, 61, 61),
      ZEB_TEXT(Password, 122, 16),
      ZEB_TEXT(StreetAddress1, 138, 41),
      ZEB_TEXT(StreetAddress2, 179, 41),
      ZEB_TEXT(City, 220, 31),
      ZEB_TEXT(State, 251, 31),
      ZEB_TEXT(Country, 282, 31),
      ZEB_TEXT(ZipCode, 313, 11),
      ZEB_TEXT(PhoneNumber, 324, 31),
      ZEB_TEXT(Birthday, 355, 9),
      ZEB_TEXT(DateOfFirstCall, 364, 9),
      ZEB_TEXT(DateOfLastFileCheck, 373, 9),
      ZEB_TEXT(SubscriptionExpirationDate, 382, 9),
      ZEB_TEXT(DateAndTimeOfLastCall, 391, 15),
  };
  return fields;
}

// The ten user flags on bits 0-9, in this order.
const std::vector<IntField<USERS_DAT>>& UsersFlags() {
  // The last column is a bit number here, not a byte offset. CheckFlags requires it to equal the
  // position in the table, so a new flag must go in at its own bit.
  static const std::vector<IntField<USERS_DAT>> flags = {
      ZEB_INT(USERS_DAT, LockedOut, 0),
      ZEB_INT(USERS_DAT, MarkedForDeletion, 1),
      ZEB_INT(USERS_DAT, IncludeLOGON1InQWK, 2),
      ZEB_INT(USERS_DAT, IncludeGOODBYEInQWK, 3),
      ZEB_INT(USERS_DAT, IncludeBulletinsInQWK, 4),
      ZEB_INT(USERS_DAT, IncludeNewFilesInQWK, 5),
      ZEB_INT(USERS_DAT, IncludeNewsletterInQWK, 6),
      ZEB_INT(USERS_DAT, CheckWaitingMessages, 7),
      ZEB_INT(USERS_DAT, GoodbyeAfterUpload, 8),
      ZEB_INT(USERS_DAT, AttachedFilesInQWK, 9),
  };
  return flags;
}

// Eight two-byte fields fill bytes 0 to 15; the four-byte fields of the next table take 16 to 31.
const std::vector<IntField<DOORS_TMP>>& DoorsInts() {
  static const std::vector<IntField<DOORS_TMP>> fields = {
      ZEB_INT(DOORS_TMP, TimeLeftAtLogon, 0),           ZEB_INT(DOORS_TMP, CurrentFileArea, 2),
      ZEB_INT(DOORS_TMP, CurrentMessageConference, 4),  ZEB_INT(DOORS_TMP, FrontEndTime, 6),
      ZEB_INT(DOORS_TMP, WhereTheDoorWasCalledFrom, 8), ZEB_INT(DOORS_TMP, LanguageNumber, 10),
      ZEB_INT(DOORS_TMP, NumberOfFilesFlagged, 12),     ZEB_INT(DOORS_TMP, TimeInDOORSYS, 14),
  };
  return fields;
}

const std::vector<LongField<DOORS_TMP>>& DoorsLongs() {
  static const std::vector<LongField<DOORS_TMP>> fields = {
      ZEB_LONG(DOORS_TMP, UserRecordNumber, 16),
      ZEB_LONG(DOORS_TMP, BaudRate, 20),
      ZEB_LONG(DOORS_TMP, FrontEndBaudRate, 24),
      ZEB_LONG(DOORS_TMP, TimeWhenUserLoggedOn, 28),
  };
  return fields;
}

// The eleven door flags on bits 0-10, in this order.
const std::vector<IntField<DOORS_TMP>>& DoorsFlags() {
  // Bit numbers again. Bits 8 to 10 fall in the second byte, so RIPscrip is 0x01 of byte 33 in the
  // record.
  static const std::vector<IntField<DOORS_TMP>> flags = {
      ZEB_INT(DOORS_TMP, ANSI, 0),
      ZEB_INT(DOORS_TMP, FrontEnd, 1),
      ZEB_INT(DOORS_TMP, FrontEndHangUp, 2),
      ZEB_INT(DOORS_TMP, UserWindow, 3),
      ZEB_INT(DOORS_TMP, ChatRequested, 4),
      ZEB_INT(DOORS_TMP, EventPending, 5),
      ZEB_INT(DOORS_TMP, GoodbyeFromDoor, 6),
      ZEB_INT(DOORS_TMP, ForceBoardDownAfterCall, 7),
      ZEB_INT(DOORS_TMP, RIPscrip, 8),
      ZEB_INT(DOORS_TMP, DOORSYS, 9),
      ZEB_INT(DOORS_TMP, ErrorCorrectingConnection, 10),
  };
  return flags;
}

#undef ZEB_INT
#undef ZEB_LONG
#undef ZEB_TEXT

// A user record in which every field holds a value of its own.
Bytes DistinctUser() {
  // The numbers come from the pattern; each text field then gets its own name, cut to fit.
  // DateOfFirstCall in a field of width 9 becomes "DateOfFi", so a getter that returns a different
  // field is likely to show it by name.
  Bytes bytes = UserRecord().Pattern(41).bytes();
  for (const TextField& f : UsersTexts()) {
    PutText(bytes, f.offset, f.width, std::string(f.name).substr(0, f.width - 1));
  }
  // Spare bits and the reserved area as a write leaves them.
  return AsUsersWriteLeavesIt(bytes);
}

TEST_F(RecordsTest, UsersGettersGiveTheFieldsAtTheirOffsets) {
  const Bytes record = DistinctUser();
  WriteFile(board_.UsersDat(), record);
  USERS_DAT file;
  // The file is already closed when the getters run, so they are checked against the buffer the
  // read has filled.
  ASSERT_TRUE(file.OpenReadClose(1));
  for (const auto& f : UsersInts()) EXPECT_EQ((file.*f.get)(), GetInt16(record, f.offset)) << f.name;
  for (const auto& f : UsersLongs()) EXPECT_EQ((file.*f.get)(), GetInt32(record, f.offset)) << f.name;
  for (const auto& f : UsersTexts()) {
    EXPECT_EQ(std::string((file.*f.get)()), GetText(record, f.offset, f.width)) << f.name;
    // The getter points into the record buffer itself.
    EXPECT_EQ(static_cast<const void*>((file.*f.get)()),
              static_cast<const void*>(reinterpret_cast<const unsigned char*>(&file.Users_Dat.Data) + f.offset))
        << f.name;
  }
}

TEST_F(RecordsTest, UsersSettersChangeOnlyTheirFieldInTheFile) {
  const Bytes record = DistinctUser();
  // Each call writes a fresh file, reads it into a new object, applies one setter and writes it
  // back. Comparing the whole file catches a setter that spills into a neighbour. An ASSERT that
  // fails inside leaves only the lambda, and the loops go on to the next field.
  auto check = [&](const char* name, const std::function<void(USERS_DAT&)>& set, const Bytes& expected) {
    SCOPED_TRACE(name);
    WriteFile(board_.UsersDat(), record);
    USERS_DAT file;
    ASSERT_TRUE(file.OpenRead(1));
    set(file);
    ASSERT_TRUE(file.WriteClose(1));
    EXPECT_EQ(file.Users_Dat.OpenCloseFlag, 0);
    EXPECT_EQ(zeb::test::FormatOffsets(zeb::test::DiffOffsets(ReadFile(board_.UsersDat()), expected)), "none");
  };
  for (const auto& f : UsersInts()) {
    Bytes expected = record;
    // A negative value with two different nonzero bytes, so a setter that stores only one of them
    // is noticed.
    PutInt16(expected, f.offset, -12345);
    check(
        f.name, [&](USERS_DAT& u) { (u.*f.set)(-12345); }, expected);
  }
  for (const auto& f : UsersLongs()) {
    Bytes expected = record;
    // Needs more than 16 bits, so a setter that narrows its argument writes a different value.
    PutInt32(expected, f.offset, -1234567890);
    check(
        f.name, [&](USERS_DAT& u) { (u.*f.set)(-1234567890); }, expected);
  }
  for (const auto& f : UsersTexts()) {
    // One text shorter than the name already in the field, so what becomes of the old tail is
    // compared too, and one 20 characters over the width. For ZipCode, 31 letters go in and the
    // first 10 must remain.
    for (const std::string& text : {std::string("z"), std::string(f.width + 20, 'W')}) {
      Bytes expected = record;
      PutText(expected, f.offset, f.width, text.substr(0, f.width - 1));
      check(
          f.name, [&](USERS_DAT& u) { (u.*f.set)(text.c_str()); }, expected);
    }
  }
}

TEST_F(RecordsTest, DoorsGettersAndSettersUseTheirOffsets) {
  Bytes record(layout::kDoorsTmpSize);
  // Steps of 5 give neighbouring bytes different values, so a field read one byte off gives a
  // different number.
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(0x11 + i * 5);
  WriteFile(board_.DoorsTmp(2), record);
  DOORS_TMP door;
  ASSERT_TRUE(door.OpenReadClose());
  for (const auto& f : DoorsInts()) EXPECT_EQ((door.*f.get)(), GetInt16(record, f.offset)) << f.name;
  for (const auto& f : DoorsLongs()) EXPECT_EQ((door.*f.get)(), GetInt32(record, f.offset)) << f.name;

  for (const auto& f : DoorsInts()) {
    SCOPED_TRACE(f.name);
    WriteFile(board_.DoorsTmp(2), record);
    // The same object serves every round. Reading the restored file again replaces its buffer, so
    // the value set in the round before does not carry over.
    ASSERT_TRUE(door.OpenRead());
    (door.*f.set)(-2);
    ASSERT_TRUE(door.WriteClose());
    Bytes expected = record;
    PutInt16(expected, f.offset, -2);
    EXPECT_EQ(ReadFile(board_.DoorsTmp(2)), expected);
  }
  for (const auto& f : DoorsLongs()) {
    SCOPED_TRACE(f.name);
    WriteFile(board_.DoorsTmp(2), record);
    ASSERT_TRUE(door.OpenRead());
    (door.*f.set)(-70000);
    ASSERT_TRUE(door.WriteClose());
    Bytes expected = record;
    // -70000 does not fit in 16 bits; cut to them it would come out as -4464.
    PutInt32(expected, f.offset, -70000);
    EXPECT_EQ(ReadFile(board_.DoorsTmp(2)), expected);
  }
}

// The door's user number as USERS_DAT takes it: 1 to 65535 as they are,
// anything else no user (its low 16 bits would name somebody else).
TEST_F(RecordsTest, DoorsUserNumberIsNoUserOutsideOneTo65535) {
  // Plain truncation to 16 bits would turn 65537 into user 1 and -1 into user 65535; both must
  // give 0.
  const struct {
    int32_t stored;
    uint16_t user;
  } cases[] = {{1, 1}, {2, 2}, {65535, 65535}, {0, 0}, {-1, 0}, {65536, 0}, {65537, 0}, {INT32_MIN, 0}};
  for (const auto& c : cases) {
    board_.SetDoorUser(2, c.stored);
    DOORS_TMP door;
    ASSERT_TRUE(door.OpenReadClose());
    EXPECT_EQ(door.UserNumber(), c.user) << c.stored;
  }
}

// For each named flag: set alone in the file, only its getter reports it;
// set through its setter, only its bit reaches the file; cleared through its
// setter, only its bit goes.
template <typename C>
void CheckFlags(const std::vector<IntField<C>>& flags, const fs::path& path, const Bytes& blank, std::size_t bit_fields,
                const std::function<bool(C&)>& read, const std::function<bool(C&)>& write) {
  const int named = static_cast<int>(flags.size());
  for (int i = 0; i < named; ++i) {
    const IntField<C>& flag = flags[i];
    SCOPED_TRACE(flag.name);
    // The code below uses the table position i as the bit number, so a misplaced entry has to stop
    // the check here.
    ASSERT_EQ(flag.offset, static_cast<std::size_t>(i)) << "table out of order";

    Bytes record = blank;
    Bytes bits(10, 0);
    ModelSet(bits, i, true);
    std::copy(bits.begin(), bits.end(), record.begin() + bit_fields);
    WriteFile(path, record);
    C file;
    ASSERT_TRUE(read(file));
    // Asks every named getter, not just the one under test, so two flags sharing a bit are found.
    for (int j = 0; j < named; ++j) {
      if (j == i) {
        EXPECT_NE((file.*flags[j].get)(), 0);
      } else {
        EXPECT_EQ((file.*flags[j].get)(), 0) << flags[j].name << " sees bit " << i;
      }
    }

    // The read reloads the same object from a blank file, dropping the bit left from the step
    // above. The setter then gets 7 rather than 1, since any nonzero value must set the flag and
    // must reach one bit only.
    WriteFile(path, blank);
    ASSERT_TRUE(read(file));
    (file.*flag.set)(7);
    ASSERT_TRUE(write(file));
    EXPECT_EQ(Hex(zeb::test::Slice(ReadFile(path), bit_fields, 10)), Hex(bits));

    // All named flags set, then this one cleared.
    Bytes all(10, 0);
    for (int j = 0; j < named; ++j) ModelSet(all, j, true);
    record = blank;
    std::copy(all.begin(), all.end(), record.begin() + bit_fields);
    WriteFile(path, record);
    ASSERT_TRUE(read(file));
    (file.*flag.set)(0);
    ASSERT_TRUE(write(file));
    // The model drops the bit only now, because `all` first had to supply the starting file with
    // every named flag set.
    ModelSet(all, i, false);
    EXPECT_EQ(Hex(zeb::test::Slice(ReadFile(path), bit_fields, 10)), Hex(all));
  }
}

TEST_F(RecordsTest, UserFlagsAreBitsZeroToNineInTheirOrder) {
  // The lambdas hide a difference between the two classes: USERS_DAT needs a record number, here
  // 1, while DOORS_TMP takes none.
  CheckFlags<USERS_DAT>(
      UsersFlags(), board_.UsersDat(), Bytes(layout::kUsersSize, 0), users::kBitFields,
      [](USERS_DAT& u) { return u.OpenReadClose(1); }, [](USERS_DAT& u) { return u.OpenWriteClose(1); });
}

TEST_F(RecordsTest, DoorFlagsAreBitsZeroToTenInTheirOrder) {
  CheckFlags<DOORS_TMP>(
      DoorsFlags(), board_.DoorsTmp(2), Bytes(layout::kDoorsTmpSize, 0), doors::kBitFields,
      [](DOORS_TMP& d) { return d.OpenReadClose(); }, [](DOORS_TMP& d) { return d.OpenWriteClose(); });
}

TEST_F(RecordsTest, DoorWriteKeepsTheBitsAboveTheNamedFlags) {
  Bytes record = zeb::test::DoorsTmpRecord(5);
  // Sets every byte from the bit fields to the end of the record. Unlike a user record write, a
  // door write must put the unnamed bits back as they were read.
  std::fill(record.begin() + doors::kBitFields, record.end(), 0xFF);
  WriteFile(board_.DoorsTmp(2), record);
  DOORS_TMP door;
  ASSERT_TRUE(door.OpenRead());
  ASSERT_TRUE(door.WriteClose());
  EXPECT_EQ(ReadFile(board_.DoorsTmp(2)), record);
}

// Checks reading, setting and clearing for each network. Network 1 is 0x01 of the first byte,
// network 9 is 0x01 of the second and network 16 is 0x80 of the second.
TEST_F(RecordsTest, NetworkNIsBitNMinusOneOfTheNetworkFlags) {
  const Bytes blank(layout::kUsersSize, 0);
  for (int16_t n = 1; n <= 16; ++n) {
    SCOPED_TRACE(n);
    Bytes record = blank;
    Bytes bits(2, 0);
    ModelSet(bits, n - 1, true);
    std::copy(bits.begin(), bits.end(), record.begin() + users::kNetworkFlags);
    WriteFile(board_.UsersDat(), record);
    USERS_DAT file;
    ASSERT_TRUE(file.OpenReadClose(1));
    for (int16_t m = 1; m <= 16; ++m) {
      if (m == n) {
        EXPECT_NE(file.Network(m), 0);
      } else {
        EXPECT_EQ(file.Network(m), 0) << "network " << m;
      }
    }
    EXPECT_EQ(Hex(Bytes(file.NetworkPtr(), file.NetworkPtr() + 2)), Hex(bits));

    WriteFile(board_.UsersDat(), blank);
    ASSERT_TRUE(file.OpenRead(1));
    // Any nonzero value switches the network on, so 3 must set the same single bit that 1 would.
    file.Network(n, 3);
    ASSERT_TRUE(file.WriteClose(1));
    Bytes expected = blank;
    std::copy(bits.begin(), bits.end(), expected.begin() + users::kNetworkFlags);
    EXPECT_EQ(zeb::test::FormatOffsets(zeb::test::DiffOffsets(ReadFile(board_.UsersDat()), expected)), "none");

    Bytes all = blank;
    // Starting from all ones, clearing network n must leave the other fifteen bits set.
    all[users::kNetworkFlags] = all[users::kNetworkFlags + 1] = 0xFF;
    WriteFile(board_.UsersDat(), all);
    ASSERT_TRUE(file.OpenRead(1));
    file.Network(n, 0);
    ASSERT_TRUE(file.WriteClose(1));
    Bytes cleared(2, 0xFF);
    ModelSet(cleared, n - 1, false);
    EXPECT_EQ(Hex(zeb::test::Slice(ReadFile(board_.UsersDat()), users::kNetworkFlags, 2)), Hex(cleared));
  }
}

TEST_F(RecordsTest, NetworkNumbersOutsideOneToSixteenTouchNothing) {
  Bytes record = DistinctUser();
  // Mixed bits, so a stray clear that lands on a set bit leaves a difference in the file.
  record[users::kNetworkFlags] = 0x5A;
  record[users::kNetworkFlags + 1] = 0xA5;
  WriteFile(board_.UsersDat(), record);
  USERS_DAT file;
  ASSERT_TRUE(file.OpenRead(1));
  // Just outside the range on both sides, then the extremes of int16_t. Taken as a bit, 17 would
  // be bit 16, the first bit after the two network bytes, which is the LockedOut flag.
  for (int16_t n : {0, 17, -1, 32767, -32768}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(file.Network(n), 0);
    file.Network(n, 1);
    file.Network(n, 0);
  }
  ASSERT_TRUE(file.WriteClose(1));
  EXPECT_EQ(zeb::test::FormatOffsets(zeb::test::DiffOffsets(ReadFile(board_.UsersDat()), record)), "none");
}

}  // namespace
}  // namespace zeb::test
