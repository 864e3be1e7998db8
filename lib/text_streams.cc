// Shared text streams: the standard character, line and format functions,
// each call under a lock of the whole file as long as it is at the call.
#include <cstdarg>
#include <cstdio>

#include "internal.h"
#include "zebapi.h"

namespace {

using zeb::detail::LockOutcome;

// The whole-file lock of one call. Begin() measures the length (which seeks
// to the end and back, so the position stays where the caller left it) and
// locks [0, length) when sharing is on; a stream that cannot seek has no
// length to lock and is used as it is.
class WholeFileLock {
 public:
  explicit WholeFileLock(std::FILE* stream) : stream_(stream) {}
  WholeFileLock(const WholeFileLock&) = delete;
  WholeFileLock& operator=(const WholeFileLock&) = delete;

  // False when the lock cannot be had: the caller must not touch the stream.
  bool Begin() {
    if (stream_ == nullptr) return false;
    const int32_t length = ZebFileLength(stream_);
    length_ = length > 0 ? static_cast<uint32_t>(length) : 0;
    const LockOutcome outcome = zeb::detail::AcquireRange(stream_, 0, length_);
    if (outcome == LockOutcome::kRefused || outcome == LockOutcome::kFailed) return false;
    locked_ = outcome == LockOutcome::kLocked;
    return true;
  }

  // For the writers: the bytes must be in the file before another node may
  // lock them. False when they could not get there.
  bool FlushIfLocked() {
    if (!locked_) return true;
    return zeb::platform::Current().Flush(stream_) == zeb::platform::Error::kNone;
  }

  ~WholeFileLock() {
    if (locked_) zeb::detail::ReleaseRange(stream_, 0, length_);
  }

 private:
  std::FILE* stream_;
  uint32_t length_ = 0;
  bool locked_ = false;
};

}  // namespace

int fsgetc(std::FILE* stream) {
  WholeFileLock lock(stream);
  if (!lock.Begin()) return EOF;
  return std::fgetc(stream);
}

int fsputc(int character, std::FILE* stream) {
  WholeFileLock lock(stream);
  if (!lock.Begin()) return EOF;
  const int result = std::fputc(character, stream);
  if (!lock.FlushIfLocked()) return EOF;
  return result;
}

char* fsgets(char* buffer, int n, std::FILE* stream) {
  WholeFileLock lock(stream);
  if (buffer == nullptr || !lock.Begin()) return nullptr;
  return std::fgets(buffer, n, stream);
}

int fsputs(const char* text, std::FILE* stream) {
  WholeFileLock lock(stream);
  if (text == nullptr || !lock.Begin()) return EOF;
  const int result = std::fputs(text, stream);
  if (!lock.FlushIfLocked()) return EOF;
  return result;
}

int fsprintf(std::FILE* stream, const char* format, ...) {
  WholeFileLock lock(stream);
  if (format == nullptr || !lock.Begin()) return -1;
  std::va_list arguments;
  va_start(arguments, format);
  const int result = std::vfprintf(stream, format, arguments);
  va_end(arguments);
  if (!lock.FlushIfLocked()) return -1;
  return result;
}

char* fsgetstring(char* buffer, unsigned n, std::FILE* stream) {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  WholeFileLock lock(stream);
  if (!lock.Begin()) return buffer;
  char* end = buffer;
  for (unsigned stored = 0; stored < n; ++stored) {
    // The end of the file (or a read error) ends the string as a NUL would:
    // EOF is not a character and must not land in the buffer.
    const int c = std::fgetc(stream);
    if (c == EOF || c == '\0') break;
    *end++ = static_cast<char>(c);
    *end = '\0';
  }
  return end;
}
