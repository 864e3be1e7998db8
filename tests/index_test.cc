// The user name indexes: the name hash; where Insert puts a name and what
// Search, Replace and the lookup through both indexes then find, checked on
// the bytes of the file; missing, short and full tables; the index gate; and
// several processes inserting, renaming and searching one table at once.
#include <zebapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The platform layer is private to the library; tests count the reads that
// reach the file through a wrapper around it.
#include "../lib/platform/platform.h"
#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/index_slots.h"
#include "support/instrumented_platform.h"
#include "support/lock_holder.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
namespace zp = zeb::platform;

// The hash as a polynomial in 256 modulo 65521, summed from the last byte.
// For a name without the byte 0xFF no running value is negative, so this
// must agree with the byte-by-byte remainder.
int32_t PolynomialHash(const std::string& name) {
  int64_t sum = 0;
  int64_t power = 1;
  for (auto it = name.rbegin(); it != name.rend(); ++it) {
    const int64_t v = static_cast<unsigned char>(AsciiUpper(*it));
    sum = (sum + v * power) % 65521;
    power = power * 256 % 65521;
  }
  return static_cast<int32_t>(sum);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// The first slot of a name without 0xFF bytes.
int32_t Home(const std::string& name) { return PolynomialHash(name) + 1; }

int32_t Forward(int32_t slot, int32_t steps) { return (slot - 1 + steps) % kIndexSlots + 1; }

// Names "<prefix><n>" whose first slot is `home`.
std::vector<std::string> NamesAt(int32_t home, int count, const std::string& prefix) {
  std::vector<std::string> names;
  for (long n = 0; static_cast<int>(names.size()) < count; ++n) {
    std::string name = prefix + std::to_string(n);
    if (Home(name) == home) names.push_back(name);
  }
  return names;
}

// Distinct names "<prefix><random letters>" whose first slot lies in the
// `width` slots from `first` (wrapping). Random letters spread the hashes as
// people's names do; numbered names would pile up on a few slots.
std::vector<std::string> NamesInWindow(int32_t first, int32_t width, int count, const std::string& prefix) {
  std::mt19937 random(static_cast<unsigned>(first * 31 + width));
  std::uniform_int_distribution<int> letter(0, 25);
  std::set<std::string> seen;
  std::vector<std::string> names;
  while (static_cast<int>(names.size()) < count) {
    std::string name = prefix;
    for (int i = 0; i < 8; ++i) name += static_cast<char>('a' + letter(random));
    if ((Home(name) - first + kIndexSlots) % kIndexSlots < width && seen.insert(AsciiUpper(name)).second) {
      names.push_back(name);
    }
  }
  return names;
}

struct SlotBytes {
  std::string name;  // up to the NUL, or all 61 bytes
  int32_t record;
};

SlotBytes SlotOf(const Bytes& file, int32_t slot) {
  return {GetText(file, SlotAt(slot), kSlotNameWidth), GetInt32(file, SlotAt(slot) + kSlotRecordNumber)};
}

// The whole file in one read: tests here read a 4 MB table after every step.
Bytes ReadTable(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  in.seekg(0, std::ios::end);
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

// "none", or the offsets at which two files differ.
std::string DifferingBytes(const Bytes& a, const Bytes& b) { return FormatOffsets(DiffOffsets(a, b)); }

// Counts the positioned reads and writes of the streams a test picks.
class TransferCounter {
 public:
  TransferCounter() {
    platform_.SetBefore([this](const PlatformCall& call) {
      if (watched != nullptr && call.stream != watched) return;
      if (call.kind == Call::kReadAt) ++reads;
      if (call.kind == Call::kWriteAt) ++writes;
    });
  }

  std::FILE* watched = nullptr;  // null: count every stream
  int reads = 0;
  int writes = 0;

 private:
  InstalledPlatform platform_;
};

// ---------------------------------------------------------------------------
// The hash

TEST(NameHash, GivesTheBoardsValues) {
  const struct {
    const char* name;
    int32_t hash;
  } cases[] = {
      {"", 0},
      {"abc", 17938},
      {"ABC", 17938},
      {"aBc", 17938},
      {"A", 65},
      {"a", 65},
      {"z", 90},
      {"{", 123},  // 'z' + 1: not a letter, not folded
      {"`", 96},   // 'a' - 1
      {"@", 64},   // 'A' - 1
      {"ZZZ", 24480},
      {"John Smith", 59487},
      {"john smith", 59487},
      {"Zebediah Q. Public-Smythe the Third", 18515},
      {"\x82", 130},  // accented letters count as they stand
      {"\x90", 144},
      {"\xFE", 254},
      {"Ren\x82", 8408},
      {"REN\x90", 8422},
      {"\xFF", -1},  // 0xFF counts as -1 ...
      {"\x01\xFF", 255},
      {"\xFF"
       "A",
       -191},  // ... and a negative running value stays negative
      {"\xFF\xF0", -16},
      {"\xFF\xF1", -15},
      {"\xFF\xFF", -257},
      {"\xFF\xFF\xFF\xFF", -4112},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZebHashIt(c.name), c.hash) << '"' << c.name << '"';
  }
  EXPECT_EQ(ZebHashIt(nullptr), 0);
}

TEST(NameHash, AgreesWithThePolynomialAndFoldsOnlyAtoZ) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> length(1, 60);
  std::uniform_int_distribution<int> byte(1, 0xFE);
  for (int i = 0; i < 3000; ++i) {
    std::string name(static_cast<std::size_t>(length(random)), ' ');
    for (char& c : name) c = static_cast<char>(byte(random));
    const int32_t hash = ZebHashIt(name.c_str());
    ASSERT_EQ(hash, PolynomialHash(name)) << i;
    ASSERT_GE(hash, 0);
    ASSERT_LE(hash, 65520);
    ASSERT_EQ(ZebHashIt(AsciiUpper(name).c_str()), hash) << i;
    ASSERT_EQ(ZebHashIt(Lower(name).c_str()), hash) << i;
  }
}

