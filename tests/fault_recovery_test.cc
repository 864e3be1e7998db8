// What the library puts right after a failure, so that the failure leaves
// nothing behind: a record that a write cut short was appending, an index
// slot write cut short, a rename stopped half-way, an unlock that the OS
// refused. Each case runs one operation in this process under the
// instrumented platform and then checks the file byte for byte, and its
// locks through an open of the OS layer itself (byte-range locks of another
// open keep it out, in this process as in any other).
#include <zebapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/delay.h"
#include "support/index_slots.h"
#include "support/instrumented_platform.h"
#include "support/internals.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
namespace zp = zeb::platform;

// Whether another open can lock [offset, offset + length) of the file now:
// a lock of the library's that outlived its call shows as a refusal.
bool RangeIsFree(const fs::path& path, uint32_t offset, uint32_t length) {
  zp::Platform& os = zp::Native();
  std::FILE* stream = nullptr;
  if (os.Open(path.string().c_str(), "rb", zp::kShareDenyNone, &stream) != Error::kNone) return false;
  const bool free = os.Lock(stream, offset, length) == Error::kNone;
  if (free) os.Unlock(stream, offset, length);
  os.Close(stream);
  return free;
}

Fault CutShort(Call kind, unsigned nth) {
  Fault fault = Fault::Nth(kind, nth, Error::kNoSpace);
  fault.short_transfer = true;
  return fault;
}

class FaultRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ZebCheckForShareExe(); }
  void TearDown() override { IsShare = 0; }

  fs::path Path(const char* name) const { return dir_.path() / name; }

  TempDir dir_{"zr"};
  ScopedDelayCounter delays_;
};

// ---------------------------------------------------------------------------
// A record write that lengthens the file

constexpr std::size_t kRecord = 100;
struct Rec100 {
  unsigned char bytes[kRecord];
};

Bytes Pattern(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((seed + i * 7) % 251 + 1);
  return bytes;
}

// A write that the disk cuts short while it lengthens the file is taken
// back under the record's lock: the file is exactly as before (its length,
// and the bytes of a cut-off last record that the write began on), and the
// call says false. An I/O error part-way is taken back the same way before
// the write is tried once more on a fresh open.
TEST_F(FaultRecoveryTest, AWriteCutShortWhileItLengthensTheFileLeavesTheFileAsBefore) {
  struct Case {
    const char* what;
    std::size_t file_bytes;
    std::function<bool(DATAFILE<Rec100>&)> write;
    Fault fault;
    bool written;    // the call's result
    std::size_t at;  // where the record lands when written
  };
  const Case cases[] = {
      {"the record after the last", 3 * kRecord, [](DATAFILE<Rec100>& f) { return f.Write(4); },
       CutShort(Call::kWriteAt, 1), false, 0},
      {"Add", 3 * kRecord, [](DATAFILE<Rec100>& f) { return f.Add(); }, CutShort(Call::kWriteAt, 1), false, 0},
      {"past the end, across a gap", 3 * kRecord, [](DATAFILE<Rec100>& f) { return f.Write(6); },
       CutShort(Call::kWriteAt, 1), false, 0},
      {"over a cut-off last record", 3 * kRecord + 60, [](DATAFILE<Rec100>& f) { return f.Write(4); },
       CutShort(Call::kWriteAt, 1), false, 0},
      {"into an empty file", 0, [](DATAFILE<Rec100>& f) { return f.Add(); }, CutShort(Call::kWriteAt, 1), false, 0},
      {"an I/O error part-way, then a clean retry", 3 * kRecord, [](DATAFILE<Rec100>& f) { return f.Add(); },
       [] {
         Fault f = CutShort(Call::kWriteAt, 1);
         f.error = Error::kIo;
         return f;
       }(),
       true, 3 * kRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = Path("GROW.DAT");
    const Bytes before = Pattern(c.file_bytes, 5);
    WriteFile(path, before);
    DATAFILE<Rec100> file;
    file.Open(path.string().c_str());
    ASSERT_EQ(file.OpenCloseFlag, 1);
    const Bytes record = Pattern(kRecord, 77);
    std::memcpy(file.Data.bytes, record.data(), kRecord);
    InstrumentedPlatform faults;
    bool result = false;
    {
      ScopedPlatform installed(&faults);
      faults.Arm(c.fault);
      result = c.write(file);
    }
    EXPECT_EQ(faults.failures(), 1u);
    EXPECT_EQ(result, c.written);
    file.Close();
    Bytes expected = before;
    if (c.written) {
      expected.resize(c.at + kRecord);
      std::copy(record.begin(), record.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.at));
    }
    const Bytes now = ReadFile(path);
    EXPECT_EQ(now.size(), expected.size());
    EXPECT_EQ(FormatOffsets(DiffOffsets(expected, now)), "none");
  }
}

