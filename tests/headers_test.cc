// Message header files: the bisection and forward scans of MNNNN_HDR (their
// results and exactly which records they read, in which order), their
// safety when the file changes length under them, the header record's
// writes and accessors, and the text file open ZebOpenMnnnnTxt.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

// The platform layer is private to the library; the test watches every
// positioned read through a wrapper around it.
#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/directory_globals.h"
#include "support/error_routine.h"
#include "support/instrumented_platform.h"
#include "support/internals.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
namespace zp = zeb::platform;

// Notes each positioned read of a whole header record as its record
// number. `before_read` runs before each such read, so a test can change
// the file under a search.
class ReadRecorder {
 public:
  // The hook captures this object, so it has to stay in place while the platform is installed.
  // Reads of another length than a whole header are left out of the list.
  ReadRecorder() {
    platform_.SetBefore([this](const PlatformCall& call) {
      if (call.kind != Call::kReadAt || call.length != layout::kHeaderSize) return;
      // Records count from 1: offset 0 is record 1, an offset of two header sizes is record 3.
      const int32_t record = static_cast<int32_t>(call.offset / layout::kHeaderSize) + 1;
      // Runs before the read is noted, so reads.size() is the number of earlier reads: a hook that
      // tests for 1 acts just ahead of the second read. A read that then finds no data is still
      // listed.
      if (before_read) before_read(record);
      reads.push_back(record);
    });
  }

  std::vector<int32_t> reads;
  std::function<void(int32_t record)> before_read;

 private:
  // Declared last, so it is built after the members its hook uses and destroyed before them.
  InstalledPlatform platform_;
};

// The two header fields the searches compare; the rest of a record stays zero.
struct Message {
  int32_t number;
  int32_t to_hash;
};

Bytes HeaderRecord(const Message& m) {
  Bytes record(layout::kHeaderSize, 0);
  PutInt32(record, layout::kHeaderNumber, m.number);
  PutInt32(record, layout::kHeaderToHash, m.to_hash);
  return record;
}

class HeaderFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeBoardDirectories(dir_.path());
    SetDirectory(ZebNode1sMainDirectory, dir_.path().string());
    // TearDown sets IsShare back to 0, so the locking found here does not carry over into the next
    // test.
    ASSERT_EQ(ZebCheckForShareExe(), 1) << "byte-range locks are needed for these tests";
  }
  void TearDown() override {
    headers_.Close();
    IsShare = 0;
  }

  fs::path HeaderPath(const char* name = "M0001.HDR") const { return dir_.path() / "MWORK" / name; }

  // The position in the list is the record number, counted from 1. The searches bisect on the
  // number, so callers list the messages in ascending order.
  void WriteHeaders(const std::vector<Message>& messages) {
    Bytes file;
    for (const Message& m : messages) {
      const Bytes record = HeaderRecord(m);
      file.insert(file.end(), record.begin(), record.end());
    }
    WriteFile(HeaderPath(), file);
  }

  // Writes the file and opens conference 1 on it.
  void OpenHeaders(const std::vector<Message>& messages) {
    WriteHeaders(messages);
    headers_.Open(1);
    // A failed ASSERT leaves only this helper: the test is marked as failed, but its body runs on.
    ASSERT_EQ(headers_.Mnnnn_Hdr.OpenCloseFlag, 1);
  }

  // Members are destroyed in reverse order, so the directory object outlives the header object
  // that has a file open in it.
  TempDir dir_{"zeb-hdr"};
  MNNNN_HDR headers_;
  ScopedErrorRoutine errors_;  // the library's errors kept, not ending the test
};

// ---------------------------------------------------------------------------
// Searches

constexpr int32_t kH = 0x1234ABCD;
constexpr int32_t kK = -7;

