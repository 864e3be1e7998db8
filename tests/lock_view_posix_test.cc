// The lock view from below: the kernel's lock table as the POSIX layer reads
// it (the lines of /proc/locks and fdinfo, the process behind each lock,
// also one that shares its open with a forked child or is stopped), and
// ZebListBoardLocks naming every kind of range the library locks in the
// board's terms, with real holders in other processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zebapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/directory_globals.h"
#include "support/instrumented_platform.h"
#include "support/internals.h"
#include "support/raw_lock_posix.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
namespace zp = zeb::platform;
namespace zpp = zeb::platform::posix;

// --- Reading the kernel's lines ---------------------------------------------------

struct Row {
  const char* line;
  bool taken;
  bool ofd, write;
  long pid;
  unsigned major, minor;
  uint64_t inode, start, end;
};

// A line that must not give a lock.
Row Skipped(const char* line) {
  Row row{};
  row.line = line;
  return row;
}

TEST(ProcLocksText, OnlyHeldByteRangeLocksAreTaken) {
  const Row rows[] = {
      {"1: POSIX  ADVISORY  WRITE 4242 fe:00:5638909 1024 2047", true, false, true, 4242, 0xfe, 0, 5638909, 1024, 2048},
      {"2: OFDLCK ADVISORY  READ  -1 08:11:12 2147479553 2147479554", true, true, false, -1, 8, 0x11, 12, 2147479553,
       2147479555},
      {"3: POSIX  ADVISORY  READ  77 103:02:9 4294967296 4294967296", true, false, false, 77, 0x103, 2, 9, 4294967296,
       4294967297},
      {"4: POSIX  ADVISORY  WRITE 88 fe:00:7 2048 EOF", true, false, true, 88, 0xfe, 0, 7, 2048, zp::kLockToEnd},
      {"5: POSIX  MANDATORY WRITE 88 fe:00:7 0 0", true, false, true, 88, 0xfe, 0, 7, 0, 1},
      // A request blocked behind the lock above holds nothing.
      Skipped("5: -> POSIX  ADVISORY  WRITE 99 fe:00:7 0 0"),
      // No byte range: flock locks, leases, delegations.
      Skipped("6: FLOCK  ADVISORY  WRITE 4242 fe:00:5638909 0 EOF"),
      Skipped("7: LEASE  ACTIVE    READ 4242 fe:00:5638909 0 EOF"),
      Skipped("8: DELEG  ACTIVE    READ 4242 fe:00:5638909 0 EOF"),
      // Damaged lines.
      Skipped("9: POSIX  ADVISORY  WRITE 4242 fe:00 0 10"),
      Skipped("10: POSIX  ADVISORY  WRITE 4242 fe:00:1 10 5"),
      Skipped("11: POSIX  ADVISORY  UNLCK 4242 fe:00:1 0 5"),
      Skipped(""),
  };
  std::string text;
  std::vector<const Row*> expected;
  for (const Row& row : rows) {
    text += std::string(row.line) + "\n";
    if (row.taken) expected.push_back(&row);
  }
  const std::vector<zpp::ProcLock> locks = zpp::ParseProcLocks(text);
  ASSERT_EQ(locks.size(), expected.size());
  for (std::size_t i = 0; i < locks.size(); ++i) {
    const Row& row = *expected[i];
    SCOPED_TRACE(row.line);
    EXPECT_EQ(locks[i].ofd, row.ofd);
    EXPECT_EQ(locks[i].write, row.write);
    EXPECT_EQ(locks[i].pid, row.pid);
    EXPECT_EQ(locks[i].major, row.major);
    EXPECT_EQ(locks[i].minor, row.minor);
    EXPECT_EQ(locks[i].inode, row.inode);
    EXPECT_EQ(locks[i].start, row.start);
    EXPECT_EQ(locks[i].end, row.end);
  }

  // fdinfo: only its "lock:" lines.
  const std::vector<zpp::ProcLock> fd = zpp::ParseFdinfoLocks(
      "pos:\t0\nflags:\t02100002\nmnt_id:\t28\nino:\t10952900\n"
      "lock:\t1: POSIX  ADVISORY  WRITE 26404 fe:00:10952900 5 14\n"
      "lock:\t2: OFDLCK ADVISORY  WRITE -1 fe:00:10952900 100 109\n");
  ASSERT_EQ(fd.size(), 2u);
  EXPECT_FALSE(fd[0].ofd);
  EXPECT_TRUE(fd[1].ofd);
  EXPECT_EQ(fd[1].start, 100u);
  EXPECT_EQ(fd[1].end, 110u);

  // A program's name may hold ") " itself; the state follows the last ")".
  EXPECT_EQ(zpp::ParseStatState("4242 (dosbox-x) S 1 4242"), 'S');
  EXPECT_EQ(zpp::ParseStatState("4243 (odd) T (name) T 1"), 'T');
  EXPECT_EQ(zpp::ParseStatState("garbage"), '?');
}

