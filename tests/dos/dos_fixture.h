// What the DOS tests share: a board whose root is the DOS nodes' drive C:
// (C:\NODE1\MWORK\USERS.DAT is the board's user file), the skip when no
// DOSBox-X is found, marker names that no two steps of a test share, and the
// steps around a DOS node that holds a lock or an open (LOCKHOLD, OPENHOLD):
//
//   const Markers m = NextMarkers();
//   DosRun hold(board_.root(), std::string("LOCKHOLD ") + kDosUsers + " 0x42 1024 1024 " + m.Args());
//   ASSERT_TRUE(Holding(hold, m, "lock"));
//   ScopedDelayCounter delays(LetGoAtWait(hold, m, 2));   // the third attempt succeeds
//   ...the library meets the lock...
//   EXPECT_TRUE(LetGo(hold, m));
#ifndef ZEB_TESTS_DOS_DOS_FIXTURE_H_
#define ZEB_TESTS_DOS_DOS_FIXTURE_H_

#include <gtest/gtest.h>
#include <zebapi.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dosbox.h"
#include "rankit.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"

namespace zeb::test {

// DOS paths of the board's files, relative to C:\ (the board's root).
inline constexpr char kDosUsers[] = "NODE1\\MWORK\\USERS.DAT";
inline constexpr char kDosWhoson[] = "NODE1\\MWORK\\WHOSON.DAT";

inline constexpr uint32_t kUserSize = layout::kUsersSize;

// DOS errors the programs report: a lock violation, and access denied
// (which DOSBox-X gives for a sharing conflict).
inline constexpr long kLockViolation = 0x21;
inline constexpr long kAccessDenied = 5;

// Three users, each record patterned by its number, with a name and an
// alias so that index lookups can find them.
inline std::vector<UserRecord> ThreeUsers() {
  std::vector<UserRecord> users;
  const char* names[3] = {"ANN ONE", "BOB TWO", "CAT THREE"};
  for (int n = 1; n <= 3; ++n) {
    UserRecord user;
    user.Pattern(static_cast<std::uint8_t>(n * 50))
        .Name(names[n - 1])
        .Alias("")
        .Password("")
        .SecurityLevel(static_cast<std::int16_t>(10 * n))
        .NumberOfCalls(0)
        .NumberOfMessagesPosted(0);
    users.push_back(user);
  }
  return users;
}

class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DosBoxProgram().empty()) GTEST_SKIP() << NoDosBoxMessage();
    ASSERT_EQ(ZebCheckForShareExe(), 1);
    board_.WriteUsers(ThreeUsers());
  }

  // Marker names for one step: READYn, RELEASEn, GONEn (8.3, as DOS sees them).
  // A test that lets a holder go from a delay callback touches RELEASEn
  // again before it waits for the holder's end: when the library never
  // waited (the fault the test looks for), the holder then ends at once
  // instead of after its own minute.
  struct Markers {
    std::string ready, release, gone;
    std::string Args() const { return ready + " " + release + " " + gone; }
  };
  Markers NextMarkers() {
    const std::string n = std::to_string(++markers_);
    return Markers{"READY" + n, "RELEASE" + n, "GONE" + n};
  }

  // Runs a DOS command to its end; the run is kept for its output.
  DosRun& RunToEnd(const std::string& command, DosOptions options = {}) {
    runs_.push_back(std::make_unique<DosRun>(board_.root(), command, options));
    DosRun& run = *runs_.back();
    EXPECT_TRUE(run.Finish()) << run.Describe();
    return run;
  }

  std::filesystem::path Users() const { return board_.UsersDat(); }

  // Whether the holder started with the markers `m` has created READYn and
  // holds what it took: its answer `key` ("lock" or "open") is 0.
  static ::testing::AssertionResult Holding(DosRun& hold, const Markers& m, const char* key) {
    if (!hold.WaitForFile(m.ready)) return ::testing::AssertionFailure() << "never ready\n" << hold.Describe();
    if (hold.Value(key) != 0) return ::testing::AssertionFailure() << key << " is not 0\n" << hold.Describe();
    return ::testing::AssertionSuccess();
  }

  // Lets the holder go (RELEASEn) and waits for its end: success when it
  // finished its output.
  static ::testing::AssertionResult LetGo(DosRun& hold, const Markers& m) {
    hold.Touch(m.release);
    if (!hold.Finish()) return ::testing::AssertionFailure() << hold.Describe();
    return ::testing::AssertionSuccess();
  }

  // A delay callback that lets the holder go at the library's wait number
  // `call` and waits until it is gone (GONEn); *gone, when given, says
  // whether it went.
  static ScopedDelayCounter::Callback LetGoAtWait(DosRun& hold, const Markers& m, unsigned call, bool* gone = nullptr) {
    return [&hold, m, call, gone](unsigned n, unsigned) {
      if (n != call) return;
      hold.Touch(m.release);
      const bool went = hold.WaitForFile(m.gone);
      if (gone != nullptr) *gone = went;
    };
  }

  // rankit's whole run, "rankit NODE LEVEL" for node `node` of the board,
  // in a child process of the test, so that its retries are counted. At the
  // second wait the child lets the holder of `m` go: it touches RELEASEn
  // and waits for GONEn itself, as it cannot watch the parent's DosRun.
  // With `map_drive_c` the child maps C: onto the board's root
  // (ZEB_DRIVE_C), for board files that name DOS paths. Gives rankit's
  // waits, or 100 + its exit code when that is not 0.
  int RankitLettingGoAtSecondWait(const Markers& m, int node, const char* level, bool map_drive_c);

  Board board_{2, 2};
  std::vector<std::unique_ptr<DosRun>> runs_;
  int markers_ = 0;
};

// Waits, in 1 ms steps for at most `seconds`, for `path` to exist: for a
// forked child, which cannot look after the parent's DosRun.
inline bool AwaitFile(const std::filesystem::path& path, int seconds = 60) {
  for (int i = 0; i < seconds * 1000; ++i) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

inline int DosTest::RankitLettingGoAtSecondWait(const Markers& m, int node, const char* level, bool map_drive_c) {
  const std::filesystem::path root = board_.root();
  const std::string node_dir = board_.NodeArg(node);
  Child rankit([&](ChildPipe&) {
    if (map_drive_c) ::setenv("ZEB_DRIVE_C", root.c_str(), 1);
    ScopedDelayCounter delays([&](unsigned call, unsigned) {
      if (call == 2) {
        WriteFile(root / m.release, Bytes{});
        AwaitFile(root / m.gone);
      }
    });
    char arg0[] = "rankit";
    std::string dir = node_dir;
    std::string level_arg = level;
    char* argv[] = {arg0, dir.data(), level_arg.data(), nullptr};
    const int code = RankitMain(3, argv);
    return code != 0 ? 100 + code : static_cast<int>(delays.count());
  });
  return rankit.Join();
}

}  // namespace zeb::test

#endif  // ZEB_TESTS_DOS_DOS_FIXTURE_H_
