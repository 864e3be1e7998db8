// The tmux driver: every command through zeb::test::Run against the test's
// own server socket.
#include "support/tmux.h"

#include <chrono>
#include <thread>

namespace zeb::test {

// Drives a tmux server through its command line: the member Run puts the socket and options ahead
// of the arguments, and Start, Capture and the destructor go through it. WaitFor repeats Capture,
// so it sees only what the pane shows at each poll.
bool HaveTmux() { return Run({"tmux", "-V"}).exit_code == 0; }

std::string InPane(const std::string& command) { return command + "; echo \"exit=$?\"; exec sleep 600"; }

Tmux::Tmux(const std::filesystem::path& dir) : socket_((dir / "tmux.sock").string()) {}

// own_dir_ is declared before socket_, so it is already set when the socket path is built from it.
Tmux::Tmux() : own_dir_(std::make_unique<TempDir>("zeb-tmux")), socket_((own_dir_->path() / "tmux.sock").string()) {}

Tmux::~Tmux() { Run({"kill-server"}); }

RunResult Tmux::Run(std::vector<std::string> args) const {
  // These go before the tmux command, since tmux takes its global options only there.
  args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
  return zeb::test::Run(args, {"TERM=xterm"});
}

bool Tmux::Start(const std::string& name, int width, int height, const std::string& command) const {
  return Run({"new-session", "-d", "-s", name, "-x", std::to_string(width), "-y", std::to_string(height), command})
             .exit_code == 0;
}

std::string Tmux::Capture(const std::string& pane) const { return Run({"capture-pane", "-p", "-J", "-t", pane}).out; }

bool Tmux::WaitFor(const std::string& pane, const std::string& text, int times) const {
  for (int i = 0; i < 500; ++i) {
    const std::string screen = Capture(pane);
    int seen = 0;
    // Matches don't overlap: "aa" counts once in "aaa".
    for (std::size_t at = screen.find(text); at != std::string::npos && seen < times;
         at = screen.find(text, at + text.size())) {
      ++seen;
    }
    if (seen >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zeb::test
