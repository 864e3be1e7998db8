// Internals of the Win32 platform layer that tests (and only tests) need.
#ifndef ZEB_LIB_PLATFORM_WIN32_INTERNAL_H_
#define ZEB_LIB_PLATFORM_WIN32_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace zeb::platform::win32 {

// Record locks end at or below this offset. Windows reserves no bytes for
// sharing state, but Linux nodes of the same board keep theirs just above
// it, and a Wine-run node's locks reach the host as fcntl locks: locking
// there would look like sharing state to them.
inline constexpr uint32_t kLockLimit = 0x7FFFF000u;

// Files stay addressable by DOS's signed 32-bit offsets: positioned writes
// that would make a file longer than this fail with Error::kTooLarge.
inline constexpr uint64_t kMaxFileSize = 0x7FFFFFFFu;

// The one mapping of GetLastError() codes onto the library's categories.
Error ErrorFromWin32(unsigned long code);

// Number of streams the layer currently knows as open.
std::size_t OpenStreamCountForTesting();

}  // namespace zeb::platform::win32

#endif  // ZEB_LIB_PLATFORM_WIN32_INTERNAL_H_