// The bisection of three records starts at (1 + 3) / 2 = 2. GetNext(15) reads 2 (20, too high) and
// 1 (10, too low), then scans forward from the last record bisected, reading 1 again and stopping
// at 2. GetYourNext goes on past record 2, whose hash differs, to 3.
TEST_F(HeaderFileTest, WorkedExampleGivesResultsAndReadOrder) {
  OpenHeaders({{10, kH}, {20, kK}, {30, kH}});
  struct Case {
    const char* call;
    std::function<int16_t(MNNNN_HDR&)> run;
    int16_t result;
    std::vector<int32_t> reads;
  };
  const std::vector<Case> cases = {
      {"Search(20)", [](MNNNN_HDR& h) { return h.Search(20); }, 2, {2}},
      {"Search(25)", [](MNNNN_HDR& h) { return h.Search(25); }, -1, {2, 3}},
      {"GetNext(15)", [](MNNNN_HDR& h) { return h.GetNext(15); }, 2, {2, 1, 1, 2}},
      {"GetNext(25)", [](MNNNN_HDR& h) { return h.GetNext(25); }, 3, {2, 3, 3}},
      {"GetNext(31)", [](MNNNN_HDR& h) { return h.GetNext(31); }, -1, {2, 3, 3}},
      {"GetYourNext(h, 15)", [](MNNNN_HDR& h) { return h.GetYourNext(kH, 15); }, 3, {2, 1, 1, 2, 3}},
      {"GetYourNext(k, 25)", [](MNNNN_HDR& h) { return h.GetYourNext(kK, 25); }, -1, {2, 3, 3}},
  };
  for (const Case& c : cases) {
    ReadRecorder recorder;
    EXPECT_EQ(c.run(headers_), c.result) << c.call;
    EXPECT_EQ(recorder.reads, c.reads) << c.call;
    // Data holds the last record read, the one found on success.
    EXPECT_EQ(headers_.Number(), 10 * c.reads.back()) << c.call;
  }
}

// Five records put the first probe at (1 + 5) / 2 = 3, which already matches, so no earlier equal
// record is looked for. Each hash equals its record number and so tells the equal records apart.
TEST_F(HeaderFileTest, EqualNumbersGiveTheRecordTheBisectionMeetsFirst) {
  OpenHeaders({{5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}});
  ReadRecorder recorder;
  EXPECT_EQ(headers_.Search(5), 3);
  EXPECT_EQ(recorder.reads, (std::vector<int32_t>{3}));
  EXPECT_EQ(headers_.ToHash(), 3);
  recorder.reads.clear();
  EXPECT_EQ(headers_.GetNext(5), 3);
  // The first 3 is the bisection's probe, the second the scan's start on the same record.
  EXPECT_EQ(recorder.reads, (std::vector<int32_t>{3, 3}));
  recorder.reads.clear();
  // The scan sets out from record 3 and passes 3 and 4, whose numbers fit but whose hashes do not.
  // Records 1 and 2 are not read, although their numbers are equal.
  EXPECT_EQ(headers_.GetYourNext(5, 5), 5);
  EXPECT_EQ(recorder.reads, (std::vector<int32_t>{3, 3, 4, 5}));
}

TEST_F(HeaderFileTest, KeyAboveTheLastNumberEndsAfterReadingTheLastRecord) {
  OpenHeaders({{10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 1}, {70, 1}});
  ReadRecorder recorder;
  EXPECT_EQ(headers_.Search(71), -1);
  ASSERT_FALSE(recorder.reads.empty());
  EXPECT_EQ(recorder.reads.back(), 7);
  recorder.reads.clear();
  EXPECT_EQ(headers_.GetNext(71), -1);
  // The probes are (1 + 7) / 2 = 4, (5 + 7) / 2 = 6 and 7; the scan then reads 7 again, finds 70
  // below 71 and has no further record.
  EXPECT_EQ(recorder.reads, (std::vector<int32_t>{4, 6, 7, 7}));
  EXPECT_EQ(headers_.Number(), 70);  // no match: Data keeps the last record read
  recorder.reads.clear();
  EXPECT_EQ(headers_.GetYourNext(1, 71), -1);
  EXPECT_EQ(recorder.reads, (std::vector<int32_t>{4, 6, 7, 7}));
}

