// The zeb command on a board whose nodes are running: a rebuild of the
// indexes while other programs that keep them open search them and add
// users, a rebuild killed at every platform call, users added by several
// runs at once (and by one that waits at its prompt meanwhile), names that
// a stale index would send to the wrong user, and records or gates that
// another program keeps locked. The other nodes are real processes.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/file_checks.h"
#include "support/index_slots.h"
#include "support/instrumented_platform.h"
#include "support/lock_holder.h"
#include "support/tmux.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

#define REQUIRE_FAST_ZEB()                                                                                        \
  do {                                                                                                            \
    if (!kHaveZeb || kFastZeb.empty()) GTEST_SKIP() << "the zeb command (and its fast-retry build) is not built"; \
  } while (0)

enum Code { kOk = 0, kProblems = 1, kNotFound = 4, kConflict = 6, kIoFailure = 7 };

RunResult Zeb(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
  return RunZeb(program, args, input);
}

std::string S(const fs::path& p) { return p.string(); }

// A file in a node directory given as a host path.
std::string InNode(const std::string& node, const std::string& name) { return S(fs::path(node) / name); }

std::vector<std::string> ChangedFiles(const std::map<std::string, Bytes>& before,
                                      const std::map<std::string, Bytes>& after) {
  std::vector<std::string> changed;
  for (const auto& [name, bytes] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != bytes) changed.push_back(name);
  }
  for (const auto& [name, bytes] : before) {
    if (after.count(name) == 0) changed.push_back(name + " (gone)");
  }
  return changed;
}

std::string UserName(int n) { return "User " + std::to_string(n); }
std::string UserAlias(int n) { return "Alias " + std::to_string(n); }

USERSDATA Record(const std::string& name, const std::string& alias = "") {
  USERSDATA record{};
  std::memcpy(record.Name, name.data(), std::min(name.size(), sizeof record.Name));
  std::memcpy(record.Alias, alias.data(), std::min(alias.size(), sizeof record.Alias));
  return record;
}

// A board made by the library in a TempDir: users "User 1".. with aliases
// "Alias 1"..; its files closed again. With `ghosts`, both indexes also
// hold entries of users that are not in USERS.DAT, one in the first slot
// of each of the first users' names and aliases, inserted before them (so
// that those users sit one slot further on): a rebuild drops the ghosts and
// moves those users back to their first slots.
class LiveBoard : public BoardDirectory {
 public:
  LiveBoard(int users, int ghosts) : BoardDirectory("zeb-live", "bbs") {
    char message[256];
    if (ZebCreateBoard(S(Root()).c_str(), 2, 1, message, sizeof message) != kZebBoardCreated) {
      throw std::runtime_error(message);
    }
    for (int g = 1; g <= ghosts; ++g) {
      const std::string prefix = "Ghost " + std::to_string(g) + "-";
      ZebUsers_Idx.Insert(NameWithHome(prefix, HomeSlot(UserName(g))).c_str(), 60000 + g);
      ZebAlias_Idx.Insert(NameWithHome(prefix, HomeSlot(UserAlias(g))).c_str(), 60000 + g);
    }
    for (int n = 1; n <= users; ++n) {
      const USERSDATA record = Record(UserName(n), UserAlias(n));
      if (ZebAddUser(&record, nullptr) != kZebAddDone) throw std::runtime_error("adding a user failed");
    }
    CloseSharedFiles();
  }
};

// The library's view of a board as a program that starts now gets it: the
// names among `names` that ZebLookUpUser does not find as their users (by
// name "User n" or "Alias n", or as given with their record numbers).
std::vector<std::string> NotFound(const std::string& node, const std::map<std::string, int>& names) {
  SetDirectory(ZebNodesMainDirectory, node);
  SetDirectory(ZebNode1sMainDirectory, node);
  ZebInitialize();
  std::vector<std::string> missing;
  for (const auto& [name, user] : names) {
    ZebUserLookup found{};
    if (ZebLookUpUser(name.c_str(), nullptr, &found) != kZebUserFound || found.User != user) missing.push_back(name);
  }
  CloseSharedFiles();
  return missing;
}

