// The zeb command end to end: the real program run against boards made by
// `zeb init` or built byte by byte, checked on its output (tables, and JSON
// parsed strictly), its exit codes and the bytes of the board's files.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/directory_globals.h"
#include "support/file_checks.h"
#include "support/index_slots.h"
#include "support/json_reader.h"
#include "support/lock_holder.h"
#include "support/tmux.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// Exit codes of docs/zeb.md.
enum Code {
  // The values are compared with the exit code of the child process as they stand. The terminal
  // tests further down can't read a process's exit code and look for it as text in the pane
  // instead, so "exit=5" there is kBadValue written out and has to change along with it.
  kOk = 0,
  kProblems = 1,
  kUsage = 2,
  kNoBoard = 3,
  kNotFound = 4,
  kBadValue = 5,
  kConflict = 6,
  kIoFailure = 7,
};

// --- Running the command ------------------------------------------------------

// A path as zeb's lines show it (ZebDisplayPath): '/' between its names on
// POSIX, '\\' on Windows.
std::string Shown(const std::string& path) {
  char shown[4096];
  return ZebDisplayPath(path.c_str(), shown, sizeof shown) ? shown : path;
}

using zeb::test::FromTextMode;

// Runs zeb with `args`, standard input from the text given (through a file,
// so that nothing can block), and the environment changed by `env` as for
// zeb::test::Run.
RunResult Zeb(const std::vector<std::string>& args, const std::string& input = "",
              const std::vector<std::string>& env = {}) {
  // Standard input is never a terminal here, even when `input` is left empty. The chat and `locks
  // --watch` cases of the bad-input table count on that to be refused.
  return RunZeb(kZeb, args, input, env);
}

// One line on stderr, nothing on stdout.
void ExpectOneErrorLine(const RunResult& r) {
  // The two checks belong together: exactly one newline, and that newline as the last byte, mean
  // one complete line. An unfinished second line after the first would pass the count alone. The
  // test for empty in the next statement keeps back() from being called on an empty string.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << Describe(r);
  EXPECT_TRUE(!r.err.empty() && r.err.back() == '\n') << Describe(r);
  EXPECT_EQ(r.out, "") << Describe(r);
}

// The lines of a text, without their line ends.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// --- JSON output -------------------------------------------------------------

// The reader the checks below trust (support/json_reader.h): it must accept
// what JSON allows and refuse every document a broken writer could produce.
TEST(JsonReaderSelfTest, AcceptsDocumentsAndRefusesBrokenOnes) {
  const Json v = ParseStrictJson(R"( {"a": [1, -2, true, null, "x\u00fc\n\"\ud83d\ude00"], "b": {}} )");
  EXPECT_EQ(IntegerOf(v.at("a").at(1)), -2);
  EXPECT_EQ(v.at("a").at(4).get<std::string>(), "x\xC3\xBC\n\"\xF0\x9F\x98\x80");
  // Some of these get past a lenient parser and are refused on purpose: a repeated key, a second
  // document after the first, a raw tab inside a string, half of a surrogate pair. 1.5 is legal
  // JSON, but this reader takes whole numbers only.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "\"raw\ttab\"", "01", "1.5", "{} {}",
                          "{\"a\":1,\"a\":2}", "\"\\x\"", "\"\\ud800\""}) {
    EXPECT_THROW(ParseStrictJson(bad), std::runtime_error) << bad;
  }
  // The typed accessors have to throw as well, so that a field of the wrong type fails a test
  // instead of reading as empty or zero: an object is not an array, true is not an integer, and
  // 18446744073709551615 (2^64 - 1) does not fit a signed 64-bit integer.
  EXPECT_THROW(ArrayOf(v.at("b")), std::runtime_error);
  EXPECT_THROW(IntegerOf(v.at("a").at(2)), std::runtime_error);
  EXPECT_THROW(IntegerOf(ParseStrictJson("18446744073709551615")), std::runtime_error);
}

// --- Boards -----------------------------------------------------------------------

void ExpectSameFiles(const std::map<std::string, Bytes>& before, const std::map<std::string, Bytes>& after,
                     const std::string& what) {
  // Two passes are needed: going through `after` finds files that are new or changed, and only
  // going through `before` finds files that are gone. The failures are not fatal, so one call
  // reports each file that differs.
  for (const auto& [name, bytes] : after) {
    auto it = before.find(name);
    if (it == before.end()) {
      ADD_FAILURE() << what << ": " << name << " appeared";
    } else if (it->second != bytes) {
      ADD_FAILURE() << what << ": " << name << " changed at " << FormatOffsets(DiffOffsets(it->second, bytes));
    }
  }
  for (const auto& [name, bytes] : before) {
    if (after.count(name) == 0) ADD_FAILURE() << what << ": " << name << " disappeared";
  }
}

// A board made by `zeb init` in a temporary directory.
class ZebBoard : public BoardDirectory {
 public:
  // The board comes from the real command, so each test built on this class also depends on init
  // working. A failure is thrown because gtest's ASSERT macros cannot be used in a constructor;
  // the exception then fails the test before it touches a board that is not there.
  explicit ZebBoard(int nodes = 2, int conferences = 2) : BoardDirectory("zeb-cli") {
    const RunResult r =
        Zeb({"init", Root().string(), "--nodes", std::to_string(nodes), "--conferences", std::to_string(conferences)});
    if (r.exit_code != 0) throw std::runtime_error("zeb init failed: " + Describe(r));
  }
  // Node numbers count from 1. The path is only put together, not checked, so it also serves to
  // show that a file does not exist.
  fs::path Nwork(int k, const std::string& name) const {
    return Root() / ("node" + std::to_string(k)) / "NWORK" / name;
  }

  // Adds a user through zeb adduser; its record number.
  int AddUser(const std::string& name, const std::vector<std::string>& options = {}, const std::string& input = "") {
    // The user is always added by way of node 1, whichever node a test uses afterwards. That makes
    // a later lookup through node 2 a check that both nodes reach the same shared files.
    std::vector<std::string> args{"adduser", Node(1), name};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = Zeb(args, input);
    if (r.exit_code != 0) throw std::runtime_error("zeb adduser failed: " + Describe(r));
    // The report reads like "added user 1: Carol". The fixed prefix is cut off and stoi stops at
    // the colon, which leaves 1. If the wording of the report changes, this line has to follow.
    return std::stoi(r.out.substr(std::string("added user ").size()));
  }
};

// A header record of M0001.HDR.
Bytes Header(int32_t number, const std::string& from, const std::string& to, const std::string& subject) {
  Bytes h(layout::kHeaderSize, 0);
  PutText(h, layout::kHeaderFrom, layout::kHeaderNameWidth, from);
  PutText(h, layout::kHeaderTo, layout::kHeaderNameWidth, to);
  PutText(h, layout::kHeaderSubject, layout::kHeaderNameWidth, subject);
  PutText(h, layout::kHeaderDateAndTime, layout::kHeaderDateAndTimeWidth, "12/24/26 10:00");
  PutInt32(h, layout::kHeaderMessageLength, static_cast<int32_t>(subject.size() * 10));
  PutInt32(h, layout::kHeaderNumber, number);
  PutInt32(h, layout::kHeaderFromHash, ZebHashIt(from.c_str()));
  PutInt32(h, layout::kHeaderToHash, ZebHashIt(to.c_str()));
  return h;
}

// The order of the parts is the order of the records in the file. The parts may differ in length,
// which is how a test appends a partial record of 100 bytes after whole headers.
Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// --- init ---------------------------------------------------------------------------

TEST(ZebInit, CreatesEveryFileOfABoardThatCheckFindsClean) {
  REQUIRE_ZEB();
  ZebBoard board(3, 2);
  const fs::path node1 = board.Root() / "node1";
  const Bytes sysdat1 = ReadFile(node1 / "SYSDAT1.DAT");
  ASSERT_EQ(sysdat1.size(), 4096u);
  EXPECT_EQ(GetInt16(sysdat1, layout::kSysDat1TotalNodes), 3);
  EXPECT_EQ(GetText(sysdat1, 81, 41), "Unnamed BBS");
  for (int k = 1; k <= 3; ++k) {
    const fs::path node = board.Root() / ("node" + std::to_string(k));
    const Bytes sysdat2 = ReadFile(node / "SYSDAT2.DAT");
    ASSERT_EQ(sysdat2.size(), 256u);
    // Every node, node 1 included, names node 1's directory with one backslash.
    EXPECT_EQ(GetText(sysdat2, 0, 81), node1.string() + "\\") << "node " << k;
    const Bytes node_dat = ReadFile(node / "NODE.DAT");
    ASSERT_EQ(node_dat.size(), 4096u);
    EXPECT_EQ(GetInt16(node_dat, layout::kNodeNodeNumber), k) << "NodeNumber of node " << k;
    EXPECT_TRUE(fs::is_directory(node / "NWORK"));
  }
  for (const char* table : {"USERS.IDX", "ALIAS.IDX"}) {
    const Bytes bytes = ReadFile(board.Mwork(table));
    EXPECT_EQ(bytes.size(), kIndexTableBytes) << table;
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) << table;
  }
  EXPECT_EQ(fs::file_size(board.Mwork("WHOSON.DAT")), 3u * 4096u);
  const Bytes mconf = ReadFile(board.Mwork("MCONF.DAT"));
  ASSERT_EQ(mconf.size(), 2u * 1024u);
  EXPECT_EQ(GetText(mconf, 1024, 41), "Conference 2");
  for (const char* name : {"USERS.DAT", "USERS.SPM", "USERS.SPF", "M0001.HDR", "M0001.TXT", "M0002.HDR"}) {
    EXPECT_TRUE(fs::exists(board.Mwork(name))) << name;
  }

  const RunResult check = Zeb({"check", board.Node(2)});
  EXPECT_EQ(check.exit_code, kOk) << Describe(check);
  EXPECT_EQ(check.out, "clean: 0 users, 2 conferences\n");
  ZebBoard one(1, 1);
  one.AddUser("Alice");
  EXPECT_EQ(Zeb({"check", one.Node(1)}).out, "clean: 1 user, 1 conference\n");
}

TEST(ZebInit, RefusesBadCountsAndExistingBoardsWithoutWritingAnything) {
  REQUIRE_ZEB();
  TempDir dir("zeb-cli");
  const std::string fresh = (dir.path() / "fresh").string();
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const Case& c : std::vector<Case>{{{"--nodes", "0"}, kBadValue},
                                         {{"--nodes", "1000"}, kBadValue},
                                         {{"--nodes", "two"}, kBadValue},
                                         {{"--conferences", "-1"}, kBadValue},
                                         {{"--nodes"}, kUsage},
                                         {{"--colour", "red"}, kUsage}}) {
    std::vector<std::string> args{"init", fresh};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Zeb(args);
    EXPECT_EQ(r.exit_code, c.code) << Describe(r);
    ExpectOneErrorLine(r);
    EXPECT_FALSE(fs::exists(fresh)) << c.args[0];
  }

  ZebBoard board;
  const auto before = Snapshot(board.Root());
  const RunResult again = Zeb({"init", board.Root().string(), "--nodes", "3"});
  EXPECT_EQ(again.exit_code, kConflict) << Describe(again);
  ExpectOneErrorLine(again);
  ExpectSameFiles(before, Snapshot(board.Root()), "init over a board");

  // A path that would make the board's DOS paths longer than 80 characters.
  const std::string deep = (dir.path() / std::string(70, 'd')).string();
  const RunResult too_long = Zeb({"init", deep});
  EXPECT_EQ(too_long.exit_code, kBadValue) << Describe(too_long);
  EXPECT_FALSE(fs::exists(deep));
  // One whose path the board's files (code page 437) cannot hold: UTF-8
  // bytes in SYSDAT2.DAT would name no directory a DOS node or zeb finds.
  const std::string umlaut = (dir.path() / "b\xC3\xBCro").string();
  const RunResult not_ascii = Zeb({"init", umlaut});
  EXPECT_EQ(not_ascii.exit_code, kBadValue) << Describe(not_ascii);
  ExpectOneErrorLine(not_ascii);
  EXPECT_NE(not_ascii.err.find("characters outside ASCII"), std::string::npos) << not_ascii.err;
  EXPECT_FALSE(fs::exists(umlaut));
}

// --- adduser, users, user ---------------------------------------------------------------