TEST(NameHash, IsNegativeOnlyWhere0xFFMeetsZero) {
  // A prefix that brings the running value back to 0.
  std::string zero;
  for (long n = 1; zero.empty(); ++n) {
    const std::string candidate = "p" + std::to_string(n);
    if (PolynomialHash(candidate) == 0) zero = candidate;
  }
  EXPECT_EQ(ZebHashIt(zero.c_str()), 0);
  EXPECT_EQ(ZebHashIt((zero + "\xFF").c_str()), -1);
  EXPECT_EQ(ZebHashIt((zero + "\xFF"
                              "A")
                          .c_str()),
            -191);
  // Meeting a running value other than 0, 0xFF only subtracts one.
  EXPECT_EQ(ZebHashIt("A\xFF"), 65 * 256 - 1);

  std::mt19937 random(5);
  std::uniform_int_distribution<int> byte(1, 0xFF);
  for (int i = 0; i < 2000; ++i) {
    std::string name = "\xFF";
    for (int k = 0; k < 6; ++k) name += static_cast<char>(byte(random));
    const int32_t hash = ZebHashIt(name.c_str());
    ASSERT_LE(hash, 0) << i;
    ASSERT_GE(hash, -65520) << i;
  }
}

// ---------------------------------------------------------------------------
// One index file

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeBoardDirectories(dir_.path());
    SetDirectory(ZebNode1sMainDirectory, dir_.path().string() + "/");
    ZebCheckForShareExe();
  }
  void TearDown() override { index_.Close(); }

  fs::path IndexPath() const { return dir_.path() / "MWORK" / "USERS.IDX"; }
  void WriteIndex(const Bytes& bytes) { WriteFile(IndexPath(), bytes); }
  Bytes ReadIndex() const { return ReadTable(IndexPath()); }
  void OpenIndex() {
    index_.Open(0);
    ASSERT_EQ(index_.Users_Idx.OpenCloseFlag, 1);
  }
  // An empty, complete table, opened.
  void StartEmpty() {
    WriteIndex(EmptyIndexTable());
    OpenIndex();
  }
  // The record number the last search left in the current record.
  int32_t CurrentRecord() const { return index_.Users_Idx.Data.RecordNumber; }

  TempDir dir_{"zeb-idx"};
  USERS_IDX index_;
};

TEST_F(IndexTest, InsertWritesTheSlotAfterTheHashAndSearchFindsItInAnyCase) {
  StartEmpty();
  EXPECT_EQ(index_.Insert("abc", 5), 17939);
  EXPECT_EQ(index_.Insert("John Smith", 6), 59488);

  Bytes expected = EmptyIndexTable();
  PutSlot(expected, 17939, "abc", 5);
  PutSlot(expected, 59488, "John Smith", 6);
  const Bytes file = ReadIndex();
  EXPECT_EQ(DifferingBytes(file, expected), "none");

  for (const char* name : {"abc", "ABC", "aBc"}) {
    EXPECT_EQ(index_.Search(name), 17939) << name;
    EXPECT_EQ(CurrentRecord(), 5);
    EXPECT_STREQ(index_.Users_Idx.Data.Name, "abc");
  }
  EXPECT_EQ(index_.Search("JOHN SMITH"), 59488);
  EXPECT_EQ(CurrentRecord(), 6);
  // Neither a prefix nor a longer name matches.
  EXPECT_EQ(index_.Search("ab"), 0);
  EXPECT_EQ(index_.Search("abcd"), 0);
  EXPECT_EQ(index_.Search("John Smit"), 0);
}

TEST_F(IndexTest, OnlyTheLettersAToZMatchInEitherCase) {
  StartEmpty();
  const int32_t slot = index_.Insert("Ren\x82", 3);
  ASSERT_NE(slot, 0);
  EXPECT_EQ(index_.Search("REN\x82"), slot);
  EXPECT_EQ(index_.Search("REN\x90"), 0);  // the accented capital is another byte
  // Characters next to the letters are not folded either.
  const int32_t bracket = index_.Insert("a[b", 4);
  ASSERT_NE(bracket, 0);
  EXPECT_EQ(index_.Search("A[B"), bracket);
  EXPECT_EQ(index_.Search("A{B"), 0);
}

TEST_F(IndexTest, KeepsTheLow16BitsOfTheRecordNumber) {
  StartEmpty();
  const struct {
    int32_t given;
    int32_t stored;
  } cases[] = {{1, 1}, {65534, 65534}, {65535, 65535}, {65536, 0}, {0x12345678, 0x5678}, {-1, 0xFFFF}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "Record Case " + std::to_string(n++);
    const int32_t slot = index_.Insert(name.c_str(), c.given);
    ASSERT_NE(slot, 0);
    EXPECT_EQ(SlotOf(ReadIndex(), slot).record, c.stored) << c.given;
    EXPECT_EQ(index_.Search(name.c_str()), slot);
    EXPECT_EQ(CurrentRecord(), c.stored);
  }
}

TEST_F(IndexTest, ADuplicateGoesFurtherAlongAndTheFirstIsFound) {
  StartEmpty();
  const std::string name = NamesAt(500, 1, "Dup")[0];
  EXPECT_EQ(index_.Insert(name.c_str(), 1), 500);
  EXPECT_EQ(index_.Insert(AsciiUpper(name).c_str(), 2), 501);
  EXPECT_EQ(index_.Insert(name.c_str(), 3), 502);
  EXPECT_EQ(index_.Search(Lower(name).c_str()), 500);
  EXPECT_EQ(CurrentRecord(), 1);
  const Bytes file = ReadIndex();
  EXPECT_EQ(SlotOf(file, 501).name, AsciiUpper(name));
  EXPECT_EQ(SlotOf(file, 502).record, 3);
}

TEST_F(IndexTest, ProbeRunsWrapFromTheLastSlotToTheFirst) {
  StartEmpty();
  const std::vector<std::string> last = NamesAt(kIndexSlots, 3, "Wrap");  // hash 65520
  EXPECT_EQ(index_.Insert(last[0].c_str(), 1), kIndexSlots);
  EXPECT_EQ(index_.Insert(last[1].c_str(), 2), 1);
  EXPECT_EQ(index_.Insert(last[2].c_str(), 3), 2);
  EXPECT_EQ(index_.Search(last[2].c_str()), 2);
  EXPECT_EQ(CurrentRecord(), 3);
  // A name whose run starts at slot 1 now goes after them.
  const std::string first = NamesAt(1, 1, "One")[0];
  EXPECT_EQ(index_.Insert(first.c_str(), 4), 3);
  const Bytes file = ReadIndex();
  EXPECT_EQ(SlotOf(file, kIndexSlots).name, last[0]);
  EXPECT_EQ(SlotOf(file, 1).name, last[1]);
  EXPECT_EQ(SlotOf(file, 2).name, last[2]);
  EXPECT_EQ(SlotOf(file, 3).name, first);
  EXPECT_EQ(file.size(), kIndexTableBytes);
}

