// The zeb command on a board whose files the user may only read (POSIX file
// modes): the subcommands that read work, those that write fail at once
// with the system's reason, and nothing changes. Run as root, the commands
// are run as the user nobody (setpriv), for whom the modes hold.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zebapi.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/file_checks.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

constexpr char kSetpriv[] = "/usr/bin/setpriv";

// Every file of the tree readable by its owner and group and nothing
// writable (or all back). No access for others: a USERS.DAT they may read
// is a problem that zeb check reports. As root, the tree's group is the
// unprivileged user's, for whom the modes then hold.
void SetWritable(const fs::path& root, bool writable) {
  const auto mode = [writable](bool directory) {
    fs::perms p = fs::perms::owner_read | fs::perms::group_read;
    if (directory) p |= fs::perms::owner_exec | fs::perms::group_exec;
    if (writable) p |= fs::perms::owner_write;
    return p;
  };
  const auto set = [&](const fs::path& path, bool directory) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(-1), 65534), 0) << path;
    }
    fs::permissions(path, mode(directory));
  };
  for (const auto& entry : fs::recursive_directory_iterator(root)) set(entry.path(), entry.is_directory());
  set(root, true);
}

class ZebReadOnlyBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kZeb.empty()) GTEST_SKIP() << "the zeb command is not built";
    if (::geteuid() == 0) {
      if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "root, and no setpriv to run zeb as another user";
      prefix_ = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    // The temporary directory itself must let that user in.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(Run({"init", S(board_), "--nodes", "2", "--conferences", "2"}).exit_code, 0);
    ASSERT_EQ(Run({"adduser", Node(1), "Alice Smith", "--alias", "Ally"}).exit_code, 0);
    SetWritable(board_, false);
  }
  void TearDown() override {
    if (fs::exists(board_)) SetWritable(board_, true);
  }

  static std::string S(const fs::path& p) { return p.string(); }
  std::string Node(int k) const { return S(board_ / ("node" + std::to_string(k))); }

  // zeb as the test's own user (to make the board), or as a user for whom
  // the board's modes hold.
  RunResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kZeb};
    argv.insert(argv.end(), args.begin(), args.end());
    return zeb::test::Run(argv);
  }
  RunResult RunRestricted(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = prefix_;
    argv.push_back(kZeb);
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = zeb::test::Run(argv);
    r.out = FromTextMode(r.out);
    r.err = FromTextMode(r.err);
    return r;
  }

  TempDir dir_{"zeb-ro"};
  fs::path board_ = dir_.path() / "board";
  std::vector<std::string> prefix_;
};

TEST_F(ZebReadOnlyBoard, TheReadingSubcommandsWorkAndTheWritingOnesFailAtOnceWithTheReason) {
  const auto before = FilesUnder(board_);
  struct Reading {
    std::vector<std::string> args;
    std::string shows;
  };
  for (const Reading& c : std::vector<Reading>{{{"users", Node(2)}, "Alice Smith"},
                                               {{"user", Node(2), "ally", "--json"}, "\"RecordNumber\": 1"},
                                               {{"check", Node(2)}, "clean: 1 user, "},
                                               {{"msgs", Node(2), "1"}, "conference 1 (Main)"},
                                               {{"waiting", Node(1), "Alice Smith"}, "Conference 2"}}) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = RunRestricted(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"set", Node(1), "1", "SecurityLevel", "99"},
           {"adduser", Node(1), "Bob"},
           {"door", Node(2), "1"},
           {"reindex", Node(1)},
       }) {
    SCOPED_TRACE(args[0]);
    const RunResult r = RunRestricted(args);
    EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("Unable to open: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("only read it"), std::string::npos) << r.err;
  }
  EXPECT_EQ(FilesUnder(board_), before);
}

}  // namespace
}  // namespace zeb::test
