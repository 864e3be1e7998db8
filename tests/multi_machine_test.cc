// A board spread over two machines: node processes that reach the same
// board files through two clients of one network file system, each through
// the drive letter S: mapped to its own client's mount (ZEB_DRIVE_S), as
// the DOS nodes of each machine map their drive.
//
// The mounts come from the environment, as the GlusterFS stage of
// scripts/test.sh sets them up (private server, two FUSE clients):
//   ZEB_MOUNT_A, ZEB_MOUNT_B                two clients mounted so that they
//                                           stay coherent (direct-io-mode,
//                                           db-workload volume options,
//                                           client.strict-locks on)
//   ZEB_CACHED_MOUNT_A, ZEB_CACHED_MOUNT_B  two default (cached) clients of
//                                           the same volume
//   ZEB_CUT_LINK_A, ZEB_RESTORE_LINK_A      shell commands that cut and
//                                           restore mount A's link to the
//                                           server, for longer than the
//                                           volume's timeouts
//   ZEB_STRICT_LOCKS                        the volume's client.strict-locks
//                                           ("on" or "off")
// A test whose mounts are not given is skipped, saying which; the stage
// runs this program and fails when anything is skipped.
//
// Everything here waits for real: on the network file system itself, and
// in the cut tests for the server to drop the cut-off client (the volume's
// server.tcp-user-timeout, a few seconds) and for the client to come back.
// No test sleeps a fixed time; each polls for what it waits for.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zebapi.h>

#include "support/internals.h"

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/instrumented_platform.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kDrive[] = "ZEB_DRIVE_S";
constexpr int kUsers = 4;
constexpr int kConferences = 2;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct Mounts {
  fs::path a;
  fs::path b;
};

std::optional<Mounts> MountsFrom(const char* a, const char* b) {
  const std::string path_a = Env(a);
  const std::string path_b = Env(b);
  if (path_a.empty() || path_b.empty()) return std::nullopt;
  return Mounts{path_a, path_b};
}

#define REQUIRE_MOUNTS(var, a, b)                              \
  const std::optional<Mounts> var = MountsFrom(a, b);          \
  if (!var)                                                    \
  GTEST_SKIP() << a " and " b                                  \
                    " name no mounts (the GlusterFS stage of " \
                    "scripts/test.sh sets them)"

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

template <typename T>
T RecordAt(const Bytes& file, int32_t n) {
  T record{};
  const std::size_t at = static_cast<std::size_t>(n - 1) * sizeof(T);
  if (file.size() >= at + sizeof(T)) std::memcpy(&record, file.data() + at, sizeof(T));
  return record;
}

struct Counter {
  int32_t value;
  unsigned char rest[1020];
};

std::string UserName(int u) { return "USER NUMBER " + std::to_string(u); }
int32_t FirstPosted(int u) { return 1000 * u; }

// What node `node` does in round i, so that the test can replay it.
int PostFrom(int node, int i) { return (node + i) % kUsers + 1; }
int PostTo(int node, int i) { return (node * 3 + i * 7) % kUsers + 1; }
int PostConference(int i) { return i % kConferences + 1; }
std::string InsertedName(int node, int i) {
  std::string tail;
  unsigned x = static_cast<unsigned>(node * 7919 + i * 104729);
  for (int k = 0; k < 4; ++k) {
    x = x * 1103515245u + 12345u;
    tail += static_cast<char>('A' + (x >> 16) % 26);
  }
  return "N" + std::to_string(node) + "X" + std::to_string(i) + " " + tail;
}
std::string RenamedName(int node, int i) { return "R" + std::to_string(node) + "X" + std::to_string(i); }
bool Renames(int i) { return i % 5 == 4; }  // round i renames round i - 1's name
bool RunsRankit(int i) { return i % 10 == 3; }
int16_t RankitLevel(int node, int i) { return static_cast<int16_t>(node * 1000 + i); }
std::string LogLine(int node, int i) { return "LINE " + std::to_string(node) + " " + std::to_string(i); }
uint8_t ChatByte(int sender, long seq) { return static_cast<uint8_t>((seq * 7 + sender * 31) % 256); }
constexpr int kChatPerRound = 3;
int Partner(int node) { return node % 2 == 1 ? node + 1 : node - 1; }

