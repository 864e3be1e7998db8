// Share-aware access between processes: path helpers, fsopen's retries and
// sharing modes, the byte-range locks of fsread/fswrite and DATAFILE, and
// the held lock of a read-modify-write.
//
// The other nodes are this test program run again as a child
// (support/child.h): the child bodies come first.
#include <zebapi.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/instrumented_platform.h"
#include "support/internals.h"
#include "support/records_1024.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zeb::platform::Error;

constexpr std::size_t kRecord = sizeof(Rec1024);

// The files of these tests: PatternFile of its own seed.
Bytes PatternFile(std::size_t bytes) { return zeb::test::PatternFile(bytes, 5); }

Bytes ToBytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return Bytes(p, p + size);
}

uint32_t ToUint32(const std::string& text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10)); }

// --- Other nodes ----------------------------------------------------------------
//
// A child starts with nothing of the test's state: each body is given what it
// needs as arguments, and counts its retry delays instead of sleeping, so
// that a refused open or lock ends it at once with its own exit code rather
// than a minute later.

// args: path, fopen mode, sharing mode. Holds the file open through fsopen
// until released; signals once open and again once closed. 2: not opened.
ZEB_CHILD_BODY(HoldOpen) {
  ScopedDelayCounter delays;
  std::FILE* stream = fsopen(args.at(0).c_str(), args.at(1).c_str(), std::atoi(args.at(2).c_str()));
  if (stream == nullptr) return 2;
  pipe.Signal();
  pipe.Wait();
  std::fclose(stream);
  pipe.Signal();
  return 0;
}

// args: path, offset, length. Opens the file itself and holds
// [offset, offset + length) until released; signals once locked and again
// once unlocked. 2: not opened, 3: not locked, 4: not unlocked.
ZEB_CHILD_BODY(HoldRange) {
  ScopedDelayCounter delays;
  const uint32_t offset = ToUint32(args.at(1));
  const uint32_t length = ToUint32(args.at(2));
  std::FILE* stream = fsopen(args.at(0).c_str(), "r+b", kZebDenyNone);
  if (stream == nullptr) return 2;
  if (zeb::platform::Native().Lock(stream, offset, length) != Error::kNone) return 3;
  pipe.Signal();
  pipe.Wait();
  if (zeb::platform::Native().Unlock(stream, offset, length) != Error::kNone) return 4;
  pipe.Signal();
  pipe.Wait();
  std::fclose(stream);
  return 0;
}

// args: path, n. Holds record n through DATAFILE::LockRecord on its own
// open, sharing on, until released; signals once held and again once
// unlocked. 2: not opened, 3: not locked.
ZEB_CHILD_BODY(HoldRecord) {
  ScopedDelayCounter delays;
  IsShare = 1;
  const int32_t n = static_cast<int32_t>(ToUint32(args.at(1)));
  File1024 file;
  file.Open(args.at(0).c_str());
  if (file.OpenCloseFlag != 1) return 2;
  if (!file.LockRecord(n)) return 3;
  pipe.Signal();
  pipe.Wait();
  file.UnlockRecord(n);
  pipe.Signal();
  pipe.Wait();
  return 0;
}

// args: path, offset, length. Is [offset, offset + length) free to lock now?
// 0 free, 1 locked; 2 and 3: the probe failed.
ZEB_CHILD_BODY(ProbeRange) {
  ScopedDelayCounter delays;
  std::FILE* stream = fsopen(args.at(0).c_str(), "r+b", kZebDenyNone);
  if (stream == nullptr) return 2;
  const Error error = zeb::platform::Native().Lock(stream, ToUint32(args.at(1)), ToUint32(args.at(2)));
  std::fclose(stream);
  if (error == Error::kNone) return 0;
  return error == Error::kBusy ? 1 : 3;
}

