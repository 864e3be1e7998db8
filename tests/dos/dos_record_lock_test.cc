// Record locks between DOS nodes in DOSBox-X and zeb programs, both ways,
// with real processes: a DOS node's INT 21h AX=5C00h lock makes the
// library's transfers and rankit wait and retry until it goes; a lock that
// the library holds (LockRecord, or the lock of a transfer in progress)
// makes the DOS node's lock fail with error 21h while its neighbours lock
// fine; the same for the text streams' whole-file lock and the reader's
// window lock. Also the awkward cases: DOS locks of 64 KiB and more, a DOS
// program that closes a second handle, read-only handles and files, and a
// DOS node that dies holding its lock.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dos_fixture.h"
#include "lock_probe.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/internals.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Native;

class DosRecordLockTest : public DosTest {};

// ---------------------------------------------------------------------------
// A DOS node's lock, the library waiting.

// One library transfer of user record 2 (bytes 1024 to 2047), through the
// interface named.
enum class Transfer { kDataFileRead, kDataFileWrite, kFsread, kFswrite };

const char* Name(Transfer t) {
  switch (t) {
    case Transfer::kDataFileRead:
      return "DATAFILE::Read";
    case Transfer::kDataFileWrite:
      return "DATAFILE::Write";
    case Transfer::kFsread:
      return "fsread";
    case Transfer::kFswrite:
      return "fswrite";
  }
  return "?";
}

// Does the transfer; true when the library reports it done. What a write
// writes is record `written`; what a read read comes back in *read.
bool DoTransfer(Transfer t, const fs::path& users, const Bytes& written, Bytes* read) {
  read->assign(kUserSize, 0);
  if (t == Transfer::kDataFileRead || t == Transfer::kDataFileWrite) {
    DATAFILE<USERSDATA> file;
    file.Open(users.c_str());
    if (file.OpenCloseFlag != 1) return false;
    if (t == Transfer::kDataFileRead) {
      if (!file.Read(2)) return false;
      std::memcpy(read->data(), &file.Data, kUserSize);
      return true;
    }
    std::memcpy(&file.Data, written.data(), kUserSize);
    return file.Write(2);
  }
  std::FILE* f = fsopen(users.c_str(), t == Transfer::kFsread ? "rb" : "r+b", kZebDenyNone);
  if (f == nullptr) return false;
  bool done = std::fseek(f, kUserSize, SEEK_SET) == 0;
  if (done && t == Transfer::kFsread) done = fsread(read->data(), kUserSize, 1, f) == 1;
  if (done && t == Transfer::kFswrite) done = fswrite(written.data(), kUserSize, 1, f) == 1;
  std::fclose(f);
  return done;
}

TEST_F(DosRecordLockTest, ADosLockMakesTransfersWaitAndGoOnOnceItGoes) {
  const Bytes before = board_.ReadUser(2);
  UserRecord replacement;
  replacement.Pattern(200).Name("WRITTEN BY ZEB");
  struct Handle {
    const char* mode;
    const char* what;
  } handles[] = {{"0x42", "read/write handle (a write lock)"}, {"0x40", "read-only handle (a read lock)"}};
  for (const Handle& handle : handles) {
    for (Transfer t : {Transfer::kDataFileRead, Transfer::kDataFileWrite, Transfer::kFsread, Transfer::kFswrite}) {
      SCOPED_TRACE(std::string(Name(t)) + " against a DOS " + handle.what);
      board_.WriteUsers(ThreeUsers());
      const Markers m = NextMarkers();
      DosRun hold(board_.root(), std::string("LOCKHOLD ") + kDosUsers + " " + handle.mode + " 1024 1024 " + m.Args());
      ASSERT_TRUE(Holding(hold, m, "lock"));

      // The neighbours are free meanwhile.
      {
        ScopedDelayCounter delays;
        DATAFILE<USERSDATA> file;
        file.Open(Users().c_str());
        EXPECT_TRUE(file.Read(1));
        EXPECT_TRUE(file.Read(3));
        EXPECT_EQ(delays.count(), 0u);
      }

      // The second wait lets the DOS node go; the next attempt succeeds.
      bool released = false;
      ScopedDelayCounter delays(LetGoAtWait(hold, m, 2, &released));
      Bytes read;
      EXPECT_TRUE(DoTransfer(t, Users(), replacement.bytes(), &read));
      EXPECT_EQ(delays.count(), 2u);
      EXPECT_TRUE(released) << hold.Describe();
      if (t == Transfer::kDataFileRead || t == Transfer::kFsread) {
        EXPECT_EQ(read, before);
      } else {
        EXPECT_EQ(board_.ReadUser(2), replacement.bytes());
      }
      EXPECT_TRUE(LetGo(hold, m));
      EXPECT_EQ(hold.Value("unlock"), 0) << hold.Describe();
    }
  }
}

