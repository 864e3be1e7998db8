// The test helpers themselves: every other test trusts the offsets the board
// fixture writes and the sequencing of Child, so faults here would hide
// faults in the library.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "support/directory_globals.h"
#include "support/error_routine.h"
#include "support/instrumented_platform.h"
#include "support/lock_holder.h"
#include "support/mount_namespace.h"
#include "support/tmux.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zeb::platform::Current;
using zeb::platform::Native;
using zeb::platform::Platform;

TEST(BytesTest, IntegersAreLittleEndianAndBoundsChecked) {
  Bytes b(8, 0);
  // -2 is 0xFFFE, so it is stored as FE FF; 0x12345678 follows at offset 2 with its low byte 78
  // first.
  PutInt16(b, 0, -2);
  PutInt32(b, 2, 0x12345678);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0xFE, 0xFF, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(GetInt16(b, 0), -2);
  EXPECT_EQ(GetInt32(b, 2), 0x12345678);
  // -25536 is 0xFFFF9C40, so the two high bytes matter: a reader that lost them and did not extend
  // the sign would give 40000.
  PutInt32(b, 4, -25536);
  EXPECT_EQ(GetInt32(b, 4), -25536);
  // The buffer has 8 bytes. An int16 at 7 and an int32 at 5 both need offset 8, one past the end.
  EXPECT_THROW(GetInt16(b, 7), std::out_of_range);
  EXPECT_THROW(PutInt32(b, 5, 1), std::out_of_range);
  // SIZE_MAX - 1 + 4 wraps round to 2, so a bounds check that adds the width to the offset would
  // let this through.
  EXPECT_THROW(GetInt32(b, SIZE_MAX - 1), std::out_of_range);
}

TEST(BytesTest, TextFieldsAndDiffs) {
  // The 0xAA fill makes both edges visible. The field covers offsets 2 to 6, so bytes 1 and 7 must
  // keep their fill, while 4 to 6 must turn to zero behind the two letters.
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
  // The extra byte exists in c alone, so offset 10 counts as a difference although its value is 0.
  // With 9 it forms the second run, "9-10".
  c.push_back(0);
  EXPECT_EQ(DiffOffsets(b, c), (std::vector<std::size_t>{3, 4, 9, 10}));
  EXPECT_EQ(FormatOffsets(DiffOffsets(b, c)), "3-4, 9-10");
  EXPECT_EQ(FormatOffsets({}), "none");
}

TEST(UserRecordTest, SettersWriteDocumentedOffsets) {
  UserRecord u;
  u.Name("Alice").Alias("Al").Password("pw").SecurityLevel(-1).NumberOfCalls(7);
  // 70000 is 0x11170 and does not fit 16 bits, so it shows that the field is four bytes wide. It
  // is stored as 70 11 01 00; the last byte is zero, which is why the comparison with an empty
  // record below lists 448-450 and not 451. In the same way the 7 at 410 leaves 411 out of the
  // list.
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
  // The shifted copies below are filled up with zeros at the end. Were a pattern byte zero, it
  // could match that filling and the shift would go unseen at that offset.
  for (std::uint8_t x : p.bytes()) ASSERT_NE(x, 0);
  for (std::size_t shift : {1, 2, 8, 250}) {
    Bytes shifted(p.bytes().begin() + static_cast<std::ptrdiff_t>(shift), p.bytes().end());
    shifted.resize(1024, 0);
    // Each of the 1024 offsets has to differ, not just some, so that even one field read from a
    // shifted record shows the fault.
    EXPECT_EQ(DiffOffsets(p.bytes(), shifted).size(), 1024u) << "shift " << shift;
  }
}