// Saves and restores the library globals a test changes.
class SharedAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_is_share_ = IsShare; }
  void TearDown() override { IsShare = saved_is_share_; }

  std::string PathOf(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_{"zeb-sa"};

 private:
  int16_t saved_is_share_ = 0;
};

// --- Path helpers ------------------------------------------------------------

TEST(MakePathNameTest, JoinsWithExactlyOneBackslash) {
  struct Case {
    const char* directory;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\BBS", "USERS.DAT", "C:\\BBS\\USERS.DAT"},
      {"C:\\BBS\\", "USERS.DAT", "C:\\BBS\\USERS.DAT"},
      {"C:", "USERS.DAT", "C:\\USERS.DAT"},
      {"C:\\", "USERS.DAT", "C:\\USERS.DAT"},
      {"", "USERS.DAT", "\\USERS.DAT"},
      {"\\", "USERS.DAT", "\\USERS.DAT"},
      {"C:\\100%\\", "MWORK\\USERS.DAT", "C:\\100%\\MWORK\\USERS.DAT"},
      {"C:\\100%s%d", "X", "C:\\100%s%d\\X"},
      {"/srv/bbs/node1", "SYSDAT2.DAT", "/srv/bbs/node1\\SYSDAT2.DAT"},
      // Only a backslash counts as the separator that is already there.
      {"/srv/bbs/node1/", "SYSDAT2.DAT", "/srv/bbs/node1/\\SYSDAT2.DAT"},
      {"C:\\BBS\\\\", "X", "C:\\BBS\\\\X"},
      {"C:\\BBS", "", "C:\\BBS\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.directory + "\" + \"" + c.name + "\"");
    char buffer[128];
    std::memset(buffer, 0x7E, sizeof buffer);
    char* result = ZebMakePathName(buffer, c.directory, c.name);
    EXPECT_EQ(result, buffer);
    EXPECT_STREQ(buffer, c.expected);
    // Nothing written past the terminating NUL.
    const std::size_t used = std::strlen(c.expected) + 1;
    for (std::size_t i = used; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0x7E) << "byte " << i;
  }
}

TEST(MakePathNameTest, KeepsLongResultsWhole) {
  const std::string directory(150, 'D');
  std::vector<char> buffer(400, 0x7E);
  ZebMakePathName(buffer.data(), directory.c_str(), "NAME.DAT");
  EXPECT_EQ(std::string(buffer.data()), directory + "\\NAME.DAT");
}

TEST_F(SharedAccessTest, FileExistForFilesDirectoriesAndMissingPaths) {
  WriteFile(dir_.path() / "file.dat", Bytes(10, 1));
  fs::create_directories(dir_.path() / "sub");
  const std::string base = dir_.path().string();
  struct Case {
    std::string path;
    int16_t expected;
  };
  const Case cases[] = {
      {base + "/file.dat", 1},
      {base + "\\file.dat", 1},
      {base, 1},
      {base + "/sub", 1},
      {base + "/missing.dat", 0},
      {base + "/nodir/file.dat", 0},
      {base + "/file.dat/below", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ZebFileExist(c.path.c_str()), c.expected);
  }
}

// --- fsopen --------------------------------------------------------------------

TEST_F(SharedAccessTest, FsopenOfAMissingPathGivesNoStreamWithoutWaiting) {
  WriteFile(dir_.path() / "exists.dat", Bytes(10, 1));
  struct Case {
    std::string path;
    const char* mode;
    int expected_errno;
  };
  const Case cases[] = {
      {PathOf("missing.dat"), "r+b", ENOENT},        {PathOf("missing.dat"), "rb", ENOENT},
      {PathOf("nodir/missing.dat"), "r+b", ENOENT},  {PathOf("nodir/missing.dat"), "w+b", ENOENT},
      {PathOf("nodir/missing.dat"), "w+bx", ENOENT}, {PathOf("exists.dat"), "w+bx", EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    ScopedDelayCounter delays;
    errno = 0;
    std::FILE* stream = fsopen(c.path.c_str(), c.mode, kZebDenyNone);
    const int error = errno;
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(error, c.expected_errno);
    EXPECT_EQ(delays.count(), 0u);
    if (stream != nullptr) std::fclose(stream);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "missing.dat"));
  EXPECT_FALSE(fs::exists(dir_.path() / "nodir"));
  EXPECT_EQ(fs::file_size(dir_.path() / "exists.dat"), 10u);
}