// --- The kernel's table, with real holders -----------------------------------------------

// A child's body: it opens `path`, takes a write lock of `length` bytes
// (0: to the end of every offset) at `start` with `command`, and holds it
// until released. It exits with 2 when it cannot.
Child::Body HoldingWriteLock(const std::string& path, int command, off_t start, off_t length) {
  return [path, command, start, length](ChildPipe& pipe) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || RawLock(fd, command, F_WRLCK, start, length) != 0) return 2;
    pipe.Signal();
    pipe.Wait();
    return 0;
  };
}

long ParentOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PPid:", 0) == 0) return std::stol(line.substr(5));
  }
  return -1;
}

// Waits (in 1 ms steps, 10 s at most) until the process has stopped.
bool AwaitStopped(long pid) {
  for (int i = 0; i < 10000; ++i) {
    if (ProcessState(pid) == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// This program's name as the lock view gives it: the executable's, also
// where the kernel cuts its comm to 15 characters.
std::string OwnProgram() { return fs::path(ThisProgram()).filename().string(); }

// The locks, one a line, for failure messages.
std::string Listed(const std::vector<zp::TableLock>& locks) {
  std::string text;
  for (const zp::TableLock& l : locks) {
    text += std::to_string(l.file) + " " + std::to_string(l.start) + "-" + std::to_string(l.end) +
            (l.write ? " write" : " read") + (l.open_file_description ? " ofd" : " classic");
    for (const zp::LockHolder& h : l.holders) text += " " + std::to_string(h.pid) + "/" + h.program + "/" + h.state;
    text += "\n";
  }
  return text;
}

TEST(LockTable, GivesEachLockItsProcessesAlsoForASharedOrStoppedHolder) {
  TempDir dir("zeb-table");
  const fs::path file = dir.path() / "DATA.DAT";
  WriteFile(file, Bytes(4096, 0));
  const std::string path = file.string();

  // A classic lock: the process owns it.
  Child classic(HoldingWriteLock(path, F_SETLK, 100, 100));
  // An open-file-description lock whose open a forked grandchild shares.
  Child shared([&](ChildPipe& pipe) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || RawLock(fd, F_OFD_SETLK, F_RDLCK, 300, 100) != 0) return 2;
    int gate[2];
    if (::pipe(gate) != 0) return 3;
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(gate[0]);
    pipe.Signal();
    pipe.Wait();
    ::close(gate[1]);  // the grandchild ends; its copy of the open with it
    int status = 0;
    return ::waitpid(grandchild, &status, 0) == grandchild ? 0 : 4;
  });
  // A holder stopped while it holds its lock.
  Child stopped([&](ChildPipe& pipe) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || RawLock(fd, F_OFD_SETLK, F_WRLCK, 500, 100) != 0) return 2;
    pipe.Signal();
    ::raise(SIGSTOP);
    pipe.Wait();
    return 0;
  });
  ASSERT_TRUE(classic.WaitReady());
  ASSERT_TRUE(shared.WaitReady());
  ASSERT_TRUE(stopped.WaitReady());
  ASSERT_TRUE(AwaitStopped(stopped.pid()));

  std::vector<zp::TableLock> locks;
  std::vector<int64_t> sizes;
  const std::string missing = (dir.path() / "NONE.DAT").string();
  ASSERT_EQ(zp::Native().ReadLockTable({missing, path}, {}, &locks, &sizes), zp::Error::kNone);
  EXPECT_EQ(sizes, (std::vector<int64_t>{-1, 4096}));
  ASSERT_EQ(locks.size(), 3u) << Listed(locks);
  for (const zp::TableLock& lock : locks) EXPECT_EQ(lock.file, 1u);

  EXPECT_EQ(locks[0].start, 100u);
  EXPECT_EQ(locks[0].end, 200u);
  EXPECT_TRUE(locks[0].write);
  EXPECT_FALSE(locks[0].open_file_description);
  ASSERT_EQ(locks[0].holders.size(), 1u);
  EXPECT_EQ(locks[0].holders[0].pid, classic.pid());
  EXPECT_EQ(locks[0].holders[0].fd, -1);
  EXPECT_EQ(locks[0].holders[0].program, OwnProgram());
  EXPECT_EQ(locks[0].holders[0].state, 'S');

  // Both processes that have the open hold its lock.
  EXPECT_EQ(locks[1].start, 300u);
  EXPECT_FALSE(locks[1].write);
  EXPECT_TRUE(locks[1].open_file_description);
  ASSERT_EQ(locks[1].holders.size(), 2u);
  std::set<long> pids{locks[1].holders[0].pid, locks[1].holders[1].pid};
  ASSERT_EQ(pids.count(shared.pid()), 1u);
  pids.erase(shared.pid());
  EXPECT_EQ(ParentOf(*pids.begin()), shared.pid());
  for (const zp::LockHolder& h : locks[1].holders) EXPECT_GE(h.fd, 0);

  EXPECT_EQ(locks[2].start, 500u);
  ASSERT_EQ(locks[2].holders.size(), 1u);
  EXPECT_EQ(locks[2].holders[0].pid, stopped.pid());
  EXPECT_EQ(locks[2].holders[0].state, 'T');

  ::kill(static_cast<pid_t>(stopped.pid()), SIGCONT);
  for (Child* c : {&classic, &shared, &stopped}) {
    c->Release();
    EXPECT_EQ(c->Join(), 0);
  }
  ASSERT_EQ(zp::Native().ReadLockTable({path}, {}, &locks, &sizes), zp::Error::kNone);
  EXPECT_TRUE(locks.empty());
}

