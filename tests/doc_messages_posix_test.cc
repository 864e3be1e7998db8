// The messages and outputs that the documents show, against what the
// programs print: each example is quoted here as the document gives it,
// looked for in the document (its lines joined as a reader reads them), and
// made by a real run of zeb or rankit on a board that stands where the
// document's examples stand (/srv/bbs, /srv/dos): the temporary directory's
// path in the output is written as /srv before the two are compared.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zebapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/directory_globals.h"
#include "support/file_checks.h"
#include "support/lock_holder.h"
#include "support/tmux.h"
#include "support/zeb_command.h"

#include "../lib/platform/platform.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

#ifdef ZEB_SOURCE_DIR
const fs::path kSource = ZEB_SOURCE_DIR;
#endif

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs of blanks and line ends as one blank: a document's text as it reads.
std::string Joined(const std::string& text) {
  std::string joined;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (joined.empty() || joined.back() == ' ')) continue;
    joined.push_back(blank ? ' ' : c);
  }
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return joined;
}

// The code block after the line "<!-- output: NAME -->" of a document, the
// line that shows the command ("$ ...") left out; "" when there is none.
std::string OutputBlock(const std::string& document, const std::string& name) {
  const std::string text = Slurp(kSource / document);
  const std::size_t marker = text.find("<!-- output: " + name + " -->");
  if (marker == std::string::npos) return "";
  const std::size_t open = text.find("```", marker);
  const std::size_t start = text.find('\n', open) + 1;
  std::string block = text.substr(start, text.find("```", start) - start);
  if (block.rfind("$ ", 0) == 0) block = block.substr(block.find('\n') + 1);
  return block;
}

// A table's text with every run of blanks as one: the columns of a table
// whose paths are longer here than in the document are wider.
std::string Columns(const std::string& table) {
  std::string out;
  for (char c : table) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

// The screen of a pane without the blanks at the ends of its lines and the
// empty lines below.
std::string Trimmed(const std::string& screen) {
  std::string out;
  std::stringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  return out;
}

class DocMessages : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZEB_SOURCE_DIR
    GTEST_SKIP() << "the documents' place is not known to this build";
#endif
    REQUIRE_ZEB();
    fs::create_directories(srv_ / "dos");
  }

  // `text` as the document gives it: found there.
  void ExpectInDocument(const std::string& document, const std::string& text) {
    EXPECT_NE(Joined(Slurp(kSource / document)).find(Joined(text)), std::string::npos)
        << document << " does not show: " << text;
  }

  // The temporary /srv written as /srv.
  std::string AsDocument(std::string text) const {
    const std::string here = srv_.string();
    for (std::size_t at = text.find(here); at != std::string::npos; at = text.find(here, at)) {
      text.replace(at, here.size(), "/srv");
    }
    return text;
  }

  // A program's one line on stderr, without its line end, as the document
  // writes it.
  std::string Line(const RunResult& r) const {
    std::string err = r.err;
    if (!err.empty() && err.back() == '\n') err.pop_back();
    return AsDocument(err);
  }

  // The one line that `r` printed on stderr is `prefix` + `quoted`, which
  // the document quotes as code.
  void ExpectLineQuoted(const RunResult& r, const std::string& prefix, const std::string& quoted,
                        const std::string& document = "docs/zeb.md") {
    ExpectInDocument(document, "`" + quoted + "`");
    EXPECT_EQ(Line(r), prefix + quoted);
  }

  RunResult Zeb(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    return RunZeb(kZeb, args, "", env);
  }

  // A board made by zeb init at /srv/bbs, with users named `users`.
  std::string Board(int nodes, int conferences, const std::vector<std::string>& users = {}) {
    const RunResult made =
        Zeb({"init", Bbs().string(), "--nodes", std::to_string(nodes), "--conferences", std::to_string(conferences)});
    EXPECT_EQ(made.exit_code, 0) << Describe(made);
    for (const std::string& name : users) {
      const RunResult added = Zeb({"adduser", Node(1), name});
      EXPECT_EQ(added.exit_code, 0) << Describe(added);
    }
    return Node(1);
  }
  fs::path Bbs() const { return srv_ / "bbs"; }
  std::string Node(int k) const { return (Bbs() / ("node" + std::to_string(k))).string(); }
  fs::path Mwork(const char* name) const { return Bbs() / "node1" / "MWORK" / name; }
  std::string DosDrive() const { return "ZEB_DRIVE_C=" + (srv_ / "dos").string(); }

  TempDir dir_{"zeb-doc"};
  fs::path srv_ = dir_.path() / "srv";
};

