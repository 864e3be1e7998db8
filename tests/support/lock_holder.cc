#include "support/lock_holder.h"

#include <zebapi.h>

#include <cstdio>

#include "../../lib/platform/platform.h"

namespace zeb::test {

LockHolder::LockHolder(const std::string& path, uint32_t offset, uint32_t length,
                       const std::string& mode)
    : child_([path, offset, length, mode](ChildPipe& pipe) {
        zeb::platform::Platform& os = zeb::platform::Native();
        std::FILE* stream = nullptr;
        if (os.Open(path.c_str(), mode.c_str(), kZebDenyNone, &stream) != zeb::platform::Error::kNone) {
          return 2;
        }
        if (os.Lock(stream, offset, length) != zeb::platform::Error::kNone) return 3;
        pipe.Signal();
        pipe.Wait();
        os.Unlock(stream, offset, length);
        pipe.Signal();
        pipe.Wait();
        os.Close(stream);
        return 0;
      }) {}

bool LockHolder::LetGo() {
  let_go_ = true;
  child_.Release();
  return child_.WaitReady();
}

int LockHolder::Finish() {
  if (!let_go_) child_.Release();
  let_go_ = true;
  child_.Release();
  return child_.Join();
}

}  // namespace zeb::test
