// The Windows console (console.h). A standard handle is a
// terminal when it is a console (GetConsoleMode works on it; files, pipes and
// NUL fail). Echo and line editing are console input modes; with
// ENABLE_PROCESSED_INPUT off, Ctrl-C arrives as a key (byte 3) instead of a
// signal, and a console control handler stands in for the POSIX signals.
#include "win32_windows.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"

namespace {

using zeb::platform::console::Stream;

HANDLE StandardHandle(Stream stream) {
  return ::GetStdHandle(stream == Stream::kIn    ? STD_INPUT_HANDLE
                        : stream == Stream::kOut ? STD_OUTPUT_HANDLE
                                                 : STD_ERROR_HANDLE);
}

// The input mode and output code page to put back, where the control handler
// (which runs on a thread of its own) and an atexit routine can reach them.
DWORD g_saved_mode = 0;
UINT g_saved_output_cp = 0;
volatile LONG g_saved_valid = 0;
volatile LONG g_end_requested = 0;
bool g_atexit_registered = false;
bool g_chat_handler = false;  // the handler ends the caller's key loop instead of the program
bool g_keys_active = false;

void RestoreSaved() {
  if (::InterlockedExchange(&g_saved_valid, 0) != 0) {
    ::SetConsoleMode(StandardHandle(Stream::kIn), g_saved_mode);
    if (g_saved_output_cp != 0) ::SetConsoleOutputCP(g_saved_output_cp);
  }
}

void RestoreAtExit() { RestoreSaved(); }

// Ctrl-Break, closing the window, logoff, shutdown (and Ctrl-C while a
// password is read). While chatting the loop notices within one read and
// restores; otherwise the console is restored and the default handler ends
// the program.
BOOL WINAPI OnControl(DWORD) {
  if (g_chat_handler) {
    ::InterlockedExchange(&g_end_requested, 1);
    return TRUE;
  }
  RestoreSaved();
  return FALSE;
}

bool SaveSettings() {
  DWORD mode = 0;
  if (!::GetConsoleMode(StandardHandle(Stream::kIn), &mode)) return false;
  g_saved_mode = mode;
  g_saved_output_cp = 0;
  ::InterlockedExchange(&g_saved_valid, 1);
  if (!g_atexit_registered) {
    std::atexit(&RestoreAtExit);
    g_atexit_registered = true;
  }
  return true;
}

void AppendUtf8(const wchar_t* text, int length, std::string* out) {
  if (length <= 0) return;
  const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return;
  const std::size_t at = out->size();
  out->resize(at + static_cast<std::size_t>(needed));
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, &(*out)[at], needed, nullptr, nullptr);
}

// One line typed on the console, as UTF-8 whatever the console's code page.
bool ReadConsoleLine(std::string* line) {
  line->clear();
  const HANDLE in = StandardHandle(Stream::kIn);
  std::wstring typed;
  for (;;) {
    wchar_t buffer[256];
    DWORD got = 0;
    if (!::ReadConsoleW(in, buffer, 256, &got, nullptr)) return false;
    if (got == 0) return !typed.empty();
    typed.append(buffer, got);
    if (typed.back() == L'\n') break;
  }
  while (!typed.empty() && (typed.back() == L'\n' || typed.back() == L'\r')) typed.pop_back();
  AppendUtf8(typed.data(), static_cast<int>(typed.size()), line);
  return true;
}

// Keys read but not yet handed out (a key's UTF-8 bytes that did not fit).
std::string g_pending;
wchar_t g_high_surrogate = 0;

}  // namespace