// The cut is the platform's: pending stdio output goes out first (or it
// would land after the cut and lengthen the file again), the position is
// kept, a longer length extends with zeros, and a stream that may not write
// cuts nothing.
TEST_F(FaultRecoveryTest, TruncateCutsAfterPendingOutputAndKeepsThePosition) {
  const fs::path path = Path("CUT.DAT");
  WriteFile(path, Bytes(100, 7));
  zp::Platform& os = zp::Native();
  std::FILE* stream = nullptr;
  ASSERT_EQ(os.Open(path.string().c_str(), "r+b", zp::kShareDenyNone, &stream), Error::kNone);
  Error error = Error::kNone;
  ASSERT_EQ(os.Write("ABCDE", 1, 5, stream, &error), 5u);  // still in the stream's buffer
  EXPECT_EQ(os.Truncate(stream, 3), Error::kNone);
  EXPECT_EQ(std::ftell(stream), 5);
  EXPECT_EQ(ReadFile(path), (Bytes{'A', 'B', 'C'}));
  EXPECT_EQ(os.Truncate(stream, 8), Error::kNone);
  EXPECT_EQ(ReadFile(path), (Bytes{'A', 'B', 'C', 0, 0, 0, 0, 0}));
  EXPECT_EQ(os.Close(stream), Error::kNone);
  EXPECT_EQ(ReadFile(path).size(), 8u);

  ASSERT_EQ(os.Open(path.string().c_str(), "rb", zp::kShareDenyNone, &stream), Error::kNone);
  EXPECT_EQ(os.Truncate(stream, 1), Error::kInvalid);
  os.Close(stream);
  EXPECT_EQ(ReadFile(path).size(), 8u);
}

// ---------------------------------------------------------------------------
// The name index

constexpr std::size_t kSlot = kSlotSize;

// An index with a few names, opened afresh for each case.
class IndexRecoveryTest : public FaultRecoveryTest {
 protected:
  void Start(const Bytes& table) {
    index_.Close();
    WriteFile(Path("USERS.IDX"), table);
    index_.Users_Idx.Open(Path("USERS.IDX").string().c_str());
    ASSERT_EQ(index_.Users_Idx.OpenCloseFlag, 1);
  }
  Bytes Now() {
    index_.Close();
    return ReadFile(Path("USERS.IDX"));
  }
  void TearDown() override {
    index_.Close();
    FaultRecoveryTest::TearDown();
  }

  USERS_IDX index_;
};

