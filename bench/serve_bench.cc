// zeb serve's costs: the time from a node's write to WHOSON.DAT to the
// `who` event reaching a client of the event stream, beside its floor in
// the same run (the same write, and this process woken by the system's
// change notification of the file: what any watcher of it needs at least);
// and the server's CPU time while idle, with no stream open and with one.
//
//   serve_bench [--rounds=N] [--idle-seconds=S] [google benchmark flags]
//
// The zeb program is the build's (ZEB_CLI_PATH), or ZEB from the environment.
#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "paired_rounds.h"
#include "serve_process.h"

namespace {

using zeb::bench::EventReader;
using zeb::bench::ServedBoard;

std::string ZebProgram() {
  if (const char* zeb = std::getenv("ZEB")) return zeb;
#ifdef ZEB_CLI_PATH
  return ZEB_CLI_PATH;
#else
  return "zeb";
#endif
}

struct Fixture {
  std::unique_ptr<ServedBoard> served;
  std::unique_ptr<EventReader> events;
  ZebFileWatch* watch = nullptr;
  WHOSON_DAT whoson;
  long long written = 0;
};

// Made by the first round that needs it and ended by main (EndShared):
// its server must not outlive the benchmark.
Fixture* g_shared = nullptr;

Fixture& Shared() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    g_shared = f;
    f->served = std::make_unique<ServedBoard>(ZebProgram(), 3);
    if (!f->served->ok()) {
      std::fprintf(stderr, "serve_bench: zeb serve did not start\n");
      std::exit(1);
    }
    f->events = std::make_unique<EventReader>(*f->served);
    const std::string path = f->served->Whoson();
    const char* paths[] = {path.c_str()};
    char message[256];
    f->watch = ZebWatchFiles(paths, 1, message, sizeof message);
    f->whoson.Open();
    return f;
  }();
  return *fixture;
}

// Stops the shared server (and removes its board) if a round started it.
void EndShared() {
  if (g_shared == nullptr) return;
  g_shared->whoson.Close();
  if (g_shared->watch != nullptr) ZebEndWatch(g_shared->watch);
  delete g_shared;  // the event stream, then the server: SIGTERM, then waits
  g_shared = nullptr;
}

// Node 3's caller, written as a node writes it: the record held from its
// read to its write.
void WriteCaller(Fixture& f, const std::string& name) {
  if (!f.whoson.Whoson_Dat.LockRecord(3)) return;
  if (f.whoson.Read(3)) {
    f.whoson.Name(name.c_str());
    static_cast<void>(f.whoson.Write(3));
  }
  f.whoson.Whoson_Dat.UnlockRecord(3);
}

void WriteToEvent(benchmark::State& state, bool server) {
  Fixture& f = Shared();
  // Events of earlier writes are taken first, so that each wait is for its own.
  WriteCaller(f, "settle " + std::to_string(++f.written));
  f.events->WaitFor("settle " + std::to_string(f.written), 5000);
  while (ZebWaitForChange(f.watch, 0) == kZebWatchChanged) {
  }
  for (auto _ : state) {
    const std::string name = "caller " + std::to_string(++f.written);
    WriteCaller(f, name);
    if (server) {
      if (!f.events->WaitFor("\"" + name + "\"", 10000)) state.SkipWithError("no event within 10 s");
    } else {
      if (ZebWaitForChange(f.watch, 10000) != kZebWatchChanged) state.SkipWithError("no notification within 10 s");
      // Both writes of the record (its transfer) may be reported apart.
      while (ZebWaitForChange(f.watch, 0) == kZebWatchChanged) {
      }
    }
  }
}

class Reporter : public zeb::bench::PairReporter {
 protected:
  void PrintSummary(std::FILE* out, const std::vector<Pair>& pairs) override {
    std::fprintf(out, "\nwrite to WHOSON.DAT -> the event at a client, and its floor (median of rounds):\n");
    for (const Pair& p : pairs) {
      std::fprintf(out, "  %-14s zeb serve %8.1f us  notification %6.1f us  ratio %.1f  (rounds:%s)\n", p.config.c_str(),
                   p.library, p.raw, p.ratio, p.Rounds(1).c_str());
    }
  }
};

// The server's CPU over `seconds` of an unchanging board, as a share of
// one core.
double IdleShare(const ServedBoard& served, double seconds) {
  const double before = zeb::bench::CpuSeconds(served.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double after = zeb::bench::CpuSeconds(served.pid());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (after - before) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double idle_seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--idle-seconds=", 15) == 0) {
      idle_seconds = std::atof(argv[i] + 15);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds < 1) return 1;
  for (int round = 1; round <= rounds; ++round) {
    zeb::bench::RegisterPair("WriteToEvent", round, 0.5, &WriteToEvent, "Server", "Notification");
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  EndShared();

  if (idle_seconds > 0) {
    // A server of its own: the one above has a stream open.
    ServedBoard idle(ZebProgram(), 3);
    if (!idle.ok()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double alone = IdleShare(idle, idle_seconds);
    double watched = 0;
    {
      EventReader stream(idle);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      watched = IdleShare(idle, idle_seconds);
    }
    std::printf("\nzeb serve idle, %.0f s each: %.3f%% of a core with no event stream open, %.3f%% with one\n",
                idle_seconds, 100 * alone, 100 * watched);
  }
  benchmark::Shutdown();
  return 0;
}
