// File copy: the block structure, the stamp, the sharing of both files, and
// what is left behind when the copy cannot be done (missing source, the
// same file, refused opens and locks). A full disk and a file-size limit
// are in copy_posix_test.cc.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <zebapi.h>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/copy_fixture.h"
#include "support/delay.h"
#include "support/file_checks.h"
#include "support/instrumented_platform.h"
#include "support/internals.h"
#include "support/lock_holder.h"
#include "support/open_streams.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zeb::platform::Error;
using zeb::platform::FileStamp;
using Transfer = std::pair<std::size_t, std::size_t>;  // item size, item count

constexpr std::size_t kBlock = 61440;

// Records what the copy asks of the OS layer while it lives.
class CopyRecorder final : public zeb::test::InstalledPlatform {
 public:
  using Open = std::tuple<std::string, std::string, int>;  // path, mode, share

  std::vector<Open> opens() const {
    std::vector<Open> found;
    for (const auto& call : Calls(Call::kOpen)) found.emplace_back(call.path, call.mode, call.share);
    return found;
  }
  // A positioned transfer counts as one item of its length.
  std::vector<Transfer> reads() const { return Transfers({Call::kRead, Call::kReadAt}); }
  std::vector<Transfer> writes() const { return Transfers({Call::kWrite, Call::kWriteAt}); }

 private:
  std::vector<Transfer> Transfers(std::initializer_list<Call> kinds) const {
    std::vector<Transfer> found;
    for (const auto& call : Calls(kinds)) {
      const bool positioned = call.kind == Call::kReadAt || call.kind == Call::kWriteAt;
      found.emplace_back(positioned ? call.length : call.size, positioned ? 1 : call.count);
    }
    return found;
  }
};

using CopyTest = CopyFixture;

TEST_F(CopyTest, CopiesInWholeBlocksAndKeepsTheStamp) {
  struct Case {
    std::size_t length;
    std::vector<Transfer> blocks;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{1, 1}}},
      {kBlock, {{kBlock, 1}}},
      {kBlock + 1, {{kBlock, 1}, {1, 1}}},
      {3 * kBlock + 17, {{kBlock, 1}, {kBlock, 1}, {kBlock, 1}, {17, 1}}},
  };
  for (int16_t share : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("IsShare " + std::to_string(share) + ", " + std::to_string(c.length) + " bytes");
      fs::remove(target_);
      const FileStamp stamp = PastStamp(5);
      MakeSource(Pattern(c.length), stamp);
      IsShare = share;
      CopyRecorder recorder;
      EXPECT_TRUE(Copy());
      EXPECT_EQ(zeb::test::ReadFile(target_), Pattern(c.length));
      EXPECT_EQ(recorder.reads(), c.blocks);
      EXPECT_EQ(recorder.writes(), c.blocks);
      EXPECT_EQ(StampKeyOf(target_), Key(stamp));
      EXPECT_EQ(zeb::test::ReadFile(source_), Pattern(c.length));
    }
  }
}