std::map<std::string, int> NamesOf(int users) {
  std::map<std::string, int> names;
  for (int n = 1; n <= users; ++n) {
    names[UserName(n)] = n;
    names[UserAlias(n)] = n;
  }
  return names;
}

// --- A rebuild while the nodes run -----------------------------------------------

constexpr int kLiveUsers = 40;

// A node that keeps both indexes open from ZebInitialize, as every program
// of the library does, and until the file STOP appears: looks up every
// user of the board it knows (counting the misses: a search that falls
// between the old table and the new one), and every fourth round adds a
// user of its own, which it expects to find from then on. Then writes the
// number of users it added to ADDED-<id> and exits with the number of
// misses (capped).
ZEB_CHILD_BODY(LiveNode) {
  const std::string node = args.at(0);
  const std::string id = args.at(1);
  SetDirectory(ZebNodesMainDirectory, node);
  SetDirectory(ZebNode1sMainDirectory, args.at(2));
  ZebInitialize();
  // The rebuild's table lock and gates make a search or add wait; here a
  // wait is a short pause, not a second.
  const ScopedDelayCounter delays(&ShortPause);
  const std::string stop = InNode(node, "STOP");
  std::map<std::string, int> known = NamesOf(kLiveUsers);
  int misses = 0;
  int added = 0;
  pipe.Signal();
  const auto add = [&] {
    const std::string name = "Node " + id + " User " + std::to_string(added + 1);
    const USERSDATA record = Record(name);
    ZebAddUserReport report{};
    if (ZebAddUser(&record, &report) != kZebAddDone) return false;
    ++added;
    known[name] = report.User;
    return true;
  };
  for (int round = 0; ZebFileExist(stop.c_str()) == 0; ++round) {
    for (const auto& [name, user] : known) {
      ZebUserLookup found{};
      if (ZebLookUpUser(name.c_str(), nullptr, &found) != kZebUserFound || found.User != user) ++misses;
    }
    if (round % 4 == 0 && !add()) return 200;
  }
  // One more user after the last rebuild, and a last look through the same
  // open files.
  if (!add()) return 200;
  for (const auto& [name, user] : known) {
    ZebUserLookup found{};
    if (ZebLookUpUser(name.c_str(), nullptr, &found) != kZebUserFound || found.User != user) ++misses;
  }
  const std::string count = std::to_string(added);
  WriteFile(InNode(node, "ADDED-" + id), Bytes(count.begin(), count.end()));
  return std::min(misses, 100);
}

TEST(ZebLiveBoard, ARebuildWhileNodesSearchAndAddLosesNoUserAndNoNodeSeesATableInBetween) {
  REQUIRE_FAST_ZEB();
  LiveBoard board(kLiveUsers, 30);
  constexpr int kNodes = 3;
  std::vector<std::unique_ptr<Child>> nodes;
  for (int i = 1; i <= kNodes; ++i) {
    nodes.push_back(std::make_unique<Child>("LiveNode", ChildArgs{board.Node(2), std::to_string(i), board.Node(1)}));
  }
  for (auto& node : nodes) ASSERT_TRUE(node->WaitReady());
  for (int run = 0; run < 5; ++run) {
    const RunResult r = Zeb(kFastZeb, {"reindex", board.Node(1)});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
  }
  WriteFile(fs::path(board.Node(2)) / "STOP", Bytes{});
  std::map<std::string, int> everyone = NamesOf(kLiveUsers);
  for (int i = 1; i <= kNodes; ++i) {
    EXPECT_EQ(nodes[i - 1]->Join(), 0) << "node " << i << " missed users (or could not add its own)";
    const Bytes count = ReadFile(fs::path(board.Node(2)) / ("ADDED-" + std::to_string(i)));
    const int added = std::stoi(std::string(count.begin(), count.end()));
    EXPECT_GE(added, 2) << "node " << i << " added its users while the rebuilds ran";
    for (int k = 1; k <= added; ++k) everyone["Node " + std::to_string(i) + " User " + std::to_string(k)] = 0;
  }
  // Record numbers of the nodes' users, from USERS.DAT itself.
  const Bytes users = ReadFile(board.Mwork("USERS.DAT"));
  for (std::size_t n = 1; n * layout::kUsersSize <= users.size(); ++n) {
    const std::string name = GetText(RecordOf(users, layout::kUsersSize, static_cast<int64_t>(n)), 0, 61);
    if (everyone.count(name) != 0 && everyone[name] == 0) everyone[name] = static_cast<int>(n);
  }
  // A program that starts now finds everyone, those added during and after
  // the rebuilds included, in the files the nodes kept open.
  EXPECT_EQ(NotFound(board.Node(1), everyone), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(board.Mwork("USERS.NEW")));
  EXPECT_FALSE(fs::exists(board.Mwork("ALIAS.NEW")));
  const RunResult check = Zeb(kZeb, {"check", board.Node(1)});
  EXPECT_EQ(check.exit_code, kOk) << Describe(check);
}