// A board on the volume, made through mount A. Node n's main directory is
// nN; each process reaches the board as S:\NAME on its own mount.
class SharedBoard {
 public:
  // `indexed`: the users' names entered in complete index tables (four
  // megabytes each); without, the index files are left for the library to
  // create empty.
  SharedBoard(const Mounts& mounts, const std::string& tag, int nodes, bool indexed = true)
      : mounts_(mounts), nodes_(nodes) {
    static int made = 0;
    name_ = "mm" + std::to_string(::getpid()) + tag + std::to_string(++made);
    fs::remove_all(mounts_.a / name_);
    fs::create_directories(Host(mounts_.a, 1) / "MWORK");
    SYSDAT1DATA system{};
    system.TotalNodes = static_cast<int16_t>(nodes);
    WriteAll(Host(mounts_.a, 1) / "SYSDAT1.DAT", &system, sizeof system);
    for (int n = 1; n <= nodes; ++n) {
      fs::create_directories(Host(mounts_.a, n) / "NWORK");
      SYSDAT2DATA link{};
      ZebStoreText(link.Node1sMainDirectory, sizeof link.Node1sMainDirectory, (NodeDos(1) + "\\").c_str());
      WriteAll(Host(mounts_.a, n) / "SYSDAT2.DAT", &link, sizeof link);
      DOORSTMPDATA door{};
      door.UserRecordNumber = (n - 1) % kUsers + 1;
      WriteAll(Host(mounts_.a, n) / "NWORK" / "DOORS.TMP", &door, sizeof door);
    }
    std::vector<USERSDATA> users(kUsers);
    for (int u = 1; u <= kUsers; ++u) {
      ZebStoreText(users[u - 1].Name, sizeof users[u - 1].Name, UserName(u).c_str());
      users[u - 1].SecurityLevel = static_cast<int16_t>(u);
      users[u - 1].NumberOfMessagesPosted = FirstPosted(u);
    }
    WriteAll(Mwork("USERS.DAT"), users.data(), users.size() * sizeof(USERSDATA));
    const std::vector<USERSSUPMESSAGES> spm(kUsers * kConferences);
    WriteAll(Mwork("USERS.SPM"), spm.data(), spm.size() * sizeof(USERSSUPMESSAGES));
    const std::vector<MCONFDATA> conferences(kConferences);
    WriteAll(Mwork("MCONF.DAT"), conferences.data(), conferences.size() * sizeof(MCONFDATA));
    const std::vector<WHOSONDATA> whoson(static_cast<std::size_t>(nodes));
    WriteAll(Mwork("WHOSON.DAT"), whoson.data(), whoson.size() * sizeof(WHOSONDATA));
    const Counter zero{};
    WriteAll(Mwork("COUNT.DAT"), &zero, sizeof zero);
    WriteAll(Mwork("LOG.TXT"), "", 0);
    if (!indexed) return;
    // The users' names into the index, through the library and mount A.
    ::setenv(kDrive, mounts_.a.c_str(), 1);
    SetDirectory(ZebNodesMainDirectory, NodeDos(1));
    SetDirectory(ZebNode1sMainDirectory, NodeDos(1));
    ZebInitialize();
    for (int u = 1; u <= kUsers; ++u) ok_ = ZebUsers_Idx.Insert(UserName(u).c_str(), u) != 0 && ok_;
    ZebAlias_Idx.Users_Idx.ClearIt();
    ok_ = ZebAlias_Idx.Users_Idx.Write(kZebIndexSlots) && ok_;
    CloseLibraryFiles();
  }
  ~SharedBoard() {
    std::error_code ignored;
    fs::remove_all(mounts_.a / name_, ignored);
  }

  bool ok() const { return ok_; }
  const Mounts& mounts() const { return mounts_; }
  // Node n's main directory as DOS programs name it, and as a host path
  // through a mount.
  std::string NodeDos(int n) const { return "S:\\" + name_ + "\\n" + std::to_string(n); }
  std::string MworkDos(const std::string& file) const { return NodeDos(1) + "\\MWORK\\" + file; }
  fs::path Host(const fs::path& mount, int n) const { return mount / name_ / ("n" + std::to_string(n)); }
  fs::path Mwork(const std::string& file) const { return Host(mounts_.a, 1) / "MWORK" / file; }
  // The mount that node n uses: odd nodes A, even nodes B.
  const fs::path& MountOf(int n) const { return n % 2 == 1 ? mounts_.a : mounts_.b; }

