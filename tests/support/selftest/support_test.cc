// The test helpers themselves: every other test trusts the offsets the board
// fixture writes and the sequencing of Child, so faults here would hide
// faults in the library.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zebapi.h>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

TEST(BytesTest, IntegersAreLittleEndianAndBoundsChecked) {
  Bytes b(8, 0);
  PutInt16(b, 0, -2);
  PutInt32(b, 2, 0x12345678);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0xFE, 0xFF, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(GetInt16(b, 0), -2);
  EXPECT_EQ(GetInt32(b, 2), 0x12345678);
  PutInt32(b, 4, -25536);
  EXPECT_EQ(GetInt32(b, 4), -25536);
  EXPECT_THROW(GetInt16(b, 7), std::out_of_range);
  EXPECT_THROW(PutInt32(b, 5, 1), std::out_of_range);
  EXPECT_THROW(GetInt32(b, SIZE_MAX - 1), std::out_of_range);
}

TEST(BytesTest, TextFieldsAndDiffs) {
  Bytes b(10, 0xAA);
  PutText(b, 2, 5, "ab");
  EXPECT_EQ(GetText(b, 2, 5), "ab");
  EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 8), (Bytes{0xAA, 'a', 'b', 0, 0, 0, 0xAA}));
  PutText(b, 2, 5, "abcdefg");  // overlong: fills the field, no NUL
  EXPECT_EQ(GetText(b, 2, 5), "abcde");

  Bytes c = b;
  c[3] = 0;
  c[4] = 1;
  c[9] = 2;
  c.push_back(0);
  EXPECT_EQ(DiffOffsets(b, c), (std::vector<std::size_t>{3, 4, 9, 10}));
  EXPECT_EQ(FormatOffsets(DiffOffsets(b, c)), "3-4, 9-10");
  EXPECT_EQ(FormatOffsets({}), "none");
}

TEST(UserRecordTest, SettersWriteDocumentedOffsets) {
  UserRecord u;
  u.Name("Alice").Alias("Al").Password("pw").SecurityLevel(-1).NumberOfCalls(7);
  u.NumberOfMessagesPosted(70000).Poke(1023, 9);
  const Bytes& b = u.bytes();
  ASSERT_EQ(b.size(), 1024u);
  EXPECT_EQ(GetText(b, 0, 61), "Alice");
  EXPECT_EQ(GetText(b, 61, 61), "Al");
  EXPECT_EQ(GetText(b, 122, 16), "pw");
  EXPECT_EQ(GetInt16(b, 408), -1);
  EXPECT_EQ(GetInt16(b, 410), 7);
  EXPECT_EQ(GetInt32(b, 448), 70000);
  EXPECT_EQ(b[1023], 9);
  // Nothing else was touched.
  EXPECT_EQ(FormatOffsets(DiffOffsets(b, Bytes(1024, 0))), "0-4, 61-62, 122-123, 408-410, 448-450, 1023");
}

TEST(UserRecordTest, PatternShowsAnyShift) {
  UserRecord p;
  p.Pattern(3);
  for (std::uint8_t x : p.bytes()) ASSERT_NE(x, 0);
  for (std::size_t shift : {1, 2, 8, 250}) {
    Bytes shifted(p.bytes().begin() + static_cast<std::ptrdiff_t>(shift), p.bytes().end());
    shifted.resize(1024, 0);
    EXPECT_EQ(DiffOffsets(p.bytes(), shifted).size(), 1024u) << "shift " << shift;
  }
}

TEST(BoardTest, BuildsTheDocumentedTree) {
  Board board(3, 7);
  EXPECT_LE(board.NodeArg(3).size(), 40u);
  const Bytes sysdat1 = ReadFile(board.SysDat1());
  ASSERT_EQ(sysdat1.size(), 4096u);
  EXPECT_EQ(GetInt16(sysdat1, 1427), 3);
  EXPECT_EQ(DiffOffsets(sysdat1, Bytes(4096, 0)), (std::vector<std::size_t>{1427}));
  for (int node = 1; node <= 3; ++node) {
    const Bytes sysdat2 = ReadFile(board.SysDat2(node));
    ASSERT_EQ(sysdat2.size(), 256u);
    EXPECT_EQ(GetText(sysdat2, 0, 81), board.NodeDir(1).string() + "/");
    const Bytes doors = ReadFile(board.DoorsTmp(node));
    ASSERT_EQ(doors.size(), 42u);
    EXPECT_EQ(GetInt32(doors, 16), 7);
  }
  EXPECT_TRUE(fs::is_directory(board.NodeDir(1) / "MWORK"));
  EXPECT_FALSE(fs::exists(board.UsersDat()));

  board.WriteUsers({UserRecord().Name("a"), UserRecord().Name("b").SecurityLevel(5)});
  EXPECT_EQ(board.ReadUsers().size(), 2048u);
  EXPECT_EQ(GetInt16(board.ReadUser(2), 408), 5);
  EXPECT_THROW(board.ReadUser(3), std::out_of_range);
  EXPECT_THROW(board.NodeDir(4), std::out_of_range);

  Board no_door(1, std::nullopt);
  EXPECT_FALSE(fs::exists(no_door.DoorsTmp(1)));
}

