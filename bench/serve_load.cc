// A busy zeb serve, for measuring what it costs the board's own nodes: the
// server on a board of its own with `streams` event streams open, and a
// request loop beside them (the who, users, locks and user documents, and a
// PATCH of a user, as fast as two clients can ask), while a node renames
// its caller every 10 ms so that events flow to every stream. Run the
// record benchmark (datafile_bench) beside it; bench/serve_beside_records.sh
// does both.
//
//   serve_load [--streams=N] [--seconds=S]
//
// SIGINT or SIGTERM end it early; it then says what it did, as at the end.
#include <zebapi.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serve_process.h"

namespace {
volatile std::sig_atomic_t g_end = 0;
extern "C" void End(int) { g_end = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, &End);
  std::signal(SIGTERM, &End);
  int streams = 100;
  double seconds = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--streams=", 10) == 0) streams = std::atoi(argv[i] + 10);
    else if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
    else {
      std::fprintf(stderr, "usage: serve_load [--streams=N] [--seconds=S]\n");
      return 2;
    }
  }
  const char* zeb = std::getenv("ZEB");
#ifdef ZEB_CLI_PATH
  if (zeb == nullptr) zeb = ZEB_CLI_PATH;
#endif
  if (zeb == nullptr) zeb = "zeb";
  zeb::bench::ServedBoard served(zeb, 3);
  if (!served.ok()) return 1;
  USERSDATA user{};
  std::strcpy(user.Name, "BENCH USER");
  ZebAddUserReport report{};
  ZebAddUser(&user, &report);

  std::vector<std::unique_ptr<zeb::bench::EventReader>> readers;
  for (int i = 0; i < streams; ++i) readers.push_back(std::make_unique<zeb::bench::EventReader>(served));

  std::atomic<bool> stop{false};
  std::atomic<long long> requests{0};
  std::atomic<long long> failures{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 2; ++t) {
    askers.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", served.port());
      const char* paths[] = {"/api/v1/who", "/api/v1/users", "/api/v1/locks", "/api/v1/users/1"};
      for (long long n = 0; !stop; ++n) {
        httplib::Result r = n % 5 == 4 ? client.Patch("/api/v1/users/1", served.Bearer(),
                                                      "{\"SecurityLevel\": " + std::to_string(n % 200 + t) + "}",
                                                      "application/json")
                                       : client.Get(paths[n % 4], served.Bearer());
        ++requests;
        if (!r || r->status != 200) ++failures;
      }
    });
  }
  std::thread node([&] {
    WHOSON_DAT whoson;
    whoson.Open();
    for (long long n = 0; !stop; ++n) {
      if (!whoson.Whoson_Dat.LockRecord(3)) continue;
      if (whoson.Read(3)) {
        whoson.Name(("busy caller " + std::to_string(n)).c_str());
        static_cast<void>(whoson.Write(3));
      }
      whoson.Whoson_Dat.UnlockRecord(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const double cpu_before = zeb::bench::CpuSeconds(served.pid());
  const auto start = std::chrono::steady_clock::now();
  while (g_end == 0 && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  for (std::thread& t : askers) t.join();
  node.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = zeb::bench::CpuSeconds(served.pid()) - cpu_before;
  long long events = 0;
  for (const auto& r : readers) events += r->events();
  std::fflush(stdout);
  std::printf("serve_load: %d streams, %.0f s: %.0f requests/s (%lld failed), %.0f events/s delivered, server CPU %.0f%% of a core\n",
              streams, elapsed, requests / elapsed, failures.load(), events / elapsed, 100 * cpu / elapsed);
  readers.clear();
  return failures == 0 ? 0 : 1;
}
