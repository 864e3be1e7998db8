// DOS programs in DOSBox-X beside the tests, on the same files.
//
// A DosRun starts one headless DOSBox-X process that mounts a host directory
// as drive C: and the DOS test programs (tests/dos/*.asm, built into
// ZEB_DOS_PROGRAMS_DIR) as drive D:, runs one command there with its
// standard output in a file of C:, and exits. DOSBox-X passes no exit code
// out, so the programs report in that file, "END" last; marker files in C:
// sequence the two sides, and nothing here waits out a fixed time.
//
//   DosRun hold(board.root(), "LOCKHOLD NODE1\\MWORK\\USERS.DAT 0x42 1024 1024 READY RELEASE GONE");
//   ASSERT_TRUE(hold.WaitForFile("READY")) << hold.Describe();
//   ...the test meets the DOS node's lock...
//   hold.Touch("RELEASE");
//   ASSERT_TRUE(hold.Finish()) << hold.Describe();
//   EXPECT_EQ(hold.Value("lock"), 0);
//
// Every run is bounded: past its timeout DOSBox-X is killed and the run
// reports that the program never finished. A run that is still going when
// its object goes away is killed and reaped; nothing is left running.
//
// DOSBox-X is found through ZEB_DOSBOX_X (the program, or the directory that
// holds it), else as dosbox-x on PATH; DosBoxProgram() gives "" when there
// is none, and tests skip then, saying how to get it.
#ifndef ZEB_TESTS_DOS_DOSBOX_H_
#define ZEB_TESTS_DOS_DOSBOX_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/board_fixture.h"

namespace zeb::test {

// The DOSBox-X program to run, or "" when there is none.
std::string DosBoxProgram();

// What a test that finds no DOSBox-X says when it skips.
std::string NoDosBoxMessage();

struct DosOptions {
  // [dos] file access tries: 3 (any positive number) makes DOSBox-X read and
  // write the host file itself, as every board needs; 0 is DOSBox-X's
  // default, with its own buffering. ZEB_DOS_FILE_ACCESS_TRIES in the
  // environment changes the default, for measuring what 0 costs.
  int file_access_tries = -1;
  // Seconds before DOSBox-X is killed.
  int timeout_seconds = 90;
};

class DosRun {
 public:
  // Starts `command` (a program of D: and its arguments) with `drive_c`
  // mounted as C:, its standard output going to a new file of C:. Throws
  // std::runtime_error when no process can be started.
  DosRun(const std::filesystem::path& drive_c, const std::string& command, DosOptions options = {});
  ~DosRun();
  DosRun(const DosRun&) = delete;
  DosRun& operator=(const DosRun&) = delete;

  // Waits until the file `name` of C: exists. False when the run ended
  // first, or after the run's timeout.
  bool WaitForFile(const std::string& name);
  // Creates the empty file `name` in C: (a marker for the DOS program).
  void Touch(const std::string& name) const;

  // Waits for DOSBox-X to end (killing it at the timeout). True when it
  // ended by itself and the program finished its output with END.
  bool Finish();
  // Ends DOSBox-X at once (SIGKILL), as a crash of the DOS node would, and
  // reaps it.
  void Kill();
  bool Running();
  // True while DOSBox-X runs within the run's time; at the timeout it is
  // killed, as Finish would, and false. For loops that go on beside a run.
  bool Alive();

  // The program's output so far (all of it after Finish).
  std::string Output() const;
  // The number after `key` on the first output line "key N"; nullopt when
  // there is none.
  std::optional<long> Value(const std::string& key) const;
  // The whole lines of the output, without line ends.
  std::vector<std::string> Lines() const;
  // The command, how the run ended, its output and the end of DOSBox-X's
  // log: for failure messages.
  std::string Describe();

  pid_t pid() const { return pid_; }

 private:
  void Reap(bool block);

  std::filesystem::path drive_c_;
  std::string command_;
  std::string out_name_;
  DosOptions options_;
  TempDir home_{"zeb-dosbox"};
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  bool timed_out_ = false;
  bool killed_ = false;
  long long deadline_ns_ = 0;
};

}  // namespace zeb::test

#endif  // ZEB_TESTS_DOS_DOSBOX_H_
