// Owners of files and taking a board owner's identity on POSIX systems
// (identity.h).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "identity.h"
#include "posix_path.h"

namespace zeb::platform {
namespace {

Error Stat(const char* path, struct stat* st) {
  if (path == nullptr || st == nullptr) return Error::kInvalid;
  std::string host;
  const Error resolved = posix::ResolveDosPath(path, false, &host);
  if (resolved != Error::kNone) return resolved;
  if (::stat(host.c_str(), st) != 0) return ErrorFromErrno(errno, false);
  return Error::kNone;
}

// The user database's entry of `user`: false when it has none (or cannot
// be read), *name and *group then untouched.
bool LookUpUser(uint32_t user, std::string* name, gid_t* group) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    if (name != nullptr) *name = found->pw_name;
    if (group != nullptr) *group = found->pw_gid;
    return true;
  }
}

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool HasRootIdentity() { return ::geteuid() == 0; }

Error OwnerOf(const char* path, FileOwner* owner) {
  struct stat st;
  if (owner == nullptr) return Error::kInvalid;
  const Error e = Stat(path, &st);
  if (e != Error::kNone) return e;
  owner->user = static_cast<uint32_t>(st.st_uid);
  owner->group = static_cast<uint32_t>(st.st_gid);
  return Error::kNone;
}

std::string UserName(uint32_t user) {
  std::string name;
  if (LookUpUser(user, &name, nullptr)) return name;
  return std::to_string(user);
}

Error TakeIdentity(const FileOwner& owner, std::string* reason) {
  std::string ignored;
  std::string& why = reason != nullptr ? *reason : ignored;
  why.clear();
  if (::geteuid() != 0) {
    why = "only root can take another user's identity";
    return Error::kAccess;
  }
  const auto uid = static_cast<uid_t>(owner.user);
  std::string name;
  gid_t gid = static_cast<gid_t>(owner.group);
  const bool known = LookUpUser(owner.user, &name, &gid);
  // Groups first: once the user is no longer root, nothing more may be set.
  if (known ? ::initgroups(name.c_str(), gid) != 0 : ::setgroups(0, nullptr) != 0) {
    why = Failed("cannot set the supplementary groups of " + (known ? name : std::to_string(owner.user)));
    return ErrorFromErrno(errno, false);
  }
  // As root, setgid and setuid set the real, effective and saved IDs alike.
  if (::setgid(gid) != 0) {
    why = Failed("cannot take group " + std::to_string(gid));
    return ErrorFromErrno(errno, false);
  }
  if (::setuid(uid) != 0) {
    why = Failed("cannot take user " + (known ? name : std::to_string(owner.user)));
    return ErrorFromErrno(errno, false);
  }
  // Nothing of root may be left to take back: a saved user 0 would let any
  // later code (or an attacker who runs some in this process) return to it.
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != uid || euid != uid ||
      suid != uid || rgid != gid || egid != gid || sgid != gid) {
    why = "the process keeps another identity beside user " + std::to_string(uid);
    return Error::kAccess;
  }
  if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
    why = "root's identity could be taken back";
    return Error::kAccess;
  }
  return Error::kNone;
}

Error OthersMayRead(const char* path, bool* readable) {
  struct stat st;
  if (readable == nullptr) return Error::kInvalid;
  const Error e = Stat(path, &st);
  if (e != Error::kNone) return e;
  *readable = (st.st_mode & S_IROTH) != 0;
  return Error::kNone;
}

}  // namespace zeb::platform