  static void CloseLibraryFiles() {
    ZebUsers_Dat.Close();
    ZebUsers_Spm.Close();
    ZebUsers_Spf.Close();
    ZebUsers_Idx.Close();
    ZebAlias_Idx.Close();
    ZebWhoson_Dat.Close();
  }

 private:
  Mounts mounts_;
  int nodes_;
  std::string name_;
  bool ok_ = true;
};

// Exit codes of the node bodies.
enum NodeExit {
  kNodeDone = 0,
  kCounterFailed = 2,
  kInsertFailed = 3,
  kReplaceFailed = 4,
  kAppendFailed = 5,
  kChatOutOfOrder = 6,
  kChatMissing = 7,
  kRankitFailed = 8,
  kRetried = 9,
  kStartFailed = 10,
};

// Starts the library in a node process: drive S: is this node's mount.
void StartNode(const std::string& mount, const std::string& node_dir, const std::string& node1_dir) {
  ::setenv(kDrive, mount.c_str(), 1);
  SetDirectory(ZebNodesMainDirectory, node_dir);
  SetDirectory(ZebNode1sMainDirectory, node1_dir);
  ZebInitialize();
}

// One node of the workload. Arguments: mount, node directory, node 1's
// directory, node number, rounds, "full" or "counters", rankit's path.
// Each round: the locked counter of COUNT.DAT plus one, a post; with
// "full" also an index entry (every fifth round a rename instead), a line
// appended to LOG.TXT, chat characters to the partner node, and now and
// then a rankit run for the node's door user.
ZEB_CHILD_BODY(WorkloadNode) {
  const int node = std::stoi(args[3]);
  const int rounds = std::stoi(args[4]);
  const bool full = args[5] == "full";
  ScopedDelayCounter delays(&ShortPause);
  StartNode(args[0], args[1], args[2]);
  DATAFILE<Counter> counter;
  counter.Open((args[2] + "\\MWORK\\COUNT.DAT").c_str());
  ZebWhoson_Dat.Open();
  const int partner = Partner(node);
  long sent = 0;
  long received = 0;
  auto receive = [&]() -> int {
    for (int16_t ch; (ch = ZebWhoson_Dat.getch(static_cast<int16_t>(node))) >= 0;) {
      if (ch != ChatByte(partner, received)) return kChatOutOfOrder;
      ++received;
    }
    return kNodeDone;
  };
  for (int i = 0; i < rounds; ++i) {
    if (!counter.LockRecord(1) || !counter.Read(1)) return kCounterFailed;
    ++counter.Data.value;
    if (!counter.Write(1)) return kCounterFailed;
    counter.UnlockRecord(1);
    std::string from = UserName(PostFrom(node, i));
    from[0] = 'u';  // the lookup folds a to z
    ZebUpdateFromAndTo(from.c_str(), UserName(PostTo(node, i)).c_str(), static_cast<int16_t>(PostConference(i)));
    if (!full) continue;

    if (Renames(i)) {
      if (ZebUsers_Idx.Replace(InsertedName(node, i - 1).c_str(), RenamedName(node, i).c_str()) == 0) {
        return kReplaceFailed;
      }
    } else if (ZebUsers_Idx.Insert(InsertedName(node, i).c_str(), node) == 0) {
      return kInsertFailed;
    }
    std::FILE* log = fsopen((args[2] + "\\MWORK\\LOG.TXT").c_str(), "ab", kZebDenyNone);
    if (log == nullptr) return kAppendFailed;
    const bool appended = fsputs((LogLine(node, i) + "\r\n").c_str(), log) >= 0;
    std::fclose(log);
    if (!appended) return kAppendFailed;
    for (int k = 0; k < kChatPerRound;) {
      if (ZebWhoson_Dat.putch(static_cast<int16_t>(partner), ChatByte(node, sent))) {
        ++sent;
        ++k;
      } else if (const int r = receive(); r != kNodeDone) {
        return r;  // the partner's ring is full: take ours meanwhile
      }
    }
    if (const int r = receive(); r != kNodeDone) return r;
    if (RunsRankit(i)) {
      // The door's user is user ((node - 1) % 4) + 1, whom other nodes post
      // from and to meanwhile: rankit writes the whole record back.
      const RunResult run = zeb::test::Run({ZEB_RANKIT_PATH, args[1], std::to_string(RankitLevel(node, i))});
      if (run.exit_code != 0) {
        std::fprintf(stderr, "node %d: rankit ended with %d: %s%s\n", node, run.exit_code, run.out.c_str(),
                     run.err.c_str());
        return kRankitFailed;
      }
    }
  }
  if (full) {
    const long expected = static_cast<long>(rounds) * kChatPerRound;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
    while (received < expected && Clock::now() < give_up) {
      if (const int r = receive(); r != kNodeDone) return r;
      if (received < expected) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (received != expected) {
      std::fprintf(stderr, "node %d: %ld of %ld chat characters arrived\n", node, received, expected);
      return kChatMissing;
    }
  }
  counter.Close();
  SharedBoard::CloseLibraryFiles();
  return kNodeDone;
}

// What the files show after a workload, against what the nodes did.
struct Tally {
  long counter_expected = 0;
  long counter_got = 0;
  long posted_off = 0;   // sum over users of |posted - expected|
  long waiting_off = 0;  // the same over the waiting-message counters
  std::vector<std::string> problems;
};

Tally Check(const SharedBoard& board, int nodes, int rounds, bool full) {
  Tally t;
  t.counter_expected = static_cast<long>(nodes) * rounds;
  t.counter_got = RecordAt<Counter>(ReadAll(board.Mwork("COUNT.DAT")), 1).value;
  std::map<int, long> posted;
  std::map<std::pair<int, int>, long> waiting;
  for (int n = 1; n <= nodes; ++n) {
    for (int i = 0; i < rounds; ++i) {
      ++posted[PostFrom(n, i)];
      ++waiting[{PostTo(n, i), PostConference(i)}];
    }
  }
  const Bytes users = ReadAll(board.Mwork("USERS.DAT"));
  const Bytes spm = ReadAll(board.Mwork("USERS.SPM"));
  for (int u = 1; u <= kUsers; ++u) {
    const USERSDATA user = RecordAt<USERSDATA>(users, u);
    t.posted_off += std::labs(user.NumberOfMessagesPosted - (FirstPosted(u) + posted[u]));
    if (std::string(user.Name, strnlen(user.Name, sizeof user.Name)) != UserName(u)) {
      t.problems.push_back(UserName(u) + "'s record is torn");
    }
    for (int c = 1; c <= kConferences; ++c) {
      const USERSSUPMESSAGES s = RecordAt<USERSSUPMESSAGES>(spm, (u - 1) * kConferences + c);
      t.waiting_off += std::labs(s.WaitingMessageCounter - waiting[{u, c}]);
    }
  }
  if (!full) return t;

  // Levels: each door user's level is its first one or one its node set.
  for (int u = 1; u <= kUsers; ++u) {
    std::set<int> allowed = {u};
    for (int n = 1; n <= nodes; ++n) {
      if ((n - 1) % kUsers + 1 != u) continue;
      for (int i = 0; i < rounds; ++i) {
        if (RunsRankit(i)) allowed.insert(RankitLevel(n, i));
      }
    }
    const int level = RecordAt<USERSDATA>(users, u).SecurityLevel;
    if (allowed.count(level) == 0) t.problems.push_back(UserName(u) + " has level " + std::to_string(level));
  }
  // The index: every name in it once, every renamed one gone.
  std::map<std::string, int> in_index;
  const Bytes index = ReadAll(board.Mwork("USERS.IDX"));
  for (std::size_t at = 0; at + sizeof(USERSINDEX) <= index.size(); at += sizeof(USERSINDEX)) {
    const char* field = reinterpret_cast<const char*>(index.data() + at);
    if (field[0] != '\0') ++in_index[std::string(field, strnlen(field, 61))];
  }
  std::set<std::string> expected_names;
  for (int u = 1; u <= kUsers; ++u) expected_names.insert(UserName(u));
  for (int n = 1; n <= nodes; ++n) {
    for (int i = 0; i < rounds; ++i) {
      if (Renames(i)) {
        expected_names.erase(InsertedName(n, i - 1));
        expected_names.insert(RenamedName(n, i));
      } else {
        expected_names.insert(InsertedName(n, i));
      }
    }
  }
  for (const std::string& name : expected_names) {
    if (in_index[name] != 1)
      t.problems.push_back(name + " is in USERS.IDX " + std::to_string(in_index[name]) + " times");
  }
  long entries = 0;
  for (const auto& [name, count] : in_index) entries += count;
  if (entries != static_cast<long>(expected_names.size())) {
    t.problems.push_back("USERS.IDX holds " + std::to_string(entries) + " entries, expected " +
                         std::to_string(expected_names.size()));
  }
  // The log: every line once, whole.
  const Bytes log = ReadAll(board.Mwork("LOG.TXT"));
  std::map<std::string, int> lines;
  std::istringstream text(std::string(log.begin(), log.end()));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++lines[line];
  }
  for (int n = 1; n <= nodes; ++n) {
    for (int i = 0; i < rounds; ++i) {
      if (lines[LogLine(n, i)] != 1) {
        t.problems.push_back(LogLine(n, i) + " is in LOG.TXT " + std::to_string(lines[LogLine(n, i)]) + " times");
      }
    }
  }
  if (lines.size() != static_cast<std::size_t>(nodes * rounds)) {
    t.problems.push_back("LOG.TXT holds " + std::to_string(lines.size()) + " distinct lines");
  }
  // Chat: every ring is empty after the drain.
  const Bytes whoson = ReadAll(board.Mwork("WHOSON.DAT"));
  for (int n = 1; n <= nodes; ++n) {
    const WHOSONDATA w = RecordAt<WHOSONDATA>(whoson, n);
    if (w.Head != w.Tail) t.problems.push_back("node " + std::to_string(n) + "'s chat ring is not empty");
  }
  return t;
}

