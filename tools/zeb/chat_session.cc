// What a chat does to WHOSON.DAT (chat_session.h).
#include "chat_session.h"

#include <algorithm>

#include "chat_screen.h"
#include "codepage.h"
#include "failure.h"
#include "output.h"
#include "zebapi.h"

namespace zebcli {

// Saves the record's two chat fields and then overwrites them, all under one lock. If the lock,
// the read or the write fails, marked_ stays false and the destructor leaves the record alone.
ChatMark::ChatMark(int16_t me, int16_t other) : me_(me), other_(other) {
  DATAFILE<WHOSONDATA>& file = ZebWhoson_Dat.Whoson_Dat;
  // Held from the read to the write: a character that arrives meanwhile
  // must not be undone by the rewrite of the record.
  if (!file.LockRecord(me_)) return;
  if (ZebWhoson_Dat.Read(me_)) {
    status_ = ZebWhoson_Dat.ChatStatus();
    with_ = ZebWhoson_Dat.NodeChattingWith();
    // Status() works from status_, so the old value has to be saved first: an old 0 is written as
    // 1, any other value is written back unchanged.
    ZebWhoson_Dat.ChatStatus(Status());
    ZebWhoson_Dat.NodeChattingWith(other_);
    marked_ = ZebWhoson_Dat.Write(me_);
  }
  file.UnlockRecord(me_);
}

ChatMark::~ChatMark() {
  if (!marked_) return;
  DATAFILE<WHOSONDATA>& file = ZebWhoson_Dat.Whoson_Dat;
  if (!file.LockRecord(me_)) return;
  // The record is read afresh, and the old values go back only while both fields still hold what
  // the constructor wrote; a change by another program to either one is kept.
  if (ZebWhoson_Dat.Read(me_) && ZebWhoson_Dat.ChatStatus() == Status() &&
      ZebWhoson_Dat.NodeChattingWith() == other_) {
    ZebWhoson_Dat.ChatStatus(status_);
    ZebWhoson_Dat.NodeChattingWith(with_);
    static_cast<void>(ZebWhoson_Dat.Write(me_));  // a record that stays marked says no more than that
  }
  file.UnlockRecord(me_);
}

namespace {

constexpr int32_t kRing = sizeof(WHOSONDATA::ChatBuffer);

}  // namespace

int SendChatText(int16_t me, int16_t to, const std::string& text) {
  // The keys zeb chat's keyboard would give for the text, checked first:
  // the keyboard drops what it cannot send, a program's text is refused.
  std::string typed;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Of a "\r\n" pair only the "\n" counts, so "a\r\nb" becomes "a\rb" with one Enter; a "\r" on
    // its own is an Enter too.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      typed += '\r';
    } else if (c < 0x20 || c == 0x7F) {
      throw Failure(kBadValue, "the text holds a control character (" + std::to_string(c) + ")");
    } else {
      typed += static_cast<char>(c);
    }
  }
  if (typed.empty()) throw Failure(kBadValue, "no text to send");
  std::string board;
  std::string lines = typed;
  // Line ends are taken out of this copy only; typed keeps them for the keyboard below.
  lines.erase(std::remove(lines.begin(), lines.end(), '\r'), lines.end());
  if (!ToBoardText(lines, &board)) {
    throw Failure(kBadValue, "the text is not UTF-8 or holds characters the board's code page does not have");
  }
  ChatKeyboard keyboard;
  const std::vector<ChatKey> keys =
      keyboard.Take(reinterpret_cast<const unsigned char*>(typed.data()), static_cast<int>(typed.size()));
  // Used only for the bytes Type returns, so that lines break as in zeb chat; its screen output is
  // never taken. 71 characters without a line end give 70, a carriage return, the last one and a
  // carriage return.
  ChatScreen screen(me, to);
  std::string bytes;
  for (const ChatKey& key : keys) bytes += screen.Type(key);
  if (keys.empty() || keys.back().kind != ChatKey::kEnter) bytes += screen.Type({ChatKey::kEnter, 0, ""});

  if (to > ZebWhoson_Dat.Length()) {
    throw Failure(kNotFound, "WHOSON.DAT has no record for node " + std::to_string(to) + " (it holds " +
                                 Counted(ZebWhoson_Dat.Length(), "record") + ")");
  }
  DATAFILE<WHOSONDATA>& file = ZebWhoson_Dat.Whoson_Dat;
  if (!file.LockRecord(to)) throw IoFailure("cannot lock node " + std::to_string(to) + "'s record of WHOSON.DAT");
  if (!ZebWhoson_Dat.Read(to)) {
    file.UnlockRecord(to);
    throw IoFailure("cannot read node " + std::to_string(to) + "'s record of WHOSON.DAT");
  }
  const WHOSONDATA& r = ZebWhoson_Dat.Whoson_Dat.Data;
  const bool damaged = r.Head < 0 || r.Head >= kRing || r.Tail < 0 || r.Tail >= kRing;
  // Adding kRing keeps the difference from going negative once Head has wrapped: Head 2 and Tail 5
  // give kRing - 3 waiting and room for 2. One place always stays free, because Head equal to Tail
  // means an empty ring.
  const int waiting = damaged ? 0 : (r.Head - r.Tail + kRing) % kRing;
  const int room = kRing - 1 - waiting;
  if (static_cast<int>(bytes.size()) > room) {
    file.UnlockRecord(to);
    throw Failure(kConflict, "node " + std::to_string(to) + "'s chat ring has room for " + Counted(room, "character") +
                                 ", the text needs " + std::to_string(bytes.size()) +
                                 ": nothing was sent (the node has not read what waits)");
  }
  const int16_t stored = ZebWhoson_Dat.puts(to, bytes.c_str());
  file.UnlockRecord(to);
  if (stored != static_cast<int16_t>(bytes.size())) {
    throw IoFailure("cannot write node " + std::to_string(to) + "'s record of WHOSON.DAT");
  }
  return stored;
}

}  // namespace zebcli