// --- docs/zeb.md ---------------------------------------------------------------

TEST_F(DocMessages, ABoardsDirectoryGivenForANodesIsNamedWithItsNodes) {
  Board(3, 1);
  const RunResult r = Zeb({"users", Bbs().string()});
  EXPECT_EQ(r.exit_code, 3);
  const std::string shown =
      "/srv/bbs is a board's directory, not a node's: its nodes are /srv/bbs/node1 to /srv/bbs/node3";
  ExpectLineQuoted(r, "zeb users: ", shown);
}

TEST_F(DocMessages, AStaleIndexEntryIsNamedWithWhatItNames) {
  Board(1, 1, {"Ann", "Bob", "Cat"});
  // Bob's record renamed past the index.
  Bytes users = ReadFile(Mwork("USERS.DAT"));
  PutText(users, layout::kUsersSize + layout::kUsersName, layout::kUsersNameWidth, "Newcomer");
  WriteFile(Mwork("USERS.DAT"), users);
  RunResult r = Zeb({"set", Node(1), "Bob", "SecurityLevel", "5"});
  EXPECT_EQ(r.exit_code, 4);
  const std::string renamed =
      "the USERS.IDX entry for 'Bob' (slot 21281) names user 2, whose name is 'Newcomer': the index is stale; "
      "nothing was changed (run zeb reindex)";
  ExpectLineQuoted(r, "zeb set: ", renamed);

  // USERS.DAT cut back to one user: one user, not "1 users".
  users.resize(layout::kUsersSize);
  WriteFile(Mwork("USERS.DAT"), users);
  r = Zeb({"user", Node(1), "Cat"});
  EXPECT_EQ(r.exit_code, 4);
  const std::string cut =
      "the USERS.IDX entry for 'Cat' (slot 17730) names user 3, but USERS.DAT holds 1 user: the index is stale; "
      "nothing was changed (run zeb reindex)";
  ExpectLineQuoted(r, "zeb user: ", cut);
}

TEST_F(DocMessages, AWritingSubcommandOnABoardItMayOnlyReadSaysWhatStillWorks) {
  Board(2, 1, {"Ann"});
  std::vector<std::string> as_nobody;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root, and no setpriv to run zeb as another user";
    as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  // The temporary directory lets that user in.
  fs::permissions(dir_.path(), fs::perms(0755));
  const auto set_modes = [&](bool writable) {
    for (const fs::path& p : {srv_, Bbs()}) fs::permissions(p, fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(Bbs())) {
      const bool directory = entry.is_directory();
      fs::permissions(entry.path(), writable ? fs::perms(directory ? 0755 : 0644) : fs::perms(directory ? 0555 : 0444));
    }
  };
  set_modes(false);
  std::vector<std::string> argv = as_nobody;
  argv.insert(argv.end(), {kZeb, "set", Node(2), "1", "SecurityLevel", "99"});
  const RunResult r = zeb::test::Run(argv);
  set_modes(true);
  EXPECT_EQ(r.exit_code, 7) << Describe(r);
  const std::string shown =
      "zeb set: Unable to open: /srv/bbs/node2/SYSDAT2.DAT: Permission denied (zeb set writes to the board; users, "
      "user, check, msgs, waiting, who and locks only read it)";
  ExpectLineQuoted(r, "", shown);
}

TEST_F(DocMessages, ARecordLockedForTheWholeMinuteIsNamed) {
  if (kFastZeb.empty()) GTEST_SKIP() << "zeb with a short retry delay is not built";
  Board(1, 1, {"Ann", "Bob"});
  LockHolder other(Mwork("USERS.DAT").string(), layout::kUsersSize, layout::kUsersSize);
  ASSERT_TRUE(other.Holding());
  const RunResult r = RunZeb(kFastZeb, {"set", Node(1), "2", "SecurityLevel", "3"});
  EXPECT_EQ(r.exit_code, 7);
  const std::string shown =
      "zeb set: cannot read user 2 of USERS.DAT: record 2 of /srv/bbs/node1/MWORK/USERS.DAT stays locked by "
      "another program (waited a minute)";
  ExpectLineQuoted(r, "", shown);
  EXPECT_EQ(other.Finish(), 0);
}

