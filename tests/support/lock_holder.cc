// The lock-holding child process (lock_holder.h).
#include "support/lock_holder.h"

#include <zebapi.h>

#include <cstdio>
#include <cstdlib>

#include "support/internals.h"

namespace zeb::test {

// args: path, offset, length, fopen mode. Exit 2: the open failed; 3: the
// lock was refused.
ZEB_CHILD_BODY(LockHolderBody) {
  zeb::platform::Platform& os = zeb::platform::Native();
  std::FILE* stream = nullptr;
  // A wrong argument count also exits with 2, before any element of args is read.
  if (args.size() != 4) return 2;
  const uint32_t offset = static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10));
  const uint32_t length = static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10));
  if (os.Open(args[0].c_str(), args[3].c_str(), kZebDenyNone, &stream) != zeb::platform::Error::kNone) {
    return 2;
  }
  if (os.Lock(stream, offset, length) != zeb::platform::Error::kNone) return 3;
  // Sent only once the lock is held, so Holding gives true only for a locked range.
  pipe.Signal();
  pipe.Wait();
  os.Unlock(stream, offset, length);
  // This second signal, which LetGo waits for, follows the unlock while the stream is still open.
  pipe.Signal();
  pipe.Wait();
  os.Close(stream);
  return 0;
}

LockHolder::LockHolder(const std::string& path, uint32_t offset, uint32_t length, const std::string& mode)
    : child_("LockHolderBody", {path, std::to_string(offset), std::to_string(length), mode}) {}

bool LockHolder::LetGo() {
  let_go_ = true;
  child_.Release();
  return child_.WaitReady();
}

int LockHolder::Finish() {
  // The child waits twice, before unlocking and before closing, so it needs two releases: both
  // come from here unless LetGo already gave the first.
  if (!let_go_) child_.Release();
  let_go_ = true;
  child_.Release();
  return child_.Join();
}

}  // namespace zeb::test
