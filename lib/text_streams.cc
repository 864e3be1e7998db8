// Shared text streams: the standard character, line and format functions,
// each call under a lock of the whole file as long as it is at the call.
#include <cstdarg>
#include <cstdio>

#include "range_locks.h"
#include "zebapi.h"

namespace {

// The whole-file lock of one call: the length measured first (which keeps
// the position where the caller left it), then [0, length) locked while
// sharing is on, for 60 attempts. A stream that cannot be measured (a
// pipe, a terminal) has no length to lock and is used as it is.
class WholeFileLock {
 public:
  explicit WholeFileLock(std::FILE* stream)
      : stream_(stream),
        length_(Measured(stream)),
        hold_(stream, 0, length_, zeb::detail::Wait::Minute(), 0, zeb::detail::StuckLock::kKeep) {}

  // False when the lock cannot be had: the caller must not touch the stream.
  bool ok() const { return stream_ != nullptr && hold_.ok(); }

  // For the writers: the bytes must be in the file before another node may
  // lock them. False when they could not get there.
  bool FlushIfLocked() {
    if (!hold_.locked()) return true;
    return zeb::platform::Current().Flush(stream_) == zeb::platform::Error::kNone;
  }

 private:
  static uint32_t Measured(std::FILE* stream) {
    if (stream == nullptr) return 0;
    const int32_t length = ZebFileLength(stream);
    return length > 0 ? static_cast<uint32_t>(length) : 0;
  }

  std::FILE* stream_;
  uint32_t length_;
  zeb::detail::RangeHold hold_;
};

}  // namespace

int fsgetc(std::FILE* stream) {
  WholeFileLock lock(stream);
  if (!lock.ok()) return EOF;
  return std::fgetc(stream);
}

int fsputc(int character, std::FILE* stream) {
  WholeFileLock lock(stream);
  if (!lock.ok()) return EOF;
  const int result = std::fputc(character, stream);
  if (!lock.FlushIfLocked()) return EOF;
  return result;
}

char* fsgets(char* buffer, int n, std::FILE* stream) {
  if (buffer == nullptr) return nullptr;
  WholeFileLock lock(stream);
  if (!lock.ok()) return nullptr;
  return std::fgets(buffer, n, stream);
}

int fsputs(const char* text, std::FILE* stream) {
  if (text == nullptr) return EOF;
  WholeFileLock lock(stream);
  if (!lock.ok()) return EOF;
  const int result = std::fputs(text, stream);
  if (!lock.FlushIfLocked()) return EOF;
  return result;
}

int fsprintf(std::FILE* stream, const char* format, ...) {
  if (format == nullptr) return -1;
  WholeFileLock lock(stream);
  if (!lock.ok()) return -1;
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
  if (!lock.ok()) return buffer;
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
