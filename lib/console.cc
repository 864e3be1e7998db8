// The console calls of zebapi.h: their arguments checked and the caller's
// buffer kept, over the platform's console (platform/console.h).
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "zebapi.h"

namespace {

namespace console = zeb::platform::console;

// The platform's name of a standard stream; false for a number that names
// none.
bool StreamOf(int stream, console::Stream* which) {
  switch (stream) {
    case kZebConsoleIn:
      *which = console::Stream::kIn;
      return true;
    case kZebConsoleOut:
      *which = console::Stream::kOut;
      return true;
    case kZebConsoleErr:
      *which = console::Stream::kErr;
      return true;
    default:
      // *which stays unset here, so a caller must test the result before using the stream.
      return false;
  }
}

}  // namespace

int16_t ZebIsConsole(int stream) {
  console::Stream which;
  // The && keeps IsTerminal from an unset stream; a number that names none gives 0.
  return StreamOf(stream, &which) && console::IsTerminal(which) ? 1 : 0;
}

bool ZebConsoleWrite(int stream, const char* utf8, std::size_t length) {
  console::Stream which;
  if (!StreamOf(stream, &which) || which == console::Stream::kIn) return false;
  if (utf8 == nullptr && length > 0) return false;
  // A null text of length 0 gets this far and is passed on as "", not as a null pointer.
  return console::Write(which, length > 0 ? utf8 : "", length);
}

int32_t ZebConsoleReadSecret(const char* prompt, char* buffer, std::size_t size) {
  // Emptied before the read, so that a failure leaves an empty string beside the -1.
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  std::string line;
  if (!console::ReadSecretLine(prompt != nullptr ? prompt : "", &line)) return -1;
  if (buffer != nullptr && size > 0) {
    // One byte is kept for the terminator: with size 8, a line of 10 bytes leaves 7.
    const std::size_t kept = line.size() < size - 1 ? line.size() : size - 1;
    std::memcpy(buffer, line.data(), kept);
    buffer[kept] = '\0';
  }
  // The whole line's length, 10 in that example, so the caller can tell that it was cut.
  return line.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(line.size());
}

bool ZebConsoleKeysBegin() { return console::KeysBegin(); }

void ZebConsoleKeysEnd() { console::KeysEnd(); }

int ZebConsoleReadKeys(unsigned char* buffer, int size, int timeout_ms) {
  // Refused before the platform is called, so no key is taken.
  if (buffer == nullptr || size <= 0) return -1;
  return console::ReadKeys(buffer, size, timeout_ms);
}

bool ZebConsoleEndRequested() { return console::EndRequested(); }