// One process holds the file open in a sharing mode; another asks for it.
TEST_F(SharedAccessTest, SharingModesBetweenProcesses) {
  const Bytes content = PatternFile(2 * kRecord);
  WriteFile(dir_.path() / "share.dat", content);
  const std::string path = PathOf("share.dat");
  struct Case {
    const char* name;
    const char* holder_mode;
    int holder_share;
    const char* mode;
    int share;
    bool admitted;
  };
  const Case cases[] = {
      {"update deny-none beside update deny-none", "r+b", kZebDenyNone, "r+b", kZebDenyNone, true},
      {"update deny-none beside read deny-none", "r+b", kZebDenyNone, "rb", kZebDenyNone, true},
      {"update deny-none beside a deny-write holder", "r+b", kZebDenyWrite, "r+b", kZebDenyNone, false},
      {"update deny-none beside a read-only deny-write holder", "rb", kZebDenyWrite, "r+b", kZebDenyNone, false},
      {"read deny-none beside a read-only deny-write holder", "rb", kZebDenyWrite, "rb", kZebDenyNone, true},
      {"read deny-write beside a read deny-none holder", "rb", kZebDenyNone, "rb", kZebDenyWrite, true},
      {"read deny-write beside a read deny-write holder", "rb", kZebDenyWrite, "rb", kZebDenyWrite, true},
      {"read deny-write beside an update deny-none holder", "r+b", kZebDenyNone, "rb", kZebDenyWrite, false},
      {"update deny-none beside a deny-all holder", "r+b", kZebDenyAll, "r+b", kZebDenyNone, false},
      {"read deny-none beside a deny-all holder", "rb", kZebDenyAll, "rb", kZebDenyNone, false},
      {"deny-all beside a read deny-none holder", "rb", kZebDenyNone, "rb", kZebDenyAll, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child holder("HoldOpen", {path, c.holder_mode, std::to_string(c.holder_share)});
    ASSERT_TRUE(holder.WaitReady());

    ScopedDelayCounter delays;
    std::FILE* stream = fsopen(path.c_str(), c.mode, c.share);
    if (c.admitted) {
      EXPECT_NE(stream, nullptr);
      EXPECT_EQ(delays.count(), 0u);
    } else {
      EXPECT_EQ(stream, nullptr);
      EXPECT_EQ(delays.count(), 60u);
      EXPECT_EQ(delays.requested_ms(), 60000u);
    }
    if (stream != nullptr) std::fclose(stream);
    holder.Release();
    EXPECT_EQ(holder.Join(), 0);
    // A refused open changes nothing in the file.
    EXPECT_EQ(ReadFile(path), content);
  }
}

TEST_F(SharedAccessTest, FsopenGetsTheFileOnceTheHolderClosesIt) {
  WriteFile(dir_.path() / "later.dat", PatternFile(kRecord));
  const std::string path = PathOf("later.dat");
  Child holder("HoldOpen", {path, "r+b", std::to_string(kZebDenyWrite)});
  ASSERT_TRUE(holder.WaitReady());

  ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 3) {
      holder.Release();
      holder.WaitReady();
    }
  });
  std::FILE* stream = fsopen(path.c_str(), "r+b", kZebDenyNone);
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(delays.count(), 3u);
  if (stream != nullptr) std::fclose(stream);
  EXPECT_EQ(holder.Join(), 0);
}

// --- Locked transfers between processes --------------------------------------------