std::string Describe(const Tally& t) {
  std::ostringstream out;
  out << "counter " << t.counter_got << " of " << t.counter_expected << ", posted counts off by " << t.posted_off
      << ", waiting-message counters off by " << t.waiting_off;
  return out.str();
}

// Runs `nodes` workload nodes at once on a new board of the two mounts, odd
// ones through mount A, even ones through mount B, each for `rounds`
// rounds; every node must finish. The tally of the board goes to *t and is
// printed after `label`.
void RunWorkload(const Mounts& mounts, const char* tag, const char* label, int nodes, int rounds, bool full, Tally* t) {
  SharedBoard board(mounts, tag, nodes);
  ASSERT_TRUE(board.ok());
  std::vector<std::unique_ptr<Child>> children;
  for (int n = 1; n <= nodes; ++n) {
    children.push_back(std::make_unique<Child>(
        "WorkloadNode", ChildArgs{board.MountOf(n).string(), board.NodeDos(n), board.NodeDos(1), std::to_string(n),
                                  std::to_string(rounds), full ? "full" : "counters"}));
  }
  std::vector<int> exits;
  for (auto& child : children) exits.push_back(child->Join());
  *t = Check(board, nodes, rounds, full);
  EXPECT_EQ(exits, std::vector<int>(nodes, kNodeDone));
  std::printf("%s: %s\n", label, Describe(*t).c_str());
}

