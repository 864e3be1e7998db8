// windows.h as the Windows layer's files, and the Windows tests and helpers,
// include it: without the parts they never use, and without the min and
// max macros, which would break std::min and std::max after it.
#ifndef ZEB_LIB_PLATFORM_WIN32_WINDOWS_H_
#define ZEB_LIB_PLATFORM_WIN32_WINDOWS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif  // ZEB_LIB_PLATFORM_WIN32_WINDOWS_H_
