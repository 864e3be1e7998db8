// The POSIX platform layer's hooks for tests (and only tests): what its
// sharing gate waits, and switches that force code paths a given machine
// would not take on its own. What the layer's files share among themselves
// is posix_layer.h.
#ifndef ZEB_LIB_PLATFORM_POSIX_TEST_HOOKS_H_
#define ZEB_LIB_PLATFORM_POSIX_TEST_HOOKS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"
#include "ranges.h"

namespace zeb::platform::posix {

// DOS sharing modes are kept as byte-range locks on bytes no record ever
// reaches (ranges.h: kLockLimit, and kSharingGateByte to kSharingBytesEnd
// above it): below 2^31, so DOS nodes and 32-bit offsets never meet them,
// and far above any board file's data. Locks beyond the end of a file are
// legal and do not grow it. The gate is taken exclusively for the few
// microseconds an open checks and publishes its sharing state, so that two
// opens cannot both pass the check at once; each open holds shared (read)
// locks on the indicator bytes that describe it.

// How long an open waits for another open to leave the gate before it is
// reported busy: kGateBudgetLockCalls lock calls of the file system the file
// lies on, at `lock_call_nanoseconds` each (the layer's running measurement
// of that file system), and never less than kGateMinimumBudgetNanoseconds
// (what a local file system needs; a scheduler's hiccup costs more than its
// lock calls) nor more than kGateMaximumBudgetNanoseconds (past that the
// library's one-second retry is as good). Eight nodes that start together
// queue at the gate of every file they open: on a network file system whose
// lock call is a 0.2 ms round trip, each holder keeps it about ten calls.
inline constexpr long long kGateBudgetLockCalls = 256;
inline constexpr long long kGateMinimumBudgetNanoseconds = 400000;     // 0.4 ms
inline constexpr long long kGateMaximumBudgetNanoseconds = 250000000;  // 250 ms
long long GateBudgetNanoseconds(long long lock_call_nanoseconds);

// Makes the layer use classic process-owned fcntl locks (F_SETLK) instead of
// open-file-description locks, as it does on its own where the kernel lacks
// the latter. Passing false returns to what the probe chose. Call it only
// while no stream of the layer is open.
void ForceClassicLocksForTesting(bool force);

// Marks an open of the layer as the file system marks one whose locks it
// dropped (IsLockLossErrno): every later call on the stream fails with
// Error::kLockLost. For tests of what follows such a loss without a network
// file system to cut.
void SimulateLockLossForTesting(std::FILE* stream);

// True when the layer currently takes classic locks.
bool UsingClassicLocks();

// Number of streams the layer currently knows as open.
std::size_t OpenStreamCountForTesting();

}  // namespace zeb::platform::posix

#endif  // ZEB_LIB_PLATFORM_POSIX_TEST_HOOKS_H_