TEST(BoardTest, BuildsTheDocumentedTree) {
  Board board(3, 7);
  EXPECT_LE(board.NodeArg(3).size(), 40u);
  const Bytes sysdat1 = ReadFile(board.SysDat1());
  ASSERT_EQ(sysdat1.size(), 4096u);
  EXPECT_EQ(GetInt16(sysdat1, 1427), 3);
  // The node count 3 is stored as 03 00, so only its low byte at 1427 differs from a file of
  // zeros. This also proves that the rest of the file is zero.
  EXPECT_EQ(DiffOffsets(sysdat1, Bytes(4096, 0)), (std::vector<std::size_t>{1427}));
  for (int node = 1; node <= 3; ++node) {
    const Bytes sysdat2 = ReadFile(board.SysDat2(node));
    ASSERT_EQ(sysdat2.size(), 256u);
    // Every node's file starts with the directory of node 1, not with the node's own, so the
    // expected text does not change with the loop.
    EXPECT_EQ(GetText(sysdat2, 0, 81), board.NodeDir(1).string() + "/");
    const Bytes doors = ReadFile(board.DoorsTmp(node));
    ASSERT_EQ(doors.size(), 42u);
    EXPECT_EQ(GetInt32(doors, 16), 7);
  }
  EXPECT_TRUE(fs::is_directory(board.NodeDir(1) / "MWORK"));
  EXPECT_FALSE(fs::exists(board.UsersDat()));

  // Records are numbered from 1: two users of 1024 bytes make 2048, ReadUser(2) is "b", and 3 is
  // already past the end. The node number passed to NodeDir is checked against the three nodes
  // built above.
  board.WriteUsers({UserRecord().Name("a"), UserRecord().Name("b").SecurityLevel(5)});
  EXPECT_EQ(board.ReadUsers().size(), 2048u);
  EXPECT_EQ(GetInt16(board.ReadUser(2), 408), 5);
  EXPECT_THROW(board.ReadUser(3), std::out_of_range);
  EXPECT_THROW(board.NodeDir(4), std::out_of_range);

  // Without a door value no DOORS.TMP is written at all, where the first board has one for each
  // node.
  Board no_door(1, std::nullopt);
  EXPECT_FALSE(fs::exists(no_door.DoorsTmp(1)));
}

TEST(BoardTest, TempDirsGoAwayUnlessKept) {
  // The path is copied out because the board is a temporary, destroyed at the end of its own
  // statement. The check then looks at a path whose owner has gone.
  fs::path removed;
  { removed = Board(1).root(); }
  EXPECT_FALSE(fs::exists(removed));

  fs::path kept;
  ::setenv("ZEB_KEEP_TEST_DIRS", "1", 1);
  { kept = TempDir().path(); }
  ::unsetenv("ZEB_KEEP_TEST_DIRS");
  // The variable was set over the whole life of the TempDir, as the directory's fate is settled by
  // the time it is destroyed. Nothing else removes this directory, so the test does it; EXPECT
  // rather than ASSERT lets the removal run even after a failure.
  EXPECT_TRUE(fs::is_directory(kept));
  fs::remove_all(kept);
}

TEST(ChildTest, StepsInTurnAndReportsItsExitCode) {
  int value = 5;
  // The child runs on a copy of the test's memory and can report only through the pipe and its
  // exit code. Each Signal answers one WaitReady and each Release lets one Wait return, so the two
  // sides move strictly in turn.
  Child child([&](ChildPipe& pipe) {
    value = 99;  // the child's copy only
    pipe.Signal();
    if (!pipe.Wait()) return 3;
    pipe.Signal();
    // 99 - 57 gives 42, which shows that the child did see its own assignment. The 3 above would
    // instead mean that the wait ended without a release.
    return value - 57;
  });
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(value, 5);
  child.Release();
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(child.Join(), 42);
  // A process can be waited for only once, so the second Join has to give the code kept from the
  // first.
  EXPECT_EQ(child.Join(), 42);
}