TEST(BoardTest, TempDirsGoAwayUnlessKept) {
  fs::path removed;
  { removed = Board(1).root(); }
  EXPECT_FALSE(fs::exists(removed));

  fs::path kept;
  ::setenv("ZEB_KEEP_TEST_DIRS", "1", 1);
  { kept = TempDir().path(); }
  ::unsetenv("ZEB_KEEP_TEST_DIRS");
  EXPECT_TRUE(fs::is_directory(kept));
  fs::remove_all(kept);
}

TEST(ChildTest, StepsInTurnAndReportsItsExitCode) {
  int value = 5;
  Child child([&](ChildPipe& pipe) {
    value = 99;  // the child's copy only
    pipe.Signal();
    if (!pipe.Wait()) return 3;
    pipe.Signal();
    return value - 57;
  });
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(value, 5);
  child.Release();
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(child.Join(), 42);
  EXPECT_EQ(child.Join(), 42);
}

TEST(ChildTest, EndingsSilentThrownKilled) {
  Child silent([](ChildPipe&) { return 0; });
  EXPECT_FALSE(silent.WaitReady());
  silent.Release();  // its reader is gone: no SIGPIPE for the test
  silent.Release();
  EXPECT_EQ(silent.Join(), 0);

  Child thrower([](ChildPipe&) -> int { throw std::runtime_error("thrown on purpose"); });
  EXPECT_EQ(thrower.Join(), 125);

  Child stuck([](ChildPipe& pipe) {
    pipe.Signal();
    for (;;) ::pause();
    return 0;
  });
  ASSERT_TRUE(stuck.WaitReady());
  EXPECT_FALSE(stuck.WaitReady(50));
  EXPECT_EQ(stuck.Kill(), 128 + SIGKILL);

  pid_t pid;
  {
    Child abandoned([](ChildPipe& pipe) {
      pipe.Signal();
      for (;;) ::pause();
      return 0;
    });
    ASSERT_TRUE(abandoned.WaitReady());
    pid = abandoned.pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped on destruction";
}

TEST(RunTest, CapturesOutputExitCodeAndEnvironment) {
  const RunResult r = zeb::test::Run(
      {"sh", "-c", "echo out; echo err >&2; echo \"$ZEB_X-${HOME:-unset}\"; exit 7"},
      {"ZEB_X=hello", "HOME"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "out\nhello-unset\n");
  EXPECT_EQ(r.err, "err\n");

  // Both pipes past their buffer size at once.
  const RunResult big =
      zeb::test::Run({"sh", "-c", "head -c 200000 /dev/zero; head -c 300000 /dev/zero >&2"});
  EXPECT_EQ(big.out.size(), 200000u);
  EXPECT_EQ(big.err.size(), 300000u);

  EXPECT_EQ(zeb::test::RunIn("/usr", {"/bin/pwd"}).out, "/usr\n");
  EXPECT_EQ(zeb::test::Run({"cat"}).out, "") << "stdin is /dev/null";
  EXPECT_EQ(zeb::test::Run({"sh", "-c", "kill -TERM $$"}).exit_code, 128 + SIGTERM);

  const RunResult missing = zeb::test::Run({"/nonexistent/program"});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.err.find("cannot start"), std::string::npos);
}

TEST(DelayTest, CountsNestsAndRestores) {
  void (*const original)(unsigned) = ZebDelayRoutine;
  {
    std::vector<unsigned> seen;
    ScopedDelayCounter outer([&](unsigned call, unsigned ms) { seen.push_back(call * 10000 + ms); });
    ZebDelayRoutine(1000);
    {
      ScopedDelayCounter inner;
      ZebDelayRoutine(1000);
      ZebDelayRoutine(5);
      EXPECT_EQ(inner.count(), 2u);
      EXPECT_EQ(inner.requested_ms(), 1005u);
    }
    ZebDelayRoutine(1000);
    EXPECT_EQ(outer.count(), 2u);
    EXPECT_EQ(seen, (std::vector<unsigned>{11000, 21000}));
  }
  EXPECT_EQ(ZebDelayRoutine, original);
}

// The pattern the lock tests follow: a child holds a record, the delay
// callback lets it go after the third refused attempt.
TEST(DelayTest, ReleasesAChildsLockAfterKDelays) {
  Board board(1);
  board.WriteUsers({UserRecord().Name("a").SecurityLevel(3)});
  const std::string node1 = board.NodeArg(1);
  std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
  ASSERT_EQ(ZebCheckForShareExe(), 1);

  Child holder([&](ChildPipe& pipe) {
    USERS_DAT users;
    users.Open();
    if (!users.Users_Dat.LockRecord(1)) return 1;
    pipe.Signal();
    pipe.Wait();
    users.Users_Dat.UnlockRecord(1);
    pipe.Signal();
    pipe.Wait();
    return 0;
  });
  ASSERT_TRUE(holder.WaitReady());

  ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 3) {
      holder.Release();
      holder.WaitReady();
    }
  });
  USERS_DAT users;
  users.Open();
  EXPECT_TRUE(users.Read(1));
  EXPECT_EQ(users.SecurityLevel(), 3);
  EXPECT_EQ(delays.count(), 3u);
  EXPECT_EQ(delays.requested_ms(), 3000u);
  users.Close();
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
  IsShare = 0;
}

}  // namespace
}  // namespace zeb::test
