// File copy in large locked blocks, keeping the source's last-write stamp.
#include <cstdio>
#include <cstdlib>

#include "internal.h"
#include "lock_layout.h"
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
  const LockOutcome lock = zeb::detail::AcquireRange(stream, offset, bytes);
  if (lock == LockOutcome::kRefused || lock == LockOutcome::kFailed) return false;
  zeb::platform::Platform& os = zeb::platform::Current();
  std::size_t done = 0;
  const Error error =
      write ? os.WriteAt(stream, offset, buffer, bytes, &done) : os.ReadAt(stream, offset, buffer, bytes, &done);
  if (lock == LockOutcome::kLocked) zeb::detail::ReleaseRange(stream, offset, bytes);
  return error == Error::kNone && done == bytes;
}

}  // namespace

void ZebCopyFile(const char* source, const char* target) {
  if (source == nullptr || target == nullptr) return;
  zeb::platform::Platform& os = zeb::platform::Current();
  // Copying a file onto itself would truncate it; and the target's open
  // would meet the source's own deny-write and wait a whole minute first.
  if (os.SameFile(source, target)) return;

  void* buffer = std::malloc(kCopyBlock);
  if (buffer == nullptr) return;
  std::FILE* in = fsopen(source, "rb", kZebDenyWrite);
  if (in == nullptr) {
    std::free(buffer);
    return;
  }
  zeb::platform::FileStamp stamp;
  const bool have_stamp = os.GetStamp(in, &stamp) == Error::kNone;
  std::FILE* out = fsopen(target, "wb", kZebDenyWrite);
  if (out == nullptr) {
    os.Close(in);
    std::free(buffer);
    return;
  }

  const int32_t length = ZebFileLength(in);
  bool copied = length >= 0;
  const uint32_t total = copied ? static_cast<uint32_t>(length) : 0;
  for (uint32_t offset = 0; copied && offset < total; offset += kCopyBlock) {
    const uint32_t bytes = total - offset < kCopyBlock ? total - offset : kCopyBlock;
    copied = TransferBlock(in, offset, buffer, bytes, false) && TransferBlock(out, offset, buffer, bytes, true);
  }

  // The stamp goes on last: any byte written after it would give the target
  // the current time again. A target that did not get all its bytes keeps
  // the current time, so that it is not mistaken for a finished copy.
  if (copied && os.Flush(out) == Error::kNone && have_stamp) os.SetStamp(out, stamp);
  os.Close(out);
  os.Close(in);
  std::free(buffer);
}