TEST_F(DocMessages, WhatZebWaitsForIsSaidOnTheTerminal) {
  if (kFastZeb.empty()) GTEST_SKIP() << "zeb with a short retry delay is not built";
  REQUIRE_TMUX();
  Board(1, 1, {"Ann", "Bob"});
  Tmux tmux(dir_.path());
  const auto shown_by = [&](const std::string& command) {
    if (!tmux.Start("w", 200, 10, InPane(command))) return std::string("no tmux");
    if (!tmux.WaitFor("w:0", "exit=")) return tmux.Capture("w:0");
    const std::string screen = AsDocument(Trimmed(tmux.Capture("w:0")));
    tmux.Run({"kill-session", "-t", "w"});
    return screen;
  };
  {
    LockHolder other(Mwork("USERS.DAT").string(), layout::kUsersSize, layout::kUsersSize);
    ASSERT_TRUE(other.Holding());
    const std::string notice =
        "zeb set: waiting for record 2 of /srv/bbs/node1/MWORK/USERS.DAT, locked by another program (giving up "
        "after a minute)...";
    ExpectInDocument("docs/zeb.md", "`" + notice + "`");
    const std::string screen = shown_by("'" + kFastZeb + "' set '" + Node(1) + "' 2 SecurityLevel 3");
    EXPECT_EQ(screen.rfind(notice + "\n", 0), 0u) << screen;
    EXPECT_EQ(other.Finish(), 0);
  }
  // An open that another program's sharing mode refuses.
  Child opener("HoldNativeOpen", {Mwork("USERS.DAT").string(), "rb", std::to_string(kZebDenyAll)});
  ASSERT_TRUE(opener.WaitReady());
  const std::string refused =
      "waiting for /srv/bbs/node1/MWORK/USERS.DAT, refused by another program's sharing mode";
  ExpectInDocument("docs/zeb.md", "`" + refused + "`");
  const std::string screen = shown_by("'" + kFastZeb + "' set '" + Node(1) + "' 2 SecurityLevel 3");
  EXPECT_EQ(screen.rfind("zeb set: " + refused + " (giving up after a minute)...\n", 0), 0u) << screen;
  opener.Release();
  EXPECT_EQ(opener.Join(), 0);
}

TEST_F(DocMessages, AMissingSharedFileIsNamedAndWhatIsCreatedIsSaid) {
  Board(1, 1, {"Ann"});
  fs::remove(Mwork("USERS.DAT"));
  RunResult r = Zeb({"set", Node(1), "Ann", "SecurityLevel", "5"});
  EXPECT_EQ(r.exit_code, 4);
  const std::string missing =
      "zeb set: the board has no MWORK\\USERS.DAT (/srv/bbs/node1/MWORK/USERS.DAT); nothing was created or changed";
  ExpectLineQuoted(r, "", missing);
  EXPECT_FALSE(fs::exists(Mwork("USERS.DAT")));

  fs::remove(Mwork("USERS.SPM"));
  WriteFile(Mwork("USERS.DAT"), Bytes{});
  r = Zeb({"adduser", Node(1), "Bob"});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  const std::string created =
      "zeb adduser: the board had no MWORK\\USERS.SPM; it was created empty, as every program of the library "
      "creates it";
  ExpectLineQuoted(r, "", created);
}

TEST_F(DocMessages, ANameTakenAndTheCheckSummaries) {
  Board(1, 2, {"Ann", "Cat", "Bob"});
  RunResult r = Zeb({"adduser", Node(1), "Bob"});
  EXPECT_EQ(r.exit_code, 6);
  ExpectInDocument("docs/zeb.md", "(exit code 6: `'Bob' is already the name of user 3`)");
  EXPECT_EQ(Line(r), "zeb adduser: 'Bob' is already the name of user 3");
  r = Zeb({"check", Node(1)});
  ExpectInDocument("docs/zeb.md", "`clean: 3 users, 2 conferences`");
  EXPECT_EQ(r.out, "clean: 3 users, 2 conferences\n");
  fs::remove_all(Bbs());
  Board(1, 1, {"Ann"});
  r = Zeb({"check", Node(1)});
  ExpectInDocument("docs/zeb.md", "`clean: 1 user, 1 conference`");
  EXPECT_EQ(r.out, "clean: 1 user, 1 conference\n");
}