namespace zeb::platform::console {

int ReadInputByte(char* c) {
  DWORD got = 0;
  if (!::ReadFile(StandardHandle(Stream::kIn), c, 1, &got, nullptr)) {
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;  // 0: the writer closed the pipe
  }
  return got == 0 ? 0 : 1;
}

bool IsTerminal(Stream stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(StandardHandle(stream), &mode) != 0;
}

bool Write(Stream stream, const char* utf8, std::size_t size) {
  std::FILE* out = stream == Stream::kOut ? stdout : stderr;
  if (!IsTerminal(stream)) {
    const bool ok = size == 0 || std::fwrite(utf8, 1, size, out) == size;
    return std::fflush(out) == 0 && ok;
  }
  // The C runtime would pass the bytes on in its own code page.
  std::fflush(out);
  if (size == 0) return true;
  if (size > 0x7FFFFFFF) return false;
  const int length = static_cast<int>(size);
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8, length, nullptr, 0);
  if (needed <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8, length, &wide[0], needed);
  const HANDLE console = StandardHandle(stream);
  for (std::size_t done = 0; done < wide.size();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(wide.size() - done < 8192 ? wide.size() - done : 8192);
    if (!::WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

bool ReadSecretLine(const char* prompt, std::string* line) {
  if (!IsTerminal(Stream::kIn)) return ReadInputLine(line);
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  bool ok = false;
  if (SaveSettings()) {
    g_chat_handler = false;
    ::SetConsoleCtrlHandler(&OnControl, TRUE);
    const DWORD quiet =
        (g_saved_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
    if (::SetConsoleMode(StandardHandle(Stream::kIn), quiet)) ok = ReadConsoleLine(line);
    RestoreSaved();
    ::SetConsoleCtrlHandler(&OnControl, FALSE);
  }
  // Without echo the console showed no line end either.
  std::fputc('\n', stderr);
  return ok;
}

bool KeysBegin() {
  if (g_keys_active) return true;
  if (!IsTerminal(Stream::kIn) || !SaveSettings()) return false;
  const DWORD raw = g_saved_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  ::InterlockedExchange(&g_end_requested, 0);
  g_chat_handler = true;
  ::SetConsoleCtrlHandler(&OnControl, TRUE);
  if (!::SetConsoleMode(StandardHandle(Stream::kIn), raw)) {
    RestoreSaved();
    ::SetConsoleCtrlHandler(&OnControl, FALSE);
    return false;
  }
  // What the chat writes is UTF-8 (the other node's code page characters
  // included): the console has to show it as such.
  if (IsTerminal(Stream::kOut)) {
    const UINT output_cp = ::GetConsoleOutputCP();
    if (output_cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) g_saved_output_cp = output_cp;
  }
  g_pending.clear();
  g_high_surrogate = 0;
  g_keys_active = true;
  return true;
}

void KeysEnd() {
  if (!g_keys_active) return;
  RestoreSaved();
  ::SetConsoleCtrlHandler(&OnControl, FALSE);
  g_chat_handler = false;
  g_keys_active = false;
}

int ReadKeys(unsigned char* buffer, int size, int timeout_ms) {
  const HANDLE in = StandardHandle(Stream::kIn);
  if (g_pending.empty()) {
    const DWORD waited = ::WaitForSingleObject(in, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (waited == WAIT_TIMEOUT) return 0;
    if (waited != WAIT_OBJECT_0) return -1;
    // Every waiting event is taken; only key presses with a character give
    // bytes (arrows, function keys and mouse or window events give none).
    INPUT_RECORD records[64];
    DWORD got = 0;
    if (!::ReadConsoleInputW(in, records, 64, &got)) return -1;
    for (DWORD i = 0; i < got; ++i) {
      if (records[i].EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
      wchar_t c = key.uChar.UnicodeChar;
      // Windows gives the Esc key its character (27); Wine's console gives
      // it none, only the virtual key.
      if (c == 0 && key.wVirtualKeyCode == VK_ESCAPE) c = 0x1B;
      if (!key.bKeyDown || c == 0) continue;
      for (WORD n = 0; n < (key.wRepeatCount == 0 ? 1 : key.wRepeatCount); ++n) {
        if (c >= 0xD800 && c <= 0xDBFF) {
          g_high_surrogate = c;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
          if (g_high_surrogate != 0) {
            const wchar_t pair[2] = {g_high_surrogate, c};
            AppendUtf8(pair, 2, &g_pending);
          }
          g_high_surrogate = 0;
        } else {
          AppendUtf8(&c, 1, &g_pending);
          g_high_surrogate = 0;
        }
      }
    }
  }
  // An Esc ends what one call gives: keys here never send escape sequences
  // (arrows have no character), so an Esc byte is the Esc key itself, and a
  // caller that takes an Esc at the end of a read for the key alone (as
  // POSIX terminals send it) sees it so even when more keys were waiting.
  std::size_t n = g_pending.size() < static_cast<std::size_t>(size) ? g_pending.size() : static_cast<std::size_t>(size);
  const std::size_t escape = g_pending.find('\x1b');
  if (escape != std::string::npos && escape < n) n = escape + 1;
  g_pending.copy(reinterpret_cast<char*>(buffer), n);
  g_pending.erase(0, n);
  return static_cast<int>(n);
}

bool EndRequested() { return g_end_requested != 0; }

}  // namespace zeb::platform::console
