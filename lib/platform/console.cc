// The console calls of zebapi.h that need no OS: argument checks and the
// caller's buffer, around the OS's part (console.h).
#include "console.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "zebapi.h"

namespace {

bool IsStream(int stream) { return stream == kZebConsoleIn || stream == kZebConsoleOut || stream == kZebConsoleErr; }

}  // namespace

namespace zeb::platform::console {

bool ReadInputLine(std::string* line) {
  line->clear();
  bool any = false;
  for (;;) {
    char c;
    const int got = ReadInputByte(&c);
    if (got < 0) return false;
    // Input that ends without a line feed still counts as a line: "AB" and then the end gives true
    // with "AB", and the next call gives false. This return skips the CR removal below, so a CR
    // just before the end stays.
    if (got == 0) return any;
    any = true;
    if (c == '\n') break;
    line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace zeb::platform::console

int16_t ZebIsConsole(int stream) { return IsStream(stream) && zeb::platform::console::IsTerminal(stream) ? 1 : 0; }

bool ZebConsoleWrite(int stream, const char* utf8, std::size_t length) {
  if (stream != kZebConsoleOut && stream != kZebConsoleErr) return false;
  if (utf8 == nullptr && length > 0) return false;
  // A null pointer gets this far only with length 0; the empty string stands in, so Write never
  // sees null.
  return zeb::platform::console::Write(stream, length > 0 ? utf8 : "", length);
}

int32_t ZebConsoleReadSecret(const char* prompt, char* buffer, std::size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  std::string line;
  if (!zeb::platform::console::ReadSecretLine(prompt != nullptr ? prompt : "", &line)) return -1;
  if (buffer != nullptr && size > 0) {
    // One byte is kept for the terminator: with size 4, "secret" is stored as "sec".
    const std::size_t kept = line.size() < size - 1 ? line.size() : size - 1;
    std::memcpy(buffer, line.data(), kept);
    buffer[kept] = '\0';
  }
  // This is the whole line's length, not the stored one, so a result of size or more tells the
  // caller that the text was cut.
  return line.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(line.size());
}
