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

// The next byte of standard input (not a terminal) in *c: 1, or 0 at its
// end (a closed pipe included), -1 on a read error.
int ReadInputByte(char* c);

// One line of standard input read byte by byte (ReadInputByte), so that
// nothing after the line is taken from a pipe that the caller may read
// further; without its LF or CR LF. False at the end of input before any
// byte, or on a read error. In console.cc, for both systems.
bool ReadInputLine(std::string* line);

// One line of standard input as ZebConsoleReadSecret describes it, whole,
// without its line end; false at the end of input before any character or
// on a read error. `prompt` is not null.
bool ReadSecretLine(const char* prompt, std::string* line);

}  // namespace zeb::platform::console

#endif  // ZEB_LIB_PLATFORM_CONSOLE_H_
