// The Win32 platform layer: sharing modes and locks as Windows enforces them
// (between two opens of one process, where Windows checks them as well, and
// between processes), positioned transfers beside the stdio stream, stamps,
// native paths, and the close hook without fopencookie.
//
// Cross-process cases run this test program again as a child
// (support/child.h); the child bodies are at the end.
#include "platform/win32_windows.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ascii.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/internals.h"
#include "zebapi.h"

namespace zeb::platform {
namespace {

namespace fs = std::filesystem;

std::string Utf8(const fs::path& path) { return path.string(); }

// A scratch directory under %TEMP%, removed afterwards.
class Win32PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: record files refuse paths over 80 characters.
    static int serial = 0;
    dir_ =
        fs::temp_directory_path() / ("zw" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (std::FILE* f : open_) Native().Close(f);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string PathOf(const char* name) const { return Utf8(dir_ / name); }

  void WriteFile(const char* name, const std::string& bytes) {
    std::FILE* f = std::fopen(PathOf(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  std::string ReadFile(const char* name) {
    std::FILE* f = std::fopen(PathOf(name).c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string bytes;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
  }

  // Opens through the layer; the stream is closed at TearDown unless the
  // test closes it with CloseTracked.
  Error OpenTracked(const std::string& path, const char* mode, int share, std::FILE** f) {
    const Error e = Native().Open(path.c_str(), mode, share, f);
    if (e == Error::kNone) open_.push_back(*f);
    return e;
  }
  void CloseTracked(std::FILE* f) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == f) {
        open_.erase(it);
        break;
      }
    }
    EXPECT_EQ(Native().Close(f), Error::kNone);
  }

  fs::path dir_;
  std::vector<std::FILE*> open_;
};

// ---------------------------------------------------------------------------
// Sharing modes between two opens of this process.

struct SharingCase {
  const char* first_mode;
  int first_share;
  const char* second_mode;
  int second_share;
  bool admitted;
};

TEST_F(Win32PlatformTest, SecondOpenIsAdmittedOrRefusedAsItsSharingModeDemands) {
  const SharingCase cases[] = {
      {"r+b", kShareDenyNone, "r+b", kShareDenyNone, true},
      {"r+b", kShareCompat, "r+b", kShareDenyNone, true},
      {"r+b", kShareDenyWrite, "rb", kShareDenyNone, true},    // reading is still allowed
      {"r+b", kShareDenyWrite, "r+b", kShareDenyNone, false},  // writing is not
      {"rb", kShareDenyWrite, "rb", kShareDenyWrite, true},    // two readers that deny writers
      {"r+b", kShareDenyNone, "rb", kShareDenyWrite, false},   // the first one writes
      {"r+b", kShareDenyRead, "wb", kShareDenyNone, true},     // a pure writer may come in
      {"r+b", kShareDenyRead, "rb", kShareDenyNone, false},
      {"rb", kShareDenyAll, "rb", kShareDenyNone, false},
      {"rb", kShareDenyNone, "rb", kShareDenyAll, false},
      {"rb", kShareDenyNone | 0x80, "r+b", kShareDenyNone, true},  // no-inherit bit ignored
  };
  for (const SharingCase& c : cases) {
    SCOPED_TRACE(std::string(c.first_mode) + "/" + std::to_string(c.first_share) + " then " + c.second_mode + "/" +
                 std::to_string(c.second_share));
    WriteFile("share.dat", "0123456789");
    std::FILE* first = nullptr;
    ASSERT_EQ(OpenTracked(PathOf("share.dat"), c.first_mode, c.first_share, &first), Error::kNone);
    std::FILE* second = nullptr;
    errno = 0;
    const Error e = OpenTracked(PathOf("share.dat"), c.second_mode, c.second_share, &second);
    if (c.admitted) {
      EXPECT_EQ(e, Error::kNone) << ErrorName(e);
      if (second != nullptr) CloseTracked(second);
    } else {
      EXPECT_EQ(e, Error::kBusy) << ErrorName(e);
      EXPECT_EQ(second, nullptr);
      EXPECT_EQ(errno, EACCES);
    }
    CloseTracked(first);
    // A refused "wb" never truncated; an admitted one did.
    const bool truncated = c.admitted && c.second_mode[0] == 'w';
    EXPECT_EQ(ReadFile("share.dat"), truncated ? "" : "0123456789");
  }
}

TEST_F(Win32PlatformTest, RefusedTruncatingOpenLeavesTheFileAsItWas) {
  WriteFile("keep.dat", "precious");
  std::FILE* holder = nullptr;
  ASSERT_EQ(OpenTracked(PathOf("keep.dat"), "rb", kShareDenyWrite, &holder), Error::kNone);
  std::FILE* writer = nullptr;
  EXPECT_EQ(OpenTracked(PathOf("keep.dat"), "w+b", kShareDenyNone, &writer), Error::kBusy);
  CloseTracked(holder);
  EXPECT_EQ(ReadFile("keep.dat"), "precious");
}

TEST_F(Win32PlatformTest, OpenReportsMissingFilesExclusiveCreateAndBadRequests) {
  WriteFile("there.dat", "abc");
  struct Case {
    std::string path;
    const char* mode;
    int share;
    Error expected;
    int expected_errno;
  } cases[] = {
      {PathOf("missing.dat"), "rb", kShareDenyNone, Error::kNotFound, ENOENT},
      {PathOf("missing.dat"), "r+b", kShareDenyNone, Error::kNotFound, ENOENT},
      {PathOf("nodir\\new.dat"), "w+b", kShareDenyNone, Error::kNotFound, ENOENT},
      {PathOf("there.dat"), "w+bx", kShareDenyNone, Error::kExists, EEXIST},
      {PathOf("there.dat"), "q", kShareDenyNone, Error::kInvalid, EINVAL},
      {PathOf("there.dat"), "rb", 0x50, Error::kInvalid, EINVAL},
      {Utf8(dir_), "rb", kShareDenyNone, Error::kAccess, EACCES},  // a directory
      {"", "rb", kShareDenyNone, Error::kNotFound, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    std::FILE* f = reinterpret_cast<std::FILE*>(1);
    errno = 0;
    const Error e = OpenTracked(c.path, c.mode, c.share, &f);
    EXPECT_EQ(e, c.expected) << ErrorName(e);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(errno, c.expected_errno);
  }
  EXPECT_EQ(ReadFile("there.dat"), "abc");  // "x" never truncates

  std::FILE* created = nullptr;
  ASSERT_EQ(OpenTracked(PathOf("fresh.dat"), "w+bx", kShareDenyNone, &created), Error::kNone);
  Error e = Error::kIo;
  EXPECT_EQ(Native().Write("xy", 1, 2, created, &e), 2u);
  EXPECT_EQ(e, Error::kNone);
  CloseTracked(created);
  EXPECT_EQ(ReadFile("fresh.dat"), "xy");
}

TEST_F(Win32PlatformTest, AppendStreamsWriteAtTheEnd) {
  WriteFile("log.txt", "one\n");
  std::FILE* f = nullptr;
  ASSERT_EQ(OpenTracked(PathOf("log.txt"), "ab", kShareDenyNone, &f), Error::kNone);
  Error e = Error::kIo;
  EXPECT_EQ(Native().Write("two\n", 1, 4, f, &e), 4u);
  CloseTracked(f);
  EXPECT_EQ(ReadFile("log.txt"), "one\ntwo\n");
}

// ---------------------------------------------------------------------------
// Locks between two handles of this process.

TEST_F(Win32PlatformTest, LocksOfOneOpenRefuseAnotherAndBehaveAsOneSetOfBytes) {
  WriteFile("locks.dat", std::string(100, 'x'));
  std::FILE* a = nullptr;
  std::FILE* b = nullptr;
  ASSERT_EQ(OpenTracked(PathOf("locks.dat"), "r+b", kShareDenyNone, &a), Error::kNone);
  ASSERT_EQ(OpenTracked(PathOf("locks.dat"), "rb", kShareDenyNone, &b), Error::kNone);
  Platform& os = Native();

  ASSERT_EQ(os.Lock(a, 10, 10), Error::kNone);  // [10, 20)
  EXPECT_EQ(os.Lock(b, 15, 10), Error::kBusy);
  EXPECT_EQ(os.Lock(b, 20, 5), Error::kNone);  // adjacent is free
  EXPECT_EQ(os.Unlock(b, 20, 5), Error::kNone);

  // The same open may lock over what it holds (Windows itself refuses that).
  ASSERT_EQ(os.Lock(a, 5, 30), Error::kNone);  // now [5, 35)
  EXPECT_EQ(os.Lock(b, 30, 2), Error::kBusy);
  EXPECT_EQ(os.Lock(b, 5, 1), Error::kBusy);

  // Unlocking the middle leaves both ends locked.
  ASSERT_EQ(os.Unlock(a, 12, 4), Error::kNone);  // [5, 12) and [16, 35)
  EXPECT_EQ(os.Lock(b, 12, 4), Error::kNone);
  EXPECT_EQ(os.Unlock(b, 12, 4), Error::kNone);
  EXPECT_EQ(os.Lock(b, 11, 1), Error::kBusy);
  EXPECT_EQ(os.Lock(b, 16, 1), Error::kBusy);
  EXPECT_EQ(os.Lock(b, 34, 1), Error::kBusy);

  // Unlocking bytes that were never locked is harmless; unlocking the whole
  // span frees all of it.
  EXPECT_EQ(os.Unlock(a, 50, 10), Error::kNone);
  ASSERT_EQ(os.Unlock(a, 0, 100), Error::kNone);
  EXPECT_EQ(os.Lock(b, 0, 100), Error::kNone);
  EXPECT_EQ(os.Lock(a, 99, 1), Error::kBusy);
  EXPECT_EQ(os.Unlock(b, 0, 100), Error::kNone);

  // Closing an open drops its locks.
  ASSERT_EQ(os.Lock(a, 0, 8), Error::kNone);
  CloseTracked(a);
  EXPECT_EQ(os.Lock(b, 0, 8), Error::kNone);
}

TEST_F(Win32PlatformTest, LockRequestsAtTheEdgesOfTheRange) {
  WriteFile("edge.dat", "abc");
  std::FILE* a = nullptr;
  std::FILE* b = nullptr;
  ASSERT_EQ(OpenTracked(PathOf("edge.dat"), "r+b", kShareDenyNone, &a), Error::kNone);
  ASSERT_EQ(OpenTracked(PathOf("edge.dat"), "r+b", kShareDenyNone, &b), Error::kNone);
  Platform& os = Native();
  EXPECT_EQ(os.Lock(a, 0, 0), Error::kNone);  // nothing to lock
  EXPECT_EQ(os.Lock(b, 0, 3), Error::kNone);
  EXPECT_EQ(os.Unlock(b, 0, 3), Error::kNone);
  // Beyond the end of the file is lockable.
  EXPECT_EQ(os.Lock(a, 1000, 10), Error::kNone);
  EXPECT_EQ(os.Lock(b, 1005, 1), Error::kBusy);
  // Wholly at or above the limit locks nothing: refused, never a false "held".
  EXPECT_EQ(os.Lock(a, zeb::platform::kLockLimit, 10), Error::kInvalid);
  // Straddling the limit is clipped below it.
  EXPECT_EQ(os.Lock(a, zeb::platform::kLockLimit - 4, 100), Error::kNone);
  EXPECT_EQ(os.Lock(b, zeb::platform::kLockLimit - 1, 1), Error::kBusy);
  EXPECT_EQ(os.Lock(nullptr, 0, 1), Error::kInvalid);
}

// ---------------------------------------------------------------------------
// Positioned transfers.

TEST_F(Win32PlatformTest, PositionedTransfersLeaveTheStreamPositionAlone) {
  WriteFile("pos.dat", "AAAAAAAAAA");
  std::FILE* f = nullptr;
  ASSERT_EQ(OpenTracked(PathOf("pos.dat"), "r+b", kShareDenyNone, &f), Error::kNone);
  Platform& os = Native();
  char c = 0;
  Error e = Error::kIo;
  ASSERT_EQ(os.Read(&c, 1, 1, f, &e), 1u);  // stream at 1, buffer filled
  std::size_t done = 0;
  ASSERT_EQ(os.WriteAt(f, 6, "ZZ", 2, &done), Error::kNone);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(std::ftell(f), 1L);
  ASSERT_EQ(std::fseek(f, 0, SEEK_CUR), 0);  // switch from reading to writing
  ASSERT_EQ(os.Write("b", 1, 1, f, &e), 1u);
  ASSERT_EQ(os.Flush(f), Error::kNone);
  char back[16] = {};
  ASSERT_EQ(os.ReadAt(f, 0, back, sizeof back, &done), Error::kNone);
  EXPECT_EQ(done, 10u);  // end of file: short, not an error
  EXPECT_EQ(std::string(back, done), "AbAAAAZZAA");
  EXPECT_EQ(std::ftell(f), 2L);

  ASSERT_EQ(os.ReadAt(f, 50, back, 4, &done), Error::kNone);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(os.WriteAt(f, zeb::platform::kMaxFileSize - 1, "xy", 2, &done), Error::kTooLarge);
  EXPECT_EQ(done, 0u);

  std::FILE* reader = nullptr;
  ASSERT_EQ(OpenTracked(PathOf("pos.dat"), "rb", kShareDenyNone, &reader), Error::kNone);
  EXPECT_EQ(os.WriteAt(reader, 0, "x", 1, &done), Error::kInvalid);
}

// ---------------------------------------------------------------------------
// Stamps.

TEST_F(Win32PlatformTest, StampsAreSetAndReadBackInHundredNanosecondSteps) {
  WriteFile("stamp.dat", "abc");
  std::FILE* f = nullptr;
  ASSERT_EQ(OpenTracked(PathOf("stamp.dat"), "r+b", kShareDenyNone, &f), Error::kNone);
  Platform& os = Native();
  struct Case {
    FileStamp set;
    FileStamp expected;
  } cases[] = {
      {{946684800, 123456700}, {946684800, 123456700}},    // 2000-01-01, exact in 100 ns
      {{315532800, 0}, {315532800, 0}},                    // 1980-01-01, the DOS epoch
      {{1700000000, 999999999}, {1700000000, 999999900}},  // finer parts dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.seconds);
    ASSERT_EQ(os.SetStamp(f, c.set), Error::kNone);
    FileStamp got;
    ASSERT_EQ(os.GetStamp(f, &got), Error::kNone);
    EXPECT_EQ(got.seconds, c.expected.seconds);
    EXPECT_EQ(got.nanoseconds, c.expected.nanoseconds);
  }
  // Another open sees the stamp the first one set.
  ASSERT_EQ(os.SetStamp(f, FileStamp{1000000000, 500}), Error::kNone);
  std::FILE* other = nullptr;
  ASSERT_EQ(OpenTracked(PathOf("stamp.dat"), "rb", kShareDenyNone, &other), Error::kNone);
  FileStamp seen;
  ASSERT_EQ(os.GetStamp(other, &seen), Error::kNone);
  EXPECT_EQ(seen.seconds, 1000000000);
  EXPECT_EQ(seen.nanoseconds, 500);
  EXPECT_EQ(os.SetStamp(f, FileStamp{0, 1000000000}), Error::kInvalid);
  EXPECT_EQ(os.SetStamp(f, FileStamp{0, -1}), Error::kInvalid);
}

// ---------------------------------------------------------------------------
// Paths.

TEST_F(Win32PlatformTest, NativePathsWithEitherSeparatorAndAnyCase) {
  fs::create_directories(dir_ / "Sub");
  WriteFile("Sub\\Users.Dat", "u");
  const std::string back = PathOf("Sub") + "\\Users.Dat";
  std::string forward = back;
  for (char& ch : forward) {
    if (ch == '\\') ch = '/';
  }
  const std::string upper = zeb::test::AsciiUpper(back);
  Platform& os = Native();
  EXPECT_TRUE(os.Exists(back.c_str()));
  EXPECT_TRUE(os.Exists(forward.c_str()));
  EXPECT_TRUE(os.Exists(PathOf("Sub").c_str()));  // directories too
  EXPECT_FALSE(os.Exists(PathOf("nothing").c_str()));
  EXPECT_FALSE(os.Exists(""));

  EXPECT_TRUE(os.SameFile(back.c_str(), forward.c_str()));
  EXPECT_TRUE(os.SameFile(back.c_str(), upper.c_str()));
  EXPECT_TRUE(os.SameFile(back.c_str(), (PathOf("Sub") + "\\..\\Sub\\users.dat").c_str()));
  WriteFile("Other.Dat", "o");
  EXPECT_FALSE(os.SameFile(back.c_str(), PathOf("Other.Dat").c_str()));
  EXPECT_FALSE(os.SameFile(back.c_str(), PathOf("nothing").c_str()));

  std::FILE* f = nullptr;
  ASSERT_EQ(OpenTracked(forward, "rb", kShareDenyNone, &f), Error::kNone);

  // Host paths are full native paths with a drive letter.
  std::string host;
  ASSERT_EQ(os.HostPath(forward.c_str(), &host), Error::kNone);
  ASSERT_GE(host.size(), 3u);
  EXPECT_EQ(host[1], ':');
  EXPECT_TRUE(os.SameFile(host.c_str(), back.c_str()));

  // A drive letter that names no drive.
  char missing = 0;
  for (char letter = 'Y'; letter >= 'D' && missing == 0; --letter) {
    const char root[] = {letter, ':', '\\', 0};
    if (::GetDriveTypeA(root) == DRIVE_NO_ROOT_DIR) missing = letter;
  }
  if (missing != 0) {
    const std::string path = std::string(1, missing) + ":\\BOARD\\USERS.DAT";
    EXPECT_EQ(os.HostPath(path.c_str(), &host), Error::kNotFound);
    std::FILE* none = nullptr;
    EXPECT_EQ(os.Open(path.c_str(), "rb", kShareDenyNone, &none), Error::kNotFound);
    EXPECT_FALSE(os.Exists(path.c_str()));
  }
}

// Directories are listed in name order, with the directories marked; a
// lock table there is none, and the library's lock view says so.
TEST_F(Win32PlatformTest, DirectoriesAreListedAndNoLockTableIsRead) {
  fs::create_directories(dir_ / "MWORK");
  WriteFile("SYSDAT1.DAT", "s");
  WriteFile("B.TXT", "b");
  Platform& os = Native();
  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(os.ListDirectory(Utf8(dir_).c_str(), &entries), Error::kNone);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "B.TXT");
  EXPECT_FALSE(entries[0].directory);
  EXPECT_EQ(entries[1].name, "MWORK");
  EXPECT_TRUE(entries[1].directory);
  EXPECT_EQ(entries[2].name, "SYSDAT1.DAT");
  ASSERT_EQ(os.ListDirectory((Utf8(dir_) + "\\MWORK").c_str(), &entries), Error::kNone);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(os.ListDirectory(PathOf("nothing").c_str(), &entries), Error::kNotFound);
  EXPECT_EQ(os.ListDirectory(PathOf("B.TXT").c_str(), &entries), Error::kNotFound);

  std::vector<TableLock> locks;
  std::vector<int64_t> sizes;
  EXPECT_EQ(os.ReadLockTable({PathOf("B.TXT")}, {}, &locks, &sizes), Error::kUnsupported);
  EXPECT_TRUE(locks.empty());
  char message[256];
  ZebBoardLock lock;
  EXPECT_EQ(ZebListBoardLocks(&lock, 1, message, sizeof message), kZebLocksUnsupported);
  EXPECT_NE(std::string(message).find("not available on this system"), std::string::npos) << message;
}

// ---------------------------------------------------------------------------
// The close hook.

std::vector<std::FILE*>* g_gone = nullptr;
void RecordGone(std::FILE* stream) {
  if (g_gone != nullptr) g_gone->push_back(stream);
}

class HookTest : public Win32PlatformTest {
 protected:
  void SetUp() override {
    Win32PlatformTest::SetUp();
    previous_ = GetStreamGoneHook();
    g_gone = &gone_;
    SetStreamGoneHook(&RecordGone);
  }
  void TearDown() override {
    SetStreamGoneHook(previous_);
    g_gone = nullptr;
    Win32PlatformTest::TearDown();
  }
  std::vector<std::FILE*> gone_;
  StreamGoneHook previous_ = nullptr;
};

// Streams of earlier tests that were fclosed behind the layer may be
// reported during any Open, so these tests look only at their own streams.
std::size_t Reports(const std::vector<std::FILE*>& gone, std::FILE* stream) {
  return static_cast<std::size_t>(std::count(gone.begin(), gone.end(), stream));
}

TEST_F(HookTest, CloseThroughTheLayerReportsTheStreamOnce) {
  WriteFile("h.dat", "h");
  std::FILE* f = nullptr;
  ASSERT_EQ(Native().Open(PathOf("h.dat").c_str(), "rb", kShareDenyNone, &f), Error::kNone);
  const std::size_t with = win32::OpenStreamCountForTesting();
  gone_.clear();
  EXPECT_EQ(Native().Close(f), Error::kNone);
  ASSERT_EQ(gone_.size(), 1u);
  EXPECT_EQ(gone_[0], f);
  EXPECT_EQ(win32::OpenStreamCountForTesting(), with - 1);
  EXPECT_EQ(Native().Close(f), Error::kInvalid);  // not twice
  EXPECT_EQ(gone_.size(), 1u);
}

TEST_F(HookTest, CallersFcloseIsNoticedWhenTheLayerNextMeetsTheStream) {
  WriteFile("h.dat", "h");
  std::FILE* f = nullptr;
  ASSERT_EQ(Native().Open(PathOf("h.dat").c_str(), "r+b", kShareDenyNone, &f), Error::kNone);
  const std::size_t with = win32::OpenStreamCountForTesting();
  ASSERT_EQ(Native().Lock(f, 0, 1), Error::kNone);
  std::fclose(f);                    // behind the layer's back: handle and locks are gone
  EXPECT_EQ(Reports(gone_, f), 0u);  // nothing can see this on Windows...

  // ...until the next open: the C runtime hands out the freed FILE* again
  // (or another one); either way the dead entry must not survive as if it
  // belonged to the new stream.
  std::FILE* g = nullptr;
  ASSERT_EQ(Native().Open(PathOf("h.dat").c_str(), "r+b", kShareDenyNone, &g), Error::kNone);
  if (g == f) {
    EXPECT_EQ(Reports(gone_, f), 1u);
    EXPECT_EQ(win32::OpenStreamCountForTesting(), with);
  }
  EXPECT_EQ(Native().Lock(g, 0, 1), Error::kNone);  // the fclose dropped the lock
  EXPECT_EQ(Native().Close(g), Error::kNone);
  if (g != f) {
    // The library's own close of the dead stream only forgets it.
    EXPECT_EQ(Native().Close(f), Error::kNone);
    EXPECT_EQ(Reports(gone_, f), 1u);
    EXPECT_EQ(Reports(gone_, g), 1u);
  } else {
    EXPECT_EQ(Reports(gone_, f), 2u);  // the dead stream, then the new one
  }
  EXPECT_EQ(win32::OpenStreamCountForTesting(), with - 1);
}

// ---------------------------------------------------------------------------
// Other processes: this program run again as a child (support/child.h).

TEST_F(Win32PlatformTest, AnotherProcesssLockRefusesOursUntilItLetsGo) {
  WriteFile("p.dat", std::string(64, 'p'));
  zeb::test::Child child("lock", {PathOf("p.dat"), "16", "8"});
  ASSERT_TRUE(child.WaitReady());
  std::FILE* f = nullptr;
  ASSERT_EQ(OpenTracked(PathOf("p.dat"), "r+b", kShareDenyNone, &f), Error::kNone);
  EXPECT_EQ(Native().Lock(f, 20, 1), Error::kBusy);
  EXPECT_EQ(Native().Lock(f, 0, 16), Error::kNone);
  child.Release();
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(Native().Lock(f, 16, 8), Error::kNone);
}

TEST_F(Win32PlatformTest, AnotherProcesssSharingModeRefusesOurOpen) {
  WriteFile("s.dat", "s");
  zeb::test::Child child("share", {PathOf("s.dat"), "rb", std::to_string(kShareDenyWrite)});
  ASSERT_TRUE(child.WaitReady());
  std::FILE* f = nullptr;
  EXPECT_EQ(OpenTracked(PathOf("s.dat"), "r+b", kShareDenyNone, &f), Error::kBusy);
  EXPECT_EQ(OpenTracked(PathOf("s.dat"), "rb", kShareDenyNone, &f), Error::kNone);
  child.Release();
  EXPECT_EQ(child.Join(), 0);
  std::FILE* g = nullptr;
  EXPECT_EQ(OpenTracked(PathOf("s.dat"), "r+b", kShareDenyNone, &g), Error::kNone);
}

// The library's retry: fsread waits out another process's record lock and
// then sees what that process wrote.
TEST_F(Win32PlatformTest, FsreadWaitsForAnotherProcesssRecordLockAndSeesItsWrite) {
  ASSERT_EQ(ZebCheckForShareExe(), 1);
  WriteFile("r.dat", std::string(32, '.'));
  zeb::test::Child child("lock_write", {PathOf("r.dat"), "8", "8", "WRITTEN!"});
  ASSERT_TRUE(child.WaitReady());
  std::FILE* f = fsopen(PathOf("r.dat").c_str(), "rb", kZebDenyNone);
  ASSERT_NE(f, nullptr);
  int exit_code = 99;
  zeb::test::ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 3) {
      child.Release();
      exit_code = child.Join();
    }
  });
  ASSERT_EQ(std::fseek(f, 8, SEEK_SET), 0);
  char record[8] = {};
  EXPECT_EQ(fsread(record, 8, 1, f), 1u);
  EXPECT_EQ(delays.count(), 3u);
  EXPECT_EQ(delays.requested_ms(), 3000u);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(std::string(record, 8), "WRITTEN!");
  std::fclose(f);
}

