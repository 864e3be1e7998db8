// The OS's part of the console calls of zebapi.h, one implementation per OS
// (posix_console.cc, win32_console.cc). console.cc checks the arguments and
// keeps the buffer contract, so these are called with valid ones only.
#ifndef ZEB_LIB_PLATFORM_CONSOLE_H_
#define ZEB_LIB_PLATFORM_CONSOLE_H_

#include <cstddef>
#include <string>

namespace zeb::platform::console {

// True when the standard stream (kZebConsoleIn, Out or Err) is a terminal.
bool IsTerminal(int stream);

// Writes the bytes to kZebConsoleOut or kZebConsoleErr and flushes; false
// when not all of them were written.
bool Write(int stream, const char* utf8, std::size_t length);

// One line of standard input as ZebConsoleReadSecret describes it, whole,
// without its line end; false at the end of input before any character or
// on a read error. `prompt` is not null.
bool ReadSecretLine(const char* prompt, std::string* line);

}  // namespace zeb::platform::console

#endif  // ZEB_LIB_PLATFORM_CONSOLE_H_
