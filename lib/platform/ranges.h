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

// The bytes just above kLockLimit where the POSIX layer keeps each open's
// sharing state as locks (posix_share_bytes.cc), never written: an exclusive
// lock on the gate while an open is being admitted, and a shared lock on
// each indicator that describes an open for as long as it is open. Here
// rather than in the POSIX layer alone, because the library's lock view
// (lib/lock_layout.h) reads them back as the sharing modes they stand for,
// also on a board that Windows nodes share with Linux nodes.
inline constexpr uint32_t kSharingGateByte = kLockLimit + 0;
inline constexpr uint32_t kSharingHasReadByte = kLockLimit + 1;      // the open reads the file
inline constexpr uint32_t kSharingHasWriteByte = kLockLimit + 2;     // the open writes the file
inline constexpr uint32_t kSharingDeniesReadByte = kLockLimit + 3;   // it denies reading to others
inline constexpr uint32_t kSharingDeniesWriteByte = kLockLimit + 4;  // it denies writing to others
inline constexpr uint32_t kSharingBytesEnd = kLockLimit + 5;         // one past the last
// The indicator bytes, from kSharingHasReadByte on.
inline constexpr uint32_t kSharingIndicatorCount = kSharingBytesEnd - kSharingHasReadByte;

// DOSBox-X keeps a DOS open's sharing mode as a classic lock on this one
// byte of the host file (posix_dosbox_share.h): a read lock for deny-write, a
// write lock for deny-read or deny-all. zeb's POSIX opens take it too.
inline constexpr uint64_t kDosShareByte = 0x100000000ull;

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
