// DATAFILE: open-or-create, the path it keeps, whole-record transfers and
// what a transfer that can never succeed leaves behind.
#include <zebapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/error_routine.h"
#include "support/instrumented_platform.h"
#include "support/internals.h"
#include "support/open_streams.h"
#include "support/records_1024.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// Record numbers count from 1, so record n starts at byte (n - 1) * kRecord: record 2 covers bytes
// 1024 to 2047. The literal sizes in the tests below (1023, 3000, 2097153) hold only while a
// record is 1024 bytes.
constexpr std::size_t kRecord = sizeof(Rec1024);

// Copies the record out, so the comparison is by content and a later transfer into the same object
// cannot change it.
Bytes RecordBytes(const Rec1024& rec) { return Bytes(rec.bytes, rec.bytes + kRecord); }

void Fill(Rec1024& rec, std::uint8_t value) { std::memset(rec.bytes, value, kRecord); }

// Works with Fill: a test sets the record buffer to one value before a transfer that must fail,
// then checks here that not even part of a record was stored.
bool AllBytesAre(const Rec1024& rec, std::uint8_t value) {
  return std::all_of(rec.bytes, rec.bytes + kRecord, [value](unsigned char b) { return b == value; });
}

// The streams the platform layer knows as open.
// Another node: args path, sharing mode. Holds the file open for update
// through fsopen until released. 2: not opened (its retries are counted,
// not slept, so a refusal ends it at once).
ZEB_CHILD_BODY(HoldOpen) {
  ScopedDelayCounter delays;
  // Both arguments arrive as text, so the sharing mode crosses the process boundary as a decimal
  // number, written by std::to_string in the parent.
  std::FILE* stream = fsopen(args.at(0).c_str(), "r+b", std::atoi(args.at(1).c_str()));
  if (stream == nullptr) return 2;
  // Signalled only once the file is open. A signal sent earlier would let the parent try its own
  // open before the refusal is in place.
  pipe.Signal();
  pipe.Wait();
  std::fclose(stream);
  return 0;
}

// Gives each test its own directory and error collector, and puts the global IsShare back
// afterwards. Several tests leave it at 1, which would otherwise turn sharing on for whichever
// test runs next.
class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_is_share_ = IsShare;
  }
  // Runs after a failed ASSERT too, so a test may return early without restoring the flag itself.
  void TearDown() override { IsShare = saved_is_share_; }

  std::string PathOf(const std::string& name) const { return (dir_.path() / name).string(); }

  // The directory's path counts toward the 80 characters that the path tests measure. With "/sub/"
  // added it must stay below 74, or their ASSERT_LT checks stop the test.
  TempDir dir_{"zeb-rf"};

 private:
  ScopedErrorRoutine errors_;  // the library's errors kept, not ending the test
  int16_t saved_is_share_ = 0;
};

TEST_F(RecordFileTest, OpenKeepsPathInCapitalsAndFindsTheLowerCaseFile) {
  const Bytes content = PatternFile(2 * kRecord);
  WriteFile(dir_.path() / "users.dat", content);
  const std::string path = PathOf("users.dat");

  File1024 file;
  file.Open(path.c_str());

  ASSERT_EQ(file.OpenCloseFlag, 1);
  EXPECT_STREQ(file.FileName, AsciiUpper(path).c_str());
  // Record 2 is read rather than record 1, so a wrong offset shows as well as a wrong file.
  ASSERT_TRUE(file.Read(2));
  EXPECT_EQ(RecordBytes(file.Data), zeb::test::RecordOf(content, kRecord, 2));
  // The existing file was opened, not a second one created beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"users.dat"});
  EXPECT_TRUE(zeb::test::KeptErrors().empty());
}

TEST_F(RecordFileTest, OpenCreatesAMissingFileEmptyUnderItsCapitalName) {
  ScopedDelayCounter delays;
  File1024 file;
  file.Open(PathOf("new.dat").c_str());

  ASSERT_EQ(file.OpenCloseFlag, 1);
  EXPECT_EQ(file.Length(), 0);
  // A missing file must lead straight to the create step, without the retry delays that a refused
  // open goes through.
  EXPECT_EQ(delays.count(), 0u);
  ASSERT_TRUE(fs::exists(dir_.path() / "NEW.DAT"));
  EXPECT_EQ(fs::file_size(dir_.path() / "NEW.DAT"), 0u);
  EXPECT_TRUE(zeb::test::KeptErrors().empty());
}

