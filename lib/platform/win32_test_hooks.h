// The Win32 platform layer's hooks for tests (and only tests): its one map
// of Windows' error codes, and the count of its open streams. What the
// layer's files share among themselves is win32_layer.h.
#ifndef ZEB_LIB_PLATFORM_WIN32_TEST_HOOKS_H_
#define ZEB_LIB_PLATFORM_WIN32_TEST_HOOKS_H_

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "ranges.h"

namespace zeb::platform::win32 {

// The one mapping of GetLastError() codes onto the library's categories.
Error ErrorFromWin32(unsigned long code);

// Number of streams the layer currently knows as open.
std::size_t OpenStreamCountForTesting();

}  // namespace zeb::platform::win32

#endif  // ZEB_LIB_PLATFORM_WIN32_TEST_HOOKS_H_
