// Byte ranges and size limits as both platform layers apply them.
// OS-neutral: no OS headers.
#ifndef ZEB_LIB_PLATFORM_RANGES_H_
#define ZEB_LIB_PLATFORM_RANGES_H_

#include <cstdint>

namespace zeb::platform {

// Record locks end at or below this offset. The POSIX layer keeps each
// file's sharing state in the bytes just above it; Windows reserves none,
// but Linux nodes of the same board do, and a Wine-run node's locks reach
// the host as fcntl locks, where locking there would look like sharing
// state. Below 2^31, so DOS nodes' 32-bit offsets never meet it.
inline constexpr uint32_t kLockLimit = 0x7FFFF000u;

// Files stay addressable by DOS's signed 32-bit offsets: writes that would
// make a file longer than this fail with Error::kTooLarge (EFBIG).
inline constexpr uint64_t kMaxFileSize = 0x7FFFFFFFu;

struct Range {
  uint32_t start;  // [start, end)
  uint32_t end;
};

// The part of [offset, offset + length) below kLockLimit, in *range; false
// when nothing of it is.
inline bool ClipRange(uint32_t offset, uint32_t length, Range* range) {
  uint64_t end = static_cast<uint64_t>(offset) + length;
  if (end > kLockLimit) end = kLockLimit;
  if (offset >= end) return false;
  range->start = offset;
  range->end = static_cast<uint32_t>(end);
  return true;
}

}  // namespace zeb::platform

#endif  // ZEB_LIB_PLATFORM_RANGES_H_
