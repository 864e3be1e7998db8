/*
 * Each call takes the same path: the override describes its arguments as text and passes them to
 * Next, which counts the call, tells the observer, compares its number with the armed fault and
 * records it in the trace. On false the call goes unchanged to the OS layer. On true the override
 * produces the failure itself, in the form its return type allows. The fault, the counters and the
 * trace are shared by all kinds of call, so arming a fault also starts the numbering again.
 */
#include "support/fault_platform.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace zeb::test {

namespace {

// Offset and length for the trace: a lock of 64 bytes at 128 reads "128+64". Read and Write pass 0
// as the offset, since they work at the stream's own position.
std::string Range(uint64_t offset, uint64_t length) {
  return std::to_string(offset) + "+" + std::to_string(length);
}

}  // namespace

// A kind without a case here would show as "?" in traces and messages.
const char* CallName(Call call) {
  switch (call) {
    case Call::kShareInstalled: return "ShareInstalled";
    case Call::kOpen: return "Open";
    case Call::kClose: return "Close";
    case Call::kLock: return "Lock";
    case Call::kUnlock: return "Unlock";
    case Call::kRead: return "Read";
    case Call::kWrite: return "Write";
    case Call::kFlush: return "Flush";
    case Call::kReadAt: return "ReadAt";
    case Call::kWriteAt: return "WriteAt";
    case Call::kTruncate: return "Truncate";
    case Call::kExists: return "Exists";
    case Call::kSameFile: return "SameFile";
    case Call::kGetStamp: return "GetStamp";
    case Call::kSetStamp: return "SetStamp";
    case Call::kSleep: return "Sleep";
    case Call::kHostPath: return "HostPath";
    case Call::kAny: return "any";
  }
  return "?";
}

// The flags are printed whatever the kind, so "(short transfer)" can appear on a call that moves
// no data.
std::string Fault::Describe() const {
  std::string text = std::string(ErrorName(error)) + " on " + CallName(kind) + " call #" +
                     std::to_string(nth) + (persistent ? " and every later one" : " only");
  if (short_transfer) text += " (short transfer)";
  if (keep_lock) text += " (unlock keeps the lock)";
  return text;
}

// Clears the trace too: copy the trace of an earlier run before arming. The observer and the trace
// switch stay as they were.
void FaultPlatform::Arm(const Fault& fault) {
  fault_ = fault;
  armed_ = fault.nth > 0;
  ResetCounts();
}

// kAny equals the size of counts_, one past its last element, so it has to be answered from
// total_.
unsigned FaultPlatform::count(Call kind) const {
  if (kind == Call::kAny) return total_;
  return counts_[static_cast<std::size_t>(kind)];
}

// An armed fault stays armed and counts from 1 again, so a fault for a single call can strike once
// more after a reset.
void FaultPlatform::ResetCounts() {
  counts_.fill(0);
  total_ = 0;
  failures_ = 0;
  trace_.clear();
}

// The counters go up first, which makes the numbers start at 1. The observer runs before the
// decision, so one that calls Disarm lets this very call through.
bool FaultPlatform::Next(Call kind, std::string detail) {
  const unsigned of_kind = ++counts_[static_cast<std::size_t>(kind)];
  const unsigned overall = ++total_;
  if (observer_) observer_(kind, of_kind);
  bool fail = false;
  // A Sleep still uses up a number under kAny: with nth 3 and the calls Open, Lock, Sleep, Flush,
  // a single fault fails nothing, while a persistent one starts at the Flush.
  if (armed_ && kind != Call::kSleep && (fault_.kind == Call::kAny || fault_.kind == kind)) {
    const unsigned n = fault_.kind == Call::kAny ? overall : of_kind;
    fail = fault_.persistent ? n >= fault_.nth : n == fault_.nth;
  }
  if (fail) ++failures_;
  // Recorded after the decision, so that the entry can say whether the call failed.
  if (trace_on_) trace_.push_back(CallRecord{kind, fail, std::move(detail)});
  return fail;
}

bool FaultPlatform::ShareInstalled() {
  if (Next(Call::kShareInstalled, "")) return false;
  return os_.ShareInstalled();
}

Error FaultPlatform::Open(const char* path, const char* mode, int share, std::FILE** stream) {
  std::string detail = std::string(path != nullptr ? path : "(null)") + " " +
                       (mode != nullptr ? mode : "(null)") + " share " + std::to_string(share);
  if (Next(Call::kOpen, std::move(detail))) {
    // Cleared so that the caller cannot take an old pointer for an opened stream.
    if (stream != nullptr) *stream = nullptr;
    errno = zeb::platform::ErrnoFor(fault_.error);
    return fault_.error;
  }
  return os_.Open(path, mode, share, stream);
}

Error FaultPlatform::Close(std::FILE* stream) {
  // The answer is kept rather than acted on at once, because the real close must happen in both
  // cases.
  const bool fail = Next(Call::kClose, "");
  // The stream is gone either way: the library must never use it again.
  const Error result = os_.Close(stream);
  if (!fail) return result;
  // Set after the real close, which may change errno itself.
  errno = zeb::platform::ErrnoFor(fault_.error);
  return fault_.error;
}

Error FaultPlatform::Lock(std::FILE* stream, uint32_t offset, uint32_t length) {
  if (Next(Call::kLock, Range(offset, length))) {
    errno = zeb::platform::ErrnoFor(fault_.error);
    return fault_.error;
  }
  return os_.Lock(stream, offset, length);
}

Error FaultPlatform::Unlock(std::FILE* stream, uint32_t offset, uint32_t length) {
  if (Next(Call::kUnlock, Range(offset, length))) {
    // The result of the real unlock is dropped: the caller gets the armed error whether or not the
    // range was released.
    if (!fault_.keep_lock) os_.Unlock(stream, offset, length);
    errno = zeb::platform::ErrnoFor(fault_.error);
    return fault_.error;
  }
  return os_.Unlock(stream, offset, length);
}

