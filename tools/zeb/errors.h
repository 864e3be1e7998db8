// The zeb command's exit codes and error lines: every failure is one line on
// stderr, "zeb SUBCOMMAND: what went wrong", and a documented exit code. Also
// the routines the command gives the library for its errors and waits.
#ifndef ZEB_TOOLS_ZEB_ERRORS_H_
#define ZEB_TOOLS_ZEB_ERRORS_H_

#include <string>

namespace zebcli {

// Exit codes, documented in docs/zeb.md and docs/zeb.1.
enum ExitCode {
  kOk = 0,
  kProblems = 1,   // check found problems; reindex left users out of an index
  kUsage = 2,      // bad command line: unknown subcommand or option, missing argument
  kNoBoard = 3,    // the node or board directory is missing or is not one
  kNotFound = 4,   // no such user, conference or node record
  kBadValue = 5,   // unknown field, value not a number or out of range, text too long
  kConflict = 6,   // the name is taken, the board exists already
  kIoFailure = 7,  // a file could not be opened, read, written or locked
};

// The subcommand that is running, for the prefix of error lines.
void SetCommandName(const std::string& name);
const std::string& CommandName();

// Prints "zeb CMD: message" on stderr, on one line with its control
// characters shown as '?' (TerminalText), and returns code.
int Fail(int code, const std::string& message);

// Installs the tool's ZebErrorRoutine (a file that can be neither opened nor
// created ends the run with one error line, naming the system's reason, and
// kIoFailure) and a ZebDelayRoutine that says on a terminal which file and
// record it waits for, and bounds every wait of the library to one minute
// (ZebWaitLimit 60).
void InstallLibraryRoutines();

// While set, the waiting notice goes to `sink` ("waiting for record 2 of
// ..., locked by another program (giving up after a minute)", with the
// attempts refused so far) at every delay of a wait, instead of once to
// standard error as "zeb SUBCOMMAND: ...": a subcommand that owns the
// screen (zeb chat) shows it in its own layout. Null puts the default back.
using WaitNoticeSink = void (*)(const std::string& notice, int attempts, void* context);
void SetWaitNoticeSink(WaitNoticeSink sink, void* context);

// What the library last waited for and gave up on, as words for an error
// line ("record 3 of PATH stays locked by another program"); "" when the
// last wait did not end that way. Forgets it, so that a later failure is
// not blamed on it.
std::string TakeWaitFailure();

// Fail(kIoFailure, ...) for an operation that failed: `what` ("cannot read
// user 3 of USERS.DAT"), followed by the wait that made it fail, if one did.
int FailIo(const std::string& what);
// The same, with the system's reason (an errno that the failed call left:
// ": Input/output error") where no wait made it fail; 0 adds nothing.
int FailIo(const std::string& what, int reason);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_ERRORS_H_
