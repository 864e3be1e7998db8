/*
 * Logs the calls made to the platform layer and can make them fail on demand. Begin appends a
 * record and runs the before_ hook; FailureFor then says whether the call is to fail; if not, it
 * goes on to ForwardingPlatform, and End stores the result and runs the after_ hook. The index
 * that Begin returns ties the two halves together, so calls made from inside a hook may land
 * between them. The query methods filter the same log and keep the order in which calls began.
 */
#include "support/recording_platform.h"

#include <algorithm>
#include <cerrno>

namespace zeb::test {

namespace {

PlatformCall Of(Call kind, std::FILE* stream) {
  PlatformCall call;
  call.kind = kind;
  call.stream = stream;
  return call;
}

PlatformCall Ranged(Call kind, std::FILE* stream, uint64_t offset, std::size_t length) {
  PlatformCall call = Of(kind, stream);
  call.offset = offset;
  call.length = length;
  return call;
}

PlatformCall Items(Call kind, std::FILE* stream, std::size_t size, std::size_t count) {
  PlatformCall call = Of(kind, stream);
  call.size = size;
  call.count = count;
  return call;
}

}  // namespace

// The details shown depend on the kind: a lock of 64 bytes at 128 ends in "128+64", a read of 10
// items of 4 bytes in "4x10". Kinds without a case, such as a close or a flush, give their name
// alone.
std::string PlatformCall::Text() const {
  std::string text = CallName(kind);
  switch (kind) {
    case Call::kOpen:
      text += " " + path + " " + mode + " share " + std::to_string(share);
      break;
    case Call::kExists:
    case Call::kSameFile:
    case Call::kHostPath:
      text += " " + path;
      break;
    case Call::kLock:
    case Call::kUnlock:
    case Call::kReadAt:
    case Call::kWriteAt:
      text += " " + std::to_string(offset) + "+" + std::to_string(length);
      break;
    case Call::kRead:
    case Call::kWrite:
      text += " " + std::to_string(size) + "x" + std::to_string(count);
      break;
    case Call::kTruncate:
      text += " " + std::to_string(offset);
      break;
    default:
      break;
  }
  return text;
}

// A null stream matches calls on every stream. The result holds copies, so it stays as it was
// while the log grows.
std::vector<PlatformCall> RecordingPlatform::Calls(Call kind, std::FILE* stream) const {
  std::vector<PlatformCall> found;
  for (const PlatformCall& call : calls_) {
    if (call.kind == kind && (stream == nullptr || call.stream == stream)) found.push_back(call);
  }
  return found;
}

std::vector<PlatformCall> RecordingPlatform::Calls(std::initializer_list<Call> kinds,
                                                   std::FILE* stream) const {
  std::vector<PlatformCall> found;
  for (const PlatformCall& call : calls_) {
    if (std::find(kinds.begin(), kinds.end(), call.kind) != kinds.end() &&
        (stream == nullptr || call.stream == stream)) {
      found.push_back(call);
    }
  }
  return found;
}

std::vector<std::size_t> RecordingPlatform::BytesAsked(std::initializer_list<Call> kinds) const {
  std::vector<std::size_t> bytes;
  for (const PlatformCall& call : Calls(kinds)) bytes.push_back(call.bytes());
  return bytes;
}

// Uses the same filter as Calls, but copies no records.
std::size_t RecordingPlatform::Count(Call kind, std::FILE* stream) const {
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const PlatformCall& call) {
        return call.kind == kind && (stream == nullptr || call.stream == stream);
      }));
}

std::vector<Range> RecordingPlatform::Ranges(Call kind, std::FILE* stream) const {
  std::vector<Range> ranges;
  for (const PlatformCall& call : Calls(kind, stream)) {
    // The casts lose nothing for locks and unlocks, whose offset and length came in as uint32_t.
    ranges.emplace_back(static_cast<uint32_t>(call.offset), static_cast<uint32_t>(call.length));
  }
  return ranges;
}

std::vector<std::string> RecordingPlatform::Trace(std::initializer_list<Call> kinds) const {
  std::vector<std::string> texts;
  for (const PlatformCall& call : Calls(kinds)) texts.push_back(call.Text());
  return texts;
}

std::size_t RecordingPlatform::Begin(PlatformCall call) {
  // An index and not a reference is handed out, because push_back may move the records when a hook
  // makes calls of its own. The record is in the log before the hook runs, with its result not yet
  // known.
  const std::size_t index = calls_.size();
  calls_.push_back(call);
  // The hook gets its own copy: calls it makes grow calls_.
  if (before_) before_(call);
  return index;
}

