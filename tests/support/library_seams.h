// Parts of the library's inside that benches and fuzzers look at or
// change, without its private headers: the ranges it holds locked across
// calls (DATAFILE::LockRecord, the name index's gate) and the buffered
// reader's window.
#ifndef ZEB_TESTS_SUPPORT_LIBRARY_SEAMS_H_
#define ZEB_TESTS_SUPPORT_LIBRARY_SEAMS_H_

#include <cstdint>
#include <cstdio>

namespace zeb::test {

// Holds [offset, offset + length) of a library stream locked until
// DropHeldRange, as LockRecord does; transfers inside it reuse the lock.
// False when the lock could not be had (after the library's retries).
bool HoldRange(std::FILE* stream, uint32_t offset, uint32_t length);
// Lets go of a held range; true when nothing of it is left locked (also
// when it was not held).
bool DropHeldRange(std::FILE* stream, uint32_t offset, uint32_t length);
// True while the library holds any range of the stream.
bool HasHeldRanges(std::FILE* stream);

// Sets the buffered reader's window to `bytes` (0 or less, or more than
// the default, restores the default), from each open reader's next fetch.
void SetReaderWindow(int32_t bytes);

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_LIBRARY_SEAMS_H_
