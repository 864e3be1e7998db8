// What the DOS tests share: a board whose root is the DOS nodes' drive C:
// (C:\NODE1\MWORK\USERS.DAT is the board's user file), the skip when no
// DOSBox-X is found, and marker names that no two steps of a test share.
#ifndef ZEB_TESTS_DOS_DOS_FIXTURE_H_
#define ZEB_TESTS_DOS_DOS_FIXTURE_H_

#include <gtest/gtest.h>
#include <zebapi.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dosbox.h"
#include "support/board_fixture.h"

namespace zeb::test {

// DOS paths of the board's files, relative to C:\ (the board's root).
inline constexpr char kDosUsers[] = "NODE1\\MWORK\\USERS.DAT";
inline constexpr char kDosWhoson[] = "NODE1\\MWORK\\WHOSON.DAT";

inline constexpr uint32_t kUserSize = layout::kUsersSize;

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

}  // namespace zeb::test

#endif  // ZEB_TESTS_DOS_DOS_FIXTURE_H_
