// The board as the server shows and changes it (board_views.h).
#include "board_views.h"

#include <set>

#include "codepage.h"
#include "documents.h"
#include "user_fields.h"
#include "zebapi.h"

namespace zebserve {

namespace {

using zebcli::Failure;

// The document `make` returns, or the failure it throws as zeb's refusal.
// A file that could be neither opened nor created meanwhile went to the
// server's error routine, which throws too (cmd_serve.cc).
template <typename Make>
Outcome Answer(Make make) {
  try {
    return Outcome::Of(make());
  } catch (const Failure& failure) {
    return Outcome::From(failure);
  }
}

// A field's value in a JSON object of changes, as zeb set's VALUE would
// give it; false for a value of another kind (an array, a fraction).
bool ValueText(const Json& value, std::string* text) {
  if (value.is_boolean()) {
    *text = value.get<bool>() ? "1" : "0";
  } else if (value.is_number_integer()) {
    *text = value.dump();
  } else if (value.is_string()) {
    *text = value.get<std::string>();
  } else {
    return false;
  }
  return true;
}

// Bytes of a chat ring as text for the page: code page 437 as UTF-8, a
// carriage return as a line end, a backspace kept (it takes the character
// before it back), other control characters left out as zeb chat leaves
// them off the terminal.
std::string ChatText(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      text += '\n';
    } else if (c == '\b') {
      text += '\b';
    } else if (c >= 0x20 && c != 0x7F) {
      text += zebcli::Cp437ToUtf8(c);
    }
  }
  return text;
}

// The chat works on the library's WHOSON.DAT object, which the who
// document opens and closes for its own reading: opened again as needed.
void OpenWhoson() {
  if (ZebWhoson_Dat.Whoson_Dat.OpenCloseFlag == 0) ZebWhoson_Dat.Open();
}

void RefuseWrites(bool read_only) {
  if (read_only) throw Failure(zebcli::kUsage, "the server serves the board for reading only (--read-only)");
}

}  // namespace

BoardViews::BoardViews(zebcli::BoardInfo board, int16_t node, bool read_only)
    : board_(std::move(board)), node_(node), read_only_(read_only) {}

BoardViews::~BoardViews() {
  std::lock_guard<std::mutex> hold(mutex_);
  EndChatHeld();
}

void BoardViews::SetChatSink(ChatSink sink) {
  std::lock_guard<std::mutex> hold(mutex_);
  chat_sink_ = std::move(sink);
}

Outcome BoardViews::Who() {
  std::lock_guard<std::mutex> hold(mutex_);
  return Answer([&] { return zebcli::WhoDocument(board_); });
}

Outcome BoardViews::Locks() {
  std::lock_guard<std::mutex> hold(mutex_);
  return Answer([] { return zebcli::LocksDocument(); });
}

Outcome BoardViews::Users(const std::string* search) {
  std::lock_guard<std::mutex> hold(mutex_);
  return Answer([&] { return zebcli::UsersDocument(search != nullptr ? *search : ""); });
}

Outcome BoardViews::User(const std::string& user) {
  std::lock_guard<std::mutex> hold(mutex_);
  return Answer([&] { return zebcli::UserDocument(user); });
}

Outcome BoardViews::Check() {
  std::lock_guard<std::mutex> hold(mutex_);
  return Answer([&] { return zebcli::CheckDocument(board_); });
}

Outcome BoardViews::Msgs(const std::string& conference, const std::string* to, const std::string* from) {
  std::lock_guard<std::mutex> hold(mutex_);
  return Answer([&] { return zebcli::MsgsDocument(board_, zebcli::MsgsQueryOf(conference, to, from)); });
}

Outcome BoardViews::Waiting(const std::string& user) {
  std::lock_guard<std::mutex> hold(mutex_);
  return Answer([&] { return zebcli::WaitingDocument(user); });
}

std::vector<uint64_t> BoardViews::BoardFileIdentities() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<uint64_t> identities(256);
  for (;;) {
    const int32_t n = ZebBoardFileIdentities(identities.data(), static_cast<int32_t>(identities.size()));
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) <= identities.size()) {
      identities.resize(static_cast<std::size_t>(n));
      return identities;
    }
    identities.resize(static_cast<std::size_t>(n) + 64);
  }
}

Outcome BoardViews::Fields() {
  Json fields = Json::array();
  for (const zebcli::UserField& field : zebcli::UserFields()) {
    if (field.set == nullptr) continue;
    const char* kind = field.kind == zebcli::FieldKind::kInt16   ? "int"
                       : field.kind == zebcli::FieldKind::kInt32 ? "long"
                       : field.kind == zebcli::FieldKind::kFlag  ? "flag"
                                                                 : "network";
    fields.push_back({{"name", field.name}, {"kind", kind}, {"min", field.min}, {"max", field.max}});
  }
  return Outcome::Of({{"fields", std::move(fields)}});
}