std::size_t FaultPlatform::Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                                Error* error) {
  if (Next(Call::kRead, Range(0, size * count))) {
    std::size_t moved = 0;
    // Half of the bytes, so that even a single item is cut in two and the
    // stream's position moves by less than an item.
    const std::size_t half = size * count / 2;
    if (fault_.short_transfer && half > 0 && size > 0) {
      Error ignored = Error::kNone;
      // Moved as single bytes, then turned into whole items: 3 items of 100 bytes give 150 bytes
      // moved and 1 item reported, and one item of 128 gives 64 bytes and 0 items.
      moved = os_.Read(buffer, 1, half, stream, &ignored) / size;
    }
    if (error != nullptr) *error = fault_.error;
    errno = zeb::platform::ErrnoFor(fault_.error);
    return moved;
  }
  return os_.Read(buffer, size, count, stream, error);
}

std::size_t FaultPlatform::Write(const void* buffer, std::size_t size, std::size_t count,
                                 std::FILE* stream, Error* error) {
  if (Next(Call::kWrite, Range(0, size * count))) {
    std::size_t moved = 0;
    // Half of the bytes, so that even a single item is cut in two and the
    // stream's position moves by less than an item.
    const std::size_t half = size * count / 2;
    if (fault_.short_transfer && half > 0 && size > 0) {
      Error ignored = Error::kNone;
      // The count returned can be less than what was written: for 3 items of 64 bytes, 96 bytes go
      // out and 1 item is reported.
      moved = os_.Write(buffer, 1, half, stream, &ignored) / size;
    }
    if (error != nullptr) *error = fault_.error;
    errno = zeb::platform::ErrnoFor(fault_.error);
    return moved;
  }
  return os_.Write(buffer, size, count, stream, error);
}

Error FaultPlatform::Flush(std::FILE* stream) {
  if (Next(Call::kFlush, "")) {
    errno = zeb::platform::ErrnoFor(fault_.error);
    return fault_.error;
  }
  return os_.Flush(stream);
}

Error FaultPlatform::ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length,
                            std::size_t* done) {
  if (Next(Call::kReadAt, Range(offset, length))) {
    std::size_t moved = 0;
    // Here the count is in bytes, with the half rounded down: 5 asked for, 2 moved. A length of 1
    // has no half and moves nothing.
    if (fault_.short_transfer && length > 1) os_.ReadAt(stream, offset, buffer, length / 2, &moved);
    if (done != nullptr) *done = moved;
    errno = zeb::platform::ErrnoFor(fault_.error);
    return fault_.error;
  }
  return os_.ReadAt(stream, offset, buffer, length, done);
}

Error FaultPlatform::WriteAt(std::FILE* stream, uint64_t offset, const void* buffer,
                             std::size_t length, std::size_t* done) {
  if (Next(Call::kWriteAt, Range(offset, length))) {
    std::size_t moved = 0;
    // Leaves a torn range: of 512 bytes at 1024, those from 1024 to 1279 are sent to the file and
    // the rest keep their old content.
    if (fault_.short_transfer && length > 1) os_.WriteAt(stream, offset, buffer, length / 2, &moved);
    if (done != nullptr) *done = moved;
    errno = zeb::platform::ErrnoFor(fault_.error);
    return fault_.error;
  }
  return os_.WriteAt(stream, offset, buffer, length, done);
}

Error FaultPlatform::Truncate(std::FILE* stream, uint64_t length) {
  if (Next(Call::kTruncate, std::to_string(length))) {
    errno = zeb::platform::ErrnoFor(fault_.error);
    return fault_.error;
  }
  return os_.Truncate(stream, length);
}

bool FaultPlatform::Exists(const char* path) {
  // A bool has no room for the armed error, and errno is left alone too.
  if (Next(Call::kExists, path != nullptr ? path : "(null)")) return false;
  return os_.Exists(path);
}

bool FaultPlatform::SameFile(const char* path_a, const char* path_b) {
  if (Next(Call::kSameFile, std::string(path_a != nullptr ? path_a : "(null)") + " " +
                                (path_b != nullptr ? path_b : "(null)"))) {
    return false;
  }
  return os_.SameFile(path_a, path_b);
}

Error FaultPlatform::GetStamp(std::FILE* stream, zeb::platform::FileStamp* stamp) {
  // On a failure the caller's stamp is not written to.
  if (Next(Call::kGetStamp, "")) {
    errno = zeb::platform::ErrnoFor(fault_.error);
    return fault_.error;
  }
  return os_.GetStamp(stream, stamp);
}

Error FaultPlatform::SetStamp(std::FILE* stream, const zeb::platform::FileStamp& stamp) {
  if (Next(Call::kSetStamp, "")) {
    errno = zeb::platform::ErrnoFor(fault_.error);
    return fault_.error;
  }
  return os_.SetStamp(stream, stamp);
}

void FaultPlatform::Sleep(unsigned milliseconds) {
  // The answer is ignored, as Next never fails a Sleep; the call is there for the count, the
  // observer and the trace.
  Next(Call::kSleep, std::to_string(milliseconds));
  os_.Sleep(milliseconds);
}

Error FaultPlatform::HostPath(const char* path, std::string* host_path) {
  // A failure leaves the caller's host_path string as it was.
  if (Next(Call::kHostPath, path != nullptr ? path : "(null)")) {
    errno = zeb::platform::ErrnoFor(fault_.error);
    return fault_.error;
  }
  return os_.HostPath(path, host_path);
}

}  // namespace zeb::test
