// A node of the library built for Windows, for interop_test on Linux, which
// runs it under Wine against files that a Linux process of the library uses
// at the same time. Sequencing is by files, the one thing both sides share.
//
//   interop_helper lock PATH OFFSET LENGTH TEXT READY RELEASE
//       locks [OFFSET, OFFSET+LENGTH) through the platform layer, writes TEXT
//       there, creates READY, waits until RELEASE exists, unlocks, exits 0.
//   interop_helper fsread PATH OFFSET LENGTH REFUSED [PAUSE]
//   interop_helper fswrite PATH OFFSET TEXT REFUSED [PAUSE]
//       one fsread/fswrite at OFFSET; the first refused attempt creates
//       REFUSED. Each retry waits PAUSE ms (default 5) instead of a second.
//       Prints "delays=N data=BYTES" (fsread) or "delays=N written=N"
//       (fswrite).
//   interop_helper open PATH MODE SHARE
//       one open through the platform layer, no retry; prints "open=NAME",
//       the name of the result's category (kNone, kBusy, ...).
//   interop_helper hold PATH MODE SHARE READY RELEASE
//       opens as above, creates READY, waits until RELEASE exists, closes.
//
// Exit codes: 0 done, 2 bad arguments, 3 open failed, 4 lock failed, 5
// transfer failed, 6 no locks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "zebapi.h"

namespace {

using zeb::platform::Error;

unsigned g_delays = 0;
unsigned g_pause_ms = 5;
const char* g_refused_marker = nullptr;

void Touch(const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (f != nullptr) std::fclose(f);
}

bool Exists(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Short real waits: the other side has to make progress between attempts.
void CountingDelay(unsigned) {
  if (++g_delays == 1 && g_refused_marker != nullptr) Touch(g_refused_marker);
  zeb::platform::Native().Sleep(g_pause_ms);
}

int Lock(int argc, char** argv) {
  if (argc != 8) return 2;
  zeb::platform::Platform& os = zeb::platform::Native();
  std::FILE* f = nullptr;
  if (os.Open(argv[2], "r+b", zeb::platform::kShareDenyNone, &f) != Error::kNone) return 3;
  const auto offset = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto length = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  if (os.Lock(f, offset, length) != Error::kNone) return 4;
  std::size_t done = 0;
  if (os.WriteAt(f, offset, argv[5], std::strlen(argv[5]), &done) != Error::kNone) return 5;
  Touch(argv[6]);
  // Bounded: a parent that died must not leave this running for ever.
  for (int i = 0; i < 60000 && !Exists(argv[7]); ++i) os.Sleep(1);
  os.Unlock(f, offset, length);
  os.Close(f);
  return 0;
}

int Transfer(int argc, char** argv, bool reading) {
  if (argc != 6 && argc != 7) return 2;
  if (argc == 7) g_pause_ms = static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10));
  if (ZebCheckForShareExe() != 1) return 6;
  g_refused_marker = argv[5];
  ZebDelayRoutine = &CountingDelay;
  std::FILE* f = fsopen(argv[2], reading ? "rb" : "r+b", kZebDenyNone);
  if (f == nullptr) return 3;
  if (std::fseek(f, std::atol(argv[3]), SEEK_SET) != 0) return 5;
  if (reading) {
    std::string data(static_cast<std::size_t>(std::atol(argv[4])), '\0');
    if (fsread(&data[0], static_cast<unsigned>(data.size()), 1, f) != 1) return 5;
    std::printf("delays=%u data=%s\n", g_delays, data.c_str());
  } else {
    const unsigned n = fswrite(argv[4], static_cast<unsigned>(std::strlen(argv[4])), 1, f);
    std::printf("delays=%u written=%u\n", g_delays, n);
    if (n != 1) return 5;
  }
  std::fclose(f);
  return 0;
}

int Open(int argc, char** argv, bool hold) {
  if (argc != (hold ? 7 : 5)) return 2;
  zeb::platform::Platform& os = zeb::platform::Native();
  std::FILE* f = nullptr;
  const int share = static_cast<int>(std::strtol(argv[4], nullptr, 0));
  const Error error = os.Open(argv[2], argv[3], share, &f);
  std::printf("open=%s\n", zeb::platform::ErrorName(error));
  std::fflush(stdout);
  if (hold) {
    Touch(argv[5]);
    for (int i = 0; i < 60000 && !Exists(argv[6]); ++i) os.Sleep(1);
  }
  if (f != nullptr) os.Close(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "lock") return Lock(argc, argv);
  if (command == "fsread") return Transfer(argc, argv, true);
  if (command == "fswrite") return Transfer(argc, argv, false);
  if (command == "open") return Open(argc, argv, false);
  if (command == "hold") return Open(argc, argv, true);
  return 2;
}
