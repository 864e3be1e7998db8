// The one way tests, benches and fuzzers reach the library's inside: the
// platform interface, the OS layer's test hooks and path resolver, and the
// library's internal headers (its locks, its stream registry, the reader's
// sizes). Nothing here is the library's interface: code that uses it tests
// the library, and changes with it.
//
//   #include "support/internals.h"
//   zeb::platform::Platform& os = zeb::platform::Native();
//   zeb::platform::posix::ForceClassicLocksForTesting(true);   // POSIX builds
#ifndef ZEB_TESTS_SUPPORT_INTERNALS_H_
#define ZEB_TESTS_SUPPORT_INTERNALS_H_

#include "platform/platform.h"
#include "platform/ranges.h"
#ifdef _WIN32
#include "platform/win32_test_hooks.h"
#else
#include "platform/posix_directory_cache.h"
#include "platform/posix_lock_table.h"
#include "platform/posix_mounts.h"
#include "platform/posix_path.h"
#include "platform/posix_test_hooks.h"
#endif
#include "internal.h"
#include "range_locks.h"
#include "reader_internal.h"
#include "stream_registry.h"

#endif  // ZEB_TESTS_SUPPORT_INTERNALS_H_