// --- A rebuild killed at every step --------------------------------------------

// Runs ZebRebuildIndexes on the board at args[0] and ends the process at
// once (no exit handler, no destructor: as a kill does) just before its
// platform call number args[1]; 0 runs it whole. Writes the number of
// calls it made to CALLS in the node directory.
ZEB_CHILD_BODY(RebuildKilledAt) {
  const std::string node = args.at(0);
  const unsigned kill_at = static_cast<unsigned>(std::atoi(args.at(1).c_str()));
  SetDirectory(ZebNodesMainDirectory, node);
  SetDirectory(ZebNode1sMainDirectory, node);
  ZebInitialize();
  InstalledPlatform platform;
  unsigned calls = 0;
  platform.SetBefore([&](const PlatformCall&) {
    if (++calls == kill_at) std::_Exit(137);
  });
  ZebRebuildReport report{};
  const bool rebuilt = ZebRebuildIndexes(&report);
  platform.SetBefore(nullptr);
  const std::string count = std::to_string(calls);
  WriteFile(InNode(node, "CALLS"), Bytes(count.begin(), count.end()));
  return rebuilt ? 0 : 1;
}

TEST(ZebLiveBoard, ARebuildKilledAtAnyStepLeavesWhatCheckReportsAndASecondRebuildRepairs) {
  REQUIRE_FAST_ZEB();
  constexpr int kUsers = 6;
  constexpr int kGhosts = 4;
  const std::map<std::string, int> names = NamesOf(kUsers);
  // The clean run: how many platform calls a rebuild makes, and the tables
  // it leaves. Every step gets a board of its own, made the same way.
  LiveBoard clean(kUsers, kGhosts);
  const Bytes old_names = ReadFile(clean.Mwork("USERS.IDX"));
  const Bytes old_aliases = ReadFile(clean.Mwork("ALIAS.IDX"));
  Child whole("RebuildKilledAt", {clean.Node(1), "0"});
  ASSERT_EQ(whole.Join(), 0);
  const Bytes count = ReadFile(fs::path(clean.Node(1)) / "CALLS");
  const int calls = std::stoi(std::string(count.begin(), count.end()));
  ASSERT_GT(calls, 20);
  const Bytes rebuilt_names = ReadFile(clean.Mwork("USERS.IDX"));
  const Bytes rebuilt_aliases = ReadFile(clean.Mwork("ALIAS.IDX"));
  ASSERT_NE(rebuilt_names, old_names) << "the ghosts make the rebuild change the tables";
  ASSERT_NE(rebuilt_aliases, old_aliases);

  // Every call is killed at. Under Wine, where each step starts several
  // Windows processes, only these, counted from the end of the run, whose
  // last 18 calls go from the first table lock to the gates let go:
  // USERS.IDX about to be written, USERS.IDX written and ALIAS.IDX's lock
  // about to be taken, ALIAS.IDX about to be written.
  std::vector<int> steps;
#ifdef _WIN32
  for (int from_end : {12, 10, 5}) steps.push_back(calls - from_end);
#else
  for (int kill_at = 1; kill_at <= calls; ++kill_at) steps.push_back(kill_at);
#endif
  int left_behind = 0;
  for (const int kill_at : steps) {
    SCOPED_TRACE("killed before call " + std::to_string(kill_at));
    LiveBoard board(kUsers, kGhosts);
    const std::string node = board.Node(1);
    Child killed("RebuildKilledAt", {node, std::to_string(kill_at)});
    ASSERT_EQ(killed.Join(), 137);

    const bool side_copy = fs::exists(board.Mwork("USERS.NEW")) || fs::exists(board.Mwork("ALIAS.NEW"));
    const Bytes names_now = ReadFile(board.Mwork("USERS.IDX"));
    const Bytes aliases_now = ReadFile(board.Mwork("ALIAS.IDX"));
    const bool whole_tables = (names_now == old_names || names_now == rebuilt_names) &&
                              (aliases_now == old_aliases || aliases_now == rebuilt_aliases);
    if (side_copy) {
      ++left_behind;
      const RunResult check = Zeb(kZeb, {"check", node, "--json"});
      EXPECT_EQ(check.exit_code, kProblems) << Describe(check);
      EXPECT_NE(check.out.find("\"interrupted-rebuild\""), std::string::npos) << check.out;
    } else {
      // Never a table that lacks users without a sign of it.
      EXPECT_TRUE(whole_tables) << "a table written in part, and no side copy to tell of it";
      EXPECT_EQ(NotFound(node, names), std::vector<std::string>{});
    }
    const RunResult again = Zeb(kZeb, {"reindex", node});
    ASSERT_EQ(again.exit_code, kOk) << Describe(again);
    EXPECT_EQ(ReadFile(board.Mwork("USERS.IDX")), rebuilt_names);
    EXPECT_EQ(ReadFile(board.Mwork("ALIAS.IDX")), rebuilt_aliases);
    EXPECT_FALSE(fs::exists(board.Mwork("USERS.NEW")));
    EXPECT_FALSE(fs::exists(board.Mwork("ALIAS.NEW")));
    EXPECT_EQ(NotFound(node, names), std::vector<std::string>{});
  }
  EXPECT_GT(left_behind, 0) << "some kills fall while a side copy is there";
  std::printf("[rebuild kills] %d of %d calls killed at, %d left a side copy that check reported\n",
              static_cast<int>(steps.size()), calls, left_behind);
}