TEST_F(RecordFileTest, OpenOnAnOpenObjectClosesTheOldStream) {
  WriteFile(dir_.path() / "a.dat", PatternFile(kRecord));
  WriteFile(dir_.path() / "b.dat", PatternFile(kRecord, 9));
  // Taken before the first Open, so the later check depends only on the difference: two opens and
  // one implied close leave one stream more.
  const std::size_t streams_before = zeb::test::OpenLayerStreams();

  File1024 file;
  file.Open(PathOf("a.dat").c_str());
  ASSERT_EQ(file.OpenCloseFlag, 1);
  file.Open(PathOf("b.dat").c_str());
  ASSERT_EQ(file.OpenCloseFlag, 1);

  EXPECT_EQ(zeb::test::OpenLayerStreams(), streams_before + 1);
  EXPECT_STREQ(file.FileName, AsciiUpper(PathOf("b.dat")).c_str());
  // Nothing holds a.dat any more, so an open that denies everyone else gets it
  // at once; b.dat is still held.
  ScopedDelayCounter delays;
  // Deny-all works as a probe here: it is granted only when nobody else has the file open.
  std::FILE* a = fsopen(PathOf("a.dat").c_str(), "r+b", kZebDenyAll);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(delays.count(), 0u);
  if (a != nullptr) std::fclose(a);
  std::FILE* b = fsopen(PathOf("b.dat").c_str(), "r+b", kZebDenyAll);
  EXPECT_EQ(b, nullptr);
  // The counter runs on from the probe of a.dat, which added 0, so all 60 delays belong to the
  // refused open of b.dat.
  EXPECT_EQ(delays.count(), 60u);
  if (b != nullptr) std::fclose(b);
}

TEST_F(RecordFileTest, TransfersOnAClosedObjectDoNothing) {
  const Bytes content = PatternFile(2 * kRecord);
  WriteFile(dir_.path() / "c.dat", content);

  struct Case {
    const char* name;
    bool open_then_close;
  };
  // An object that never had a file and one that has given its file up must behave alike; only the
  // second has a name to keep.
  for (const Case& c : {Case{"never opened", false}, Case{"opened and closed", true}}) {
    SCOPED_TRACE(c.name);
    File1024 file;
    if (c.open_then_close) {
      file.Open(PathOf("c.dat").c_str());
      ASSERT_EQ(file.OpenCloseFlag, 1);
      file.Close();
      // Closed, but the name is kept for a later reopen.
      EXPECT_STREQ(file.FileName, AsciiUpper(PathOf("c.dat")).c_str());
    }
    ASSERT_EQ(file.OpenCloseFlag, 0);
    Fill(file.Data, 0x5A);
    EXPECT_FALSE(file.Read(1));
    EXPECT_TRUE(AllBytesAre(file.Data, 0x5A));
    EXPECT_FALSE(file.Write(1));
    // The file has two records, so Write(1) would overwrite one and Write(3) would append one. The
    // comparison at the end of the test rules out both.
    EXPECT_FALSE(file.Write(3));
    EXPECT_TRUE(AllBytesAre(file.Data, 0x5A));
    EXPECT_EQ(file.Length(), 0);
    file.Close();  // closing twice is harmless
    EXPECT_EQ(file.OpenCloseFlag, 0);
  }
  EXPECT_EQ(ReadFile(dir_.path() / "c.dat"), content);
}

TEST_F(RecordFileTest, LengthCountsWholeRecordsAndKeepsThePosition) {
  struct Case {
    std::size_t bytes;
    int32_t records;
  };
  // The division rounds down: 3000 bytes are two records of 1024 with 952 bytes over, so the count
  // is 2, and 1023 bytes give 0.
  for (const Case& c : {Case{0, 0}, Case{1023, 0}, Case{1024, 1}, Case{3000, 2}, Case{3072, 3}}) {
    SCOPED_TRACE(c.bytes);
    WriteFile(dir_.path() / "len.dat", PatternFile(c.bytes));
    File1024 file;
    file.Open(PathOf("len.dat").c_str());
    ASSERT_EQ(file.OpenCloseFlag, 1);
    // 123 is neither the start, the end nor a record boundary, so a Length that moved the stream
    // and did not return to the exact byte would be noticed.
    ASSERT_EQ(std::fseek(file.File, 123, SEEK_SET), 0);
    EXPECT_EQ(file.Length(), c.records);
    EXPECT_EQ(std::ftell(file.File), 123);
    file.Close();
    EXPECT_EQ(file.Length(), 0);
  }
}