TEST_F(IndexTest, NegativeHashesStartWhereTheBoardsProgramsMeetTheTable) {
  StartEmpty();
  const struct {
    const char* name;
    int32_t slot;  // hash + 65537 while that is a slot, else slot 1
  } cases[] = {
      {"\xFF"
       "A",
       65346},                      // -191
      {"\xFF\xFF\xFF\xFF", 61425},  // -4112
      {"\xFF\xF0", 65521},          // -16: the last slot
      {"\xFF\xF1", 1},              // -15: records 65522 to 65535 and 0 are skipped
      {"\xFF", 2},                  // -1: also from slot 1, which is now taken
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_.Insert(c.name, 9), c.slot) << ZebHashIt(c.name);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(index_.Search(c.name), c.slot) << ZebHashIt(c.name);
    EXPECT_EQ(SlotOf(ReadIndex(), c.slot).name, c.name);
  }
  // Runs from a negative hash wrap like any other.
  EXPECT_EQ(index_.Insert("\xFF\xF0", 10), 3);
  EXPECT_EQ(ReadIndex().size(), kIndexTableBytes);
}

TEST_F(IndexTest, TheEmptyNameIsNeverFoundAndInsertOnlyWritesItsRecordNumber) {
  StartEmpty();
  EXPECT_EQ(index_.Search(""), 0);
  EXPECT_EQ(index_.Insert("", 7), 1);
  Bytes expected = EmptyIndexTable();
  PutInt32(expected, SlotAt(1) + kSlotRecordNumber, 7);
  EXPECT_EQ(DifferingBytes(ReadIndex(), expected), "none");
  EXPECT_EQ(index_.Search(""), 0);

  // With slot 1 taken by a name, the empty name's record goes to slot 2.
  const std::string at_one = NamesAt(1, 1, "First")[0];
  ASSERT_EQ(index_.Insert(at_one.c_str(), 8), 1);
  EXPECT_EQ(index_.Insert("", 9), 2);
  EXPECT_EQ(SlotOf(ReadIndex(), 2).name, "");
  EXPECT_EQ(index_.Search(""), 0);
  EXPECT_EQ(index_.Search(nullptr), 0);
  EXPECT_EQ(index_.Insert(nullptr, 1), 0);
}

TEST_F(IndexTest, NamesOver60CharactersAreRefusedWithNothingWritten) {
  StartEmpty();
  const std::string sixty(60, 'N');
  const int32_t slot = index_.Insert(sixty.c_str(), 1);
  ASSERT_NE(slot, 0);
  const Bytes file = ReadIndex();
  EXPECT_EQ(SlotOf(file, slot).name, sixty);
  EXPECT_EQ(file[SlotAt(slot) + 60], 0);  // the NUL fits the field
  EXPECT_EQ(index_.Search(sixty.c_str()), slot);

  const std::string sixty_one(61, 'N');
  const std::string long_name(300, 'L');
  EXPECT_EQ(index_.Insert(sixty_one.c_str(), 2), 0);
  EXPECT_EQ(index_.Insert(long_name.c_str(), 2), 0);
  EXPECT_EQ(index_.Replace(sixty.c_str(), sixty_one.c_str()), 0);
  EXPECT_EQ(DifferingBytes(ReadIndex(), file), "none");
  EXPECT_EQ(index_.Search(sixty.c_str()), slot);
  EXPECT_EQ(index_.Search(long_name.c_str()), 0);
}

TEST_F(IndexTest, AKeyFillingAWholeNameFieldIsNotReadPastIt) {
  // A USERS.DAT name of 61 bytes without its NUL, handed on as a key (as a
  // reindex does): exactly 61 bytes of heap, so that ASan reports any read
  // beyond them.
  StartEmpty();
  ASSERT_NE(index_.Insert("Kept", 3), 0);
  const Bytes before = ReadIndex();
  std::unique_ptr<char[]> field(new char[61]);
  std::memset(field.get(), 'F', 61);
  EXPECT_EQ(index_.Search(field.get()), 0);
  EXPECT_EQ(index_.Insert(field.get(), 4), 0);
  EXPECT_EQ(index_.Replace(field.get(), "New"), 0);
  EXPECT_EQ(index_.Replace("Kept", field.get()), 0);
  EXPECT_EQ(DifferingBytes(ReadIndex(), before), "none");
}

TEST_F(IndexTest, ASlotWithoutItsNulIsComparedWithinItsField) {
  // A foreign program filled slot h with 61 name bytes and no NUL; the
  // record number follows at once.
  const std::string name = NamesAt(700, 1, "Whole")[0];
  const std::string full = name + std::string(61 - name.size(), 'x');
  Bytes file = EmptyIndexTable();
  PutSlot(file, 700, full, 4);
  WriteIndex(file);
  OpenIndex();
  EXPECT_EQ(index_.Search(full.substr(0, 60).c_str()), 0);
  EXPECT_EQ(index_.Search((full + "y").c_str()), 0);
  // The run goes on past it.
  const int32_t slot = index_.Insert(name.c_str(), 5);
  EXPECT_EQ(slot, 701);
  EXPECT_EQ(index_.Search(name.c_str()), 701);
}

TEST_F(IndexTest, AMissingFileReadsAsEmptyWithoutAReadAndTheFirstInsertCompletesIt) {
  OpenIndex();  // creates the file empty
  ASSERT_EQ(ReadIndex().size(), 0u);
  {
    TransferCounter counter;
    counter.watched = index_.Users_Idx.File;
    index_.Users_Idx.Data.RecordNumber = 99;
    EXPECT_EQ(index_.Search("abc"), 0);
    EXPECT_EQ(counter.reads, 0);
    EXPECT_EQ(CurrentRecord(), 0);  // the empty slot that ended the search
  }
  EXPECT_EQ(index_.Insert("abc", 3), 17939);
  Bytes expected = EmptyIndexTable();
  PutSlot(expected, 17939, "abc", 3);
  EXPECT_EQ(DifferingBytes(ReadIndex(), expected), "none");
  EXPECT_EQ(index_.Search("ABC"), 17939);
}