TEST(ZebAddUser, WritesTheRecordIndexEntriesAndConferenceBlock) {
  REQUIRE_ZEB();
  ZebBoard board(2, 3);
  EXPECT_EQ(board.AddUser("Joe Sysop", {"--level", "100"}), 1);
  EXPECT_EQ(board.AddUser("Alice Smith", {"--alias", "Ally", "--password-prompt"}, "s3cret\n"), 2);
  EXPECT_EQ(board.AddUser("Bob M\xC3\xBCller"), 3);  // UTF-8 on the command line

  const Bytes users = ReadFile(board.Mwork("USERS.DAT"));
  ASSERT_EQ(users.size(), 3u * layout::kUsersSize);
  const Bytes alice = RecordOf(users, layout::kUsersSize, 2);
  EXPECT_EQ(GetText(alice, layout::kUsersName, 61), "Alice Smith");
  EXPECT_EQ(GetText(alice, layout::kUsersAlias, 61), "Ally");
  EXPECT_EQ(GetText(alice, layout::kUsersPassword, 16), "s3cret");
  EXPECT_EQ(GetInt16(alice, layout::kUsersSecurityLevel), 10);  // the system's NewUserSecurityLevel
  EXPECT_EQ(GetInt16(alice, 412), 60);                          // TimeLeftForToday: NewUserTimeLimit
  EXPECT_EQ(GetText(alice, 364, 9).size(), 8u);                 // DateOfFirstCall, MM/DD/YY
  EXPECT_EQ(GetInt16(RecordOf(users, layout::kUsersSize, 1), layout::kUsersSecurityLevel), 100);
  // Stored in the board's code page: u with diaeresis is 0x81.
  EXPECT_EQ(GetText(RecordOf(users, layout::kUsersSize, 3), 0, 61), "Bob M\x81ller");

  // Three users, three conferences: 9 records of 13 bytes, all zero.
  const Bytes spm = ReadFile(board.Mwork("USERS.SPM"));
  EXPECT_EQ(spm.size(), 9u * layout::kSpmSize);
  EXPECT_TRUE(std::all_of(spm.begin(), spm.end(), [](uint8_t b) { return b == 0; }));

  // Found by name in either case, by alias, and by the stored code page name.
  struct Lookup {
    const char* arg;
    int64_t user;
  };
  for (const Lookup& l : {Lookup{"alice smith", 2}, Lookup{"ALLY", 2}, Lookup{"Joe Sysop", 1},
                          Lookup{"bob m\xC3\xBCller", 3}, Lookup{"3", 3}}) {
    const RunResult r = Zeb({"user", board.Node(2), l.arg, "--json"});
    ASSERT_EQ(r.exit_code, kOk) << l.arg << "\n" << Describe(r);
    EXPECT_EQ(IntegerOf(ParseOut(r).at("RecordNumber")), l.user) << l.arg;
  }
  const RunResult check = Zeb({"check", board.Node(1)});
  EXPECT_EQ(check.exit_code, kOk) << Describe(check);
}

// Names and aliases share one set: a new name may not match an existing alias, nor a new alias an
// existing name, and case makes no difference. The one snapshot taken before the loop is compared
// once after it, so it covers each refusal.
TEST(ZebAddUser, RefusesTakenNamesAndBadValuesWithoutWritingAnything) {
  REQUIRE_ZEB();
  ZebBoard board;
  board.AddUser("Alice Smith", {"--alias", "Ally"});
  const auto before = Snapshot(board.Root());
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
  };
  // The name field is 61 bytes with its terminator and so holds 60 characters. This name is
  // exactly one too long.
  const std::string long_name(61, 'x');
  // The values sit just past their limits: 32768 is one more than a signed 16-bit level can hold,
  // and "sixteen-chars-xx" has 16 characters where 15 are allowed. In the two cases with several
  // input lines a later line would be accepted, so they fail if the command tries again.
  for (const Case& c : std::vector<Case>{
           {{"ALICE SMITH"}, "", kConflict},                        // a name, other case
           {{"Someone", "--alias", "alice smith"}, "", kConflict},  // an alias that is a name
           {{"ally"}, "", kConflict},                               // a name that is an alias
           {{long_name}, "", kBadValue},
           {{""}, "", kBadValue},
           {{"Tab\there"}, "", kBadValue},
           {{"Snowman \xE2\x98\x83"}, "", kBadValue},  // no such character in the code page
           {{"Carol", "--level", "32768"}, "", kBadValue},
           {{"Carol", "--level", "ten"}, "", kBadValue},
           {{"Carol", "--password-prompt"}, "sixteen-chars-xx\n", kBadValue},
           {{"Carol", "--password-prompt"}, "", kBadValue},  // no password at all
           // From standard input one line, refused at once: no second try.
           {{"Carol", "--password-prompt"}, "\nsixteen-ok\n", kBadValue},
           {{"Carol", "--password-prompt"}, "sixteen-chars-xx\nok\nok\n", kBadValue},
           {{"Carol", "--password"}, "", kUsage},  // never from the command line
       }) {
    std::vector<std::string> args{"adduser", board.Node(2)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Zeb(args, c.input);
    EXPECT_EQ(r.exit_code, c.code) << Describe(r);
    ExpectOneErrorLine(r);
    // Each password in the table that has any text to leak contains "sixteen", so one search
    // covers them all. A new case with another password should keep the word in it.
    EXPECT_EQ(r.err.find("sixteen"), std::string::npos) << "the password was printed: " << r.err;
  }
  ExpectSameFiles(before, Snapshot(board.Root()), "refused adduser");
}

// One node's sysop adding users one after the other through zeb adduser:
// args are the node directory, the writer's number and how many to add.
ZEB_CHILD_BODY(ZebAddUsers) {
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    // The writer's number and the counter make each name unique, for instance "User 3-5". No two
    // children ever ask for the same name, so a refusal as a conflict would be a real failure.
    const RunResult r = Zeb({"adduser", args.at(0), "User " + args.at(1) + "-" + std::to_string(i)});
    // Adding 10 keeps zeb's exit code readable in what Join returns: 16 means that zeb ended with
    // 6, a conflict.
    if (r.exit_code != 0) return 10 + r.exit_code;
  }
  return 0;
}

TEST(ZebAddUser, NodesAddingAtOnceNeverShareARecord) {
  REQUIRE_ZEB();
  ZebBoard board(8, 2);
  constexpr int kWriters = 8;
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<Child>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(
        std::make_unique<Child>("ZebAddUsers", ChildArgs{board.Node(w + 1), std::to_string(w), std::to_string(kEach)}));
  }
  for (auto& w : writers) EXPECT_EQ(w->Join(), 0);

  const RunResult list = Zeb({"users", board.Node(1), "--json"});
  ASSERT_EQ(list.exit_code, kOk) << Describe(list);
  const Json doc = ParseOut(list);
  const Json& users = ArrayOf(doc.at("users"));
  ASSERT_EQ(users.size(), static_cast<std::size_t>(kWriters * kEach));
  std::set<std::string> names;
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(IntegerOf(users.at(i).at("RecordNumber")), static_cast<int64_t>(i + 1));
    names.insert(users.at(i).at("Name").get<std::string>());
  }
  EXPECT_EQ(names.size(), users.size()) << "a record was written twice";
  EXPECT_EQ(fs::file_size(board.Mwork("USERS.SPM")), users.size() * 2 * layout::kSpmSize);
  const RunResult check = Zeb({"check", board.Node(1)});
  EXPECT_EQ(check.exit_code, kOk) << Describe(check);
}

