// The OS layer's count of open streams, whichever layer this build has
// (open_streams.h).
#include "support/open_streams.h"

#ifdef _WIN32
#include "../../lib/platform/win32_internal.h"
#else
#include "../../lib/platform/posix_internal.h"
#endif

namespace zeb::test {

std::size_t OpenLayerStreams() {
#ifdef _WIN32
  return zeb::platform::win32::OpenStreamCountForTesting();
#else
  return zeb::platform::posix::OpenStreamCountForTesting();
#endif
}

}  // namespace zeb::test