TEST_F(IndexTest, AShortFileKeepsItsSlotsAndLosesOnlyACutOffFragment) {
  // Ten whole slots and 30 bytes of an eleventh.
  const std::string near = NamesAt(5, 1, "Near")[0];
  Bytes file(10 * kSlotSize + 30, 0);
  PutSlot(file, 5, near, 12);
  PutSlot(file, 9, "Kept As Is", 13);
  std::memcpy(&file[SlotAt(11)], "Fragment of a cut-off slot....", 30);
  WriteIndex(file);
  OpenIndex();

  EXPECT_EQ(index_.Search(near.c_str()), 5);
  EXPECT_EQ(CurrentRecord(), 12);
  {
    // Slot 11 is not whole, so a name starting there is absent, unread.
    const std::string eleven = NamesAt(11, 1, "Eleven")[0];
    TransferCounter counter;
    counter.watched = index_.Users_Idx.File;
    EXPECT_EQ(index_.Search(eleven.c_str()), 0);
    EXPECT_EQ(counter.reads, 0);
  }
  EXPECT_EQ(ReadIndex(), file);  // searching writes nothing

  const std::string far = NamesAt(40000, 1, "Far")[0];
  EXPECT_EQ(index_.Insert(far.c_str(), 14), 40000);
  Bytes expected = EmptyIndexTable();
  std::copy(file.begin(), file.begin() + 10 * kSlotSize, expected.begin());
  PutSlot(expected, 40000, far, 14);
  EXPECT_EQ(DifferingBytes(ReadIndex(), expected), "none");
  EXPECT_EQ(index_.Search(near.c_str()), 5);
  EXPECT_EQ(index_.Search(far.c_str()), 40000);
}

TEST_F(IndexTest, AFullTableEndsAfterOnePass) {
  Bytes file = EmptyIndexTable();
  for (int32_t slot = 1; slot <= kIndexSlots; ++slot) PutSlot(file, slot, "Filler " + std::to_string(slot), slot);
  WriteIndex(file);
  OpenIndex();
  {
    TransferCounter counter;
    counter.watched = index_.Users_Idx.File;
    EXPECT_EQ(index_.Search("Absent Name"), 0);
    EXPECT_EQ(counter.reads, kIndexSlots);
  }
  EXPECT_EQ(index_.Insert("Absent Name", 1), 0);
  EXPECT_EQ(index_.Replace("Absent Name", "Other"), 0);
  EXPECT_EQ(ReadIndex(), file);
  // A present name is still found, and can be renamed into its own slot.
  EXPECT_EQ(index_.Search("filler 777"), 777);
  EXPECT_EQ(index_.Replace("Filler 777", "Renamed"), 777);
  EXPECT_EQ(SlotOf(ReadIndex(), 777).name, "Renamed");
  EXPECT_EQ(SlotOf(ReadIndex(), 777).record, 777);
}

// ---------------------------------------------------------------------------
// Replace

TEST_F(IndexTest, ReplaceOfAnAbsentNameChangesNothing) {
  StartEmpty();
  ASSERT_NE(index_.Insert("Present", 1), 0);
  const Bytes before = ReadIndex();
  EXPECT_EQ(index_.Replace("Absent", "Whatever"), 0);
  EXPECT_EQ(index_.Replace("", "Whatever"), 0);
  EXPECT_EQ(index_.Replace(nullptr, "Whatever"), 0);
  EXPECT_EQ(index_.Replace("Present", nullptr), 0);
  EXPECT_EQ(ReadIndex(), before);
}

TEST_F(IndexTest, ReplaceWithinTheSameRunRewritesTheSlotInPlace) {
  StartEmpty();
  const std::vector<std::string> same_home = NamesAt(3000, 3, "Home");
  ASSERT_EQ(index_.Insert(same_home[0].c_str(), 1), 3000);
  ASSERT_EQ(index_.Insert(same_home[1].c_str(), 2), 3001);
  ASSERT_EQ(index_.Insert("Mary Jones", 3), Home("Mary Jones"));
  const Bytes before = ReadIndex();

  // The same name in other letter case.
  EXPECT_EQ(index_.Replace("MARY JONES", "mary JONES"), Home("Mary Jones"));
  Bytes expected = before;
  PutSlot(expected, Home("Mary Jones"), "mary JONES", 3);
  EXPECT_EQ(DifferingBytes(ReadIndex(), expected), "none");

  // Another name whose run reaches the old slot before any empty one.
  EXPECT_EQ(index_.Replace(same_home[1].c_str(), same_home[2].c_str()), 3001);
  PutSlot(expected, 3001, same_home[2], 2);
  EXPECT_EQ(DifferingBytes(ReadIndex(), expected), "none");
  EXPECT_EQ(index_.Search(same_home[1].c_str()), 0);
  EXPECT_EQ(index_.Search(same_home[2].c_str()), 3001);
  EXPECT_EQ(CurrentRecord(), 2);
}

// Slots `first`... as `names` ("" for an empty slot), checked on the file.
void ExpectSlots(const Bytes& file, int32_t first, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int32_t slot = Forward(first, static_cast<int32_t>(i));
    EXPECT_EQ(SlotOf(file, slot).name, names[i]) << "slot " << slot;
    if (names[i].empty()) {
      EXPECT_EQ(SlotOf(file, slot).record, 0) << "slot " << slot;
    }
  }
}