// A child that opens the file itself and holds [offset, offset + length)
// until released (HoldRange).
class RangeHolder {
 public:
  RangeHolder(const std::string& path, uint32_t offset, uint32_t length)
      : child_("HoldRange", {path, std::to_string(offset), std::to_string(length)}) {}

  bool WaitLocked() { return child_.WaitReady(); }
  // Lets the child unlock and waits until it has.
  bool Unlock() {
    unlocked_ = true;
    child_.Release();
    return child_.WaitReady();
  }
  // Unlocks if still locked, lets the child end and gives its exit code.
  int Finish() {
    if (!unlocked_ && !Unlock()) return child_.Join();
    child_.Release();
    return child_.Join();
  }

 private:
  Child child_;
  bool unlocked_ = false;
};

enum class Op { kRead, kWrite };

const char* OpName(Op op) { return op == Op::kRead ? "fsread" : "fswrite"; }

class LockedTransferTest : public SharedAccessTest {
 protected:
  void SetUp() override {
    SharedAccessTest::SetUp();
    content_ = PatternFile(4 * kRecord);
    WriteFile(dir_.path() / "locks.dat", content_);
    path_ = PathOf("locks.dat");
    IsShare = 1;
  }

  // fsread or fswrite of record 2 through a stream of this process.
  unsigned TransferRecord2(Op op, std::FILE* stream, Bytes* buffer) {
    if (std::fseek(stream, static_cast<long>(kRecord), SEEK_SET) != 0) return 999;
    return op == Op::kRead ? fsread(buffer->data(), kRecord, 1, stream) : fswrite(buffer->data(), kRecord, 1, stream);
  }

  // After `op` went through for the `length` bytes at `position`: a read
  // gave them in `read` (from its start) and changed no byte of the file; a
  // write put `written` bytes there and nothing else.
  void ExpectMoved(Op op, const Bytes& read, std::size_t position, std::size_t length, uint8_t written) {
    Bytes expected_file = content_;
    if (op == Op::kRead) {
      ASSERT_GE(read.size(), length);
      EXPECT_EQ(Bytes(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(length)),
                zeb::test::Slice(content_, position, length));
    } else {
      std::fill_n(expected_file.begin() + static_cast<std::ptrdiff_t>(position), length, written);
    }
    EXPECT_EQ(ReadFile(path_), expected_file);
  }

  // Bytes another process locks.
  struct Locked {
    const char* name;
    uint32_t offset;
    uint32_t length;
  };

  // What TransferWhileLocked saw.
  struct Transfer {
    unsigned moved = 0;  // TransferRecord2's result
    unsigned delays = 0;  // the library's retry delays, and their milliseconds
    unsigned long long requested_ms = 0;
    Bytes buffer = Bytes(kRecord, 0xA5);  // the transfer's, all 0xA5 before it
    int holder_exit = -1;                 // the locking process's exit code
  };

  // Writes the file afresh, has another process lock `locked`, and makes
  // `op` of record 2 through a stream of this process opened then;
  // `on_delay` is called at each retry delay with its number. The other
  // process lets go (if it still holds the lock) once the stream is closed.
  Transfer TransferWhileLocked(Op op, const Locked& locked,
                               const std::function<void(RangeHolder& holder, unsigned call)>& on_delay = nullptr) {
    Transfer t;
    WriteFile(path_, content_);
    RangeHolder holder(path_, locked.offset, locked.length);
    if (!holder.WaitLocked()) {
      ADD_FAILURE() << "the other process could not lock " << locked.name;
      return t;
    }
    std::FILE* stream = fsopen(path_.c_str(), "r+b", kZebDenyNone);
    if (stream == nullptr) {
      ADD_FAILURE() << "fsopen failed";
      holder.Finish();
      return t;
    }
    {
      ScopedDelayCounter delays([&](unsigned call, unsigned) {
        if (on_delay) on_delay(holder, call);
      });
      t.moved = TransferRecord2(op, stream, &t.buffer);
      t.delays = delays.count();
      t.requested_ms = delays.requested_ms();
    }
    std::fclose(stream);
    t.holder_exit = holder.Finish();
    return t;
  }