// rankit's whole run in a child process of the test, so that its retries
// are counted: the DOS node lets go of the user's record at the second
// wait. The board is as DOS nodes know it: node 2's SYSDAT2.DAT names node
// 1 as C:\NODE1\, which ZEB_DRIVE_C maps onto the board's root.
TEST_F(DosRecordLockTest, ADosLockOnTheDoorUsersRecordMakesRankitWait) {
  WriteFile(board_.SysDat2(2), SysDat2Record("C:\\NODE1\\"));
  const Markers m = NextMarkers();
  DosRun hold(board_.root(), std::string("LOCKHOLD ") + kDosUsers + " 0x42 1024 1024 " + m.Args());
  ASSERT_TRUE(Holding(hold, m, "lock"));

  EXPECT_EQ(RankitLettingGoAtSecondWait(m, 2, "777", true), 2) << "100 + rankit's exit code, or its waits";
  EXPECT_EQ(GetInt16(board_.ReadUser(2), layout::kUsersSecurityLevel), 777);
  EXPECT_TRUE(LetGo(hold, m));
}

// ---------------------------------------------------------------------------
// The library's lock, the DOS node refused.

// The DOS node's answer for the ranges around user record 2 (1024 to
// 2047): the record itself, a range that reaches one byte into it from
// either side, and the two neighbouring records.
constexpr char kRangesAroundRecord2[] = "1024 1024 2047 2 1023 2 0 1024 2048 1024";
struct RangeAnswer {
  const char* key;
  long expected_while_held;
};
const RangeAnswer kAnswersAroundRecord2[] = {
    {"lock 1024 1024", kLockViolation},
    {"lock 2047 2", kLockViolation},
    {"lock 1023 2", kLockViolation},
    {"lock 0 1024", 0},
    {"lock 2048 1024", 0},
};

void ExpectAnswers(const DosRun& run, bool held, const std::string& context) {
  for (const RangeAnswer& a : kAnswersAroundRecord2) {
    EXPECT_EQ(run.Value(a.key), held ? a.expected_while_held : 0) << context << ": " << a.key << "\n" << run.Output();
  }
}

TEST_F(DosRecordLockTest, ARecordTheLibraryHoldsIsRefusedToDosNodesAndItsNeighboursAreNot) {
  DATAFILE<USERSDATA> users;
  users.Open(Users().c_str());
  ASSERT_TRUE(users.LockRecord(2));
  for (const char* mode : {"0x42", "0x40"}) {
    DosRun& run = RunToEnd(std::string("LOCKTRY ") + kDosUsers + " " + mode + " " + kRangesAroundRecord2);
    ExpectAnswers(run, true, std::string("LockRecord held, DOS mode ") + mode);
  }
  users.UnlockRecord(2);
  DosRun& after = RunToEnd(std::string("LOCKTRY ") + kDosUsers + " 0x42 " + kRangesAroundRecord2);
  ExpectAnswers(after, false, "after UnlockRecord");
}

TEST_F(DosRecordLockTest, ATransferInProgressKeepsDosNodesOutOfItsRecordOnly) {
  UserRecord replacement;
  replacement.Pattern(99);
  for (Transfer t : {Transfer::kDataFileRead, Transfer::kDataFileWrite, Transfer::kFsread, Transfer::kFswrite}) {
    SCOPED_TRACE(Name(t));
    int probed = 0;
    LockProbe probe([&](std::FILE*, uint32_t offset, uint32_t length) {
      if (offset != 1024 || length != kUserSize) return;
      ++probed;
      DosRun& run = RunToEnd(std::string("LOCKTRY ") + kDosUsers + " 0x42 " + kRangesAroundRecord2);
      ExpectAnswers(run, true, Name(t));
    });
    Bytes read;
    EXPECT_TRUE(DoTransfer(t, Users(), replacement.bytes(), &read));
    EXPECT_EQ(probed, 1);
  }
}

