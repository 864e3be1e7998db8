// The terminal side of `zeb chat`: what the keyboard gives, and the screen
// laid out line by line so that the two sides' characters never mix. What
// arrives in this node's ring is shown a whole line at a time above the
// line this node's user is typing (marked "node 1: "): marked with the
// other node ("node 2: ") where the chat knows that it sent it, else as
// what came through this node's ring ("via node 1's ring: "), and as
// "earlier: " for text that waited there from before the chat; notices
// ("-- node 2 joined the chat") get lines of their own.
//
// The ring carries characters, not lines, and no sender: a line is shown
// when it ends (a carriage return), when it reaches the width of a line,
// when nothing more of it came for a moment, or when what is known of its
// sender changes.
#ifndef ZEB_TOOLS_ZEB_CHAT_SCREEN_H_
#define ZEB_TOOLS_ZEB_CHAT_SCREEN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zebcli {

// One key of this node's user.
struct ChatKey {
  enum Kind { kCharacter, kEnter, kBackspace, kEnd };
  Kind kind;
  unsigned char board = 0;  // kCharacter: the character in the board's code page
  std::string shown;        // kCharacter: as UTF-8
};

// Turns the bytes the keyboard gives (UTF-8, raw keys) into keys: Esc alone
// or Ctrl-C ends; an escape sequence (an arrow or function key, which comes
// in one read) is skipped whole; Enter and Backspace are keys; characters
// the board's code page lacks and other control characters are dropped.
class ChatKeyboard {
 public:
  std::vector<ChatKey> Take(const unsigned char* bytes, int n);

 private:
  std::string utf8_;  // a character whose bytes came in two reads
};

class ChatScreen {
 public:
  // Characters per line of text after its mark; a longer line of either
  // side goes on on the next line.
  static constexpr std::size_t kLineWidth = 70;
  // A line of the other side that stops coming in for this long is shown.
  static constexpr int64_t kIdleMilliseconds = 1500;

  ChatScreen(int me, int other);

  // This node's user typed `key`; returns the bytes that go to the other
  // node (nothing for an Enter on an empty line or a backspace with nothing
  // typed; a line that reaches kLineWidth ends as with Enter, its carriage
  // return sent with it).
  std::string Type(const ChatKey& key);

  // Where a byte of the ring is known to come from.
  enum class Source {
    kPartner,  // the other node: nothing else could have put it there
    kRing,     // some program put it into this node's ring
    kEarlier,  // it waited there from before this chat began
  };

  // A byte from the ring at `now_ms` (a steady clock), from `source`.
  void Receive(unsigned char byte, int64_t now_ms, Source source);
  // Shows the other side's unfinished line when it has been idle long
  // enough, or at once with `all` (the chat ends, the earlier text is done).
  void Flush(int64_t now_ms, bool all = false);

  // A notice on a line of its own, "-- text".
  void Notice(const std::string& text);

  // The chat ends: the other side's unfinished line is shown, the line being
  // typed is left as it stands (or taken away when empty), and no further
  // output draws it again.
  void Finish();

  // What to write to the terminal since the last call.
  std::string TakeOutput();

 private:
  std::string Mark(int node) const;
  void PrintLine(const std::string& line);
  void ShowRemote();
  void EraseInput();
  void DrawInput();

  std::string me_mark_;
  std::string other_mark_;
  std::string ring_mark_;
  std::string out_;
  // The line being typed: shown as UTF-8, one entry per character.
  std::vector<std::string> typed_;
  bool input_drawn_ = false;
  // The other side's line not shown yet.
  std::vector<std::string> remote_;
  Source remote_source_ = Source::kRing;
  bool remote_shown_part_ = false;  // part of the line was shown (idle or full)
  int64_t remote_last_ms_ = 0;
  bool after_cr_ = false;
  bool finished_ = false;
};

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_CHAT_SCREEN_H_
