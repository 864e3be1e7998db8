// How zeb's work fails: every failure is one line of text and one of the
// documented exit codes. The documents library (documents.h) and the board
// access (board.h) throw Failure; the zeb command prints it as
// "zeb SUBCOMMAND: LINE" on standard error and exits with the code, the
// JSON API answers it as {"error": LINE, "exit": CODE}, the Python module
// raises it. Nothing here writes to a stream or ends the process.
#ifndef ZEB_TOOLS_ZEB_FAILURE_H_
#define ZEB_TOOLS_ZEB_FAILURE_H_

#include <stdexcept>
#include <string>
#include <vector>

struct ZebWait;

namespace zebcli {

// Exit codes, documented in docs/zeb.md and docs/zeb.1; ExitCodes() holds
// the words that say them.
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

struct ExitCodeText {
  ExitCode code;
  const char* meaning;  // "bad command line", as the usage lists it after the number
};

// Every exit code in order, with its meaning.
const std::vector<ExitCodeText>& ExitCodes();

// What lies behind a failure, for a face of zeb that answers some of them
// in a way of its own (zeb serve's HTTP status: 423 for a wait, 409 for a
// stale entry); the exit code stays the one zeb documents.
enum class FailureCause {
  kOther,
  kWaited,      // another program kept a record, range or file for the whole minute of retries
  kStaleIndex,  // an index entry names a record that is gone or holds another name
};

// A failure: the one line that says it (without the "zeb SUBCOMMAND: "
// prefix) and its exit code. what() is the line.
class Failure : public std::runtime_error {
 public:
  Failure(int exit_code, const std::string& line, FailureCause cause = FailureCause::kOther)
      : std::runtime_error(line), exit_code_(exit_code), cause_(cause) {}
  int exit_code() const { return exit_code_; }
  FailureCause cause() const { return cause_; }

 private:
  int exit_code_;
  FailureCause cause_;
};

// What a wait of the library is for, in words: "record 3 of PATH", "the
// index gate of PATH", "bytes 0 to 9 of PATH", "PATH" for an open; the
// path as the system names it (PathText).
std::string WaitSubject(const ZebWait& wait);
// Who holds it: "locked by another program", or for an open "refused by
// another program's sharing mode".
std::string WaitHolder(const ZebWait& wait);

// What the library last waited for and gave up on (ZebLastWait), as words
// for an error line ("record 3 of PATH stays locked by another program
// (waited a minute)"); "" when the last wait did not end that way. Forgets
// it, so that a later failure is not blamed on it.
std::string TakeWaitFailure();

// Failure(kIoFailure, ...) for an operation that failed: `what` ("cannot
// read user 3 of USERS.DAT"), followed by the wait that made it fail, if
// one did (TakeWaitFailure).
Failure IoFailure(const std::string& what);
// The same, with the system's reason (the errno that the failed call left:
// ": Input/output error") where no wait made it fail; 0 adds nothing.
Failure IoFailure(const std::string& what, int reason);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_FAILURE_H_
