// Run as root on a board that belongs to another user, zeb and rankit work
// it as that user (ZebActAsOwnerOf): links that the board's user planted
// lead root nowhere the user could not go, what root creates belongs to the
// board's user, and a node 1 of another owner is refused. Also what holds
// for root on a board of its own: a rebuild's side copies are always new
// files. And the files that hold passwords are kept from other users.
// Real identities (root and nobody), real links: these tests need root and
// skip, saying so, without it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zebapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/file_checks.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

#ifdef ZEB_RANKIT_PATH
const std::string kRankit = ProgramPath(ZEB_RANKIT_PATH);
#else
const std::string kRankit;
#endif

constexpr char kSetpriv[] = "/usr/bin/setpriv";

struct Identity {
  uid_t uid;
  gid_t gid;
};

Identity Nobody() {
  const struct passwd* entry = ::getpwnam("nobody");
  return entry != nullptr ? Identity{entry->pw_uid, entry->pw_gid} : Identity{65534, 65534};
}

void ChownTree(const fs::path& root, Identity who) {
  ASSERT_EQ(::lchown(root.c_str(), who.uid, who.gid), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), who.uid, who.gid), 0) << entry.path();
  }
}

uid_t OwnerOf(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

mode_t ModeOf(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool IsLink(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `body` in a forked child that has become `who` for good (groups, group,
// user); its exit code, 90 when the identity cannot be had.
int As(Identity who, const std::function<int()>& body) {
  Child child([&](ChildPipe&) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) return 90;
    return body();
  });
  return child.Join();
}

// A program run as `who` (through setpriv, so that it starts without root).
RunResult RunAs(Identity who, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kSetpriv, "--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid),
                                   "--clear-groups", "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = zeb::test::Run(argv);
  r.out = FromTextMode(r.out);
  r.err = FromTextMode(r.err);
  return r;
}

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class RootOnABoard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: these tests run zeb and rankit as root and as nobody";
    if (kZeb.empty() || kRankit.empty()) GTEST_SKIP() << "zeb and rankit are not built";
    if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no setpriv to run a command as nobody";
    // The user nobody must reach the board through the temporary directory.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(Zeb({"init", board_.string(), "--nodes", "2"}).exit_code, 0);
    const RunResult added = RunZeb(kZeb, {"adduser", Node(1), "Alice Smith", "--password-prompt"}, "S3cretPass\n");
    ASSERT_EQ(added.exit_code, 0) << Describe(added);
    ASSERT_EQ(Zeb({"door", Node(2), "1"}).exit_code, 0);
    // Root's own: a directory only root may enter, a file in it that only
    // root may read (64 KiB, so that it reads as 64 user records), and the
    // name of one that does not exist yet.
    fs::create_directories(root_only_);
    fs::permissions(root_only_, fs::perms::owner_all);
    WriteFile(secret_, secret_bytes_);
    fs::permissions(secret_, fs::perms::owner_read | fs::perms::owner_write);
  }

  std::string Node(int k) const { return (board_ / ("node" + std::to_string(k))).string(); }
  fs::path Mwork(const char* name) const { return board_ / "node1" / "MWORK" / name; }
  fs::path Nwork(int k, const char* name) const { return board_ / ("node" + std::to_string(k)) / "NWORK" / name; }

  static RunResult Zeb(const std::vector<std::string>& args) { return RunZeb(kZeb, args); }
  static RunResult Rankit(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kRankit};
    argv.insert(argv.end(), args.begin(), args.end());
    return zeb::test::Run(argv);
  }

  TempDir dir_{"zeb-owner"};
  fs::path board_ = dir_.path() / "board";
  fs::path root_only_ = dir_.path() / "root-only";
  fs::path secret_ = root_only_ / "secret";
  fs::path not_yet_ = root_only_ / "newfile";
  Bytes secret_bytes_ = Bytes(65536, 'S');
};