// --- One name, one user ---------------------------------------------------------------

// One `zeb adduser` run, started when the test lets it go: its exit code.
ZEB_CHILD_BODY(AddUserRun) {
  pipe.Signal();
  if (!pipe.Wait()) return 99;
  const RunResult r = Zeb(args.at(0), {"adduser", args.at(1), args.at(2)});
  return r.exit_code;
}

TEST(ZebLiveBoard, EightRunsAddingOneNameAtOnceGiveOneUserAndSevenConflicts) {
  REQUIRE_FAST_ZEB();
  LiveBoard board(1, 0);
  // Runs that check the name before they hold anything race only in the
  // few milliseconds between their check and their index entry: one round
  // in about ten gives them two users, so the rounds are many.
#ifdef _WIN32
  constexpr int kRounds = 4;  // every run is a Windows process started under Wine
#else
  constexpr int kRounds = 12;
#endif
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "Racer " + std::to_string(round);
    std::vector<std::unique_ptr<Child>> runs;
    for (int i = 0; i < 8; ++i)
      runs.push_back(std::make_unique<Child>("AddUserRun", ChildArgs{kFastZeb, board.Node(1), name}));
    for (auto& run : runs) ASSERT_TRUE(run->WaitReady());
    for (auto& run : runs) run->Release();
    std::map<int, int> codes;
    for (auto& run : runs) ++codes[run->Join()];
    EXPECT_EQ(codes, (std::map<int, int>{{kOk, 1}, {kConflict, 7}}));
    const Bytes users = ReadFile(board.Mwork("USERS.DAT"));
    EXPECT_EQ(users.size(), static_cast<std::size_t>(1 + round) * layout::kUsersSize);
  }
  const RunResult check = Zeb(kZeb, {"check", board.Node(1)});
  EXPECT_EQ(check.exit_code, kOk) << Describe(check);
}

