// Who owns a board's files, and a process started as root taking that
// user's identity for the rest of its run, so that the kernel lets it do
// exactly what the board's own user may do (the library's ZebActAsOwnerOf).
// One implementation per OS: posix_identity.cc, win32_identity.cc.
#ifndef ZEB_LIB_PLATFORM_IDENTITY_H_
#define ZEB_LIB_PLATFORM_IDENTITY_H_

#include <cstdint>
#include <string>

#include "platform.h"

namespace zeb::platform {

// The owner of a file as the file system records it.
struct FileOwner {
  uint32_t user = 0;
  uint32_t group = 0;  // the file's group
};

// True when the process runs with root's identity (effective user 0), the
// one identity for which the kernel checks no file's permissions. Always
// false on Windows, which has no such identity to give up.
bool HasRootIdentity();

// The owner of the existing file or directory `path` (a DOS or host path, as
// Open takes it; a symbolic link is followed, as an open follows it). kNone
// with *owner set; kNotFound when it does not exist, kAccess when it cannot
// be looked at, kInvalid for a bad path. kUnsupported on Windows.
Error OwnerOf(const char* path, FileOwner* owner);

// The name the system's user database gives `user` ("nobody"), or its
// number as text when it has none. "?" on Windows.
std::string UserName(uint32_t user);

// Makes the process `owner.user` for the rest of its run: its user, the
// primary group and the supplementary groups the user database gives it
// (a user it has no entry for gets the file's group, owner.group, and no
// supplementary groups), real, effective and saved alike. Only a process
// with root's identity may; and then it checks that root cannot be taken
// back. kNone once that holds. Otherwise the category of the refusal, with
// *reason saying what failed; the identity may then be changed in part, so
// the caller must stop at once. kUnsupported on Windows, where nothing is
// changed.
Error TakeIdentity(const FileOwner& owner, std::string* reason);

// Whether users who are neither the owner of `path` nor in its group may
// read it (the POSIX permission bits; ACLs are not looked at). kNone with
// *readable set; kNotFound, kAccess, kInvalid as OwnerOf. kUnsupported on
// Windows, whose files carry ACLs inherited from their directory instead.
Error OthersMayRead(const char* path, bool* readable);

}  // namespace zeb::platform

#endif  // ZEB_LIB_PLATFORM_IDENTITY_H_