TEST_F(HeaderFileTest, EmptyFileAndClosedObjectReadNothing) {
  OpenHeaders({});
  // A marker in Data that a record read would replace; it must survive the searches, the close and
  // the searches after it.
  headers_.Number(12345);
  {
    ReadRecorder recorder;
    EXPECT_EQ(headers_.Search(1), -1);
    EXPECT_EQ(headers_.GetNext(1), -1);
    EXPECT_EQ(headers_.GetYourNext(0, 1), -1);
    EXPECT_TRUE(recorder.reads.empty());
  }
  // The file now holds a record numbered 1, so the -1 results below come from the closed object
  // and not from an empty file.
  WriteHeaders({{1, 0}, {2, 0}});
  headers_.Close();
  {
    ReadRecorder recorder;
    EXPECT_EQ(headers_.Search(1), -1);
    EXPECT_EQ(headers_.GetNext(1), -1);
    EXPECT_EQ(headers_.GetYourNext(0, 1), -1);
    EXPECT_TRUE(recorder.reads.empty());
  }
  EXPECT_EQ(headers_.Number(), 12345);
}

// Every key against a linear reference on a file with gaps, negative
// numbers and three recipients; the bisection stays within its read budget.
TEST_F(HeaderFileTest, SearchesAgreeWithALinearScanOnALargerFile) {
  constexpr int kCount = 1000;
  // The fixed seed gives the same hashes on each run, so a failing key can be repeated.
  std::mt19937 random(4);
  std::vector<Message> messages;
  for (int i = 0; i < kCount; ++i) {
    // The numbers run from -1500 to 1497 in steps of 3, without duplicates, so two of three keys
    // in that range fall into a gap.
    messages.push_back({-1500 + 3 * i, static_cast<int32_t>(random() % 3)});
  }
  OpenHeaders(messages);
  ReadRecorder recorder;
  // The keys go past both ends of the file, to cover a start at record 1 and a search with no
  // match.
  for (int32_t key = -1510; key <= 1510; key += 1) {
    int16_t exact = -1;
    int16_t next = -1;
    for (int i = 0; i < kCount; ++i) {
      if (messages[i].number == key) exact = static_cast<int16_t>(i + 1);
      if (next == -1 && messages[i].number >= key) next = static_cast<int16_t>(i + 1);
    }
    recorder.reads.clear();
    ASSERT_EQ(headers_.Search(key), exact) << key;
    EXPECT_LE(recorder.reads.size(), 10u) << key;  // floor(log2 1000) + 1
    recorder.reads.clear();
    ASSERT_EQ(headers_.GetNext(key), next) << key;
    // Ten probes at most, then the scan reads the last one again and, if its number is below the
    // key, the record after it: 10 + 2.
    EXPECT_LE(recorder.reads.size(), 12u) << key;
    // Gives 0 or 1, for negative keys too. Hash 2 is never asked for, so its records are ones the
    // scan has to pass over.
    const int32_t hash = key & 1;
    int16_t yours = -1;
    for (int i = 0; i < kCount && yours == -1; ++i) {
      if (messages[i].number >= key && messages[i].to_hash == hash) yours = static_cast<int16_t>(i + 1);
    }
    ASSERT_EQ(headers_.GetYourNext(hash, key), yours) << key;
  }
}

TEST_F(HeaderFileTest, FileShrinkingUnderASearchEndsIt) {
  std::vector<Message> messages;
  for (int i = 1; i <= 10; ++i) messages.push_back({10 * i, i == 10 ? kK : kH});
  OpenHeaders(messages);
  ReadRecorder recorder;
  // After the bisection (5, 2, 1) and the first records of the scan, another
  // node cuts the file to four records.
  recorder.before_read = [&](int32_t) {
    // Six reads are done (5, 2, 1, 1, 2, 3), so the cut comes just before record 4 is read, which
    // is still within the file.
    if (recorder.reads.size() == 6) fs::resize_file(HeaderPath(), 4 * layout::kHeaderSize);
  };
  // Uncut, the scan would reach record 10, the one with this hash. Now the read of record 5 is
  // tried, and therefore listed, but gets nothing, and the search ends with record 4 left in Data.
  EXPECT_EQ(headers_.GetYourNext(kK, 15), -1);
  EXPECT_EQ(recorder.reads, (std::vector<int32_t>{5, 2, 1, 1, 2, 3, 4, 5}));
  EXPECT_EQ(headers_.Number(), 40);  // the last record that could be read

  // Cut to nothing in the middle of a bisection.
  WriteHeaders(messages);
  recorder.reads.clear();
  recorder.before_read = [&](int32_t) {
    // Comes after record 5 (50, too high) and before record 2. On the whole file the search would
    // go on to record 3 and find 30.
    if (recorder.reads.size() == 1) fs::resize_file(HeaderPath(), 0);
  };
  EXPECT_EQ(headers_.Search(30), -1);
  EXPECT_EQ(recorder.reads, (std::vector<int32_t>{5, 2}));
  EXPECT_EQ(headers_.GetNext(1), -1);
}