Error RecordingPlatform::End(std::size_t index, Error result) {
  // The index must still point at the record from Begin, so the log must not be shortened while a
  // call is under way.
  calls_[index].result = result;
  if (after_) {
    // Copied after the result is stored, so the hook sees the outcome, and calls it makes can't
    // move the record from under it.
    const PlatformCall call = calls_[index];
    after_(call);
  }
  return result;
}

bool RecordingPlatform::ShareInstalled() {
  const std::size_t index = Begin(Of(Call::kShareInstalled, nullptr));
  const Error failure = FailureFor(Call::kShareInstalled);
  const bool installed = failure == Error::kNone && ForwardingPlatform::ShareInstalled();
  // The bool has no error to log, so the record holds only the failure asked for: a plain "not
  // installed" from the real layer is logged as kNone.
  End(index, failure);
  return installed;
}

Error RecordingPlatform::Open(const char* path, const char* mode, int share, std::FILE** stream) {
  PlatformCall call = Of(Call::kOpen, nullptr);
  // Building a std::string from a null pointer is undefined, so a null path is logged as text,
  // while the real call below still gets the null itself.
  call.path = path != nullptr ? path : "(null)";
  call.mode = mode != nullptr ? mode : "(null)";
  call.share = share;
  const std::size_t index = Begin(std::move(call));
  // Asked after Begin, and so after the before_ hook has run.
  const Error failure = FailureFor(Call::kOpen);
  if (failure != Error::kNone) {
    // A made-up failure has to look like a real one to the caller: no stream, and an errno that
    // fits the error.
    if (stream != nullptr) *stream = nullptr;
    errno = zeb::platform::ErrnoFor(failure);
    return End(index, failure);
  }
  const Error result = ForwardingPlatform::Open(path, mode, share, stream);
  // The stream exists only now, so it is added to the record afterwards. This lets a filter by
  // stream find the open as well; the before_ hook still saw null.
  if (result == Error::kNone && stream != nullptr) calls_[index].stream = *stream;
  return End(index, result);
}

Error RecordingPlatform::Close(std::FILE* stream) {
  const std::size_t index = Begin(Of(Call::kClose, stream));
  // The stream is gone either way: the library must never use it again.
  const Error result = ForwardingPlatform::Close(stream);
  // Unlike the other calls, a close that is to fail has already been carried out, so no stream
  // leaks. The failure asked for wins over the real result.
  const Error failure = FailureFor(Call::kClose);
  return End(index, failure != Error::kNone ? failure : result);
}

Error RecordingPlatform::Lock(std::FILE* stream, uint32_t offset, uint32_t length) {
  const std::size_t index = Begin(Ranged(Call::kLock, stream, offset, length));
  const Error failure = FailureFor(Call::kLock);
  // The real lock isn't tried, so a refusal made here leaves nothing locked.
  if (failure != Error::kNone) return End(index, failure);
  return End(index, ForwardingPlatform::Lock(stream, offset, length));
}

Error RecordingPlatform::Unlock(std::FILE* stream, uint32_t offset, uint32_t length) {
  const std::size_t index = Begin(Ranged(Call::kUnlock, stream, offset, length));
  const Error failure = FailureFor(Call::kUnlock);
  // The real unlock is skipped, so after a failure made here the range is still locked in the
  // layer below.
  if (failure != Error::kNone) return End(index, failure);
  return End(index, ForwardingPlatform::Unlock(stream, offset, length));
}

std::size_t RecordingPlatform::Read(void* buffer, std::size_t size, std::size_t count,
                                    std::FILE* stream, Error* error) {
  const std::size_t index = Begin(Items(Call::kRead, stream, size, count));
  const Error failure = FailureFor(Call::kRead);
  if (failure != Error::kNone) {
    if (error != nullptr) *error = failure;
    End(index, failure);
    // Reports no items and leaves the buffer as it was.
    return 0;
  }
  // A local takes the error, so the log gets the real result even when the caller passes no error
  // pointer.
  Error result = Error::kNone;
  const std::size_t done = ForwardingPlatform::Read(buffer, size, count, stream, &result);
  if (error != nullptr) *error = result;
  End(index, result);
  return done;
}

std::size_t RecordingPlatform::Write(const void* buffer, std::size_t size, std::size_t count,
                                     std::FILE* stream, Error* error) {
  const std::size_t index = Begin(Items(Call::kWrite, stream, size, count));
  const Error failure = FailureFor(Call::kWrite);
  // Nothing reaches the file on a failure made here, not even part of the data.
  if (failure != Error::kNone) {
    if (error != nullptr) *error = failure;
    End(index, failure);
    return 0;
  }
  Error result = Error::kNone;
  const std::size_t done = ForwardingPlatform::Write(buffer, size, count, stream, &result);
  if (error != nullptr) *error = result;
  End(index, result);
  return done;
}

