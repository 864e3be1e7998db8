// Tests of the POSIX platform layer: streams, byte-range locks and DOS
// sharing modes between real processes, and DOS path resolution.
//
// A forked child shares its parent's open file descriptions and with them
// their locks, so every child here opens its own streams; pipes sequence the
// two sides.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"

// The platform headers are private to the library, so they are reached from
// here rather than through an include directory.
#include "support/internals.h"
#include "support/raw_lock_posix.h"

namespace zeb::test {
namespace {

namespace zp = zeb::platform;
namespace zpp = zeb::platform::posix;
using zp::Error;

zp::Platform& P() { return zp::Native(); }

// Results travel over the pipes as one character.
char Code(Error e) { return static_cast<char>('0' + static_cast<int>(e)); }
Error FromCode(int c) { return static_cast<Error>(c - '0'); }

// ---------------------------------------------------------------------------
// Fixtures and helpers

// A file's path in a test's directory, as the layer takes it.
std::string In(const TempDir& dir, const std::string& name) { return (dir.path() / name).string(); }

void WriteFile(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  ASSERT_EQ(std::fclose(f), 0);
}

std::string ReadFile(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A stream of the layer, closed at scope exit.
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { Close(); }
  Error Open(const std::string& path, const char* mode, int share) {
    Close();
    return P().Open(path.c_str(), mode, share, &file_);
  }
  Error Close() {
    Error e = Error::kNone;
    if (file_ != nullptr) e = P().Close(file_);
    file_ = nullptr;
    return e;
  }
  std::FILE* get() const { return file_; }
  std::FILE* release() {
    std::FILE* f = file_;
    file_ = nullptr;
    return f;
  }

 private:
  std::FILE* file_ = nullptr;
};

enum class Flavor { kOfd, kClassic };

void PrintTo(Flavor flavor, std::ostream* os) { *os << (flavor == Flavor::kOfd ? "OFD locks" : "classic locks"); }

std::string FlavorName(const testing::TestParamInfo<Flavor>& info) {
  return info.param == Flavor::kOfd ? "Ofd" : "Classic";
}

// Runs each test with open-file-description locks and again with the
// classic-lock fallback forced.
class LockingTest : public testing::TestWithParam<Flavor> {
 protected:
  void SetUp() override {
    if (!P().ShareInstalled()) GTEST_SKIP() << "byte-range locks do not work here";
    zpp::ForceClassicLocksForTesting(GetParam() == Flavor::kClassic);
    ASSERT_EQ(zpp::UsingClassicLocks(), GetParam() == Flavor::kClassic);
    file_ = In(dir_, "USERS.DAT");
    WriteFile(file_, std::string(1000, 'u'));
    streams_before_ = zpp::OpenStreamCountForTesting();
  }
  void TearDown() override {
    EXPECT_EQ(zpp::OpenStreamCountForTesting(), streams_before_) << "a stream was left open";
    zpp::ForceClassicLocksForTesting(false);
  }

