// Internals of the POSIX platform layer that tests (and only tests) need to
// see: where the sharing state lives in every board file, and switches that
// force code paths a given machine would not take on its own.
#ifndef ZEB_LIB_PLATFORM_POSIX_INTERNAL_H_
#define ZEB_LIB_PLATFORM_POSIX_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "ranges.h"

namespace zeb::platform::posix {

// DOS sharing modes are kept as byte-range locks on bytes no record ever
// reaches: below 2^31, so DOS nodes and 32-bit offsets never meet them, and
// far above any board file's data. Locks beyond the end of a file are legal
// and do not grow it.
inline constexpr uint32_t kShareBase = kLockLimit;
// Taken exclusively for the few microseconds an open checks and publishes its
// sharing state, so that two opens cannot both pass the check at once.
inline constexpr uint32_t kGateByte = kShareBase + 0;
// Each open holds shared (read) locks on the indicator bytes that describe it.
inline constexpr uint32_t kHasReadByte = kShareBase + 1;
inline constexpr uint32_t kHasWriteByte = kShareBase + 2;
inline constexpr uint32_t kDeniesReadByte = kShareBase + 3;
inline constexpr uint32_t kDeniesWriteByte = kShareBase + 4;
inline constexpr uint32_t kIndicatorCount = 4;

// Record locks are clipped to end at or below kShareBase (ranges.h), and
// files to kMaxFileSize; both are the same for the Windows layer.
using zeb::platform::kLockLimit;
using zeb::platform::kMaxFileSize;

// Makes the layer use classic process-owned fcntl locks (F_SETLK) instead of
// open-file-description locks, as it does on its own where the kernel lacks
// the latter. Passing false returns to what the probe chose. Call it only
// while no stream of the layer is open.
void ForceClassicLocksForTesting(bool force);

// True when the layer currently takes classic locks.
bool UsingClassicLocks();

// Number of streams the layer currently knows as open.
std::size_t OpenStreamCountForTesting();

}  // namespace zeb::platform::posix

#endif  // ZEB_LIB_PLATFORM_POSIX_INTERNAL_H_
