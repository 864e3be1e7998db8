// A node that dies in the middle of an operation, killed (SIGKILL,
// TerminateProcess on Windows) while it holds a record lock (rankit between
// its read and its write of the user record), a whole-file text-stream lock
// (inside fsputs, before its flush) or a sharing mode (ZebCopyFile's
// deny-write opens, before the first block is written). The node is stopped
// exactly there by a platform wrapper, the test makes sure that what it
// holds really keeps other processes out, and then another process goes for
// the same bytes: its first attempt is refused, the dying node is killed
// during the first retry wait, and the second attempt must succeed, so the
// other process proceeds within one retry interval. The files must be as the
// dead node left them: its unfinished change never reached them.
//
// On POSIX each case runs with open-file-description locks and with the
// classic process-owned locks the layer falls back to on kernels without
// them; Windows has one kind of lock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zebapi.h>

#ifndef _WIN32
#include "support/internals.h"
#endif
#include "rankit.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/instrumented_platform.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zeb::platform::Native;

constexpr int kKilled = 137;  // Child::Kill's code: 128 + SIGKILL, the same on Windows

// Forces classic locks on this process, or returns to the layer's own
// choice; false when classic locks were asked for and the layer does not
// take them. Call it only while no stream is open.
bool UseClassicLocks(bool classic) {
#ifndef _WIN32
  zeb::platform::posix::ForceClassicLocksForTesting(classic);
  return !classic || zeb::platform::posix::UsingClassicLocks();
#else
  return !classic;
#endif
}

// A node that runs an operation under a platform that stops the process,
// for good, at the nth call of a kind, after telling the parent. The node
// never gets past that point: it is there to be killed (it ends by itself
// only when the test goes away). Exit 3: the operation ended without
// reaching the call. args: classic locks ("1" or "0"), the call kind (a
// Call as a number), n, then the operation and its operands:
//   rankit NODE LEVEL    rankit's whole run
//   append FILE TEXT     fsputs of TEXT at the end of a text file
//   copy SOURCE TARGET   ZebCopyFile
ZEB_CHILD_BODY(StalledNode) {
  if (args.size() < 4) return 5;
  if (!UseClassicLocks(args[0] == "1")) return 7;
  const auto kind = static_cast<Call>(std::stoi(args[1]));
  const auto nth = static_cast<unsigned>(std::stoul(args[2]));
  auto* faults = new InstrumentedPlatform;
  faults->SetBefore([&pipe, kind, nth](const PlatformCall& call) {
    if (call.kind == kind && call.nth == nth) {
      pipe.Signal();
      while (pipe.Wait()) {
      }
      std::_Exit(4);
    }
  });
  zeb::platform::Install(faults);
  const std::string& operation = args[3];
  if (operation == "rankit" && args.size() == 6) {
    std::string dir = args[4];
    std::string level = args[5];
    char name[] = "rankit";
    char* argv[] = {name, dir.data(), level.data(), nullptr};
    RankitMain(3, argv);
  } else if (operation == "append" && args.size() == 6) {
    ZebCheckForShareExe();
    std::FILE* stream = fsopen(args[4].c_str(), "r+b", kZebDenyNone);
    if (stream == nullptr) return 6;
    std::fseek(stream, 0, SEEK_END);
    fsputs(args[5].c_str(), stream);
  } else if (operation == "copy" && args.size() == 6) {
    ZebCheckForShareExe();
    ZebCopyFile(args[4].c_str(), args[5].c_str());
  } else {
    return 5;
  }
  return 3;
}

// The StalledNode body in a process of its own, with the test's lock flavour.
class StalledNode {
 public:
  StalledNode(bool classic, Call kind, unsigned nth, const ChildArgs& operation)
      : child_("StalledNode", Args(classic, kind, nth, operation)) {}

  // True once the node stands at the call.
  bool Stalled() { return child_.WaitReady(30000); }
  int Kill() { return child_.Kill(); }
  int Join() { return child_.Join(); }

 private:
  static ChildArgs Args(bool classic, Call kind, unsigned nth, const ChildArgs& operation) {
    ChildArgs args{classic ? "1" : "0", std::to_string(static_cast<int>(kind)), std::to_string(nth)};
    args.insert(args.end(), operation.begin(), operation.end());
    return args;
  }

  Child child_;
};