  TempDir dir_{"zebplat"};
  std::string file_;
  std::size_t streams_before_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Flavors, LockingTest, testing::Values(Flavor::kOfd, Flavor::kClassic), FlavorName);

// ---------------------------------------------------------------------------
// Byte-range locks

TEST_P(LockingTest, LockHeldByAnotherProcessRefusesOnlyOverlappingRanges) {
  Child child([&](ChildPipe& self) {
    Stream s;
    if (s.Open(file_, "r+b", zp::kShareDenyNone) != Error::kNone) return 1;
    self.Send(Code(P().Lock(s.get(), 100, 10)));
    if (self.Receive() != 'u') return 2;
    self.Send(Code(P().Unlock(s.get(), 100, 10)));
    // Now the parent holds [200, 210); report what this side sees.
    if (self.Receive() != 't') return 3;
    self.Send(Code(P().Lock(s.get(), 205, 1)));
    self.Send(Code(P().Lock(s.get(), 210, 5)));
    return self.Receive() == 'q' ? 0 : 4;
  });
  ASSERT_EQ(FromCode(child.Receive()), Error::kNone);

  Stream s;
  ASSERT_EQ(s.Open(file_, "r+b", zp::kShareDenyNone), Error::kNone);
  struct Case {
    uint32_t offset, length;
    Error expected;
  };
  const Case cases[] = {
      {105, 10, Error::kBusy}, {95, 6, Error::kBusy},   {109, 1, Error::kBusy},
      {0, 1000, Error::kBusy}, {110, 10, Error::kNone}, {90, 10, Error::kNone},
  };
  for (const Case& c : cases) {
    const Error got = P().Lock(s.get(), c.offset, c.length);
    EXPECT_EQ(got, c.expected) << "[" << c.offset << ", +" << c.length << ")";
    if (got == Error::kNone) {
      EXPECT_EQ(P().Unlock(s.get(), c.offset, c.length), Error::kNone);
    }
  }

  child.Send('u');
  ASSERT_EQ(FromCode(child.Receive()), Error::kNone);
  EXPECT_EQ(P().Lock(s.get(), 105, 10), Error::kNone) << "released range still locked";
  EXPECT_EQ(P().Unlock(s.get(), 105, 10), Error::kNone);

  ASSERT_EQ(P().Lock(s.get(), 200, 10), Error::kNone);
  child.Send('t');
  EXPECT_EQ(FromCode(child.Receive()), Error::kBusy);
  EXPECT_EQ(FromCode(child.Receive()), Error::kNone);
  child.Send('q');
  EXPECT_EQ(child.Join(), 0);
}

TEST_P(LockingTest, TwoOpensInOneProcessKeepEachOtherOut) {
  Stream a, b;
  ASSERT_EQ(a.Open(file_, "r+b", zp::kShareDenyNone), Error::kNone);
  ASSERT_EQ(b.Open(file_, "r+b", zp::kShareDenyNone), Error::kNone);
  ASSERT_EQ(P().Lock(a.get(), 0, 10), Error::kNone);
  EXPECT_EQ(P().Lock(b.get(), 5, 1), Error::kBusy);
  EXPECT_EQ(P().Lock(b.get(), 9, 100), Error::kBusy);
  ASSERT_EQ(P().Lock(b.get(), 10, 10), Error::kNone);
  EXPECT_EQ(P().Lock(a.get(), 10, 1), Error::kBusy);
  // An open may extend its own lock.
  EXPECT_EQ(P().Lock(a.get(), 5, 5), Error::kNone);

  // Unlocking a range wider than what a holds must not free b's lock, here
  // or for other processes.
  ASSERT_EQ(P().Unlock(a.get(), 0, 100), Error::kNone);
  EXPECT_EQ(P().Lock(a.get(), 15, 1), Error::kBusy) << "b's lock went with a's unlock";
  EXPECT_EQ(P().Lock(b.get(), 5, 1), Error::kNone) << "a's lock was not released";
  Child child([&](ChildPipe& self) {
    Stream s;
    if (s.Open(file_, "r+b", zp::kShareDenyNone) != Error::kNone) return 1;
    self.Send(Code(P().Lock(s.get(), 15, 1)));
    self.Send(Code(P().Lock(s.get(), 0, 5)));
    return 0;
  });
  EXPECT_EQ(FromCode(child.Receive()), Error::kBusy) << "b's lock went with a's unlock";
  EXPECT_EQ(FromCode(child.Receive()), Error::kNone) << "a's lock was not released";
  EXPECT_EQ(child.Join(), 0);
}

TEST_P(LockingTest, ReadOnlyStreamLockKeepsWritersOfOtherProcessesOut) {
  Stream reader;
  ASSERT_EQ(reader.Open(file_, "rb", zp::kShareDenyNone), Error::kNone);
  ASSERT_EQ(P().Lock(reader.get(), 0, 10), Error::kNone);
  Child child([&](ChildPipe& self) {
    Stream s;
    if (s.Open(file_, "r+b", zp::kShareDenyNone) != Error::kNone) return 1;
    self.Send(Code(P().Lock(s.get(), 3, 1)));
    return 0;
  });
  EXPECT_EQ(FromCode(child.Receive()), Error::kBusy);
  EXPECT_EQ(child.Join(), 0);
}

TEST_P(LockingTest, ZeroAndOversizedRanges) {
  Stream a;
  ASSERT_EQ(a.Open(file_, "r+b", zp::kShareDenyWrite), Error::kNone);
  // Length 0 locks nothing.
  ASSERT_EQ(P().Lock(a.get(), 50, 0), Error::kNone);
  // Nothing is left of a range that starts at the reserved bytes.
  EXPECT_EQ(P().Lock(a.get(), zeb::platform::kLockLimit, 16), Error::kInvalid);
  EXPECT_EQ(P().Lock(a.get(), 0xFFFFFFF0u, 16), Error::kInvalid);
  // A lock "of everything" is clipped below the sharing state...
  ASSERT_EQ(P().Lock(a.get(), 0, 0xFFFFFFFFu), Error::kNone);

  Child child([&](ChildPipe& self) {
    Stream s;
    if (s.Open(file_, "rb", zp::kShareDenyNone) != Error::kNone) return 1;
    self.Send(Code(P().Lock(s.get(), 50, 1)));
    self.Send(Code(P().Lock(s.get(), zeb::platform::kLockLimit - 1, 1)));
    if (self.Receive() != 'n') return 2;
    self.Send(Code(P().Lock(s.get(), 0, 10)));
    Stream w;
    self.Send(Code(w.Open(file_, "r+b", zp::kShareDenyNone)));
    return 0;
  });
  EXPECT_EQ(FromCode(child.Receive()), Error::kBusy);
  EXPECT_EQ(FromCode(child.Receive()), Error::kBusy);
  // ...and releasing it leaves the sharing state alone: the deny-write open
  // still refuses writers.
  ASSERT_EQ(P().Unlock(a.get(), 0, 0xFFFFFFFFu), Error::kNone);
  child.Send('n');
  EXPECT_EQ(FromCode(child.Receive()), Error::kNone);
  EXPECT_EQ(FromCode(child.Receive()), Error::kBusy) << "sharing state lost by a huge unlock";
  EXPECT_EQ(child.Join(), 0);
}

TEST_P(LockingTest, ClosingOneOpenKeepsTheOtherOpensLocksAndSharing) {
  // Classic locks are dropped for the whole process by any close of the
  // file; the layer must take the survivors' locks again.
  Stream keeper;
  ASSERT_EQ(keeper.Open(file_, "rb", zp::kShareDenyWrite), Error::kNone);
  ASSERT_EQ(P().Lock(keeper.get(), 0, 10), Error::kNone);
  {
    Stream other;
    ASSERT_EQ(other.Open(file_, "rb", zp::kShareDenyNone), Error::kNone);
    ASSERT_EQ(P().Lock(other.get(), 20, 10), Error::kNone);
    EXPECT_EQ(other.Close(), Error::kNone);
  }
  // A refused open in this process also opens and closes a descriptor.
  Stream refused;
  EXPECT_EQ(refused.Open(file_, "r+b", zp::kShareDenyNone), Error::kBusy);
  // So does a caller's plain fclose.
  Stream closed_by_caller;
  ASSERT_EQ(closed_by_caller.Open(file_, "rb", zp::kShareDenyNone), Error::kNone);
  ASSERT_EQ(std::fclose(closed_by_caller.release()), 0);

  Child child([&](ChildPipe& self) {
    Stream s;
    if (s.Open(file_, "rb", zp::kShareDenyNone) != Error::kNone) return 1;
    self.Send(Code(P().Lock(s.get(), 5, 1)));
    self.Send(Code(P().Lock(s.get(), 20, 10)));
    Stream w;
    self.Send(Code(w.Open(file_, "r+b", zp::kShareDenyNone)));
    return 0;
  });
  EXPECT_EQ(FromCode(child.Receive()), Error::kBusy) << "the keeper's lock was dropped";
  EXPECT_EQ(FromCode(child.Receive()), Error::kNone) << "the closed open's lock survived";
  EXPECT_EQ(FromCode(child.Receive()), Error::kBusy) << "the keeper's deny-write was dropped";
  EXPECT_EQ(child.Join(), 0);
}

TEST_P(LockingTest, ChildForkedWithStreamsOpenDoesNotAdoptThem) {
  // A child made by fork inherits the parent's descriptors and the layer's
  // bookkeeping, but not its classic locks: it must go by what the kernel
  // says, not by a stale copy of the parent's opens.
  Stream keeper;
  ASSERT_EQ(keeper.Open(file_, "rb", zp::kShareDenyWrite), Error::kNone);
  ASSERT_EQ(P().Lock(keeper.get(), 0, 10), Error::kNone);
  Child child([&](ChildPipe& self) {
    if (self.Receive() != 'g') return 1;
    Stream s;
    self.Send(Code(s.Open(file_, "rb", zp::kShareDenyNone)));
    self.Send(Code(P().Lock(s.get(), 0, 10)));
    s.Close();
    self.Send('c');
    return self.Receive() == 'q' ? 0 : 2;
  });
  ASSERT_EQ(P().Unlock(keeper.get(), 0, 10), Error::kNone);
  child.Send('g');
  EXPECT_EQ(FromCode(child.Receive()), Error::kNone);
  EXPECT_EQ(FromCode(child.Receive()), Error::kNone) << "the child saw a lock released before";
  ASSERT_EQ(child.Receive(), 'c');
  // The child's close must not have made it take the parent's classic locks
  // as its own: once the keeper is gone, writers get in. (OFD locks belong to
  // the open file description, which the child still shares until it exits.)
  keeper.Close();
  if (GetParam() == Flavor::kClassic) {
    Stream w;
    EXPECT_EQ(w.Open(file_, "r+b", zp::kShareDenyNone), Error::kNone);
  }
  child.Send('q');
  EXPECT_EQ(child.Join(), 0);
}

TEST_P(LockingTest, LocksAreOfTheKindChosen) {
  // OFD locks show no owner (l_pid -1) to F_GETLK; classic locks show the
  // owning process. This tells that the fallback really is in use.
  Stream s;
  ASSERT_EQ(s.Open(file_, "r+b", zp::kShareDenyNone), Error::kNone);
  ASSERT_EQ(P().Lock(s.get(), 7, 1), Error::kNone);
  const pid_t parent = ::getpid();
  Child child([&](ChildPipe&) {
    const int fd = ::open(file_.c_str(), O_RDWR);
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 7;
    fl.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &fl) != 0) return 10;
    if (fl.l_type == F_UNLCK) return 11;
    if (fl.l_pid == parent) return 1;
    if (fl.l_pid == -1) return 2;
    return 12;
  });
  EXPECT_EQ(child.Join(), GetParam() == Flavor::kClassic ? 1 : 2);
}

// ---------------------------------------------------------------------------
// Sharing modes

struct SharingCase {
  const char* first_mode;
  int first_share;
  const char* second_mode;
  int second_share;
  Error expected;
};

const SharingCase kSharingCases[] = {
    {"rb", zp::kShareDenyNone, "r+b", zp::kShareDenyNone, Error::kNone},
    {"r+b", zp::kShareDenyNone, "r+b", zp::kShareDenyNone, Error::kNone},
    {"rb", zp::kShareCompat, "r+b", zp::kShareCompat, Error::kNone},
    // deny-write against an open that writes, either way round
    {"r+b", zp::kShareDenyNone, "rb", zp::kShareDenyWrite, Error::kBusy},
    {"ab", zp::kShareDenyNone, "rb", zp::kShareDenyWrite, Error::kBusy},
    {"rb", zp::kShareDenyWrite, "r+b", zp::kShareDenyNone, Error::kBusy},
    {"rb", zp::kShareDenyWrite, "ab", zp::kShareDenyNone, Error::kBusy},
    {"r+b", zp::kShareDenyWrite, "rb", zp::kShareDenyWrite, Error::kBusy},
    // deny-write and readers coexist
    {"rb", zp::kShareDenyWrite, "rb", zp::kShareDenyWrite, Error::kNone},
    {"rb", zp::kShareDenyWrite, "rb", zp::kShareDenyNone, Error::kNone},
    {"rb", zp::kShareDenyNone, "rb", zp::kShareDenyWrite, Error::kNone},
    {"wb", zp::kShareDenyWrite, "rb", zp::kShareDenyNone, Error::kNone},
    // deny-all refuses everything
    {"r+b", zp::kShareDenyAll, "rb", zp::kShareDenyNone, Error::kBusy},
    {"rb", zp::kShareDenyAll, "rb", zp::kShareDenyNone, Error::kBusy},
    {"rb", zp::kShareDenyAll, "ab", zp::kShareDenyNone, Error::kBusy},
    {"rb", zp::kShareDenyNone, "rb", zp::kShareDenyAll, Error::kBusy},
    {"rb", zp::kShareDenyAll, "rb", zp::kShareDenyAll, Error::kBusy},
    // deny-read
    {"rb", zp::kShareDenyRead, "rb", zp::kShareDenyNone, Error::kBusy},
    {"rb", zp::kShareDenyNone, "ab", zp::kShareDenyRead, Error::kBusy},
    {"wb", zp::kShareDenyNone, "ab", zp::kShareDenyRead, Error::kNone},
    {"ab", zp::kShareDenyRead, "wb", zp::kShareDenyNone, Error::kNone},
};

std::string Describe(const SharingCase& c) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "first %s/0x%02x, second %s/0x%02x", c.first_mode, c.first_share, c.second_mode,
                c.second_share);
  return buf;
}