TEST(LockTable, FilesGivenWithTheirListingsSerialNumbersAreLookedAtOnlyWhenLocked) {
  // A directory of many files, one of them locked by another process: the
  // table names the locked one's locks and length; the others, given with
  // the serial numbers of the listing, get no length (-1), for they were
  // not looked at; a file given without one still gets its length.
  TempDir dir("zeb-table");
  constexpr int kFiles = 50;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = dir.path() / ("F" + std::to_string(i) + ".DAT");
    WriteFile(file, Bytes(static_cast<std::size_t>(100 + i), 0));
    paths.push_back(file.string());
  }
  Child holder(HoldingWriteLock(paths[17], F_OFD_SETLK, 10, 20));
  ASSERT_TRUE(holder.WaitReady());
  std::vector<zp::DirectoryEntry> entries;
  ASSERT_EQ(zp::Native().ListDirectory(dir.path().c_str(), &entries), zp::Error::kNone);
  std::map<std::string, uint64_t> listed;
  for (const auto& e : entries) listed[(dir.path() / e.name).string()] = e.inode;
  std::vector<uint64_t> inodes;
  for (const std::string& path : paths) inodes.push_back(listed.at(path));
  inodes[3] = 0;  // looked up by its path

  std::vector<zp::TableLock> locks;
  std::vector<int64_t> sizes;
  ASSERT_EQ(zp::Native().ReadLockTable(paths, inodes, &locks, &sizes), zp::Error::kNone);
  ASSERT_EQ(locks.size(), 1u) << Listed(locks);
  EXPECT_EQ(locks[0].file, 17u);
  EXPECT_EQ(locks[0].start, 10u);
  EXPECT_EQ(locks[0].end, 30u);
  ASSERT_EQ(locks[0].holders.size(), 1u);
  EXPECT_EQ(locks[0].holders[0].pid, holder.pid());
  std::vector<int64_t> expected(kFiles, -1);
  expected[17] = 117;
  expected[3] = 103;
  EXPECT_EQ(sizes, expected);
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
}