  Bytes content_;
  std::string path_;
};

TEST_F(LockedTransferTest, ARecordLockedElsewhereIsTriedSixtyTimesThenGivesZero) {
  const Locked ranges[] = {
      {"the whole record", kRecord, kRecord},
      {"its first byte", kRecord, 1},
      {"its last byte", 2 * kRecord - 1, 1},
      {"a range around it", 0, 4 * kRecord},
  };
  for (Op op : {Op::kRead, Op::kWrite}) {
    for (const Locked& r : ranges) {
      SCOPED_TRACE(std::string(OpName(op)) + ", locked: " + r.name);
      const Transfer t = TransferWhileLocked(op, r);
      EXPECT_EQ(t.moved, 0u);
      EXPECT_EQ(t.delays, 60u);
      EXPECT_EQ(t.requested_ms, 60000u);

      EXPECT_EQ(t.buffer, Bytes(kRecord, 0xA5));
      EXPECT_EQ(t.holder_exit, 0);
      EXPECT_EQ(ReadFile(path_), content_);
    }
  }
}

TEST_F(LockedTransferTest, ALockReleasedDuringTheRetriesLetsTheTransferThrough) {
  for (Op op : {Op::kRead, Op::kWrite}) {
    // Released after the k-th wait: attempt k + 1 succeeds, unless k is 60,
    // which is after the last attempt.
    for (unsigned k : {1u, 30u, 59u, 60u}) {
      SCOPED_TRACE(std::string(OpName(op)) + ", released after wait " + std::to_string(k));
      const Transfer t = TransferWhileLocked(op, {"record 2", kRecord, kRecord}, [&](RangeHolder& holder, unsigned call) {
        if (call == k) {
          ASSERT_TRUE(holder.Unlock());
        }
      });
      EXPECT_EQ(t.holder_exit, 0);

      EXPECT_EQ(t.delays, k);
      if (k < 60) {
        EXPECT_EQ(t.moved, 1u);
        ExpectMoved(op, t.buffer, kRecord, kRecord, 0xA5);
      } else {
        EXPECT_EQ(t.moved, 0u);
        EXPECT_EQ(t.buffer, Bytes(kRecord, 0xA5));
        EXPECT_EQ(ReadFile(path_), content_);
      }
    }
  }
}

TEST_F(LockedTransferTest, ALockOnANeighbouringRecordDoesNotDelay) {
  const Locked ranges[] = {
      {"record 1", 0, kRecord},
      {"record 3", 2 * kRecord, kRecord},
      {"the byte before", kRecord - 1, 1},
      {"the byte after", 2 * kRecord, 1},
  };
  for (Op op : {Op::kRead, Op::kWrite}) {
    for (const Locked& r : ranges) {
      SCOPED_TRACE(std::string(OpName(op)) + ", locked: " + r.name);
      const Transfer t = TransferWhileLocked(op, r);
      EXPECT_EQ(t.moved, 1u);
      EXPECT_EQ(t.delays, 0u);
      EXPECT_EQ(t.holder_exit, 0);

      ExpectMoved(op, t.buffer, kRecord, kRecord, 0xA5);
    }
  }
}

