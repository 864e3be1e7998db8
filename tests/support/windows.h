// windows.h as the Windows tests and helpers include it: without the parts
// they never use, and without the min and max macros, which would break
// std::min and std::max after it.
#ifndef ZEB_TESTS_SUPPORT_WINDOWS_H_
#define ZEB_TESTS_SUPPORT_WINDOWS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif  // ZEB_TESTS_SUPPORT_WINDOWS_H_