TEST_F(DocMessages, WhoAndCheckSayTheSameOfAShortWhoson) {
  Board(3, 1);
  Bytes whoson = ReadFile(Mwork("WHOSON.DAT"));
  whoson.resize(2 * layout::kWhosonSize);
  WriteFile(Mwork("WHOSON.DAT"), whoson);
  RunResult r = Zeb({"who", Node(1)});
  const std::string who = "WHOSON.DAT holds 2 records for 3 nodes: node 3 has none.";
  ExpectInDocument("docs/zeb.md", "`" + who + "`");
  EXPECT_NE(r.out.find("\n" + who + "\n"), std::string::npos) << r.out;

  WriteFile(Mwork("WHOSON.DAT"), Bytes{});
  fs::remove(Node(3) + "/SYSDAT2.DAT");
  Bytes system = ReadFile(Bbs() / "node1" / "SYSDAT1.DAT");
  PutInt16(system, layout::kSysDat1TotalNodes, 2);
  WriteFile(Bbs() / "node1" / "SYSDAT1.DAT", system);
  r = Zeb({"check", Node(1)});
  EXPECT_EQ(r.exit_code, 1);
  const std::string check =
      "WHOSON.DAT holds 0 records for 2 nodes: nodes 1-2 have none, so zeb chat refuses them and zeb who shows "
      "them without one";
  ExpectInDocument("docs/zeb.md", "`" + check + "`");
  EXPECT_NE(r.out.find(check + "\n"), std::string::npos) << r.out;
}

TEST_F(DocMessages, InitAndRepointOfABoardForDosNodes) {
  const std::string dos_bbs = (srv_ / "dos" / "bbs").string();
  RunResult r = Zeb({"init", dos_bbs, "--nodes", "2"}, {DosDrive()});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  const std::string init = OutputBlock("docs/zeb.md", "init-dos");
  ASSERT_NE(init, "");
  EXPECT_EQ(AsDocument(r.out), init);
  ExpectInDocument("docs/zeb.md", "$ ZEB_DRIVE_C=/srv/dos zeb init /srv/dos/bbs --nodes 2");
  EXPECT_EQ(GetText(ReadFile(srv_ / "dos" / "bbs" / "node2" / "SYSDAT2.DAT"), 0, 81), "C:\\bbs\\node1\\");

  // The same board made without the drive, then given its DOS paths.
  fs::remove_all(dos_bbs);
  ASSERT_EQ(Zeb({"init", dos_bbs, "--nodes", "2"}, {"ZEB_DRIVE_C"}).exit_code, 0);
  r = Zeb({"repoint", dos_bbs}, {DosDrive()});
  EXPECT_EQ(r.exit_code, 0) << Describe(r);
  const std::string repoint = OutputBlock("docs/zeb.md", "repoint");
  ASSERT_NE(repoint, "");
  EXPECT_EQ(Columns(AsDocument(r.out)), Columns(repoint));
  ExpectInDocument("docs/zeb.md", "$ ZEB_DRIVE_C=/srv/dos zeb repoint /srv/dos/bbs");
  r = Zeb({"repoint", dos_bbs}, {DosDrive()});
  const std::string again = "every node names node 1 as C:\\bbs\\node1\\ already; nothing was changed";
  ExpectInDocument("docs/zeb.md", "(`" + again + "`)");
  EXPECT_NE(r.out.find("\n" + again + "\n"), std::string::npos) << r.out;
}

