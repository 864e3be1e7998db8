// Running as the board's owner (ZebActAsOwnerOf) and whether other users
// may read a file (ZebReadableByOthers). The OS's part is the platform's
// (platform/identity.h); this holds the process's one decision.
#include <cstring>
#include <string>

#include "internal.h"
#include "platform/identity.h"
#include "zebapi.h"

namespace {

namespace zp = zeb::platform;

enum class Decision {
  kUndecided,  // no call yet
  kNotRoot,    // the first call found no root identity: nothing to do, ever
  kDecided,    // acting as g_acting.user (0: root, as the board's owner)
};

Decision g_decision = Decision::kUndecided;
zp::FileOwner g_acting;
std::string g_decided_by;  // the directory the first call was given

std::string Shown(const char* directory) {
  const std::string text = directory != nullptr ? directory : "";
  return text.empty() ? "\\" : text;
}

std::string UserText(uint32_t user) { return user == 0 ? std::string("root") : "user " + zp::UserName(user); }

}  // namespace

int16_t ZebActAsOwnerOf(const char* directory, char* message, std::size_t size) {
  zeb::detail::SetMessage(message, size, "");
  const auto fail = [&](int16_t kind, const std::string& text) {
    zeb::detail::SetMessage(message, size, text);
    return kind;
  };
  if (g_decision == Decision::kUndecided && !zp::HasRootIdentity()) g_decision = Decision::kNotRoot;
  if (g_decision == Decision::kNotRoot) return kZebOwnerActing;

  const std::string shown = Shown(directory);
  zp::FileOwner owner;
  const zp::Error looked = zp::OwnerOf(shown.c_str(), &owner);
  if (looked != zp::Error::kNone) {
    return fail(kZebOwnerNotFound, "cannot find the owner of " + shown + ": " + zp::ErrorText(looked));
  }
  if (g_decision == Decision::kDecided) {
    if (owner.user == g_acting.user) return kZebOwnerActing;
    return fail(kZebOwnerMismatch, shown + " belongs to " + UserText(owner.user) + ", not to " +
                                       UserText(g_acting.user) + ", who owns " + g_decided_by +
                                       " and as whom this runs: the two are not one board's");
  }
  // The first call decides, for the rest of the process.
  g_decided_by = shown;
  g_acting = owner;
  g_decision = Decision::kDecided;
  if (owner.user == 0) return kZebOwnerActing;
  std::string reason;
  if (zp::TakeIdentity(owner, &reason) != zp::Error::kNone) {
    return fail(kZebOwnerFailed, "cannot run as " + UserText(owner.user) + ", who owns " + shown + ": " + reason);
  }
  // Root reached it; its owner may not (a directory above it that lets the
  // user not in, as /root does): say so now rather than have every later
  // open fail as if nothing were there.
  zp::FileOwner again;
  if (zp::OwnerOf(shown.c_str(), &again) == zp::Error::kAccess) {
    return fail(kZebOwnerFailed, UserText(owner.user) + ", who owns " + shown +
                                     " and as whom this runs, may not reach it: a directory above it lets that user "
                                     "not in");
  }
  return kZebOwnerActing;
}

int16_t ZebReadableByOthers(const char* path, char* host_path, std::size_t size) {
  std::string host;
  if (path == nullptr || zp::Current().HostPath(path, &host) != zp::Error::kNone) host.clear();
  if (host_path != nullptr && size > 0) {
    // A path, not a message: exact, or nothing when it does not fit.
    const bool fits = host.size() < size;
    std::memcpy(host_path, host.c_str(), fits ? host.size() + 1 : 1);
    if (!fits) host_path[0] = '\0';
  }
  bool readable = false;
  switch (zp::OthersMayRead(path, &readable)) {
    case zp::Error::kNone:
      return readable ? 1 : 0;
    case zp::Error::kUnsupported:
      return 0;
    default:
      return -1;
  }
}
