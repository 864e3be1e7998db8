// How the library waits for a record another process holds, and how reads
// share, with real processes on a real file:
//   - with the library's own delay routine a refused lock waits on the
//     kernel's queue (a blocked request in /proc/locks) and is had the moment
//     the holder lets go, counted as the one refusal it was;
//   - the platform's wait ends when its time is up, holding nothing, and the
//     range stays lockable by others meanwhile (a DOS node is refused only
//     while the range is really held);
//   - reads that change nothing share the record among zeb's programs, and
//     still meet a writer's lock and a lock of a program outside zeb (a DOS
//     node's read lock through a read-only handle: a classic read lock).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zebapi.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/internals.h"
#include "support/raw_lock_posix.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::LockKind;
using platform::Native;

constexpr uint32_t kRecord = 1024;
constexpr uint32_t kRecord2 = kRecord;  // record 2's offset

struct Rec1024 {
  unsigned char bytes[kRecord];
};

// A lock of `type` on record 2 through a descriptor of this process with
// `command` (F_SETLK: a classic lock, as DOSBox-X takes a DOS node's locks
// and scripts theirs; F_OFD_SETLK: one as zeb's programs take): 0 or the
// errno.
int LockRecord2(int fd, int command, short type) {
  return RawLock(fd, command, type, kRecord2, kRecord) == 0 ? 0 : errno;
}

int ClassicLock(int fd, short type) { return LockRecord2(fd, F_SETLK, type); }

// The requests that /proc/locks shows blocked on the file ("->" lines).
int QueuedOn(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(static_cast<unsigned long long>(st.st_ino)) + " ";
  int queued = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++queued;
  }
  return queued;
}

bool SomeoneQueuedOn(const fs::path& file) { return QueuedOn(file) > 0; }

bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000; ++i) {  // a watchdog of 20 s, not a time limit of the behaviour
    if (condition()) return true;
    ::usleep(1000);
  }
  return false;
}

class LockWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "USERS.DAT";
    WriteFile(path_, Bytes(3 * kRecord, 0x11));
    ZebCheckForShareExe();
    if (IsShare != 1 || platform::posix::UsingClassicLocks()) {
      GTEST_SKIP() << "needs open-file-description locks";
    }
  }
  void TearDown() override { IsShare = 0; }

  std::string Path() const { return path_.string(); }

  TempDir dir_{"zeb-waits"};
  fs::path path_;
};

// A child that holds record 2 through the OS layer (`kind` as asked) until
// released, then lets go and ends.
Child HoldRecord2(const std::string& path, LockKind kind) {
  return Child([path, kind](ChildPipe& pipe) {
    std::FILE* f = nullptr;
    if (Native().Open(path.c_str(), "r+b", platform::kShareDenyNone, &f) != Error::kNone) return 2;
    const Error locked =
        kind == LockKind::kRead ? Native().LockForRead(f, kRecord2, kRecord) : Native().Lock(f, kRecord2, kRecord);
    if (locked != Error::kNone) return 3;
    pipe.Signal();
    if (!pipe.Wait()) return 4;
    Native().Unlock(f, kRecord2, kRecord);
    pipe.Signal();
    pipe.Wait();
    Native().Close(f);
    return 0;
  });
}

// With the library's own delay routine, a read that meets another node's
// lock queues in the kernel for it, and has it as soon as the holder lets
// go: one refusal, no second's sleep. (The old wait slept through the delay
// and never queued: the blocked request never showed.)
TEST_F(LockWaitsTest, ARefusedTransferQueuesForTheRecordAndHasItWhenTheHolderLetsGo) {
  Child holder = HoldRecord2(Path(), LockKind::kExclusive);
  ASSERT_TRUE(holder.WaitReady());
  const std::string path = Path();
  Child reader([path](ChildPipe& pipe) {
    ZebCheckForShareExe();
    DATAFILE<Rec1024> file;
    file.Open(path.c_str());
    ZebLastWait = ZebWait();
    pipe.Signal();
    const bool read = file.Read(2);
    if (!read) return 2;
    // What the wait said of itself: one refused attempt, ended with the lock.
    if (ZebLastWait.Attempts != 1 || ZebLastWait.GaveUp != 0 || ZebLastWait.Record != 2) {
      return 10 + ZebLastWait.Attempts;
    }
    return file.Data.bytes[0] == 0x11 ? 0 : 3;
  });
  ASSERT_TRUE(reader.WaitReady());
  ASSERT_TRUE(WaitUntil([&] { return SomeoneQueuedOn(path_); })) << "the reader never queued for the record";
  holder.Release();  // the holder lets go: the queued reader has it
  EXPECT_EQ(reader.Join(), 0);
  ASSERT_TRUE(holder.WaitReady());
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
}

