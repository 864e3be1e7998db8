// What the POSIX layer does for boards on network file systems, tested on
// the local file system: how long an open waits for the sharing gate as a
// function of the measured cost of a lock call, and how an open whose file
// system reports its locks lost is treated.
//
// The same behaviour on a real network file system (two GlusterFS clients)
// is tested by multi_machine_test, which the GlusterFS stage of
// scripts/test.sh runs.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../lib/platform/platform.h"
#include "../lib/platform/posix_internal.h"
#include "support/board_fixture.h"

namespace zeb::test {
namespace {

namespace zp = zeb::platform;
namespace zpp = zeb::platform::posix;
using zp::Error;

TEST(GateBudget, ScalesWithTheLockCallOfTheFileSystemBetweenAFloorAndACap) {
  // A local lock call (a microsecond or two) keeps the floor: local opens
  // behave as they always have.
  for (long long local : {0LL, 500LL, 1500LL}) {
    EXPECT_EQ(zpp::GateBudgetNanoseconds(local), zpp::kGateMinimumBudgetNanoseconds) << local;
  }
  // A network round trip of 0.2 ms: a waiter must outlast eight nodes that
  // each hold the gate for about ten such calls.
  const long long network = 200000;
  EXPECT_GE(zpp::GateBudgetNanoseconds(network), 8 * 10 * network);
  EXPECT_GT(zpp::GateBudgetNanoseconds(network), zpp::GateBudgetNanoseconds(network / 2));
  // However slow the file system, no wait outlasts the cap, and huge
  // measurements do not overflow into a short (or negative) budget.
  for (long long slow : {100000000LL, LLONG_MAX / 2, LLONG_MAX}) {
    EXPECT_EQ(zpp::GateBudgetNanoseconds(slow), zpp::kGateMaximumBudgetNanoseconds) << slow;
  }
}

// The probe of a board's directory: a scratch file made and unlinked
// there, so that the directory is as before; a directory that is not there
// (or is a file) cannot be probed.
TEST(DirectoryProbe, LocksWorkOnALocalDirectoryAndNothingStaysBehind) {
  TempDir dir("znp");
  bool works = false;
  EXPECT_EQ(zp::Native().ShareInstalledIn(dir.path().string().c_str(), &works), Error::kNone);
  EXPECT_TRUE(works);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  WriteFile(dir.path() / "FILE.DAT", Bytes(1, 0));
  for (const std::string& missing : {(dir.path() / "NONE").string(), (dir.path() / "FILE.DAT").string()}) {
    works = false;
    EXPECT_EQ(zp::Native().ShareInstalledIn(missing.c_str(), &works), Error::kNotFound) << missing;
  }
}

// What the file systems say when an open's locks are gone (GlusterFS:
// EBADFD once the server dropped them with strict locks on, ENOTCONN while
// the link is down; NFS: ESTALE) is its own category; a plain I/O error is
// not, nor is the refusal of a lock that another open holds.
TEST(LockLoss, TheErrnosOfACutOffOpenAreTheirOwnCategory) {
  const struct {
    int error;
    bool lock_call;
    Error expected;
  } cases[] = {
      {EBADFD, false, Error::kLockLost}, {EBADFD, true, Error::kLockLost},  {ENOTCONN, false, Error::kLockLost},
      {ESTALE, true, Error::kLockLost},  {EIO, false, Error::kIo},          {EAGAIN, true, Error::kBusy},
      {EBADF, false, Error::kInvalid},   {ENOLCK, true, Error::kIo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zpp::ErrorFromErrno(c.error, c.lock_call), c.expected)
        << std::strerror(c.error) << (c.lock_call ? " (lock)" : "");
  }
  EXPECT_EQ(zp::ErrnoFor(Error::kLockLost), EBADFD);
}

// Once the file system has said an open lost its locks, the layer refuses
// every call on it, even though the descriptor would serve it (GlusterFS
// with strict locks off reopens it behind the program's back, without the
// locks): nothing is read, written, cut or locked, and the stream is still
// closed normally, dropping what the descriptor held.
TEST(LockLoss, AnOpenThatLostItsLocksRefusesEveryCallUntilClosed) {
  TempDir dir("znl");
  const std::string path = (dir.path() / "CUT.DAT").string();
  WriteFile(path, Bytes(200, 0x11));
  zp::Platform& os = zp::Native();
  std::FILE* stream = nullptr;
  ASSERT_EQ(os.Open(path.c_str(), "r+b", zp::kShareDenyNone, &stream), Error::kNone);
  ASSERT_EQ(os.Lock(stream, 0, 100), Error::kNone);
  zpp::SimulateLockLossForTesting(stream);

  unsigned char buffer[50];
  std::memset(buffer, 0x77, sizeof buffer);
  std::size_t done = 99;
  Error error = Error::kNone;
  EXPECT_EQ(os.Lock(stream, 100, 10), Error::kLockLost);
  EXPECT_EQ(errno, EBADFD);
  EXPECT_EQ(os.ReadAt(stream, 0, buffer, sizeof buffer, &done), Error::kLockLost);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(os.WriteAt(stream, 0, buffer, sizeof buffer, &done), Error::kLockLost);
  EXPECT_EQ(os.Write(buffer, 1, sizeof buffer, stream, &error), 0u);
  EXPECT_EQ(error, Error::kLockLost);
  EXPECT_EQ(os.Read(buffer, 1, sizeof buffer, stream, &error), 0u);
  EXPECT_EQ(error, Error::kLockLost);
  EXPECT_EQ(std::fwrite(buffer, 1, sizeof buffer, stream), sizeof buffer);  // buffered by stdio...
  EXPECT_NE(std::fflush(stream), 0);                                        // ...and refused below it
  EXPECT_EQ(os.Flush(stream), Error::kLockLost);
  EXPECT_EQ(os.Truncate(stream, 10), Error::kLockLost);
  EXPECT_EQ(os.Unlock(stream, 0, 100), Error::kLockLost);
  EXPECT_EQ(ReadFile(path), Bytes(200, 0x11));

  os.Close(stream);
  std::FILE* again = nullptr;
  ASSERT_EQ(os.Open(path.c_str(), "r+b", zp::kShareDenyNone, &again), Error::kNone);
  EXPECT_EQ(os.Lock(again, 0, 100), Error::kNone);
  EXPECT_EQ(os.ReadAt(again, 0, buffer, sizeof buffer, &done), Error::kNone);
  EXPECT_EQ(done, sizeof buffer);
  EXPECT_EQ(buffer[0], 0x11);
  os.Close(again);
}

}  // namespace
}  // namespace zeb::test
