// The OS's part of the console: the terminal behind the standard streams,
// one implementation per OS (posix_console.cc, win32_console.cc), and the
// line reading both share (console_lines.cc). The library's console calls
// (lib/console.cc) check their arguments and keep the caller's buffer, so
// these are called with valid ones only.
#ifndef ZEB_LIB_PLATFORM_CONSOLE_H_
#define ZEB_LIB_PLATFORM_CONSOLE_H_

#include <cstddef>
#include <string>

namespace zeb::platform::console {

// The standard streams.
enum class Stream { kIn, kOut, kErr };

// True when the standard stream is a terminal (on Windows a console).
bool IsTerminal(Stream stream);

// Writes the bytes to kOut or kErr and flushes; on a Windows console as
// Unicode from UTF-8. False when not all of them were written.
bool Write(Stream stream, const char* utf8, std::size_t length);

// The next byte of standard input (not a terminal) in *c: 1, or 0 at its
// end (a closed pipe included), -1 on a read error.
int ReadInputByte(char* c);

// One line of standard input read byte by byte (ReadInputByte), so that
// nothing after the line is taken from a pipe that the caller may read
// further; without its LF or CR LF. False at the end of input before any
// byte, or on a read error. In console_lines.cc, for both systems.
bool ReadInputLine(std::string* line);

// One line of standard input: from a terminal with echo off, after
// `prompt` on standard error (the terminal put back afterwards and the
// prompt's line ended); otherwise as ReadInputLine, without a prompt.
// Without its line end; false at the end of input before any character or
// on a read error. `prompt` is not null.
bool ReadSecretLine(const char* prompt, std::string* line);

// Standard input as single keys (no line editing, no echo, the keys that
// would end the program as bytes), with the ending signals caught to set
// EndRequested; KeysEnd puts it all back. False when standard input is not
// a terminal or cannot be switched (nothing is changed then). ReadKeys
// waits up to `timeout_ms` (negative: without end) for keys and reads the
// bytes there: their number, 0 when none came in time or a signal came, -1
// at the end of input or on an error. `buffer` is not null, `size` above 0.
bool KeysBegin();
void KeysEnd();
int ReadKeys(unsigned char* buffer, int size, int timeout_ms);
bool EndRequested();

}  // namespace zeb::platform::console

#endif  // ZEB_LIB_PLATFORM_CONSOLE_H_
