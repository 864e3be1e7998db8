// Another node that holds a byte range of a file locked: a child process that
// opens the file through the OS layer (zeb::platform::Native(), deny-none),
// locks the range and keeps it until the test lets go.
//
//   LockHolder holder(path, offset, length);
//   ASSERT_TRUE(holder.Holding());   // the range is locked
//   ...the test meets the lock...
//   ASSERT_TRUE(holder.LetGo());     // unlocked; the child keeps the file open
//   ...the test finds it free...
//   EXPECT_EQ(holder.Finish(), 0);   // closed, child ended
//
// LetGo may be skipped: Finish then unlocks, closes and ends in one step.
// The child exits with 2 when it cannot open the file, 3 when the lock is
// refused (Holding gives false then).
#ifndef ZEB_TESTS_SUPPORT_LOCK_HOLDER_H_
#define ZEB_TESTS_SUPPORT_LOCK_HOLDER_H_

#include <cstdint>
#include <string>

#include "support/child.h"

namespace zeb::test {

class LockHolder {
 public:
  // `mode` is the fopen mode of the child's open ("r+b", or "rb" for a file
  // that only admits readers).
  LockHolder(const std::string& path, uint32_t offset, uint32_t length = 1, const std::string& mode = "r+b");

  // Waits until the child holds the lock. False when it ended instead.
  bool Holding() { return child_.WaitReady(); }
  // Lets the lock go and waits until it is gone.
  bool LetGo();
  // Lets go of what is still held and waits for the child: its exit code.
  int Finish();

  Child& child() { return child_; }

 private:
  Child child_;
  bool let_go_ = false;
};

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_LOCK_HOLDER_H_
