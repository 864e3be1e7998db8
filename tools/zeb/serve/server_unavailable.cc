// MakeServer for a build without an HTTP library (the Windows build: the
// HTTP library Debian packages, cpp-httplib, comes as a Linux shared
// library only, and there is no Windows build of any HTTP server library
// among Debian's packages). The API itself is built and tested there.
#include <random>

#include "server.h"

namespace zebserve {

bool HaveServer(std::string* why) {
  *why = "this build of zeb has no HTTP server (the Windows build is made without an HTTP library); run zeb serve "
         "on Linux, beside the board or on a machine that mounts it";
  return false;
}

std::unique_ptr<Server> MakeServer(const ListenOptions&, std::string* why) {
  HaveServer(why);
  return nullptr;
}

void CatchEndingSignals() {}
bool EndRequested() { return true; }

std::string RandomHex(std::size_t n) {
  // Only tokens of the API's tests come from here: the Windows build serves
  // nothing.
  std::random_device device;
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned byte = device() & 0xFF;
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

}  // namespace zebserve
