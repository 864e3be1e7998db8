// zeb serve for the benchmarks: the program started on a board of its own,
// and an event stream read on a thread of its own.
#ifndef ZEB_BENCH_SERVE_PROCESS_H_
#define ZEB_BENCH_SERVE_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include <httplib.h>

#include "support/board_fixture.h"
#include "support/event_stream.h"

namespace zeb::bench {

// A board of `nodes` nodes with one user, made through the library, and
// zeb serve on it (node 2's directory, a port the system picks).
class ServedBoard {
 public:
  ServedBoard(const std::string& zeb, int nodes);
  ~ServedBoard();  // SIGTERM, then waits
  ServedBoard(const ServedBoard&) = delete;
  ServedBoard& operator=(const ServedBoard&) = delete;

  bool ok() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string Node(int k) const;
  std::string Whoson() const;
  httplib::Headers Bearer() const { return {{"Authorization", "Bearer " + token_}}; }

 private:
  zeb::test::TempDir dir_;
  std::string root_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

// GET /api/v1/events, read as it comes; WaitFor looks through its `who`
// events.
class EventReader {
 public:
  explicit EventReader(const ServedBoard& served);

  // The data of the next `who` event whose text holds `text`; false when none came within timeout_ms.
  bool WaitFor(const std::string& text, int timeout_ms);
  long long events() { return stream_.arrived(); }

 private:
  zeb::test::EventStream stream_;
};

// The CPU time (user and system) process `pid` has used, in seconds; -1
// when it cannot be read.
double CpuSeconds(pid_t pid);

}  // namespace zeb::bench

#endif  // ZEB_BENCH_SERVE_PROCESS_H_
