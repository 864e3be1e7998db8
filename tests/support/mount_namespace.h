// A private mount namespace for a test's child process (POSIX only): mounts
// made in it (a bind-mounted root for a chroot, an empty /proc) show nowhere
// else, and go when the process ends.
#ifndef ZEB_TESTS_SUPPORT_MOUNT_NAMESPACE_H_
#define ZEB_TESTS_SUPPORT_MOUNT_NAMESPACE_H_

namespace zeb::test {

// Moves the calling process into a mount namespace of its own with "/"
// made private, so that no mount below it shows outside. Where the process
// is not root it first enters a user namespace in which it is (uid and gid
// 0 mapped to its own). False where either namespace cannot be had (a
// kernel or container that refuses them); then the process may have entered
// the user namespace alone. Call it in a Child, never in the test process.
bool EnterPrivateMountNamespace();

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_MOUNT_NAMESPACE_H_
