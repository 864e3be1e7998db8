// zeb who and zeb locks end to end: the real command against a board made
// by `zeb init`, with real holders in other processes (a door holding a user
// record, a deny-write open, a Python script's lockf on an index slot, a
// text-stream call stopped halfway), the redrawing --watch in a terminal,
// and bad input (not a board, unreadable files, no /proc).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zebapi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/instrumented_platform.h"
#include "support/json_reader.h"
#include "support/mount_namespace.h"
#include "support/tmux.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

RunResult Zeb(std::vector<std::string> args) {
  args.insert(args.begin(), kZeb);
  return zeb::test::Run(args);
}

// This program's name as zeb locks shows it.
std::string OwnProgram() { return fs::path(ThisProgram()).filename().string(); }

// A board of three nodes made by `zeb init`, with seven users, callers on
// nodes 1 and 2, and five characters waiting in node 2's chat ring.
class Board : public BoardDirectory {
 public:
  Board() : BoardDirectory("zeb-who") {
    const RunResult r = Zeb({"init", Root().string(), "--nodes", "3", "--conferences", "2"});
    if (r.exit_code != 0) throw std::runtime_error("zeb init failed: " + Describe(r));
    const char* names[] = {"USER ONE", "USER TWO", "USER THREE", "USER FOUR", "USER FIVE", "USER SIX", "USER SEVEN"};
    Bytes users;
    for (const char* name : names) {
      const Bytes record = UserRecord().Name(name).bytes();
      users.insert(users.end(), record.begin(), record.end());
    }
    WriteFile(Mwork("USERS.DAT"), users);
    Bytes whoson = ReadFile(Mwork("WHOSON.DAT"));
    PutText(whoson, 0, 61, "ANN ONE");
    PutText(whoson, layout::kWhosonSize + layout::kWhosonName, layout::kWhosonNameWidth, "BOB TWO");
    PutInt16(whoson, layout::kWhosonSize + layout::kWhosonChatStatus, 1);
    PutInt16(whoson, layout::kWhosonSize + layout::kWhosonNodeChattingWith, 1);
    PutInt16(whoson, layout::kWhosonSize + layout::kWhosonHead, 7);
    PutInt16(whoson, layout::kWhosonSize + layout::kWhosonTail, 2);
    WriteFile(Mwork("WHOSON.DAT"), whoson);
    WriteFile(Mwork("M0001.TXT"), Bytes(300, 'x'));
  }
};

// --- zeb who -----------------------------------------------------------------------

TEST(ZebWho, ShowsEachNodesCallerChatStateAndWaitingCharacters) {
  REQUIRE_ZEB();
  Board board;
  const RunResult json = Zeb({"who", board.Node(2), "--json"});
  ASSERT_EQ(json.exit_code, 0) << Describe(json);
  const Json doc = ParseOut(json);
  EXPECT_EQ(IntegerOf(doc.at("TotalNodes")), 3);
  EXPECT_EQ(IntegerOf(doc.at("WhosonRecords")), 3);
  const Json& nodes = ArrayOf(doc.at("nodes"));
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].at("Name").get<std::string>(), "ANN ONE");
  EXPECT_EQ(IntegerOf(nodes[0].at("ChatWaiting")), 0);
  EXPECT_EQ(nodes[1].at("Name").get<std::string>(), "BOB TWO");
  EXPECT_EQ(IntegerOf(nodes[1].at("ChatStatus")), 1);
  EXPECT_EQ(IntegerOf(nodes[1].at("NodeChattingWith")), 1);
  EXPECT_EQ(IntegerOf(nodes[1].at("Head")), 7);
  EXPECT_EQ(IntegerOf(nodes[1].at("Tail")), 2);
  EXPECT_EQ(IntegerOf(nodes[1].at("ChatWaiting")), 5);
  EXPECT_EQ(nodes[2].at("Name").get<std::string>(), "");
  EXPECT_TRUE(nodes[2].at("Record").get<bool>());

  const RunResult table = Zeb({"who", board.Node(1)});
  ASSERT_EQ(table.exit_code, 0) << Describe(table);
  EXPECT_EQ(table.out,
            "Node  Name      ChatStatus  Chatting with  Waiting\n"
            "   1  ANN ONE            0              0        0\n"
            "   2  BOB TWO            1              1        5\n"
            "   3  (nobody)           0              0        0\n")
      << table.out;

  // A WHOSON.DAT shorter than the node count: the missing node is shown as
  // such and the shortness said; the file is not extended.
  Bytes whoson = ReadFile(board.Mwork("WHOSON.DAT"));
  whoson.resize(2 * layout::kWhosonSize + 100);
  WriteFile(board.Mwork("WHOSON.DAT"), whoson);
  const RunResult short_table = Zeb({"who", board.Node(1)});
  ASSERT_EQ(short_table.exit_code, 0) << Describe(short_table);
  EXPECT_NE(short_table.out.find("   3  (no record)           -              -        -\n"), std::string::npos)
      << short_table.out;
  EXPECT_NE(short_table.out.find("WHOSON.DAT holds 2 records for 3 nodes: node 3 has none."), std::string::npos)
      << short_table.out;
  EXPECT_NE(short_table.out.find("100 bytes of an incomplete record"), std::string::npos) << short_table.out;
  const Json short_doc = ParseOut(Zeb({"who", board.Node(1), "--json"}));
  EXPECT_EQ(IntegerOf(short_doc.at("WhosonRecords")), 2);
  EXPECT_FALSE(short_doc.at("nodes").at(2).at("Record").get<bool>());
  EXPECT_TRUE(short_doc.at("nodes").at(2).at("Name").is_null());
  EXPECT_EQ(ReadFile(board.Mwork("WHOSON.DAT")), whoson);
  // One of each: counted in the singular.
  whoson.resize(2 * layout::kWhosonSize + 1);
  WriteFile(board.Mwork("WHOSON.DAT"), whoson);
  const RunResult one_byte = Zeb({"who", board.Node(1)});
  EXPECT_NE(one_byte.out.find("WHOSON.DAT ends in 1 byte of an incomplete record."), std::string::npos) << one_byte.out;
}