// The board belongs to nobody; as nobody, a board file is replaced by a
// link to root's secret (or to a file root alone could create); then root
// runs a command on the board. Nothing of root's is read, written or made.
TEST_F(RootOnABoard, LinksThatTheBoardsUserPlantedLeadRootNowhere) {
  ChownTree(board_, Nobody());
  struct Case {
    const char* what;
    std::vector<fs::path> links_to_secret;  // each replaced by a link to the secret
    fs::path link_to_new_file;              // "" or a link to not_yet_
    std::function<RunResult()> run;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"reindex through its side copies",
       {Mwork("USERS.NEW")},
       Mwork("ALIAS.NEW"),
       [&] {
         return Zeb({"reindex", Node(2)});
       },
       0},
      {"set through USERS.DAT",
       {Mwork("USERS.DAT")},
       {},
       [&] {
         return Zeb({"set", Node(1), "1", "SecurityLevel", "77"});
       },
       7},
      {"adduser through USERS.IDX and USERS.SPM",
       {Mwork("USERS.IDX"), Mwork("USERS.SPM")},
       {},
       [&] {
         return Zeb({"adduser", Node(1), "Bob"});
       },
       7},
      {"door through DOORS.TMP",
       {Nwork(2, "DOORS.TMP")},
       {},
       [&] {
         return Zeb({"door", Node(2), "1"});
       },
       7},
      {"rankit through USERS.DAT",
       {Mwork("USERS.DAT")},
       {},
       [&] {
         return Rankit({Node(2), "77"});
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Planted by the board's user, who may change its directories.
    ASSERT_EQ(As(Nobody(),
                 [&] {
                   for (const fs::path& file : c.links_to_secret) {
                     std::error_code ignored;
                     fs::rename(file, file.string() + ".SAVED", ignored);
                     if (::symlink(secret_.c_str(), file.c_str()) != 0) return 1;
                   }
                   if (!c.link_to_new_file.empty() && ::symlink(not_yet_.c_str(), c.link_to_new_file.c_str()) != 0) {
                     return 2;
                   }
                   return 0;
                 }),
              0);
    const RunResult r = c.run();
    EXPECT_EQ(r.exit_code, c.exit_code) << Describe(r);
    if (c.exit_code == 7) {
      EXPECT_EQ(Lines(r.err), 1) << r.err;
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
    if (c.exit_code == 1) {
      EXPECT_EQ(r.out.rfind("Unable to open: ", 0), 0u) << Describe(r);
    }
    EXPECT_EQ(ReadFile(secret_), secret_bytes_) << "root's file was written through the link";
    EXPECT_FALSE(fs::exists(not_yet_)) << "root's directory was given a file";
    if (c.exit_code == 0) {
      EXPECT_FALSE(IsLink(Mwork("USERS.NEW")) || fs::exists(Mwork("USERS.NEW")));
      EXPECT_FALSE(IsLink(Mwork("ALIAS.NEW")) || fs::exists(Mwork("ALIAS.NEW")));
    }
    for (const fs::path& file : c.links_to_secret) {
      fs::remove(file);
      if (fs::exists(file.string() + ".SAVED")) fs::rename(file.string() + ".SAVED", file);
    }
    if (!c.link_to_new_file.empty()) fs::remove(c.link_to_new_file);
  }
}

// What root creates on nobody's board belongs to nobody, who can then go on
// using it: the door record, and the shared files that start-up makes.
TEST_F(RootOnABoard, WhatRootCreatesOnAUsersBoardBelongsToThatUser) {
  for (const fs::path& file : {Nwork(2, "DOORS.TMP"), Mwork("FAREA.DAT"), Mwork("USERS.SPF")}) fs::remove(file);
  ChownTree(board_, Nobody());
  const RunResult door = Zeb({"door", Node(2), "1"});
  ASSERT_EQ(door.exit_code, 0) << Describe(door);
  for (const fs::path& file : {Nwork(2, "DOORS.TMP"), Mwork("FAREA.DAT"), Mwork("USERS.SPF")}) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(OwnerOf(file), Nobody().uid);
  }
  // The board's own programs, run as its user, still work it.
  const RunResult rankit = RunAs(Nobody(), {kRankit, Node(2), "50"});
  EXPECT_EQ(rankit.exit_code, 0) << Describe(rankit);
  const RunResult set = RunAs(Nobody(), {kZeb, "set", Node(1), "1", "NumberOfCalls", "3"});
  EXPECT_EQ(set.exit_code, 0) << Describe(set);
  EXPECT_EQ(Zeb({"user", Node(1), "1", "--json"}).out.find("\"SecurityLevel\": 50") != std::string::npos, true);

  // A new board made by root in nobody's directory is nobody's too.
  const fs::path theirs = dir_.path() / "theirs";
  fs::create_directories(theirs);
  ChownTree(theirs, Nobody());
  ASSERT_EQ(Zeb({"init", (theirs / "board").string()}).exit_code, 0);
  for (const auto& entry : fs::recursive_directory_iterator(theirs)) {
    EXPECT_EQ(OwnerOf(entry.path()), Nobody().uid) << entry.path();
  }
}

// A node directory and a node 1 directory of two owners are not one board's:
// a board file (SYSDAT2.DAT) must not lead root, or root's chosen user, into
// another user's files.
TEST_F(RootOnABoard, ANode1DirectoryOfAnotherOwnerIsRefused) {
  ChownTree(board_, Nobody());
  struct Case {
    const char* what;
    fs::path directory;  // given back to root
    std::string says;
  };
  const std::vector<Case> cases = {
      {"node 1 root's", board_ / "node1", "belongs to root, not to user nobody"},
      {"node 2 root's", board_ / "node2", "belongs to user nobody, not to root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::lchown(c.directory.c_str(), 0, 0), 0);
    const auto before = Snapshot(board_);
    const RunResult zeb = Zeb({"set", Node(2), "1", "SecurityLevel", "55"});
    EXPECT_EQ(zeb.exit_code, 3) << Describe(zeb);
    EXPECT_EQ(Lines(zeb.err), 1) << zeb.err;
    EXPECT_NE(zeb.err.find(c.says), std::string::npos) << zeb.err;
    const RunResult rankit = Rankit({Node(2), "55"});
    EXPECT_EQ(rankit.exit_code, 2) << Describe(rankit);
    EXPECT_EQ(rankit.out, "");
    EXPECT_NE(rankit.err.find(c.says), std::string::npos) << rankit.err;
    EXPECT_EQ(Snapshot(board_), before);
    ASSERT_EQ(::lchown(c.directory.c_str(), Nobody().uid, Nobody().gid), 0);
  }
}

// A board of nobody's that only root can reach (under a directory closed to
// others): once nobody, zeb and rankit say that, not that nothing is there.
TEST_F(RootOnABoard, ABoardItsOwnerMayNotReachIsSaidToBeSo) {
  const fs::path closed = root_only_ / "board";
  fs::rename(board_, closed);
  ChownTree(closed, Nobody());
  const std::string node2 = (closed / "node2").string();
  const RunResult zeb = Zeb({"users", node2});
  EXPECT_EQ(zeb.exit_code, 7) << Describe(zeb);
  EXPECT_EQ(zeb.err, "zeb users: user nobody, who owns " + node2 +
                         " and as whom this runs, may not reach it: a directory above it lets that user not in\n");
  const RunResult rankit = Rankit({node2, "5"});
  EXPECT_EQ(rankit.exit_code, 2) << Describe(rankit);
  EXPECT_NE(rankit.err.find("may not reach it"), std::string::npos) << rankit.err;
  fs::rename(closed, board_);
}

// The identity taken is the owner's (user, group, the user's groups), for
// good; later directories are checked against it; a process that was not
// root is left as it is.
TEST_F(RootOnABoard, TheOwnersIdentityIsTakenForGoodAndEveryLaterDirectoryChecked) {
  const fs::path theirs = dir_.path() / "theirs";
  const fs::path ours = dir_.path() / "ours";
  fs::create_directories(theirs);
  fs::create_directories(ours);
  ChownTree(theirs, Nobody());
  const Identity nobody = Nobody();
  // 1..: which check failed.
  EXPECT_EQ(Child([&](ChildPipe&) {
              char message[512];
              if (ZebActAsOwnerOf(theirs.c_str(), message, sizeof message) != kZebOwnerActing) return 1;
              if (message[0] != '\0') return 2;
              uid_t r = 0, e = 0, s = 0;
              gid_t rg = 0, eg = 0, sg = 0;
              if (::getresuid(&r, &e, &s) != 0 || r != nobody.uid || e != nobody.uid || s != nobody.uid) return 3;
              if (::getresgid(&rg, &eg, &sg) != 0 || rg != nobody.gid || eg != nobody.gid || sg != nobody.gid) return 4;
              // The groups the user database gives nobody, and no others.
              int count = 64;
              std::vector<gid_t> expected(64);
              if (::getgrouplist("nobody", nobody.gid, expected.data(), &count) < 0) return 5;
              expected.resize(static_cast<std::size_t>(count));
              std::vector<gid_t> groups(64);
              const int had = ::getgroups(64, groups.data());
              if (had < 0) return 6;
              groups.resize(static_cast<std::size_t>(had));
              std::sort(expected.begin(), expected.end());
              std::sort(groups.begin(), groups.end());
              if (groups != expected) return 7;
              if (::setuid(0) == 0 || ::seteuid(0) == 0) return 8;
              if (ZebActAsOwnerOf(theirs.c_str(), message, sizeof message) != kZebOwnerActing) return 9;
              if (ZebActAsOwnerOf(ours.c_str(), message, sizeof message) != kZebOwnerMismatch) return 10;
              if (std::string(message).find("belongs to root, not to user nobody") == std::string::npos) return 11;
              return 0;
            }).Join(),
            0);
  EXPECT_EQ(Child([&](ChildPipe&) {
              char message[512];
              // A directory that is not there decides nothing.
              if (ZebActAsOwnerOf((dir_.path() / "missing").c_str(), message, sizeof message) != kZebOwnerNotFound) {
                return 1;
              }
              if (::geteuid() != 0) return 2;
              // A board of root's is worked as root...
              if (ZebActAsOwnerOf(ours.c_str(), message, sizeof message) != kZebOwnerActing || ::geteuid() != 0) {
                return 3;
              }
              // ...and then leads nowhere else.
              if (ZebActAsOwnerOf(theirs.c_str(), message, sizeof message) != kZebOwnerMismatch) return 4;
              return ::geteuid() == 0 ? 0 : 5;
            }).Join(),
            0);
  EXPECT_EQ(As(nobody,
               [&] {
                 char message[512];
                 // Not root: nothing looked at, nothing changed.
                 if (ZebActAsOwnerOf(ours.c_str(), message, sizeof message) != kZebOwnerActing) return 1;
                 if (ZebActAsOwnerOf("/no/such/directory", message, sizeof message) != kZebOwnerActing) return 2;
                 return ::geteuid() == nobody.uid ? 0 : 3;
               }),
            0);
}

// Root on its own board: a rebuild's side copies are new files, never one
// that a name in their place leads to (a symbolic link, a dangling one, or
// a hard link to another file).
TEST_F(RootOnABoard, ARebuildsSideCopiesAreAlwaysNewFiles) {
  const fs::path victim = dir_.path() / "victim";
  const Bytes victim_bytes(1000, 'V');
  WriteFile(victim, victim_bytes);
  const fs::path dangling = dir_.path() / "would-be-made";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"symbolic links",
       [&] {
         ASSERT_EQ(::symlink(victim.c_str(), Mwork("USERS.NEW").c_str()), 0);
         ASSERT_EQ(::symlink(dangling.c_str(), Mwork("ALIAS.NEW").c_str()), 0);
       }},
      {"a hard link", [&] { ASSERT_EQ(::link(victim.c_str(), Mwork("USERS.NEW").c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const RunResult r = Zeb({"reindex", Node(1)});
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    EXPECT_EQ(ReadFile(victim), victim_bytes);
    EXPECT_FALSE(fs::exists(dangling));
    EXPECT_FALSE(IsLink(Mwork("USERS.NEW")) || fs::exists(Mwork("USERS.NEW")));
    EXPECT_FALSE(IsLink(Mwork("ALIAS.NEW")) || fs::exists(Mwork("ALIAS.NEW")));
  }
}

// USERS.DAT holds every password in the clear: created with no access for
// other users whatever the umask allows, in directories closed to them as
// well, and zeb check names the chmod for one that others may read.
TEST_F(RootOnABoard, PasswordsAreKeptFromOtherUsers) {
  const mode_t old_umask = ::umask(022);
  const fs::path board = dir_.path() / "open";
  const RunResult init = Zeb({"init", board.string(), "--nodes", "2"});
  const RunResult added =
      RunZeb(kZeb, {"adduser", (board / "node1").string(), "Carol", "--password-prompt"}, "S3cretPass\n");
  ::umask(old_umask);
  ASSERT_EQ(init.exit_code, 0) << Describe(init);
  ASSERT_EQ(added.exit_code, 0) << Describe(added);
  const fs::path users = board / "node1" / "MWORK" / "USERS.DAT";
  for (const fs::path& path : {users, board / "node1" / "SYSDAT1.DAT", board, board / "node1",
                               board / "node1" / "MWORK", board / "node2" / "NWORK"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(ModeOf(path) & 07, 0u) << std::oct << ModeOf(path);
  }
  // Even with the directories opened up, nobody reads no password.
  for (const fs::path& dir : {board, board / "node1", board / "node1" / "MWORK"}) {
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  EXPECT_EQ(As(Nobody(),
               [&] {
                 const int fd = ::open(users.c_str(), O_RDONLY);
                 if (fd >= 0) return 1;
                 return errno == EACCES ? 0 : 2;
               }),
            0);

  EXPECT_EQ(Zeb({"check", (board / "node2").string()}).exit_code, 0);
  fs::permissions(users, fs::perms::others_read, fs::perm_options::add);
  const RunResult found = Zeb({"check", (board / "node2").string()});
  EXPECT_EQ(found.exit_code, 1) << Describe(found);
  EXPECT_NE(found.out.find("every user's password in the clear"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("run 'chmod o-rwx " + users.string() + "'"), std::string::npos) << found.out;
  const Json document = ParseOut(Zeb({"check", (board / "node2").string(), "--json"}));
  ASSERT_EQ(document.at("problems").size(), 1u);
  EXPECT_EQ(document.at("problems")[0].at("kind").get<std::string>(), "readable-by-others");
  EXPECT_EQ(document.at("problems")[0].at("file").get<std::string>(), "USERS.DAT");
  ASSERT_EQ(zeb::test::Run({"chmod", "o-rwx", users.string()}).exit_code, 0);
  EXPECT_EQ(Zeb({"check", (board / "node2").string()}).exit_code, 0);
}

}  // namespace
}  // namespace zeb::test