// LockRecord, the counters' holds and the index's queue the same way: a
// held record goes to the waiting holder next.
TEST_F(LockWaitsTest, LockRecordQueuesTooAndHoldsTheRecordOnceHad) {
  Child holder = HoldRecord2(Path(), LockKind::kExclusive);
  ASSERT_TRUE(holder.WaitReady());
  const std::string path = Path();
  Child locker([path](ChildPipe& pipe) {
    ZebCheckForShareExe();
    DATAFILE<Rec1024> file;
    file.Open(path.c_str());
    pipe.Signal();
    if (!file.LockRecord(2)) return 2;
    // Held now: another open of the file is refused the record.
    std::FILE* other = nullptr;
    if (Native().Open(path.c_str(), "r+b", platform::kShareDenyNone, &other) != Error::kNone) return 3;
    const Error meets = Native().Lock(other, kRecord2, kRecord);
    Native().Close(other);
    file.UnlockRecord(2);
    return meets == Error::kBusy ? 0 : 4;
  });
  ASSERT_TRUE(locker.WaitReady());
  ASSERT_TRUE(WaitUntil([&] { return SomeoneQueuedOn(path_); }));
  holder.Release();
  EXPECT_EQ(locker.Join(), 0);
  ASSERT_TRUE(holder.WaitReady());
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
}

// The platform's wait: kBusy once its time is up, holding nothing; while
// it waits, the range is free to whoever finds the holder gone, and another
// process's lock attempt is answered at once (as a DOS node's would be).
TEST_F(LockWaitsTest, TheWaitEndsWhenItsTimeIsUpAndLocksNothingMeanwhile) {
  Child holder = HoldRecord2(Path(), LockKind::kExclusive);
  ASSERT_TRUE(holder.WaitReady());
  std::FILE* f = nullptr;
  ASSERT_EQ(Native().Open(Path().c_str(), "r+b", platform::kShareDenyNone, &f), Error::kNone);
  EXPECT_EQ(Native().WaitForLock(f, kRecord2, kRecord, LockKind::kExclusive, 30), Error::kBusy);
  EXPECT_EQ(Native().WaitForLock(f, kRecord2, kRecord, LockKind::kRead, 30), Error::kBusy);
  // Nothing was left locked by the waits: record 3 and record 2's holder's
  // neighbourhood answer as before.
  EXPECT_EQ(Native().Lock(f, 2 * kRecord, kRecord), Error::kNone);
  EXPECT_EQ(Native().Unlock(f, 2 * kRecord, kRecord), Error::kNone);

  // While this process waits, a classic lock attempt of another process on
  // the record is refused at once by the holder's lock, never queued
  // behind the waiter.
  const std::string path = Path();
  Child dos([path](ChildPipe& pipe) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return 2;
    pipe.Signal();
    pipe.Wait();
    const int refused = ClassicLock(fd, F_WRLCK);
    ::close(fd);
    return refused == EAGAIN || refused == EACCES ? 0 : 3;
  });
  ASSERT_TRUE(dos.WaitReady());
  dos.Release();
  EXPECT_EQ(Native().WaitForLock(f, kRecord2, kRecord, LockKind::kExclusive, 200), Error::kBusy);
  EXPECT_EQ(dos.Join(), 0);

  // Once the holder lets go during a wait, the wait ends with the lock.
  holder.Release();
  ASSERT_TRUE(holder.WaitReady());
  EXPECT_EQ(Native().WaitForLock(f, kRecord2, kRecord, LockKind::kExclusive, 10000), Error::kNone);
  EXPECT_EQ(Native().Unlock(f, kRecord2, kRecord), Error::kNone);
  Native().Close(f);
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
}

// A child that holds record 2 with an open-file-description read lock, as
// a zeb program holds it while it reads beside other readers, until
// released.
Child ShareRecord2(const std::string& path) {
  return Child([path](ChildPipe& pipe) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return 2;
    if (LockRecord2(fd, F_OFD_SETLK, F_RDLCK) != 0) return 3;
    pipe.Signal();
    pipe.Wait();
    ::close(fd);
    return 0;
  });
}