TEST_F(HeaderFileTest, RecordsAppendedDuringASearchAreNotSeenByIt) {
  OpenHeaders({{10, kH}, {20, kH}, {30, kH}});
  ReadRecorder recorder;
  recorder.before_read = [&](int32_t) {
    // The first probe is done, so the file grows while the search is under way.
    if (recorder.reads.size() == 1) {
      // Appended, as another node adds a message: the search holds the
      // record it is about to read locked, and Windows refuses a write
      // over locked bytes from any other open of the file.
      std::ofstream out(HeaderPath(), std::ios::binary | std::ios::app);
      // Number 40 and this hash would satisfy the search for 35, so a scan that took in the new
      // length would return 4 instead of -1.
      const Bytes record = HeaderRecord({40, kK});
      out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
      // The flush puts the record into the file before the search's pending read goes on.
      ASSERT_TRUE(out.flush());
    }
  };
  EXPECT_EQ(headers_.GetYourNext(kK, 35), -1);
  EXPECT_EQ(*std::max_element(recorder.reads.begin(), recorder.reads.end()), 3);
  recorder.before_read = nullptr;
  EXPECT_EQ(headers_.GetYourNext(kK, 35), 4);  // the next search sees it
}

// Record numbers pass as 16-bit values: records past 32767 are out of reach
// rather than returned as a wrapped (negative) number.
TEST_F(HeaderFileTest, SearchesStayWithinTheFirst32767Records) {
  WriteHeaders({});
  fs::resize_file(HeaderPath(), 40000 * layout::kHeaderSize);  // sparse: Number 0 throughout
  {
    std::FILE* f = std::fopen(HeaderPath().string().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // The one record numbered 5 is record 40000, beyond the reach of a 16-bit record number, so
    // the searches for 5 must miss it.
    const Bytes last = HeaderRecord({5, kH});
    ASSERT_EQ(std::fseek(f, static_cast<long>(39999 * layout::kHeaderSize), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(last.data(), 1, last.size(), f), last.size());
    // Closed before the header object opens the file, so the record is no longer held in this
    // stream's buffer.
    std::fclose(f);
  }
  headers_.Open(1);
  ReadRecorder recorder;
  EXPECT_EQ(headers_.Search(5), -1);
  EXPECT_EQ(headers_.GetNext(5), -1);
  // The bisection covers records 1 to 32767, so the first probe is (1 + 32767) / 2 = 16384, and
  // its number 0 already matches.
  EXPECT_EQ(headers_.GetNext(0), 16384);  // the first equal record the bisection meets
  // The searches for 5 find only zeros and climb to the upper limit, which must be 32767 and not
  // the file's 40000.
  EXPECT_EQ(*std::max_element(recorder.reads.begin(), recorder.reads.end()), 32767);
}

// ---------------------------------------------------------------------------
// Opens

TEST_F(HeaderFileTest, OpenBuildsThePathFromTheConferenceNumber) {
  const std::string base = dir_.path().string();
  struct Case {
    std::string directory;
    int16_t conference;
    const char* file;
  };
  // A trailing backslash on the directory must not be doubled. The number is padded with zeros to
  // four digits, while one of five digits is written in full.
  const std::vector<Case> cases = {
      {base, 7, "M0007.HDR"},
      {base + "\\", 7, "M0007.HDR"},
      {base, 12345, "M12345.HDR"},
      {base, 1, "M0001.HDR"},
  };
  for (const Case& c : cases) {
    SetDirectory(ZebNode1sMainDirectory, c.directory);
    // From the second case on, the object is still open from the case before; the flag and the
    // name checked below must be those of the new open.
    headers_.Open(c.conference);
    ASSERT_EQ(headers_.Mnnnn_Hdr.OpenCloseFlag, 1) << c.directory;
    // The stored name is the whole path in capitals, the directory included.
    const std::string expected = AsciiUpper(base + "\\MWORK\\" + c.file);
    EXPECT_EQ(std::string(headers_.Mnnnn_Hdr.FileName), expected) << c.directory;
    EXPECT_TRUE(fs::exists(dir_.path() / "MWORK" / c.file)) << c.file;
    EXPECT_EQ(headers_.Length(), 0);
  }
}

TEST_F(HeaderFileTest, OpenMnnnnTxtCreatesOrOpensWithoutTruncating) {
  std::FILE* text = ZebOpenMnnnnTxt(7);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::ftell(text), 0);
  EXPECT_EQ(ZebFileLength(text), 0);
  ASSERT_EQ(std::fwrite("Hello, node 2", 1, 13, text), 13u);
  std::fclose(text);
  EXPECT_EQ(fs::file_size(dir_.path() / "MWORK" / "M0007.TXT"), 13u);

  // Names the extension that the first call left to its default, so this has to reach the same
  // file. Position 0 and the text read back show that it was neither emptied nor opened at its
  // end.
  text = ZebOpenMnnnnTxt(7, "TXT");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::ftell(text), 0);
  // Zeroed and one byte longer than the read, so the five characters end as a string.
  char first[6] = {};
  ASSERT_EQ(std::fread(first, 1, 5, text), 5u);
  EXPECT_STREQ(first, "Hello");
  std::fclose(text);

  text = ZebOpenMnnnnTxt(12345, "BAK");
  ASSERT_NE(text, nullptr);
  std::fclose(text);
  EXPECT_TRUE(fs::exists(dir_.path() / "MWORK" / "M12345.BAK"));
  EXPECT_EQ(KeptErrors().size(), 0u);
}