// ---------------------------------------------------------------------------
// Read-only handles and files.

// A zeb stream opened only for reading ("rb") still takes write locks on a
// file it could write, so a DOS read-only handle's lock is refused as well.
TEST_F(DosRecordLockTest, AReadOnlyStreamsTransferKeepsDosReadOnlyHandlesOut) {
  std::FILE* f = fsopen(Users().c_str(), "rb", kZebDenyNone);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, kUserSize, SEEK_SET), 0);
  int probed = 0;
  {
    LockProbe probe([&](std::FILE*, uint32_t offset, uint32_t) {
      if (offset != kUserSize) return;
      ++probed;
      DosRun& run = RunToEnd(std::string("LOCKTRY ") + kDosUsers + " 0x40 " + kRangesAroundRecord2);
      ExpectAnswers(run, true, "fsread on an rb stream, DOS read-only handle");
    });
    Bytes record(kUserSize);
    EXPECT_EQ(fsread(record.data(), kUserSize, 1, f), 1u);
  }
  EXPECT_EQ(probed, 1);
  std::fclose(f);
}

// A file the zeb program may only read is opened read-only underneath and
// takes read locks (a read-only descriptor cannot take a write lock). DOS
// nodes open such a file read-only too: their read locks and zeb's coexist,
// as two readers' locks do in POSIX, where DOS would refuse the second one;
// a DOS handle that may write (which only a privileged DOSBox-X gets on such
// a file) is kept out.
TEST_F(DosRecordLockTest, ReadLocksOnAFileZebMayOnlyRead) {
  ASSERT_EQ(::chmod(board_.root().c_str(), 0755), 0);
  for (const fs::path& dir : {board_.NodeDir(1), board_.NodeDir(1) / "MWORK"}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(Users().c_str(), 0444), 0);
  uid_t unprivileged = ::getuid();
  if (unprivileged == 0) {
    const struct passwd* nobody = ::getpwnam("nobody");
    unprivileged = nobody != nullptr ? nobody->pw_uid : 65534;
  }
  const std::string path = Users().string();
  Child reader([&](ChildPipe& pipe) {
    if (::getuid() == 0 && ::setuid(unprivileged) != 0) return 90;
    std::FILE* f = nullptr;
    if (Native().Open(path.c_str(), "r+b", platform::kShareDenyNone, &f) != Error::kAccess) return 2;
    if (Native().Open(path.c_str(), "rb", platform::kShareDenyNone, &f) != Error::kNone) return 3;
    if (Native().Lock(f, kUserSize, kUserSize) != Error::kNone) return 4;
    pipe.Signal();
    pipe.Wait();
    Native().Close(f);
    return 0;
  });
  ASSERT_TRUE(reader.WaitReady()) << "exit " << reader.Join();

  DosRun& read_only = RunToEnd(std::string("LOCKTRY ") + kDosUsers + " 0x40 1024 1024 0 1024");
  EXPECT_EQ(read_only.Value("lock 1024 1024"), 0) << read_only.Output();
  EXPECT_EQ(read_only.Value("lock 0 1024"), 0) << read_only.Output();
  DosRun& writer = RunToEnd(std::string("LOCKTRY ") + kDosUsers + " 0x42 1024 1024 0 1024");
  if (writer.Value("open") == 0) {
    EXPECT_EQ(writer.Value("lock 1024 1024"), kLockViolation) << writer.Output();
    EXPECT_EQ(writer.Value("lock 0 1024"), 0) << writer.Output();
  } else {
    EXPECT_EQ(writer.Value("open"), 5) << writer.Output();
  }
  reader.Release();
  EXPECT_EQ(reader.Join(), 0);
}

// ---------------------------------------------------------------------------
// Text streams and the buffered reader.