// A record file's held lock (read-modify-write) in another process: our
// Read of that record waits until it is released, then sees the other
// process's write.
struct TextRecord {
  char text[16];
};

TEST_F(Win32PlatformTest, DatafileReadWaitsForAnotherProcesssHeldRecordLock) {
  ASSERT_EQ(ZebCheckForShareExe(), 1);
  WriteFile("rec.dat", std::string(3 * sizeof(TextRecord), '.'));
  ASSERT_LE(PathOf("rec.dat").size(), 80u);
  zeb::test::Child child("datafile_lock", {PathOf("rec.dat"), "2", "FROM THE CHILD"});
  ASSERT_TRUE(child.WaitReady());
  DATAFILE<TextRecord> file;
  file.Open(PathOf("rec.dat").c_str());
  ASSERT_NE(file.OpenCloseFlag, 0);
  int exit_code = 99;
  zeb::test::ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 3) {
      child.Release();
      exit_code = child.Join();
    }
  });
  ASSERT_TRUE(file.Read(1));  // another record is free at once
  EXPECT_EQ(delays.count(), 0u);
  ASSERT_TRUE(file.Read(2));
  EXPECT_EQ(delays.count(), 3u);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(std::string(file.Data.text), "FROM THE CHILD");
  file.Close();
}

}  // namespace