// --- zeb locks with real holders ------------------------------------------------------

// args: node 1's main directory, a user number. A door that holds the
// user's record (DATAFILE::LockRecord) until released.
ZEB_CHILD_BODY(HoldUserRecord) {
  std::snprintf(ZebNodesMainDirectory, sizeof ZebNodesMainDirectory, "%s", args[0].c_str());
  std::snprintf(ZebNode1sMainDirectory, sizeof ZebNode1sMainDirectory, "%s", args[0].c_str());
  ZebInitialize();
  if (IsShare != 1 || !ZebUsers_Dat.Users_Dat.LockRecord(std::stoi(args[1]))) return 2;
  pipe.Signal();
  pipe.Wait();
  return 0;
}

// args: path, fopen mode, DOS sharing mode (decimal). An fsopen held open.
ZEB_CHILD_BODY(HoldOpen) {
  std::FILE* stream = fsopen(args[0].c_str(), args[1].c_str(), std::stoi(args[2]));
  if (stream == nullptr) return 2;
  pipe.Signal();
  pipe.Wait();
  std::fclose(stream);
  return 0;
}

// args: path of a text file. fsgets on it, stopped (SIGSTOP) right after it
// took its whole-file lock; after SIGCONT and a release it finishes.
ZEB_CHILD_BODY(StopInsideTextStream) {
  IsShare = 1;
  std::FILE* stream = fsopen(args[0].c_str(), "r+b", kZebDenyNone);
  if (stream == nullptr) return 2;
  InstalledPlatform platform;
  bool stopped = false;
  platform.SetAfter([&](const PlatformCall& call) {
    if (call.kind != Call::kLock || call.offset != 0 || stopped) return;
    stopped = true;
    pipe.Signal();
    ::raise(SIGSTOP);
  });
  char line[128];
  const bool read = fsgets(line, sizeof line, stream) != nullptr;
  pipe.Wait();
  std::fclose(stream);
  return read && stopped ? 0 : 3;
}

