// Error lines and the library routines of the zeb command (errors.h).
#include "errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "progress.h"
#include "terminal.h"
#include "zebapi.h"

namespace zebcli {

namespace {

std::string& CommandNameStorage() {
  static std::string name = "";
  return name;
}

// "Unable to open: PATH" from a record file that can be neither opened nor
// created (a directory that went away, no permission): the run cannot go on.
void ToolErrorRoutine(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Fail(kIoFailure, buffer);
  std::exit(kIoFailure);
}

void (*g_library_delay)(unsigned) = nullptr;

// Another node holds a record or file we need: the library retries once a
// second. Say so once, on a terminal, so that a wait does not look like a hang.
void ToolDelayRoutine(unsigned milliseconds) {
  static bool said = false;
  if (!said && IsTerminal(TerminalStream::kErr)) {
    said = true;
    EndProgressLine();
    std::fprintf(stderr, "zeb %s: waiting for a record or file another program holds...\n", CommandName().c_str());
  }
  if (g_library_delay != nullptr) g_library_delay(milliseconds);
}

}  // namespace

void SetCommandName(const std::string& name) { CommandNameStorage() = name; }
const std::string& CommandName() { return CommandNameStorage(); }

int Fail(int code, const std::string& message) {
  std::fflush(stdout);
  WriteText(TerminalStream::kErr,
            (CommandName().empty() ? std::string("zeb") : "zeb " + CommandName()) + ": " + message + "\n");
  return code;
}

void InstallLibraryRoutines() {
  ZebErrorRoutine = &ToolErrorRoutine;
  if (ZebDelayRoutine != &ToolDelayRoutine) {
    g_library_delay = ZebDelayRoutine;
    ZebDelayRoutine = &ToolDelayRoutine;
  }
}

}  // namespace zebcli
