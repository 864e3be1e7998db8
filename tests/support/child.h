// Other processes for tests: a child process that runs a function in step
// with the test (for locks and sharing between processes), and a program run
// with its output captured (for the commands).
//
// A child body is a function with a name, defined at namespace scope in the
// test file, that gets its inputs as strings:
//
//   ZEB_CHILD_BODY(HoldRecordLock) {       // int (ChildPipe& pipe, const ChildArgs& args)
//     ...open args[0], take a lock...
//     pipe.Signal();   // the parent's WaitReady returns
//     pipe.Wait();     // until the parent's Release
//     ...let go...
//     return 0;        // the child's exit code
//   }
//
//   Child holder("HoldRecordLock", {path, "3"});
//   ASSERT_TRUE(holder.WaitReady());
//   ...the test meets the lock...
//   holder.Release();
//   EXPECT_EQ(holder.Join(), 0);
//
// The child is this test program started again (Windows has no fork): the
// program's main (support/test_main.cc) sees a hidden --zeb-child=NAME
// argument and runs the body instead of the tests. So the child starts from
// nothing: it sees none of the test's variables, installed platform layers
// or delay counters, only its arguments and the environment. gtest
// assertions inside a body are not reported; a body reports through its exit
// code. The child ends without running exit handlers (the library's or
// gtest's) when the body returns, or with code 125 when it throws.
//
// On POSIX there is also a forked child running a lambda, which sees the
// test's state as it was at the fork; tests of POSIX-only behaviour use it.
#ifndef ZEB_TESTS_SUPPORT_CHILD_H_
#define ZEB_TESTS_SUPPORT_CHILD_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zeb::test {

using ChildArgs = std::vector<std::string>;

// The child's end of the two sequencing channels.
class ChildPipe {
 public:
  // Wakes one WaitReady of the parent.
  void Signal();
  // Blocks until the parent calls Release. False when the parent went away
  // instead.
  bool Wait();

#ifndef _WIN32
  // POSIX: one byte to the parent (its Receive gets it; a WaitReady takes it
  // as a Signal), and the parent's next byte (a Release is a 1), or -1 when
  // the parent went away. For tests that pass results back as they go.
  void Send(char byte);
  int Receive();
#endif

  // The OS handles of the two channels (file descriptors on POSIX, HANDLE
  // values on Windows); for the support library only.
  ChildPipe(intptr_t to_parent, intptr_t from_parent, intptr_t parent = -1)
      : to_parent_(to_parent), from_parent_(from_parent), parent_(parent) {}

 private:
  intptr_t to_parent_;
  intptr_t from_parent_;
  intptr_t parent_;  // Windows: the parent process, so that Wait sees it go
};

using NamedChildBody = int (*)(ChildPipe& pipe, const ChildArgs& args);

// Makes `body` runnable as Child(name, ...). Returns true; a name registered
// twice aborts the program at start-up.
bool RegisterChildBody(const char* name, NamedChildBody body);

// Runs the body named by a --zeb-child=NAME first argument, if there is one,
// and ends the process with its exit code; returns otherwise. Called first
// thing by the tests' main.
void RunChildBodyIfAsked(int argc, char** argv);

#define ZEB_CHILD_BODY(name)                                                                                        \
  static int ZebChildBody_##name(::zeb::test::ChildPipe& pipe, const ::zeb::test::ChildArgs& args);                 \
  static const bool zeb_child_body_registered_##name = ::zeb::test::RegisterChildBody(#name, &ZebChildBody_##name); \
  static int ZebChildBody_##name([[maybe_unused]] ::zeb::test::ChildPipe& pipe,                                     \
                                 [[maybe_unused]] const ::zeb::test::ChildArgs& args)

// A body every test program has: "HoldNativeOpen", args path, fopen mode
// and sharing mode (decimal), holds the file open through the OS layer
// (zeb::platform::Native) from its WaitReady until its Release. Exit code
// 2: the open failed.

class Child {
 public:
  // Starts this program again running the body registered as `name`, with
  // `args`. Throws std::runtime_error when the process or its channels
  // cannot be had, or no body has that name.
  Child(const std::string& name, const ChildArgs& args);

#ifndef _WIN32
  using Body = std::function<int(ChildPipe&)>;
  // Forks and runs `body` in the child (POSIX only). Throws
  // std::runtime_error when the fork or the pipes cannot be had.
  explicit Child(Body body);
#endif

  // A child still running is killed and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child's next Signal. False when the child ended without
  // signalling, or after `timeout_ms`.
  bool WaitReady(int timeout_ms = 60000);
  // Lets the child's next Wait return.
  void Release();

#ifndef _WIN32
  // POSIX: the child's next byte (a Signal is a 1), or -1 when it ended or
  // sent nothing for `timeout_ms`; and one byte to the child, for its
  // Receive (a Wait takes it as a Release).
  int Receive(int timeout_ms = 60000);
  void Send(char byte);
#endif
  // Waits for the child to end: its exit code, or (POSIX) 128 + the signal
  // that ended it. Later calls give the same value.
  int Join();
  // Ends the child at once (SIGKILL; TerminateProcess with code 137 on
  // Windows, the same number), then Join. A child that has already ended is
  // only reaped.
  int Kill();

  // The child's process id.
  long pid() const { return pid_; }

 private:
  long pid_ = -1;
  intptr_t process_ = -1;     // Windows: the process handle
  intptr_t from_child_ = -1;  // the parent reads the child's Signals here
  intptr_t to_child_ = -1;    // and writes its Releases here
  bool reaped_ = false;
  int status_ = -1;
};

// What a program run gave.
struct RunResult {
  int exit_code = -1;  // exit code, (POSIX) 128 + signal, or 127 when it could not be started
  std::string out;
  std::string err;
};

// A run's exit code, standard output and standard error, for a failure
// message.
std::string Describe(const RunResult& r);

// Runs argv[0] (looked up in PATH when it has no directory) with the rest as
// its arguments, standard input empty, and waits for it. The environment is
// this process's, changed by `extra_env`: "NAME=VALUE" sets a variable, a
// bare "NAME" removes it.
//
// Inside a TEST body write zeb::test::Run(...): unqualified, the name finds
// gtest's private testing::Test::Run first.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

// The same, in working directory `cwd`. The directory is entered before the
// program is looked up: give argv[0] as an absolute path.
RunResult RunIn(const std::filesystem::path& cwd, const std::vector<std::string>& argv,
                const std::vector<std::string>& extra_env = {});

// The same as Run, with standard input read from the file `input` instead of
// being empty (exit code 127 when it cannot be opened).
RunResult RunWithInput(const std::filesystem::path& input, const std::vector<std::string>& argv,
                       const std::vector<std::string>& extra_env = {});

// The path of this program (for running it with Run as a child body would
// be started: "--zeb-child=NAME" "-1" "-1" "-1" args...).
std::string ThisProgram();

// A program path as the build gives it, made runnable here: under Wine the
// build's POSIX paths ("/tmp/build/x.exe") are on drive Z:.
std::string ProgramPath(const std::string& build_path);

#ifndef _WIN32
// The state /proc gives for process `pid` ('R', 'S', 'T' for stopped...),
// '?' when it cannot be read.
char ProcessState(long pid);
#endif

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_CHILD_H_