TEST_F(RecordFileTest, WritePastTheLastRecordAppends) {
  const Bytes content = PatternFile(3 * kRecord);
  WriteFile(dir_.path() / "app.dat", content);
  File1024 file;
  file.Open(PathOf("app.dat").c_str());
  ASSERT_EQ(file.Length(), 3);

  Fill(file.Data, 0xC3);
  // Length() + 1 is 4, and record 4 starts at byte 3072, exactly the old end, so the file grows
  // without a gap.
  ASSERT_TRUE(file.Write(file.Length() + 1));

  EXPECT_EQ(file.Length(), 4);
  Bytes expected = content;
  expected.insert(expected.end(), kRecord, 0xC3);
  // The object is still open here, so the new record must have reached the file without the help
  // of Close.
  EXPECT_EQ(ReadFile(dir_.path() / "app.dat"), expected);
}

TEST_F(RecordFileTest, ReadThenWriteOfTheSameRecordLeavesTheFileAsItWas) {
  const Bytes content = PatternFile(3 * kRecord);
  for (int16_t share : {0, 1}) {
    SCOPED_TRACE(share);
    IsShare = share;
    WriteFile(dir_.path() / "rw.dat", content);
    File1024 file;
    file.Open(PathOf("rw.dat").c_str());
    // The calls run read 1, write 1, read 2 and so on over one update stream. C streams need a
    // seek or flush at each change of direction, so the loop exercises that in both directions.
    for (int32_t n : {1, 2, 3}) {
      ASSERT_TRUE(file.Read(n));
      EXPECT_EQ(RecordBytes(file.Data), zeb::test::RecordOf(content, kRecord, n));
      ASSERT_TRUE(file.Write(n));
    }
    file.Close();
    EXPECT_EQ(ReadFile(dir_.path() / "rw.dat"), content);
  }
}

TEST_F(RecordFileTest, TransfersThatCanNeverSucceedFailAtOnceAndLeaveEverythingAsItWas) {
  // 3000 bytes: records 1 and 2 whole, record 3 partial.
  const Bytes content = PatternFile(3000);
  // Record 2097153 starts at 2^31; record 2097152 would end at 2^31, past the
  // largest offset the board's 32-bit files have.
  constexpr int32_t kAt2G = 2097153;
  struct Case {
    const char* name;
    bool write;
    int32_t n;
  };
  // INT32_MIN would overflow in a 32-bit n - 1, and INT32_MAX in a 32-bit byte offset. Record
  // kAt2G - 1 starts at 2^31 - 1024, which still fits, so it is the end that has to be checked.
  // There is no "write 4" because writing past the last record is a valid append.
  const Case cases[] = {
      {"read 0", false, 0},
      {"read -1", false, -1},
      {"read INT32_MIN", false, INT32_MIN},
      {"read the partial last record", false, 3},
      {"read past the end", false, 4},
      {"read far past the end", false, 100000},
      {"read ending at 2^31", false, kAt2G - 1},
      {"read at 2^31", false, kAt2G},
      {"read INT32_MAX", false, INT32_MAX},
      {"write 0", true, 0},
      {"write -1", true, -1},
      {"write INT32_MIN", true, INT32_MIN},
      {"write ending at 2^31", true, kAt2G - 1},
      {"write at 2^31", true, kAt2G},
      {"write INT32_MAX", true, INT32_MAX},
  };
  for (int16_t share : {0, 1}) {
    IsShare = share;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (share ? " (IsShare 1)" : " (IsShare 0)"));
      WriteFile(dir_.path() / "bad.dat", content);
      File1024 file;
      file.Open(PathOf("bad.dat").c_str());
      ASSERT_EQ(file.OpenCloseFlag, 1);
      // Kept for comparison after the call: the same pointer, together with an open count of 0,
      // shows that the object stayed on its first stream.
      std::FILE* stream = file.File;
      Fill(file.Data, 0x5A);

      // Installed only after Open has run, so the open count covers the one transfer alone. It is
      // declared outside the inner block because the count is read once the platform has been
      // taken out again.
      zeb::test::InstrumentedPlatform counting;
      bool result;
      {
        ScopedPlatform installed(&counting);
        ScopedDelayCounter delays;
        result = c.write ? file.Write(c.n) : file.Read(c.n);
        // No delay may be requested: waiting cannot make these record numbers valid, so they must
        // not enter the retry loop.
        EXPECT_EQ(delays.count(), 0u);
      }
      EXPECT_FALSE(result);
      EXPECT_EQ(counting.Count(zeb::test::Call::kOpen), 0u) << "the file was reopened";
      EXPECT_TRUE(AllBytesAre(file.Data, 0x5A));
      EXPECT_EQ(file.OpenCloseFlag, 1);
      EXPECT_EQ(file.File, stream);
      EXPECT_STREQ(file.FileName, AsciiUpper(PathOf("bad.dat")).c_str());
      EXPECT_EQ(fs::file_size(dir_.path() / "bad.dat"), content.size());
      // Still usable.
      ASSERT_TRUE(file.Read(2));
      EXPECT_EQ(RecordBytes(file.Data), zeb::test::RecordOf(content, kRecord, 2));
      file.Close();
      EXPECT_EQ(ReadFile(dir_.path() / "bad.dat"), content);
    }
  }
}