TEST_P(LockingTest, SharingMatrixAcrossProcesses) {
  for (const SharingCase& c : kSharingCases) {
    SCOPED_TRACE(Describe(c));
    WriteFile(file_, "content");
    Child holder([&](ChildPipe& self) {
      Stream s;
      self.Send(Code(s.Open(file_, c.first_mode, c.first_share)));
      return self.Receive() == 'q' ? 0 : 1;
    });
    ASSERT_EQ(FromCode(holder.Receive()), Error::kNone);
    Stream second;
    errno = 0;
    const Error got = second.Open(file_, c.second_mode, c.second_share);
    EXPECT_EQ(got, c.expected) << ErrorName(got);
    if (got == Error::kBusy) {
      EXPECT_EQ(errno, EACCES);
      EXPECT_EQ(second.get(), nullptr);
    }
    second.Close();
    holder.Send('q');
    EXPECT_EQ(holder.Join(), 0);
  }
}

TEST_P(LockingTest, SharingMatrixWithinOneProcess) {
  for (const SharingCase& c : kSharingCases) {
    SCOPED_TRACE(Describe(c));
    WriteFile(file_, "content");
    Stream first, second;
    ASSERT_EQ(first.Open(file_, c.first_mode, c.first_share), Error::kNone);
    const Error got = second.Open(file_, c.second_mode, c.second_share);
    EXPECT_EQ(got, c.expected) << ErrorName(got);
  }
}

TEST_P(LockingTest, OpenWhileAnotherProcessIsInsideTheGateIsRefused) {
  // Another open checking and publishing its sharing state holds the gate
  // byte for a moment; an open meanwhile must wait briefly and then report
  // busy rather than check against a half-published state.
  Child gatekeeper([&](ChildPipe& self) {
    const int fd = ::open(file_.c_str(), O_RDWR);
    if (fd < 0 || RawLock(fd, F_SETLK, F_WRLCK, zeb::platform::kSharingGateByte, 1) != 0) return 1;
    self.Send('g');
    return self.Receive() == 'q' ? 0 : 2;
  });
  ASSERT_EQ(gatekeeper.Receive(), 'g');
  for (const char* mode : {"rb", "r+b", "wb"}) {
    Stream s;
    EXPECT_EQ(s.Open(file_, mode, zp::kShareDenyNone), Error::kBusy) << mode;
  }
  EXPECT_EQ(ReadFile(file_), std::string(1000, 'u'));
  gatekeeper.Send('q');
  ASSERT_EQ(gatekeeper.Join(), 0);
  Stream s;
  EXPECT_EQ(s.Open(file_, "r+b", zp::kShareDenyNone), Error::kNone);
}

TEST_P(LockingTest, RacingDenyAllOpensNeverOverlap) {
  // Several processes open the file deny-all as fast as they can. Each
  // winner logs its entry and exit in a second file opened for appending;
  // two opens admitted at once would interleave their entries.
  const std::string log = In(dir_, "RACE.LOG");
  WriteFile(log, "");
  constexpr int kRacers = 4;
  constexpr int kRounds = 150;
  std::vector<std::unique_ptr<Child>> racers;
  for (int r = 0; r < kRacers; ++r) {
    racers.push_back(std::make_unique<Child>([&, r](ChildPipe& self) {
      Stream journal;
      if (journal.Open(log, "ab", zp::kShareDenyNone) != Error::kNone) return 1;
      if (self.Receive() != 'g') return 2;
      for (int round = 0; round < kRounds;) {
        Stream s;
        const Error e = s.Open(file_, "r+b", zp::kShareDenyAll);
        if (e == Error::kBusy) {
          ::sched_yield();
          continue;
        }
        if (e != Error::kNone) return 3;
        const char enter[2] = {'<', static_cast<char>('a' + r)};
        const char leave[2] = {'>', static_cast<char>('a' + r)};
        Error we;
        P().Write(enter, 1, 2, journal.get(), &we);
        if (P().Flush(journal.get()) != Error::kNone) return 4;
        ::sched_yield();
        P().Write(leave, 1, 2, journal.get(), &we);
        if (P().Flush(journal.get()) != Error::kNone) return 4;
        ++round;
      }
      return 0;
    }));
  }
  for (auto& racer : racers) racer->Send('g');
  for (auto& racer : racers) EXPECT_EQ(racer->Join(), 0);
  const std::string entries = ReadFile(log);
  ASSERT_EQ(entries.size(), std::size_t{kRacers * kRounds * 4});
  for (std::size_t i = 0; i < entries.size(); i += 4) {
    ASSERT_TRUE(entries[i] == '<' && entries[i + 2] == '>' && entries[i + 1] == entries[i + 3])
        << "two deny-all opens at once near entry " << i / 4 << ": " << entries.substr(i, 8);
  }
}

TEST_P(LockingTest, RefusedWriteOpenDoesNotTruncate) {
  const std::string content(321, 'k');
  WriteFile(file_, content);
  Child holder([&](ChildPipe& self) {
    Stream s;
    self.Send(Code(s.Open(file_, "rb", zp::kShareDenyWrite)));
    return self.Receive() == 'q' ? 0 : 1;
  });
  ASSERT_EQ(FromCode(holder.Receive()), Error::kNone);
  for (const char* mode : {"wb", "w+b"}) {
    Stream s;
    errno = 0;
    EXPECT_EQ(s.Open(file_, mode, zp::kShareDenyNone), Error::kBusy) << mode;
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(ReadFile(file_), content) << mode << " truncated a file it could not open";
  }
  holder.Send('q');
  ASSERT_EQ(holder.Join(), 0);
  // Once the holder is gone the same open goes through and does truncate.
  Stream s;
  ASSERT_EQ(s.Open(file_, "wb", zp::kShareDenyNone), Error::kNone);
  EXPECT_EQ(FileSize(file_), 0);
}

TEST_P(LockingTest, SharingStateDiesWithKilledHolder) {
  Child holder([&](ChildPipe& self) {
    Stream s;
    self.Send(Code(s.Open(file_, "r+b", zp::kShareDenyAll)));
    self.Send(Code(P().Lock(s.get(), 0, 100)));
    self.Receive();  // never answered: killed while holding
    return 0;
  });
  ASSERT_EQ(FromCode(holder.Receive()), Error::kNone);
  ASSERT_EQ(FromCode(holder.Receive()), Error::kNone);
  {
    Stream s;
    ASSERT_EQ(s.Open(file_, "rb", zp::kShareDenyNone), Error::kBusy);
  }
  holder.Kill();
  EXPECT_EQ(holder.Join(), 128 + SIGKILL);
  Stream s;
  ASSERT_EQ(s.Open(file_, "r+b", zp::kShareDenyAll), Error::kNone);
  EXPECT_EQ(P().Lock(s.get(), 0, 100), Error::kNone);
}

// ---------------------------------------------------------------------------
// Streams

std::vector<std::FILE*> g_gone;
void RecordGone(std::FILE* stream) { g_gone.push_back(stream); }

class HookTest : public LockingTest {
 protected:
  void SetUp() override {
    LockingTest::SetUp();
    g_gone.clear();
    previous_ = zp::GetStreamGoneHook();
    zp::SetStreamGoneHook(RecordGone);
  }
  void TearDown() override {
    zp::SetStreamGoneHook(previous_);
    LockingTest::TearDown();
  }
  zp::StreamGoneHook previous_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Flavors, HookTest, testing::Values(Flavor::kOfd, Flavor::kClassic), FlavorName);

TEST_P(HookTest, CallerFcloseIsSeenOnceAndDropsLocks) {
  std::FILE* f = nullptr;
  ASSERT_EQ(P().Open(file_.c_str(), "r+b", zp::kShareDenyAll, &f), Error::kNone);
  ASSERT_EQ(P().Lock(f, 0, 10), Error::kNone);
  ASSERT_EQ(zpp::OpenStreamCountForTesting(), streams_before_ + 1);
  ASSERT_GE(std::fputs("dirty", f), 0);  // left in the stream's buffer
  EXPECT_EQ(std::fclose(f), 0);
  ASSERT_EQ(g_gone.size(), 1u);
  EXPECT_EQ(g_gone[0], f);
  EXPECT_EQ(zpp::OpenStreamCountForTesting(), streams_before_);
  EXPECT_EQ(ReadFile(file_).substr(0, 5), "dirty") << "buffered data lost by fclose";
  // The descriptor went with it: its deny-all and its lock are gone.
  Stream s;
  ASSERT_EQ(s.Open(file_, "r+b", zp::kShareDenyAll), Error::kNone);
  EXPECT_EQ(P().Lock(s.get(), 0, 10), Error::kNone);
}