TEST_F(CopyTest, KeepsOldAndOddStamps) {
  // 1995-06-15 12:34:57.5 UTC, and a stamp with nothing below the second.
  for (const FileStamp& stamp : {FileStamp{803219697, 500000000}, FileStamp{1000000001, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(stamp.seconds));
    MakeSource(Pattern(2 * kBlock + 3), stamp);
    Copy();
    EXPECT_EQ(StampKeyOf(target_), Key(stamp));
  }
}

TEST_F(CopyTest, ALongerTargetIsCut) {
  zeb::test::WriteFile(target_, Pattern(5 * kBlock, 99));
  MakeSource(Pattern(1000), PastStamp(5));
  Copy();
  EXPECT_EQ(zeb::test::ReadFile(target_), Pattern(1000));
}

// Another node, once released: opens each file of args for reading (which
// must be admitted) and for writing (which must be refused). Exit code: 1 a
// read open was refused, 2 a write open was admitted (or both bits).
ZEB_CHILD_BODY(OpenForReadingOnly) {
  pipe.Signal();
  if (!pipe.Wait()) return 64;
  platform::Platform& os = platform::Native();
  int faults = 0;
  for (const std::string& path : args) {
    std::FILE* stream = nullptr;
    if (os.Open(path.c_str(), "rb", kZebDenyNone, &stream) != Error::kNone) {
      faults |= 1;
    } else {
      os.Close(stream);
    }
    if (os.Open(path.c_str(), "r+b", kZebDenyNone, &stream) != Error::kBusy) {
      faults |= 2;
      if (stream != nullptr) os.Close(stream);
    }
  }
  return faults;
}

TEST_F(CopyTest, BothFilesAreOpenDenyWriteDuringTheCopy) {
  MakeSource(Pattern(2 * kBlock), PastStamp(5));
  ASSERT_EQ(ZebCheckForShareExe(), 1);
  // While the first block is written, another process may open both files
  // for reading but neither for writing.
  zeb::test::Child other("OpenForReadingOnly", {source_.string(), target_.string()});
  ASSERT_TRUE(other.WaitReady());
  CopyRecorder recorder;
  int other_result = -1;
  recorder.SetBefore([&](const zeb::test::PlatformCall& call) {
    if (call.kind != Call::kWrite && call.kind != Call::kWriteAt) return;
    if (other_result == -1) {
      other.Release();
      other_result = other.Join();
    }
  });
  Copy();
  EXPECT_EQ(other_result, 0) << "1: a read open was refused, 2: a write open was admitted";
  using Open = CopyRecorder::Open;
  EXPECT_EQ(recorder.opens(),
            (std::vector<Open>{{source_.string(), "rb", kZebDenyWrite}, {target_.string(), "wb", kZebDenyWrite}}));
  EXPECT_EQ(zeb::test::ReadFile(target_), Pattern(2 * kBlock));
}

TEST_F(CopyTest, AMissingSourceCreatesNothingAndReturnsAtOnce) {
  zeb::test::ScopedDelayCounter delays;
  EXPECT_FALSE(Copy());
  EXPECT_FALSE(fs::exists(target_));
  // An existing target is not touched either.
  zeb::test::WriteFile(target_, Pattern(10));
  EXPECT_FALSE(Copy());
  EXPECT_EQ(zeb::test::ReadFile(target_), Pattern(10));
  EXPECT_EQ(delays.count(), 0u);
  EXPECT_FALSE(ZebCopyFile(nullptr, target_.string().c_str()));
  EXPECT_FALSE(ZebCopyFile(source_.string().c_str(), nullptr));
  EXPECT_EQ(delays.count(), 0u);
}

TEST_F(CopyTest, TheSameFileIsLeftIntactAtOnce) {
  MakeSource(Pattern(kBlock + 5), PastStamp(5));
  fs::create_hard_link(source_, dir_.path() / "hard.dat");
  std::string backslashed = source_.string();
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  std::vector<std::string> spellings = {
      source_.string(),
      (dir_.path() / "." / "source.dat").string(),
      (dir_.path() / "SOURCE.DAT").string(),  // DOS names ignore case
      backslashed,
      (dir_.path() / "hard.dat").string(),
  };
#ifndef _WIN32
  // Windows lets only privileged accounts make symbolic links (and MinGW's
  // std::filesystem makes none at all).
  fs::create_symlink(source_, dir_.path() / "soft.dat");
  spellings.push_back((dir_.path() / "soft.dat").string());
#else
  // The paths here have backslashes already; Windows takes slashes too.
  std::string slashed = source_.string();
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  spellings.push_back(slashed);
#endif
  ASSERT_EQ(ZebCheckForShareExe(), 1);
  for (const std::string& target : spellings) {
    SCOPED_TRACE(target);
    zeb::test::ScopedDelayCounter delays;
    CopyRecorder recorder;
    EXPECT_FALSE(ZebCopyFile(source_.string().c_str(), target.c_str()));
    EXPECT_EQ(delays.count(), 0u);
    EXPECT_TRUE(recorder.opens().empty());
    EXPECT_EQ(zeb::test::ReadFile(source_), Pattern(kBlock + 5));
  }
}

TEST_F(CopyTest, ARefusedTargetIsNotCreatedOrTruncated) {
  MakeSource(Pattern(1000), PastStamp(5));
  zeb::test::WriteFile(target_, Pattern(300, 3));
  const std::size_t streams_before = zeb::test::OpenLayerStreams();
  // Another node that has the target open deny-all.
  zeb::test::Child holder("HoldNativeOpen", {target_.string(), "r+b", std::to_string(kZebDenyAll)});
  ASSERT_TRUE(holder.WaitReady());
  zeb::test::ScopedDelayCounter delays;
  EXPECT_FALSE(Copy());
  EXPECT_EQ(delays.count(), 60u);
  EXPECT_EQ(zeb::test::OpenLayerStreams(), streams_before) << "the source must be closed again";
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
  EXPECT_EQ(zeb::test::ReadFile(target_), Pattern(300, 3));
}

TEST_F(CopyTest, ABlockWhoseLockIsRefusedEndsTheCopy) {
  const FileStamp stamp = PastStamp(5);
  MakeSource(Pattern(3 * kBlock), stamp);
  ASSERT_EQ(ZebCheckForShareExe(), 1);
  const std::size_t streams_before = zeb::test::OpenLayerStreams();
  // Another node reads the target (which deny-write admits) and holds a lock
  // inside the second block.
  zeb::test::WriteFile(target_, Bytes{});
  zeb::test::LockHolder holder(target_.string(), kBlock + 100, 1, "rb");
  ASSERT_TRUE(holder.Holding());
  zeb::test::ScopedDelayCounter delays;
  EXPECT_FALSE(Copy());
  EXPECT_EQ(delays.count(), 60u);
  EXPECT_EQ(zeb::test::OpenLayerStreams(), streams_before);
  EXPECT_EQ(holder.Finish(), 0);
  // The first block made it; the target is not dressed up as a copy.
  const Bytes source = Pattern(3 * kBlock);
  EXPECT_EQ(zeb::test::ReadFile(target_), Bytes(source.begin(), source.begin() + kBlock));
  EXPECT_NE(StampKeyOf(target_), Key(stamp));
  EXPECT_EQ(zeb::test::ReadFile(source_), source);
}

// A directory in place of either file is refused at once, as the file's
// permissions would be, not waited on for a minute.
TEST_F(CopyTest, ADirectoryOnEitherSideIsRefusedAtOnce) {
  MakeSource(Pattern(100), PastStamp(5));
  const fs::path directory = dir_.path() / "adir";
  fs::create_directory(directory);
  zeb::test::ScopedDelayCounter delays;
  EXPECT_FALSE(ZebCopyFile(directory.string().c_str(), target_.string().c_str()));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(ZebCopyFile(source_.string().c_str(), directory.string().c_str()));
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_EQ(delays.count(), 0u);
}

// A source longer than the 2^31 - 1 bytes that a board's offsets reach
// cannot be copied whole: nothing is copied, the target is not touched,
// and the result says so. (A sparse file: nothing of it is written.)
TEST_F(CopyTest, ASourcePastTwoGigabytesIsRefusedWithoutTouchingTheTarget) {
  zeb::test::WriteFile(source_, Pattern(10));
  fs::resize_file(source_, 0x80000000ull + 5);
  zeb::test::WriteFile(target_, Pattern(300, 3));
  CopyRecorder recorder;
  EXPECT_FALSE(Copy());
  EXPECT_EQ(zeb::test::ReadFile(target_), Pattern(300, 3));
  EXPECT_TRUE(recorder.writes().empty());
  EXPECT_EQ(recorder.opens().size(), 1u) << "the target is never opened";
}

}  // namespace
}  // namespace zeb::test
