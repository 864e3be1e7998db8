// Other processes for tests: a forked child that runs a function in step with
// the test (for locks and sharing between processes), and a program run with
// its output captured (for the command).
//
//   Child holder([&](ChildPipe& pipe) {
//     ...take a lock...
//     pipe.Signal();   // the parent's WaitReady returns
//     pipe.Wait();     // until the parent's Release
//     ...let go...
//     return 0;        // the child's exit code
//   });
//   ASSERT_TRUE(holder.WaitReady());
//   ...the test meets the lock...
//   holder.Release();
//   EXPECT_EQ(holder.Join(), 0);
//
// The child is a copy of the test process: it sees the test's variables as
// they were at the fork, and nothing it changes comes back. gtest assertions
// inside the child are not reported; a child reports through its exit code.
// The child ends with _exit when the function returns (or throws, code 125),
// so it never runs gtest's or the library's exit handlers.
#ifndef ZEB_TESTS_SUPPORT_CHILD_H_
#define ZEB_TESTS_SUPPORT_CHILD_H_

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zeb::test {

// The child's end of the two sequencing pipes.
class ChildPipe {
 public:
  // Wakes one WaitReady of the parent.
  void Signal();
  // Blocks until the parent calls Release. False when the parent closed its
  // end (it went away) instead.
  bool Wait();

 private:
  friend class Child;
  ChildPipe(int to_parent, int from_parent) : to_parent_(to_parent), from_parent_(from_parent) {}
  int to_parent_;
  int from_parent_;
};

class Child {
 public:
  using Body = std::function<int(ChildPipe&)>;

  // Forks and runs `body` in the child. Throws std::runtime_error when the
  // fork or the pipes cannot be had.
  explicit Child(Body body);
  // A child still running is killed (SIGKILL) and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child's next Signal. False when the child ended without
  // signalling, or after `timeout_ms`.
  bool WaitReady(int timeout_ms = 60000);
  // Lets the child's next Wait return.
  void Release();
  // Waits for the child to end: its exit code, or 128 + the signal that
  // ended it. Later calls give the same value.
  int Join();
  // SIGKILL, then Join. A child that has already ended is only reaped.
  int Kill();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;  // the parent reads the child's Signal bytes here
  int to_child_ = -1;    // and writes its Release bytes here
  bool reaped_ = false;
  int status_ = -1;
};

// What a program run gave.
struct RunResult {
  int exit_code = -1;  // exit code, 128 + signal, or 127 when it could not be started
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH when it has no '/') with the rest as its
// arguments, standard input from /dev/null, and waits for it. The
// environment is this process's, changed by `extra_env`: "NAME=VALUE" sets a
// variable, a bare "NAME" removes it.
//
// Inside a TEST body write zeb::test::Run(...): unqualified, the name finds
// gtest's private testing::Test::Run first.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

// The same, in working directory `cwd`. The directory is entered before the
// program is looked up: give argv[0] as an absolute path.
RunResult RunIn(const std::filesystem::path& cwd, const std::vector<std::string>& argv,
                const std::vector<std::string>& extra_env = {});

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_CHILD_H_