TEST_P(HookTest, PlatformCloseIsSeenOnce) {
  std::FILE* f = nullptr;
  ASSERT_EQ(P().Open(file_.c_str(), "rb", zp::kShareDenyNone, &f), Error::kNone);
  EXPECT_EQ(P().Close(f), Error::kNone);
  ASSERT_EQ(g_gone.size(), 1u);
  EXPECT_EQ(g_gone[0], f);
  EXPECT_EQ(zpp::OpenStreamCountForTesting(), streams_before_);
}

TEST_P(HookTest, FailedFlushAtCloseStillClosesTheStream) {
  std::FILE* f = nullptr;
  ASSERT_EQ(P().Open("/dev/full", "r+b", zp::kShareDenyNone, &f), Error::kNone);
  Error e = Error::kIo;
  ASSERT_EQ(P().Write("abc", 1, 3, f, &e), 3u);  // buffered
  ASSERT_EQ(e, Error::kNone);
  EXPECT_EQ(P().Flush(f), Error::kNoSpace);
  ASSERT_EQ(P().Write("abc", 1, 3, f, &e), 3u);
  EXPECT_EQ(P().Close(f), Error::kNoSpace);
  EXPECT_EQ(g_gone.size(), 1u);
  EXPECT_EQ(zpp::OpenStreamCountForTesting(), streams_before_);
}

class StreamTest : public testing::Test {
 protected:
  void SetUp() override {
    file_ = In(dir_, "MSGS.DAT");
    WriteFile(file_, "0123456789");
  }
  TempDir dir_{"zebplat"};
  std::string file_;
};

TEST_F(StreamTest, PositionedTransfersLeaveTheStreamAlone) {
  Stream s;
  ASSERT_EQ(s.Open(file_, "r+b", zp::kShareDenyNone), Error::kNone);
  char two[2];
  Error e;
  ASSERT_EQ(P().Read(two, 1, 2, s.get(), &e), 2u);
  const long position = std::ftell(s.get());
  ASSERT_EQ(position, 2);

  char buf[32];
  std::size_t done = 99;
  struct ReadCase {
    uint64_t offset;
    std::size_t length;
    std::string expected;
  };
  const ReadCase reads[] = {
      {0, 10, "0123456789"}, {5, 10, "56789"}, {9, 1, "9"}, {10, 4, ""}, {1000, 4, ""}, {3, 0, ""},
  };
  for (const ReadCase& r : reads) {
    ASSERT_EQ(P().ReadAt(s.get(), r.offset, buf, r.length, &done), Error::kNone) << r.offset;
    EXPECT_EQ(std::string(buf, done), r.expected) << "at " << r.offset;
  }

  // Past the end: the gap reads as zeros.
  ASSERT_EQ(P().WriteAt(s.get(), 20, "xy", 2, &done), Error::kNone);
  EXPECT_EQ(done, 2u);
  ASSERT_EQ(P().WriteAt(s.get(), 3, "ABC", 3, &done), Error::kNone);
  ASSERT_EQ(P().ReadAt(s.get(), 0, buf, sizeof buf, &done), Error::kNone);
  EXPECT_EQ(std::string(buf, done), std::string("012ABC6789") + std::string(10, '\0') + "xy");
  EXPECT_EQ(FileSize(file_), 22);
  EXPECT_EQ(std::ftell(s.get()), position);
}

TEST_F(StreamTest, PositionedTransfersRespectTheStreamsAccessAndSizeLimit) {
  std::size_t done = 7;
  char buf[4];
  {
    Stream r;
    ASSERT_EQ(r.Open(file_, "rb", zp::kShareDenyNone), Error::kNone);
    EXPECT_EQ(P().WriteAt(r.get(), 0, "zz", 2, &done), Error::kInvalid);
    EXPECT_EQ(done, 0u);
  }
  {
    Stream w;
    ASSERT_EQ(w.Open(file_, "r+b", zp::kShareDenyNone), Error::kNone);
    EXPECT_EQ(P().WriteAt(w.get(), zeb::platform::kMaxFileSize - 1, "zz", 2, &done), Error::kTooLarge);
    EXPECT_EQ(P().WriteAt(w.get(), uint64_t{1} << 40, "z", 1, &done), Error::kTooLarge);
    EXPECT_EQ(FileSize(file_), 10) << "a refused write changed the file";
    Error e = Error::kNone;
    ASSERT_EQ(std::fseek(w.get(), static_cast<long>(zeb::platform::kMaxFileSize) - 1, SEEK_SET), 0);
    P().Write("zz", 1, 2, w.get(), &e);
    const Error flushed = P().Flush(w.get());
    EXPECT_TRUE(e == Error::kTooLarge || flushed == Error::kTooLarge) << ErrorName(e) << " " << ErrorName(flushed);
  }
  {
    Stream w;
    ASSERT_EQ(w.Open(file_, "wb", zp::kShareDenyNone), Error::kNone);
    EXPECT_EQ(P().ReadAt(w.get(), 0, buf, sizeof buf, &done), Error::kInvalid);
  }
}

TEST_F(StreamTest, AppendStreamsAppendButWriteAtIsPositioned) {
  Stream a;
  ASSERT_EQ(a.Open(file_, "a+b", zp::kShareDenyNone), Error::kNone);
  std::size_t done = 0;
  ASSERT_EQ(P().WriteAt(a.get(), 0, "Z", 1, &done), Error::kNone);
  Error e;
  ASSERT_EQ(P().Write("tail", 1, 4, a.get(), &e), 4u);
  ASSERT_EQ(P().Flush(a.get()), Error::kNone);
  EXPECT_EQ(ReadFile(file_), "Z123456789tail");
}

TEST_F(StreamTest, OpenModes) {
  struct Case {
    const char* mode;
    bool exists_before;
    Error expected;
    std::string content_after;  // "<missing>" when no file
  };
  const Case cases[] = {
      {"rb", false, Error::kNotFound, "<missing>"},
      {"r+b", false, Error::kNotFound, "<missing>"},
      {"rb", true, Error::kNone, "old"},
      {"wb", false, Error::kNone, ""},
      {"wb", true, Error::kNone, ""},
      {"w+b", true, Error::kNone, ""},
      {"ab", false, Error::kNone, ""},
      {"ab", true, Error::kNone, "old"},
      {"rb+", true, Error::kNone, "old"},
      {"rt", true, Error::kNone, "old"},
      {"xb", true, Error::kInvalid, "old"},
      {"", true, Error::kInvalid, "old"},
      {"rw", true, Error::kInvalid, "old"},
      {"r++", true, Error::kInvalid, "old"},
      {"wbx", true, Error::kExists, "old"},
      {"w+bx", true, Error::kExists, "old"},
      {"w+bx", false, Error::kNone, ""},
      {"wxb", false, Error::kNone, ""},
      {"rbx", true, Error::kInvalid, "old"},
      {"abx", true, Error::kInvalid, "old"},
      {"wbxx", true, Error::kInvalid, "old"},
  };
  const std::string path = In(dir_, "MODE.DAT");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
    ::unlink(path.c_str());
    if (c.exists_before) WriteFile(path, "old");
    Stream s;
    errno = 0;
    const Error got = s.Open(path, c.mode, zp::kShareDenyNone);
    EXPECT_EQ(got, c.expected) << ErrorName(got);
    if (got == Error::kNotFound) {
      EXPECT_EQ(errno, ENOENT);
    } else if (got == Error::kInvalid) {
      EXPECT_EQ(errno, EINVAL);
    } else if (got == Error::kExists) {
      EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(got == Error::kNone, s.get() != nullptr);
    s.Close();
    EXPECT_EQ(ReadFile(path), c.content_after);
  }
}

TEST_F(StreamTest, OpenRefusals) {
  Stream s;
  EXPECT_EQ(s.Open(In(dir_, "NODIR/NEW.DAT"), "wb", zp::kShareDenyNone), Error::kNotFound);
  EXPECT_EQ(s.Open(dir_.path().string(), "rb", zp::kShareDenyNone), Error::kAccess);
  EXPECT_EQ(s.Open(file_, "rb", 0x50), Error::kInvalid);
  EXPECT_EQ(s.Open(file_, "rb", 0x11), Error::kInvalid);
  EXPECT_EQ(s.Open(file_, "rb", zp::kShareDenyWrite | 0x80), Error::kNone);
  std::FILE* f = reinterpret_cast<std::FILE*>(&s);
  EXPECT_EQ(P().Open(nullptr, "rb", 0, &f), Error::kInvalid);
  EXPECT_EQ(f, nullptr);
}

