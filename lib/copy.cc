// File copy in large locked blocks, keeping the source's last-write stamp.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lock_layout.h"
#include "range_locks.h"
#include "stream_registry.h"
#include "zebapi.h"

namespace {

using zeb::detail::LockOutcome;
using zeb::platform::Error;

// Large enough that a file takes few locks, small enough for the board's
// DOS programs to use the same blocks (lock_layout.h).
constexpr uint32_t kCopyBlock = zeb::layout::kCopyBlock;

// One block's bytes at `offset` of one side, locked as fsread and fswrite
// lock them (exactly those bytes, while IsShare is 1, a refusal retried 60
// times) and moved in one positioned transfer on the descriptor: the stream's
// buffer would split every block into several system calls and copies, and
// a positioned write is in the file before the unlock without a flush.
bool TransferBlock(std::FILE* stream, uint32_t offset, void* buffer, uint32_t bytes, bool write) {
  const zeb::detail::Moved moved = zeb::detail::MoveRange(
      stream, zeb::detail::FindStream(stream), offset, buffer, write ? buffer : nullptr, bytes,
      zeb::detail::Wait::Minute(), write ? zeb::detail::LockUse::kChange : zeb::detail::LockUse::kRead, nullptr, false,
      zeb::detail::StuckLock::kKeep);
  if (moved.lock == LockOutcome::kRefused || moved.lock == LockOutcome::kFailed) return false;
  return moved.error == Error::kNone && moved.done == bytes;
}

}  // namespace

bool ZebCopyFile(const char* source, const char* target) {
  if (source == nullptr || target == nullptr) return false;
  zeb::platform::Platform& os = zeb::platform::Current();
  // Copying a file onto itself would truncate it; and the target's open
  // would meet the source's own deny-write and wait a whole minute first.
  if (os.SameFile(source, target)) return false;

  void* buffer = std::malloc(kCopyBlock);
  if (buffer == nullptr) return false;
  std::FILE* in = fsopen(source, "rb", kZebDenyWrite);
  if (in == nullptr) {
    std::free(buffer);
    return false;
  }
  zeb::platform::FileStamp stamp;
  const bool have_stamp = os.GetStamp(in, &stamp) == Error::kNone;
  // Board files are addressed with signed 32-bit offsets, and the layer
  // writes no file past 2^31 - 1 bytes, so a longer source cannot be copied
  // whole. ZebFileLength gives such a file as 2^31 - 1 (a C runtime whose
  // ftell is 32-bit cannot tell the position at all: -1), so for that
  // length a byte at offset 2^31 - 1 tells it from one that fits. Refused
  // before the target is touched, so that no cut copy looks like a finished
  // one.
  const int32_t length = ZebFileLength(in);
  bool too_long = false;
  if (length == INT32_MAX) {
    unsigned char beyond = 0;
    std::size_t got = 0;
    too_long = os.ReadAt(in, static_cast<uint64_t>(INT32_MAX), &beyond, 1, &got) != Error::kNone || got != 0;
  }
  if (length < 0 || too_long) {
    os.Close(in);
    std::free(buffer);
    return false;
  }
  std::FILE* out = fsopen(target, "wb", kZebDenyWrite);
  if (out == nullptr) {
    os.Close(in);
    std::free(buffer);
    return false;
  }

  const auto total = static_cast<uint32_t>(length);
  bool copied = true;
  for (uint32_t offset = 0; copied && offset < total; offset += kCopyBlock) {
    const uint32_t bytes = total - offset < kCopyBlock ? total - offset : kCopyBlock;
    copied = TransferBlock(in, offset, buffer, bytes, false) && TransferBlock(out, offset, buffer, bytes, true);
  }

  // The stamp goes on last: any byte written after it would give the target
  // the current time again. A target that did not get all its bytes keeps
  // the current time, so that it is not mistaken for a finished copy.
  bool done = copied && os.Flush(out) == Error::kNone && have_stamp && os.SetStamp(out, stamp) == Error::kNone;
  if (os.Close(out) != Error::kNone) done = false;
  os.Close(in);
  std::free(buffer);
  return done;
}