TEST_F(HeaderFileTest, OpenMnnnnTxtReportsAFileThatCannotBeMade) {
  const std::string missing = (dir_.path() / "nowhere").string();
  // The parent directory is missing as well, so the open cannot succeed by creating the file, and
  // it must not make the directory either.
  SetDirectory(ZebNode1sMainDirectory, missing);
  EXPECT_EQ(ZebOpenMnnnnTxt(3), nullptr);
  EXPECT_EQ(KeptErrors().size(), 1u);
  // The message gives the directory in the spelling it was set with, unlike FileName, which is in
  // capitals.
  EXPECT_EQ(KeptErrors().back().message, "Unable to open: " + missing + "\\MWORK\\M0003.TXT");
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));

  // The header file's open goes through the same missing directory: it adds one more error and
  // leaves the object closed, and the search on it then returns -1.
  headers_.Open(3);
  EXPECT_EQ(KeptErrors().size(), 2u);
  EXPECT_EQ(headers_.Mnnnn_Hdr.OpenCloseFlag, 0);
  EXPECT_EQ(headers_.GetNext(1), -1);
}

// ---------------------------------------------------------------------------
// Record writes and accessors

TEST_F(HeaderFileTest, WriteClearsOnlyTheReservedAreaAndAccessorsHitTheirOffsets) {
  OpenHeaders({{1, 0}});
  // Sets all bytes, the reserved area too, so that whatever Write clears stands out against 0xFF.
  std::memset(&headers_.Mnnnn_Hdr.Data, 0xFF, layout::kHeaderSize);
  // The file has one record, so writing the third leaves a gap where the second belongs; that gap
  // must read as zeros.
  ASSERT_TRUE(headers_.Write(3));
  Bytes expected(layout::kHeaderSize, 0xFF);
  std::fill(expected.begin() + layout::kHeaderReservedDataArea, expected.end(), 0);
  const Bytes file = ReadFile(HeaderPath());
  ASSERT_EQ(file.size(), 3 * layout::kHeaderSize);
  EXPECT_EQ(RecordOf(file, layout::kHeaderSize, 3), expected)
      << FormatOffsets(DiffOffsets(RecordOf(file, layout::kHeaderSize, 3), expected));
  EXPECT_EQ(RecordOf(file, layout::kHeaderSize, 2), Bytes(layout::kHeaderSize, 0));  // the gap

  // Starts from zeros, so a byte that no setter below touches must be zero in the file as well.
  headers_.ClearIt();
  headers_.From("Sysop");
  headers_.To("All");
  headers_.Subject("Welcome");
  headers_.NameOfAttachedFile("C:\\FILES\\README.TXT");
  headers_.DateAndTime("01/01/90 12:00");
  headers_.NetMailFromZone(2);
  headers_.NetMailToPoint(-3);
  // More than 16 bits can hold, so a field cut to that width would show.
  headers_.OffsetIntoTextFile(70000);
  headers_.MessageLength(513);
  headers_.Number(42);
  headers_.NumberOfMessageThisRepliesTo(41);
  headers_.FromHash(-123456789);
  headers_.ToHash(987654321);
  headers_.Flag(0, 1);
  headers_.Flag(79, 1);
  headers_.Flag(80, 1);  // no such bit
  ASSERT_TRUE(headers_.WriteClose(2));
  const Bytes record = RecordOf(ReadFile(HeaderPath()), layout::kHeaderSize, 2);
  // Built from the layout's offsets without the accessors, so a setter that writes to a wrong
  // place or runs past its field shows as a difference.
  Bytes want(layout::kHeaderSize, 0);
  PutText(want, layout::kHeaderFrom, 61, "Sysop");
  PutText(want, layout::kHeaderTo, 61, "All");
  PutText(want, layout::kHeaderSubject, 61, "Welcome");
  PutText(want, layout::kHeaderNameOfAttachedFile, 81, "C:\\FILES\\README.TXT");
  // The text has 14 characters and fills the 15-byte field exactly with its terminating zero.
  PutText(want, layout::kHeaderDateAndTime, 15, "01/01/90 12:00");
  PutInt16(want, layout::kHeaderNetMailFromZone, 2);
  PutInt16(want, layout::kHeaderNetMailToPoint, -3);
  PutInt32(want, layout::kHeaderOffsetIntoTextFile, 70000);
  PutInt32(want, layout::kHeaderMessageLength, 513);
  PutInt32(want, layout::kHeaderNumber, 42);
  PutInt32(want, layout::kHeaderNumberOfMessageThisRepliesTo, 41);
  PutInt32(want, layout::kHeaderFromHash, -123456789);
  PutInt32(want, layout::kHeaderToHash, 987654321);
  want[layout::kHeaderBitFields] = 0x01;
  // Flag n is bit n % 8 of byte n / 8, so flag 79 is the top bit of byte 9. Flag 80 would fall
  // into byte 10, and its setter must leave the record unchanged.
  want[layout::kHeaderBitFields + 9] = 0x80;
  EXPECT_EQ(record, want) << FormatOffsets(DiffOffsets(record, want));

  // Conference 1, record 2. WriteClose closed the file, so the call has to open it itself, and the
  // flag checked at the end shows that it closed it again.
  ASSERT_TRUE(headers_.OpenReadClose(1, 2));
  EXPECT_EQ(headers_.Number(), 42);
  EXPECT_STREQ(headers_.Subject(), "Welcome");
  EXPECT_EQ(headers_.Flag(79), 1);
  EXPECT_EQ(headers_.Flag(78), 0);
  EXPECT_EQ(headers_.Flag(80), 0);
  EXPECT_EQ(headers_.Mnnnn_Hdr.OpenCloseFlag, 0);
}

}  // namespace
}  // namespace zeb::test