TEST_F(IndexTest, ReplaceMovesBackTheEntriesThatTheBlankedSlotWouldCutOff) {
  // h: A(h)  h+1: B(h)  h+2: C(h+1)  h+3: D(h+3)  h+4: E(h)  h+5: empty
  // Blanking A moves B to h, C to h+1 and E to h+2; D is at its own first
  // slot and stays. Run once in the middle of the table and once across
  // the wrap from slot 65521 to slot 1.
  for (const int32_t h : {20000, kIndexSlots - 2}) {
    SCOPED_TRACE(h);
    WriteIndex(EmptyIndexTable());
    OpenIndex();
    const std::string a = NamesAt(h, 1, "A")[0];
    const std::string b = NamesAt(h, 1, "B")[0];
    const std::string c = NamesAt(Forward(h, 1), 1, "C")[0];
    const std::string d = NamesAt(Forward(h, 3), 1, "D")[0];
    const std::string e = NamesAt(h, 1, "E")[0];
    int32_t record = 1;
    for (const std::string& name : {a, b, c, d, e}) ASSERT_NE(index_.Insert(name.c_str(), record++), 0);
    ExpectSlots(ReadIndex(), h, {a, b, c, d, e, ""});

    const std::string renamed = NamesAt(30000, 1, "Renamed")[0];
    EXPECT_EQ(index_.Replace(a.c_str(), renamed.c_str()), 30000);
    const Bytes file = ReadIndex();
    ExpectSlots(file, h, {b, c, e, d, "", ""});
    EXPECT_EQ(SlotOf(file, 30000).name, renamed);
    EXPECT_EQ(SlotOf(file, 30000).record, 1);
    record = 2;
    for (const std::string& name : {b, c, d, e}) {
      EXPECT_NE(index_.Search(name.c_str()), 0) << name;
      EXPECT_EQ(CurrentRecord(), record++);
    }
    EXPECT_EQ(index_.Search(a.c_str()), 0);
    EXPECT_EQ(index_.Search(renamed.c_str()), 30000);
    index_.Close();
  }
}

TEST_F(IndexTest, ReplaceIntoTheRunBehindTheOldSlotKeepsTheNewNameFindable) {
  // h-5..h-1: F(h-5)  h: A(h)  h+1: B(h-5)  h+2: empty. The new name starts
  // at h+1, where B is, so it goes to h+2, into the run behind A; blanking A
  // then moves B back to h and the new name to h+1, and Replace reports h+1.
  const int32_t h = 40000;
  StartEmpty();
  const std::vector<std::string> fillers = NamesAt(h - 5, 5, "F");
  for (const std::string& name : fillers) ASSERT_NE(index_.Insert(name.c_str(), 50), 0);
  const std::string a = NamesAt(h, 1, "A")[0];
  const std::string b = NamesAt(h - 5, 1, "B")[0];
  ASSERT_EQ(index_.Insert(a.c_str(), 1), h);
  ASSERT_EQ(index_.Insert(b.c_str(), 2), h + 1);
  const std::string renamed = NamesAt(h + 1, 1, "N")[0];
  EXPECT_EQ(index_.Replace(a.c_str(), renamed.c_str()), h + 1);
  ExpectSlots(ReadIndex(), h - 5, {fillers[0], fillers[1], fillers[2], fillers[3], fillers[4], b, renamed, ""});
  EXPECT_EQ(index_.Search(renamed.c_str()), h + 1);
  EXPECT_EQ(CurrentRecord(), 1);
  EXPECT_EQ(index_.Search(b.c_str()), h);
  EXPECT_EQ(CurrentRecord(), 2);
}

// Every entry of the table, checked against what a model says the table
// holds: each name found with its record number, no other entries, and no
// entry with an empty slot between its first slot and its own.
void ExpectTableHolds(USERS_IDX& index, const Bytes& file, const std::map<std::string, int32_t>& model) {
  int32_t entries = 0;
  for (int32_t slot = 1; slot <= kIndexSlots; ++slot) {
    if (file[SlotAt(slot)] == 0) continue;
    const SlotBytes entry = SlotOf(file, slot);
    ++entries;
    for (int32_t s = Home(entry.name); s != slot; s = Forward(s, 1)) {
      ASSERT_NE(file[SlotAt(s)], 0) << entry.name << " in slot " << slot << " is cut off at slot " << s;
    }
  }
  EXPECT_EQ(entries, static_cast<int32_t>(model.size()));
  for (const auto& [name, record] : model) {
    const int32_t slot = index.Search(name.c_str());
    ASSERT_NE(slot, 0) << name;
    const int32_t found = index.Users_Idx.Data.RecordNumber;  // a packed field: copy it
    EXPECT_EQ(found, record) << name;
    EXPECT_EQ(AsciiUpper(SlotOf(file, slot).name), AsciiUpper(name));
  }
}

TEST_F(IndexTest, RandomInsertsAndRenamesKeepEveryEntryFindable) {
  StartEmpty();
  // Names crowded into two short stretches, one across the wrap, so that
  // runs merge and renames have to move entries back.
  std::vector<std::string> pool = NamesInWindow(kIndexSlots - 12, 24, 90, "W");
  const std::vector<std::string> middle = NamesInWindow(30000, 20, 70, "M");
  pool.insert(pool.end(), middle.begin(), middle.end());
  std::mt19937 random(2024);
  std::shuffle(pool.begin(), pool.end(), random);

  std::map<std::string, int32_t> model;  // names as stored, all distinct ignoring case
  std::size_t next = 0;
  int32_t record = 1;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const int what = static_cast<int>(random() % 4);
    int32_t slot = 0;
    std::string renamed_to;
    if ((what == 0 || model.size() < 10) && next < pool.size() && model.size() < 60) {
      const std::string& name = pool[next++];
      ASSERT_NE(index_.Insert(name.c_str(), record), 0);
      model[name] = record++;
    } else if (!model.empty()) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(random() % model.size()));
      const std::string old_name = it->first;
      const int32_t old_record = it->second;
      std::string new_name;
      if (what == 1 || next >= pool.size()) {
        new_name = (random() % 2) ? AsciiUpper(old_name) : Lower(old_name);  // a change of case
      } else {
        new_name = pool[next++];
      }
      const std::string given = (random() % 2) ? AsciiUpper(old_name) : old_name;
      slot = index_.Replace(given.c_str(), new_name.c_str());
      ASSERT_NE(slot, 0);
      model.erase(it);
      model[new_name] = old_record;
      renamed_to = new_name;
    }
    const Bytes file = ReadIndex();
    if (!renamed_to.empty()) {
      EXPECT_EQ(SlotOf(file, slot).name, renamed_to);
    }
    ExpectTableHolds(index_, file, model);
    if (HasFatalFailure() || HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// Both indexes

class BothIndexesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeBoardDirectories(dir_.path());
    SetDirectory(ZebNode1sMainDirectory, dir_.path().string() + "/");
    SetDirectory(ZebNodesMainDirectory, dir_.path().string() + "/");
    ZebInitialize();
  }
  void TearDown() override { CloseInitializedFiles(); }
  TempDir dir_{"zeb-both"};
};

