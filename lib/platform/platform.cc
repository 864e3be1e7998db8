// What both platform layers share and no OS is involved in: the stream-gone
// hook and the choice between the OS layer (Native, defined by each layer)
// and a wrapper a test has installed.
#include <atomic>

#include "platform.h"

namespace zeb::platform {
namespace {

std::atomic<StreamGoneHook> g_stream_gone_hook{nullptr};
std::atomic<Platform*> g_current{nullptr};

}  // namespace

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