TEST_F(StreamTest, StreamTransfersReportCategories) {
  Stream r;
  ASSERT_EQ(r.Open(file_, "rb", zp::kShareDenyNone), Error::kNone);
  Error e = Error::kIo;
  char buf[16];
  EXPECT_EQ(P().Read(buf, 4, 4, r.get(), &e), 2u);  // 10 bytes = two whole 4-byte items
  EXPECT_EQ(e, Error::kNone) << "end of file is not an error";
  EXPECT_EQ(P().Write("x", 1, 1, r.get(), &e), 0u);
  EXPECT_EQ(e, Error::kInvalid) << "writing a read-only stream";

  // End of file is not sticky: data another open appends is read next time.
  ASSERT_EQ(std::fseek(r.get(), 0, SEEK_SET), 0);
  ASSERT_EQ(P().Read(buf, 1, sizeof buf, r.get(), &e), 10u);
  ASSERT_TRUE(std::feof(r.get()));
  Stream w;
  ASSERT_EQ(w.Open(file_, "ab", zp::kShareDenyNone), Error::kNone);
  ASSERT_EQ(P().Write("more", 1, 4, w.get(), &e), 4u);
  ASSERT_EQ(P().Flush(w.get()), Error::kNone);
  ASSERT_EQ(P().Read(buf, 1, 4, r.get(), &e), 4u);
  EXPECT_EQ(std::string(buf, 4), "more");

  Stream full;
  ASSERT_EQ(full.Open("/dev/full", "r+b", zp::kShareDenyNone), Error::kNone);
  const std::string big(64 * 1024, 'f');  // more than the stream buffer
  EXPECT_LT(P().Write(big.data(), 1, big.size(), full.get(), &e), big.size());
  EXPECT_EQ(e, Error::kNoSpace);

  // Streams the layer does not know are refused, not touched.
  std::FILE* foreign = std::tmpfile();
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(P().Read(buf, 1, 1, foreign, &e), 0u);
  EXPECT_EQ(e, Error::kInvalid);
  EXPECT_EQ(P().Lock(foreign, 0, 1), Error::kInvalid);
  EXPECT_EQ(P().Close(foreign), Error::kInvalid);
  std::fclose(foreign);
}

TEST_F(StreamTest, StampsRoundTripWithNanoseconds) {
  const zp::FileStamp stamps[] = {{1234567890, 123456789}, {0, 1}, {1700000000, 999999999}};
  for (const zp::FileStamp& want : stamps) {
    Stream s;
    ASSERT_EQ(s.Open(file_, "r+b", zp::kShareDenyNone), Error::kNone);
    Error e;
    // Pending data must not move the stamp after it was set.
    ASSERT_EQ(P().Write("w", 1, 1, s.get(), &e), 1u);
    ASSERT_EQ(P().SetStamp(s.get(), want), Error::kNone);
    zp::FileStamp got;
    ASSERT_EQ(P().GetStamp(s.get(), &got), Error::kNone);
    EXPECT_EQ(got.seconds, want.seconds);
    EXPECT_EQ(got.nanoseconds, want.nanoseconds);
    ASSERT_EQ(s.Close(), Error::kNone);
    struct stat st;
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, want.seconds);
    EXPECT_EQ(st.st_mtim.tv_nsec, want.nanoseconds);
  }
  Stream s;
  ASSERT_EQ(s.Open(file_, "r+b", zp::kShareDenyNone), Error::kNone);
  EXPECT_EQ(P().SetStamp(s.get(), zp::FileStamp{1, 1000000000}), Error::kInvalid);
  EXPECT_EQ(P().SetStamp(s.get(), zp::FileStamp{1, -1}), Error::kInvalid);
}

// Permission fallback: a file the process may only read is opened read-only
// underneath, takes read locks and still publishes its sharing state.
TEST_F(StreamTest, ReadOnlyFileFallsBackToReadLocks) {
  if (!P().ShareInstalled()) GTEST_SKIP();
  ASSERT_EQ(::chmod(dir_.path().string().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  uid_t unprivileged = ::getuid();
  if (unprivileged == 0) {
    const struct passwd* nobody = ::getpwnam("nobody");
    unprivileged = nobody != nullptr ? nobody->pw_uid : 65534;
  }
  Child child([&](ChildPipe& self) {
    if (::getuid() == 0 && ::setuid(unprivileged) != 0) return 90;
    Stream s;
    errno = 0;
    self.Send(Code(s.Open(file_, "r+b", zp::kShareDenyNone)));
    self.Send(errno == EACCES ? 'e' : 'x');
    self.Send(Code(s.Open(file_, "rb", zp::kShareDenyWrite)));
    self.Send(Code(P().Lock(s.get(), 0, 10)));
    Stream second;
    self.Send(Code(second.Open(file_, "rb", zp::kShareDenyNone)));
    self.Send(Code(P().Lock(second.get(), 5, 1)));  // two read locks may overlap
    return self.Receive() == 'q' ? 0 : 1;
  });
  const int first = child.Receive();
  if (first == -1 && child.Join() == 90) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(FromCode(first), Error::kAccess);
  EXPECT_EQ(child.Receive(), 'e');
  ASSERT_EQ(FromCode(child.Receive()), Error::kNone);
  EXPECT_EQ(FromCode(child.Receive()), Error::kNone);
  EXPECT_EQ(FromCode(child.Receive()), Error::kNone);
  EXPECT_EQ(FromCode(child.Receive()), Error::kNone);
  if (::getuid() == 0) {
    // Root can open the file for writing: it is kept out by the child's
    // deny-write, and its write lock by the child's read lock.
    Stream w;
    EXPECT_EQ(w.Open(file_, "r+b", zp::kShareDenyNone), Error::kBusy);
    Stream r;
    ASSERT_EQ(r.Open(file_, "rb", zp::kShareDenyNone), Error::kNone);
    EXPECT_EQ(P().Lock(r.get(), 9, 1), Error::kBusy);
    EXPECT_EQ(P().Lock(r.get(), 10, 1), Error::kNone);
  }
  child.Send('q');
  EXPECT_EQ(child.Join(), 0);
}

// ---------------------------------------------------------------------------
// Paths

class PathTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string();
    ASSERT_FALSE(root_.empty());
    for (const char* d : {"BBS", "BBS/Node1", "BBS/ties1", "BBS/ties2", "BBS/exact"}) {
      ASSERT_EQ(::mkdir(In(dir_, d).c_str(), 0755), 0) << d;
    }
    WriteFile(In(dir_, "BBS/Node1/sysdat2.dat"), "sysdat");
    // The same two spellings, created in opposite orders.
    WriteFile(In(dir_, "BBS/ties1/Users.Dat"), "1");
    WriteFile(In(dir_, "BBS/ties1/users.dat"), "2");
    WriteFile(In(dir_, "BBS/ties2/users.dat"), "2");
    WriteFile(In(dir_, "BBS/ties2/Users.Dat"), "1");
    WriteFile(In(dir_, "BBS/exact/users.dat"), "lower");
    WriteFile(In(dir_, "BBS/exact/USERS.DAT"), "upper");
    ::setenv("ZEB_DRIVE_C", root_.c_str(), 1);
    ::setenv("ZEB_DRIVE_D", (root_ + "//").c_str(), 1);
    ::unsetenv("ZEB_DRIVE_Q");
  }
  void TearDown() override {
    ::unsetenv("ZEB_DRIVE_C");
    ::unsetenv("ZEB_DRIVE_D");
  }

  TempDir dir_{"zebplat"};
  std::string root_;
};