// Waits, in steps of 1 ms and for 10 s at most, for `done`.
template <typename Done>
bool Await(Done done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool HavePython() { return zeb::test::Run({"python3", "-c", "pass"}).exit_code == 0; }

// A Python script that takes fcntl.lockf on a range of a file and keeps it
// until the marker file `release` exists; `ready` appears once it holds it.
class PythonLock {
 public:
  PythonLock(const fs::path& file, uint64_t offset, uint64_t length, const fs::path& dir)
      : ready_(dir / "python.ready"), release_(dir / "python.release") {
    const std::string script =
        "import fcntl, os, sys, time\n"
        "f = open(sys.argv[1], 'r+b')\n"
        "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, int(sys.argv[3]), int(sys.argv[2]))\n"
        "open(sys.argv[4], 'w').close()\n"
        "while not os.path.exists(sys.argv[5]):\n"
        "    time.sleep(0.005)\n";
    const std::vector<std::string> argv{
        "python3",        "-c", script, file.string(), std::to_string(offset), std::to_string(length), ready_.string(),
        release_.string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> c;
      for (const std::string& a : argv) c.push_back(const_cast<char*>(a.c_str()));
      c.push_back(nullptr);
      ::execvp("python3", c.data());
      ::_exit(127);
    }
  }
  ~PythonLock() {
    if (pid_ <= 0) return;
    Finish();
  }
  PythonLock(const PythonLock&) = delete;
  PythonLock& operator=(const PythonLock&) = delete;

  bool Holding() const {
    return Await([&] {
             int status = 0;
             return fs::exists(ready_) || ::waitpid(pid_, &status, WNOHANG) == pid_;
           }) &&
           fs::exists(ready_);
  }
  int Finish() {
    std::ofstream(release_).close();
    int status = 0;
    // Bounded: the script ends within 5 ms of the marker; past 10 s it is killed.
    if (!Await([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  long pid() const { return pid_; }

 private:
  fs::path ready_, release_;
  pid_t pid_ = -1;
};

const Json* FindLock(const Json& doc, const std::string& file, const std::string& covers, long pid) {
  for (const Json& lock : ArrayOf(doc.at("locks"))) {
    if (lock.at("file").get<std::string>() != file || lock.at("covers").get<std::string>() != covers) continue;
    for (const Json& h : ArrayOf(lock.at("holders"))) {
      if (IntegerOf(h.at("pid")) == pid) return &lock;
    }
  }
  return nullptr;
}

TEST(ZebLocks, NamesEachLocksFileRangeKindAndHolder) {
  REQUIRE_ZEB();
  const bool python = HavePython();
  if (!python && std::getenv("CI") != nullptr)
    FAIL() << "python3 is needed for the lockf holder (scripts/test.sh installs it)";
  Board board;
  TempDir scratch("zeb-locks");
  // The door first: its ZebInitialize opens MCONF.DAT for update, which the
  // deny-write open would refuse.
  Child door("HoldUserRecord", {board.Node(1), "7"});
  ASSERT_TRUE(door.WaitReady());
  Child copier("HoldOpen", {board.Mwork("MCONF.DAT").string(), "rb", std::to_string(kZebDenyWrite)});
  Child reader("StopInsideTextStream", {board.Mwork("M0001.TXT").string()});
  ASSERT_TRUE(copier.WaitReady());
  ASSERT_TRUE(reader.WaitReady());
  ASSERT_TRUE(Await([&] { return ProcessState(reader.pid()) == 'T'; }));
  std::unique_ptr<PythonLock> script;
  if (python) {
    script = std::make_unique<PythonLock>(board.Mwork("USERS.IDX"), 8 * 65, 65, scratch.path());
    ASSERT_TRUE(script->Holding());
  }

  const RunResult r = Zeb({"locks", board.Node(3), "--json"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const Json doc = ParseOut(r);
  const auto check = [&](const Json* lock, const char* lock_type, const char* kind, const std::string& program) {
    ASSERT_NE(lock, nullptr) << r.out;
    EXPECT_EQ(lock->at("lock").get<std::string>(), lock_type);
    EXPECT_EQ(lock->at("kind").get<std::string>(), kind);
    ASSERT_EQ(ArrayOf(lock->at("holders")).size(), 1u);
    EXPECT_EQ(lock->at("holders").at(0).at("program").get<std::string>(), program);
  };

  // The door's user record, with the user's name.
  const Json* record = FindLock(doc, "node1/MWORK/USERS.DAT", "records", door.pid());
  check(record, "write", "ofd", OwnProgram());
  EXPECT_EQ(IntegerOf(record->at("first")), 7);
  EXPECT_EQ(IntegerOf(record->at("start")), 6 * 1024);
  EXPECT_EQ(IntegerOf(record->at("end")), 7 * 1024);
  EXPECT_EQ(record->at("name").get<std::string>(), "USER SEVEN");
  EXPECT_EQ(record->at("meaning").get<std::string>(), "record 7 (user 7: USER SEVEN)");

  // The deny-write open: zeb's sharing bytes and the DOSBox-X byte.
  const Json* sharing = FindLock(doc, "node1/MWORK/MCONF.DAT", "sharing", copier.pid());
  check(sharing, "read", "ofd", OwnProgram());
  EXPECT_EQ(sharing->at("mode").get<std::string>(), "deny-write");
  EXPECT_EQ(sharing->at("access").get<std::string>(), "read");
  const Json* dos_byte = FindLock(doc, "node1/MWORK/MCONF.DAT", "dos-sharing", copier.pid());
  check(dos_byte, "read", "ofd", OwnProgram());
  EXPECT_EQ(IntegerOf(dos_byte->at("start")), 4294967296);
  EXPECT_EQ(dos_byte->at("mode").get<std::string>(), "deny-write");

  // The text-stream call, stopped inside its whole-file lock.
  const Json* text = FindLock(doc, "node1/MWORK/M0001.TXT", "whole-file", reader.pid());
  check(text, "write", "ofd", OwnProgram());
  EXPECT_EQ(IntegerOf(text->at("end")), 300);
  EXPECT_EQ(text->at("holders").at(0).at("state").get<std::string>(), "T");

  // The script's lockf on slot 9 of the name table: a classic lock.
  if (script) {
    const Json* slot = FindLock(doc, "node1/MWORK/USERS.IDX", "slots", script->pid());
    check(slot, "write", "classic", "python3");
    EXPECT_EQ(IntegerOf(slot->at("first")), 9);
    EXPECT_EQ(IntegerOf(slot->at("last")), 9);
  }

  // The same for people: one line a lock.
  const RunResult table = Zeb({"locks", board.Node(1)});
  ASSERT_EQ(table.exit_code, 0) << Describe(table);
  const auto line_of = [&](const std::string& what) {
    const std::size_t at = table.out.find(what);
    if (at == std::string::npos) return std::string();
    const std::size_t begin = table.out.rfind('\n', at) + 1;
    return table.out.substr(begin, table.out.find('\n', at) - begin);
  };
  const std::string door_line = line_of("record 7 (user 7: USER SEVEN)");
  EXPECT_EQ(door_line.rfind("node1/MWORK/USERS.DAT", 0), 0u) << table.out;
  EXPECT_NE(door_line.find("write  OFD"), std::string::npos) << door_line;
  EXPECT_NE(door_line.find(std::to_string(door.pid()) + " " + OwnProgram()), std::string::npos) << door_line;
  EXPECT_NE(line_of("the whole file").find(std::to_string(reader.pid()) + " " + OwnProgram() + " (stopped)"),
            std::string::npos)
      << table.out;
  EXPECT_NE(line_of("DOSBox-X sharing byte: open deny-write").find("read   OFD"), std::string::npos) << table.out;
  if (script) {
    EXPECT_NE(line_of("slot 9 (empty)").find(std::to_string(script->pid()) + " python3"), std::string::npos);
  }

  ::kill(static_cast<pid_t>(reader.pid()), SIGCONT);
  for (Child* c : {&door, &copier, &reader}) {
    c->Release();
    EXPECT_EQ(c->Join(), 0);
  }
  if (script) {
    EXPECT_EQ(script->Finish(), 0);
  }
  const RunResult after = Zeb({"locks", board.Node(1)});
  EXPECT_EQ(after.out, "No locks on the board's files.\n") << Describe(after);
}

TEST(ZebLocks, WatchRedrawsUntilEscAndGivesTheTerminalBack) {
  REQUIRE_ZEB();
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed; --watch is not tested";
  Board board;
  TempDir dir("zeb-watch");
  Tmux tmux(dir.path());
  Child door("HoldUserRecord", {board.Node(1), "7"});
  ASSERT_TRUE(door.WaitReady());
  const std::string command = "'" + kZeb + "' locks '" + board.Node(2) +
                              "' --watch; echo \"exit=$?\"; stty -a | tr ';' '\\n' | tr -s ' ' '\\n' | grep -x -e "
                              "icanon -e -icanon -e echo -e -echo | tr '\\n' ' '; echo END; exec sleep 600";
  ASSERT_TRUE(tmux.Start("watch", 200, 40, command));
  const std::string pane = "watch:0";
  ASSERT_TRUE(tmux.WaitFor(pane, "record 7 (user 7: USER SEVEN)")) << tmux.Capture(pane);
  // The holder goes; the next redraw shows it gone.
  door.Release();
  EXPECT_EQ(door.Join(), 0);
  ASSERT_TRUE(tmux.WaitFor(pane, "No locks on the board's files.")) << tmux.Capture(pane);
  tmux.Run({"send-keys", "-t", pane, "Escape"});
  ASSERT_TRUE(tmux.WaitFor(pane, "END")) << tmux.Capture(pane);
  const std::string screen = tmux.Capture(pane);
  EXPECT_NE(screen.find("exit=0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("icanon echo END"), std::string::npos) << screen;
}

// --- Bad input -----------------------------------------------------------------------

// Runs zeb with `args` in a private mount namespace whose /proc is an empty
// file system, as on a system without /proc. nullopt-like: exit_code -2
// when such a namespace cannot be had here.
RunResult ZebWithoutProc(const std::vector<std::string>& args, const fs::path& dir) {
  const fs::path out = dir / "noproc.out";
  const fs::path err = dir / "noproc.err";
  constexpr int kUnavailable = 99;
  Child jail([&](ChildPipe&) -> int {
    if (!EnterPrivateMountNamespace()) return kUnavailable;
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return kUnavailable;
    const RunResult r = Zeb(args);
    std::ofstream(out, std::ios::binary) << r.out;
    std::ofstream(err, std::ios::binary) << r.err;
    return r.exit_code == kUnavailable ? kUnavailable + 1 : r.exit_code;
  });
  RunResult result;
  result.exit_code = jail.Join();
  if (result.exit_code == kUnavailable) {
    result.exit_code = -2;
    return result;
  }
  const Bytes o = ReadFile(out);
  const Bytes e = ReadFile(err);
  result.out.assign(o.begin(), o.end());
  result.err.assign(e.begin(), e.end());
  fs::remove(out);
  fs::remove(err);
  return result;
}

TEST(ZebWhoAndLocks, BadInputIsOneLineAnExitCodeAndNothingWritten) {
  REQUIRE_ZEB();
  Board board;
  const fs::path root = board.Root();
  fs::create_directories(root / "stray");
  // A second board whose files cannot be read: its system record is cut
  // short (and later its MWORK cannot be listed).
  Board broken;
  WriteFile(broken.Root() / "node1" / "SYSDAT1.DAT", Bytes(10, 0));
  // A third whose WHOSON.DAT is missing.
  Board bare;
  fs::remove(bare.Mwork("WHOSON.DAT"));
  const auto before = Snapshot(root);
  const auto broken_before = Snapshot(broken.Root());
  const auto bare_before = Snapshot(bare.Root());

  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"who", (root / "missing").string()}, 3, "no such node directory"},
      {{"locks", (root / "stray").string()}, 3, "not a node directory"},
      {{"who", bare.Node(1)}, 4, "has no MWORK\\WHOSON.DAT"},
      {{"who", broken.Node(2)}, 3, "has no record 1"},
      {{"locks", broken.Node(2)}, 3, "has no record 1"},
      {{"who", board.Node(1), "extra"}, 2, "unexpected argument"},
      {{"locks", board.Node(1), "--watch"}, 2, "must be a terminal"},  // standard input is not one here
      {{"locks", board.Node(1), "--watch", "--json"}, 2, "does not go with --json"},
  };
  for (const Case& c : cases) {
    std::string what = "zeb";
    for (const std::string& a : c.args) what += " " + a;
    const RunResult r = Zeb(c.args);
    EXPECT_EQ(r.exit_code, c.code) << what << "\n" << Describe(r);
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << what << "\n" << r.err;
  }

  EXPECT_EQ(Snapshot(root), before);
  EXPECT_EQ(Snapshot(broken.Root()), broken_before);
  EXPECT_EQ(Snapshot(bare.Root()), bare_before);

  // An MWORK that cannot be listed (a file in its place): the board's files
  // cannot be found.
  const fs::path mwork = board.Root() / "node1" / "MWORK";
  fs::rename(mwork, board.Root() / "node1" / "MWORK.aside");
  WriteFile(mwork, Bytes{'x'});
  const auto unlisted = Snapshot(root);
  const RunResult r = Zeb({"locks", board.Node(1)});
  EXPECT_EQ(r.exit_code, 7) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot read the directory " + mwork.string()), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(Snapshot(root), unlisted);
}

// The sanitizers' runtime reads /proc itself, in zeb as in this program
// (built alike), and cannot run without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(ZebLocks, WithoutProcTheLockTableCannotBeRead) {
  REQUIRE_ZEB();
  if (kSanitized) GTEST_SKIP() << "a sanitized zeb cannot run without /proc (its runtime reads it)";
  Board board;
  TempDir scratch("zeb-noproc");
  const auto before = Snapshot(board.Root());
  const RunResult r = ZebWithoutProc({"locks", board.Node(1)}, scratch.path());
  if (r.exit_code == -2) GTEST_SKIP() << "no private mount namespace can be had here to hide /proc";
  EXPECT_EQ(r.exit_code, 7) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zeb locks: cannot read the system's lock table: no such file or directory (Linux keeps it in "
            "/proc/locks: is /proc mounted?)\n");
  EXPECT_EQ(Snapshot(board.Root()), before);
}

}  // namespace
}  // namespace zeb::test
