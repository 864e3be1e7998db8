// Internals of the buffered text reader that tests need: its sizes, and a
// seam that shrinks the window so that window-boundary cases need no 30 KB
// files.
#ifndef ZEB_LIB_READER_INTERNAL_H_
#define ZEB_LIB_READER_INTERNAL_H_

#include <cstdint>

#include "lock_layout.h"

namespace zeb::detail {

// The heap buffer of every reader, the largest window read into it, and the
// number of readers a process may have open at once.
constexpr int32_t kReaderBufferSize = 32000;
constexpr int32_t kReaderWindow = zeb::layout::kReaderWindow;
constexpr int kMaxReaders = 20;

// Makes every later window fetch at most `bytes` long (1 to kReaderWindow);
// 0 or less, or more than kReaderWindow, restores kReaderWindow. Affects open
// readers from their next fetch on.
void SetReaderWindowForTesting(int32_t bytes);

}  // namespace zeb::detail

#endif  // ZEB_LIB_READER_INTERNAL_H_