TEST(ChildTest, EndingsSilentThrownKilled) {
  Child silent([](ChildPipe&) { return 0; });
  // A child that ends without a signal makes WaitReady return false instead of blocking for good.
  EXPECT_FALSE(silent.WaitReady());
  silent.Release();  // its reader is gone: no SIGPIPE for the test
  silent.Release();
  EXPECT_EQ(silent.Join(), 0);

  Child thrower([](ChildPipe&) -> int { throw std::runtime_error("thrown on purpose"); });
  // An exception that leaves the child's function must not unwind into the copied test program; it
  // ends the child with code 125.
  EXPECT_EQ(thrower.Join(), 125);

  Child stuck([](ChildPipe& pipe) {
    pipe.Signal();
    for (;;) ::pause();
    return 0;
  });
  ASSERT_TRUE(stuck.WaitReady());
  // The child is alive but sends no second signal, so this false comes from the time limit running
  // out and not from a closed pipe.
  EXPECT_FALSE(stuck.WaitReady(50));
  // Death by a signal is reported as a shell does it, 128 plus the signal number: 137 for SIGKILL.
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
  // Signal 0 only asks whether the process exists. A child killed but not yet waited for would
  // still be found, so -1 proves both steps. The pid was copied because the Child object is gone
  // by now.
  EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped on destruction";
}

TEST(RunTest, CapturesOutputExitCodeAndEnvironment) {
  // An entry with "=" sets a variable and a bare name removes it, so the shell prints "hello" for
  // ZEB_X and falls back to "unset" for HOME.
  const RunResult r = zeb::test::Run({"sh", "-c", "echo out; echo err >&2; echo \"$ZEB_X-${HOME:-unset}\"; exit 7"},
                                     {"ZEB_X=hello", "HOME"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "out\nhello-unset\n");
  EXPECT_EQ(r.err, "err\n");

  // Both pipes past their buffer size at once.
  const RunResult big = zeb::test::Run({"sh", "-c", "head -c 200000 /dev/zero; head -c 300000 /dev/zero >&2"});
  // Draining one pipe to its end before touching the other would leave the shell blocked on the
  // full one and hang the test. Both sizes are beyond a pipe's usual 64 KiB.
  EXPECT_EQ(big.out.size(), 200000u);
  EXPECT_EQ(big.err.size(), 300000u);

  EXPECT_EQ(zeb::test::RunIn("/usr", {"/bin/pwd"}).out, "/usr\n");
  EXPECT_EQ(zeb::test::Run({"cat"}).out, "") << "stdin is /dev/null";
  // $$ is the shell itself, so the program started by Run is the one that dies: 128 + 15 is 143.
  EXPECT_EQ(zeb::test::Run({"sh", "-c", "kill -TERM $$"}).exit_code, 128 + SIGTERM);

  const RunResult missing = zeb::test::Run({"/nonexistent/program"});
  // A program that cannot be started gives 127, as in a shell, and the reason arrives in err, so a
  // caller need not treat it apart from an ordinary failed run.
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.err.find("cannot start"), std::string::npos);
  for (const RunResult& none : {zeb::test::Run({}), zeb::test::RunIn("/usr", {})}) {
    EXPECT_EQ(none.exit_code, 127);
    EXPECT_EQ(none.err, "Run: empty argv");
  }
}

