// zeb chat: a keyboard chat between two nodes through the rings of
// WHOSON.DAT, shown line by line (chat_screen.h).
//
// Convention: each node reads its own record's ring and writes into its
// partner's. So node N sends with putch(M, c) and receives with getch(N); the
// partner, run with --node M --with N, does the opposite. While it chats, a
// node's record says so: NodeChattingWith names the partner and ChatStatus
// is not 0 (1 when it was 0); both go back to what they were when the chat
// ends. A partner whose record says it chats with this node is in the chat;
// the record's Name says who is on the node.
#include <chrono>
#include <deque>
#include <string>

#include "args.h"
#include "board.h"
#include "chat_screen.h"
#include "chat_session.h"
#include "codepage.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "values.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// How often the ring and the keyboard are looked at, and the other node's
// record.
constexpr int kPollMilliseconds = 20;
constexpr int64_t kPartnerMilliseconds = 500;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a node's WHOSON.DAT record says of it.
struct NodeState {
  bool read = false;
  std::string name;  // who is on the node, as UTF-8 for the terminal ("" for nobody)
  bool chats_with_us = false;
};

NodeState ReadNode(int16_t node, int16_t us) {
  NodeState state;
  WHOSON_DAT& whoson = ZebWhoson_Dat;
  if (!whoson.Read(node)) return state;
  state.read = true;
  state.name = BoardText(whoson.Name(), sizeof(WHOSONDATA::Name), true);
  state.chats_with_us = whoson.NodeChattingWith() == us && whoson.ChatStatus() != 0;
  return state;
}

// Whether no node but `me` and `other` can be putting characters into this
// node's ring: every other node's record has nobody on it (no Name) and
// says it chats with nobody. Programs of the board write into a ring for
// a caller on their node (a door) or in a chat, so a ring that only the
// partner can be writing into proves the sender; the ring itself carries
// none.
bool OnlyPartnerCanWrite(int16_t me, int16_t other, int32_t records) {
  WHOSON_DAT& whoson = ZebWhoson_Dat;
  for (int32_t k = 1; k <= records; ++k) {
    if (k == me || k == other) continue;
    if (!whoson.Read(k)) return false;
    if (whoson.Name()[0] != '\0' || whoson.ChatStatus() != 0 || whoson.NodeChattingWith() == me) return false;
  }
  return true;
}

std::string Named(int node, const NodeState& state) {
  return "node " + std::to_string(node) + (state.name.empty() ? "" : " (" + state.name + ")");
}

std::string Help() {
  return "\n"
         "Chats from node N with node M through the board's MWORK\\WHOSON.DAT:\n"
         "what you type goes into node M's chat ring, and what arrives in node N's\n"
         "ring is shown (the other side runs 'zeb chat ... --node M --with N').\n"
         "The screen goes line by line: what arrives in node N's ring appears a\n"
         "line at a time above the line you type (marked 'node N: '), marked\n"
         "'node M: ' while node M is in the chat and no other node has a caller\n"
         "or chats (the ring carries no sender, so only then is it known to be\n"
         "node M's), else 'via node N's ring: '; text that waited there from\n"
         "before the chat is marked 'earlier: '. Notices say whether node M is in\n"
         "the chat, and when it joins or leaves. Enter ends a line, Backspace\n"
         "takes a character back, and a line of 70 characters ends by itself. Esc\n"
         "or Ctrl-C ends the chat; the terminal is restored however it ends.\n"
         "\n"
         "  --node N   this node's number (1 to 32767): its WHOSON.DAT record;\n"
         "             by default the NodeNumber of NODE-DIR's NODE.DAT\n"
         "  --with M   the other node's number\n"
         "  --force    chat even when NODE-DIR's SYSDAT2.DAT names a node 1\n"
         "             outside its board (a copied board still names the\n"
         "             original's node 1; zeb check reports it)\n"
         "\n"
         "While it chats, this node's WHOSON.DAT record names node M in\n"
         "NodeChattingWith and has a ChatStatus other than 0; both are put back\n"
         "afterwards. Both nodes need a record in WHOSON.DAT ('zeb init' makes one\n"
         "per node). Characters that do not fit the other node's full ring wait\n"
         "here and go as soon as it has room. Needs a terminal on standard input.\n";
}

