// Catching the library in the middle of an operation: the instrumented
// platform with a hook that runs the test's function after each lock it
// grants, while the lock is held. The library's own transfer locks last
// microseconds; this is how a test lets a DOS node meet one.
//
//   LockProbe probe([&](std::FILE*, uint32_t offset, uint32_t length) {
//     if (offset == 1024 && length == 1024) ...run a DOS program that tries the range...
//   });
//   users.Read(2);       // the probe runs while the read holds record 2
//
// Installed for the object's lifetime. The function runs after every lock
// granted, except locks taken while it runs itself; nothing else changes.
#ifndef ZEB_TESTS_DOS_LOCK_PROBE_H_
#define ZEB_TESTS_DOS_LOCK_PROBE_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>

#include "support/instrumented_platform.h"

namespace zeb::test {

class LockProbe {
 public:
  using Hook = std::function<void(std::FILE* stream, uint32_t offset, uint32_t length)>;

  explicit LockProbe(Hook hook) : hook_(std::move(hook)) {
    platform_.SetAfter([this](const PlatformCall& call) {
      if (call.kind != Call::kLock || call.result != Error::kNone || call.length == 0) return;
      ++locks_;
      if (!hook_ || in_hook_) return;
      in_hook_ = true;
      hook_(call.stream, static_cast<uint32_t>(call.offset), static_cast<uint32_t>(call.length));
      in_hook_ = false;
    });
  }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  // Locks granted so far.
  int locks() const { return locks_; }

 private:
  Hook hook_;
  int locks_ = 0;
  bool in_hook_ = false;
  InstalledPlatform platform_;  // last: installed once the hook is in place, gone first
};

}  // namespace zeb::test

#endif  // ZEB_TESTS_DOS_LOCK_PROBE_H_