// Makes the first update open report a missing file although it exists, as
// happens when another node creates the file between this node's update open
// and its create.
class FileAppearsPlatform {
 public:
  // The hook captures this, so the object has to stay where it was built while the platform is
  // installed.
  FileAppearsPlatform() {
    platform_.FailWhen([this](const zeb::test::PlatformCall& call) {
      using zeb::platform::Error;
      // Only the first "r+b" open is refused. Other calls, and later update opens, get kNone and
      // go on as usual, so the create step meets the real file.
      if (refused_update_opens != 0 || call.kind != zeb::test::Call::kOpen || call.mode != "r+b") return Error::kNone;
      ++refused_update_opens;
      return Error::kNotFound;
    });
  }
  // Declared before platform_, so it is set before the hook can run and still exists while the
  // platform is being destroyed.
  int refused_update_opens = 0;

 private:
  zeb::test::InstalledPlatform platform_;
};

TEST_F(RecordFileTest, CreateStepNeverTruncatesAFileThatAppearedMeanwhile) {
  const Bytes content = PatternFile(3 * kRecord);
  WriteFile(dir_.path() / "race.dat", content);
  File1024 file;
  int refused_update_opens = 0;
  {
    FileAppearsPlatform platform;
    file.Open(PathOf("race.dat").c_str());
    // Copied out because the platform object ends with this block, which also puts normal opens
    // back for the rest of the test.
    refused_update_opens = platform.refused_update_opens;
  }
  // Shows that the refusal really happened. Without it the test would also pass on an ordinary
  // open that never reached the create step.
  ASSERT_EQ(refused_update_opens, 1);
  ASSERT_EQ(file.OpenCloseFlag, 1);
  EXPECT_EQ(file.Length(), 3);
  EXPECT_TRUE(zeb::test::KeptErrors().empty());
  ASSERT_TRUE(file.Read(3));
  EXPECT_EQ(RecordBytes(file.Data), zeb::test::RecordOf(content, kRecord, 3));
  file.Close();
  EXPECT_EQ(ReadFile(dir_.path() / "race.dat"), content);
}

TEST_F(RecordFileTest, CreateStepNeverTruncatesAFileWhoseUpdateOpenIsRefused) {
  const Bytes content = PatternFile(3 * kRecord);
  WriteFile(dir_.path() / "held.dat", content);
  const std::string path = PathOf("held.dat");

  // An update open needs write access, so both modes must refuse it, although deny-write alone
  // would leave reading allowed.
  for (int share : {kZebDenyAll, kZebDenyWrite}) {
    SCOPED_TRACE(share);
    // The collector lives for the whole test, so without this the second round would find two
    // errors where it expects one.
    zeb::test::ClearKeptErrors();
    Child holder("HoldOpen", {path, std::to_string(share)});
    ASSERT_TRUE(holder.WaitReady());

    File1024 file;
    ScopedDelayCounter delays;
    file.Open(path.c_str());

    EXPECT_EQ(file.OpenCloseFlag, 0);
    // A minute of refused update opens; a create step, if any, must not
    // have touched the file.
    EXPECT_GE(delays.count(), 60u);
    // Each refused step waits 60 times, so 60 fits an update open alone and 120 an update open
    // followed by a refused create.
    EXPECT_EQ(delays.count() % 60, 0u);
    EXPECT_EQ(delays.requested_ms(), delays.count() * 1000ull);
    ASSERT_EQ(zeb::test::KeptErrors().size(), 1u);
    EXPECT_EQ(zeb::test::KeptErrors()[0].format, "Unable to open: %s");
    EXPECT_EQ(zeb::test::KeptErrors()[0].message, "Unable to open: " + AsciiUpper(path));
    // The child waits for this before it closes the file and exits. Joining first would wait on a
    // process that is itself waiting.
    holder.Release();
    EXPECT_EQ(holder.Join(), 0);
    EXPECT_EQ(ReadFile(path), content);
  }
}