// Reads share a record among zeb's programs: a read's lock is granted
// beside another zeb program's shared read, where a change's lock is
// refused; a change's lock keeps reads out. A classic read lock of another
// program (a DOS node's through a read-only handle) keeps reads out as
// before. A read that finds the record free takes it exclusively, in one
// lock call, so that a DOS node's read lock is refused meanwhile.
TEST_F(LockWaitsTest, ReadsShareARecordAmongZebProgramsButNotWithWritersOrOtherPrograms) {
  std::FILE* f = nullptr;
  ASSERT_EQ(Native().Open(Path().c_str(), "r+b", platform::kShareDenyNone, &f), Error::kNone);
  {
    Child reader = ShareRecord2(Path());
    ASSERT_TRUE(reader.WaitReady());
    EXPECT_EQ(Native().LockForRead(f, kRecord2, kRecord), Error::kNone) << "a second reader";
    EXPECT_EQ(Native().Unlock(f, kRecord2, kRecord), Error::kNone);
    EXPECT_EQ(Native().Lock(f, kRecord2, kRecord), Error::kBusy) << "a writer beside a reader";
    // The library's read of the record goes on at once, its write waits.
    {
      ScopedDelayCounter delays;
      DATAFILE<Rec1024> file;
      file.Open(Path().c_str());
      EXPECT_TRUE(file.Read(2));
      EXPECT_EQ(delays.count(), 0u);
      ZebWaitLimit = 3;
      EXPECT_FALSE(file.Write(2));
      EXPECT_EQ(delays.count(), 3u);
      ZebWaitLimit = 0;
    }
    reader.Release();
    EXPECT_EQ(reader.Join(), 0);
  }
  {
    Child writer = HoldRecord2(Path(), LockKind::kExclusive);
    ASSERT_TRUE(writer.WaitReady());
    EXPECT_EQ(Native().LockForRead(f, kRecord2, kRecord), Error::kBusy) << "a reader beside a writer";
    writer.Release();
    ASSERT_TRUE(writer.WaitReady());
    writer.Release();
    EXPECT_EQ(writer.Join(), 0);
  }
  {
    const std::string path = Path();
    Child dos([path](ChildPipe& pipe) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0 || ClassicLock(fd, F_RDLCK) != 0) return 2;
      pipe.Signal();
      pipe.Wait();
      ::close(fd);
      return 0;
    });
    ASSERT_TRUE(dos.WaitReady());
    EXPECT_EQ(Native().LockForRead(f, kRecord2, kRecord), Error::kBusy) << "a reader beside a DOS node's read lock";
    EXPECT_EQ(Native().WaitForLock(f, kRecord2, kRecord, LockKind::kRead, 30), Error::kBusy);
    dos.Release();
    EXPECT_EQ(dos.Join(), 0);
  }
  EXPECT_EQ(Native().LockForRead(f, kRecord2, kRecord), Error::kNone);
  const std::string path = Path();
  Child dos([path](ChildPipe&) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 2;
    const int refused = ClassicLock(fd, F_RDLCK);
    ::close(fd);
    return refused == EAGAIN || refused == EACCES ? 0 : 3;
  });
  EXPECT_EQ(dos.Join(), 0);
  EXPECT_EQ(Native().Unlock(f, kRecord2, kRecord), Error::kNone);
  Native().Close(f);
}

// Readers that queue behind a holder are let in together when it lets go:
// both hold the record at once (their read locks are shared), another read
// joins them, and a writer is kept out until both are done.
TEST_F(LockWaitsTest, ReadersQueuedBehindAHolderGetTheRecordTogether) {
  Child holder = HoldRecord2(Path(), LockKind::kExclusive);
  ASSERT_TRUE(holder.WaitReady());
  const std::string path = Path();
  auto queued_reader = [path](ChildPipe& pipe) {
    std::FILE* f = nullptr;
    if (Native().Open(path.c_str(), "r+b", platform::kShareDenyNone, &f) != Error::kNone) return 2;
    pipe.Signal();
    if (Native().WaitForLock(f, kRecord2, kRecord, LockKind::kRead, 20000) != Error::kNone) return 3;
    pipe.Signal();
    pipe.Wait();
    Native().Close(f);
    return 0;
  };
  Child first(queued_reader);
  Child second(queued_reader);
  ASSERT_TRUE(first.WaitReady());
  ASSERT_TRUE(second.WaitReady());
  ASSERT_TRUE(WaitUntil([&] { return QueuedOn(path_) >= 2; })) << "both readers queue";
  holder.Release();
  // Each says it has the record and keeps it until released: both at once.
  ASSERT_TRUE(first.WaitReady());
  ASSERT_TRUE(second.WaitReady());
  std::FILE* f = nullptr;
  ASSERT_EQ(Native().Open(Path().c_str(), "r+b", platform::kShareDenyNone, &f), Error::kNone);
  EXPECT_EQ(Native().Lock(f, kRecord2, kRecord), Error::kBusy);
  EXPECT_EQ(Native().LockForRead(f, kRecord2, kRecord), Error::kNone);
  Native().Close(f);
  first.Release();
  second.Release();
  EXPECT_EQ(first.Join(), 0);
  EXPECT_EQ(second.Join(), 0);
  ASSERT_TRUE(holder.WaitReady());
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
}

}  // namespace
}  // namespace zeb::test
