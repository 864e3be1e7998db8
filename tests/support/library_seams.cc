// The seams, each one call into the library's internal interface.
#include "support/library_seams.h"

#include "support/internals.h"

namespace zeb::test {

bool HoldRange(std::FILE* stream, uint32_t offset, uint32_t length) {
  return zeb::detail::HoldRange(stream, offset, length, zeb::detail::Wait::Minute());
}

bool DropHeldRange(std::FILE* stream, uint32_t offset, uint32_t length) {
  return zeb::detail::DropHeldRange(stream, offset, length);
}

bool HasHeldRanges(std::FILE* stream) { return zeb::detail::HasHeldRanges(stream); }

void SetReaderWindow(int32_t bytes) { zeb::detail::SetReaderWindowForTesting(bytes); }

}  // namespace zeb::test