TEST(ListDirectory, GivesTheEntriesInNameOrderWithTheirKind) {
  TempDir dir("zeb-list");
  fs::create_directories(dir.path() / "MWORK");
  WriteFile(dir.path() / "SYSDAT1.DAT", Bytes{1});
  WriteFile(dir.path() / "B.TXT", Bytes{2});
  fs::create_directory_symlink(dir.path() / "MWORK", dir.path() / "LINK");
  std::vector<zp::DirectoryEntry> entries;
  ASSERT_EQ(zp::Native().ListDirectory(dir.path().c_str(), &entries), zp::Error::kNone);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name + (e.directory ? "/" : ""));
    // Each entry's serial number, as the listing gives it (a link's own).
    struct stat st;
    ASSERT_EQ(::lstat((dir.path() / e.name).c_str(), &st), 0);
    EXPECT_EQ(e.inode, static_cast<uint64_t>(st.st_ino)) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B.TXT", "LINK/", "MWORK/", "SYSDAT1.DAT"}));
  // A DOS spelling finds it too; a missing directory and a file are not ones.
  ASSERT_EQ(zp::Native().ListDirectory((dir.path().string() + "\\mwork").c_str(), &entries), zp::Error::kNone);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(zp::Native().ListDirectory((dir.path() / "NONE").c_str(), &entries), zp::Error::kNotFound);
  EXPECT_EQ(zp::Native().ListDirectory((dir.path() / "B.TXT").c_str(), &entries), zp::Error::kNotFound);
}

// --- ZebListBoardLocks -------------------------------------------------------------------------

// args: path, fopen mode, DOS sharing mode (decimal), then OFFSET:LENGTH
// ranges. Opens through the OS layer, locks each range, and holds all of it
// until released. Exit 2: the open failed; 3: a lock was refused.
ZEB_CHILD_BODY(HoldRanges) {
  zp::Platform& os = zp::Native();
  std::FILE* stream = nullptr;
  if (args.size() < 3) return 2;
  if (os.Open(args[0].c_str(), args[1].c_str(), std::stoi(args[2]), &stream) != zp::Error::kNone) return 2;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::size_t colon = args[i].find(':');
    const auto offset = static_cast<uint32_t>(std::stoul(args[i].substr(0, colon)));
    const auto length = static_cast<uint32_t>(std::stoul(args[i].substr(colon + 1)));
    if (os.Lock(stream, offset, length) != zp::Error::kNone) return 3;
  }
  pipe.Signal();
  pipe.Wait();
  os.Close(stream);
  return 0;
}

std::string Range(uint64_t offset, uint64_t length) { return std::to_string(offset) + ":" + std::to_string(length); }

// A board of two nodes and two conferences made by the library, its files
// filled so that every kind of range has something to name.
class ViewBoard {
 public:
  ViewBoard() : dir_("zeb-view") {
    char message[256];
    if (ZebCreateBoard(Root().c_str(), 2, 2, message, sizeof message) != kZebBoardCreated) {
      throw std::runtime_error(std::string("ZebCreateBoard: ") + message);
    }
    CloseInitializedFiles();
    WriteFile(Mwork("USERS.DAT"), Concat({UserRecord().Name("ANN ONE").bytes(), UserRecord().Name("BOB TWO").bytes()}));
    // Node 2's caller, with three characters in its ring.
    Bytes whoson = ReadFile(Mwork("WHOSON.DAT"));
    PutText(whoson, layout::kWhosonSize + layout::kWhosonName, layout::kWhosonNameWidth, "BOB TWO");
    PutInt16(whoson, layout::kWhosonSize + layout::kWhosonHead, 5);
    PutInt16(whoson, layout::kWhosonSize + layout::kWhosonTail, 2);
    WriteFile(Mwork("WHOSON.DAT"), whoson);
    // Slot 7 of the name table holds a name.
    Bytes index = ReadFile(Mwork("USERS.IDX"));
    PutText(index, 6 * 65, 61, "ANN ONE");
    WriteFile(Mwork("USERS.IDX"), index);
    WriteFile(Mwork("M0001.TXT"), Bytes(100, 'a'));
    WriteFile(Mwork("M0002.TXT"), Bytes(70000, 'b'));
    WriteFile(Mwork("USERS.SPM"), Bytes(4 * 13, 0));  // 2 users x 2 conferences
    WriteFile(Mwork("NETWORK.DAT"), Bytes(256, 0));
    WriteFile(Node(2) / "NWORK" / "DOORS.TMP", DoorsTmpRecord(2));
    SetDirectory(ZebNode1sMainDirectory, Node(1).string());
    SetDirectory(ZebNodesMainDirectory, Node(2).string());
  }

