// A private mount namespace for a child process (mount_namespace.h).
#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

namespace zeb::test {

bool EnterPrivateMountNamespace() {
  // The ids are read before unshare: in a new user namespace with no map yet, they would no longer
  // read as the outer ids that the maps need.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The kernel refuses an unprivileged gid_map write until setgroups is denied.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream uid_map("/proc/self/uid_map");
    uid_map << "0 " << uid << " 1";
    // Closing flushes the buffered line, so a write the kernel refuses shows in the stream's state
    // checked below.
    uid_map.close();
    std::ofstream gid_map("/proc/self/gid_map");
    gid_map << "0 " << gid << " 1";
    gid_map.close();
    if (!uid_map || !gid_map) return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace zeb::test