// A slot gets an entry with its Name[0] last, so a write cut short leaves
// the slot empty (and is then undone), never a name with a record number
// that is not its own. Rewriting a slot in place is undone the same way.
TEST_F(IndexRecoveryTest, ASlotWriteCutShortLeavesNoNameWithAWrongNumber) {
  Bytes table = EmptyIndexTable();
  const std::string first = NameWithHome("First ", 500);
  PutSlot(table, 500, first, 11);
  const std::string fresh = NameWithHome("Fresh ", 500);   // goes to 501
  const std::string renamed = "FIRST " + first.substr(6);  // same run: in place
  ASSERT_EQ(HomeSlot(renamed), 500);

  struct Case {
    const char* what;
    std::function<int32_t()> op;
    std::string absent;  // must not be found afterwards
  };
  const Case cases[] = {
      {"Insert into an empty slot", [&] { return index_.Insert(fresh.c_str(), 0x4321); }, fresh},
      {"Replace in place", [&] { return index_.Replace(first.c_str(), renamed.c_str()); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(table);
    InstrumentedPlatform faults;
    int32_t result = -1;
    {
      ScopedPlatform installed(&faults);
      faults.Arm(CutShort(Call::kWriteAt, 1));
      result = c.op();
    }
    EXPECT_EQ(faults.failures(), 1u);
    EXPECT_EQ(result, 0);
    if (!c.absent.empty()) {
      EXPECT_EQ(index_.Search(c.absent.c_str()), 0);
    }
    EXPECT_EQ(index_.Search(first.c_str()), 500);
    const int32_t record = index_.Users_Idx.Data.RecordNumber;  // a packed field: no reference to it
    EXPECT_EQ(record, 11);
    EXPECT_EQ(FormatOffsets(DiffOffsets(table, Now())), "none");
  }
}

// A rename whose new name goes to another slot writes the new entry, then
// blanks the old slot and moves back the entry behind it. A failure at any
// point after the new entry is written either lets the rename finish or
// takes everything back: the index is exactly as before (result 0) or as
// after (the new slot), never with both names.
TEST_F(IndexRecoveryTest, ARenameStoppedHalfWayIsTakenBack) {
  const int32_t h = 30000;
  const std::string old_name = NameWithHome("Old ", h);
  const std::string behind = NameWithHome("Behind ", h);  // at h + 1, moved back to h
  const std::string own = NameWithHome("Own ", h + 2);    // stays
  const std::string taken = NameWithHome("Taken ", 700);
  const std::string new_name = NameWithHome("New ", 700);  // goes to 701
  Bytes before = EmptyIndexTable();
  PutSlot(before, h, old_name, 21);
  PutSlot(before, h + 1, behind, 22);
  PutSlot(before, h + 2, own, 23);
  PutSlot(before, 700, taken, 24);
  Bytes after = before;
  PutSlot(after, 701, new_name, 21);
  PutSlot(after, h, behind, 22);
  PutSlot(after, h + 1, "", 0);

  // The calls of a clean rename, to aim at every one after the new entry's.
  Start(before);
  InstrumentedPlatform tracer;
  {
    ScopedPlatform installed(&tracer);
    tracer.Arm(Fault{});
    ASSERT_EQ(index_.Replace(old_name.c_str(), new_name.c_str()), 701);
  }
  ASSERT_EQ(FormatOffsets(DiffOffsets(after, Now())), "none");
  // The first call after the last write into the new entry's slot.
  unsigned first_step = 0;
  const std::vector<PlatformCall>& trace = tracer.calls();
  for (unsigned i = 0; i < trace.size(); ++i) {
    if (trace[i].kind != Call::kWriteAt) continue;
    const uint64_t offset = trace[i].offset;
    if (offset >= 700 * kSlot && offset < 701 * kSlot) first_step = i + 2;
  }
  ASSERT_NE(first_step, 0u) << "no write into slot 701";

  unsigned taken_back = 0;
  for (unsigned n = first_step; n <= trace.size(); ++n) {
    for (Error error : {Error::kIo, Error::kNoSpace}) {
      SCOPED_TRACE(std::string(ErrorName(error)) + " on call " + std::to_string(n) + ": " + trace[n - 1].Text());
      Start(before);
      InstrumentedPlatform faults;
      int32_t result = -1;
      {
        ScopedPlatform installed(&faults);
        faults.Arm(Fault::Nth(Call::kAny, n, error));
        result = index_.Replace(old_name.c_str(), new_name.c_str());
      }
      const Bytes now = Now();
      if (result == 0) {
        ++taken_back;
        EXPECT_EQ(FormatOffsets(DiffOffsets(before, now)), "none");
      } else {
        EXPECT_EQ(result, 701);
        EXPECT_EQ(FormatOffsets(DiffOffsets(after, now)), "none");
      }
    }
  }
  // The blanking's reads and writes are among the calls: some must fail it.
  EXPECT_GT(taken_back, 0u);
}

// ---------------------------------------------------------------------------
// An unlock that the OS refuses

constexpr uint32_t kLockedRecord = 3;

class UnlockRecoveryTest : public FaultRecoveryTest {
 protected:
  void SetUp() override {
    FaultRecoveryTest::SetUp();
    WriteFile(Path("LOCKS.DAT"), Pattern(10 * kRecord, 9));
    file_.Open(Path("LOCKS.DAT").string().c_str());
    ASSERT_EQ(file_.OpenCloseFlag, 1);
    ASSERT_EQ(IsShare, 1);
  }
  void TearDown() override {
    file_.Close();
    FaultRecoveryTest::TearDown();
  }
  bool RecordIsFree(uint32_t n) {
    return RangeIsFree(Path("LOCKS.DAT"), (n - 1) * static_cast<uint32_t>(kRecord), kRecord);
  }
  static Fault Refused(bool persistent) {
    Fault fault = persistent ? Fault::From(Call::kUnlock, 1, Error::kIo) : Fault::Nth(Call::kUnlock, 1, Error::kIo);
    fault.keep_lock = true;
    return fault;
  }

  DATAFILE<Rec100> file_;
};

// A refused unlock is tried again; one that stays refused on an object that
// holds nothing else is cleared by a fresh open of the file in the old
// one's place. Either way no lock outlives the call, and the object goes on
// working.
TEST_F(UnlockRecoveryTest, ARefusedUnlockLeavesNoLockBehind) {
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "refused for good" : "refused once");
    std::FILE* const stream_before = file_.File;
    InstrumentedPlatform faults;
    {
      ScopedPlatform installed(&faults);
      faults.Arm(Refused(persistent));
      std::memset(file_.Data.bytes, 0x5A, kRecord);
      EXPECT_TRUE(file_.Write(kLockedRecord));
      EXPECT_EQ(faults.Count(Call::kUnlock), 2u);  // the unlock and its second try
      EXPECT_TRUE(RecordIsFree(kLockedRecord));
      EXPECT_EQ(file_.File != stream_before, persistent);  // a fresh open only when it had to
      faults.Disarm();
      file_.ClearIt();
      EXPECT_TRUE(file_.Read(kLockedRecord));
    }
    EXPECT_EQ(file_.OpenCloseFlag, 1);
    EXPECT_EQ(file_.Data.bytes[0], 0x5A);
    EXPECT_EQ(file_.Data.bytes[kRecord - 1], 0x5A);
    EXPECT_TRUE(RecordIsFree(kLockedRecord));
  }
}

