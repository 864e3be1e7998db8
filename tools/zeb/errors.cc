// Error lines and the library routines of the zeb command (errors.h).
#include "errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "codepage.h"
#include "progress.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// "users, user, check, msgs, waiting, who and locks": the subcommands of
// the table that only read a board.
std::string ReadingSubcommands() {
  std::vector<std::string> names;
  for (const Subcommand& s : Subcommands()) {
    if (s.access == BoardAccess::kRead || s.access == BoardAccess::kLocate) names.push_back(s.name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return text;
}

std::string& CommandNameStorage() {
  static std::string name = "";
  return name;
}

// "Unable to open: PATH" from a record file that can be neither opened nor
// created (a directory that went away, no permission, a read-only board): the
// run cannot go on. errno says why; a wait that ran out says it better.
void OnToolError(std::string message, int reason) {
  // The library's one message names the file in capitals, as the object
  // keeps it: shown as the system names it, so that it can be pasted.
  const std::string unable = "Unable to open: ";
  if (message.compare(0, unable.size(), unable) == 0) message = unable + PathText(message.substr(unable.size()));
  const bool open_waited = ZebLastWait.GaveUp != 0 && ZebLastWait.Length == 0;
  const std::string waited = TakeWaitFailure();
  if (open_waited) {
    message += ": it is still refused by another program's sharing mode (waited a minute)";
  } else if (!waited.empty()) {
    message += ": " + waited;
  } else if (reason != 0) {
    message += std::string(": ") + std::strerror(reason);
    // A board the user may only read: say what still works.
    if (ZebReadOnly == 0 && (reason == EACCES || reason == EPERM || reason == EROFS)) {
      message += " (zeb " + CommandName() + " writes to the board; " + ReadingSubcommands() + " only read it)";
    }
  }
  Fail(kIoFailure, message);
  std::exit(kIoFailure);
}

void (*g_library_delay)(unsigned) = nullptr;
WaitNoticeSink g_notice_sink = nullptr;
void* g_notice_context = nullptr;

// Another node holds a record or file we need: the library retries within
// each second, for a minute at most. Say so on a terminal, once for each thing
// waited for, so that a wait does not look like a hang; on a line of its
// own, a progress bar being drawn ended first.
void ToolDelayRoutine(unsigned milliseconds) {
  static std::string said;
  // The bursts (ZebWaitBursts) make one attempt's second of several calls:
  // the sink hears of each attempt once.
  static std::string sunk;
  const std::string attempt = WaitSubject(ZebLastWait) + "#" + std::to_string(ZebLastWait.Attempts);
  if (g_notice_sink != nullptr && attempt != sunk) {
    sunk = attempt;
    g_notice_sink(
        "waiting for " + WaitSubject(ZebLastWait) + ", " + WaitHolder(ZebLastWait) + " (giving up after a minute)",
        ZebLastWait.Attempts, g_notice_context);
  } else if (g_notice_sink == nullptr && IsTerminal(TerminalStream::kErr)) {
    const std::string subject = WaitSubject(ZebLastWait);
    if (subject != said) {
      said = subject;
      EndProgressLine();
      WriteText(TerminalStream::kErr, TerminalText("zeb " + CommandName() + ": waiting for " + subject + ", " +
                                                   WaitHolder(ZebLastWait) + " (giving up after a minute)...") +
                                          "\n");
    }
  }
  if (g_library_delay != nullptr) g_library_delay(milliseconds);
}

}  // namespace

std::string RoutineText(const char* format, std::va_list args) {
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}

void SetCommandName(const std::string& name) { CommandNameStorage() = name; }
const std::string& CommandName() { return CommandNameStorage(); }

int Fail(int code, const std::string& message) {
  Notice(message);
  return code;
}

void Notice(const std::string& message) {
  std::fflush(stdout);
  // One line, whatever the message carries (a path from a board file, an
  // argument): its control characters cannot reach the terminal.
  WriteText(
      TerminalStream::kErr,
      TerminalText((CommandName().empty() ? std::string("zeb") : "zeb " + CommandName()) + ": " + message) + "\n");
}

void InstallLibraryRoutines() {
  ZebErrorRoutine = &ErrorRoutine<OnToolError>;
  if (ZebDelayRoutine != &ToolDelayRoutine) {
    g_library_delay = ZebDelayRoutine;
    ZebDelayRoutine = &ToolDelayRoutine;
  }
  // The library's record transfers and index operations would wait for as
  // long as another program holds what they need; a sysop's command gives
  // up after the minute it documents.
  ZebWaitLimit = 60;
  // A DOS door that updates a record in a loop leaves it free for moments
  // of a few microseconds: one try a second meets its lock every time, so
  // zeb tries in bursts, every 20 ms of each second of its wait.
  ZebWaitBursts = kWaitBurstsPerSecond;
}

void SetWaitNoticeSink(WaitNoticeSink sink, void* context) {
  g_notice_sink = sink;
  g_notice_context = context;
}

}  // namespace zebcli