TEST_F(BothIndexesTest, NamesComeBeforeAliases) {
  ASSERT_NE(ZebUsers_Idx.Insert("Shared String", 11), 0);
  ASSERT_NE(ZebAlias_Idx.Insert("shared string", 22), 0);
  ASSERT_NE(ZebUsers_Idx.Insert("Only A Name", 33), 0);
  ASSERT_NE(ZebAlias_Idx.Insert("Only An Alias", 44), 0);
  ASSERT_NE(ZebAlias_Idx.Insert("", 55), 0);
  ASSERT_NE(ZebUsers_Idx.Insert("Big Number", 0x1FFFE), 0);

  const struct {
    const char* name;
    uint16_t user;
  } cases[] = {
      {"Shared String", 11}, {"SHARED STRING", 11}, {"only a name", 33},    {"ONLY AN ALIAS", 44},
      {"Nobody", 0xFFFF},    {"", 0xFFFF},          {"Big Number", 0xFFFE},
  };
  for (const auto& c : cases) EXPECT_EQ(ZebSearchIndices(c.name), c.user) << c.name;
  EXPECT_EQ(ZebSearchIndices(nullptr), 0xFFFF);
  // The files are named as the board names them.
  EXPECT_EQ(ReadTable(dir_.path() / "MWORK" / "USERS.IDX").size(), kIndexTableBytes);
  EXPECT_EQ(ReadTable(dir_.path() / "MWORK" / "ALIAS.IDX").size(), kIndexTableBytes);
}

// ---------------------------------------------------------------------------
// The gate and the slot locks, held by another process

TEST_F(IndexTest, InsertAndReplaceWaitForTheGateAndSearchDoesNot) {
  StartEmpty();
  ASSERT_NE(index_.Insert("Anne", 1), 0);
  ASSERT_NE(index_.Insert("Carl", 3), 0);
  const struct {
    const char* what;
    std::function<int32_t(USERS_IDX&)> call;
  } writers[] = {
      {"Insert", [](USERS_IDX& index) { return index.Insert("Bob", 2); }},
      {"Replace", [](USERS_IDX& index) { return index.Replace("Carl", "Dora"); }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.what);
    LockHolder holder(IndexPath().string(), kZebIndexGateOffset, 1);
    ASSERT_TRUE(holder.Holding());
    {
      ScopedDelayCounter delays;
      EXPECT_EQ(index_.Search("Anne"), Home("Anne"));
      EXPECT_EQ(delays.count(), 0u);
    }
    ScopedDelayCounter delays([&](unsigned call, unsigned) {
      if (call == 3) {
        holder.LetGo();
      }
    });
    EXPECT_NE(writer.call(index_), 0);
    EXPECT_EQ(delays.count(), 3u);
    EXPECT_EQ(delays.requested_ms(), 3000u);
    EXPECT_EQ(holder.Finish(), 0);
  }
  EXPECT_NE(index_.Search("Bob"), 0);
  EXPECT_NE(index_.Search("Dora"), 0);
  EXPECT_EQ(index_.Search("Carl"), 0);
  // The gate lies beyond the table and is never written.
  EXPECT_EQ(ReadIndex().size(), kIndexTableBytes);
}

TEST_F(IndexTest, SearchWaitsForASlotThatAnotherProcessHolds) {
  StartEmpty();
  const int32_t slot = index_.Insert("Held Name", 8);
  ASSERT_NE(slot, 0);
  LockHolder holder(IndexPath().string(), static_cast<uint32_t>(SlotAt(slot)), kSlotSize);
  ASSERT_TRUE(holder.Holding());
  ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 2) {
      holder.LetGo();
    }
  });
  EXPECT_EQ(index_.Search("held name"), slot);
  EXPECT_EQ(CurrentRecord(), 8);
  EXPECT_EQ(delays.count(), 2u);
  EXPECT_EQ(holder.Finish(), 0);
}

// Another node trying once for the lock of slot args[1] of the index file
// args[0]: 0 when it is refused, 1 when it was free, 2 when the file did not
// open.
ZEB_CHILD_BODY(TrySlotLock) {
  DATAFILE<USERSINDEX> file;
  file.Open(args.at(0).c_str());
  if (file.OpenCloseFlag == 0) return 2;
  const int32_t slot = std::stoi(args.at(1));
  return zp::Current().Lock(file.File, static_cast<uint32_t>(SlotAt(slot)), kSlotSize) == zp::Error::kBusy ? 0 : 1;
}

TEST_F(IndexTest, ASlotLockTheCallerHoldsIsStillHeldAfterwards) {
  StartEmpty();
  const int32_t slot = index_.Insert("Own Lock", 3);
  ASSERT_NE(slot, 0);
  ASSERT_TRUE(index_.Users_Idx.LockRecord(slot));
  EXPECT_EQ(index_.Search("own lock"), slot);
  EXPECT_NE(index_.Insert("Own Lock", 4), 0);  // walks through the held slot
  EXPECT_EQ(index_.Replace("Own Lock", "OWN LOCK"), slot);
  auto probe = [&] {
    Child child("TrySlotLock", {IndexPath().string(), std::to_string(slot)});
    return child.Join();
  };
  EXPECT_EQ(probe(), 0);
  index_.Users_Idx.UnlockRecord(slot);
  EXPECT_EQ(probe(), 1);
}

// ---------------------------------------------------------------------------
// Several processes on one table

// Bytes that the test and its child processes share while they run: a small
// file that each process opens through the OS layer and reads and writes in
// place, with no stdio buffer between, so that a write is seen by the next
// read in any process. Values are single bytes, so a read never meets half
// a write.
class SharedBytes {
 public:
  // Makes the file: `count` zero bytes.
  static void Create(const fs::path& path, std::size_t count) { WriteFile(path, Bytes(count, 0)); }

