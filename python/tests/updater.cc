// zeb_python_updater NODE-DIR USER ROUNDS: a C++ program of the library
// that adds 1 to NumberOfFilesUploaded of user USER, ROUNDS times, each a
// read-modify-write with the record held (LockRecord), as a door does; a
// refused lock is retried after 200 us instead of a second. Prints
// "rounds N" and "waits N" (refused attempts met). For the Python module's
// tests of updates from several programs at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "zebapi.h"

namespace {

long g_waits = 0;

void ShortDelay(unsigned) {
  ++g_waits;
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zeb_python_updater NODE-DIR USER ROUNDS\n");
    return 2;
  }
  char message[512];
  if (ZebOpenNode(argv[1], message, sizeof message) != kZebNodeOpened) {
    std::fprintf(stderr, "zeb_python_updater: %s\n", message);
    return 1;
  }
  ZebDelayRoutine = &ShortDelay;
  const auto user = static_cast<uint16_t>(std::atoi(argv[2]));
  const long rounds = std::atol(argv[3]);
  USERS_DAT users;
  users.Open();
  long done = 0;
  for (; done < rounds; ++done) {
    if (!users.Users_Dat.LockRecord(user)) break;
    bool ok = users.Read(user);
    if (ok) {
      users.NumberOfFilesUploaded(users.NumberOfFilesUploaded() + 1);
      ok = users.Write(user);
    }
    users.Users_Dat.UnlockRecord(user);
    if (!ok) break;
  }
  std::printf("rounds %ld\nwaits %ld\n", done, g_waits);
  return done == rounds ? 0 : 1;
}
