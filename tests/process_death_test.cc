// A node that dies in the middle of an operation, killed with SIGKILL while
// it holds a record lock (rankit between its read and its write of the user
// record), a whole-file text-stream lock (inside fsputs, before its flush)
// or a sharing mode (ZebCopyFile's deny-write opens, before the first block
// is written). The node is stopped exactly there by a platform wrapper, the
// test makes sure that what it holds really keeps other processes out, and
// then another process goes for the same bytes: its first attempt is
// refused, the dying node is killed during the first retry wait, and the
// second attempt must succeed, so the other process proceeds within one
// retry interval. The files must be as the dead node left them: its
// unfinished change never reached them.
//
// Each case runs with open-file-description locks and with the classic
// process-owned locks the layer falls back to on kernels without them.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zebapi.h>

#include "../lib/platform/posix_internal.h"
#include "rankit_run.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/fault_platform.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zeb::platform::Native;

constexpr int kKilled = 128 + SIGKILL;

// Forks a node that runs `operation` under a platform that stops the
// process, for good, at the nth call of `kind`, after telling the parent.
// The node never gets past that point: it is there to be killed.
class StalledNode {
 public:
  StalledNode(Call kind, unsigned nth, std::function<void()> operation)
      : child_([kind, nth, operation](ChildPipe& pipe) {
          auto* faults = new FaultPlatform;
          faults->SetObserver([&pipe, kind, nth](Call call, unsigned n) {
            if (call == kind && n == nth) {
              pipe.Signal();
              for (;;) ::pause();
            }
          });
          zeb::platform::Install(faults);
          operation();
          return 3;  // the operation ended without reaching the call
        }) {}

  // True once the node stands at the call.
  bool Stalled() { return child_.WaitReady(30000); }
  int Kill() { return child_.Kill(); }
  int Join() { return child_.Join(); }

 private:
  Child child_;
};

// True when another open (this process is another process than the node)
// cannot lock [offset, offset + length) of the file.
bool RangeLockedElsewhere(const fs::path& file, uint32_t offset, uint32_t length) {
  std::FILE* stream = nullptr;
  if (Native().Open(file.c_str(), "rb", zeb::platform::kShareDenyNone, &stream) != Error::kNone) return false;
  const Error e = Native().Lock(stream, offset, length);
  if (e == Error::kNone) Native().Unlock(stream, offset, length);
  Native().Close(stream);
  return e == Error::kBusy;
}

class ProcessDeath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { zeb::platform::posix::ForceClassicLocksForTesting(GetParam()); }
  void TearDown() override {
    IsShare = 0;
    zeb::platform::posix::ForceClassicLocksForTesting(false);
  }
};

TEST_P(ProcessDeath, RecordLockOfAKilledRankitIsGoneWithinOneRetry) {
  Board board(1, 2);
  std::vector<UserRecord> users(3);
  for (int n = 0; n < 3; ++n) users[n].Pattern(static_cast<uint8_t>(30 + n)).SecurityLevel(static_cast<int16_t>(10 + n));
  board.WriteUsers(users);
  const Bytes before = board.ReadUsers();

  // The user record's write is rankit's first write: the node stops with the
  // record locked, read and changed in memory, not yet written.
  const std::string node = board.NodeArg(1);
  StalledNode rankit(Call::kWriteAt, 1, [node] {
    std::string dir = node;
    char level[] = "77";
    char name[] = "rankit";
    char* argv[] = {name, dir.data(), level, nullptr};
    RankitMain(3, argv);
  });
  ASSERT_TRUE(rankit.Stalled());
  const uint32_t record2 = static_cast<uint32_t>(RecordOffset(2, layout::kUsersSize));
  ASSERT_TRUE(RangeLockedElsewhere(board.UsersDat(), record2, layout::kUsersSize));
  EXPECT_FALSE(RangeLockedElsewhere(board.UsersDat(), 0, layout::kUsersSize)) << "only user 2 is held";

  ZebCheckForShareExe();
  ASSERT_EQ(IsShare, 1);
  DATAFILE<USERSDATA> file;
  file.Open(board.UsersDat().c_str());
  ASSERT_EQ(file.OpenCloseFlag, 1);
  int killed = -1;
  ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 1) killed = rankit.Kill();
  });
  ASSERT_TRUE(file.Read(2));
  EXPECT_EQ(delays.count(), 1u) << "the lock must be refused once and be gone after the holder died";
  EXPECT_EQ(killed, kKilled);
  // The dead node's change never reached the file.
  EXPECT_EQ(std::memcmp(&file.Data, before.data() + record2, layout::kUsersSize), 0);
  // And the record can be held and written again at once.
  ASSERT_TRUE(file.LockRecord(2));
  file.Data.SecurityLevel = 555;
  EXPECT_TRUE(file.Write(2));
  file.UnlockRecord(2);
  file.Close();
  EXPECT_EQ(delays.count(), 1u);
  Bytes expected = before;
  PutInt16(expected, record2 + layout::kUsersSecurityLevel, 555);
  EXPECT_EQ(board.ReadUsers(), expected);
}