TEST(ZebUsers, ListsEveryRecordAsAlignedTableAndAsJson) {
  REQUIRE_ZEB();
  ZebBoard board;
  board.AddUser("Joe Sysop", {"--level", "100"});
  board.AddUser("Al", {"--alias", "The Great One", "--password-prompt"}, "hunter2\n");
  ASSERT_EQ(Zeb({"set", board.Node(1), "2", "LockedOut", "on"}).exit_code, kOk);

  const RunResult table = Zeb({"users", board.Node(1)});
  ASSERT_EQ(table.exit_code, kOk) << Describe(table);
  const std::vector<std::string> lines = LinesOf(table.out);
  ASSERT_EQ(lines.size(), 3u) << table.out;
  // Each column starts where its header starts (Joe has no alias, no flags).
  const auto column = [&](const std::string& line, const char* header) {
    const std::size_t at = lines[0].find(header);
    EXPECT_NE(at, std::string::npos) << header;
    EXPECT_EQ(line[at - 1], ' ') << header << "\n" << table.out;
    const std::size_t end = line.find("  ", at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  EXPECT_EQ(column(lines[1], "Name"), "Joe Sysop");
  EXPECT_EQ(column(lines[2], "Name"), "Al");
  EXPECT_EQ(column(lines[2], "Alias"), "The Great One");
  EXPECT_EQ(column(lines[2], "Flags"), "locked");
  EXPECT_EQ(lines[1].substr(0, 1), "1");

  const RunResult json = Zeb({"users", board.Node(1), "--json"});
  ASSERT_EQ(json.exit_code, kOk) << Describe(json);
  const Json doc = ParseOut(json);
  ASSERT_EQ(ArrayOf(doc.at("users")).size(), 2u);
  const Json& al = doc.at("users").at(1);
  EXPECT_EQ(al.at("Name").get<std::string>(), "Al");
  EXPECT_EQ(al.at("Alias").get<std::string>(), "The Great One");
  EXPECT_EQ(IntegerOf(al.at("SecurityLevel")), 10);
  EXPECT_TRUE(al.at("LockedOut").get<bool>());
  EXPECT_FALSE(al.at("MarkedForDeletion").get<bool>());
  EXPECT_FALSE(al.contains("Password"));
  for (const RunResult* r : {&table, &json}) EXPECT_EQ(r->out.find("hunter2"), std::string::npos);
}

TEST(ZebUsers, ASearchListsOnlyThoseWhoseNameOrAliasHoldsTheText) {
  REQUIRE_ZEB();
  ZebBoard board;
  board.AddUser("Joe Sysop");
  board.AddUser("Al", {"--alias", "The Great One"});
  board.AddUser("Greta");
  struct Case {
    std::string search;
    std::vector<int64_t> users;
  };
  for (const Case& c : std::vector<Case>{{"great", {2}}, {"GRE", {2, 3}}, {"o", {1, 2}}, {"nobody", {}}}) {
    const RunResult r = Zeb({"users", board.Node(1), "--search", c.search, "--json"});
    ASSERT_EQ(r.exit_code, kOk) << Describe(r);
    std::vector<int64_t> found;
    const Json doc = ParseOut(r);
    for (const Json& u : ArrayOf(doc.at("users"))) found.push_back(IntegerOf(u.at("RecordNumber")));
    EXPECT_EQ(found, c.users) << c.search;
  }
  const RunResult table = Zeb({"users", board.Node(1), "--search=great"});
  ASSERT_EQ(table.exit_code, kOk) << Describe(table);
  EXPECT_NE(table.out.find("The Great One"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("Joe Sysop"), std::string::npos) << table.out;
  const RunResult none = Zeb({"users", board.Node(1), "--search", "nobody"});
  EXPECT_NE(none.out.find("(none)"), std::string::npos) << none.out;
  const RunResult bad =
      Zeb({"users", board.Node(1), "--search", "\xe2\x82\xac"});  // the euro sign: not in code page 437
  EXPECT_EQ(bad.exit_code, kBadValue) << Describe(bad);
  ExpectOneErrorLine(bad);
}

// A board built byte by byte: every field zeb shows must come from its offset.
TEST(ZebUser, ShowsEachFieldFromItsOffsetInTheRecord) {
  REQUIRE_ZEB();
  Board board(1);
  UserRecord u;
  // The name carries two hazards at once: 0x81 is u with diaeresis in code page 437 and is not
  // valid UTF-8 by itself, and 0x1B would start a colour sequence on a terminal. The negative
  // level shows that the field is read as signed.
  u.Name("Zo\x81 \x1B[31mRed").Alias("Zed").Password("pw-never-shown").SecurityLevel(-7).NumberOfCalls(1234);
  u.NumberOfMessagesPosted(2000000000);
  const char city[] = "Springfield";
  // sizeof counts the terminator of the literal, so one is taken off and only the 11 letters are
  // poked in. The bytes after them are left as the builder made them.
  for (std::size_t i = 0; i < sizeof city - 1; ++i) u.Poke(220 + i, static_cast<uint8_t>(city[i]));
  // Values are stored with the low byte first: 0x2C then 0x01 is 0x012C, which is 300.
  u.Poke(412, 0x2C).Poke(413, 0x01);                                  // TimeLeftForToday 300
  u.Poke(422, 0x05);                                                  // QWKNetworkNode 5
  // Four different bytes make any mistake in the byte order visible: 01 02 03 04 must read as
  // 0x04030201. Equal bytes or a small number could hide a swap.
  u.Poke(444, 0x01).Poke(445, 0x02).Poke(446, 0x03).Poke(447, 0x04);  // NumberOfKBytesDownloaded
  // Network n is bit n - 1 over the two bytes. 0x05 sets bits 0 and 2, networks 1 and 3; 0x80 in
  // the second byte is bit 15, network 16.
  u.Poke(456, 0x05).Poke(457, 0x80);                                  // networks 1, 3 and 16
  // 0x82 is bits 1 and 7, which must appear below as MarkedForDeletion and CheckWaitingMessages.
  // Two flags that were not set are expected to be false as well, so a reader that shows all flags
  // as on would fail.
  u.Poke(458, 0x82);                                                  // flags 1 and 7
  // The user under test is the second record, behind a dummy. A reader that forgets to add the
  // start of the record would show "First" and its fields instead.
  board.WriteUsers({UserRecord().Name("First"), u});

  const RunResult r = Zeb({"user", board.NodeArg(1), "2", "--json"});
  ASSERT_EQ(r.exit_code, kOk) << Describe(r);
  const Json j = ParseOut(r);
  EXPECT_EQ(IntegerOf(j.at("RecordNumber")), 2);
  EXPECT_EQ(j.at("Name").get<std::string>(), "Zo\xC3\xBC \x1B[31mRed");  // code page 437 0x81, ESC escaped in JSON
  EXPECT_NE(r.out.find("\\u001b"), std::string::npos);
  EXPECT_EQ(j.at("Alias").get<std::string>(), "Zed");
  EXPECT_EQ(j.at("City").get<std::string>(), "Springfield");
  EXPECT_EQ(IntegerOf(j.at("SecurityLevel")), -7);
  EXPECT_EQ(IntegerOf(j.at("NumberOfCalls")), 1234);
  EXPECT_EQ(IntegerOf(j.at("TimeLeftForToday")), 300);
  EXPECT_EQ(IntegerOf(j.at("QWKNetworkNode")), 5);
  EXPECT_EQ(IntegerOf(j.at("NumberOfKBytesDownloaded")), 0x04030201);
  EXPECT_EQ(IntegerOf(j.at("NumberOfMessagesPosted")), 2000000000);
  ASSERT_EQ(ArrayOf(j.at("NetworkFlags")).size(), 3u);
  EXPECT_EQ(IntegerOf(j.at("NetworkFlags").at(0)), 1);
  EXPECT_EQ(IntegerOf(j.at("NetworkFlags").at(1)), 3);
  EXPECT_EQ(IntegerOf(j.at("NetworkFlags").at(2)), 16);
  EXPECT_FALSE(j.at("LockedOut").get<bool>());
  EXPECT_TRUE(j.at("MarkedForDeletion").get<bool>());
  EXPECT_TRUE(j.at("CheckWaitingMessages").get<bool>());
  EXPECT_FALSE(j.at("GoodbyeAfterUpload").get<bool>());
  EXPECT_FALSE(j.contains("Password"));

  // On the terminal the escape byte is shown as '?', never sent.
  const RunResult table = Zeb({"user", board.NodeArg(1), "2"});
  ASSERT_EQ(table.exit_code, kOk) << Describe(table);
  EXPECT_EQ(table.out.find('\x1B'), std::string::npos);
  EXPECT_NE(table.out.find("Zo\xC3\xBC ?[31mRed"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("pw-never-shown"), std::string::npos);
  EXPECT_EQ(r.out.find("pw-never-shown"), std::string::npos);
}

// --- set ----------------------------------------------------------------------------------

TEST(ZebSet, ChangesOnlyTheFieldWithTheRecordsSpareBitsCleared) {
  REQUIRE_ZEB();
  ZebBoard board;
  board.AddUser("Alice Smith");
  board.AddUser("Bob");
  struct Case {
    std::string user, field, value;
    std::size_t offset, width;
    int64_t expected;  // as a little-endian integer of `width` bytes (flags: the byte)
    std::string shown;
  };
  // The cases run on the same two users and build on each other, so their order matters: bob's
  // second change must show the 32767 left by the first, and "off" for MarkedForDeletion needs the
  // "yes" before it. The numbers are the ends of the 16-bit and 32-bit ranges, and the flags'
  // expected value is their whole byte.
  for (const Case& c : std::vector<Case>{
           {"2", "SecurityLevel", "32767", 408, 2, 32767, "10 -> 32767"},
           {"bob", "securitylevel", "-32768", 408, 2, -32768, "32767 -> -32768"},
           {"Alice Smith", "NumberOfMessagesPosted", "-2147483648", 448, 4, INT32_MIN, "0 -> -2147483648"},
           {"1", "NumberOfKBytesDownloaded", "+2147483647", 444, 4, INT32_MAX, "0 -> 2147483647"},
           {"1", "MarkedForDeletion", "yes", 458, 1, 0x02, "no -> yes"},
           {"1", "AttachedFilesInQWK", "1", 459, 1, 0x02, "no -> yes"},
           {"1", "MarkedForDeletion", "off", 458, 1, 0x00, "yes -> no"},
           {"1", "Network9", "on", 457, 1, 0x01, "no -> yes"},
       }) {
    const Bytes before = ReadFile(board.Mwork("USERS.DAT"));
    const RunResult r = Zeb({"set", board.Node(2), c.user, c.field, c.value});
    ASSERT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    const Bytes after = ReadFile(board.Mwork("USERS.DAT"));
    ASSERT_EQ(after.size(), before.size());
    // Bob is record 2, so his fields start one record into the file; the other spellings in the
    // table mean Alice in record 1. A case that names the user differently has to be added to this
    // condition.
    const std::size_t base = (c.user == "2" || c.user == "bob") ? layout::kUsersSize : 0;
    // This only shows that nothing outside the field changed, and it would also hold if nothing
    // had changed at all. The comparison with the expected value below closes that gap.
    for (std::size_t offset : DiffOffsets(before, after)) {
      EXPECT_TRUE(offset >= base + c.offset && offset < base + c.offset + c.width)
          << c.field << " changed byte " << offset;
    }
    int64_t value = 0;
    // A flag's byte is read without a sign, while the two wider reads are signed, as the table's
    // negative limits require.
    if (c.width == 1) value = after[base + c.offset];
    if (c.width == 2) value = GetInt16(after, base + c.offset);
    if (c.width == 4) value = GetInt32(after, base + c.offset);
    EXPECT_EQ(value, c.expected) << c.field;
  }
}

// The record is made dirty in the areas that carry no meaning, then an unrelated counter is set.
// Whatever changes in the bit fields and the reserved area is then the work of writing the record,
// not of the field being set.
TEST(ZebSet, WriteClearsSpareBitsAndReservedAreaOfTheRecord) {
  REQUIRE_ZEB();
  Board board(1);
  UserRecord u;
  u.Name("Dirty").Fill(layout::kUsersReservedDataArea, layout::kUsersReservedDataAreaSize, 0xEE);
  u.Fill(layout::kUsersBitFields, layout::kUsersBitFieldsSize, 0xFF);
  board.WriteUsers({u});
  const RunResult r = Zeb({"set", board.NodeArg(1), "1", "NumberOfCalls", "3"});
  ASSERT_EQ(r.exit_code, kOk) << Describe(r);
  const Bytes after = board.ReadUser(1);
  EXPECT_EQ(GetInt16(after, layout::kUsersNumberOfCalls), 3);
  EXPECT_EQ(after[layout::kUsersBitFields], 0xFF);      // flags 0-7 kept
  EXPECT_EQ(after[layout::kUsersBitFields + 1], 0x03);  // flags 8, 9 kept; spare bits 10-15 cleared
  // Beyond the first two bytes of the bit fields no flag is kept, so the rest of the area, filled
  // with 0xFF above, must come back as zeros.
  for (std::size_t i = 2; i < layout::kUsersBitFieldsSize; ++i) EXPECT_EQ(after[layout::kUsersBitFields + i], 0);
  const Bytes reserved = Slice(after, layout::kUsersReservedDataArea, layout::kUsersReservedDataAreaSize);
  EXPECT_TRUE(std::all_of(reserved.begin(), reserved.end(), [](uint8_t b) { return b == 0; }));
}

// --- door and rankit: the main job -----------------------------------------------------------

TEST(ZebDoor, NamesTheUserForRankitAndKeepsAnExistingDoorRecord) {
  REQUIRE_ZEB();
  ZebBoard board;
  board.AddUser("Joe Sysop");
  board.AddUser("Alice Smith");
  // A new user starts with 60 minutes. Setting 45 makes sure that the number found in the door
  // record was taken from the user's record and is not the default.
  ASSERT_EQ(Zeb({"set", board.Node(1), "2", "TimeLeftForToday", "45"}).exit_code, kOk);

  const RunResult door = Zeb({"door", board.Node(2), "alice smith"});
  ASSERT_EQ(door.exit_code, kOk) << Describe(door);
  const Bytes record = ReadFile(board.Nwork(2, "DOORS.TMP"));
  ASSERT_EQ(record.size(), layout::kDoorsTmpSize);
  EXPECT_EQ(GetInt32(record, layout::kDoorsUserRecordNumber), 2);
  EXPECT_EQ(GetInt16(record, layout::kDoorsTimeLeftAtLogon), 45);
  // The door record belongs to the node that was named, here 2. Writing it for node 1 would point
  // a door on that node at the wrong user.
  EXPECT_FALSE(fs::exists(board.Nwork(1, "DOORS.TMP")));

  RunResult before = Zeb({"user", board.Node(2), "2", "--json"});
  EXPECT_EQ(IntegerOf(ParseOut(before).at("SecurityLevel")), 10);
  // rankit gets a node directory and a level but no user. It can only learn that user 2 is meant
  // from the DOORS.TMP that the door command has just written, which is the link this test is
  // about.
  const RunResult rankit = zeb::test::Run({ProgramPath(ZEB_RANKIT_PATH), board.Node(2), "255"});
  ASSERT_EQ(rankit.exit_code, 0) << Describe(rankit);
  RunResult after = Zeb({"user", board.Node(2), "2", "--json"});
  EXPECT_EQ(IntegerOf(ParseOut(after).at("SecurityLevel")), 255);

  // An existing door record keeps everything but the user number.
  Bytes existing = DoorsTmpRecord(2);
  PutInt32(existing, layout::kDoorsBaudRate, 38400);
  PutInt16(existing, layout::kDoorsTimeLeftAtLogon, 7);
  existing[layout::kDoorsBitFields + 9] = 0xA5;
  WriteFile(board.Nwork(2, "DOORS.TMP"), existing);
  // The existing record names user 2 with 7 minutes left, and this names user 1, whose own time is
  // not 7. If door filled the record afresh, the time, the baud rate or the bit field byte would
  // show up in the comparison below.
  ASSERT_EQ(Zeb({"door", board.Node(2), "1"}).exit_code, kOk);
  const Bytes kept = ReadFile(board.Nwork(2, "DOORS.TMP"));
  for (std::size_t offset : DiffOffsets(existing, kept)) {
    EXPECT_TRUE(offset >= layout::kDoorsUserRecordNumber && offset < layout::kDoorsUserRecordNumber + 4) << offset;
  }
  EXPECT_EQ(GetInt32(kept, layout::kDoorsUserRecordNumber), 1);
}

// --- reindex and check ---------------------------------------------------------------------------

int32_t FindSlot(const Bytes& table, const std::string& name) {
  for (int32_t s = 1; s <= kIndexSlots; ++s) {
    if (GetText(table, SlotAt(s), kSlotNameWidth) == name) return s;
  }
  return 0;
}

std::set<std::string> Kinds(const Json& check) {
  std::set<std::string> kinds;
  // Each problem becomes "FILE kind", such as "USERS.IDX missing". A set drops repeats, so this
  // tells which kinds occur but not how often.
  for (const Json& p : ArrayOf(check.at("problems"))) {
    kinds.insert(p.at("file").get<std::string>() + " " + p.at("kind").get<std::string>());
  }
  return kinds;
}

TEST(ZebReindex, RebuildsAScrambledIndexSoThatCheckIsClean) {
  REQUIRE_ZEB();
  ZebBoard board;
  for (const char* name : {"Joe Sysop", "Alice Smith", "Bob", "Carol", "Dave"})
    board.AddUser(name, {"--alias", std::string("a-") + name});

  Bytes users_idx = ReadFile(board.Mwork("USERS.IDX"));
  const int32_t alice = FindSlot(users_idx, "Alice Smith");
  const int32_t bob = FindSlot(users_idx, "Bob");
  const int32_t carol = FindSlot(users_idx, "Carol");
  ASSERT_TRUE(alice != 0 && bob != 0 && carol != 0);
  PutSlot(users_idx, alice, "Alice Smith", 3);  // points at Bob
  PutSlot(users_idx, bob, "", 0);               // Bob is gone
  PutSlot(users_idx, carol, "Carol", 99);       // no such user
  PutSlot(users_idx, 777, "Nobody", 2);         // an entry for nobody's name
  WriteFile(board.Mwork("USERS.IDX"), users_idx);
  // A short alias table.
  Bytes alias_idx = ReadFile(board.Mwork("ALIAS.IDX"));
  alias_idx.resize(100 * kSlotSize);
  WriteFile(board.Mwork("ALIAS.IDX"), alias_idx);

  const RunResult scrambled = Zeb({"check", board.Node(2), "--json"});
  EXPECT_EQ(scrambled.exit_code, kProblems) << Describe(scrambled);
  const Json report = ParseOut(scrambled);
  EXPECT_FALSE(report.at("clean").get<bool>());
  const std::set<std::string> kinds = Kinds(report);
  for (const char* kind : {"USERS.IDX found-as-other", "USERS.IDX missing", "USERS.IDX no-such-user",
                           "USERS.IDX wrong-user", "ALIAS.IDX incomplete-table"}) {
    EXPECT_EQ(kinds.count(kind), 1u) << kind << "\n" << scrambled.out;
  }
  const RunResult plain = Zeb({"check", board.Node(2)});
  EXPECT_EQ(plain.exit_code, kProblems);
  EXPECT_NE(plain.out.find("'Bob' is not found in USERS.IDX"), std::string::npos) << plain.out;

  const RunResult reindex = Zeb({"reindex", board.Node(2)});
  ASSERT_EQ(reindex.exit_code, kOk) << Describe(reindex);
  EXPECT_EQ(reindex.err, "");  // no progress bar when stderr is not a terminal
  for (const char* table : {"USERS.IDX", "ALIAS.IDX"}) {
    EXPECT_EQ(fs::file_size(board.Mwork(table)), kIndexTableBytes) << table;
  }
  EXPECT_FALSE(fs::exists(board.Mwork("USERS.NEW")));
  EXPECT_FALSE(fs::exists(board.Mwork("ALIAS.NEW")));
  const RunResult clean = Zeb({"check", board.Node(2), "--json"});
  EXPECT_EQ(clean.exit_code, kOk) << Describe(clean);
  EXPECT_TRUE(ParseOut(clean).at("clean").get<bool>());
  EXPECT_EQ(ArrayOf(ParseOut(clean).at("problems")).size(), 0u);
  for (const auto& [name, user] : std::vector<std::pair<std::string, int64_t>>{{"bob", 3}, {"a-carol", 4}}) {
    const RunResult r = Zeb({"user", board.Node(1), name, "--json"});
    ASSERT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_EQ(IntegerOf(ParseOut(r).at("RecordNumber")), user);
  }
}

TEST(ZebReindex, GivesEachIndexFileExactlyTheLengthOfItsTable) {
  REQUIRE_ZEB();
  ZebBoard board;
  for (const char* name : {"Alice Smith", "Bob"}) board.AddUser(name, {"--alias", std::string("a-") + name});
  // 10 MB too long: bytes a copy or another tool left after the table.
  for (const char* table : {"USERS.IDX", "ALIAS.IDX"}) {
    fs::resize_file(board.Mwork(table), kIndexSlots * kSlotSize + 10u * 1000u * 1000u);
  }
  const RunResult long_files = Zeb({"check", board.Node(1), "--json"});
  EXPECT_EQ(long_files.exit_code, kProblems) << Describe(long_files);
  EXPECT_EQ(Kinds(ParseOut(long_files)),
            (std::set<std::string>{"USERS.IDX incomplete-table", "ALIAS.IDX incomplete-table"}))
      << long_files.out;

  const RunResult reindex = Zeb({"reindex", board.Node(1)});
  ASSERT_EQ(reindex.exit_code, kOk) << Describe(reindex);
  for (const char* table : {"USERS.IDX", "ALIAS.IDX"}) {
    EXPECT_EQ(fs::file_size(board.Mwork(table)), kIndexSlots * kSlotSize) << table;
  }
  const RunResult clean = Zeb({"check", board.Node(1)});
  EXPECT_EQ(clean.exit_code, kOk) << Describe(clean);
  const RunResult found = Zeb({"user", board.Node(1), "a-bob", "--json"});
  ASSERT_EQ(found.exit_code, kOk) << Describe(found);
  EXPECT_EQ(IntegerOf(ParseOut(found).at("RecordNumber")), 2);
}

// Another node that keeps both indexes open from its start-up, as every
// node does: the rebuild writes into the files it has open (on Windows as
// on POSIX, where a replaced file would stay unseen or could not be
// replaced at all), and that node finds the user the rebuild put back
// without opening anything again.
ZEB_CHILD_BODY(NodeKeepingIndexesOpen) {
  const std::string node1 = args.at(0);
  // Both globals are cleared first and at most one byte less than their size is copied, so they
  // stay terminated even if the path is too long. This node is node 1 itself, so its own directory
  // and node 1's are the same.
  std::memset(ZebNodesMainDirectory, 0, sizeof ZebNodesMainDirectory);
  std::memset(ZebNode1sMainDirectory, 0, sizeof ZebNode1sMainDirectory);
  std::memcpy(ZebNodesMainDirectory, node1.data(), std::min(node1.size(), sizeof ZebNodesMainDirectory - 1));
  std::memcpy(ZebNode1sMainDirectory, node1.data(), std::min(node1.size(), sizeof ZebNode1sMainDirectory - 1));
  ZebInitialize();
  const uint16_t before = ZebSearchIndices("Bob");
  // The order is the point of this child: it opens the indexes and looks Bob up in vain, only then
  // signals, and waits. The parent rebuilds in between, so the second search uses files that were
  // open the whole time.
  pipe.Signal();
  // 9 stands for a wait that failed and 1 for a wrong search result, so the parent's failure
  // message tells the two apart.
  if (!pipe.Wait()) return 9;
  const uint16_t after = ZebSearchIndices("Bob");
  return before == 0xFFFF && after == 2 ? 0 : 1;
}

TEST(ZebReindex, AnIndexOpenInAnotherProgramIsRebuiltInPlace) {
  REQUIRE_ZEB();
  ZebBoard board;
  for (const char* name : {"Alice Smith", "Bob"}) board.AddUser(name, {"--alias", std::string("a-") + name});
  Bytes users_idx = ReadFile(board.Mwork("USERS.IDX"));
  const int32_t bob = FindSlot(users_idx, "Bob");
  ASSERT_NE(bob, 0);
  PutSlot(users_idx, bob, "", 0);  // Bob is gone from USERS.IDX
  WriteFile(board.Mwork("USERS.IDX"), users_idx);

  Child other("NodeKeepingIndexesOpen", {board.Node(1)});
  ASSERT_TRUE(other.WaitReady());
  const RunResult r = Zeb({"reindex", board.Node(1)});
  EXPECT_EQ(r.exit_code, kOk) << Describe(r);
  EXPECT_EQ(FindSlot(ReadFile(board.Mwork("USERS.IDX")), "Bob"), bob);
  other.Release();
  EXPECT_EQ(other.Join(), 0) << "the other node does not find Bob in the file it kept open";
  EXPECT_FALSE(fs::exists(board.Mwork("USERS.NEW")));
  EXPECT_FALSE(fs::exists(board.Mwork("ALIAS.NEW")));
}

TEST(ZebCheck, ReportsDuplicateNamesUsersSpmLengthAndHeaderOrder) {
  REQUIRE_ZEB();
  ZebBoard board(1, 2);
  board.AddUser("Alice");
  board.AddUser("Bob");
  // A second "ALICE", written past adduser's refusal.
  Bytes users = ReadFile(board.Mwork("USERS.DAT"));
  Bytes third = RecordOf(users, layout::kUsersSize, 2);
  PutText(third, layout::kUsersName, 61, "ALICE");
  users.insert(users.end(), third.begin(), third.end());
  WriteFile(board.Mwork("USERS.DAT"), users);
  ASSERT_EQ(Zeb({"reindex", board.Node(1)}).exit_code, kOk);
  // USERS.SPM one record short of 3 users x 2 conferences.
  Bytes spm = ReadFile(board.Mwork("USERS.SPM"));
  spm.resize(5 * layout::kSpmSize);
  WriteFile(board.Mwork("USERS.SPM"), spm);
  // Conference 2's headers out of order, and a partial record at the end.
  Bytes headers = Concat({Header(10, "Bob", "Alice", "one"), Header(30, "Bob", "Alice", "two"),
                          Header(20, "Alice", "Bob", "three"), Bytes(100, 0)});
  WriteFile(board.Mwork("M0002.HDR"), headers);
  const auto before = Snapshot(board.Root());

  const RunResult r = Zeb({"check", board.Node(1), "--json"});
  EXPECT_EQ(r.exit_code, kProblems) << Describe(r);
  const Json report = ParseOut(r);
  EXPECT_EQ(Kinds(report), (std::set<std::string>{"USERS.IDX duplicate", "USERS.SPM wrong-length",
                                                  "M0002.HDR out-of-order", "M0002.HDR partial-record"}))
      << r.out;
  for (const Json& p : ArrayOf(report.at("problems"))) {
    if (p.at("kind").get<std::string>() == "duplicate") {
      EXPECT_EQ(IntegerOf(p.at("user")), 3);
    }
    if (p.at("kind").get<std::string>() == "out-of-order") {
      EXPECT_EQ(IntegerOf(p.at("record")), 3);
    }
  }
  ExpectSameFiles(before, Snapshot(board.Root()), "check");
}

// USERS.DAT cut short in the middle of its last record: check names the
// partial record and the index entry of the user that is gone; adduser
// refuses that name until reindex drops the entry; the name then takes the
// record, without the blanks it was given with. A USERS.SPM left short is
// reported with the option that mends it, and --extend-spm adds only the
// missing records, as zeros.
TEST(ZebCheck, AUserCutFromUsersDatIsReportedAndItsNameFreedByReindex) {
  REQUIRE_ZEB();
  ZebBoard board(1, 2);
  for (const char* name : {"Alice", "Bob", "Carol"}) board.AddUser(name);
  Bytes users = ReadFile(board.Mwork("USERS.DAT"));
  users.resize(2 * layout::kUsersSize + 100);
  WriteFile(board.Mwork("USERS.DAT"), users);

  const RunResult cut = Zeb({"check", board.Node(1), "--json"});
  EXPECT_EQ(cut.exit_code, kProblems) << Describe(cut);
  const Json report = ParseOut(cut);
  for (const char* kind : {"USERS.DAT partial-record", "USERS.IDX no-such-user", "USERS.SPM wrong-length"}) {
    EXPECT_EQ(Kinds(report).count(kind), 1u) << kind << "\n" << cut.out;
  }
  for (const Json& p : ArrayOf(report.at("problems"))) {
    const std::string kind = p.at("kind").get<std::string>();
    if (kind == "partial-record" && p.at("file").get<std::string>() == "USERS.DAT") {
      EXPECT_EQ(IntegerOf(p.at("user")), 3);
      EXPECT_NE(p.at("message").get<std::string>().find("100 bytes"), std::string::npos) << p;
    }
    if (kind == "no-such-user") {
      EXPECT_NE(p.at("message").get<std::string>().find("zeb reindex removes the entry"), std::string::npos) << p;
    }
  }

  const auto before = Snapshot(board.Root());
  const RunResult taken = Zeb({"adduser", board.Node(1), "Carol"});
  EXPECT_EQ(taken.exit_code, kConflict) << Describe(taken);
  ExpectOneErrorLine(taken);
  EXPECT_NE(taken.err.find("who no longer exists: run zeb reindex"), std::string::npos) << taken.err;
  ExpectSameFiles(before, Snapshot(board.Root()), "refused adduser");

  ASSERT_EQ(Zeb({"reindex", board.Node(1)}).exit_code, kOk);
  EXPECT_EQ(FindSlot(ReadFile(board.Mwork("USERS.IDX")), "Carol"), 0) << "the gone user's entry stays";
  EXPECT_EQ(board.AddUser("  Carol ", {"--alias", " Cee  "}), 3);
  const Bytes carol = RecordOf(ReadFile(board.Mwork("USERS.DAT")), layout::kUsersSize, 3);
  EXPECT_EQ(GetText(carol, layout::kUsersName, 61), "Carol");
  EXPECT_EQ(GetText(carol, layout::kUsersAlias, 61), "Cee");
  const RunResult found = Zeb({"user", board.Node(1), "cee", "--json"});
  ASSERT_EQ(found.exit_code, kOk) << Describe(found);
  EXPECT_EQ(IntegerOf(ParseOut(found).at("RecordNumber")), 3);
  const RunResult clean = Zeb({"check", board.Node(1)});
  EXPECT_EQ(clean.exit_code, kOk) << Describe(clean);

  // Two of Carol's conference records gone, and the others' counters kept.
  Bytes spm = ReadFile(board.Mwork("USERS.SPM"));
  ASSERT_EQ(spm.size(), 6 * layout::kSpmSize);
  spm[1] = 7;  // user 1, conference 1: a counter that must survive
  spm.resize(4 * layout::kSpmSize);
  WriteFile(board.Mwork("USERS.SPM"), spm);
  const RunResult short_spm = Zeb({"check", board.Node(1)});
  EXPECT_EQ(short_spm.exit_code, kProblems) << Describe(short_spm);
  EXPECT_NE(short_spm.out.find("'zeb reindex --extend-spm' adds the missing records"), std::string::npos)
      << short_spm.out;
  const RunResult extended = Zeb({"reindex", board.Node(1), "--extend-spm"});
  ASSERT_EQ(extended.exit_code, kOk) << Describe(extended);
  EXPECT_EQ(extended.out.rfind("USERS.SPM: 2 records added\n", 0), 0u) << extended.out;
  Bytes expected = spm;
  expected.resize(6 * layout::kSpmSize, 0);
  EXPECT_EQ(ReadFile(board.Mwork("USERS.SPM")), expected);
  EXPECT_EQ(Zeb({"check", board.Node(1)}).exit_code, kOk);
}

// --- Boards that are not what they seem -------------------------------------------------------------

TEST(ZebBoards, ABoardsDirectoryGivenAsANodeIsNamedWithItsNodes) {
  REQUIRE_ZEB();
  ZebBoard board(3, 1);
  // The root holds the node directories but is none itself. The error is expected to list the
  // first and the last node by path, so that the right argument can be copied from it.
  const RunResult r = Zeb({"users", board.Root().string()});
  EXPECT_EQ(r.exit_code, kNoBoard) << Describe(r);
  ExpectOneErrorLine(r);
  EXPECT_NE(r.err.find(board.Root().string() + " is a board's directory, not a node's: its nodes are " + board.Node(1) +
                       " to " + board.Node(3)),
            std::string::npos)
      << r.err;
}

TEST(ZebBoards, ADriveLetterThatNothingMapsNamesTheVariableToSet) {
  REQUIRE_ZEB();
#ifdef _WIN32
  GTEST_SKIP() << "ZEB_DRIVE_X maps drive letters on POSIX only";
#endif
  ZebBoard board(2, 1);
  // A node whose SYSDAT2.DAT names node 1 as a Windows build under Wine
  // writes it, on Wine's drive Z:.
  const fs::path wine = board.Root() / "wine";
  fs::create_directories(wine);
  // The drive letter is put straight in front of the real path, as in "Z:/tmp/x/node1\". Mapping
  // Z: to / therefore leads to the true directory, which is what the last call of this test does.
  WriteFile(wine / "SYSDAT2.DAT", SysDat2Record("Z:" + board.Node(1) + "\\"));
  const auto before = Snapshot(board.Root());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  };
  // Both forms of the environment entry, the bare name and the name with an empty value, must
  // count as not mapped. The lower-case q: has to lead to the variable with a capital Q. For the
  // node that names drive Z: the advice goes further and proposes the value /.
  const std::vector<Case> cases = {
      {{"users", "Q:\\BBS\\NODE2"},
       {"ZEB_DRIVE_Q"},
       "no such node directory: Q:\\BBS\\NODE2; drive Q: is not mapped to a directory of this machine: set "
       "ZEB_DRIVE_Q to the directory that stands for Q:"},
      {{"set", "q:\\bbs\\node2", "1", "SecurityLevel", "1"}, {"ZEB_DRIVE_Q="}, "set ZEB_DRIVE_Q"},
      {{"users", wine.string()}, {"ZEB_DRIVE_Z"}, ", which does not exist; drive Z: is not mapped"},
      {{"check", wine.string()}, {"ZEB_DRIVE_Z"}, "ZEB_DRIVE_Z=/"},
      {{"init", "Q:\\BBS"}, {"ZEB_DRIVE_Q"}, "cannot find Q:\\BBS on this machine; drive Q: is not mapped"},
  };
  for (const Case& c : cases) {
    const RunResult r = Zeb(c.args, "", c.env);
    EXPECT_EQ(r.exit_code, kNoBoard) << c.args[1] << "\n" << Describe(r);
    ExpectOneErrorLine(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // With the mapping the same node works.
  const RunResult mapped = Zeb({"users", wine.string()}, "", {"ZEB_DRIVE_Z=/"});
  EXPECT_EQ(mapped.exit_code, kOk) << Describe(mapped);
  ExpectSameFiles(before, Snapshot(board.Root()), "unmapped drives");
}

TEST(ZebBoards, InitRefusesADirectoryInsideAnotherBoardsNode) {
  REQUIRE_ZEB();
  ZebBoard board(2, 1);
  const auto before = Snapshot(board.Root());
  const std::string node1 = " is a board's node 1 directory (it holds SYSDAT1.DAT and MWORK)";
  const std::string node = " is a node's main directory (it holds SYSDAT2.DAT and NWORK)";
  for (const auto& [inside, is] :
       std::vector<std::pair<std::string, std::string>>{{board.Node(1), node1},
                                                        {board.Node(2) + "/NWORK/new", node},
                                                        {(board.Root() / "node1" / "MWORK").string(), node1}}) {
    const RunResult r = Zeb({"init", inside});
    EXPECT_EQ(r.exit_code, kConflict) << inside << "\n" << Describe(r);
    ExpectOneErrorLine(r);
    EXPECT_NE(r.err.find(inside + " lies inside a board: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(is), std::string::npos) << r.err;
  }
  ExpectSameFiles(before, Snapshot(board.Root()), "init inside a board");
}

// A board copied whole still names the original's node 1 in every node's
// SYSDAT2.DAT: check says so, and what would write the original refuses
// unless told.
TEST(ZebBoards, ACopiedBoardIsReportedAndNotWrittenThroughWithoutForce) {
  REQUIRE_ZEB();
  ZebBoard board(2, 1);
  board.AddUser("Alice");
  TempDir elsewhere("zeb-copy");
  const fs::path copy = elsewhere.path() / "copy";
  fs::copy(board.Root(), copy, fs::copy_options::recursive);
  const std::string copy2 = (copy / "node2").string();

  const RunResult check = Zeb({"check", copy2, "--json"});
  EXPECT_EQ(check.exit_code, kProblems) << Describe(check);
  EXPECT_EQ(Kinds(ParseOut(check)), (std::set<std::string>{"SYSDAT2.DAT node1-elsewhere"})) << check.out;
  const RunResult check_text = Zeb({"check", copy2});
  EXPECT_NE(
      check_text.out.find("names node 1's directory " + Shown(board.Node(1) + "\\") + ", which lies outside the board of " +
                          copy2),
      std::string::npos)
      << check_text.out;
  EXPECT_EQ(Zeb({"check", board.Node(2)}).exit_code, kOk) << "the original is its own board";

  const auto original = Snapshot(board.Root());
  const auto copied = Snapshot(copy);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"set", copy2, "1", "SecurityLevel", "99"},
           {"adduser", copy2, "Bob"},
           {"door", copy2, "1"},
           {"reindex", copy2},
       }) {
    const RunResult r = Zeb(args);
    EXPECT_EQ(r.exit_code, kNoBoard) << args[0] << "\n" << Describe(r);
    ExpectOneErrorLine(r);
    EXPECT_NE(r.err.find("lies outside the board of " + copy2), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("give --force"), std::string::npos) << r.err;
    const RunResult bad = Zeb({args[0], "--force=yes"});
    EXPECT_EQ(bad.exit_code, kUsage) << Describe(bad);
    EXPECT_NE(bad.err.find("--force takes no value"), std::string::npos) << bad.err;
  }
  ExpectSameFiles(original, Snapshot(board.Root()), "refused writes, original");
  ExpectSameFiles(copied, Snapshot(copy), "refused writes, copy");

  // Told to, it goes on: the change lands in the original's USERS.DAT.
  const RunResult forced = Zeb({"set", copy2, "1", "SecurityLevel", "99", "--force"});
  EXPECT_EQ(forced.exit_code, kOk) << Describe(forced);
  EXPECT_EQ(GetInt16(ReadFile(board.Mwork("USERS.DAT")), layout::kUsersSecurityLevel), 99);
}

// DOS boards often keep node 1 in the board's own directory (C:\BBS) and
// the other nodes under it (C:\BBS\NODE2): node 1 lies inside that board.
TEST(ZebBoards, NodeOneAsTheParentOfTheOtherNodesIsInsideTheBoard) {
  REQUIRE_ZEB();
  TempDir dir("zeb-dos");
  const fs::path bbs = dir.path() / "BBS";
  fs::create_directories(bbs / "MWORK");
  fs::create_directories(bbs / "NODE2" / "NWORK");
  WriteFile(bbs / "SYSDAT1.DAT", SysDat1Record(2));
  WriteFile(bbs / "SYSDAT2.DAT", SysDat2Record(bbs.string() + "\\"));
  WriteFile(bbs / "NODE2" / "SYSDAT2.DAT", SysDat2Record(bbs.string() + "\\"));
  // Only one kind of problem is looked for, and it must be absent from both nodes. This board has
  // little more than its system files, so check may well report other things, and its exit code is
  // not tested.
  for (const fs::path& node : {bbs, bbs / "NODE2"}) {
    const RunResult r = Zeb({"check", node.string(), "--json"});
    EXPECT_EQ(Kinds(ParseOut(r)).count("SYSDAT2.DAT node1-elsewhere"), 0u) << r.out;
  }
}

// --- msgs and waiting -------------------------------------------------------------------------------

// A node directory, or node 1's, too long for the board's paths is not a
// board zeb can work (exit 3, saying how long it may be), before anything
// is opened; one just short enough works.
TEST(ZebBoards, DirectoriesTooLongForTheBoardsPathsAreRefusedSayingHowLongTheyMayBe) {
  REQUIRE_ZEB();
  TempDir dir("zeb-long");
  const std::string base = (dir.path() / "b").string();
  ASSERT_LT(base.size() + 2, kZebMaxNode1sDirectory) << "the temporary directory's path is too long for this test";
  const auto at_length = [&](std::size_t length) { return base + "/" + std::string(length - base.size() - 1, 'x'); };
  // A board whose node 2 is a directory of `length` characters beside node 1.
  const auto node2_of = [&](std::size_t length) {
    const std::string node1 = at_length(kZebMaxNode1sDirectory);
    if (!fs::exists(node1)) {
      const RunResult made = Zeb({"init", base, "--nodes", "1"});
      EXPECT_EQ(made.exit_code, kOk) << Describe(made);
      fs::rename(base + "/node1", node1);
      WriteFile(fs::path(node1) / "SYSDAT2.DAT", SysDat2Record(node1 + "\\"));
    }
    const std::string node = at_length(length);
    fs::create_directories(fs::path(node) / "NWORK");
    WriteFile(fs::path(node) / "SYSDAT2.DAT", SysDat2Record(node1 + "\\"));
    return node;
  };
  const std::string fits = node2_of(kZebMaxNodesDirectory);
  const RunResult works = Zeb({"users", fits});
  EXPECT_EQ(works.exit_code, kOk) << Describe(works);
  for (std::size_t length : {kZebMaxNodesDirectory + 1, std::size_t{69}, std::size_t{80}}) {
    SCOPED_TRACE(length);
    const std::string node = node2_of(length);
    const auto before = Snapshot(dir.path());
    for (const char* command : {"users", "set"}) {
      std::vector<std::string> args{command, node};
      if (std::string(command) == "set") args.insert(args.end(), {"1", "SecurityLevel", "5"});
      const RunResult r = Zeb(args);
      EXPECT_EQ(r.exit_code, kNoBoard) << Describe(r);
      ExpectOneErrorLine(r);
      EXPECT_NE(r.err.find("has " + std::to_string(length) + " characters"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("it may have at most 63 (64 with a trailing backslash)"), std::string::npos) << r.err;
    }
    ExpectSameFiles(before, Snapshot(dir.path()), "a directory too long");
  }
}

// A shared file that a subcommand reads is named when it is missing, and
// never made empty in its place; check reports every missing one.
TEST(ZebMissingFiles, AFileASubcommandReadsIsNamedAndNotCreated) {
  REQUIRE_ZEB();
  ZebBoard board(1, 1);
  board.AddUser("Ann");
  struct Case {
    const char* file;
    std::vector<std::string> args;
  };
  const std::string node = board.Node(1);
  const std::vector<Case> cases = {
      {"USERS.DAT", {"users", node}},
      {"USERS.DAT", {"user", node, "1"}},
      {"USERS.DAT", {"set", node, "1", "SecurityLevel", "5"}},
      {"USERS.DAT", {"door", node, "1"}},
      {"USERS.DAT", {"reindex", node}},
      {"USERS.DAT", {"waiting", node, "1"}},
      {"USERS.IDX", {"user", node, "Ann"}},
      {"ALIAS.IDX", {"set", node, "Ann", "SecurityLevel", "5"}},
      {"MCONF.DAT", {"msgs", node, "1"}},
      {"USERS.SPM", {"waiting", node, "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + std::string(" without ") + c.file);
    const fs::path path = board.Mwork(c.file);
    const Bytes kept = ReadFile(path);
    fs::remove(path);
    const auto before = Snapshot(board.Root());
    const RunResult r = Zeb(c.args);
    EXPECT_EQ(r.exit_code, kNotFound) << Describe(r);
    ExpectOneErrorLine(r);
    EXPECT_NE(r.err.find(std::string("the board has no MWORK\\") + c.file + " (" + path.string() + ")"),
              std::string::npos)
        << r.err;
    ExpectSameFiles(before, Snapshot(board.Root()), "nothing created");
    WriteFile(path, kept);
  }
  // check names every one of them (and USERS.SPM by its length).
  std::map<std::string, Bytes> kept;
  for (const char* file : {"USERS.DAT", "USERS.IDX", "ALIAS.IDX", "MCONF.DAT", "USERS.SPF", "FAREA.DAT"}) {
    kept[file] = ReadFile(board.Mwork(file));
    fs::remove(board.Mwork(file));
  }
  const RunResult check = Zeb({"check", node, "--json"});
  EXPECT_EQ(check.exit_code, kProblems) << Describe(check);
  const std::set<std::string> kinds = Kinds(ParseOut(check));
  for (const auto& [file, bytes] : kept) {
    EXPECT_EQ(kinds.count(file + " missing-file"), 1u) << check.out;
    WriteFile(board.Mwork(file), bytes);
  }
  // What adduser creates, as every program of the library would, it says.
  fs::remove(board.Mwork("USERS.SPF"));
  const RunResult added = Zeb({"adduser", node, "Bob"});
  EXPECT_EQ(added.exit_code, kOk) << Describe(added);
  EXPECT_EQ(added.err,
            "zeb adduser: the board had no MWORK\\USERS.SPF; it was created empty, as every program of the library "
            "creates it\n");
  EXPECT_TRUE(fs::exists(board.Mwork("USERS.SPF")));
}

TEST(ZebMsgs, ListsHeadersInOrderForEveryoneOrOneRecipient) {
  REQUIRE_ZEB();
  ZebBoard board(1, 2);
  // The message numbers have gaps, so that Number and RecordNumber differ in each row and cannot
  // be taken for one another. One header spells its recipient "ALICE" to test the search without
  // regard to case.
  WriteFile(board.Mwork("M0001.HDR"),
            Concat({Header(5, "Bob", "Alice", "hello"), Header(9, "Alice", "Bob", "re: hello"),
                    Header(12, "Carol", "ALICE", "party"), Header(20, "Bob", "Carol", "notes")}));

  const RunResult all = Zeb({"msgs", board.Node(1), "1", "--json"});
  ASSERT_EQ(all.exit_code, kOk) << Describe(all);
  const Json doc = ParseOut(all);
  EXPECT_EQ(IntegerOf(doc.at("Conference")), 1);
  EXPECT_EQ(doc.at("Name").get<std::string>(), "Main");
  const Json& messages = ArrayOf(doc.at("messages"));
  ASSERT_EQ(messages.size(), 4u);
  const int64_t numbers[] = {5, 9, 12, 20};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(IntegerOf(messages.at(i).at("Number")), numbers[i]);
    EXPECT_EQ(IntegerOf(messages.at(i).at("RecordNumber")), static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(messages.at(2).at("From").get<std::string>(), "Carol");
  EXPECT_EQ(messages.at(2).at("Subject").get<std::string>(), "party");
  EXPECT_EQ(messages.at(2).at("DateAndTime").get<std::string>(), "12/24/26 10:00");
  EXPECT_EQ(IntegerOf(messages.at(2).at("MessageLength")), 50);

  struct Case {
    std::vector<std::string> options;
    std::vector<int64_t> numbers;
  };
  // --from is the lowest message number to list, not a sender: 10 leaves 12 and 20. Together the
  // two options must both hold, which leaves 12 alone. A filter that matches nothing is an empty
  // list with exit code 0 and not an error.
  for (const Case& c : std::vector<Case>{{{"--to", "alice"}, {5, 12}},  // the hash folds a to z
                                         {{"--to", "Carol"}, {20}},
                                         {{"--to", "Nobody"}, {}},
                                         {{"--from", "10"}, {12, 20}},
                                         {{"--from", "10", "--to", "Alice"}, {12}},
                                         {{"--from", "21"}, {}}}) {
    std::vector<std::string> args{"msgs", board.Node(1), "1", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = Zeb(args);
    ASSERT_EQ(r.exit_code, kOk) << Describe(r);
    std::vector<int64_t> got;
    // The document needs a name of its own. Were it parsed inside the loop's header, the temporary
    // could be destroyed before the first pass, and the loop would walk over freed memory.
    const Json listed = ParseOut(r);
    for (const Json& m : ArrayOf(listed.at("messages"))) got.push_back(IntegerOf(m.at("Number")));
    EXPECT_EQ(got, c.numbers) << c.options[0] << " " << c.options[1];
  }

  const RunResult table = Zeb({"msgs", board.Node(1), "1"});
  ASSERT_EQ(table.exit_code, kOk);
  EXPECT_NE(table.out.find("re: hello"), std::string::npos) << table.out;

  // Conference 2 has an empty header file; a missing one is not created.
  fs::remove(board.Mwork("M0002.HDR"));
  // A conference that exists but has no header file counts as one without messages. That differs
  // from a conference number the board does not have, which the bad-input table expects to be
  // kNotFound.
  const RunResult none = Zeb({"msgs", board.Node(1), "2", "--json"});
  ASSERT_EQ(none.exit_code, kOk) << Describe(none);
  EXPECT_EQ(ArrayOf(ParseOut(none).at("messages")).size(), 0u);
  // An empty table says so under its header.
  const RunResult none_table = Zeb({"msgs", board.Node(1), "2"});
  EXPECT_EQ(none_table.out, "conference 2 (Conference 2)\n#  Number  From  To  Subject  Date  Length\n(none)\n")
      << Describe(none_table);
  EXPECT_FALSE(fs::exists(board.Mwork("M0002.HDR")));
}

TEST(ZebWaiting, ShowsTheUsersCountersByConference) {
  REQUIRE_ZEB();
  ZebBoard board(1, 3);
  board.AddUser("Alice");
  board.AddUser("Bob", {"--alias", "Bobby"});
  // Bob's block: records 4 to 6; conference 2 is record 5.
  Bytes spm = ReadFile(board.Mwork("USERS.SPM"));
  ASSERT_EQ(spm.size(), 6 * layout::kSpmSize);
  PutInt32(spm, 4 * layout::kSpmSize + 0, 41);  // LastMessageRead
  PutInt32(spm, 4 * layout::kSpmSize + 4, 40);  // LastWaitingMessageRead
  PutInt16(spm, 4 * layout::kSpmSize + 8, 7);   // WaitingMessageCounter
  PutInt16(spm, 1 * layout::kSpmSize + 8, 99);  // Alice's conference 2
  spm.resize(5 * layout::kSpmSize);             // Bob's conference 3 is missing
  WriteFile(board.Mwork("USERS.SPM"), spm);

  const RunResult r = Zeb({"waiting", board.Node(1), "bobby", "--json"});
  ASSERT_EQ(r.exit_code, kOk) << Describe(r);
  const Json doc = ParseOut(r);
  EXPECT_EQ(IntegerOf(doc.at("RecordNumber")), 2);
  EXPECT_EQ(doc.at("Name").get<std::string>(), "Bob");
  const Json& confs = ArrayOf(doc.at("conferences"));
  ASSERT_EQ(confs.size(), 3u);
  EXPECT_EQ(IntegerOf(confs.at(0).at("WaitingMessageCounter")), 0);
  EXPECT_EQ(IntegerOf(confs.at(1).at("Conference")), 2);
  EXPECT_EQ(confs.at(1).at("Name").get<std::string>(), "Conference 2");
  EXPECT_EQ(IntegerOf(confs.at(1).at("WaitingMessageCounter")), 7);
  EXPECT_EQ(IntegerOf(confs.at(1).at("LastMessageRead")), 41);
  EXPECT_EQ(IntegerOf(confs.at(1).at("LastWaitingMessageRead")), 40);
  EXPECT_TRUE(confs.at(2).at("WaitingMessageCounter").is_null());

  const RunResult table = Zeb({"waiting", board.Node(1), "1"});
  ASSERT_EQ(table.exit_code, kOk) << Describe(table);
  EXPECT_NE(table.out.find("99"), std::string::npos) << table.out;

  // A board without conferences has an empty table, which says so.
  ZebBoard bare(1, 0);
  bare.AddUser("Alice");
  const RunResult empty = Zeb({"waiting", bare.Node(1), "Alice"});
  EXPECT_EQ(empty.out, "user 1 (Alice)\nConf  Name  Waiting  Last read  Last waiting read\n(none)\n")
      << Describe(empty);
}

// --- Bad input everywhere ------------------------------------------------------------------------------

TEST(ZebBadInput, OneLineAnExitCodeAndNoFileChanged) {
  REQUIRE_ZEB();
  ZebBoard board(2, 2);
  board.AddUser("Alice");
  const fs::path root = board.Root();
  // A directory that is not a node's, and a node whose SYSDAT2.DAT names a
  // node 1 directory that does not exist.
  fs::create_directories(root / "stray");
  fs::create_directories(root / "orphan");
  // The directory named here is never created, so this node looks right by itself but leads
  // nowhere. The snapshot is taken after these directories exist, so they are part of what must
  // not change.
  WriteFile(root / "orphan" / "SYSDAT2.DAT", SysDat2Record((root / "gone").string()));
  const std::string missing = (root / "missing").string();
  const std::string stray = (root / "stray").string();
  const std::string orphan = (root / "orphan").string();
  const std::string n1 = board.Node(1);
  const auto before = Snapshot(root);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;  // part of the error line
  };
  // Many cases share an exit code, so the text in the third column tells which rule refused the
  // command. Some also fix the order of the checks: chat reports equal or impossible node numbers
  // even though its input is no terminal, which it would otherwise complain about.
  const std::vector<Case> cases = {
      // A missing board, a wrong node directory, a broken link to node 1.
      {{"users", missing}, kNoBoard, "no such node directory"},
      {{"user", stray, "1"}, kNoBoard, "not a node directory"},
      {{"users", orphan}, kNoBoard, "does not exist"},
      {{"adduser", missing, "Zed"}, kNoBoard, "no such node directory"},
      {{"set", stray, "1", "SecurityLevel", "5"}, kNoBoard, "not a node directory"},
      {{"door", missing, "1"}, kNoBoard, "no such node directory"},
      {{"reindex", stray}, kNoBoard, "not a node directory"},
      {{"check", missing}, kNoBoard, "no such node directory"},
      {{"msgs", orphan, "1"}, kNoBoard, "does not exist"},
      {{"waiting", stray, "1"}, kNoBoard, "not a node directory"},
      {{"who", missing}, kNoBoard, "no such node directory"},
      {{"locks", orphan}, kNoBoard, "does not exist"},
      // Users that do not exist.
      {{"user", n1, "2"}, kNotFound, "no user 2"},
      {{"user", n1, "0"}, kNotFound, "no user 0"},
      {{"user", n1, "Mallory"}, kNotFound, "no user named 'Mallory'"},
      {{"set", n1, "Mallory", "SecurityLevel", "5"}, kNotFound, "Mallory"},
      {{"door", n1, "7"}, kNotFound, "no user 7"},
      {{"waiting", n1, "Mallory"}, kNotFound, "Mallory"},
      // Fields that do not exist, values out of range.
      {{"set", n1, "1", "Colour", "5"}, kBadValue, "no field 'Colour'"},
      {{"set", n1, "1", "Password", "x"}, kBadValue, "--password-prompt"},
      {{"set", n1, "1", "City", "Paris"}, kBadValue, "text field"},
      {{"set", n1, "1", "QWKNetworkNode", "1"}, kBadValue, "cannot be set"},
      {{"set", n1, "1", "SecurityLevel", "32768"}, kBadValue, "-32768 to 32767"},
      {{"set", n1, "1", "SecurityLevel", "12abc"}, kBadValue, "12abc"},
      {{"set", n1, "1", "NumberOfCalls", ""}, kBadValue, "NumberOfCalls"},
      {{"set", n1, "1", "NumberOfMessagesPosted", "2147483648"}, kBadValue, "2147483647"},
      {{"set", n1, "1", "LockedOut", "maybe"}, kBadValue, "LockedOut"},
      {{"set", n1, "1", "Network17", "1"}, kBadValue, "Network17"},
      {{"msgs", n1, "3"}, kNotFound, "no conference 3"},
      {{"msgs", n1, "0"}, kBadValue, "conference number"},
      {{"msgs", n1, "1", "--from", "x"}, kBadValue, "--from"},
      {{"chat", n1, "--node", "1", "--with", "1"}, kBadValue, "same node"},
      {{"chat", n1, "--node", "0", "--with", "2"}, kBadValue, "--node"},
      {{"chat", n1, "--node", "1", "--with", "2"}, kUsage, "terminal"},  // stdin is a file here
      {{"locks", n1, "--watch"}, kUsage, "terminal"},
      // Bad command lines.
      {{}, kUsage, "no subcommand"},
      {{"frobnicate"}, kUsage, "unknown subcommand"},
      {{"users"}, kUsage, "missing argument"},
      {{"users", n1, "extra"}, kUsage, "unexpected argument 'extra'"},
      {{"users", n1, "--long"}, kUsage, "unknown option --long"},
      {{"set", n1, "1", "SecurityLevel"}, kUsage, "missing argument"},
      {{"chat", n1, "--node", "1"}, kUsage, "--with"},
      {{"check", n1, "--json=yes"}, kUsage, "takes no value"},
      // --force: only where something is written, and without a value.
      {{"users", n1, "--force"}, kUsage, "unknown option --force"},
      {{"set", n1, "1", "SecurityLevel", "5", "--force=1"}, kUsage, "--force takes no value"},
      {{"chat", n1, "--with", "2"}, kUsage, "terminal"},  // --node from NODE.DAT, but stdin is a file
      {{"reindex", n1, "--extend-spm=yes"}, kUsage, "takes no value"},
      // Names that are empty once their blanks are gone.
      {{"adduser", n1, "   "}, kBadValue, "the name is empty (only blanks)"},
      {{"adduser", n1, "Zed", "--alias", " "}, kBadValue, "the alias is empty (only blanks)"},
      {{"adduser", n1, "  alice  "}, kConflict, "already the name of user 1"},
  };
  for (const Case& c : cases) {
    const RunResult r = Zeb(c.args);
    std::string what = "zeb";
    for (const std::string& a : c.args) what += " " + a;
    EXPECT_EQ(r.exit_code, c.code) << what << "\n" << Describe(r);
    ExpectOneErrorLine(r);
    // Each error line starts with the program's name, also when no subcommand was given or the
    // subcommand is unknown.
    EXPECT_EQ(r.err.rfind("zeb", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << what << "\n" << r.err;
  }
  ExpectSameFiles(before, Snapshot(root), "bad input");
}

#ifdef _WIN32
// Windows keeps no lock table another program can read: zeb locks says so
// (on POSIX the lock view is tested in zeb_who_locks_posix_test). zeb who
// works as anywhere.
TEST(ZebLocks, OnWindowsSaysPlainlyThatThereIsNoLockView) {
  REQUIRE_ZEB();
  ZebBoard board(2, 1);
  const auto before = Snapshot(board.Root());
  const RunResult r = Zeb({"locks", board.Node(1)});
  EXPECT_EQ(r.exit_code, kUsage) << Describe(r);
  ExpectOneErrorLine(r);
  EXPECT_NE(r.err.find("the lock view is not available on this system"), std::string::npos) << r.err;
  // The other half of the shared view must keep working here: one entry for each of the board's
  // two nodes, although nobody is logged on.
  const RunResult who = Zeb({"who", board.Node(2), "--json"});
  ASSERT_EQ(who.exit_code, kOk) << Describe(who);
  EXPECT_EQ(ArrayOf(ParseOut(who).at("nodes")).size(), 2u);
  ExpectSameFiles(before, Snapshot(board.Root()), "locks and who");
}
#endif

TEST(ZebHelp, EverySubcommandExplainsItself) {
  REQUIRE_ZEB();
  for (const char* sub : {"init", "repoint", "users", "user", "adduser", "set", "door", "reindex", "check", "msgs",
                          "waiting", "chat", "who", "locks"}) {
    const RunResult r = Zeb({sub, "--help"});
    EXPECT_EQ(r.exit_code, kOk) << sub;
    EXPECT_EQ(r.out.rfind(std::string("Usage: zeb ") + sub + " ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "") << sub;
  }
  const RunResult top = Zeb({"--help"});
  EXPECT_EQ(top.exit_code, kOk);
  for (const char* sub : {"init", "repoint", "adduser", "reindex", "chat"}) {
    EXPECT_NE(top.out.find(sub), std::string::npos);
  }
  // Every key that ends the watch is named.
  EXPECT_NE(Zeb({"locks", "--help"}).out.find("until Esc, Ctrl-C or q"), std::string::npos);
}

// The usage line of each subcommand is the one its --help shows (wrapped
// there), the one every error line of its command line quotes, and the one
// docs/zeb.md lists for it; and the manual lists every subcommand.
TEST(ZebHelp, EachUsageLineIsTheSameInTheHelpTheErrorsAndTheManual) {
  REQUIRE_ZEB();
#ifndef ZEB_DOCS_DIR
  GTEST_SKIP() << "the build names no docs directory";
#else
  std::map<std::string, std::string> manual;  // subcommand -> usage line
  const Bytes text = ReadFile(fs::path(ZEB_DOCS_DIR) / "zeb.md");
  for (const std::string& line : LinesOf(std::string(text.begin(), text.end()))) {
    if (line.rfind("| `zeb ", 0) != 0) continue;
    std::string usage = line.substr(3, line.find('`', 3) - 3);
    for (std::size_t at; (at = usage.find("\\|")) != std::string::npos;) usage.erase(at, 1);
    manual[usage.substr(4, usage.find(' ', 4) - 4)] = usage;
  }
  const RunResult listed = Zeb({"__complete", "subcommands"});
  ASSERT_EQ(listed.exit_code, kOk) << Describe(listed);
  const std::vector<std::string> names = LinesOf(listed.out);
  const std::set<std::string> subcommands(names.begin(), names.end());
  ASSERT_EQ(subcommands.size(), manual.size()) << listed.out;
  for (const std::string& sub : subcommands) {
    ASSERT_EQ(manual.count(sub), 1u) << "docs/zeb.md lists no 'zeb " << sub << "'";
    const RunResult help = Zeb({sub, "--help"});
    ASSERT_EQ(help.exit_code, kOk) << Describe(help);
    // "Usage: zeb ..." up to the empty line, its lines joined again.
    std::string shown;
    for (const std::string& line : LinesOf(help.out)) {
      if (line.empty()) break;
      shown += (shown.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
    }
    EXPECT_EQ(shown, "Usage: " + manual[sub]);
    const RunResult bad = Zeb({sub, "--no-such-option"});
    EXPECT_EQ(bad.exit_code, kUsage) << Describe(bad);
    EXPECT_NE(bad.err.find("(usage: " + manual[sub] + ")"), std::string::npos) << bad.err;
  }
#endif
}

// --- a terminal through tmux ---------------------------------------------------------------------------------

#ifndef _WIN32
// A pane running `command`, then showing its exit code, kept open.
#endif

TEST(ZebAddUser, APasswordPromptOnATerminalSaysTheLimitChecksEachEntryAndAsksAgain) {
  REQUIRE_ZEB();
#ifdef _WIN32
  GTEST_SKIP() << "the prompt is driven through tmux: a POSIX terminal";
#else
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed; the prompt is not tested";
  ZebBoard board(1, 1);
  const auto before = Snapshot(board.Root());
  Tmux tmux;
  const std::string add = "'" + kZeb + "' adduser '" + board.Node(1) + "' Carol --password-prompt";
  ASSERT_TRUE(tmux.Start("pw", 120, 30, InPane(add)));
  const std::string pane = "pw:0";
  // Each entry is typed once its prompt shows: the prompt turns echo off,
  // dropping keys typed before it, and only then appears.
  const char* const kFirst = "Password (at most 15 characters): ";
  const char* const kAgain = "Password again: ";
  ASSERT_TRUE(tmux.WaitFor(pane, kFirst)) << tmux.Capture(pane);
  // Each entry is checked as it is typed, and asked for again.
  tmux.Run({"send-keys", "-t", pane, "Enter"});
  EXPECT_TRUE(tmux.WaitFor(pane, "zeb adduser: the password is empty; try again")) << tmux.Capture(pane);
  ASSERT_TRUE(tmux.WaitFor(pane, kFirst, 2)) << tmux.Capture(pane);
  tmux.Run({"send-keys", "-t", pane, "-l", "sixteen-chars-xx"});
  tmux.Run({"send-keys", "-t", pane, "Enter"});
  EXPECT_TRUE(tmux.WaitFor(pane, "longer than 15 characters; try again")) << tmux.Capture(pane);
  ASSERT_TRUE(tmux.WaitFor(pane, kFirst, 3)) << tmux.Capture(pane);
  tmux.Run({"send-keys", "-t", pane, "-l", "s3cret"});
  tmux.Run({"send-keys", "-t", pane, "Enter"});
  EXPECT_TRUE(tmux.WaitFor(pane, kAgain)) << tmux.Capture(pane);
  tmux.Run({"send-keys", "-t", pane, "-l", "s3cres"});
  tmux.Run({"send-keys", "-t", pane, "Enter"});
  // Three tries, then the last fault with exit code 5 and nothing written.
  EXPECT_TRUE(tmux.WaitFor(pane, "zeb adduser: the passwords do not match (3 tries)")) << tmux.Capture(pane);
  EXPECT_TRUE(tmux.WaitFor(pane, "exit=5")) << tmux.Capture(pane);
  ExpectSameFiles(before, Snapshot(board.Root()), "refused password");

  // A mismatch on the first try, then two matching entries.
  ASSERT_EQ(tmux.Run({"new-window", "-t", "pw", InPane(add)}).exit_code, 0);
  const std::string again = "pw:1";
  struct Entry {
    const char* typed;
    const char* prompt;  // typed once this prompt shows for the nth time
    int nth;
  };
  for (const Entry& e :
       {Entry{"one", kFirst, 1}, Entry{"two", kAgain, 1}, Entry{"letmein", kFirst, 2}, Entry{"letmein", kAgain, 2}}) {
    ASSERT_TRUE(tmux.WaitFor(again, e.prompt, e.nth)) << tmux.Capture(again);
    tmux.Run({"send-keys", "-t", again, "-l", e.typed});
    tmux.Run({"send-keys", "-t", again, "Enter"});
  }
  EXPECT_TRUE(tmux.WaitFor(again, "do not match; try again")) << tmux.Capture(again);
  EXPECT_TRUE(tmux.WaitFor(again, "added user 1: Carol")) << tmux.Capture(again);
  EXPECT_TRUE(tmux.WaitFor(again, "exit=0")) << tmux.Capture(again);
  const Bytes users = ReadFile(board.Mwork("USERS.DAT"));
  EXPECT_EQ(GetText(users, layout::kUsersPassword, layout::kUsersPasswordWidth), "letmein");
  // Nothing typed was shown.
  for (const std::string& screen : {tmux.Capture(pane), tmux.Capture(again)}) {
    for (const char* typed : {"s3cre", "letmein", "sixteen"}) {
      EXPECT_EQ(screen.find(typed), std::string::npos) << typed << " shown:\n" << screen;
    }
  }
#endif
}

TEST(ZebInit, ALargeBoardShowsAProgressBarOnATerminalThatEndsBeforeTheReport) {
  REQUIRE_ZEB();
#ifdef _WIN32
  GTEST_SKIP() << "the terminal is driven through tmux: a POSIX terminal";
#else
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed; the progress bar is not tested";
  TempDir dir("zeb-tmux");
  Tmux tmux(dir.path());
  const std::string board = (dir.path() / "big").string();
  // 2 nodes and 300 conferences: past the size that gets a bar.
  const std::string init = "'" + kZeb + "' init '" + board + "' --nodes 2 --conferences 300";
  ASSERT_TRUE(tmux.Start("pb", 160, 30, InPane(init)));
  const std::string pane = "pb:0";
  ASSERT_TRUE(tmux.WaitFor(pane, "exit=0")) << tmux.Capture(pane);
  const std::string screen = tmux.Capture(pane);
  // The bar's last state, its line ended before the report begins.
  const std::string bar = "init [" + std::string(40, '#') + "] 100% 302/302\n";
  EXPECT_NE(screen.find(bar + "created a board of 2 nodes and 300 conferences in "), std::string::npos) << screen;
  EXPECT_TRUE(fs::exists(dir.path() / "big" / "node1" / "MWORK" / "M0300.HDR"));
#endif
}

#ifndef _WIN32
// The WHOSON.DAT record of node n: ChatStatus and NodeChattingWith.
std::pair<int16_t, int16_t> ChatFields(const ZebBoard& board, int n) {
  const Bytes whoson = ReadFile(board.Mwork("WHOSON.DAT"));
  const std::size_t at = static_cast<std::size_t>(n - 1) * 4096;
  return {GetInt16(whoson, at + layout::kWhosonChatStatus), GetInt16(whoson, at + layout::kWhosonNodeChattingWith)};
}
#endif

TEST(ZebChat, TwoNodesTalkLineByLineWithNoticesAndTheTerminalIsRestored) {
  REQUIRE_ZEB();
#ifdef _WIN32
  GTEST_SKIP() << "the chat is driven through tmux, a POSIX shell and stty: a POSIX terminal";
#else
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed; the chat is not tested";
  ZebBoard board(2, 1);
  // Node 2's record names who is on it.
  Bytes whoson = ReadFile(board.Mwork("WHOSON.DAT"));
  PutText(whoson, 4096 + 0, 61, "Bob");
  WriteFile(board.Mwork("WHOSON.DAT"), whoson);
  Tmux tmux;
  // Each pane runs one chat (node 1's without --node: its NODE.DAT says
  // it), then shows how it ended and the terminal's settings afterwards.
  const auto chat = [&](int me, int other) {
    return InPane(std::string("'") + kZeb + "' chat '" + board.Node(me) + "'" +
                  (me == 1 ? std::string() : " --node " + std::to_string(me)) + " --with " + std::to_string(other));
  };
  const auto settled = [&](int me, int other) {
    std::string command = chat(me, other);
    // Before the pane stays open: the terminal's echo and line editing.
    const std::string stty =
        "; stty -a | tr ';' '\\n' | tr -s ' ' '\\n' | grep -x -e icanon -e -icanon -e echo -e -echo | tr '\\n' ' '; "
        "echo END";
    return command.insert(command.find("; exec sleep"), stty);
  };
  const auto type = [&](const std::string& pane, const std::string& text) {
    ASSERT_EQ(tmux.Run({"send-keys", "-t", pane, "-l", text}).exit_code, 0);
  };
  const auto key = [&](const std::string& pane, const std::string& name) {
    ASSERT_EQ(tmux.Run({"send-keys", "-t", pane, name}).exit_code, 0);
  };

  // Node 1 alone: node 2 is not in the chat. What it types waits in node
  // 2's ring after it leaves.
  ASSERT_TRUE(tmux.Start("chat", 120, 40, chat(1, 2)));
  const std::string first = "chat:0";
  ASSERT_TRUE(tmux.WaitFor(first, "Chat from node 1 with node 2 (Bob). Esc or Ctrl-C ends.")) << tmux.Capture(first);
  EXPECT_TRUE(tmux.WaitFor(first, "-- node 2 (Bob) is not in the chat: what you type waits in its ring until it joins"))
      << tmux.Capture(first);
  EXPECT_EQ(ChatFields(board, 1), std::make_pair(int16_t{1}, int16_t{2})) << "node 1's record says it chats";
  type(first, "are you there?");
  key(first, "Enter");
  key(first, "Escape");
  ASSERT_TRUE(tmux.WaitFor(first, "exit=0")) << tmux.Capture(first);
  EXPECT_EQ(ChatFields(board, 1), std::make_pair(int16_t{0}, int16_t{0})) << "and no more once it left";

  // Node 2 comes: the waiting text is shown as earlier.
  ASSERT_EQ(tmux.Run({"new-window", "-t", "chat", settled(2, 1)}).exit_code, 0);
  const std::string b = "chat:1";
  ASSERT_TRUE(tmux.WaitFor(b,
                           "-- typed to node 2 before this chat began:\nearlier: are you there?\n"
                           "-- end of the earlier text"))
      << tmux.Capture(b);
  EXPECT_TRUE(tmux.WaitFor(b, "-- node 1 is not in the chat")) << tmux.Capture(b);

  // Node 1 joins; each side's lines come whole, marked with their node, and
  // never into the line being typed.
  ASSERT_EQ(tmux.Run({"new-window", "-t", "chat", settled(1, 2)}).exit_code, 0);
  const std::string a = "chat:2";
  ASSERT_TRUE(tmux.WaitFor(b, "-- node 1 joined the chat")) << tmux.Capture(b);
  type(b, "half a ");
  type(a, "hello from one");
  key(a, "Enter");
  EXPECT_TRUE(tmux.WaitFor(b, "node 1: hello from one\nnode 2: half a")) << tmux.Capture(b);
  type(b, "line");
  key(b, "Enter");
  EXPECT_TRUE(tmux.WaitFor(a, "node 1: hello from one\nnode 2: half a line")) << tmux.Capture(a);
  // The board's code page both ways, and a character taken back.
  type(b, "gr\xC3\xBC\xC3\x9F from two");
  key(b, "Enter");
  EXPECT_TRUE(tmux.WaitFor(a, "node 2: gr\xC3\xBC\xC3\x9F from two")) << tmux.Capture(a);
  type(a, "line twoX");
  key(a, "BSpace");
  type(a, "!");
  key(a, "Enter");
  EXPECT_TRUE(tmux.WaitFor(b, "node 1: line two!")) << tmux.Capture(b);
  // A line of 70 characters ends by itself, on both sides.
  const std::string full(70, 'x');
  type(a, full + "yz");
  EXPECT_TRUE(tmux.WaitFor(a, "node 1: " + full + "\nnode 1: yz")) << tmux.Capture(a);
  EXPECT_TRUE(tmux.WaitFor(b, "node 1: " + full + "\n")) << tmux.Capture(b);
  key(a, "Enter");
  EXPECT_TRUE(tmux.WaitFor(b, "node 1: " + full + "\nnode 1: yz")) << tmux.Capture(b);
  EXPECT_EQ(ChatFields(board, 2), std::make_pair(int16_t{1}, int16_t{1}));

  // Esc ends one, Ctrl-C the other; the other side is told; both give the
  // terminal back as it was and their records as they were.
  key(a, "Escape");
  EXPECT_TRUE(tmux.WaitFor(b, "-- node 1 left the chat")) << tmux.Capture(b);
  key(b, "C-c");
  for (const std::string& pane : {a, b}) {
    ASSERT_TRUE(tmux.WaitFor(pane, "END")) << tmux.Capture(pane);
    const std::string screen = tmux.Capture(pane);
    EXPECT_NE(screen.find("chat ended"), std::string::npos) << screen;
    EXPECT_NE(screen.find("exit=0"), std::string::npos) << screen;
    EXPECT_NE(screen.find("icanon echo END"), std::string::npos) << screen;
  }
  for (int n : {1, 2}) EXPECT_EQ(ChatFields(board, n), std::make_pair(int16_t{0}, int16_t{0})) << n;
#endif
}

// The ring carries no sender: a line is marked with the other node only
// while nothing else can be writing into this node's ring (no other node
// has a caller on it or chats); otherwise it says that it came through
// this node's ring, whoever sent it.
TEST(ZebChat, ALineIsMarkedWithTheOtherNodeOnlyWhenNoOtherNodeCanHaveSentIt) {
  REQUIRE_ZEB();
#ifdef _WIN32
  GTEST_SKIP() << "the chat is driven through tmux: a POSIX terminal";
#else
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed; the chat is not tested";
  ZebBoard board(3, 1);
  // A caller on node 3, whose door can write into any ring.
  const auto caller_on_node3 = [&](const std::string& name) {
    SetDirectory(ZebNode1sMainDirectory, board.Node(1));
    WHOSON_DAT whoson;
    whoson.Open();
    ASSERT_TRUE(whoson.Read(3));
    whoson.Name(name.c_str());
    ASSERT_TRUE(whoson.Write(3));
  };
  caller_on_node3("Carol");
  Tmux tmux;
  const auto chat = [&](int me, int other) {
    return InPane(std::string("'") + kZeb + "' chat '" + board.Node(me) + "' --with " + std::to_string(other));
  };
  const auto say = [&](const std::string& pane, const std::string& text) {
    ASSERT_EQ(tmux.Run({"send-keys", "-t", pane, "-l", text}).exit_code, 0);
    ASSERT_EQ(tmux.Run({"send-keys", "-t", pane, "Enter"}).exit_code, 0);
  };
  ASSERT_TRUE(tmux.Start("chat", 120, 40, chat(2, 1)));
  const std::string two = "chat:0";
  ASSERT_TRUE(tmux.WaitFor(two, "-- node 1 is not in the chat")) << tmux.Capture(two);
  ASSERT_EQ(tmux.Run({"new-window", "-t", "chat", chat(1, 2)}).exit_code, 0);
  const std::string one = "chat:1";
  ASSERT_TRUE(tmux.WaitFor(two, "-- node 1 joined the chat")) << tmux.Capture(two);

  // Node 1 in the chat, a caller on node 3: node 1's line is not taken for
  // node 1's, nor is the line node 3's door puts into node 2's ring.
  say(one, "hello from one");
  EXPECT_TRUE(tmux.WaitFor(two, "via node 2's ring: hello from one")) << tmux.Capture(two);
  {
    SetDirectory(ZebNode1sMainDirectory, board.Node(1));
    WHOSON_DAT whoson;
    whoson.Open();
    ASSERT_EQ(whoson.puts(2, "a line from node three\r"), 23);
  }
  EXPECT_TRUE(tmux.WaitFor(two, "via node 2's ring: a line from node three")) << tmux.Capture(two);
  EXPECT_EQ(tmux.Capture(two).find("node 1: a line from node three"), std::string::npos) << tmux.Capture(two);

  // The caller on node 3 leaves: now only node 1 can be writing, and its
  // lines are marked as its own (once the chat has looked at the records
  // again, twice a second).
  caller_on_node3("");
  bool marked = false;
  for (int round = 0; round < 300 && !marked; ++round) {
    const std::string line = "alone now " + std::to_string(round);
    say(one, line);
    ASSERT_TRUE(tmux.WaitFor(two, line)) << tmux.Capture(two);
    marked = tmux.Capture(two).find("node 1: " + line) != std::string::npos;
  }
  EXPECT_TRUE(marked) << tmux.Capture(two);
  ASSERT_EQ(tmux.Run({"send-keys", "-t", one, "Escape"}).exit_code, 0);
  ASSERT_EQ(tmux.Run({"send-keys", "-t", two, "Escape"}).exit_code, 0);
  for (const std::string& pane : {one, two}) EXPECT_TRUE(tmux.WaitFor(pane, "exit=0")) << tmux.Capture(pane);
#endif
}

}  // namespace
}  // namespace zeb::test