TEST_F(LockedTransferTest, LocksAreTakenOnlyWhileSharingAndOnlyForBytesThatMove) {
  struct Case {
    const char* name;
    int16_t is_share;
    unsigned size;
    unsigned count;
    long position;
    std::vector<Range> expected;  // the lock calls, and the same unlock calls
  };
  const Case cases[] = {
      {"IsShare 0", 0, kRecord, 1, kRecord, {}},
      {"IsShare 0, several items", 0, 16, 64, 3 * kRecord, {}},
      {"size 0", 1, 0, 5, kRecord, {}},
      {"count 0", 1, kRecord, 0, kRecord, {}},
      {"one record", 1, kRecord, 1, kRecord, {Range{kRecord, kRecord}}},
      {"items of 16 bytes", 1, 16, 64, 3 * kRecord, {Range{3 * kRecord, kRecord}}},
      {"an odd position", 1, 100, 3, 1001, {Range{1001, 300}}},
  };
  for (Op op : {Op::kRead, Op::kWrite}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(OpName(op)) + ", " + c.name);
      WriteFile(path_, content_);
      IsShare = c.is_share;
      std::FILE* stream = fsopen(path_.c_str(), "r+b", kZebDenyNone);
      ASSERT_NE(stream, nullptr);
      ASSERT_EQ(std::fseek(stream, c.position, SEEK_SET), 0);
      Bytes buffer(kRecord, 0xA5);
      zeb::test::InstrumentedPlatform counting;
      unsigned moved;
      {
        ScopedPlatform installed(&counting);
        moved = op == Op::kRead ? fsread(buffer.data(), c.size, c.count, stream)
                                : fswrite(buffer.data(), c.size, c.count, stream);
      }
      EXPECT_EQ(moved, c.size == 0 ? 0u : c.count);
      EXPECT_EQ(counting.Ranges(Call::kLock), c.expected);
      EXPECT_EQ(counting.Ranges(Call::kUnlock), c.expected);
      std::fclose(stream);
      ExpectMoved(op, buffer, static_cast<std::size_t>(c.position), static_cast<std::size_t>(c.size) * c.count, 0xA5);
    }
  }
}

TEST_F(LockedTransferTest, DatafileTransfersLockExactlyTheirRecordWhileSharing) {
  for (int16_t share : {0, 1}) {
    for (Op op : {Op::kRead, Op::kWrite}) {
      SCOPED_TRACE(std::string(op == Op::kRead ? "Read" : "Write") + ", IsShare " + std::to_string(share));
      IsShare = share;
      File1024 file;
      file.Open(path_.c_str());
      ASSERT_EQ(file.OpenCloseFlag, 1);
      zeb::test::InstrumentedPlatform counting;
      {
        ScopedPlatform installed(&counting);
        EXPECT_TRUE(op == Op::kRead ? file.Read(3) : file.Write(3));
      }
      const std::vector<Range> expected =
          share ? std::vector<Range>{Range{2 * kRecord, kRecord}} : std::vector<Range>{};
      EXPECT_EQ(counting.Ranges(Call::kLock), expected);
      EXPECT_EQ(counting.Ranges(Call::kUnlock), expected);
    }
  }
}

// --- The held lock of a read-modify-write -----------------------------------------

// A child holding record n through DATAFILE::LockRecord on its own open
// (HoldRecord).
Child RecordHolder(const std::string& path, int32_t n) { return Child("HoldRecord", {path, std::to_string(n)}); }

// From another process: is [offset, offset + length) free to lock now?
// 0 free, 1 locked, other values: the probe failed.
int ProbeRange(const std::string& path, uint32_t offset, uint32_t length) {
  Child probe("ProbeRange", {path, std::to_string(offset), std::to_string(length)});
  return probe.Join();
}

TEST_F(LockedTransferTest, ARecordHeldByAnotherNodeMakesDatafileTransfersWait) {
  for (Op op : {Op::kRead, Op::kWrite}) {
    // 65: past one round of 60 attempts, so the object reopens and goes on.
    for (unsigned k : {2u, 65u}) {
      SCOPED_TRACE(std::string(op == Op::kRead ? "Read" : "Write") + ", released after wait " + std::to_string(k));
      WriteFile(path_, content_);
      Child holder = RecordHolder(path_, 2);
      ASSERT_TRUE(holder.WaitReady());
      File1024 file;
      file.Open(path_.c_str());
      ASSERT_EQ(file.OpenCloseFlag, 1);
      std::memset(file.Data.bytes, 0x3C, kRecord);

      ScopedDelayCounter delays([&](unsigned call, unsigned) {
        if (call == k) {
          holder.Release();
          ASSERT_TRUE(holder.WaitReady());
        }
      });
      EXPECT_TRUE(op == Op::kRead ? file.Read(2) : file.Write(2));
      EXPECT_EQ(delays.count(), k);
      EXPECT_EQ(delays.requested_ms(), k * 1000ull);
      EXPECT_EQ(file.OpenCloseFlag, 1);
      file.Close();
      holder.Release();
      EXPECT_EQ(holder.Join(), 0);

      ExpectMoved(op, ToBytes(file.Data.bytes, kRecord), kRecord, kRecord, 0x3C);
    }
  }
}

