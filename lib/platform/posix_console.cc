// The POSIX console (console.h), with termios: echo and
// line editing are terminal settings, and the signals that would end the
// program are caught while they are changed, so that the terminal is never
// left without echo.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"

namespace {

using zeb::platform::console::Stream;

// The settings to put back, kept where a signal handler and an atexit
// routine can reach them (tcsetattr may be called from a handler).
struct termios g_saved;
volatile sig_atomic_t g_saved_valid = 0;
volatile sig_atomic_t g_end_requested = 0;
bool g_atexit_registered = false;
bool g_keys_active = false;
struct sigaction g_chat_previous[4];  // one per ending signal

void RestoreSaved() {
  if (g_saved_valid) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_saved_valid = 0;
  }
}

void RestoreAtExit() { RestoreSaved(); }

// While a password is read: put the terminal back, then die of the signal
// as the program would have without us.
void RestoreAndReraise(int sig) {
  RestoreSaved();
  signal(sig, SIG_DFL);
  raise(sig);
}

// While chatting: the loop notices within one poll and restores.
void RequestEnd(int) { g_end_requested = 1; }

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

constexpr std::size_t kEndSignalCount = sizeof kEndSignals / sizeof kEndSignals[0];

void SetHandlers(void (*handler)(int), struct sigaction* previous) {
  for (std::size_t i = 0; i < kEndSignalCount; ++i) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read or poll returns
    sigaction(kEndSignals[i], &action, previous != nullptr ? &previous[i] : nullptr);
  }
}

void PutBackHandlers(const struct sigaction* previous) {
  for (std::size_t i = 0; i < kEndSignalCount; ++i) {
    sigaction(kEndSignals[i], &previous[i], nullptr);
  }
}

bool SaveSettings() {
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return false;
  g_saved_valid = 1;
  if (!g_atexit_registered) {
    std::atexit(&RestoreAtExit);
    g_atexit_registered = true;
  }
  return true;
}

int FileDescriptor(Stream stream) {
  return stream == Stream::kIn ? STDIN_FILENO : stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

namespace zeb::platform::console {

int ReadInputByte(char* c) {
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, c, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

bool IsTerminal(Stream stream) { return isatty(FileDescriptor(stream)) == 1; }

bool Write(Stream stream, const char* utf8, std::size_t length) {
  std::FILE* out = stream == Stream::kOut ? stdout : stderr;
  const bool ok = length == 0 || std::fwrite(utf8, 1, length, out) == length;
  return std::fflush(out) == 0 && ok;
}

bool ReadSecretLine(const char* prompt, std::string* line) {
  if (!IsTerminal(Stream::kIn)) return ReadInputLine(line);
  struct sigaction previous[4];
  SetHandlers(&RestoreAndReraise, previous);
  bool ok = false;
  bool prompted = false;
  if (SaveSettings()) {
    struct termios quiet = g_saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK));
    quiet.c_lflag |= ECHONL;
    // Echo goes off, and what was typed ahead is dropped, before the prompt
    // shows: keys typed once it is seen are then all read and none echoed.
    // (Shown first, the prompt invited keys that the flush then discarded.)
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) {
      std::fputs(prompt, stderr);
      std::fflush(stderr);
      prompted = true;
      ok = ReadInputLine(line);
    }
    // ECHONL echoed the line end; without it (EOF) end the prompt's line.
    RestoreSaved();
  }
  PutBackHandlers(previous);
  if (!ok && prompted) std::fputc('\n', stderr);
  return ok;
}

bool KeysBegin() {
  if (g_keys_active) return true;
  if (!IsTerminal(Stream::kIn) || !SaveSettings()) return false;
  struct termios raw = g_saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_end_requested = 0;
  SetHandlers(&RequestEnd, g_chat_previous);
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    RestoreSaved();
    PutBackHandlers(g_chat_previous);
    return false;
  }
  g_keys_active = true;
  return true;
}

void KeysEnd() {
  if (!g_keys_active) return;
  RestoreSaved();
  PutBackHandlers(g_chat_previous);
  g_keys_active = false;
}

int ReadKeys(unsigned char* buffer, int size, int timeout_ms) {
  struct pollfd fds {};
  fds.fd = STDIN_FILENO;
  fds.events = POLLIN;
  const int ready = poll(&fds, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  if ((fds.revents & POLLIN) == 0) return -1;  // hung up or error
  const ssize_t n = read(STDIN_FILENO, buffer, static_cast<std::size_t>(size));
  if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
  if (n == 0) return -1;
  return static_cast<int>(n);
}

bool EndRequested() { return g_end_requested != 0; }

}  // namespace zeb::platform::console
