// The terminal, as zeb needs it: is a stream a terminal, text written to it,
// a line read without echo (passwords), and a raw keyboard (chat), in C++
// terms over the console section of the library's header, which does the
// OS's part.
#ifndef ZEB_TOOLS_ZEB_TERMINAL_H_
#define ZEB_TOOLS_ZEB_TERMINAL_H_

#include <string>

#include "output.h"

namespace zebcli {

enum class TerminalStream { kIn, kOut, kErr };

bool IsTerminal(TerminalStream stream);

// Writes UTF-8 text to standard output (kOut) or standard error (kErr) and
// flushes it. A Windows console gets the text as Unicode, so that it shows
// the same characters whatever its code page; anywhere else the bytes go out
// as they are. False when not all of it was written.
bool WriteText(TerminalStream stream, const std::string& utf8);

// WriteText(kOut, text), its lines ending where the text has "\n"; every
// other control character (and every byte that is not UTF-8) goes out as
// '?' (TerminalText), so that no path or name that a board file or the
// command line gave can drive the terminal.
bool WriteOut(const std::string& text);

// WriteText(kOut, text) as it is: for the screens that zeb draws itself
// with control characters (zeb chat, zeb locks --watch), whose text from
// outside is made safe piece by piece.
bool WriteScreen(const std::string& text);

// Writes one JSON document and a line end to stdout; false when that fails.
bool WriteJson(const Json& document);

// WriteOut and WriteJson for a subcommand's output: a failure to write it is
// thrown as Failure(kIoFailure, "cannot write the output").
void PrintOut(const std::string& text);
void PrintJson(const Json& document);

// Reads one line. When standard input is a terminal: prints `prompt` on
// standard error, reads with echo off, restores the terminal (also when a
// signal ends the program meanwhile) and ends the prompt's line. Otherwise
// reads the next line of standard input without a prompt. The line end (LF,
// CR LF) is not stored. False at the end of input before any character, or
// on a read error.
bool ReadSecretLine(const char* prompt, std::string* line);

// Standard input as a raw keyboard: no line editing, no echo, and keys that
// would send signals (Ctrl-C, Ctrl-\, Ctrl-Z) arrive as bytes. Output is
// unchanged (a "\n" written still starts a new line). The terminal's former
// settings come back when the object goes away, at exit() (an error line
// from the library ends the run that way), and when SIGTERM, SIGHUP, SIGINT
// or SIGQUIT arrive; those signals no longer end the program by themselves
// but make EndRequested() true, so that the caller's loop ends cleanly.
class RawKeyboard {
 public:
  RawKeyboard() = default;
  ~RawKeyboard();
  RawKeyboard(const RawKeyboard&) = delete;
  RawKeyboard& operator=(const RawKeyboard&) = delete;

  // False when standard input is not a terminal or cannot be switched.
  bool Enter();
  // Back to the former settings (also done by the destructor).
  void Leave();

  // Waits up to `timeout_ms` for keys and reads those that are there: the
  // number of bytes read (0 when none came), -1 at the end of input.
  int Read(unsigned char* buffer, int size, int timeout_ms);

  // True once one of the ending signals has arrived.
  static bool EndRequested();

 private:
  bool active_ = false;
};

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_TERMINAL_H_