// A wait met while chatting (another program holding a ring's record) is a
// notice of the screen, so that the lines stay whole. A wait that ends at
// its first retry, the partner's own brief hold of a ring, gets none.
class ChatWaitNotices {
 public:
  explicit ChatWaitNotices(ChatScreen* screen) { SetWaitNoticeSink(&Show, screen); }
  ~ChatWaitNotices() { SetWaitNoticeSink(nullptr, nullptr); }
  ChatWaitNotices(const ChatWaitNotices&) = delete;
  ChatWaitNotices& operator=(const ChatWaitNotices&) = delete;

 private:
  static void Show(const std::string& notice, int attempts, void* context) {
    if (attempts != 2) return;
    auto* screen = static_cast<ChatScreen*>(context);
    screen->Notice(notice);
    WriteScreen(screen->TakeOutput());
  }
};

// This node (0: by NODE.DAT) and the partner, from --node and --with.
struct ChatNodes {
  int64_t node = 0;
  int64_t partner = 0;
};

ChatNodes NodesOf(const ParsedArgs& args) {
  ChatNodes nodes;
  const std::string* node_text = args.Value("node");
  const std::string* with_text = args.Value("with");
  if (node_text != nullptr && !ParseInteger(*node_text, 1, 32767, &nodes.node)) {
    throw Failure(kBadValue, "--node must be a node number from 1 to 32767, not '" + *node_text + "'");
  }
  if (!ParseInteger(*with_text, 1, 32767, &nodes.partner)) {
    throw Failure(kBadValue, "--with must be a node number from 1 to 32767, not '" + *with_text + "'");
  }
  if (nodes.node == nodes.partner) throw Failure(kBadValue, "--node and --with name the same node");
  return nodes;
}

void Check(const ParsedArgs& args) {
  NodesOf(args);
  if (!IsTerminal(TerminalStream::kIn)) {
    throw Failure(kUsage, "chat reads the keyboard: standard input must be a terminal");
  }
}