  fs::path Root() const { return dir_.path() / "board"; }
  fs::path Node(int k) const { return Root() / ("node" + std::to_string(k)); }
  fs::path Mwork(const std::string& name) const { return Node(1) / "MWORK" / name; }

 private:
  static Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  TempDir dir_;
};

std::vector<ZebBoardLock> ListLocks() {
  char message[256] = "unset";
  std::vector<ZebBoardLock> locks(256);
  const int32_t n = ZebListBoardLocks(locks.data(), static_cast<int32_t>(locks.size()), message, sizeof message);
  EXPECT_GE(n, 0) << message;
  EXPECT_STREQ(message, "");
  locks.resize(static_cast<std::size_t>(std::max(n, 0)));
  return locks;
}

TEST(BoardLocks, EachRangeIsNamedInTheBoardsTerms) {
  ViewBoard board;
  // One at a time: the OS layer's open does not retry, and two opens of one
  // file at the same moment may find each other in its sharing gate.
  const auto hold = [](const fs::path& file, const char* mode, int share, std::vector<std::string> ranges) {
    std::vector<std::string> args{file.string(), mode, std::to_string(share)};
    args.insert(args.end(), ranges.begin(), ranges.end());
    auto child = std::make_unique<Child>("HoldRanges", args);
    EXPECT_TRUE(child->WaitReady()) << file << " exit " << child->Join();
    return child;
  };
  std::vector<std::unique_ptr<Child>> holders;
  holders.push_back(hold(board.Mwork("USERS.DAT"), "r+b", kZebDenyNone, {Range(1024, 1024)}));
  holders.push_back(hold(board.Mwork("USERS.DAT"), "r+b", kZebDenyNone, {Range(100, 200), Range(2048, 1024)}));
  holders.push_back(hold(board.Mwork("WHOSON.DAT"), "r+b", kZebDenyNone, {Range(4096, 4096)}));
  holders.push_back(hold(board.Mwork("USERS.IDX"), "r+b", kZebDenyNone, {Range(6 * 65, 65), Range(10 * 65, 3 * 65)}));
  holders.push_back(hold(board.Mwork("ALIAS.IDX"), "r+b", kZebDenyNone, {Range(65536 * 65, 1)}));
  // A rebuild writing ALIAS.IDX in place holds all of its slots at once.
  holders.push_back(hold(board.Mwork("ALIAS.IDX"), "r+b", kZebDenyNone, {Range(0, 65521 * 65)}));
  holders.push_back(hold(board.Mwork("M0001.TXT"), "r+b", kZebDenyNone, {Range(0, 100)}));
  holders.push_back(hold(board.Mwork("M0002.TXT"), "rb", kZebDenyNone, {Range(30720, 30720)}));
  holders.push_back(hold(board.Mwork("M0002.TXT"), "rb", kZebDenyWrite, {Range(61440, 70000 - 61440)}));
  holders.push_back(hold(board.Mwork("USERS.SPM"), "r+b", kZebDenyNone, {Range(3 * 13, 13)}));
  holders.push_back(hold(board.Mwork("MCONF.DAT"), "r+b", kZebDenyNone, {Range(0, 1024)}));
  holders.push_back(hold(board.Node(2) / "NWORK" / "DOORS.TMP", "r+b", kZebDenyNone, {Range(0, 42)}));
  // A classic lock to the end of every offset, as DOSBox-X makes of a DOS
  // lock of 64 KiB (on a file no other holder needs to open afterwards).
  Child to_end(HoldingWriteLock(board.Mwork("NETWORK.DAT").string(), F_SETLK, 256, 0));
  ASSERT_TRUE(to_end.WaitReady());

  const std::vector<ZebBoardLock> locks = ListLocks();
  const auto pid_of = [&](std::size_t holder) { return static_cast<int32_t>(holders[holder]->pid()); };
  struct Expect {
    const char* file;
    uint64_t start;
    uint64_t end;
    int16_t covers;
    int32_t first, last;
    const char* meaning;
    const char* name;
    int32_t pid;
  };
  const uint64_t kToEnd = UINT64_MAX;
  const std::vector<Expect> expected = {
      {"node1/MWORK/USERS.DAT", 1024, 2048, kZebCoversRecords, 2, 2, "record 2 (user 2: BOB TWO)", "BOB TWO",
       pid_of(0)},
      {"node1/MWORK/USERS.DAT", 100, 300, kZebCoversBytes, 0, 0, "bytes 100-299 (inside record 1)", "", pid_of(1)},
      {"node1/MWORK/USERS.DAT", 2048, 3072, kZebCoversRecords, 3, 3,
       "record 3 (user 3, past the end of the file: a user being added)", "", pid_of(1)},
      {"node1/MWORK/WHOSON.DAT", 4096, 8192, kZebCoversRecords, 2, 2,
       "record 2 (node 2: BOB TWO; chat ring: 3 waiting)", "BOB TWO", pid_of(2)},
      {"node1/MWORK/USERS.IDX", 390, 455, kZebCoversSlots, 7, 7, "slot 7 (ANN ONE)", "ANN ONE", pid_of(3)},
      {"node1/MWORK/USERS.IDX", 650, 845, kZebCoversSlots, 11, 13, "slots 11-13", "", pid_of(3)},
      {"node1/MWORK/ALIAS.IDX", 4259840, 4259841, kZebCoversIndexGate, 0, 0, "the index gate", "", pid_of(4)},
      {"node1/MWORK/ALIAS.IDX", 0, 4258865, kZebCoversSlots, 1, 65521,
       "all slots 1-65521: a rebuild writing this table in place", "", pid_of(5)},
      {"node1/MWORK/M0001.TXT", 0, 100, kZebCoversWholeFile, 0, 0, "the whole file as long as it was at the call", "",
       pid_of(6)},
      {"node1/MWORK/M0002.TXT", 30720, 61440, kZebCoversReaderWindow, 2, 2, "reader window 2, bytes 30720-61439", "",
       pid_of(7)},
      {"node1/MWORK/M0002.TXT", 61440, 70000, kZebCoversCopyBlock, 2, 2, "copy block 2, bytes 61440-69999", "",
       pid_of(8)},
      {"node1/MWORK/M0002.TXT", 2147479553, 2147479557, kZebCoversSharing, 0, 0,
       "zeb sharing bytes: open for reading, deny-write", "", pid_of(8)},
      {"node1/MWORK/M0002.TXT", 4294967296, 4294967297, kZebCoversDosSharing, 0, 0,
       "DOSBox-X sharing byte: open deny-write", "", pid_of(8)},
      {"node1/MWORK/USERS.SPM", 39, 52, kZebCoversRecords, 4, 4, "record 4 (user 2, conference 2)", "", pid_of(9)},
      {"node1/MWORK/MCONF.DAT", 0, 1024, kZebCoversRecords, 1, 1, "record 1 (conference 1: Main)", "Main", pid_of(10)},
      {"node1/MWORK/MCONF.DAT", 2147479553, 2147479555, kZebCoversSharing, 0, 0,
       "zeb sharing bytes: open for reading and writing, deny-none", "", pid_of(10)},
      {"node2/NWORK/DOORS.TMP", 0, 42, kZebCoversRecords, 1, 1, "record 1 (the door record)", "", pid_of(11)},
      {"node1/MWORK/NETWORK.DAT", 256, kToEnd, kZebCoversRecords, 2, 0,
       "record 2 and all after it, to the end of every offset (over zeb's sharing bytes", "",
       static_cast<int32_t>(to_end.pid())},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(std::string(e.file) + " from " + std::to_string(e.start));
    const auto it = std::find_if(locks.begin(), locks.end(), [&](const ZebBoardLock& l) {
      return e.file == std::string(l.File) && l.Start == e.start && l.HolderCount > 0 && l.Holders[0].Pid == e.pid;
    });
    ASSERT_NE(it, locks.end());
    EXPECT_EQ(it->End, e.end);
    EXPECT_EQ(it->Covers, e.covers);
    EXPECT_EQ(it->First, e.first);
    EXPECT_EQ(it->Last, e.last);
    EXPECT_EQ(std::string(it->Meaning).rfind(e.meaning, 0), 0u) << it->Meaning;
    EXPECT_STREQ(it->Name, e.name);
    EXPECT_EQ(it->HolderCount, 1);
    EXPECT_EQ(std::string(it->Holders[0].Program), OwnProgram());
  }
  // The sharing bytes of an open are one entry, and say what the open is.
  const auto copy = std::find_if(locks.begin(), locks.end(), [&](const ZebBoardLock& l) {
    return l.Covers == kZebCoversSharing && l.Holders[0].Pid == pid_of(8);
  });
  ASSERT_NE(copy, locks.end());
  EXPECT_EQ(copy->Mode, kZebDenyWrite);
  EXPECT_EQ(copy->Access, 1);
  EXPECT_EQ(copy->Write, 0);
  EXPECT_EQ(copy->OpenFile, 1);
  // Every r+b holder's open is there once; nothing of this process (which
  // read the names) is.
  for (std::size_t i : {0u, 2u, 10u}) {
    EXPECT_EQ(std::count_if(locks.begin(), locks.end(),
                            [&](const ZebBoardLock& l) {
                              return l.Covers == kZebCoversSharing && l.Holders[0].Pid == pid_of(i) && l.Access == 3 &&
                                     l.Mode == kZebDenyNone;
                            }),
              1);
  }
  for (const ZebBoardLock& l : locks) {
    for (int16_t h = 0; h < l.HolderCount; ++h) EXPECT_NE(l.Holders[h].Pid, static_cast<int32_t>(::getpid())) << l.File;
  }
  // Ordered by file, then by start.
  for (std::size_t i = 1; i < locks.size(); ++i) {
    if (std::string(locks[i - 1].File) == locks[i].File) {
      EXPECT_LE(locks[i - 1].Start, locks[i].Start);
    }
  }
  // A count too small stores what fits and says how many there are.
  ZebBoardLock one[1];
  char message[64];
  EXPECT_EQ(ZebListBoardLocks(one, 1, message, sizeof message), static_cast<int32_t>(locks.size()));
  EXPECT_EQ(ZebListBoardLocks(nullptr, 0, message, sizeof message), static_cast<int32_t>(locks.size()));

  to_end.Release();
  EXPECT_EQ(to_end.Join(), 0);
  for (auto& h : holders) {
    h->Release();
    EXPECT_EQ(h->Join(), 0);
  }
  EXPECT_TRUE(ListLocks().empty());
}

