// The OS layer's count of open streams, whichever layer this build has
// (open_streams.h).
#include "support/open_streams.h"

#include "support/internals.h"

namespace zeb::test {

std::size_t OpenLayerStreams() {
#ifdef _WIN32
  return zeb::platform::win32::OpenStreamCountForTesting();
#else
  return zeb::platform::posix::OpenStreamCountForTesting();
#endif
}

}  // namespace zeb::test