// rankit, ZebUpdateFromAndTo, the index's Insert and Replace, chat and text
// appends from four nodes on two machines at once: nothing is lost, counts
// are exact.
TEST(MultiMachine, NodesOnTwoMountsAtOnceLoseNoUpdate) {
  REQUIRE_MOUNTS(mounts, "ZEB_MOUNT_A", "ZEB_MOUNT_B");
  Tally t;
  ASSERT_NO_FATAL_FAILURE(
      RunWorkload(*mounts, "w", "two coherent mounts", /*nodes=*/4, /*rounds=*/60, /*full=*/true, &t));
  EXPECT_EQ(t.counter_got, t.counter_expected);
  EXPECT_EQ(t.posted_off, 0);
  EXPECT_EQ(t.waiting_off, 0);
  for (const std::string& p : t.problems) ADD_FAILURE() << p;
}

// The same counters on two default (cached) mounts of the same volume:
// each client reads its own cached copy under the lock and writes back a
// stale value. This is what the test above would catch.
TEST(MultiMachine, TheSameCountersOnCachedMountsLoseUpdates) {
  REQUIRE_MOUNTS(mounts, "ZEB_CACHED_MOUNT_A", "ZEB_CACHED_MOUNT_B");
  Tally t;
  ASSERT_NO_FATAL_FAILURE(
      RunWorkload(*mounts, "c", "two cached mounts", /*nodes=*/4, /*rounds=*/200, /*full=*/false, &t));
  EXPECT_LT(t.counter_got, t.counter_expected) << "cached mounts kept every update: the test has lost its teeth";
}