int Run(const Invocation& invocation) {
  const ChatNodes nodes = NodesOf(invocation.args);
  int64_t node = nodes.node;
  const int64_t partner = nodes.partner;
  const BoardInfo& board = invocation.board;
  // This node's number, by default from its NODE.DAT (which an open would
  // create where it is missing).
  int node_dat_number = 0;
  if (ZebFileExist(JoinBoardPath(board.node_dir, "NODE.DAT").c_str()) != 0 && ZebNode_Dat.OpenReadClose()) {
    node_dat_number = ZebNode_Dat.NodeNumber();
  }
  if (node == 0) {
    if (node_dat_number < 1) {
      throw Failure(kUsage, "give --node: " + board.node_dir +
                                " has no NODE.DAT with this node's number (usage: " + invocation.usage_line + ")");
    }
    node = node_dat_number;
    if (node == partner) throw Failure(kBadValue, "--with names this node, node " + std::to_string(node));
  }
  if (ZebFileExist(JoinBoardPath(board.node1_dir, "MWORK\\WHOSON.DAT").c_str()) == 0) {
    throw Failure(kNotFound, "the board has no MWORK\\WHOSON.DAT");
  }
  ZebWhoson_Dat.Open();
  const int32_t records = ZebWhoson_Dat.Length();
  for (int64_t n : {node, partner}) {
    if (n > records) {
      throw Failure(kNotFound, "WHOSON.DAT has no record for node " + std::to_string(n) + " (it holds " +
                                   Counted(records, "record") + ")");
    }
  }
  const auto me = static_cast<int16_t>(node);
  const auto other = static_cast<int16_t>(partner);

  RawKeyboard keyboard;
  if (!keyboard.Enter()) throw Failure(kIoFailure, "cannot switch the terminal to single keys");
  const NodeState self = ReadNode(me, other);
  NodeState them = ReadNode(other, me);
  WriteOut("Chat from " + Named(me, self) + " with " + Named(other, them) + ". Esc or Ctrl-C ends.\n");

  ChatScreen screen(me, other);
  const ChatWaitNotices wait_notices(&screen);
  if (node_dat_number > 0 && node_dat_number != node) {
    screen.Notice(TerminalText(board.node_dir + "'s NODE.DAT says node " + std::to_string(node_dat_number) +
                               "; chatting as node " + std::to_string(node) + ", as --node says"));
  }
  // What waits in this node's ring from before: typed to it while nobody
  // read it, unless the other node is in the chat already and typing.
  if (!them.chats_with_us && ZebWhoson_Dat.kbhit(me) != 0) {
    screen.Notice("typed to node " + std::to_string(me) + " before this chat began:");
    for (int taken = 0; taken < 1024; ++taken) {
      const int16_t c = ZebWhoson_Dat.getch(me);
      if (c < 0) break;
      screen.Receive(static_cast<unsigned char>(c), NowMs(), ChatScreen::Source::kEarlier);
    }
    screen.Flush(NowMs(), true);
    screen.Notice("end of the earlier text");
  }
  const ChatMark mark(me, other);
  if (!mark.marked())
    screen.Notice("node " + std::to_string(me) + "'s WHOSON.DAT record could not be marked as chatting");
  if (!them.chats_with_us) {
    screen.Notice(Named(other, them) + " is not in the chat: what you type waits in its ring until it joins");
  }

  ChatKeyboard keys;
  std::deque<unsigned char> outgoing;
  bool going = true;
  int64_t partner_checked = NowMs();
  bool only_partner = OnlyPartnerCanWrite(me, other, records);
  while (going && !RawKeyboard::EndRequested()) {
    unsigned char buffer[256];
    const int n = keyboard.Read(buffer, sizeof buffer, kPollMilliseconds);
    if (n < 0) going = false;
    for (const ChatKey& key : keys.Take(buffer, n > 0 ? n : 0)) {
      if (key.kind == ChatKey::kEnd) {
        going = false;
        break;
      }
      for (char c : screen.Type(key)) outgoing.push_back(static_cast<unsigned char>(c));
    }
    // Oldest first; a full ring keeps the rest waiting for the next round.
    while (!outgoing.empty() && ZebWhoson_Dat.putch(other, outgoing.front())) outgoing.pop_front();
    const int64_t now = NowMs();
    const ChatScreen::Source source =
        them.chats_with_us && only_partner ? ChatScreen::Source::kPartner : ChatScreen::Source::kRing;
    for (int taken = 0; taken < 1024 && ZebWhoson_Dat.kbhit(me) != 0; ++taken) {
      const int16_t c = ZebWhoson_Dat.getch(me);
      if (c < 0) break;
      screen.Receive(static_cast<unsigned char>(c), now, source);
    }
    if (now - partner_checked >= kPartnerMilliseconds) {
      partner_checked = now;
      only_partner = OnlyPartnerCanWrite(me, other, records);
      const NodeState seen = ReadNode(other, me);
      if (seen.read && seen.chats_with_us != them.chats_with_us) {
        screen.Flush(now, true);
        screen.Notice(Named(other, seen) + (seen.chats_with_us ? " joined the chat" : " left the chat"));
      }
      if (seen.read) them = seen;
    }
    screen.Flush(now);
    const std::string out = screen.TakeOutput();
    if (!out.empty()) WriteScreen(out);
  }
  screen.Finish();
  WriteScreen(screen.TakeOutput());
  keyboard.Leave();
  std::string bye = "chat ended";
  if (!outgoing.empty()) {
    bye += " (" + Counted(static_cast<long long>(outgoing.size()), "character") + " not delivered: node " +
           std::to_string(other) + "'s ring is full)";
  }
  WriteOut(bye + "\n");
  return kOk;
}

}  // namespace

const SubcommandBody kChatBody{&Help, &Check, &Run};

}  // namespace zebcli