// While the object holds a LockRecord, a fresh open would drop that hold
// unseen: the stuck lock stays, and goes with the fresh open that the
// release of the last hold makes. The same when the stuck unlock was a
// caller's fsread on the object's File, which must stay a valid stream.
TEST_F(UnlockRecoveryTest, AStuckLockWaitsUntilTheObjectHoldsNothing) {
  struct Case {
    const char* what;
    std::function<bool(DATAFILE<Rec100>&)> op;
  };
  const Case cases[] = {
      {"a record transfer", [](DATAFILE<Rec100>& f) { return f.Read(kLockedRecord); }},
      {"fsread on File",
       [](DATAFILE<Rec100>& f) {
         std::fseek(f.File, static_cast<long>((kLockedRecord - 1) * kRecord), SEEK_SET);
         return fsread(f.Data.bytes, 1, kRecord, f.File) == kRecord;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(file_.LockRecord(8));
    std::FILE* const stream_before = file_.File;
    InstrumentedPlatform faults;
    ScopedPlatform installed(&faults);
    faults.Arm(Refused(true));
    EXPECT_TRUE(c.op(file_));
    EXPECT_EQ(file_.File, stream_before);
    EXPECT_FALSE(RecordIsFree(kLockedRecord));  // stuck
    EXPECT_FALSE(RecordIsFree(8));              // held, as the caller asked
    file_.UnlockRecord(8);
    EXPECT_NE(file_.File, stream_before);
    EXPECT_TRUE(RecordIsFree(kLockedRecord));
    EXPECT_TRUE(RecordIsFree(8));
    faults.Disarm();
    EXPECT_TRUE(file_.Read(1));
  }
}

}  // namespace
}  // namespace zeb::test