  explicit SharedBytes(const std::string& path) {
    if (zp::Native().Open(path.c_str(), "r+b", zp::kShareDenyNone, &stream_) != zp::Error::kNone) {
      throw std::runtime_error("cannot open " + path);
    }
  }
  ~SharedBytes() { zp::Native().Close(stream_); }
  SharedBytes(const SharedBytes&) = delete;
  SharedBytes& operator=(const SharedBytes&) = delete;

  uint8_t Get(std::size_t index) {
    uint8_t value = 0;
    std::size_t done = 0;
    if (zp::Native().ReadAt(stream_, index, &value, 1, &done) != zp::Error::kNone || done != 1) {
      throw std::runtime_error("cannot read a shared byte");
    }
    return value;
  }
  void Set(std::size_t index, uint8_t value) {
    std::size_t done = 0;
    if (zp::Native().WriteAt(stream_, index, &value, 1, &done) != zp::Error::kNone || done != 1) {
      throw std::runtime_error("cannot write a shared byte");
    }
  }

 private:
  std::FILE* stream_ = nullptr;
};

// A child's start: its own files, and waits that let other processes run.
void StartNode(const fs::path& root) {
  SetDirectory(ZebNode1sMainDirectory, root.string() + "/");
  SetDirectory(ZebNodesMainDirectory, root.string() + "/");
  ZebInitialize();
}

constexpr int kInsertingProcesses = 8;
constexpr int kNamesPerProcess = 1000;

// All names start in a stretch of 10000 slots across the wrap, so that the
// processes keep meeting in the same runs. The same in every process: the
// generator is seeded from the window.
std::vector<std::string> InsertedNames() {
  return NamesInWindow(kIndexSlots - 5000, 10000, kInsertingProcesses * kNamesPerProcess, "Node User ");
}

// Process args[1] of the inserting ones, on the board in directory args[0]:
// inserts its share of InsertedNames once released. Exit code 1: an Insert
// failed.
ZEB_CHILD_BODY(InsertNames) {
  const std::vector<std::string> names = InsertedNames();
  const int p = std::stoi(args.at(1));
  StartNode(args.at(0));
  ScopedDelayCounter delays(&ShortPause);
  pipe.Signal();
  if (!pipe.Wait()) return 2;
  for (int i = 0; i < kNamesPerProcess; ++i) {
    const int n = p * kNamesPerProcess + i;
    if (ZebUsers_Idx.Insert(names[static_cast<std::size_t>(n)].c_str(), n + 1) == 0) return 1;
  }
  return 0;
}

TEST(IndexProcesses, EightProcessesInsertingAtOnceNeverShareASlot) {
  TempDir dir("zeb-ins8");
  MakeBoardDirectories(dir.path());
  // No index file yet: the first Insert to get the gate completes it.
  const std::vector<std::string> names = InsertedNames();

  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < kInsertingProcesses; ++p) {
    children.push_back(std::make_unique<Child>("InsertNames", ChildArgs{dir.path().string(), std::to_string(p)}));
  }
  for (auto& child : children) ASSERT_TRUE(child->WaitReady());
  for (auto& child : children) child->Release();
  for (auto& child : children) EXPECT_EQ(child->Join(), 0);

  const Bytes file = ReadTable(dir.path() / "MWORK" / "USERS.IDX");
  ASSERT_EQ(file.size(), kIndexTableBytes);
  std::map<std::string, int> seen;
  for (int32_t slot = 1; slot <= kIndexSlots; ++slot) {
    const SlotBytes entry = SlotOf(file, slot);
    if (!entry.name.empty()) ++seen[entry.name];
  }
  EXPECT_EQ(seen.size(), names.size());
  int wrong = 0;
  for (const std::string& name : names) {
    if (seen[name] != 1) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "names not present exactly once";

  USERS_IDX index;
  SetDirectory(ZebNode1sMainDirectory, dir.path().string() + "/");
  index.Open(0);
  ZebCheckForShareExe();
  for (std::size_t n = 0; n < names.size(); ++n) {
    ASSERT_NE(index.Search(names[n].c_str()), 0) << names[n];
    const int32_t found = index.Users_Idx.Data.RecordNumber;  // a packed field: copy it
    ASSERT_EQ(found, static_cast<int32_t>(n + 1)) << names[n];
  }
}

// One run from slot h:  h: M  h+1: S1  h+2: M  h+3: S2  h+4..h+7: M M M M
// where the movers M all start at h and each stayer S at its own slot.
// The renamer takes the first mover away under a name that starts far off,
// which moves every other mover back to the previous mover's slot, over the
// stayers, and then gives the name back, which puts it at the end of the
// run. The run turns round, and entries keep moving.
struct RenameRun {
  static constexpr int kMovers = 6;
  static constexpr int kRotations = 300;
  static constexpr int32_t h = 12345;
  static constexpr int32_t last = h + kMovers + 1;
  // What the renamer and the searchers share (SharedBytes): a byte per mover
  // that is even while the mover keeps its name and odd while it is renamed
  // away, then a byte that ends the searchers.
  static constexpr std::size_t kDoneByte = kMovers;
  static constexpr std::size_t kSharedBytes = kMovers + 1;
  static_assert(2 * (kRotations / kMovers + 1) < 256, "a mover's count must not wrap");

  const std::vector<std::string> movers = NamesAt(h, kMovers, "Mover ");
  const std::vector<std::string> stayers = {NamesAt(h + 1, 1, "Stayer ")[0], NamesAt(h + 3, 1, "Stayer ")[0]};
  const std::string away = NamesAt(50000, 1, "Away ")[0];
};