TEST(BoardLocks, ATableOrDirectoryThatCannotBeReadIsOneMessage) {
  ViewBoard board;
  const std::string mwork = (board.Node(1) / "MWORK").string();
  struct Case {
    zp::Error table;   // what reading the lock table gives
    bool mwork_fails;  // node 1's MWORK cannot be listed
    int32_t result;
    const char* says;
  } cases[] = {
      {zp::Error::kUnsupported, false, kZebLocksUnsupported, "not available on this system"},
      {zp::Error::kNotFound, false, kZebLocksUnreadable, "is /proc mounted?"},
      {zp::Error::kAccess, false, kZebLocksUnreadable, "permission denied"},
      {zp::Error::kNone, true, kZebLocksUnreadable, "cannot read the directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    InstalledPlatform platform;
    platform.FailWhen([&](const PlatformCall& call) {
      if (call.kind == Call::kReadLockTable) return c.table;
      if (call.kind == Call::kListDirectory && c.mwork_fails && call.path == mwork) return zp::Error::kAccess;
      return zp::Error::kNone;
    });
    char message[256];
    ZebBoardLock lock;
    EXPECT_EQ(ZebListBoardLocks(&lock, 1, message, sizeof message), c.result);
    EXPECT_NE(std::string(message).find(c.says), std::string::npos) << message;
    // Nothing is opened once the table is known to be missing.
    if (c.table != zp::Error::kNone) {
      EXPECT_EQ(platform.Count(Call::kOpen), 0u);
    }
  }
}

}  // namespace
}  // namespace zeb::test