// ---------------------------------------------------------------------------
// Child bodies. Exit codes: 0 done, 2 bad arguments, 3 open failed, 4 lock
// failed, 5 write failed.

namespace {

// args: path, offset, length: locks that range until released.
// LockWrite also writes args[3] at the offset before it lets go.
int HoldLock(zeb::test::ChildPipe& pipe, const zeb::test::ChildArgs& args, bool write) {
  Platform& os = Native();
  std::FILE* f = nullptr;
  if (args.size() < (write ? 4u : 3u)) return 2;
  if (os.Open(args[0].c_str(), "r+b", kShareDenyNone, &f) != Error::kNone) return 3;
  const uint32_t offset = static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10));
  const uint32_t length = static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10));
  if (os.Lock(f, offset, length) != Error::kNone) return 4;
  pipe.Signal();
  pipe.Wait();
  if (write) {
    std::size_t done = 0;
    if (os.WriteAt(f, offset, args[3].data(), args[3].size(), &done) != Error::kNone) return 5;
  }
  os.Unlock(f, offset, length);
  os.Close(f);
  return 0;
}

ZEB_CHILD_BODY(lock) { return HoldLock(pipe, args, false); }
ZEB_CHILD_BODY(lock_write) { return HoldLock(pipe, args, true); }

// args: path, record number, text: writes the text into the record under a
// held record lock and keeps the lock until released.
ZEB_CHILD_BODY(datafile_lock) {
  if (args.size() < 3 || ZebCheckForShareExe() != 1) return 2;
  DATAFILE<TextRecord> file;
  file.Open(args[0].c_str());
  if (file.OpenCloseFlag == 0) return 3;
  const int32_t n = std::atoi(args[1].c_str());
  if (!file.LockRecord(n)) return 4;
  file.ClearIt();
  std::strncpy(file.Data.text, args[2].c_str(), sizeof file.Data.text - 1);
  if (!file.Write(n)) return 5;  // under the held lock
  pipe.Signal();
  pipe.Wait();
  file.UnlockRecord(n);
  file.Close();
  return 0;
}

// args: path, fopen mode, sharing mode: keeps that open until released.
ZEB_CHILD_BODY(share) {
  if (args.size() < 3) return 2;
  std::FILE* f = nullptr;
  if (Native().Open(args[0].c_str(), args[1].c_str(), std::atoi(args[2].c_str()), &f) != Error::kNone) {
    return 3;
  }
  pipe.Signal();
  pipe.Wait();
  Native().Close(f);
  return 0;
}

}  // namespace
}  // namespace zeb::platform
