// zeb chat NODE-DIR --node N --with M: a keyboard chat between two nodes
// through the rings of WHOSON.DAT.
//
// Convention: each node reads its own record's ring and writes into its
// partner's. So node N sends with putch(M, c) and receives with getch(N); the
// partner, run with --node M --with N, does the opposite. ChatStatus and
// NodeChattingWith are left as they are.
#include <deque>
#include <string>

#include "args.h"
#include "board.h"
#include "codepage.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace {

constexpr char kUsageLine[] = "zeb chat NODE-DIR --node N --with M";
constexpr char kHelp[] =
    "Usage: zeb chat NODE-DIR --node N --with M\n"
    "\n"
    "Chats from node N with node M through the board's MWORK\\WHOSON.DAT:\n"
    "what you type goes into node M's chat ring, and what arrives in node N's\n"
    "ring is shown as it comes (the other side runs 'zeb chat ... --node M\n"
    "--with N'). The keyboard is read key by key without echo; typed text is\n"
    "shown locally. Enter sends a carriage return, Backspace a backspace.\n"
    "Esc or Ctrl-C ends the chat; the terminal is restored however it ends.\n"
    "\n"
    "  --node N   this node's number (1 to 32767): its WHOSON.DAT record\n"
    "  --with M   the other node's number\n"
    "\n"
    "Both nodes need a record in WHOSON.DAT ('zeb init' makes one per node).\n"
    "Characters that do not fit the other node's full ring wait here and go\n"
    "as soon as it has room. Needs a terminal on standard input.\n";

// How often the ring and the keyboard are looked at.
constexpr int kPollMilliseconds = 20;

constexpr unsigned char kCtrlC = 3;
constexpr unsigned char kBackspace = 8;
constexpr unsigned char kEscape = 27;
constexpr unsigned char kDelete = 127;

// What this node's keyboard gives: bytes to send, text to show, an end.
class KeyReader {
 public:
  // Takes the bytes one read gave. Returns false when they end the chat.
  bool Take(const unsigned char* keys, int n, std::deque<unsigned char>* outgoing, std::string* echo) {
    for (int i = 0; i < n; ++i) {
      const unsigned char c = keys[i];
      if (!utf8_.empty() || c >= 0x80) {
        TakeUtf8(c, outgoing, echo);
        continue;
      }
      if (c == kCtrlC) return false;
      if (c == kEscape) {
        // A lone Esc ends; an escape sequence (an arrow or function key)
        // arrives in one read and is skipped whole.
        if (i + 1 >= n) return false;
        i = SkipSequence(keys, n, i);
        continue;
      }
      if (c == '\r' || c == '\n') {
        outgoing->push_back('\r');
        *echo += "\n";
      } else if (c == kDelete || c == kBackspace) {
        outgoing->push_back(kBackspace);
        *echo += "\b \b";
      } else if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
        outgoing->push_back(c);
        echo->push_back(static_cast<char>(c));
      }
    }
    return true;
  }

 private:
  // Collects one UTF-8 character and sends it in the board's code page;
  // characters the code page lacks are dropped.
  void TakeUtf8(unsigned char c, std::deque<unsigned char>* outgoing, std::string* echo) {
    utf8_.push_back(static_cast<char>(c));
    const unsigned char lead = static_cast<unsigned char>(utf8_[0]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (utf8_.size() < need) return;
    std::string board;
    if (zebcli::ToBoardText(utf8_, &board) && board.size() == 1) {
      outgoing->push_back(static_cast<unsigned char>(board[0]));
      *echo += utf8_;
    }
    utf8_.clear();
  }

  static int SkipSequence(const unsigned char* keys, int n, int i) {
    int j = i + 1;
    if (keys[j] == '[' || keys[j] == 'O') {
      for (++j; j < n; ++j) {
        if (keys[j] >= 0x40 && keys[j] <= 0x7E) break;
      }
    }
    return j;
  }

  std::string utf8_;
};