TEST_F(PathTest, ResolvesDosSpellings) {
  struct Case {
    std::string input;
    bool creating;
    Error expected;
    std::string host;  // "$" stands for the drive's root
  };
  const Case cases[] = {
      {"C:\\BBS\\NODE1\\SYSDAT2.DAT", false, Error::kNone, "$/BBS/Node1/sysdat2.dat"},
      {"c:/bbs/node1/sysdat2.dat", false, Error::kNone, "$/BBS/Node1/sysdat2.dat"},
      {"C:\\BBS/Node1\\sysdat2.dat", false, Error::kNone, "$/BBS/Node1/sysdat2.dat"},
      {"C:BBS\\NODE1", false, Error::kNone, "$/BBS/Node1"},
      {"C:", false, Error::kNone, "$"},
      {"C:\\", false, Error::kNone, "$"},
      {"D:\\BBS", false, Error::kNone, "$/BBS"},
      // trailing and doubled separators
      {"C:\\BBS\\", false, Error::kNone, "$/BBS"},
      {"C:\\\\BBS\\\\NODE1\\/", false, Error::kNone, "$/BBS/Node1"},
      // . and .. stay inside the drive
      {"C:\\..\\..\\BBS", false, Error::kNone, "$/BBS"},
      {"C:..", false, Error::kNone, "$"},
      {"C:\\BBS\\..\\..\\BBS\\.\\NODE1\\..\\NODE1", false, Error::kNone, "$/BBS/Node1"},
      {"C:\\NOPE\\..\\BBS", false, Error::kNone, "$/BBS"},
      // several spellings: exact wins, otherwise the strcmp-smallest
      {"C:\\BBS\\TIES1\\USERS.DAT", false, Error::kNone, "$/BBS/ties1/Users.Dat"},
      {"C:\\BBS\\TIES2\\USERS.DAT", false, Error::kNone, "$/BBS/ties2/Users.Dat"},
      {"C:\\BBS\\TIES2\\users.dat", false, Error::kNone, "$/BBS/ties2/users.dat"},
      {"C:\\BBS\\EXACT\\users.dat", false, Error::kNone, "$/BBS/exact/users.dat"},
      {"C:\\BBS\\EXACT\\USERS.DAT", false, Error::kNone, "$/BBS/exact/USERS.DAT"},
      {"C:\\BBS\\EXACT\\Users.Dat", false, Error::kNone, "$/BBS/exact/USERS.DAT"},
      // new files keep the spelling given; a missing directory is not created
      {"C:\\BBS\\NODE1\\NEWFILE.DAT", true, Error::kNone, "$/BBS/Node1/NEWFILE.DAT"},
      {"C:\\BBS\\NODE1\\NEWFILE.DAT", false, Error::kNotFound, "$/BBS/Node1/NEWFILE.DAT"},
      {"C:\\BBS\\NODE1\\SysDat2.Dat", true, Error::kNone, "$/BBS/Node1/sysdat2.dat"},
      {"C:\\NOPE\\FILE.DAT", true, Error::kNotFound, "$/NOPE/FILE.DAT"},
      // a file used as a directory: left for the OS to refuse
      {"C:\\BBS\\NODE1\\SYSDAT2.DAT\\X", false, Error::kNone, "$/BBS/Node1/sysdat2.dat/X"},
      // drives
      {"Q:\\BBS", false, Error::kNotFound, ""},
      {"q:", false, Error::kNotFound, ""},
      // host paths
      {AsciiUpper(root_) + "\\BBS\\NODE1\\SYSDAT2.DAT", false, Error::kNone, "$/BBS/Node1/sysdat2.dat"},
      {root_ + "/bbs/../BBS/node1", false, Error::kNone, "$/BBS/../BBS/Node1"},
      {root_ + "/", false, Error::kNone, "$"},
      {"\\", false, Error::kNone, "/"},
      // bad input
      {"", false, Error::kNotFound, ""},
      {"C:\\BBS\\A\x01.DAT", false, Error::kInvalid, ""},
      {"C:\\" + std::string(5000, 'A'), false, Error::kInvalid, ""},
      {"C:\\" + std::string(256, 'A'), true, Error::kInvalid, ""},
      {"C:\\BBS\\" + std::string(255, 'A'), true, Error::kNone, "$/BBS/" + std::string(255, 'A')},
  };
  // The same answers whether each directory is listed at every lookup, or
  // its listing is kept: the first pass reads them, the second uses them.
  struct Pass {
    const char* name;
    bool keep;
  };
  for (const Pass& p :
       {Pass{"listing every time", false}, Pass{"listings kept (read)", true}, Pass{"listings kept (used)", true}}) {
    const char* pass = p.name;
    zpp::SetDirectoryCacheForTesting(p.keep);
    for (const Case& c : cases) {
      std::string host = "junk";
      const Error got = zpp::ResolveDosPath(c.input.c_str(), c.creating, &host);
      std::string expected = c.host;
      if (!expected.empty() && expected[0] == '$') expected = root_ + expected.substr(1);
      EXPECT_EQ(got, c.expected) << pass << ": " << c.input << ": " << ErrorName(got);
      EXPECT_EQ(host, expected) << pass << ": " << c.input;
    }
  }
  std::string host;
  EXPECT_EQ(zpp::ResolveDosPath(nullptr, false, &host), Error::kInvalid);
}

TEST_F(PathTest, RelativeHostPathsStartAtTheWorkingDirectory) {
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  std::string host;
  std::string dotted_host;
  const Error got = zpp::ResolveDosPath("bbs\\NODE1\\SYSDAT2.DAT", false, &host);
  const Error dotted = zpp::ResolveDosPath(".\\BBS\\..\\bbs", false, &dotted_host);
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(got, Error::kNone);
  EXPECT_EQ(host, "BBS/Node1/sysdat2.dat");
  EXPECT_EQ(dotted, Error::kNone);
  EXPECT_EQ(dotted_host, "./BBS/../BBS");
}

TEST_F(PathTest, RandomInputsNeverOverflow) {
  // Separators, dots, drive colons, case variants and a control character.
  const char alphabet[] = "\\/.:Cc bBsS\x01~";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof alphabet) - 2);
  std::uniform_int_distribution<int> length(0, 300);
  for (int i = 0; i < 3000; ++i) {
    std::string input;
    const int n = i == 0 ? 4096 : length(rng);
    for (int k = 0; k < n; ++k) input.push_back(alphabet[pick(rng)]);
    if (i % 7 == 0) input = "C:" + input;
    std::string host;
    const Error got = zpp::ResolveDosPath(input.c_str(), i % 2 == 0, &host);
    ASSERT_LE(host.size(), zpp::kMaxHostPath) << input;
    if (got == Error::kInvalid) {
      ASSERT_TRUE(host.empty()) << input;
    } else if (got == Error::kNone) {
      ASSERT_FALSE(host.empty()) << input;
    }
  }
}

TEST_F(PathTest, FileQueriesUseTheResolver) {
  const std::string real = root_ + "/BBS/Node1/sysdat2.dat";
  ASSERT_EQ(::link(real.c_str(), (root_ + "/BBS/LINK.DAT").c_str()), 0);

  EXPECT_TRUE(P().Exists("C:\\BBS\\NODE1\\SYSDAT2.DAT"));
  EXPECT_TRUE(P().Exists("C:\\BBS"));
  EXPECT_FALSE(P().Exists("C:\\BBS\\NOPE.DAT"));
  EXPECT_FALSE(P().Exists("Q:\\BBS"));

  EXPECT_TRUE(P().SameFile("C:\\BBS\\NODE1\\SYSDAT2.DAT", real.c_str()));
  EXPECT_TRUE(P().SameFile("c:/bbs/link.dat", "C:\\BBS\\NODE1\\..\\NODE1\\sysdat2.DAT"));
  EXPECT_FALSE(P().SameFile("C:\\BBS\\EXACT\\USERS.DAT", "C:\\BBS\\EXACT\\users.dat"));
  EXPECT_FALSE(P().SameFile("C:\\BBS\\NOPE.DAT", "C:\\BBS\\NOPE.DAT"));

  std::string host;
  EXPECT_EQ(P().HostPath("C:\\BBS\\NODE1\\SYSDAT2.DAT", &host), Error::kNone);
  EXPECT_EQ(host, real);
  EXPECT_EQ(P().HostPath("C:\\BBS\\NEW.DAT", &host), Error::kNone);
  EXPECT_EQ(host, root_ + "/BBS/NEW.DAT");
  EXPECT_EQ(P().HostPath("Q:\\BBS", &host), Error::kNotFound);

  Stream s;
  ASSERT_EQ(s.Open("C:\\BBS\\NODE1\\SYSDAT2.DAT", "rb", zp::kShareDenyNone), Error::kNone);
  char buf[6];
  std::size_t done = 0;
  ASSERT_EQ(P().ReadAt(s.get(), 0, buf, 6, &done), Error::kNone);
  EXPECT_EQ(std::string(buf, done), "sysdat");
  ASSERT_EQ(s.Open("C:\\BBS\\NODE1\\NEW.DAT", "wb", zp::kShareDenyNone), Error::kNone);
  struct stat st;
  EXPECT_EQ(::lstat((root_ + "/BBS/Node1/NEW.DAT").c_str(), &st), 0) << "created under another name";
  errno = 0;
  EXPECT_EQ(s.Open("Q:\\BBS\\NEW.DAT", "wb", zp::kShareDenyNone), Error::kNotFound);
  EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------------------
// Kept directory listings: what another process does to a directory is seen
// at the next lookup, exactly as a fresh listing would see it.

class ListingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Drive C: is a directory of its own, so that a test may replace it.
    root_ = In(dir_, "drive");
    for (const char* d : {"drive", "drive/BBS", "drive/BBS/LIVE", "drive/BBS/live2"}) {
      ASSERT_EQ(::mkdir(In(dir_, d).c_str(), 0755), 0) << d;
    }
    ::setenv("ZEB_DRIVE_C", root_.c_str(), 1);
    zpp::SetDirectoryCacheForTesting(true);
  }
  void TearDown() override { ::unsetenv("ZEB_DRIVE_C"); }

  // The resolution, with the root of drive C: written as "$".
  std::string Resolve(const std::string& dos, bool creating = false) {
    std::string host;
    const Error e = zpp::ResolveDosPath(dos.c_str(), creating, &host);
    if (host.compare(0, root_.size(), root_) == 0) host = "$" + host.substr(root_.size());
    return std::string(ErrorName(e)) + " " + host;
  }

  // Runs `change` in another process and waits for it.
  static void InAnotherProcess(const std::function<void()>& change) {
    Child child([&](zeb::test::ChildPipe&) {
      change();
      return 0;
    });
    ASSERT_EQ(child.Join(), 0);
  }

  // Whether this file system keeps listings: a second lookup of a missing
  // name in a listed directory reads nothing.
  bool ListingsKeptHere() {
    Resolve("C:\\BBS\\LIVE\\PROBE.DAT");
    const std::size_t before = zpp::DirectoryListingsForTesting();
    Resolve("C:\\BBS\\LIVE\\PROBE.DAT");
    return zpp::DirectoryListingsForTesting() == before;
  }

  std::string P(const std::string& name) const { return root_ + "/" + name; }

  TempDir dir_{"zeblist"};
  std::string root_;
};

