// The zeb command's error lines: every failure (failure.h) is one line on
// stderr, "zeb SUBCOMMAND: what went wrong", and a documented exit code. Also
// the routines the command gives the library for its errors and waits.
#ifndef ZEB_TOOLS_ZEB_ERRORS_H_
#define ZEB_TOOLS_ZEB_ERRORS_H_

#include <cerrno>
#include <cstdarg>
#include <string>
#include <utility>

#include "failure.h"

namespace zebcli {

// The subcommand that is running, for the prefix of error lines.
void SetCommandName(const std::string& name);
const std::string& CommandName();

// Prints "zeb CMD: message" on stderr, on one line with its control
// characters shown as '?' (TerminalText), and returns code.
int Fail(int code, const std::string& message);
// Prints "zeb CMD: message" on stderr: something the sysop should know of
// a run that goes on.
void Notice(const std::string& message);

// The text of a call to a ZebErrorRoutine: its printf format and arguments
// (the library's messages fit the 1023 bytes kept).
std::string RoutineText(const char* format, std::va_list args);

// A ZebErrorRoutine that hands `Handle` the call's text and errno as the
// library left it.
template <void (*Handle)(std::string message, int reason)>
void ErrorRoutine(const char* format, ...) {
  const int reason = errno;
  std::va_list args;
  va_start(args, format);
  std::string message = RoutineText(format, args);
  va_end(args);
  Handle(std::move(message), reason);
}

// The bursts of lock calls within each second of a wait that zeb asks the
// library for (ZebWaitBursts).
constexpr int kWaitBurstsPerSecond = 50;

// Installs the tool's ZebErrorRoutine (a file that can be neither opened nor
// created ends the run with one error line, naming the system's reason, and
// kIoFailure) and a ZebDelayRoutine that says on a terminal which file and
// record it waits for, and bounds every wait of the library to one minute
// (ZebWaitLimit 60), retrying locks in bursts within each second of it
// (ZebWaitBursts).
void InstallLibraryRoutines();

// While set, the waiting notice goes to `sink` ("waiting for record 2 of
// ..., locked by another program (giving up after a minute)", with the
// attempts refused so far) at every delay of a wait, instead of once to
// standard error as "zeb SUBCOMMAND: ...": a subcommand that owns the
// screen (zeb chat) shows it in its own layout. Null puts the default back.
using WaitNoticeSink = void (*)(const std::string& notice, int attempts, void* context);
void SetWaitNoticeSink(WaitNoticeSink sink, void* context);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_ERRORS_H_
