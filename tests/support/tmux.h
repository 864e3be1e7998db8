// A tmux server of a test's own, for terminal programs driven as a person
// would: run them in panes, type into them, read their screens.
//
//   REQUIRE_TMUX();                              // skips the test without it
//   Tmux tmux;                                   // its socket in a directory of its own
//   ASSERT_TRUE(tmux.Start("s", 120, 30, InPane(command)));
//   tmux.Run({"send-keys", "-t", "s:0", "-l", "hello"});
//   EXPECT_TRUE(tmux.WaitFor("s:0", "hello")) << tmux.Capture("s:0");
//
// The server is started with no configuration file (a user's ~/.tmux.conf
// changes keys and screens) and with TERM=xterm, and killed with the object.
#ifndef ZEB_TESTS_SUPPORT_TMUX_H_
#define ZEB_TESTS_SUPPORT_TMUX_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"

namespace zeb::test {

// True when a tmux program can be run.
bool HaveTmux();

// A shell command line for a pane: `command`, then its exit code shown as
// "exit=N", the pane then kept open so that its screen can still be read.
std::string InPane(const std::string& command);

class Tmux {
 public:
  // A server whose socket is `dir`/tmux.sock, or tmux.sock in a temporary
  // directory of its own; started by the first command.
  explicit Tmux(const std::filesystem::path& dir);
  Tmux();
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs `tmux ARGS...` against this server.
  RunResult Run(std::vector<std::string> args) const;
  // Starts session `name`, detached, `width` columns by `height` lines,
  // running the shell command line `command`; false when tmux does not.
  bool Start(const std::string& name, int width, int height, const std::string& command) const;
  // What the pane shows now, wrapped lines joined.
  std::string Capture(const std::string& pane) const;
  // Polls the pane every 20 ms for up to 10 s until it shows `text`, at
  // least `times` times.
  bool WaitFor(const std::string& pane, const std::string& text, int times = 1) const;

 private:
  std::unique_ptr<TempDir> own_dir_;  // removed after the server is killed
  std::string socket_;
};

}  // namespace zeb::test

// Skips the calling test where its terminal cannot be had: on Windows (the
// terminal is tmux's, a POSIX one), and where tmux is not installed.
#ifdef _WIN32
#define REQUIRE_TMUX() GTEST_SKIP() << "the terminal is tmux's: a POSIX terminal"
#else
#define REQUIRE_TMUX()                                                   \
  do {                                                                   \
    if (!zeb::test::HaveTmux()) GTEST_SKIP() << "tmux is not installed"; \
  } while (0)
#endif

#endif  // ZEB_TESTS_SUPPORT_TMUX_H_