// Node 1's screen of the document's chat: text typed to node 1 before,
// node 2 joining, a line from it and one being typed here.
TEST_F(DocMessages, TheChatScreen) {
  REQUIRE_TMUX();
  Board(2, 1);
  SetDirectory(ZebNode1sMainDirectory, Node(1));
  {
    WHOSON_DAT whoson;
    whoson.Open();
    for (int16_t n : {1, 2}) {
      ASSERT_TRUE(whoson.Read(n));
      whoson.Name(n == 1 ? "Alice" : "Bob");
      ASSERT_TRUE(whoson.Write(n));
    }
    ASSERT_EQ(whoson.puts(1, "are you there?\r"), 15);
  }
  Tmux tmux(dir_.path());
  const auto chat = [&](int me, int other) {
    return "'" + kZeb + "' chat '" + Node(me) + "' --with " + std::to_string(other) + "; exec sleep 600";
  };
  const auto type = [&](const std::string& pane, const std::string& text) {
    ASSERT_EQ(tmux.Run({"send-keys", "-t", pane, "-l", text}).exit_code, 0);
  };
  ASSERT_TRUE(tmux.Start("chat", 100, 20, chat(1, 2)));
  ASSERT_TRUE(tmux.WaitFor("chat:0", "is not in the chat")) << tmux.Capture("chat:0");
  ASSERT_EQ(tmux.Run({"new-window", "-t", "chat", chat(2, 1)}).exit_code, 0);
  ASSERT_TRUE(tmux.WaitFor("chat:0", "joined the chat")) << tmux.Capture("chat:0");
  type("chat:1", "hello Alice");
  ASSERT_EQ(tmux.Run({"send-keys", "-t", "chat:1", "Enter"}).exit_code, 0);
  ASSERT_TRUE(tmux.WaitFor("chat:0", "node 2: hello Alice")) << tmux.Capture("chat:0");
  type("chat:0", "hi Bob, I was just");
  ASSERT_TRUE(tmux.WaitFor("chat:0", "node 1: hi Bob, I was just")) << tmux.Capture("chat:0");
  const std::string screen = OutputBlock("docs/zeb.md", "chat");
  ASSERT_NE(screen, "");
  EXPECT_EQ(Trimmed(tmux.Capture("chat:0")), screen);
  for (const char* pane : {"chat:0", "chat:1"}) tmux.Run({"send-keys", "-t", pane, "Escape"});
}

// --- README.md, docs/writing-a-door.md: rankit --------------------------------

TEST_F(DocMessages, RankitsMessagesKeepTheirForm) {
  Board(2, 1, {"Ann"});
  // No door record: the warning, the path as built from the argument.
  RunResult r = zeb::test::Run({ZEB_RANKIT_PATH, Node(2), "50"});
  EXPECT_EQ(r.exit_code, 99);
  const std::string warning = "*** WARNING: /srv/bbs/node2\\NWORK\\DOORS.TMP DOES NOT EXIST! ***";
  ExpectInDocument("README.md", "`" + warning + "`");
  EXPECT_EQ(AsDocument(FromTextMode(r.out)), "\n" + warning + "\n");
  ExpectInDocument("docs/writing-a-door.md", "instead of 99, \"DOES NOT EXIST\"");

  // An empty door record, as a door that opened a missing one leaves.
  WriteFile(fs::path(Node(2)) / "NWORK" / "DOORS.TMP", Bytes{});
  r = zeb::test::Run({ZEB_RANKIT_PATH, Node(2), "50"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("has no record 1"), std::string::npos) << Describe(r);
  ExpectInDocument("docs/writing-a-door.md", "(rankit exits 3, \"has no record 1\"");

  // A shared file that cannot be made: the path in capitals, no line end.
  WriteFile(fs::path(Node(2)) / "NWORK" / "DOORS.TMP", DoorsTmpRecord(1));
  fs::remove_all(Bbs() / "node1" / "MWORK");
  r = zeb::test::Run({ZEB_RANKIT_PATH, Node(2), "50"});
  EXPECT_EQ(r.exit_code, 1);
  std::string shown = FromTextMode(r.out);
  const std::string here = srv_.string();
  std::string upper_here = here;
  for (char& c : upper_here) c = ZebUpperAscii(c);
  if (shown.rfind("Unable to open: " + upper_here, 0) == 0) {
    shown.replace(std::string("Unable to open: ").size(), upper_here.size(), "/SRV");
  }
  const std::string unable = "Unable to open: /SRV/BBS/NODE1\\MWORK\\MCONF.DAT";
  ExpectInDocument("README.md", "`" + unable + "`");
  EXPECT_EQ(shown, unable);
}

}  // namespace
}  // namespace zeb::test