TEST_F(LockedTransferTest, ARecordHeldByAnotherNodeLeavesItsNeighboursFree) {
  Child holder = RecordHolder(path_, 2);
  ASSERT_TRUE(holder.WaitReady());
  File1024 file;
  file.Open(path_.c_str());
  ScopedDelayCounter delays;
  EXPECT_TRUE(file.Read(1));
  EXPECT_TRUE(file.Read(3));
  EXPECT_TRUE(file.Write(3));
  EXPECT_TRUE(file.LockRecord(3));
  file.UnlockRecord(3);
  EXPECT_EQ(delays.count(), 0u);
  // The holder's own record is refused for a minute.
  EXPECT_FALSE(file.LockRecord(2));
  EXPECT_EQ(delays.count(), 60u);
  file.Close();
  holder.Release();
  ASSERT_TRUE(holder.WaitReady());
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
}

TEST_F(LockedTransferTest, TheHoldersOwnTransfersReuseTheHeldLock) {
  File1024 file;
  file.Open(path_.c_str());
  ASSERT_EQ(file.OpenCloseFlag, 1);
  zeb::test::InstrumentedPlatform counting;
  ScopedPlatform installed(&counting);

  ASSERT_TRUE(file.LockRecord(2));
  ASSERT_EQ(counting.Count(Call::kLock), 1u);
  ASSERT_EQ(counting.Count(Call::kUnlock), 0u);
  counting.Reset();

  ASSERT_TRUE(file.Read(2));
  EXPECT_EQ(ToBytes(file.Data.bytes, kRecord), RecordOf(content_, kRecord, 2));
  file.Data.bytes[0] ^= 0xFF;
  ASSERT_TRUE(file.Write(2));
  EXPECT_TRUE(counting.Ranges(Call::kLock).empty()) << "a second lock inside the held one";
  EXPECT_TRUE(counting.Ranges(Call::kUnlock).empty()) << "an unlock that drops the held lock";
  // Another node still finds the record locked after the write.
  EXPECT_EQ(ProbeRange(path_, kRecord, kRecord), 1);
  EXPECT_EQ(ProbeRange(path_, kRecord + kRecord - 1, 1), 1);

  // A transfer of another record while holding takes and drops its own
  // lock, and leaves the held one alone.
  ASSERT_TRUE(file.Read(3));
  EXPECT_EQ(counting.Count(Call::kLock), 1u);
  EXPECT_EQ(ProbeRange(path_, kRecord, kRecord), 1);
  EXPECT_EQ(ProbeRange(path_, 2 * kRecord, kRecord), 0);

  file.UnlockRecord(2);
  EXPECT_EQ(ProbeRange(path_, kRecord, kRecord), 0);

  Bytes expected_file = content_;
  expected_file[kRecord] ^= 0xFF;
  EXPECT_EQ(ReadFile(path_), expected_file);
}