// What the other node sent, as text for this terminal.
class Display {
 public:
  void Add(int16_t c, std::string* out) {
    const bool after_cr = last_was_cr_;
    last_was_cr_ = c == '\r';
    if (c == '\r') {
      *out += "\n";
    } else if (c == '\n') {
      if (!after_cr) *out += "\n";
    } else if (c == kBackspace || c == kDelete) {
      *out += "\b \b";
    } else if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out->push_back(static_cast<char>(c));
    } else if (c >= 0x80) {
      *out += zebcli::Cp437ToUtf8(static_cast<unsigned char>(c));
    }
    // Other control characters could drive this terminal: dropped.
  }

 private:
  bool last_was_cr_ = false;
};

}  // namespace

namespace zebcli {

int RunChat(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {kUsageLine, kHelp, {{"node", true}, {"with", true}}, 1, 1}, &args); rc != kGoOn)
    return rc;
  const std::string* node_text = args.Value("node");
  const std::string* with_text = args.Value("with");
  if (node_text == nullptr || with_text == nullptr) {
    return Fail(kUsage,
                std::string("missing --") + (node_text == nullptr ? "node" : "with") + " (usage: " + kUsageLine + ")");
  }
  int64_t node = 0;
  int64_t partner = 0;
  if (!ParseInteger(*node_text, 1, 32767, &node)) {
    return Fail(kBadValue, "--node must be a node number from 1 to 32767, not '" + *node_text + "'");
  }
  if (!ParseInteger(*with_text, 1, 32767, &partner)) {
    return Fail(kBadValue, "--with must be a node number from 1 to 32767, not '" + *with_text + "'");
  }
  if (node == partner) return Fail(kBadValue, "--node and --with name the same node");
  if (!IsTerminal(TerminalStream::kIn))
    return Fail(kUsage, "chat reads the keyboard: standard input must be a terminal");

  BoardInfo board;
  if (int rc = OpenBoard(args.positional[0], &board); rc != kOk) return rc;
  if (ZebFileExist(JoinBoardPath(board.node1_dir, "MWORK\\WHOSON.DAT").c_str()) == 0) {
    return Fail(kNotFound, "the board has no MWORK\\WHOSON.DAT");
  }
  ZebWhoson_Dat.Open();
  const int32_t records = ZebWhoson_Dat.Length();
  for (int64_t n : {node, partner}) {
    if (n > records) {
      return Fail(kNotFound, "WHOSON.DAT has no record for node " + std::to_string(n) + " (it holds " +
                                 std::to_string(records) + ")");
    }
  }
  const auto me = static_cast<int16_t>(node);
  const auto other = static_cast<int16_t>(partner);

  RawKeyboard keyboard;
  if (!keyboard.Enter()) return Fail(kIoFailure, "cannot switch the terminal to single keys");
  WriteOut("Chat from node " + std::to_string(node) + " with node " + std::to_string(partner) +
           ". Esc or Ctrl-C ends.\n");

  KeyReader keys;
  Display display;
  std::deque<unsigned char> outgoing;
  bool going = true;
  while (going && !RawKeyboard::EndRequested()) {
    unsigned char buffer[256];
    const int n = keyboard.Read(buffer, sizeof buffer, kPollMilliseconds);
    std::string out;
    if (n < 0) {
      going = false;
    } else if (n > 0) {
      going = keys.Take(buffer, n, &outgoing, &out);
    }
    // Oldest first; a full ring keeps the rest waiting for the next round.
    while (!outgoing.empty() && ZebWhoson_Dat.putch(other, outgoing.front())) outgoing.pop_front();
    for (int taken = 0; taken < 1024 && ZebWhoson_Dat.kbhit(me) != 0; ++taken) {
      const int16_t c = ZebWhoson_Dat.getch(me);
      if (c < 0) break;
      display.Add(c, &out);
    }
    if (!out.empty()) WriteOut(out);
  }
  keyboard.Leave();
  std::string bye = "\nchat ended";
  if (!outgoing.empty()) bye += " (" + std::to_string(outgoing.size()) + " characters not delivered: node's ring full)";
  WriteOut(bye + "\n");
  ZebWhoson_Dat.Close();
  return kOk;
}

}  // namespace zebcli