Outcome BoardViews::Edit(const std::string& user, const Json& fields) {
  return Answer([&] {
    if (!fields.is_object() || fields.empty()) {
      throw Failure(zebcli::kBadValue,
                    "give the fields to set as a JSON object, field name to value ({\"SecurityLevel\": 100})");
    }
    // Every field and value checked before the board is touched, as zeb set
    // checks its one.
    std::vector<zebcli::FieldChange> changes;
    std::set<const zebcli::UserField*> seen;
    for (const auto& [name, value] : fields.items()) {
      std::string text;
      if (!ValueText(value, &text)) {
        throw Failure(zebcli::kBadValue, "the value of " + name + " is neither a number, true/false nor text");
      }
      const zebcli::FieldChange change = zebcli::ParseFieldChange(name, text);
      if (!seen.insert(change.field).second) {
        throw Failure(zebcli::kBadValue, std::string(change.field->name) + " is given twice");
      }
      changes.push_back(change);
    }
    std::lock_guard<std::mutex> hold(mutex_);
    RefuseWrites(read_only_);
    const uint16_t number = zebcli::ResolveUser(user);
    zebcli::UpdateUser(number, user, [&](USERS_DAT& record) {
      for (const zebcli::FieldChange& change : changes) zebcli::Apply(change, record);
    });
    return zebcli::UserJson(number, ZebUsers_Dat);
  });
}

Outcome BoardViews::Chat(int16_t node, const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  return Answer([&] {
    RefuseWrites(read_only_);
    if (node_ < 1) {
      throw Failure(zebcli::kUsage, "the server has no node to chat from: " + board_.node_dir +
                                        " has no NODE.DAT with this node's number (start it with --node)");
    }
    if (node == node_) throw Failure(zebcli::kBadValue, "node " + std::to_string(node) + " is the server's own");
    if (ZebFileExist(zebcli::JoinBoardPath(board_.node1_dir, "MWORK\\WHOSON.DAT").c_str()) == 0) {
      throw Failure(zebcli::kNotFound, "the board has no MWORK\\WHOSON.DAT");
    }
    OpenWhoson();
    const int32_t records = ZebWhoson_Dat.Length();
    for (int16_t n : {node_, node}) {
      if (n > records) {
        throw Failure(zebcli::kNotFound, "WHOSON.DAT has no record for node " + std::to_string(n) + " (it holds " +
                                             zebcli::Counted(records, "record") + ")");
      }
    }
    if (chat_with_ != node) {
      EndChatHeld();
      // What waits in this node's ring was typed to it before this chat,
      // unless the other node is in the chat already and typing.
      const bool partner_in_chat = ZebWhoson_Dat.Read(node) && ZebWhoson_Dat.NodeChattingWith() == node_ &&
                                   ZebWhoson_Dat.ChatStatus() != 0;
      chat_with_ = node;
      chat_mark_ = std::make_unique<zebcli::ChatMark>(node_, node);
      TakeChatHeld(!partner_in_chat);
    }
    const int sent = zebcli::SendChatText(node_, node, text);
    if (chat_sink_) {
      std::string shown = text;
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
      chat_sink_({{"Node", node}, {"From", node_}, {"Text", shown + "\n"}, {"Earlier", false}});
    }
    return Json({{"Node", node}, {"Sent", sent}});
  });
}

void BoardViews::EndChat() {
  std::lock_guard<std::mutex> hold(mutex_);
  EndChatHeld();
}

std::optional<int16_t> BoardViews::ChattingWith() {
  std::lock_guard<std::mutex> hold(mutex_);
  return chat_with_;
}

void BoardViews::TakeChat() {
  std::lock_guard<std::mutex> hold(mutex_);
  try {
    TakeChatHeld(false);
  } catch (const Failure&) {
    // Nothing could be taken this time (the record stayed locked): the
    // characters wait in the ring for the next look.
  }
}

void BoardViews::TakeChatHeld(bool earlier) {
  if (!chat_with_) return;
  OpenWhoson();
  if (ZebWhoson_Dat.Whoson_Dat.OpenCloseFlag == 0) return;
  std::string bytes;
  for (int taken = 0; taken < 1024 && ZebWhoson_Dat.kbhit(node_) != 0; ++taken) {
    const int16_t c = ZebWhoson_Dat.getch(node_);
    if (c < 0) break;
    bytes += static_cast<char>(c);
  }
  const std::string text = ChatText(bytes);
  if (!text.empty() && chat_sink_) {
    chat_sink_({{"Node", *chat_with_}, {"From", *chat_with_}, {"Text", text}, {"Earlier", earlier}});
  }
}

void BoardViews::EndChatHeld() {
  if (chat_mark_ != nullptr) {
    try {
      OpenWhoson();
    } catch (const Failure&) {
      // The mark stays: the record cannot be reached to take it back.
    }
  }
  chat_mark_.reset();
  chat_with_.reset();
}

}  // namespace zebserve