// --- A check while users are added ---------------------------------------------

// A node that adds users "Adder n" (alias "Added n") with ZebAddUser one
// after the other, as a loop of zeb adduser runs does, until the file STOP
// appears, and writes how many to ADDED. Each index write takes a moment
// longer than on an idle disk (a short sleep before it), so that a check
// running meanwhile meets adds half made: the record appended, its entries
// not yet in. Between two adds it holds nothing for a few milliseconds, as
// the start of the next zeb adduser would.
ZEB_CHILD_BODY(AddingNode) {
  const std::string node = args.at(0);
  SetDirectory(ZebNodesMainDirectory, node);
  SetDirectory(ZebNode1sMainDirectory, node);
  ZebInitialize();
  const ScopedDelayCounter delays(&ShortPause);
  InstalledPlatform slow;
  slow.SetBefore([](const PlatformCall& call) {
    if (call.kind == Call::kWriteAt && call.length == sizeof(USERSINDEX) - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::string stop = InNode(node, "STOP");
  pipe.Signal();
  int added = 0;
  while (ZebFileExist(stop.c_str()) == 0) {
    const USERSDATA record = Record("Adder " + std::to_string(added + 1), "Added " + std::to_string(added + 1));
    if (ZebAddUser(&record, nullptr) != kZebAddDone) return 1;
    ++added;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  const std::string count = std::to_string(added);
  WriteFile(InNode(node, "ADDED"), Bytes(count.begin(), count.end()));
  return 0;
}

TEST(ZebLiveBoard, CheckWhileAnotherProgramAddsUsersReportsNothingTheAddsAreAboutToMakeTrue) {
  REQUIRE_FAST_ZEB();
  LiveBoard board(5, 0);
  Child adder("AddingNode", {board.Node(1)});
  ASSERT_TRUE(adder.WaitReady());
  constexpr int kChecks = 20;
  int clean = 0;
  for (int i = 0; i < kChecks; ++i) {
    const RunResult r = Zeb(kFastZeb, {"check", board.Node(1)});
    if (r.exit_code == kOk) {
      ++clean;
    } else {
      ADD_FAILURE() << "check " << i << " while users were added: " << Describe(r);
    }
  }
  WriteFile(fs::path(board.Node(1)) / "STOP", Bytes{});
  ASSERT_EQ(adder.Join(), 0) << "the adding node failed to add a user";
  const Bytes count = ReadFile(fs::path(board.Node(1)) / "ADDED");
  const int added = std::stoi(std::string(count.begin(), count.end()));
  EXPECT_GE(added, kChecks) << "too few adds to overlap the checks";
  EXPECT_EQ(clean, kChecks);
  const RunResult after = Zeb(kZeb, {"check", board.Node(1)});
  EXPECT_EQ(after.exit_code, kOk) << Describe(after);
  EXPECT_NE(after.out.find(std::to_string(5 + added) + " users"), std::string::npos) << after.out;
}

// Waits (up to 10 s) until the terminal `tty` has echo off, as stty tells:
// a password prompt is then reading. The prompt turns echo off with the
// terminal's pending input flushed, so keys typed before that would be
// lost.
bool WaitForEchoOff(const std::string& tty) {
  for (int i = 0; i < 1000; ++i) {
    const RunResult r = Run({"stty", "-F", tty, "-a"});
    std::istringstream settings(r.out);
    for (std::string flag; settings >> flag;) {
      if (flag == "-echo") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A run that waits at its password prompt has passed the early check; the
// name taken meanwhile is caught under the gates.
TEST(ZebLiveBoard, ARunWaitingAtItsPromptMeetsTheNameTakenMeanwhile) {
  REQUIRE_FAST_ZEB();
  REQUIRE_TMUX();
  LiveBoard board(1, 0);
  Tmux tmux;
  const std::string pane = "add:0";
  ASSERT_TRUE(tmux.Start("add", 160, 20,
                         InPane("'" + kZeb + "' adduser '" + board.Node(1) + "' 'Same Name' --password-prompt")));
  ASSERT_TRUE(tmux.WaitFor(pane, "assword")) << tmux.Capture(pane);
  const RunResult other = Zeb(kZeb, {"adduser", board.Node(1), "same name"});
  ASSERT_EQ(other.exit_code, kOk) << Describe(other);
  // Each entry once its prompt reads (WaitForEchoOff).
  std::string tty = tmux.Run({"display-message", "-p", "-t", pane, "#{pane_tty}"}).out;
  tty.erase(tty.find_last_not_of("\r\n") + 1);
  for (const char* prompt : {"assword", "again"}) {
    ASSERT_TRUE(tmux.WaitFor(pane, prompt)) << tmux.Capture(pane);
    ASSERT_TRUE(WaitForEchoOff(tty)) << tty;
    tmux.Run({"send-keys", "-t", pane, "-l", "secret"});
    tmux.Run({"send-keys", "-t", pane, "Enter"});
  }
  ASSERT_TRUE(tmux.WaitFor(pane, "exit=")) << tmux.Capture(pane);
  const std::string screen = tmux.Capture(pane);
  EXPECT_NE(screen.find("exit=6"), std::string::npos) << screen;
  EXPECT_NE(screen.find("'Same Name' is already the name of user 2"), std::string::npos) << screen;
  EXPECT_EQ(ReadFile(board.Mwork("USERS.DAT")).size(), 2 * layout::kUsersSize);
}

// --- A stale index --------------------------------------------------------------------

// USERS.DAT cut short and another user appended where the index still has
// "User 2": nothing is done to the new user under the old one's name.
TEST(ZebLiveBoard, ANameWhoseIndexEntryIsStaleChangesNothingAndSaysSo) {
  REQUIRE_FAST_ZEB();
  LiveBoard board(3, 0);
  Bytes users = ReadFile(board.Mwork("USERS.DAT"));
  users.resize(layout::kUsersSize);
  const Bytes newcomer = UserRecord().Name("Newcomer").SecurityLevel(10).bytes();
  users.insert(users.end(), newcomer.begin(), newcomer.end());
  WriteFile(board.Mwork("USERS.DAT"), users);
  const auto before = FilesUnder(board.Root());
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {{"set", board.Node(1), "User 2", "SecurityLevel", "200"}, "names user 2, whose name is 'Newcomer'"},
           {{"door", board.Node(2), "user 2"}, "names user 2, whose name is 'Newcomer'"},
           {{"user", board.Node(1), "USER 2"}, "names user 2, whose name is 'Newcomer'"},
           {{"waiting", board.Node(1), "Alias 2"}, "ALIAS.IDX entry for 'Alias 2'"},
           {{"set", board.Node(1), "User 3", "SecurityLevel", "200"}, "but USERS.DAT holds 2 users"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    const RunResult r = Zeb(kZeb, c.args);
    EXPECT_EQ(r.exit_code, kNotFound) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zeb reindex"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ChangedFiles(before, FilesUnder(board.Root())), std::vector<std::string>{});
  // By number, and after a rebuild by its own name, the newcomer is reached.
  EXPECT_EQ(Zeb(kZeb, {"set", board.Node(1), "2", "SecurityLevel", "30"}).exit_code, kOk);
  ASSERT_EQ(Zeb(kZeb, {"reindex", board.Node(1)}).exit_code, kOk);
  const RunResult r = Zeb(kZeb, {"set", board.Node(1), "newcomer", "SecurityLevel", "40"});
  EXPECT_EQ(r.exit_code, kOk) << Describe(r);
  EXPECT_EQ(GetInt16(RecordOf(ReadFile(board.Mwork("USERS.DAT")), layout::kUsersSize, 2), layout::kUsersSecurityLevel),
            40);
  EXPECT_EQ(Zeb(kZeb, {"set", board.Node(1), "User 2", "SecurityLevel", "1"}).exit_code, kNotFound);
}

// --- Waits bounded to a minute ----------------------------------------------------------

// A record or gate that another program keeps: each subcommand gives up
// after its minute of retries (a millisecond each in this build), exit code
// 7 and one line that names the file and the record, with nothing changed.
TEST(ZebLiveBoard, ARecordLockedLongerThanAMinuteEndsTheSubcommandNamingFileAndRecord) {
  REQUIRE_FAST_ZEB();
  LiveBoard board(2, 0);
  ASSERT_EQ(Zeb(kZeb, {"door", board.Node(2), "1"}).exit_code, kOk);
  const int32_t slot = [&] {
    const Bytes table = ReadFile(board.Mwork("USERS.IDX"));
    for (std::size_t s = 0; s * 65 < table.size(); ++s) {
      if (GetText(table, s * 65, 61) == "User 2") return static_cast<int32_t>(s + 1);
    }
    return 0;
  }();
  ASSERT_NE(slot, 0);
  struct Case {
    std::vector<std::string> args;
    fs::path file;
    uint32_t offset;
    uint32_t length;
    std::string says;
  };
  const std::string users = "USERS.DAT";
  for (const Case& c : std::vector<Case>{
           {{"set", board.Node(1), "2", "SecurityLevel", "99"}, board.Mwork(users), 1024, 1024, "record 2 of "},
           {{"user", board.Node(1), "2"}, board.Mwork(users), 1024, 1024, "record 2 of "},
           {{"set", board.Node(1), "User 2", "NumberOfCalls", "5"},
            board.Mwork("USERS.IDX"),
            static_cast<uint32_t>(slot - 1) * 65,
            65,
            "record " + std::to_string(slot) + " of "},
           {{"adduser", board.Node(1), "Carol"},
            board.Mwork("ALIAS.IDX"),
            kZebIndexGateOffset,
            1,
            "the index gate of "},
           {{"door", board.Node(2), "2"}, fs::path(board.Node(2)) / "NWORK" / "DOORS.TMP", 0, 42, "record 1 of "},
           {{"reindex", board.Node(1)}, board.Mwork("USERS.IDX"), 0, 65, "USERS.IDX"},
       }) {
    SCOPED_TRACE(c.args[0]);
    LockHolder other(S(c.file), c.offset, c.length);
    ASSERT_TRUE(other.Holding());
    const auto before = FilesUnder(board.Root());
    const RunResult r = Zeb(kFastZeb, c.args);
    EXPECT_EQ(r.exit_code, kIoFailure) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    std::string file = c.file.filename().string();
    for (char& ch : file) ch = ZebUpperAscii(ch);
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
    EXPECT_EQ(ChangedFiles(before, FilesUnder(board.Root())), std::vector<std::string>{});
    EXPECT_EQ(other.Finish(), 0);
  }
}

// Runs the fast-retry zeb `subcommand` on node 1 of a LiveBoard(2, 0), with
// `rest` after the node directory, on a tmux terminal `width` columns wide,
// while another program keeps user 2's record locked; the screen once it has
// ended, its exit code last ("exit=N"), or a failure of the calling test.
std::string ScreenWhileUser2IsLocked(const std::string& subcommand, const std::string& rest, int width) {
  LiveBoard board(2, 0);
  LockHolder other(S(board.Mwork("USERS.DAT")), 1024, 1024);
  if (!other.Holding()) {
    ADD_FAILURE() << "the other program does not hold user 2's record";
    return "";
  }
  Tmux tmux;
  const std::string command =
      InPane("'" + kFastZeb + "' " + subcommand + " '" + board.Node(1) + "'" + rest);
  if (!tmux.Start("w", width, 20, command)) {
    ADD_FAILURE() << "tmux did not start " << command;
    return "";
  }
  const bool ended = tmux.WaitFor("w:0", "exit=");
  const std::string screen = tmux.Capture("w:0");
  EXPECT_TRUE(ended) << screen;
  EXPECT_EQ(other.Finish(), 0);
  return screen;
}

// On a terminal the wait is announced with what it waits for.
TEST(ZebLiveBoard, WhileItWaitsOnATerminalZebSaysWhichFileAndRecord) {
  REQUIRE_FAST_ZEB();
  REQUIRE_TMUX();
  const std::string screen = ScreenWhileUser2IsLocked("set", " 2 SecurityLevel 5", 200);
  EXPECT_NE(screen.find("zeb set: waiting for record 2 of "), std::string::npos) << screen;
  EXPECT_NE(screen.find("USERS.DAT, locked by another program"), std::string::npos) << screen;
  EXPECT_NE(screen.find("exit=7"), std::string::npos) << screen;
}

// A wait met while a progress bar is drawn is announced on a line of its
// own: the bar's line is ended first.
TEST(ZebLiveBoard, AWaitDuringAProgressBarIsAnnouncedOnALineOfItsOwn) {
  REQUIRE_FAST_ZEB();
  REQUIRE_TMUX();
  // User 2's record: reindex has drawn the bar for user 1 when it waits.
  const std::string screen = ScreenWhileUser2IsLocked("reindex", "", 220);
  const std::size_t notice = screen.find("zeb reindex: waiting for record 2 of ");
  ASSERT_NE(notice, std::string::npos) << screen;
  // The bar as drawn for user 1, its line ended before the notice.
  EXPECT_NE(screen.find("reindex ["), std::string::npos) << screen;
  EXPECT_NE(screen.find("50% 1/2\nzeb reindex: waiting for record 2"), std::string::npos) << screen;
}

// A wait met while chatting is a notice of the chat's screen, on a line of
// its own rather than zeb's line on standard error in the middle of the
// chat, and the chat goes on once the record is free.
TEST(ZebLiveBoard, AWaitDuringAChatIsANoticeOfItsScreen) {
  REQUIRE_FAST_ZEB();
  REQUIRE_TMUX();
  LiveBoard board(1, 0);
  Tmux tmux;
  const std::string pane = "c:0";
  ASSERT_TRUE(tmux.Start("c", 200, 20,
                         InPane("'" + kFastZeb + "' chat '" + board.Node(1) + "' --with 2")));
  ASSERT_TRUE(tmux.WaitFor(pane, "Esc or Ctrl-C ends.")) << tmux.Capture(pane);
  {
    // Node 2's record, into whose ring node 1 types.
    LockHolder other(S(board.Mwork("WHOSON.DAT")), sizeof(WHOSONDATA), sizeof(WHOSONDATA));
    ASSERT_TRUE(other.Holding());
    tmux.Run({"send-keys", "-t", pane, "-l", "x"});
    EXPECT_TRUE(tmux.WaitFor(pane, "\n-- waiting for record 2 of ")) << tmux.Capture(pane);
    EXPECT_TRUE(other.LetGo());
    EXPECT_EQ(other.Finish(), 0);
  }
  // The key that waited goes once the record is free: node 2's ring holds
  // it (nobody reads it there).
  const auto waiting_for_node2 = [&] {
    const RunResult who = Zeb(kZeb, {"who", board.Node(1), "--json"});
    return who.exit_code == kOk ? ParseOut(who).at("nodes").at(1).at("ChatWaiting").get<int>() : -1;
  };
  int waiting = 0;
  for (int i = 0; i < 500 && (waiting = waiting_for_node2()) < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(waiting, 1);
  tmux.Run({"send-keys", "-t", pane, "Escape"});
  ASSERT_TRUE(tmux.WaitFor(pane, "exit=0")) << tmux.Capture(pane);
  const std::string screen = tmux.Capture(pane);
  EXPECT_NE(screen.find("WHOSON.DAT, locked by another program (giving up after a minute)"), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("zeb chat: waiting"), std::string::npos) << screen;
}

}  // namespace
}  // namespace zeb::test