Error RecordingPlatform::Flush(std::FILE* stream) {
  const std::size_t index = Begin(Of(Call::kFlush, stream));
  const Error failure = FailureFor(Call::kFlush);
  if (failure != Error::kNone) return End(index, failure);
  return End(index, ForwardingPlatform::Flush(stream));
}

Error RecordingPlatform::ReadAt(std::FILE* stream, uint64_t offset, void* buffer,
                                std::size_t length, std::size_t* done) {
  const std::size_t index = Begin(Ranged(Call::kReadAt, stream, offset, length));
  const Error failure = FailureFor(Call::kReadAt);
  if (failure != Error::kNone) {
    // The forwarded call would have set the count; here it must be zeroed, or the caller could
    // read a stale one.
    if (done != nullptr) *done = 0;
    return End(index, failure);
  }
  return End(index, ForwardingPlatform::ReadAt(stream, offset, buffer, length, done));
}

Error RecordingPlatform::WriteAt(std::FILE* stream, uint64_t offset, const void* buffer,
                                 std::size_t length, std::size_t* done) {
  const std::size_t index = Begin(Ranged(Call::kWriteAt, stream, offset, length));
  const Error failure = FailureFor(Call::kWriteAt);
  if (failure != Error::kNone) {
    if (done != nullptr) *done = 0;
    return End(index, failure);
  }
  return End(index, ForwardingPlatform::WriteAt(stream, offset, buffer, length, done));
}

Error RecordingPlatform::Truncate(std::FILE* stream, uint64_t length) {
  PlatformCall call = Of(Call::kTruncate, stream);
  // The new length is kept in the offset field, where Text looks for it: a cut to 512 bytes ends
  // in "512".
  call.offset = length;
  const std::size_t index = Begin(std::move(call));
  const Error failure = FailureFor(Call::kTruncate);
  if (failure != Error::kNone) return End(index, failure);
  return End(index, ForwardingPlatform::Truncate(stream, length));
}

bool RecordingPlatform::Exists(const char* path) {
  PlatformCall call = Of(Call::kExists, nullptr);
  call.path = path != nullptr ? path : "(null)";
  const std::size_t index = Begin(std::move(call));
  const Error failure = FailureFor(Call::kExists);
  // False can mean a missing file or a failure made here. The log tells them apart, with kNone for
  // the first and the error for the second.
  const bool exists = failure == Error::kNone && ForwardingPlatform::Exists(path);
  End(index, failure);
  return exists;
}

bool RecordingPlatform::SameFile(const char* a, const char* b) {
  PlatformCall call = Of(Call::kSameFile, nullptr);
  // Only the first path is logged, so Text and Trace don't show what it was compared with.
  call.path = a != nullptr ? a : "(null)";
  const std::size_t index = Begin(std::move(call));
  const Error failure = FailureFor(Call::kSameFile);
  const bool same = failure == Error::kNone && ForwardingPlatform::SameFile(a, b);
  End(index, failure);
  return same;
}

Error RecordingPlatform::GetStamp(std::FILE* stream, FileStamp* stamp) {
  const std::size_t index = Begin(Of(Call::kGetStamp, stream));
  const Error failure = FailureFor(Call::kGetStamp);
  // The caller's stamp is left unwritten on this path.
  if (failure != Error::kNone) return End(index, failure);
  return End(index, ForwardingPlatform::GetStamp(stream, stamp));
}

Error RecordingPlatform::SetStamp(std::FILE* stream, const FileStamp& stamp) {
  const std::size_t index = Begin(Of(Call::kSetStamp, stream));
  const Error failure = FailureFor(Call::kSetStamp);
  if (failure != Error::kNone) return End(index, failure);
  return End(index, ForwardingPlatform::SetStamp(stream, stamp));
}

void RecordingPlatform::Sleep(unsigned milliseconds) {
  const std::size_t index = Begin(Of(Call::kSleep, nullptr));
  // Really sleeps, and has no failure to ask for since it returns nothing. The duration isn't
  // logged, so only the number and place of sleeps can be checked.
  ForwardingPlatform::Sleep(milliseconds);
  End(index, Error::kNone);
}

Error RecordingPlatform::HostPath(const char* path, std::string* host) {
  PlatformCall call = Of(Call::kHostPath, nullptr);
  call.path = path != nullptr ? path : "(null)";
  const std::size_t index = Begin(std::move(call));
  const Error failure = FailureFor(Call::kHostPath);
  // As the real resolver isn't reached, *host keeps what the caller had in it.
  if (failure != Error::kNone) return End(index, failure);
  return End(index, ForwardingPlatform::HostPath(path, host));
}

}  // namespace zeb::test
