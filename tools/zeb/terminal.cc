// terminal.h over the console calls of zebapi.h.
#include "terminal.h"

#include <vector>

#include "codepage.h"
#include "failure.h"
#include "zebapi.h"

namespace zebcli {

namespace {

int StreamOf(TerminalStream stream) {
  switch (stream) {
    case TerminalStream::kIn:
      return kZebConsoleIn;
    case TerminalStream::kOut:
      return kZebConsoleOut;
    case TerminalStream::kErr:
      break;
  }
  return kZebConsoleErr;
}

}  // namespace

bool IsTerminal(TerminalStream stream) { return ZebIsConsole(StreamOf(stream)) != 0; }

bool WriteText(TerminalStream stream, const std::string& utf8) {
  // Standard input cannot be written to, so this fails before StreamOf is asked.
  if (stream == TerminalStream::kIn) return false;
  return ZebConsoleWrite(StreamOf(stream), utf8.data(), utf8.size());
}

bool WriteOut(const std::string& text) { return WriteText(TerminalStream::kOut, TerminalText(text, true)); }

bool WriteScreen(const std::string& text) { return WriteText(TerminalStream::kOut, text); }

// Goes through WriteOut, so the document passes TerminalText like other output.
bool WriteJson(const Json& document) { return WriteOut(JsonText(document) + "\n"); }

void PrintOut(const std::string& text) {
  if (!WriteOut(text)) throw Failure(kIoFailure, "cannot write the output");
}

void PrintJson(const Json& document) { PrintOut(JsonText(document) + "\n"); }

bool ReadSecretLine(const char* prompt, std::string* line) {
  std::vector<char> buffer(4096);
  const int32_t length = ZebConsoleReadSecret(prompt, buffer.data(), buffer.size());
  // Must come before the cast below: a negative length turned into std::size_t would look like an
  // overlong line.
  if (length < 0) return false;
  // With 4096 bytes of buffer, a length of 4095 is taken whole below; from 4096 on, the first 4095
  // bytes are kept and the call still succeeds.
  if (static_cast<std::size_t>(length) >= buffer.size()) {
    // Longer than the buffer: the line comes back cut to it. Every field a
    // secret goes to is far shorter and refuses it all the same.
    line->assign(buffer.data(), buffer.size() - 1);
    return true;
  }
  line->assign(buffer.data(), static_cast<std::size_t>(length));
  return true;
}

RawKeyboard::~RawKeyboard() { Leave(); }

bool RawKeyboard::Enter() {
  // A second Enter does not begin again, so a single Leave undoes it.
  if (active_) return true;
  active_ = ZebConsoleKeysBegin();
  return active_;
}

// active_ pairs each ZebConsoleKeysEnd with a ZebConsoleKeysBegin that succeeded; the destructor
// can therefore call this after an explicit Leave or a failed Enter.
void RawKeyboard::Leave() {
  if (!active_) return;
  ZebConsoleKeysEnd();
  active_ = false;
}

int RawKeyboard::Read(unsigned char* buffer, int size, int timeout_ms) {
  return ZebConsoleReadKeys(buffer, size, timeout_ms);
}

bool RawKeyboard::EndRequested() { return ZebConsoleEndRequested(); }

}  // namespace zebcli
