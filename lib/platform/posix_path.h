// Turning the DOS paths that board configuration and DOS doors use into host
// paths on a case-sensitive POSIX file system.
#ifndef ZEB_LIB_PLATFORM_POSIX_PATH_H_
#define ZEB_LIB_PLATFORM_POSIX_PATH_H_

#include <cstddef>
#include <string>

#include "platform.h"

namespace zeb::platform::posix {

// Longest host path the resolver produces, and longest single name.
inline constexpr std::size_t kMaxHostPath = 4096;
inline constexpr std::size_t kMaxNameLength = 255;

// Resolves `path` to a host path in *host.
//
// Backslash and slash both separate names. `X:` at the start names the host
// directory in the environment variable ZEB_DRIVE_X (X upper case); what
// follows is relative to that directory whether or not it starts with a
// separator, and `..` never climbs above it. Without a drive letter the path
// is a host path (absolute or relative to the working directory) and `.` and
// `..` keep their host meaning.
//
// Each name is used as given when it exists; otherwise the directory is
// searched for names equal to it ignoring ASCII case, and the strcmp-smallest
// of those is used, so the same spelling always finds the same file.
//
// Results:
//   kNone      *host is the resolution. A name that could not be looked up
//              (a directory without search permission, a file used as a
//              directory) ends the lookup; the rest is appended as given and
//              the OS reports the problem when the path is used.
//   kNotFound  the path is empty or its drive letter is not mapped (*host is
//              empty), or a name is missing: *host then holds the existing
//              part followed by the rest as given. When `creating` is
//              true a missing last name is not an error: it is the file to
//              create, kept as spelled.
//   kInvalid   null path, a control character, a name longer than
//              kMaxNameLength, or a result longer than kMaxHostPath
//              (*host is empty).
Error ResolveDosPath(const char* path, bool creating, std::string* host);

}  // namespace zeb::platform::posix

#endif  // ZEB_LIB_PLATFORM_POSIX_PATH_H_
