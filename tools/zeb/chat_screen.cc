// The keyboard and the line-by-line screen of `zeb chat` (chat_screen.h).
#include "chat_screen.h"

#include "codepage.h"

namespace zebcli {

namespace {

constexpr unsigned char kCtrlC = 3;
constexpr unsigned char kBackspace = 8;
constexpr unsigned char kEscape = 27;
constexpr unsigned char kDelete = 127;

const std::string kEarlierMark = "earlier: ";

// Past an escape sequence that starts at keys[i] (an Esc followed by more
// bytes in the same read): the index of its last byte.
int SkipSequence(const unsigned char* keys, int n, int i) {
  int j = i + 1;
  if (keys[j] == '[' || keys[j] == 'O') {
    for (++j; j < n; ++j) {
      if (keys[j] >= 0x40 && keys[j] <= 0x7E) break;
    }
  }
  return j;
}

std::string Joined(const std::vector<std::string>& characters) {
  std::string text;
  for (const std::string& c : characters) text += c;
  return text;
}

}  // namespace

std::vector<ChatKey> ChatKeyboard::Take(const unsigned char* bytes, int n) {
  std::vector<ChatKey> keys;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = bytes[i];
    if (!utf8_.empty() || c >= 0x80) {
      // Collects one UTF-8 character; one the code page lacks is dropped.
      utf8_.push_back(static_cast<char>(c));
      const unsigned char lead = static_cast<unsigned char>(utf8_[0]);
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (utf8_.size() < need) continue;
      std::string board;
      if (ToBoardText(utf8_, &board) && board.size() == 1) {
        keys.push_back({ChatKey::kCharacter, static_cast<unsigned char>(board[0]), utf8_});
      }
      utf8_.clear();
      continue;
    }
    if (c == kCtrlC) {
      keys.push_back({ChatKey::kEnd, 0, ""});
      return keys;
    }
    if (c == kEscape) {
      // A lone Esc ends; an arrow or function key arrives in one read and
      // is skipped whole.
      if (i + 1 >= n) {
        keys.push_back({ChatKey::kEnd, 0, ""});
        return keys;
      }
      i = SkipSequence(bytes, n, i);
      continue;
    }
    if (c == '\r' || c == '\n') {
      keys.push_back({ChatKey::kEnter, 0, ""});
    } else if (c == kDelete || c == kBackspace) {
      keys.push_back({ChatKey::kBackspace, 0, ""});
    } else if (c == '\t') {
      keys.push_back({ChatKey::kCharacter, ' ', " "});
    } else if (c >= 0x20 && c < 0x7F) {
      keys.push_back({ChatKey::kCharacter, c, std::string(1, static_cast<char>(c))});
    }
  }
  return keys;
}

ChatScreen::ChatScreen(int me, int other)
    : me_mark_(Mark(me)), other_mark_(Mark(other)), ring_mark_("via node " + std::to_string(me) + "'s ring: ") {}

std::string ChatScreen::Mark(int node) const { return "node " + std::to_string(node) + ": "; }

std::string ChatScreen::Type(const ChatKey& key) {
  switch (key.kind) {
    case ChatKey::kCharacter: {
      std::string sent;
      if (typed_.size() >= kLineWidth) {
        // The line is full: it ends here, for both sides.
        out_ += "\n";
        typed_.clear();
        input_drawn_ = false;
        sent += '\r';
      }
      if (!input_drawn_) DrawInput();
      typed_.push_back(key.shown);
      out_ += key.shown;
      return sent + static_cast<char>(key.board);
    }
    case ChatKey::kEnter:
      if (typed_.empty()) return "";
      if (!input_drawn_) DrawInput();
      out_ += "\n";
      typed_.clear();
      input_drawn_ = false;
      return "\r";
    case ChatKey::kBackspace:
      if (typed_.empty()) return "";
      typed_.pop_back();
      if (input_drawn_) out_ += "\b \b";
      return "\b";
    case ChatKey::kEnd:
      break;
  }
  return "";
}

void ChatScreen::Receive(unsigned char byte, int64_t now_ms, Source source) {
  // A line is marked with one source: what arrives from another goes on a
  // line of its own.
  if (source != remote_source_ && !remote_.empty()) ShowRemote();
  remote_source_ = source;
  const bool after_cr = after_cr_;
  after_cr_ = byte == '\r';
  if (byte == '\r' || (byte == '\n' && !after_cr)) {
    // The end of a line that was shown already, in part, adds no empty one.
    if (!remote_.empty() || !remote_shown_part_) ShowRemote();
    remote_shown_part_ = false;
    return;
  }
  if (byte == '\n') return;
  if (byte == kBackspace || byte == kDelete) {
    // Only what is not shown yet can be taken back.
    if (!remote_.empty()) remote_.pop_back();
    return;
  }
  if (byte == '\t') {
    remote_.push_back(" ");
  } else if (byte >= 0x20 && byte < 0x7F) {
    remote_.push_back(std::string(1, static_cast<char>(byte)));
  } else if (byte >= 0x80) {
    remote_.push_back(Cp437ToUtf8(byte));
  } else {
    return;  // other control characters could drive this terminal
  }
  remote_last_ms_ = now_ms;
  if (remote_.size() >= kLineWidth) {
    ShowRemote();
    remote_shown_part_ = true;
  }
}

void ChatScreen::Flush(int64_t now_ms, bool all) {
  if (remote_.empty() || (!all && now_ms - remote_last_ms_ < kIdleMilliseconds)) return;
  ShowRemote();
  remote_shown_part_ = true;
}

void ChatScreen::Notice(const std::string& text) { PrintLine("-- " + text); }

void ChatScreen::Finish() {
  Flush(0, true);
  if (input_drawn_ && typed_.empty()) {
    EraseInput();
  } else if (input_drawn_) {
    out_ += "\n";
  }
  input_drawn_ = false;
  finished_ = true;
}

std::string ChatScreen::TakeOutput() {
  if (!finished_ && !input_drawn_) DrawInput();
  std::string out;
  out.swap(out_);
  return out;
}

void ChatScreen::PrintLine(const std::string& line) {
  EraseInput();
  out_ += line + "\n";
}

void ChatScreen::ShowRemote() {
  const std::string& mark = remote_source_ == Source::kPartner ? other_mark_
                            : remote_source_ == Source::kRing  ? ring_mark_
                                                               : kEarlierMark;
  PrintLine(mark + Joined(remote_));
  remote_.clear();
}

void ChatScreen::EraseInput() {
  if (!input_drawn_) return;
  // Spaces over the mark and what is typed: every board character is one
  // column, and no terminal control beyond the carriage return is needed.
  out_ += "\r" + std::string(me_mark_.size() + typed_.size(), ' ') + "\r";
  input_drawn_ = false;
}

void ChatScreen::DrawInput() {
  out_ += me_mark_ + Joined(typed_);
  input_drawn_ = true;
}

}  // namespace zebcli
