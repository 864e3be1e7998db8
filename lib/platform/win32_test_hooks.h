// Internals of the Win32 platform layer that tests (and only tests) need.
#ifndef ZEB_LIB_PLATFORM_WIN32_TEST_HOOKS_H_
#define ZEB_LIB_PLATFORM_WIN32_TEST_HOOKS_H_

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "ranges.h"

namespace zeb::platform::win32 {

// Record locks end at or below kLockLimit, and positioned writes keep files
// within kMaxFileSize (ranges.h, shared with the POSIX layer).
using zeb::platform::kLockLimit;
using zeb::platform::kMaxFileSize;

// The one mapping of GetLastError() codes onto the library's categories.
Error ErrorFromWin32(unsigned long code);

// Number of streams the layer currently knows as open.
std::size_t OpenStreamCountForTesting();

}  // namespace zeb::platform::win32

#endif  // ZEB_LIB_PLATFORM_WIN32_TEST_HOOKS_H_