TEST_P(ProcessDeath, WholeFileLockOfAKilledWriterIsGoneWithinOneRetry) {
  TempDir dir("zd");
  const fs::path log = dir.path() / "LOG.TXT";
  std::string text;
  for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + "\r\n";
  WriteFile(log, Bytes(text.begin(), text.end()));
  const Bytes before = ReadFile(log);

  // fsputs has locked the whole file and put its text in the stream's
  // buffer; the node stops before the flush.
  StalledNode writer(Call::kFlush, 1, [log] {
    ZebCheckForShareExe();
    std::FILE* stream = fsopen(log.c_str(), "r+b", kZebDenyNone);
    if (stream == nullptr) return;
    std::fseek(stream, 0, SEEK_END);
    fsputs("a line that never arrives\r\n", stream);
  });
  ASSERT_TRUE(writer.Stalled());
  ASSERT_TRUE(RangeLockedElsewhere(log, 0, 1));
  ASSERT_TRUE(RangeLockedElsewhere(log, static_cast<uint32_t>(before.size() - 1), 1));

  ZebCheckForShareExe();
  std::FILE* reader = fsopen(log.c_str(), "r+b", kZebDenyNone);
  ASSERT_NE(reader, nullptr);
  int killed = -1;
  ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 1) killed = writer.Kill();
  });
  EXPECT_EQ(fsgetc(reader), 'l');
  EXPECT_EQ(delays.count(), 1u);
  EXPECT_EQ(killed, kKilled);
  // The file is as it was, and takes another node's line at once.
  EXPECT_EQ(ReadFile(log), before);
  std::fseek(reader, 0, SEEK_END);
  EXPECT_GE(fsputs("the survivor's line\r\n", reader), 0);
  std::fclose(reader);
  EXPECT_EQ(delays.count(), 1u);
  Bytes expected = before;
  const std::string line = "the survivor's line\r\n";
  expected.insert(expected.end(), line.begin(), line.end());
  EXPECT_EQ(ReadFile(log), expected);
}

TEST_P(ProcessDeath, SharingModeOfAKilledCopyIsGoneWithinOneRetry) {
  TempDir dir("zd");
  const fs::path source = dir.path() / "SOURCE.DAT";
  const fs::path target = dir.path() / "TARGET.DAT";
  Bytes bytes(100000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  WriteFile(source, bytes);

  // Both files are open deny-write and the first block has been read; the
  // node stops before writing it.
  StalledNode copier(Call::kWriteAt, 1, [source, target] {
    ZebCheckForShareExe();
    ZebCopyFile(source.c_str(), target.c_str());
  });
  ASSERT_TRUE(copier.Stalled());
  {
    std::FILE* probe = nullptr;
    ASSERT_EQ(Native().Open(source.c_str(), "r+b", zeb::platform::kShareDenyNone, &probe), Error::kBusy)
        << "the copy's deny-write open must keep writers out";
    ASSERT_EQ(Native().Open(target.c_str(), "r+b", zeb::platform::kShareDenyNone, &probe), Error::kBusy);
  }

  ZebCheckForShareExe();
  int killed = -1;
  ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 1) killed = copier.Kill();
  });
  std::FILE* writer = fsopen(source.c_str(), "r+b", kZebDenyNone);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(delays.count(), 1u);
  EXPECT_EQ(killed, kKilled);
  std::fclose(writer);
  EXPECT_EQ(ReadFile(source), bytes);
  // The half-made target is free again: a new copy replaces it whole.
  ZebCopyFile(source.c_str(), target.c_str());
  EXPECT_EQ(delays.count(), 1u);
  EXPECT_EQ(ReadFile(target), bytes);
}

INSTANTIATE_TEST_SUITE_P(Locks, ProcessDeath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ClassicLocks" : "OfdLocks");
                         });

}  // namespace
}  // namespace zeb::test