TEST_F(RecordFileTest, PathsOverEightyCharactersGoToTheErrorRoutineWhole) {
  const std::string base = dir_.path().string() + "/";
  for (std::size_t length : {81u, 82u, 200u, 5000u}) {
    SCOPED_TRACE(length);
    zeb::test::ClearKeptErrors();
    // Keeps the unsigned subtraction on the next line from wrapping. With a base of 20 characters
    // and a length of 81 it gives 57 letters, and 20 + 57 + 4 is 81.
    ASSERT_LT(base.size() + 5, length);
    const std::string path = base + std::string(length - base.size() - 4, 'q') + ".dat";
    ASSERT_EQ(path.size(), length);

    File1024 file;
    Fill(file.Data, 0x5A);
    ScopedDelayCounter delays;
    file.Open(path.c_str());

    EXPECT_EQ(file.OpenCloseFlag, 0);
    EXPECT_EQ(delays.count(), 0u);
    ASSERT_EQ(zeb::test::KeptErrors().size(), 1u);
    EXPECT_EQ(zeb::test::KeptErrors()[0].format, "Unable to open: %s");
    // The message must hold the complete path, even at 5000 characters, so it cannot be built from
    // FileName, which keeps 80 at most.
    EXPECT_EQ(zeb::test::KeptErrors()[0].message, "Unable to open: " + AsciiUpper(path));
    // Neither the name nor the record buffer behind it was overrun.
    EXPECT_LE(strnlen(file.FileName, sizeof file.FileName), 80u);
    EXPECT_TRUE(AllBytesAre(file.Data, 0x5A));
    // A path cut to fit could still name a creatable file, so the directory must remain empty.
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }
}

TEST_F(RecordFileTest, APathOfExactlyEightyCharactersOpens) {
  // Directories deep enough that DIR/<name> is 80 characters.
  fs::path deep = dir_.path() / "sub";
  fs::create_directories(deep);
  const std::string prefix = deep.string() + "/";
  // Leaves at least three letters for the name: the longest prefix allowed is 73, and 80 - 73 - 4
  // is 3.
  ASSERT_LT(prefix.size() + 6, 80u);
  const std::string path = prefix + std::string(80 - prefix.size() - 4, 'e') + ".dat";
  ASSERT_EQ(path.size(), 80u);

  File1024 file;
  file.Open(path.c_str());
  ASSERT_EQ(file.OpenCloseFlag, 1);
  // All 80 characters must be kept with a NUL behind them, which puts the limit at 80 inclusive;
  // the test above starts at 81.
  EXPECT_STREQ(file.FileName, AsciiUpper(path).c_str());
  EXPECT_TRUE(zeb::test::KeptErrors().empty());
}

