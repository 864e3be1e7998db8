// What the POSIX layer does for boards on network file systems, tested on
// the local file system: how long an open waits for the sharing gate as a
// function of the measured cost of a lock call.
//
// The same behaviour on a real network file system (two GlusterFS clients)
// is tested by multi_machine_test, which the GlusterFS stage of
// scripts/test.sh runs.
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "../lib/platform/posix_internal.h"

namespace zeb::test {
namespace {

namespace zpp = zeb::platform::posix;

TEST(GateBudget, ScalesWithTheLockCallOfTheFileSystemBetweenAFloorAndACap) {
  // A local lock call (a microsecond or two) keeps the floor: local opens
  // behave as they always have.
  for (long long local : {0LL, 500LL, 1500LL}) {
    EXPECT_EQ(zpp::GateBudgetNanoseconds(local), zpp::kGateMinimumBudgetNanoseconds) << local;
  }
  // A network round trip of 0.2 ms: a waiter must outlast eight nodes that
  // each hold the gate for about ten such calls.
  const long long network = 200000;
  EXPECT_GE(zpp::GateBudgetNanoseconds(network), 8 * 10 * network);
  EXPECT_GT(zpp::GateBudgetNanoseconds(network), zpp::GateBudgetNanoseconds(network / 2));
  // However slow the file system, no wait outlasts the cap, and huge
  // measurements do not overflow into a short (or negative) budget.
  for (long long slow : {100000000LL, LLONG_MAX / 2, LLONG_MAX}) {
    EXPECT_EQ(zpp::GateBudgetNanoseconds(slow), zpp::kGateMaximumBudgetNanoseconds) << slow;
  }
}

}  // namespace
}  // namespace zeb::test
