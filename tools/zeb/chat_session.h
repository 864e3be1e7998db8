// What a chat between two nodes does to WHOSON.DAT, for `zeb chat` and the
// server's chat with a node: this node's record marked as chatting for as
// long as the chat lasts, and a typed line sent into the other node's ring.
//
// Convention: each node reads its own record's ring and writes into its
// partner's. While it chats, a node's record says so: NodeChattingWith
// names the partner and ChatStatus is not 0 (1 when it was 0); both go back
// to what they were when the chat ends.
#ifndef ZEB_TOOLS_ZEB_CHAT_SESSION_H_
#define ZEB_TOOLS_ZEB_CHAT_SESSION_H_

#include <cstdint>
#include <string>


namespace zebcli {

// This node's record says that it chats with the other one, for as long as
// the object lives; then the two fields go back to what they were, unless
// another program changed them meanwhile. Works on ZebWhoson_Dat, opened.
class ChatMark {
 public:
  ChatMark(int16_t me, int16_t other);
  ~ChatMark();
  ChatMark(const ChatMark&) = delete;
  ChatMark& operator=(const ChatMark&) = delete;

  // False when the record could not be read, locked or written.
  bool marked() const { return marked_; }

 private:
  int16_t Status() const { return status_ != 0 ? status_ : 1; }

  int16_t me_;
  int16_t other_;
  int16_t status_ = 0;
  int16_t with_ = 0;
  bool marked_ = false;
};

// Sends `text` (UTF-8) as node `me`'s user typing it and pressing Enter in
// `zeb chat` would: into node `to`'s ring, in code page 437, each line of
// 70 characters ended by a carriage return, the last one too; a line end
// ("\n", "\r\n") in the text is Enter. All of it goes into the ring at once,
// with the record held locked from the check of its room to its write, or
// nothing does. ZebWhoson_Dat must be open. Returns the number of
// characters put into the ring. Throws Failure: kBadValue for an empty
// text, a control character or a character the code page lacks; kNotFound
// when WHOSON.DAT has no record for the node; kConflict when its ring has
// no room for the whole text (nothing is sent: try again once the node has
// read some); kIoFailure when the record stays locked or cannot be read or
// written.
int SendChatText(int16_t me, int16_t to, const std::string& text);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_CHAT_SESSION_H_
