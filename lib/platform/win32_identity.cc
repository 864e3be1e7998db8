// Owners of files and taking another user's identity on Windows
// (identity.h): nothing to do. A Windows program has no identity, as root
// has on POSIX, for which the system checks no file's access rights; an
// administrator's program still meets each file's ACL, and files it creates
// take their ACL from their directory, not from the program's user. So a
// board is used with the identity the program has, and nothing is changed.
#include "identity.h"

namespace zeb::platform {

bool HasRootIdentity() { return false; }

Error OwnerOf(const char* /*path*/, FileOwner* /*owner*/) { return Error::kUnsupported; }

std::string UserName(uint32_t /*user*/) { return "?"; }

Error TakeIdentity(const FileOwner& /*owner*/, std::string* reason) {
  if (reason != nullptr) *reason = "Windows programs keep their own identity";
  return Error::kUnsupported;
}

Error OthersMayRead(const char* /*path*/, bool* /*readable*/) { return Error::kUnsupported; }

}  // namespace zeb::platform