TEST(DelayTest, CountsNestsAndRestores) {
  void (*const original)(unsigned) = ZebDelayRoutine;
  {
    // The vector is declared before the counter whose callback writes to it, so it outlives the
    // callback.
    std::vector<unsigned> seen;
    ScopedDelayCounter outer([&](unsigned call, unsigned ms) { seen.push_back(call * 10000 + ms); });
    ZebDelayRoutine(1000);
    {
      ScopedDelayCounter inner;
      ZebDelayRoutine(1000);
      ZebDelayRoutine(5);
      EXPECT_EQ(inner.count(), 2u);
      // The inner counter sees only the two calls made in its scope, 1000 + 5 milliseconds.
      EXPECT_EQ(inner.requested_ms(), 1005u);
    }
    ZebDelayRoutine(1000);
    EXPECT_EQ(outer.count(), 2u);
    // Each entry is call * 10000 + ms, so call 1 of 1000 ms is 11000 and call 2 is 21000. The
    // inner scope's calls neither reached the outer callback nor moved its numbering on.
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
  // The extra byte copies the terminating NUL. The directory and the sharing check come before the
  // Child, so that the child starts with copies of both settings.
  std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
  ASSERT_EQ(ZebCheckForShareExe(), 1);

  // The child's two signals mean "lock held" and "lock released". It then waits once more, which
  // keeps its file open until the test has finished reading.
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
      // Waiting here, inside the delay, makes sure the lock is gone before the library tries
      // again. Without it the next attempt could come too early and a fourth delay would spoil the
      // count.
      holder.WaitReady();
    }
  });
  USERS_DAT users;
  users.Open();
  EXPECT_TRUE(users.Read(1));
  EXPECT_EQ(users.SecurityLevel(), 3);
  // Three attempts are refused, each followed by a delay of 1000 ms, and the fourth succeeds: 3
  // delays, 3000 ms.
  EXPECT_EQ(delays.count(), 3u);
  EXPECT_EQ(delays.requested_ms(), 3000u);
  users.Close();
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
  // A process-wide setting, put back so that later tests in this program do not start with sharing
  // on.
  IsShare = 0;
}

// The recorder stands between the library and the OS in many tests: it must
// hand every call on unchanged, record what was asked and what came back,
// and fail only what it was told to.
class InstrumentedPlatformTest : public ::testing::Test {
 protected:
  // f.dat in the test's directory, `size` bytes of 0x11.
  fs::path FileOf(std::size_t size) {
    const fs::path path = dir_.path() / "f.dat";
    WriteFile(path, Bytes(size, 0x11));
    return path;
  }

  // Lives as long as one test's fixture, so files made by one test are not seen by the next.
  TempDir dir_{"zeb-rec"};
};