// Eight nodes that start together, four on each machine: ZebInitialize
// opens the same files at the same moment everywhere, and the sharing
// gate of each file is a round trip to the server away. No open may be
// refused as busy (which costs a node a one-second retry) because the gate
// was taken by another node's open for longer than a local gate lasts.
// (Two nodes reading SYSDAT1.DAT's record at the same instant still make
// one of them wait a second, as DOS nodes do; that is counted apart.)
// Counts them while installed, for its lifetime.
class GateWatch {
 public:
  unsigned opens_refused = 0;
  unsigned locks_refused = 0;
  GateWatch() {
    platform_.SetAfter([this](const PlatformCall& call) {
      if (call.result != Error::kBusy) return;
      if (call.kind == Call::kOpen) ++opens_refused;
      if (call.kind == Call::kLock) ++locks_refused;
    });
  }

 private:
  InstalledPlatform platform_;
};

ZEB_CHILD_BODY(StartingNode) {
  ScopedDelayCounter delays;
  GateWatch watch;
  pipe.Signal();
  if (!pipe.Wait()) return kStartFailed;
  StartNode(args[0], args[1], args[2]);
  if (ZebUsers_Dat.Users_Dat.OpenCloseFlag != 1 || ZebUsers_Idx.Users_Idx.OpenCloseFlag != 1) return kStartFailed;
  SharedBoard::CloseLibraryFiles();
  if (watch.opens_refused != 0 || watch.locks_refused != 0) {
    std::fprintf(stderr, "a starting node: %u opens refused busy, %u record locks refused\n", watch.opens_refused,
                 watch.locks_refused);
  }
  return watch.opens_refused == 0 ? kNodeDone : kRetried;
}

TEST(MultiMachine, EightNodesStartingTogetherAreNeverSentIntoTheRetry) {
  REQUIRE_MOUNTS(mounts, "ZEB_MOUNT_A", "ZEB_MOUNT_B");
  constexpr int kNodes = 8;
  SharedBoard board(*mounts, "s", kNodes);
  ASSERT_TRUE(board.ok());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Child>> children;
    for (int n = 1; n <= kNodes; ++n) {
      children.push_back(std::make_unique<Child>(
          "StartingNode", ChildArgs{board.MountOf(n).string(), board.NodeDos(n), board.NodeDos(1)}));
    }
    for (auto& child : children) ASSERT_TRUE(child->WaitReady());
    for (auto& child : children) child->Release();
    for (auto& child : children) EXPECT_EQ(child->Join(), kNodeDone);
  }
}

// The library's mount check tells the coherent mounts from the cached ones.
TEST(MultiMachine, TheMountCheckNamesWhatACachedMountLacks) {
  REQUIRE_MOUNTS(safe, "ZEB_MOUNT_A", "ZEB_MOUNT_B");
  ZebMountWarning warnings[8];
  for (const fs::path& mount : {safe->a, safe->b}) {
    const int16_t found = ZebCheckMount(mount.c_str(), warnings, 8);
    EXPECT_EQ(found, 0) << mount << (found > 0 ? std::string(": ") + warnings[0].Text : "");
  }
  REQUIRE_MOUNTS(cached, "ZEB_CACHED_MOUNT_A", "ZEB_CACHED_MOUNT_B");
  ASSERT_GE(ZebCheckMount(cached->a.c_str(), warnings, 8), 1);
  EXPECT_STREQ(warnings[0].Option, "direct-io-mode");
  EXPECT_STREQ(warnings[0].FileSystem, "fuse.glusterfs");
  EXPECT_EQ(fs::path(warnings[0].MountPoint), fs::canonical(cached->a));
}

// zeb check says the same about a board on each kind of mount, naming the
// setting; the board's incomplete index tables (none were made, so that
// the check does not read 131,042 slots over the network) are reported
// on both.
TEST(MultiMachine, ZebCheckWarnsOfABoardOnACachedMountOnly) {
#ifndef ZEB_CLI_PATH
  GTEST_SKIP() << "the zeb command is not built (ZEB_BUILD_TOOLS)";
#else
  REQUIRE_MOUNTS(safe, "ZEB_MOUNT_A", "ZEB_MOUNT_B");
  REQUIRE_MOUNTS(cached, "ZEB_CACHED_MOUNT_A", "ZEB_CACHED_MOUNT_B");
  for (const Mounts* mounts : {&*safe, &*cached}) {
    const bool is_cached = mounts == &*cached;
    SCOPED_TRACE(is_cached ? "cached" : "coherent");
    SharedBoard board(*mounts, "z", 2, false);
    const RunResult run = zeb::test::Run({ZEB_CLI_PATH, "check", board.NodeDos(2), "--json"},
                                         {std::string(kDrive) + "=" + mounts->b.string()});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.out.find("\"incomplete-table\""), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\"unsafe-mount\"") != std::string::npos, is_cached) << run.out;
    EXPECT_EQ(run.out.find("direct-io-mode=enable") != std::string::npos, is_cached) << run.out;
  }