// True when another open (this process is another process than the node)
// cannot lock [offset, offset + length) of the file.
bool RangeLockedElsewhere(const fs::path& file, uint32_t offset, uint32_t length) {
  std::FILE* stream = nullptr;
  if (Native().Open(file.string().c_str(), "rb", zeb::platform::kShareDenyNone, &stream) != Error::kNone) return false;
  const Error e = Native().Lock(stream, offset, length);
  if (e == Error::kNone) Native().Unlock(stream, offset, length);
  Native().Close(stream);
  return e == Error::kBusy;
}

// The parameter: classic locks.
class ProcessDeath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    if (GetParam()) GTEST_SKIP() << "classic fcntl locks are the POSIX layer's fallback; Windows has one kind of lock";
#endif
    ASSERT_TRUE(UseClassicLocks(GetParam()));
  }
  void TearDown() override {
    IsShare = 0;
    UseClassicLocks(false);
  }
};

TEST_P(ProcessDeath, RecordLockOfAKilledRankitIsGoneWithinOneRetry) {
  Board board(1, 2);
  std::vector<UserRecord> users(3);
  for (int n = 0; n < 3; ++n)
    users[n].Pattern(static_cast<uint8_t>(30 + n)).SecurityLevel(static_cast<int16_t>(10 + n));
  board.WriteUsers(users);
  const Bytes before = board.ReadUsers();

  // The user record's write is rankit's first write: the node stops with the
  // record locked, read and changed in memory, not yet written.
  StalledNode rankit(GetParam(), Call::kWriteAt, 1, {"rankit", board.NodeArg(1), "77"});
  ASSERT_TRUE(rankit.Stalled());
  const uint32_t record2 = static_cast<uint32_t>(RecordOffset(2, layout::kUsersSize));
  ASSERT_TRUE(RangeLockedElsewhere(board.UsersDat(), record2, layout::kUsersSize));
  EXPECT_FALSE(RangeLockedElsewhere(board.UsersDat(), 0, layout::kUsersSize)) << "only user 2 is held";

  ZebCheckForShareExe();
  ASSERT_EQ(IsShare, 1);
  DATAFILE<USERSDATA> file;
  file.Open(board.UsersDat().string().c_str());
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
  StalledNode writer(GetParam(), Call::kFlush, 1, {"append", log.string(), "a line that never arrives\r\n"});
  ASSERT_TRUE(writer.Stalled());
  ASSERT_TRUE(RangeLockedElsewhere(log, 0, 1));
  ASSERT_TRUE(RangeLockedElsewhere(log, static_cast<uint32_t>(before.size() - 1), 1));

  ZebCheckForShareExe();
  std::FILE* reader = fsopen(log.string().c_str(), "r+b", kZebDenyNone);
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
  StalledNode copier(GetParam(), Call::kWriteAt, 1, {"copy", source.string(), target.string()});
  ASSERT_TRUE(copier.Stalled());
  {
    std::FILE* probe = nullptr;
    ASSERT_EQ(Native().Open(source.string().c_str(), "r+b", zeb::platform::kShareDenyNone, &probe), Error::kBusy)
        << "the copy's deny-write open must keep writers out";
    ASSERT_EQ(Native().Open(target.string().c_str(), "r+b", zeb::platform::kShareDenyNone, &probe), Error::kBusy);
  }

  ZebCheckForShareExe();
  int killed = -1;
  ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 1) killed = copier.Kill();
  });
  std::FILE* writer = fsopen(source.string().c_str(), "r+b", kZebDenyNone);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(delays.count(), 1u);
  EXPECT_EQ(killed, kKilled);
  std::fclose(writer);
  EXPECT_EQ(ReadFile(source), bytes);
  // The half-made target is free again: a new copy replaces it whole.
  ZebCopyFile(source.string().c_str(), target.string().c_str());
  EXPECT_EQ(delays.count(), 1u);
  EXPECT_EQ(ReadFile(target), bytes);
}

INSTANTIATE_TEST_SUITE_P(Locks, ProcessDeath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
#ifdef _WIN32
                           return std::string(info.param ? "ClassicLocks" : "WindowsLocks");
#else
                           return std::string(info.param ? "ClassicLocks" : "OfdLocks");
#endif
                         });

}  // namespace
}  // namespace zeb::test