TEST_F(InstrumentedPlatformTest, RecordsEachCallWithItsArgumentsAndResult) {
  const fs::path path = FileOf(100);
  InstrumentedPlatform recorder;
  std::FILE* stream = nullptr;
  ASSERT_EQ(recorder.Open(path.string().c_str(), "r+b", kZebDenyNone, &stream), Error::kNone);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(recorder.Lock(stream, 10, 20), Error::kNone);
  Bytes buffer(20, 0);
  std::size_t done = 0;
  EXPECT_EQ(recorder.ReadAt(stream, 10, buffer.data(), 20, &done), Error::kNone);
  EXPECT_EQ(done, 20u);
  EXPECT_EQ(buffer, Bytes(20, 0x11));
  const Bytes written(5, 0x22);
  // Offsets 95 to 99 are the last five of the 100 bytes, so the write changes the end of the file
  // without making it longer.
  EXPECT_EQ(recorder.WriteAt(stream, 95, written.data(), 5, &done), Error::kNone);
  EXPECT_EQ(recorder.ReadAt(stream, 98, buffer.data(), 20, &done), Error::kNone);
  EXPECT_EQ(done, 2u);  // the end of the file: short, no error
  EXPECT_EQ(recorder.Unlock(stream, 10, 20), Error::kNone);
  EXPECT_EQ(recorder.Close(stream), Error::kNone);

  // The record keeps what was asked, not what was moved: the last read appears as 98+20 although
  // it gave only 2 bytes. The share mode is printed as its decimal value.
  const std::vector<std::string> expected = {"Open " + path.string() + " r+b share 64",
                                             "Lock 10+20",
                                             "ReadAt 10+20",
                                             "WriteAt 95+5",
                                             "ReadAt 98+20",
                                             "Unlock 10+20",
                                             "Close"};
  EXPECT_EQ(recorder.Trace({Call::kOpen, Call::kLock, Call::kUnlock, Call::kReadAt, Call::kWriteAt, Call::kClose}),
            expected);
  EXPECT_EQ(recorder.calls().size(), expected.size());
  EXPECT_EQ(recorder.Ranges(Call::kReadAt), (std::vector<Range>{{10, 20}, {98, 20}}));
  EXPECT_EQ(recorder.BytesAsked({Call::kReadAt, Call::kWriteAt}), (std::vector<std::size_t>{20, 5, 20}));
  EXPECT_EQ(recorder.Count(Call::kReadAt, stream), 2u);
  // The recorder's own address serves here only as a pointer value different from the stream, to
  // show that the filter leaves out calls on other streams.
  EXPECT_EQ(recorder.Count(Call::kReadAt, reinterpret_cast<std::FILE*>(&recorder)), 0u);
  for (const PlatformCall& call : recorder.calls()) {
    // This covers the Open too, whose stream is known only once the call has returned; its record
    // has to be completed afterwards.
    EXPECT_EQ(call.stream, stream) << call.Text();
    EXPECT_EQ(call.result, Error::kNone) << call.Text();
  }
  Bytes expected_file(100, 0x11);
  std::fill(expected_file.begin() + 95, expected_file.end(), 0x22);
  EXPECT_EQ(ReadFile(path), expected_file);
  recorder.Reset();
  EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(InstrumentedPlatformTest, AFailedKindNeverReachesTheFileAndCanBeRestored) {
  const fs::path path = FileOf(10);
  InstrumentedPlatform recorder;
  std::FILE* stream = nullptr;
  recorder.FailEvery(Call::kOpen, Error::kNotFound);
  // Cleared first so that an ENOENT left by an earlier call cannot pass for the one the failed
  // open has to set.
  errno = 0;
  EXPECT_EQ(recorder.Open(path.string().c_str(), "r+b", kZebDenyNone, &stream), Error::kNotFound);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(errno, ENOENT);
  // kNone takes the failure away again, and the next open reaches the real file.
  recorder.FailEvery(Call::kOpen, Error::kNone);
  ASSERT_EQ(recorder.Open(path.string().c_str(), "r+b", kZebDenyNone, &stream), Error::kNone);

  recorder.FailEvery(Call::kWriteAt, Error::kNoSpace);
  // Positioned and stream writes are separate kinds, so failing one would let the other through.
  recorder.FailEvery(Call::kWrite, Error::kNoSpace);
  const Bytes data(4, 0x22);
  // A value no call here could produce, so the 0 below must have been stored by the failing call.
  std::size_t done = 99;
  EXPECT_EQ(recorder.WriteAt(stream, 0, data.data(), 4, &done), Error::kNoSpace);
  EXPECT_EQ(done, 0u);
  Error error = Error::kNone;
  EXPECT_EQ(recorder.Write(data.data(), 1, 4, stream, &error), 0u);
  EXPECT_EQ(error, Error::kNoSpace);
  recorder.FailEvery(Call::kFlush, Error::kIo);
  EXPECT_EQ(recorder.Flush(stream), Error::kIo);
  EXPECT_EQ(ReadFile(path), Bytes(10, 0x11));
  recorder.FailEvery(Call::kExists, Error::kIo);
  // Exists has no error to return. The file is there, yet the caller gets false, and the kIo shows
  // only in the record.
  EXPECT_FALSE(recorder.Exists(path.string().c_str()));

  // A failed close still closes: the file is free for an exclusive open.
  recorder.FailEvery(Call::kClose, Error::kIo);
  EXPECT_EQ(recorder.Close(stream), Error::kIo);
  std::FILE* exclusive = nullptr;
  // A deny-all open would be refused while the first stream was still open. It goes straight to
  // the OS layer, so it adds nothing to the seven recorded results compared below.
  ASSERT_EQ(Native().Open(path.string().c_str(), "r+b", kZebDenyAll, &exclusive), Error::kNone);
  Native().Close(exclusive);

  std::vector<Error> results;
  for (const PlatformCall& call : recorder.calls()) results.push_back(call.result);
  EXPECT_EQ(results, (std::vector<Error>{Error::kNotFound, Error::kNone, Error::kNoSpace, Error::kNoSpace, Error::kIo,
                                         Error::kIo, Error::kIo}));
}

// The armed fault comes first, then FailEvery, then a test's rule; Sleep
// never fails; each call is numbered among its kind.
TEST_F(InstrumentedPlatformTest, FaultsApplyInTheirOrderAndARuleFailsOnlyWhatItPicks) {
  const fs::path picked = dir_.path() / "a.dat";
  const fs::path other = dir_.path() / "b.dat";
  WriteFile(picked, Bytes(10, 0x11));
  WriteFile(other, Bytes(10, 0x11));
  InstrumentedPlatform platform;
  platform.FailEvery(Call::kOpen, Error::kNotFound);
  platform.FailWhen([&](const PlatformCall& call) {
    return call.kind == Call::kExists && call.path == picked.string() ? Error::kIo : Error::kNone;
  });
  // All three ways of failing are active now, set up in the reverse of the order in which they
  // apply. The first Open gets the armed kBusy; the fault is then spent and the second gets
  // kNotFound from FailEvery. The rule touches neither, as it picks only Exists of a.dat.
  platform.Arm(Fault::Nth(Call::kOpen, 1, Error::kBusy));
  std::FILE* stream = nullptr;
  EXPECT_EQ(platform.Open(other.string().c_str(), "rb", kZebDenyNone, &stream), Error::kBusy);
  EXPECT_EQ(platform.Open(other.string().c_str(), "rb", kZebDenyNone, &stream), Error::kNotFound);
  EXPECT_EQ(stream, nullptr);
  EXPECT_FALSE(platform.Exists(picked.string().c_str()));
  EXPECT_TRUE(platform.Exists(other.string().c_str()));
  platform.FailEvery(Call::kSleep, Error::kIo);
  platform.Sleep(0);

  std::vector<std::string> seen;
  for (const PlatformCall& call : platform.calls()) {
    seen.push_back(std::string(CallName(call.kind)) + " #" + std::to_string(call.nth) + " " +
                   (call.failed ? ErrorName(call.result) : "passed"));
  }
  // The numbers run separately for each kind, so Exists starts again at #1 after two Opens.
  EXPECT_EQ(seen, (std::vector<std::string>{"Open #1 kBusy", "Open #2 kNotFound", "Exists #1 kIo", "Exists #2 passed",
                                            "Sleep #1 passed"}));
  // Two Opens and one Exists failed; the Sleep does not count, though FailEvery named its kind.
  EXPECT_EQ(platform.failures(), 3u);
}

TEST_F(InstrumentedPlatformTest, HooksRunJustBeforeAndJustAfterTheCall) {
  const fs::path path = FileOf(10);
  InstrumentedPlatform recorder;
  std::FILE* stream = nullptr;
  ASSERT_EQ(recorder.Open(path.string().c_str(), "r+b", kZebDenyNone, &stream), Error::kNone);
  std::vector<std::string> seen;
  recorder.SetBefore([&](const PlatformCall& call) {
    // The first byte of the file shows on which side of the write the hook runs: 17 (0x11) before
    // it, 34 (0x22) after.
    seen.push_back("before " + call.Text() + " " + std::to_string(ReadFile(path)[0]));
  });
  // The Exists made here runs both hooks again. Calling it only for a WriteAt is what stops the
  // hook from calling itself without end.
  recorder.SetAfter([&](const PlatformCall& call) {
    seen.push_back("after " + call.Text() + " " + std::to_string(ReadFile(path)[0]) +
                   (call.result == Error::kNone ? "" : " failed"));
    // A call the hook makes is recorded after the one it watches.
    if (call.kind == Call::kWriteAt) recorder.Exists(path.string().c_str());
  });
  const Bytes data(1, 0x22);
  std::size_t done = 0;
  ASSERT_EQ(recorder.WriteAt(stream, 0, data.data(), 1, &done), Error::kNone);
  EXPECT_EQ(seen, (std::vector<std::string>{"before WriteAt 0+1 17", "after WriteAt 0+1 34",
                                            "before Exists " + path.string() + " 34",
                                            "after Exists " + path.string() + " 34"}));
  EXPECT_EQ(recorder.Trace({Call::kWriteAt, Call::kExists}),
            (std::vector<std::string>{"WriteAt 0+1", "Exists " + path.string()}));
  // Close would run the hooks as well, so they are taken off first.
  recorder.SetBefore(nullptr);
  recorder.SetAfter(nullptr);
  recorder.Close(stream);
}

TEST_F(InstrumentedPlatformTest, TheInstalledPlatformIsInstalledWhileItLives) {
  Platform* const before = &Current();
  {
    InstalledPlatform recorder;
    EXPECT_EQ(&Current(), &recorder);
    ZebFileExist("/nonexistent/zeb-recorder-probe");
    // Either kind will do: the test needs to know that the library's question came through the
    // installed platform, not which call it uses to ask.
    EXPECT_GE(recorder.Count(Call::kExists) + recorder.Count(Call::kOpen), 1u);
  }
  EXPECT_EQ(&Current(), before);
}

// The keeping error routine gives each message whole (a path near the
// limit makes a long one), keeps the format, and the scoped one puts back
// the routine it found.
TEST(ErrorRoutineTest, KeepsEveryCallWholeAndRestoresThePreviousRoutine) {
  void (*const before)(const char*, ...) = ZebErrorRoutine;
  {
    ScopedErrorRoutine errors;
    EXPECT_EQ(ZebErrorRoutine, &KeepingErrorRoutine);
    const std::string long_path(3000, 'P');
    ZebErrorRoutine("Unable to open: %s", long_path.c_str());
    ZebErrorRoutine("%s:%d:%c", "x", 42, 'z');
    ASSERT_EQ(KeptErrors().size(), 2u);
    EXPECT_EQ(KeptErrors()[0].format, "Unable to open: %s");
    // The 3000-letter path must come back uncut, so a message buffer of fixed size would fail
    // here. The format is kept beside the finished message, which lets tests check either one.
    EXPECT_EQ(KeptErrors()[0].message, "Unable to open: " + long_path);
    EXPECT_EQ(KeptErrorMessages()[1], "x:42:z");
  }
  EXPECT_EQ(ZebErrorRoutine, before);
  ScopedErrorRoutine again;
  EXPECT_TRUE(KeptErrors().empty()) << "a new scope starts with nothing kept";
}

TEST(LockHolderTest, HoldsTheRangeUntilLetGoThenClosesOnFinish) {
  TempDir dir("zeb-hold");
  const fs::path path = dir.path() / "f.dat";
  WriteFile(path, Bytes(100, 0));
  std::FILE* stream = nullptr;
  ASSERT_EQ(Native().Open(path.string().c_str(), "r+b", kZebDenyNone, &stream), Error::kNone);
  {
    LockHolder holder(path.string(), 40, 10);
    ASSERT_TRUE(holder.Holding());
    // The holder has offsets 40 to 49. Locks on the last and the first byte are refused, while 50,
    // just past the end, is free; a range wrong by one at either edge would show.
    EXPECT_EQ(Native().Lock(stream, 49, 1), Error::kBusy);
    EXPECT_EQ(Native().Lock(stream, 40, 1), Error::kBusy);
    ASSERT_EQ(Native().Lock(stream, 50, 1), Error::kNone);
    Native().Unlock(stream, 50, 1);
    ASSERT_TRUE(holder.LetGo());
    // LetGo must return only once the range is really free, because this lock is tried at once and
    // is not repeated.
    ASSERT_EQ(Native().Lock(stream, 40, 10), Error::kNone);
    Native().Unlock(stream, 40, 10);
    EXPECT_EQ(holder.Finish(), 0);
  }
  {
    // Finish alone lets go as well.
    LockHolder holder(path.string(), 0, 1);
    ASSERT_TRUE(holder.Holding());
    EXPECT_EQ(Native().Lock(stream, 0, 1), Error::kBusy);
    EXPECT_EQ(holder.Finish(), 0);
    ASSERT_EQ(Native().Lock(stream, 0, 1), Error::kNone);
    Native().Unlock(stream, 0, 1);
  }
  Native().Close(stream);
  LockHolder missing((dir.path() / "missing.dat").string(), 0, 1);
  EXPECT_FALSE(missing.Holding());
  // A holder that cannot open its file ends with code 2 without signalling, so Holding gives false
  // and does not hang.
  EXPECT_EQ(missing.child().Join(), 2);
}

TEST(DirectoryGlobalsTest, StoresTheTextAndZerosTheRest) {
  char global[81];
  // Filled with a visible letter so that bytes SetDirectory leaves alone are noticed. The text
  // takes indexes 0 to 7, and 8 to 80 must all become zero.
  std::memset(global, 'x', sizeof global);
  SetDirectory(global, "C:\\BOARD");
  EXPECT_STREQ(global, "C:\\BOARD");
  for (std::size_t i = 8; i < sizeof global; ++i) EXPECT_EQ(global[i], 0) << i;
  // A text of exactly 81 characters fits but leaves no room for a NUL, so it is compared by length
  // and not as a C string. One more character throws.
  const std::string full(81, 'd');
  SetDirectory(global, full);
  EXPECT_EQ(std::string(global, sizeof global), full);  // no NUL anywhere
  EXPECT_THROW(SetDirectory(global, std::string(82, 'd')), std::length_error);
}

TEST(MountNamespaceTest, AMountInsideShowsToTheChildAloneAndGoesWithIt) {
  TempDir dir("zeb-ns");
  const fs::path point = dir.path() / "point";
  fs::create_directories(point);
  WriteFile(point / "outside", Bytes{1});
  // Differs from the codes 1 to 4 below, each of which names the step that failed. The child can
  // hand its verdict over only as an exit code, so the parent does the skipping.
  constexpr int kUnavailable = 99;
  Child child([&](ChildPipe&) -> int {
    if (!EnterPrivateMountNamespace()) return kUnavailable;
    if (::geteuid() != 0) return 1;
    if (::mount("none", point.c_str(), "tmpfs", 0, nullptr) != 0) return 2;
    // The tmpfs covers the directory, so the file written before must be hidden inside the
    // namespace. If it still shows, the mount did not take effect.
    if (fs::exists(point / "outside")) return 3;
    WriteFile(point / "inside", Bytes{2});
    return fs::exists(point / "inside") ? 0 : 4;
  });
  const int code = child.Join();
  if (code == kUnavailable) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
  // The child has ended and its namespace with it. The parent must find the directory as it was,
  // with its own file and without the one written to the tmpfs.
  EXPECT_TRUE(fs::exists(point / "outside"));
  EXPECT_FALSE(fs::exists(point / "inside")) << "the child's mount showed outside it";
}

TEST(TmuxTest, StartsASessionOfTheSizeAskedAndRefusesATakenName) {
  REQUIRE_TMUX();
  Tmux tmux;
  // Start takes the width before the height, but stty prints rows first, hence "9 37" below. The
  // sleep keeps the session alive, so its screen can still be read and its name is still taken at
  // the second Start.
  ASSERT_TRUE(tmux.Start("t", 37, 9, "echo \"size=$(stty size)\"; exec sleep 600"));
  EXPECT_TRUE(tmux.WaitFor("t:0", "size=9 37")) << tmux.Capture("t:0");
  EXPECT_FALSE(tmux.Start("t", 37, 9, "exec sleep 600")) << "a second session of the same name";
}

}  // namespace
}  // namespace zeb::test
