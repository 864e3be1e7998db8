// The board as the server shows and changes it: zeb's JSON documents (the
// same as `zeb SUBCOMMAND --json` prints), the writes of `zeb set` and
// `zeb chat`, and the server's chat with one node. The library serves one
// thread at a time, so every call here takes the board's lock (mutex())
// for its whole length; the event watcher (events.h) takes it too.
#ifndef ZEB_TOOLS_ZEB_SERVE_BOARD_VIEWS_H_
#define ZEB_TOOLS_ZEB_SERVE_BOARD_VIEWS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "chat_session.h"
#include "failure.h"
#include "output.h"

namespace zebserve {

using Json = zebcli::Json;

// A document, or zeb's refusal: its exit code, its one line and what lay
// behind it.
struct Outcome {
  int code = 0;  // zebcli::kOk: `document` holds the answer
  std::string message;
  zebcli::FailureCause cause = zebcli::FailureCause::kOther;
  Json document;

  bool ok() const { return code == 0; }
  static Outcome Of(Json document) { return {0, "", zebcli::FailureCause::kOther, std::move(document)}; }
  static Outcome From(const zebcli::Failure& failure) {
    return {failure.exit_code(), failure.what(), failure.cause(), nullptr};
  }
};

class BoardViews {
 public:
  // Where chat text goes as it is sent and as it arrives: one "chat" event
  // document, {"Node": M, "From": K, "Text": ..., "Earlier": BOOL}.
  using ChatSink = std::function<void(const Json& event)>;

  // The board of `board` (opened by zeb's OpenBoard: the library's
  // directories set, ZebInitialize run). `node`: this server's own node
  // number in chats (0: it has none, and chats are refused); `read_only`:
  // the board was opened for reading only, and every write is refused.
  BoardViews(zebcli::BoardInfo board, int16_t node, bool read_only);
  ~BoardViews();
  BoardViews(const BoardViews&) = delete;
  BoardViews& operator=(const BoardViews&) = delete;

  std::mutex& mutex() { return mutex_; }
  const zebcli::BoardInfo& board() const { return board_; }
  int16_t node() const { return node_; }
  bool read_only() const { return read_only_; }
  void SetChatSink(ChatSink sink);

  // The documents, as zeb's --json gives them.
  Outcome Who();
  Outcome Locks();
  Outcome Users(const std::string* search);  // search: in names and aliases, letter case ignored
  Outcome User(const std::string& user);     // a record number or a name or alias
  Outcome Check();
  Outcome Msgs(const std::string& conference, const std::string* to, const std::string* from);
  Outcome Waiting(const std::string& user);
  // The identities of the board's files, as ZebBoardFileIdentities gives
  // them (empty when the board cannot be listed).
  std::vector<uint64_t> BoardFileIdentities();

  // The fields zeb set changes: {"fields": [{"name": ..., "kind": "int"|
  // "long"|"flag"|"network", "min": ..., "max": ...}, ...]}.
  Outcome Fields();

  // As `zeb set` for every field of `fields` (a JSON object, field name to
  // value: a number, true/false, or text as zeb set takes it), all checked
  // before the board is touched and made in one locked write. The user
  // document after the write.
  Outcome Edit(const std::string& user, const Json& fields);

  // The sysop's line to `node` as zeb chat sends it, this server's node
  // marked as chatting with it (the chat begins with the first line and
  // goes on until EndChat; text that waited in this node's ring from
  // before is passed on as earlier text). {"Node": ..., "Sent": characters}.
  Outcome Chat(int16_t node, const std::string& text);
  // Ends the chat: this node's record no longer says it chats. Nothing
  // when there is none.
  void EndChat();
  // The node chatted with, if any.
  std::optional<int16_t> ChattingWith();
  // Takes what arrived in this node's ring for the chat and passes it to
  // the chat sink; called by the watcher when WHOSON.DAT changed.
  void TakeChat();

 private:
  // Both with the lock held.
  void TakeChatHeld(bool earlier);
  void EndChatHeld();

  zebcli::BoardInfo board_;
  int16_t node_;
  bool read_only_;
  std::mutex mutex_;
  ChatSink chat_sink_;
  std::optional<int16_t> chat_with_;
  std::unique_ptr<zebcli::ChatMark> chat_mark_;
};

}  // namespace zebserve

#endif  // ZEB_TOOLS_ZEB_SERVE_BOARD_VIEWS_H_
