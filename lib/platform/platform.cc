// What both platform layers share and no OS is involved in: the errno and
// name of each error category, the stream-gone hook and the choice between the OS layer (Native, defined by each layer)
// and a wrapper a test has installed.
#include <atomic>
#include <cerrno>

#include "platform.h"

namespace zeb::platform {
namespace {

std::atomic<StreamGoneHook> g_stream_gone_hook{nullptr};
std::atomic<Platform*> g_current{nullptr};

}  // namespace

int ErrnoFor(Error error) {
  switch (error) {
    case Error::kNone: return 0;
    case Error::kBusy: return EACCES;
    case Error::kNotFound: return ENOENT;
    case Error::kExists: return EEXIST;
    case Error::kAccess: return EACCES;
    case Error::kNoSpace: return ENOSPC;
    case Error::kTooLarge: return EFBIG;
    case Error::kInvalid: return EINVAL;
    case Error::kIo: return EIO;
#ifdef EBADFD
    case Error::kLockLost: return EBADFD;
#else
    case Error::kLockLost: return EIO;
#endif
  }
  return EIO;
}

const char* ErrorName(Error error) {
  switch (error) {
    case Error::kNone: return "kNone";
    case Error::kBusy: return "kBusy";
    case Error::kNotFound: return "kNotFound";
    case Error::kExists: return "kExists";
    case Error::kAccess: return "kAccess";
    case Error::kNoSpace: return "kNoSpace";
    case Error::kTooLarge: return "kTooLarge";
    case Error::kInvalid: return "kInvalid";
    case Error::kIo: return "kIo";
    case Error::kLockLost: return "kLockLost";
  }
  return "?";
}

void SetStreamGoneHook(StreamGoneHook hook) { g_stream_gone_hook.store(hook); }

StreamGoneHook GetStreamGoneHook() { return g_stream_gone_hook.load(); }

Platform& Current() {
  Platform* installed = g_current.load();
  return installed != nullptr ? *installed : Native();
}

Platform* Install(Platform* platform) {
  if (platform == &Native()) platform = nullptr;
  Platform* previous = g_current.exchange(platform);
  return previous != nullptr ? previous : &Native();
}

}  // namespace zeb::platform