TEST_F(LockedTransferTest, AWiderTransferOnTheHoldersStreamKeepsTheHeldPart) {
  File1024 file;
  file.Open(path_.c_str());
  ASSERT_TRUE(file.LockRecord(2));
  for (Op op : {Op::kRead, Op::kWrite}) {
    SCOPED_TRACE(OpName(op));
    // Records 1 to 3 in one transfer: locked and unlocked around the held
    // record 2, which must stay locked.
    Bytes buffer(3 * kRecord, 0xA5);
    ASSERT_EQ(std::fseek(file.File, 0, SEEK_SET), 0);
    EXPECT_EQ(
        op == Op::kRead ? fsread(buffer.data(), kRecord, 3, file.File) : fswrite(buffer.data(), kRecord, 3, file.File),
        3u);
    EXPECT_EQ(ProbeRange(path_, kRecord, kRecord), 1);
    EXPECT_EQ(ProbeRange(path_, 0, kRecord), 0);
    EXPECT_EQ(ProbeRange(path_, 2 * kRecord, kRecord), 0);
  }
  file.UnlockRecord(2);
  EXPECT_EQ(ProbeRange(path_, kRecord, kRecord), 0);
}

TEST_F(LockedTransferTest, WaitingForAnotherRecordKeepsTheHeldLock) {
  for (Op op : {Op::kRead, Op::kWrite}) {
    SCOPED_TRACE(op == Op::kRead ? "Read" : "Write");
    Child other = RecordHolder(path_, 3);
    ASSERT_TRUE(other.WaitReady());
    File1024 file;
    file.Open(path_.c_str());
    ASSERT_TRUE(file.LockRecord(2));
    std::FILE* stream = file.File;
    // Past a whole round of 60 refusals, where a transfer without a held
    // lock would reopen its file (and so lose every lock of the old open).
    ScopedDelayCounter delays([&](unsigned call, unsigned) {
      if (call == 65) {
        other.Release();
        ASSERT_TRUE(other.WaitReady());
      }
    });
    EXPECT_TRUE(op == Op::kRead ? file.Read(3) : file.Write(3));
    EXPECT_EQ(delays.count(), 65u);
    EXPECT_EQ(file.File, stream);
    EXPECT_EQ(ProbeRange(path_, kRecord, kRecord), 1) << "the held lock on record 2 was lost";
    file.UnlockRecord(2);
    EXPECT_EQ(ProbeRange(path_, kRecord, kRecord), 0);
    other.Release();
    EXPECT_EQ(other.Join(), 0);
  }
}

TEST_F(LockedTransferTest, LockRecordWithoutSharingOrOnAClosedObject) {
  File1024 file;
  EXPECT_FALSE(file.LockRecord(1)) << "closed";
  file.Open(path_.c_str());
  zeb::test::InstrumentedPlatform counting;
  ScopedPlatform installed(&counting);
  ScopedDelayCounter delays;
  EXPECT_FALSE(file.LockRecord(0));
  EXPECT_FALSE(file.LockRecord(-3));
  EXPECT_TRUE(counting.Ranges(Call::kLock).empty());

  IsShare = 0;
  EXPECT_TRUE(file.LockRecord(2));
  EXPECT_TRUE(counting.Ranges(Call::kLock).empty());
  file.UnlockRecord(2);
  EXPECT_TRUE(counting.Ranges(Call::kUnlock).empty());
  EXPECT_EQ(delays.count(), 0u);
}

TEST_F(LockedTransferTest, ClosingTheObjectDropsTheHeldLock) {
  File1024 file;
  file.Open(path_.c_str());
  ASSERT_TRUE(file.LockRecord(2));
  ASSERT_EQ(ProbeRange(path_, kRecord, kRecord), 1);
  file.Close();
  EXPECT_EQ(ProbeRange(path_, kRecord, kRecord), 0);
  // Reopened, the object holds nothing: its transfers lock and unlock again.
  file.Open(path_.c_str());
  zeb::test::InstrumentedPlatform counting;
  ScopedPlatform installed(&counting);
  ASSERT_TRUE(file.Read(2));
  EXPECT_EQ(counting.Count(Call::kLock), 1u);
  EXPECT_EQ(counting.Count(Call::kUnlock), 1u);
}

}  // namespace
}  // namespace zeb::test