// Searcher args[1] on the board in args[0], with the shared bytes in args[2]:
// searches random movers and stayers until told to stop, then writes to
// args[3] how many searches it made, how many missed an entry that was not
// being renamed, and how many found another entry's record.
ZEB_CHILD_BODY(SearchMovers) {
  const RenameRun run;
  constexpr int kMovers = RenameRun::kMovers;
  SharedBytes shared(args.at(2));
  StartNode(args.at(0));
  ScopedDelayCounter delays(&ShortPause);
  std::mt19937 random(static_cast<unsigned>(std::stoi(args.at(1)) + 1));
  unsigned long searches = 0;
  unsigned long misses = 0;
  unsigned long wrong_record = 0;
  pipe.Signal();
  if (!pipe.Wait()) return 2;
  while (shared.Get(RenameRun::kDoneByte) == 0) {
    const int j = static_cast<int>(random() % (kMovers + 2));
    const bool stayer = j >= kMovers;
    const std::string& name = stayer ? run.stayers[j - kMovers] : run.movers[j];
    const int32_t record = stayer ? 101 + (j - kMovers) : j + 1;
    const uint8_t before = stayer ? 0 : shared.Get(j);
    const int32_t slot = ZebUsers_Idx.Search(name.c_str());
    const uint8_t after = stayer ? 0 : shared.Get(j);
    ++searches;
    if (slot == 0) {
      if (before == after && before % 2 == 0) ++misses;
    } else if (ZebUsers_Idx.Users_Idx.Data.RecordNumber != record) {
      ++wrong_record;
    }
  }
  std::ofstream out(args.at(3), std::ios::binary);
  out << searches << ' ' << misses << ' ' << wrong_record << '\n';
  out.close();
  return out ? 0 : 5;
}

// The renamer on the board in args[0], with the shared bytes in args[1]:
// turns the run round RenameRun::kRotations times. Exit codes 3 and 4: a
// rename went to another slot than the run's layout gives.
ZEB_CHILD_BODY(RotateMovers) {
  const RenameRun run;
  constexpr int kMovers = RenameRun::kMovers;
  SharedBytes shared(args.at(1));
  // However this ends, the searchers must stop.
  struct Done {
    SharedBytes& shared;
    ~Done() {
      try {
        shared.Set(RenameRun::kDoneByte, 1);
      } catch (...) {
        // The test sets it again once this process has ended.
      }
    }
  } done{shared};
  StartNode(args.at(0));
  ScopedDelayCounter delays(&ShortPause);
  pipe.Signal();
  if (!pipe.Wait()) return 2;
  std::vector<int> order(kMovers);  // movers in slot order from h
  for (int j = 0; j < kMovers; ++j) order[j] = j;
  for (int r = 0; r < RenameRun::kRotations; ++r) {
    const int j = order.front();
    shared.Set(j, static_cast<uint8_t>(shared.Get(j) + 1));
    if (ZebUsers_Idx.Replace(run.movers[j].c_str(), run.away.c_str()) != 50000) return 3;
    if (ZebUsers_Idx.Replace(run.away.c_str(), run.movers[j].c_str()) != RenameRun::last) return 4;
    shared.Set(j, static_cast<uint8_t>(shared.Get(j) + 1));
    std::rotate(order.begin(), order.begin() + 1, order.end());
  }
  return 0;
}

TEST(IndexProcesses, SearchesNeverMissEntriesThatARenameMovesBack) {
  TempDir dir("zeb-ren");
  MakeBoardDirectories(dir.path());
  constexpr int kMovers = RenameRun::kMovers;
  constexpr int kSearchers = 4;
  constexpr int kRotations = RenameRun::kRotations;
  constexpr int32_t h = RenameRun::h;
  constexpr int32_t last = RenameRun::last;
  const RenameRun run;
  const std::vector<std::string>& movers = run.movers;
  const std::vector<std::string>& stayers = run.stayers;
  {
    USERS_IDX index;
    SetDirectory(ZebNode1sMainDirectory, dir.path().string() + "/");
    WriteFile(dir.path() / "MWORK" / "USERS.IDX", EmptyIndexTable());
    index.Open(0);
    ASSERT_EQ(index.Insert(movers[0].c_str(), 1), h);
    ASSERT_EQ(index.Insert(stayers[0].c_str(), 101), h + 1);
    ASSERT_EQ(index.Insert(movers[1].c_str(), 2), h + 2);
    ASSERT_EQ(index.Insert(stayers[1].c_str(), 102), h + 3);
    for (int j = 2; j < kMovers; ++j) ASSERT_EQ(index.Insert(movers[j].c_str(), j + 1), h + j + 2);
  }
  const fs::path shared_path = dir.path() / "shared";
  SharedBytes::Create(shared_path, RenameRun::kSharedBytes);

  std::vector<std::unique_ptr<Child>> searchers;
  for (int s = 0; s < kSearchers; ++s) {
    searchers.push_back(
        std::make_unique<Child>("SearchMovers", ChildArgs{dir.path().string(), std::to_string(s), shared_path.string(),
                                                          (dir.path() / ("counts" + std::to_string(s))).string()}));
  }
  Child renamer("RotateMovers", {dir.path().string(), shared_path.string()});
  for (auto& child : searchers) ASSERT_TRUE(child->WaitReady());
  ASSERT_TRUE(renamer.WaitReady());
  for (auto& child : searchers) child->Release();
  renamer.Release();
  EXPECT_EQ(renamer.Join(), 0);
  // Should the renamer have died before it could say so.
  SharedBytes(shared_path.string()).Set(RenameRun::kDoneByte, 1);
  unsigned long searches = 0;
  unsigned long misses = 0;
  unsigned long wrong_record = 0;
  for (int s = 0; s < kSearchers; ++s) {
    EXPECT_EQ(searchers[s]->Join(), 0) << "searcher " << s;
    std::ifstream in(dir.path() / ("counts" + std::to_string(s)), std::ios::binary);
    unsigned long n = 0, m = 0, w = 0;
    ASSERT_TRUE(in >> n >> m >> w) << "searcher " << s << " gave no counts";
    searches += n;
    misses += m;
    wrong_record += w;
  }

  EXPECT_GT(searches, static_cast<unsigned long>(kRotations));
  EXPECT_EQ(misses, 0u) << "of " << searches << " searches";
  EXPECT_EQ(wrong_record, 0u);
  const Bytes file = ReadTable(dir.path() / "MWORK" / "USERS.IDX");
  EXPECT_EQ(SlotOf(file, h + 1).name, stayers[0]);
  EXPECT_EQ(SlotOf(file, h + 3).name, stayers[1]);
  for (int32_t slot = h; slot <= last; ++slot) EXPECT_FALSE(SlotOf(file, slot).name.empty()) << slot;
  EXPECT_TRUE(SlotOf(file, last + 1).name.empty());
  EXPECT_TRUE(SlotOf(file, 50000).name.empty());
}

}  // namespace
}  // namespace zeb::test