// A text file of `lines` lines of 50 characters and CR LF.
Bytes TextFile(int lines) {
  Bytes text;
  for (int i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(50, static_cast<char>('a' + i % 26));
    line += "\r\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  return text;
}

// The first character of a TextFile through a reader of its own (bopen,
// bgetc): its first window is read, under the reader's lock.
void ExpectFirstCharacter(const fs::path& text) {
  BFILE* reader = bopen(text.c_str());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(bgetc(reader), 'l');
  bclose(reader);
}

TEST_F(DosRecordLockTest, ADosLockInsideATextFileMakesTextStreamsAndReadersWait) {
  const fs::path bulletin = board_.NodeDir(1) / "BULLETIN.TXT";
  const Bytes text = TextFile(800);  // 41600 bytes: two reader windows
  struct Case {
    const char* what;
    uint32_t dos_offset;  // the byte the DOS node locks
  } cases[] = {
      {"fsgets (the whole file)", 41599},
      {"fsputs (the whole file)", 20000},
      {"bgetc (the first window)", 30719},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(bulletin, text);
    const Markers m = NextMarkers();
    DosRun hold(board_.root(), "LOCKHOLD NODE1\\BULLETIN.TXT 0x42 " + std::to_string(c.dos_offset) + " 1 " + m.Args());
    ASSERT_TRUE(Holding(hold, m, "lock"));
    ScopedDelayCounter delays(LetGoAtWait(hold, m, 2));
    const std::string what = c.what;
    if (what.rfind("bgetc", 0) == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectFirstCharacter(bulletin));
    } else {
      std::FILE* f = fsopen(bulletin.c_str(), "r+b", kZebDenyNone);
      ASSERT_NE(f, nullptr);
      if (what.rfind("fsgets", 0) == 0) {
        char line[80];
        ASSERT_NE(fsgets(line, sizeof line, f), nullptr);
        EXPECT_EQ(std::string(line).substr(0, 7), "line 0 ");
      } else {
        ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
        EXPECT_GE(fsputs("appended\r\n", f), 0);
      }
      std::fclose(f);
    }
    EXPECT_EQ(delays.count(), 2u);
    EXPECT_TRUE(LetGo(hold, m));
  }
}

TEST_F(DosRecordLockTest, TextStreamAndReaderLocksKeepDosNodesOutOfTheirRange) {
  const fs::path bulletin = board_.NodeDir(1) / "BULLETIN.TXT";
  const Bytes text = TextFile(800);  // 41600 bytes
  WriteFile(bulletin, text);
  struct Case {
    const char* what;
    uint32_t locked_length;  // the library's lock from offset 0
    const char* inside;      // a DOS range inside it, and one beyond it
    const char* beyond;
  } cases[] = {
      {"fsgets", 41600, "41599 1", "41600 16"},
      {"bgetc", 30720, "30719 1", "30720 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int probed = 0;
    LockProbe probe([&](std::FILE*, uint32_t offset, uint32_t length) {
      if (offset != 0 || length != c.locked_length) return;
      ++probed;
      DosRun& run = RunToEnd(std::string("LOCKTRY NODE1\\BULLETIN.TXT 0x42 ") + c.inside + " " + c.beyond);
      EXPECT_EQ(run.Value(std::string("lock ") + c.inside), kLockViolation) << run.Output();
      EXPECT_EQ(run.Value(std::string("lock ") + c.beyond), 0) << run.Output();
    });
    if (std::string(c.what) == "bgetc") {
      ASSERT_NO_FATAL_FAILURE(ExpectFirstCharacter(bulletin));
    } else {
      std::FILE* f = fsopen(bulletin.c_str(), "rb", kZebDenyNone);
      ASSERT_NE(f, nullptr);
      char line[80];
      EXPECT_NE(fsgets(line, sizeof line, f), nullptr);
      std::fclose(f);
    }
    EXPECT_EQ(probed, 1);
  }
}

// ---------------------------------------------------------------------------
// The awkward cases.

// DOSBox-X keeps only the low 16 bits of a DOS lock's length, and a length
// that comes out as 0 locks from the offset to the end of every offset: over
// zeb's reserved bytes below 2^31 and over DOSBox-X's own sharing byte at
// 2^32. While such a lock is held zeb opens of the file are refused and
// waited out like a sharing violation, record locks inside it are refused,
// and once it is gone nothing of it remains. Conversely, while any zeb
// program has the file open its reserved bytes stand in such a lock's way.
TEST_F(DosRecordLockTest, DosLocksOf64KiBOrMore) {
  const std::string path = Users().string();
  {
    std::FILE* f = nullptr;
    ASSERT_EQ(Native().Open(path.c_str(), "r+b", platform::kShareDenyNone, &f), Error::kNone);
    DosRun& run = RunToEnd(std::string("LOCKTRY ") + kDosUsers + " 0x42 1024 65536 1024 131072 1024 65552");
    EXPECT_EQ(run.Value("lock 1024 65536"), kLockViolation) << run.Output();
    EXPECT_EQ(run.Value("lock 1024 131072"), kLockViolation) << run.Output();
    EXPECT_EQ(run.Value("lock 1024 65552"), 0) << "cut to 16 bytes\n" << run.Output();
    Native().Close(f);
  }

  const Markers m = NextMarkers();
  DosRun hold(board_.root(), std::string("LOCKHOLD ") + kDosUsers + " 0x42 1024 65536 " + m.Args());
  ASSERT_TRUE(Holding(hold, m, "lock"));
  {
    ScopedDelayCounter delays;
    std::FILE* f = nullptr;
    EXPECT_EQ(Native().Open(path.c_str(), "rb", platform::kShareDenyNone, &f), Error::kBusy);
    EXPECT_EQ(Native().Open(path.c_str(), "r+b", platform::kShareDenyNone, &f), Error::kBusy);
  }
  {
    ScopedDelayCounter delays(LetGoAtWait(hold, m, 2));
    std::FILE* f = fsopen(path.c_str(), "r+b", kZebDenyNone);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(delays.count(), 2u);
    if (f != nullptr) std::fclose(f);
  }
  EXPECT_TRUE(LetGo(hold, m));
  {
    // Gone for good: the strictest open and a lock far out are granted at once.
    ScopedDelayCounter delays;
    std::FILE* f = fsopen(path.c_str(), "r+b", kZebDenyAll);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Native().Lock(f, 1000000, 10), Error::kNone);
    EXPECT_EQ(delays.count(), 0u);
    std::fclose(f);
  }

  // A length cut to a few bytes: the DOS program believes it holds more
  // than it does.
  const Markers cut = NextMarkers();
  DosRun short_hold(board_.root(), std::string("LOCKHOLD ") + kDosUsers + " 0x42 1024 65552 " + cut.Args());
  ASSERT_TRUE(Holding(short_hold, cut, "lock"));
  {
    std::FILE* f = nullptr;
    ASSERT_EQ(Native().Open(path.c_str(), "r+b", platform::kShareDenyNone, &f), Error::kNone);
    EXPECT_EQ(Native().Lock(f, 1024, 16), Error::kBusy);
    EXPECT_EQ(Native().Lock(f, 1040, 1), Error::kNone);
    Native().Close(f);
  }
  EXPECT_TRUE(LetGo(short_hold, cut));
}