#endif
}

// And it names a volume without client.strict-locks (read from what the
// client was mounted with).
TEST(MultiMachine, TheMountCheckNamesAVolumeWithoutStrictLocks) {
  REQUIRE_MOUNTS(mounts, "ZEB_MOUNT_A", "ZEB_MOUNT_B");
  if (Env("ZEB_STRICT_LOCKS") != "off") GTEST_SKIP() << "the volume's client.strict-locks is not off";
  ZebMountWarning warnings[8];
  const int16_t found = ZebCheckMount(mounts->a.c_str(), warnings, 8);
  ASSERT_EQ(found, 1);
  EXPECT_STREQ(warnings[0].Option, "client.strict-locks");
}

// ---------------------------------------------------------------------------
// A cut link

// Runs a shell command of the stage's (cut or restore a link).
bool Shell(const std::string& command) { return !command.empty() && std::system(command.c_str()) == 0; }

// Waits until `path` can be looked up again (a client that has reconnected).
bool WaitUntilReachable(const fs::path& path, std::chrono::seconds limit) {
  const Clock::time_point give_up = Clock::now() + limit;
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The holder on mount A: it locks and reads the counter, and a second file
// (its "other" object) holding nothing, then waits while the test cuts its
// link, lets another machine update the counter and restores the link.
// Then it tries to write its stale value. Arguments: mount, node 1's
// directory, "touch" to read the counter once while the link is cut (and
// so meet the cut), "idle" not to. The exit code's bits:
//   1  the stale write went through (a lost update)
//   2  a read inside the lost hold went through
//   4  after UnlockRecord, the counter could not be read
//   8  the other object could not be read after the cut
//  16  setting up failed
ZEB_CHILD_BODY(CutOffHolder) {
  ::setenv(kDrive, args[0].c_str(), 1);
  ScopedDelayCounter delays([](unsigned, unsigned) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  ZebCheckForShareExe();
  DATAFILE<Counter> counter;
  DATAFILE<Counter> other;
  counter.Open((args[1] + "\\MWORK\\COUNT.DAT").c_str());
  other.Open((args[1] + "\\MWORK\\OTHER.DAT").c_str());
  if (counter.OpenCloseFlag != 1 || other.OpenCloseFlag != 1 || !other.Read(1)) return 16;
  if (!counter.LockRecord(1) || !counter.Read(1)) return 16;
  const int32_t seen = counter.Data.value;
  pipe.Signal();                // holding
  if (!pipe.Wait()) return 16;  // the link is cut
  if (args[2] == "touch") {
    Counter scratch{};
    std::memcpy(&scratch, &counter.Data, sizeof scratch);
    static_cast<void>(counter.Read(1));  // fails once the client gives up on the server
    std::memcpy(&counter.Data, &scratch, sizeof scratch);
    pipe.Signal();
    if (!pipe.Wait()) return 16;
  }
  // The link is back, and the other machine has written the counter.
  int result = 0;
  counter.Data.value = seen + 100;
  if (counter.Write(1)) result |= 1;
  if (counter.Read(1)) result |= 2;
  counter.UnlockRecord(1);
  if (!counter.Read(1)) result |= 4;
  if (!other.Read(1)) result |= 8;
  std::fprintf(stderr, "cut-off holder: saw %d, now reads %d\n", seen, counter.Data.value);
  return result;
}

struct CutOutcome {
  int holder_exit = -1;
  int32_t counter = 0;         // what the file holds at the end
  double seconds_to_lock = 0;  // until the other machine got the record
};

CutOutcome CutWhileHolding(const Mounts& mounts, const std::string& how) {
  CutOutcome outcome;
  SharedBoard board(mounts, "k", 2);
  const Counter start{41, {}};
  WriteAll(board.Mwork("COUNT.DAT"), &start, sizeof start);
  WriteAll(board.Mwork("OTHER.DAT"), &start, sizeof start);
  Child holder("CutOffHolder", {mounts.a.string(), board.NodeDos(1), how});
  if (!holder.WaitReady()) return outcome;
  const std::string cut = Env("ZEB_CUT_LINK_A");
  const std::string restore = Env("ZEB_RESTORE_LINK_A");
  EXPECT_TRUE(Shell(cut)) << cut;
  if (how == "touch") {
    holder.Release();
    EXPECT_TRUE(holder.WaitReady(120000));  // its read has failed: the client saw the cut
  }
  // Mount B: the record is locked until the server drops the cut-off
  // client; then one update.
  ::setenv(kDrive, mounts.b.c_str(), 1);
  {
    const Clock::time_point began = Clock::now();
    ScopedDelayCounter delays([](unsigned, unsigned) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    ZebCheckForShareExe();
    DATAFILE<Counter> counter;
    counter.Open((board.NodeDos(1) + "\\MWORK\\COUNT.DAT").c_str());
    // Sixty refusals are six seconds here; the server may take longer.
    bool locked = false;
    while (!(locked = counter.LockRecord(1)) && Clock::now() < began + std::chrono::seconds(120)) {
    }
    EXPECT_TRUE(locked);
    outcome.seconds_to_lock = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_TRUE(counter.Read(1));
    EXPECT_EQ(counter.Data.value, 41);
    ++counter.Data.value;
    EXPECT_TRUE(counter.Write(1));
    counter.UnlockRecord(1);
  }
  EXPECT_TRUE(Shell(restore)) << restore;
  EXPECT_TRUE(WaitUntilReachable(board.Host(mounts.a, 1), std::chrono::seconds(60)));
  holder.Release();
  outcome.holder_exit = holder.Join();
  outcome.counter = RecordAt<Counter>(ReadAll(board.Host(mounts.b, 1) / "MWORK" / "COUNT.DAT"), 1).value;
  std::printf(
      "cut (%s, strict locks %s): the other machine got the record after %.1f s; holder exit %d; "
      "counter %d\n",
      how.c_str(), Env("ZEB_STRICT_LOCKS").c_str(), outcome.seconds_to_lock, outcome.holder_exit, outcome.counter);
  return outcome;
}

#define REQUIRE_CUT(var, strict)                                                               \
  REQUIRE_MOUNTS(var, "ZEB_MOUNT_A", "ZEB_MOUNT_B");                                           \
  if (Env("ZEB_CUT_LINK_A").empty() || Env("ZEB_RESTORE_LINK_A").empty())                      \
    GTEST_SKIP() << "ZEB_CUT_LINK_A and ZEB_RESTORE_LINK_A give no way to cut mount A's link"; \
  if (Env("ZEB_STRICT_LOCKS") != strict) GTEST_SKIP() << "the volume's client.strict-locks is not " strict

// With client.strict-locks on, the file system reports the loss (EBADFD)
// on every call of the cut-off descriptor: the holder's stale write fails,
// so does a read inside the lost hold, the other machine's update stays;
// once the holder lets go, its objects work on fresh opens, including one
// that held nothing.
TEST(MultiMachineCut, WithStrictLocksACutOffHolderNeverOverwrites) {
  REQUIRE_CUT(mounts, "on");
  const CutOutcome outcome = CutWhileHolding(*mounts, "idle");
  EXPECT_EQ(outcome.holder_exit, 0);
  EXPECT_EQ(outcome.counter, 42);
}

// With strict locks off, a holder that used the file while its link was
// down has seen the loss (ENOTCONN) and keeps failing afterwards, though
// the client by then serves the descriptor again without the lock.
TEST(MultiMachineCut, WithoutStrictLocksAHolderThatMetTheCutNeverOverwrites) {
  REQUIRE_CUT(mounts, "off");
  const CutOutcome outcome = CutWhileHolding(*mounts, "touch");
  EXPECT_EQ(outcome.holder_exit, 0);
  EXPECT_EQ(outcome.counter, 42);
}

// With strict locks off, a holder that did nothing while its link was down
// is told nothing: the client reopens the descriptor without the lock and
// the stale write goes through, over the other machine's update. No client
// can prevent this; the volume must have client.strict-locks on. (Should
// this ever stop overwriting, docs/deployment.md needs a new look.)
TEST(MultiMachineCut, WithoutStrictLocksAnIdleHolderOverwritesUnawares) {
  REQUIRE_CUT(mounts, "off");
  const CutOutcome outcome = CutWhileHolding(*mounts, "idle");
  EXPECT_EQ(outcome.holder_exit & 1, 1) << "the stale write was refused";
  EXPECT_EQ(outcome.counter, 141);
}

}  // namespace
}  // namespace zeb::test