void Create(const std::string& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }

TEST_F(ListingTest, WhatAnotherProcessMakesRemovesOrRenamesIsSeenAtTheNextLookup) {
  const bool kept = ListingsKeptHere();
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE\\USERS.DAT", true), "kNone $/BBS/LIVE/USERS.DAT");
  const std::size_t listings = zpp::DirectoryListingsForTesting();
  struct Step {
    std::function<void()> change;                              // made by another process
    std::vector<std::pair<std::string, std::string>> lookups;  // DOS path, what it resolves to
  };
  const std::string live = P("BBS/LIVE/");
  const std::vector<Step> steps = {
      {[&] { Create(live + "users.dat"); }, {{"C:\\BBS\\LIVE\\USERS.DAT", "kNone $/BBS/LIVE/users.dat"}}},
      // Of several spellings, the strcmp-smallest.
      {[&] { Create(live + "Users.Dat"); }, {{"C:\\BBS\\LIVE\\USERS.DAT", "kNone $/BBS/LIVE/Users.Dat"}}},
      {[&] { ::rename((live + "Users.Dat").c_str(), (live + "other.dat").c_str()); },
       {{"C:\\BBS\\LIVE\\USERS.DAT", "kNone $/BBS/LIVE/users.dat"},
        {"C:\\BBS\\LIVE\\OTHER.DAT", "kNone $/BBS/LIVE/other.dat"}}},
      {[&] { ::unlink((live + "users.dat").c_str()); },
       {{"C:\\BBS\\LIVE\\USERS.DAT", "kNotFound $/BBS/LIVE/USERS.DAT"}}},
      // The exact spelling wins over every other.
      {[&] {
         Create(live + "users.dat");
         Create(live + "USERS.DAT");
       },
       {{"C:\\BBS\\LIVE\\USERS.DAT", "kNone $/BBS/LIVE/USERS.DAT"},
        {"C:\\BBS\\LIVE\\Users.dat", "kNone $/BBS/LIVE/USERS.DAT"},
        {"C:\\BBS\\LIVE\\users.dat", "kNone $/BBS/LIVE/users.dat"}}},
      // A rename over an existing name, and a directory made.
      {[&] {
         ::rename((live + "USERS.DAT").c_str(), (live + "other.dat").c_str());
         ::mkdir((live + "Sub").c_str(), 0755);
       },
       {{"C:\\BBS\\LIVE\\USERS.DAT", "kNone $/BBS/LIVE/users.dat"},
        {"C:\\BBS\\LIVE\\OTHER.DAT", "kNone $/BBS/LIVE/other.dat"},
        {"C:\\BBS\\LIVE\\SUB", "kNone $/BBS/LIVE/Sub"}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    InAnotherProcess(steps[i].change);
    for (const auto& [dos, expected] : steps[i].lookups) EXPECT_EQ(Resolve(dos), expected) << "step " << i;
  }
  // All of it from the listing read at the first lookup.
  if (kept) {
    EXPECT_EQ(zpp::DirectoryListingsForTesting(), listings);
  }
}

TEST_F(ListingTest, ADirectoryFoundInAnotherCaseIsFollowedThroughRenamesAndReplacements) {
  Create(P("BBS/live2/File.Dat"));
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE2\\FILE.DAT"), "kNone $/BBS/live2/File.Dat");
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE2\\NEW.DAT", true), "kNone $/BBS/live2/NEW.DAT");
  // Replaced at its path by another directory.
  InAnotherProcess([&] {
    ::rename(P("BBS/live2").c_str(), P("BBS/old2").c_str());
    ::mkdir(P("BBS/live2").c_str(), 0755);
    Create(P("BBS/live2/file.dat"));
  });
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE2\\FILE.DAT"), "kNone $/BBS/live2/file.dat");
  // A spelling that sorts first appears beside it.
  InAnotherProcess([&] {
    ::mkdir(P("BBS/Live2").c_str(), 0755);
    Create(P("BBS/Live2/FILE.DAT"));
  });
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE2\\FILE.DAT"), "kNone $/BBS/Live2/FILE.DAT");
  // The exact spelling of the directory appears.
  InAnotherProcess([&] { ::mkdir(P("BBS/LIVE2").c_str(), 0755); });
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE2\\FILE.DAT"), "kNotFound $/BBS/LIVE2/FILE.DAT");
  // The board's directory itself renamed away and made anew.
  InAnotherProcess([&] {
    ::rename(P("BBS").c_str(), P("BBS.OLD").c_str());
    ::mkdir(P("BBS").c_str(), 0755);
    ::mkdir(P("BBS/lIVE2").c_str(), 0755);
    Create(P("BBS/lIVE2/file.DAT"));
  });
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE2\\FILE.DAT"), "kNone $/BBS/lIVE2/file.DAT");
  // The drive's directory itself replaced: nothing on the path that was
  // looked up changed, but the path found leads to another directory now,
  // beside a spelling that sorts first.
  InAnotherProcess([&] {
    ::rename(root_.c_str(), In(dir_, "drive.old").c_str());
    for (const char* d : {"", "/BBS", "/BBS/lIVE2", "/BBS/Live2"}) ::mkdir((root_ + d).c_str(), 0755);
    Create(P("BBS/Live2/FILE.dat"));
  });
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE2\\FILE.DAT"), "kNone $/BBS/Live2/FILE.dat");
}

TEST_F(ListingTest, APathIsLookedAtOnceAndAgainOnlyWhenADirectoryOrLinkOnItChanges) {
  if (!ListingsKeptHere()) GTEST_SKIP() << "this file system's listings are not kept";
  // BBS\\LINKED is a link to live2; the lookups in it and in BBS\\LIVE look
  // at neither path again while nothing on them changes, also when files
  // come and go inside.
  ASSERT_EQ(::symlink(P("BBS/live2").c_str(), P("BBS/linked").c_str()), 0);
  Create(P("BBS/live2/In.Two"));
  EXPECT_EQ(Resolve("C:\\BBS\\LINKED\\IN.TWO"), "kNone $/BBS/linked/In.Two");
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE\\X.DAT"), "kNotFound $/BBS/LIVE/X.DAT");
  const std::size_t looks = zpp::DirectoryLooksForTesting();
  InAnotherProcess([&] {
    Create(P("BBS/LIVE/x.dat"));
    Create(P("BBS/live2/other"));
    Create(P("BBS/unrelated"));
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Resolve("C:\\BBS\\LINKED\\IN.TWO"), "kNone $/BBS/linked/In.Two");
    EXPECT_EQ(Resolve("C:\\BBS\\LIVE\\X.DAT"), "kNone $/BBS/LIVE/x.dat");
  }
  EXPECT_EQ(zpp::DirectoryLooksForTesting(), looks);
  // The link pointed elsewhere, by another process: the next lookup finds
  // the directory it leads to now.
  InAnotherProcess([&] {
    ::mkdir(P("BBS/three").c_str(), 0755);
    Create(P("BBS/three/in.TWO"));
    ::unlink(P("BBS/linked").c_str());
    ::symlink(P("BBS/three").c_str(), P("BBS/linked").c_str());
  });
  EXPECT_EQ(Resolve("C:\\BBS\\LINKED\\IN.TWO"), "kNone $/BBS/linked/in.TWO");
  // A directory above renamed and another made in its place.
  InAnotherProcess([&] {
    ::rename(P("BBS").c_str(), P("BBS.GONE").c_str());
    ::mkdir(P("BBS").c_str(), 0755);
    ::mkdir(P("BBS/LIVE").c_str(), 0755);
    Create(P("BBS/LIVE/X.dat"));
  });
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE\\X.DAT"), "kNone $/BBS/LIVE/X.dat");
  EXPECT_GT(zpp::DirectoryLooksForTesting(), looks);
}

// The inotify watches this process has on the directory at `path`: their
// masks, as the kernel lists them under /proc/self/fdinfo.
std::vector<uint32_t> WatchMasksOn(const std::string& path) {
  std::vector<uint32_t> masks;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return masks;
  DIR* fds = ::opendir("/proc/self/fdinfo");
  if (fds == nullptr) return masks;
  while (const struct dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    std::FILE* info = std::fopen((std::string("/proc/self/fdinfo/") + entry->d_name).c_str(), "r");
    if (info == nullptr) continue;
    char line[512];
    while (std::fgets(line, sizeof line, info) != nullptr) {
      unsigned long ino = 0;
      unsigned sdev = 0;
      unsigned mask = 0;
      int wd = 0;
      if (std::sscanf(line, "inotify wd:%d ino:%lx sdev:%x mask:%x", &wd, &ino, &sdev, &mask) != 4) continue;
      // The kernel's own device number: major in the bits above 20.
      if (ino == st.st_ino && (sdev >> 20) == major(st.st_dev) && (sdev & 0xFFFFFu) == minor(st.st_dev)) {
        masks.push_back(mask);
      }
    }
    std::fclose(info);
  }
  ::closedir(fds);
  return masks;
}

// A watch on a directory that asks for any event Linux reports of the
// directory's entries as well makes every read and write of every file in
// it, by any process, take the kernel's slower path: the listings and the
// routes to them ask for none.
TEST_F(ListingTest, WatchesAskForNothingThatReadsAndWritesOfTheFilesWouldPass) {
  if (!ListingsKeptHere()) GTEST_SKIP() << "this file system's listings are not kept";
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE\\USERS.DAT", true), "kNone $/BBS/LIVE/USERS.DAT");
  constexpr uint32_t kEntryEvents = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_OPEN;
  std::size_t seen = 0;
  for (const char* d : {"", "/BBS", "/BBS/LIVE"}) {
    for (uint32_t mask : WatchMasksOn(root_ + d)) {
      ++seen;
      EXPECT_EQ(mask & kEntryEvents, 0u) << "watch of $" << d << " asks for 0x" << std::hex << (mask & kEntryEvents);
    }
  }
  // The listing of LIVE at least, and the route through the others.
  EXPECT_GE(seen, 3u);
}

TEST_F(ListingTest, PathsThatGoAwayLeaveNothingBehind) {
  if (!ListingsKeptHere()) GTEST_SKIP() << "this file system's listings are not kept";
  // Boards made and removed one after the other, as a program that sets up
  // boards (or a fuzzer) does: each is looked into in another case, so its
  // path is kept, and each goes with its directory.
  for (int i = 0; i < 300; ++i) {
    const std::string dir = P("BBS/b" + std::to_string(i));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/mwork").c_str(), 0755), 0);
    EXPECT_EQ(Resolve("C:\\BBS\\B" + std::to_string(i) + "\\MWORK\\X.DAT"),
              "kNotFound $/BBS/b" + std::to_string(i) + "/mwork/X.DAT");
    ASSERT_EQ(::rmdir((dir + "/mwork").c_str()), 0);
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
  }
  Resolve("C:\\BBS\\LIVE\\PROBE.DAT");
  EXPECT_LT(zpp::RouteLinksForTesting(), 300u);
}

TEST_F(ListingTest, AForkedChildKeepsItsOwnListingsAndTakesNoneOfTheParents) {
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE\\A.DAT", true), "kNone $/BBS/LIVE/A.DAT");
  // The child looks up and creates through the resolver itself after the
  // fork; had it read the parent's notifications, the parent would miss
  // the file it made.
  Child child([&](zeb::test::ChildPipe&) {
    if (Resolve("C:\\BBS\\LIVE\\A.DAT", true) != "kNone $/BBS/LIVE/A.DAT") return 1;
    Create(P("BBS/LIVE/made.by.child"));
    if (Resolve("C:\\BBS\\LIVE\\MADE.BY.CHILD") != "kNone $/BBS/LIVE/made.by.child") return 2;
    return 0;
  });
  ASSERT_EQ(child.Join(), 0);
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE\\MADE.BY.CHILD"), "kNone $/BBS/LIVE/made.by.child");
}

TEST_F(ListingTest, AQueueThatOverflowsDropsTheListings) {
  long limit = 0;
  if (std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  if (limit <= 0 || limit > 40000) GTEST_SKIP() << "inotify's queue holds " << limit << " events: too many to fill";
  if (!ListingsKeptHere()) GTEST_SKIP() << "this file system's listings are not kept";
  // A directory found in another spelling is remembered, and the overflow
  // first comes to light while that spelling is looked up: what was
  // remembered goes with the listings, in the middle of its own use.
  ASSERT_EQ(Resolve("C:\\BBS\\LIVE2\\EARLY.DAT"), "kNotFound $/BBS/live2/EARLY.DAT");
  // More changes than the queue holds, then the ones looked for.
  InAnotherProcess([&] {
    for (long i = 0; i <= limit; ++i) Create(P("BBS/LIVE/q" + std::to_string(i)));
    Create(P("BBS/LIVE/late.dat"));
    Create(P("BBS/live2/late2.dat"));
  });
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE2\\LATE2.DAT"), "kNone $/BBS/live2/late2.dat");
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE\\LATE.DAT"), "kNone $/BBS/LIVE/late.dat");
  EXPECT_EQ(Resolve("C:\\BBS\\LIVE\\Q0"), "kNone $/BBS/LIVE/q0");
}

// What the rules give from a fresh look at the directories: the name when it
// exists as spelled, else the strcmp-smallest spelling.
std::string FreshLook(const std::string& dir, const std::string& name, bool* found) {
  struct stat st;
  *found = true;
  if (::lstat((dir + "/" + name).c_str(), &st) == 0) return name;
  std::string best;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (AsciiUpper(e->d_name) == AsciiUpper(name) && (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0)) {
        best = e->d_name;
      }
    }
    ::closedir(d);
  }
  if (best.empty()) {
    *found = false;
    return name;
  }
  return best;
}

TEST_F(ListingTest, RandomChangesByAnotherProcessAgreeWithAFreshLook) {
  // A directory reached in another case (BBS\RND for bbs/rnd, the remembered
  // spelling) and the spellings of two files in it, changed at random by
  // another process between lookups.
  ASSERT_EQ(::mkdir(P("BBS/rnd").c_str(), 0755), 0);
  const std::vector<std::string> dirs = {"rnd", "Rnd", "RND"};
  const std::vector<std::string> files = {"a.dat", "A.dat", "A.DAT", "b.dat", "B.DAT"};
  std::mt19937 random(4711);
  struct Change {
    int kind;  // 0 create, 1 remove, 2 rename, 3 make a directory, 4 remove one
    std::string a, b;
  };
  std::vector<Change> changes;
  for (int i = 0; i < 300; ++i) {
    const int kind = static_cast<int>(random() % 10);
    const std::string d = dirs[random() % dirs.size()];
    const std::string f = files[random() % files.size()];
    const std::string g = files[random() % files.size()];
    if (kind < 4) {
      changes.push_back({0, "BBS/" + d + "/" + f, ""});
    } else if (kind < 6) {
      changes.push_back({1, "BBS/" + d + "/" + f, ""});
    } else if (kind < 8) {
      changes.push_back({2, "BBS/" + d + "/" + f, "BBS/" + d + "/" + g});
    } else if (kind == 8) {
      changes.push_back({3, "BBS/" + d, ""});
    } else {
      changes.push_back({4, "BBS/" + d, ""});
    }
  }
  Child child([&](zeb::test::ChildPipe& pipe) {
    for (const Change& c : changes) {
      if (pipe.Receive() != 1) return 1;
      const std::string a = P(c.a);
      switch (c.kind) {
        case 0:
          Create(a);
          break;
        case 1:
          ::unlink(a.c_str());
          break;
        case 2:
          ::rename(a.c_str(), P(c.b).c_str());
          break;
        case 3:
          ::mkdir(a.c_str(), 0755);
          break;
        default:
          // Only an empty one goes; files in it stay.
          ::rmdir(a.c_str());
          break;
      }
      pipe.Signal();
    }
    return 0;
  });
  for (std::size_t i = 0; i < changes.size(); ++i) {
    child.Release();
    ASSERT_TRUE(child.WaitReady(10000)) << "change " << i;
    bool dir_found = false;
    const std::string d = FreshLook(P("BBS"), "RND", &dir_found);
    for (const char* name : {"A.DAT", "B.DAT"}) {
      std::string expected = "kNotFound $/BBS/" + d + "/" + name;
      if (dir_found) {
        bool file_found = false;
        const std::string f = FreshLook(P("BBS/" + d), name, &file_found);
        expected = std::string(file_found ? "kNone" : "kNotFound") + " $/BBS/" + d + "/" + f;
      }
      ASSERT_EQ(Resolve(std::string("C:\\BBS\\RND\\") + name), expected) << "after change " << i;
    }
  }
  EXPECT_EQ(child.Join(), 0);
}

}  // namespace
}  // namespace zeb::test