TEST_F(RecordFileTest, AnOpenThatCannotCreateReportsThePathInCapitals) {
  struct Case {
    const char* name;
    std::string path;
  };
  const std::string base = dir_.path().string();
  const Case cases[] = {
      {"missing directory", base + "/missing/users.dat"},
      {"missing directories", base + "/no/such/dir/m0001.hdr"},
      {"percent sign in the path", base + "/100%s%d/file.dat"},
      {"backslashes", base + "\\nodir\\mwork\\users.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zeb::test::ClearKeptErrors();
    File1024 file;
    ScopedDelayCounter delays;
    file.Open(c.path.c_str());

    EXPECT_EQ(file.OpenCloseFlag, 0);
    EXPECT_EQ(delays.count(), 0u) << "a missing directory is not worth waiting for";
    ASSERT_EQ(zeb::test::KeptErrors().size(), 1u);
    // The path travels as an argument and never as part of the format. That is what keeps "%s%d"
    // in a directory name from being expanded.
    EXPECT_EQ(zeb::test::KeptErrors()[0].format, "Unable to open: %s");
    EXPECT_EQ(zeb::test::KeptErrors()[0].message, "Unable to open: " + AsciiUpper(c.path));
    // The name is stored even though the open failed, unlike for a path over the limit, which does
    // not fit.
    EXPECT_STREQ(file.FileName, AsciiUpper(c.path).c_str());
    Fill(file.Data, 0x5A);
    EXPECT_FALSE(file.Read(1));
    EXPECT_FALSE(file.Write(1));
    EXPECT_TRUE(AllBytesAre(file.Data, 0x5A));
  }
  // Nothing was created on the way.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(RecordFileTest, ACallersOwnFcloseClosesTheObjectAndNeverReachesAnotherFile) {
  const Bytes a_content = PatternFile(2 * kRecord, 1);
  const Bytes b_content = PatternFile(2 * kRecord, 2);
  WriteFile(dir_.path() / "a.dat", a_content);
  WriteFile(dir_.path() / "b.dat", b_content);
  File1024 a;
  a.Open(PathOf("a.dat").c_str());
  ASSERT_EQ(a.OpenCloseFlag, 1);
  // Closes the stream behind the object's back, leaving the object to find out that its pointer is
  // no longer its own.
  std::fclose(a.File);
#ifndef _WIN32
  // The POSIX layer's streams tell it of their own fclose at once; the
  // Windows C runtime tells no one, and the library only learns of it at its
  // next open (below).
  EXPECT_EQ(a.OpenCloseFlag, 0);
#endif

  // The next stream is likely to get the freed stream's address.
  std::FILE* b = fsopen(PathOf("b.dat").c_str(), "r+b", kZebDenyNone);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a.OpenCloseFlag, 0);
  // A stale pointer here could equal b, and then the transfers and closes below would act on
  // b.dat.
  EXPECT_EQ(a.File, nullptr);
  Fill(a.Data, 0x5A);
  EXPECT_FALSE(a.Read(1));
  EXPECT_TRUE(AllBytesAre(a.Data, 0x5A));
  EXPECT_FALSE(a.Write(1));
  // Closing twice checks that neither call passes an old pointer to fclose; the seek and read on b
  // that follow would reveal it.
  a.Close();
  a.Close();

  // b is still open and untouched.
  Bytes head(16);
  ASSERT_EQ(std::fseek(b, 0, SEEK_SET), 0);
  ASSERT_EQ(std::fread(head.data(), 1, head.size(), b), head.size());
  EXPECT_EQ(head, zeb::test::Slice(b_content, 0, 16));
  std::fclose(b);
  EXPECT_EQ(ReadFile(dir_.path() / "a.dat"), a_content);
  EXPECT_EQ(ReadFile(dir_.path() / "b.dat"), b_content);

  // The object still knows its file and can be opened on it again.
  a.Open(a.FileName);
  // The path passed in was the object's own FileName buffer, so Open must cope with its source and
  // destination being the same. It is also in capitals, while the file on disk is a.dat.
  ASSERT_EQ(a.OpenCloseFlag, 1);
  ASSERT_TRUE(a.Read(2));
  EXPECT_EQ(RecordBytes(a.Data), zeb::test::RecordOf(a_content, kRecord, 2));
}

TEST_F(RecordFileTest, AFailedReopenLeavesTheObjectClosed) {
  WriteFile(dir_.path() / "one.dat", PatternFile(kRecord));
  File1024 file;
  file.Open(PathOf("one.dat").c_str());
  ASSERT_EQ(file.OpenCloseFlag, 1);
  // Counted while one.dat is open, so one stream fewer afterwards means the old stream was closed
  // although the new path could not be opened.
  const std::size_t streams = zeb::test::OpenLayerStreams();

  file.Open(PathOf("gone/one.dat").c_str());

  EXPECT_EQ(file.OpenCloseFlag, 0);
  EXPECT_EQ(zeb::test::OpenLayerStreams(), streams - 1);
  ASSERT_EQ(zeb::test::KeptErrors().size(), 1u);
  EXPECT_EQ(zeb::test::KeptErrors()[0].message, "Unable to open: " + AsciiUpper(PathOf("gone/one.dat")));
}

}  // namespace
}  // namespace zeb::test