// DOSBox-X's locks are the host's classic POSIX locks, which belong to the
// process: a DOS program that opens a file a second time and closes that
// handle loses every lock it holds on the file, without knowing it.
TEST_F(DosRecordLockTest, ADosProgramThatClosesASecondHandleLosesItsLocks) {
  const Markers m = NextMarkers();
  DosRun hold(board_.root(), std::string("LOCKHOLD ") + kDosUsers + " 0x42 1024 1024 " + m.Args() + " SECOND");
  ASSERT_TRUE(Holding(hold, m, "lock"));
  ASSERT_EQ(hold.Value("second"), 0) << hold.Describe();
  ScopedDelayCounter delays;
  DATAFILE<USERSDATA> users;
  users.Open(Users().c_str());
  EXPECT_TRUE(users.LockRecord(2));
  EXPECT_EQ(delays.count(), 0u) << "the DOS node's lock went with its second handle";
  users.UnlockRecord(2);
  EXPECT_TRUE(LetGo(hold, m));
}

// A DOS node that dies holding a lock: the lock goes with the DOSBox-X
// process, and the waiting transfer proceeds at its next attempt.
TEST_F(DosRecordLockTest, ALockOfADosNodeThatDiesGoesWithIt) {
  const Markers m = NextMarkers();
  DosRun hold(board_.root(), std::string("LOCKHOLD ") + kDosUsers + " 0x42 1024 1024 " + m.Args());
  ASSERT_TRUE(Holding(hold, m, "lock"));
  ScopedDelayCounter delays([&](unsigned call, unsigned) {
    if (call == 1) hold.Kill();
  });
  DATAFILE<USERSDATA> users;
  users.Open(Users().c_str());
  EXPECT_TRUE(users.Read(2));
  EXPECT_EQ(delays.count(), 1u);
  EXPECT_FALSE(hold.Running());
  EXPECT_FALSE(fs::exists(board_.root() / m.gone)) << "the DOS node never let go itself";
}

}  // namespace
}  // namespace zeb::test
