// zeb serve for the benchmarks (serve_process.h).
#include "serve_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zebapi.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace zeb::bench {

// Each failure returns early with port_ still 0, which is what ok() tests, so callers must check
// ok() before using the board.
ServedBoard::ServedBoard(const std::string& zeb, int nodes) : dir_("zeb-bench-serve") {
  root_ = (dir_.path() / "board").string();
  char message[256];
  if (ZebCreateBoard(root_.c_str(), static_cast<int16_t>(nodes), 1, message, sizeof message) != kZebBoardCreated) {
    std::fprintf(stderr, "serve bench: %s\n", message);
    return;
  }
  const std::string out = (dir_.path() / "out").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(null, 2);
    const std::string node = Node(2);
    ::execl(zeb.c_str(), zeb.c_str(), "serve", node.c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The server's output file is reopened on each try, up to 500 times 10 ms apart, about 5 s of
  // sleeping. A child whose exec failed writes no such line, so the loop runs out and port_ stays
  // 0.
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && line.find("?token=") != std::string::npos) {
      const std::size_t colon = line.find(':', line.find("//"));
      port_ = std::stoi(line.substr(colon + 1));
      token_ = line.substr(line.find("?token=") + 7);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // This process is a node of the board too: the benchmarks write as one.
  if (ZebOpenNode(Node(3).c_str(), message, sizeof message) != kZebNodeOpened) {
    std::fprintf(stderr, "serve bench: %s\n", message);
    // Makes ok() false, while pid_ is kept so that the destructor still stops the running server.
    port_ = 0;
  }
}

ServedBoard::~ServedBoard() {
  // pid_ is still -1 if the board was not created or fork failed. Waiting here ends the server
  // before dir_ is destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServedBoard::Node(int k) const { return root_ + "/node" + std::to_string(k); }
std::string ServedBoard::Whoson() const { return root_ + "/node1/MWORK/WHOSON.DAT"; }

EventReader::EventReader(const ServedBoard& served)
    : stream_("127.0.0.1", served.port(), served.Bearer(), std::chrono::seconds(3600),
              [](const std::string& event) { return event.find("event: who\n") != std::string::npos; }) {}

bool EventReader::WaitFor(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Events that don't match are consumed, so a later call cannot find them; the single deadline
  // covers them all.
  for (std::string event; stream_.Next(deadline, &event);) {
    if (event.find(text) != std::string::npos) return true;
  }
  return false;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name may itself hold spaces or parentheses, so only the last ')' surely ends it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the name: state is field 3, utime 14, stime 15 (1-based in proc(5)).
  if (f.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // f[0] is field 3, so field 14 is f[11]; at 100 ticks a second, 250 + 50 ticks give 3.0.
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

}  // namespace zeb::bench
