// The board as the server shows and changes it (board_views.h).
#include "board_views.h"

#include <set>

#include "../codepage.h"
#include "../errors.h"
#include "documents.h"
#include "zebapi.h"

namespace zebserve {

namespace {

using zebcli::Refusal;

// What zeb's shared code says through Fail while the object lives, kept for
// the reply instead of going to standard error.
class CapturedFailure {
 public:
  CapturedFailure() { zebcli::SetFailSink(&Take, this); }
  ~CapturedFailure() { zebcli::SetFailSink(nullptr, nullptr); }
  CapturedFailure(const CapturedFailure&) = delete;
  CapturedFailure& operator=(const CapturedFailure&) = delete;

  Outcome Refused(int code) const {
    Outcome outcome = Outcome::Refused(code, message_, message_.find("stays locked") != std::string::npos);
    outcome.stale = message_.find("the index is stale") != std::string::npos;
    return outcome;
  }

 private:
  static void Take(int, const std::string& message, void* self) {
    auto* captured = static_cast<CapturedFailure*>(self);
    if (captured->message_.empty()) captured->message_ = message;
  }
  std::string message_;
};

Outcome FromRefusal(const Refusal& refusal) {
  return Outcome::Refused(refusal.code, refusal.message, refusal.lock_wait);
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

bool MatchesSearch(const Json& user, const std::string& folded_search) {
  for (const char* key : {"Name", "Alias"}) {
    const auto it = user.find(key);
    if (it == user.end() || !it->is_string()) continue;
    std::string value = it->get<std::string>();
    for (char& c : value) c = ZebUpperAscii(c);
    if (value.find(folded_search) != std::string::npos) return true;
  }
  return false;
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
  return ZebDocument(board_, "who", {});
}

Outcome BoardViews::Locks() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ZebDocument(board_, "locks", {});
}

Outcome BoardViews::Users(const std::string* search) {
  std::lock_guard<std::mutex> hold(mutex_);
  Outcome outcome = ZebDocument(board_, "users", {});
  if (search == nullptr || search->empty() || !outcome.refusal.ok()) return outcome;
  std::string folded = *search;
  for (char& c : folded) c = ZebUpperAscii(c);
  Json found = Json::array();
  for (const Json& user : outcome.document["users"]) {
    if (MatchesSearch(user, folded)) found.push_back(user);
  }
  outcome.document["users"] = std::move(found);
  return outcome;
}

Outcome BoardViews::User(const std::string& user) {
  std::lock_guard<std::mutex> hold(mutex_);
  return ZebDocument(board_, "user", {"--", user});
}

Outcome BoardViews::Check() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ZebDocument(board_, "check", {});
}

Outcome BoardViews::Msgs(const std::string& conference, const std::string* to, const std::string* from) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> args;
  if (to != nullptr) args.insert(args.end(), {"--to", *to});
  if (from != nullptr) args.insert(args.end(), {"--from", *from});
  args.insert(args.end(), {"--", conference});
  return ZebDocument(board_, "msgs", args);
}

Outcome BoardViews::Waiting(const std::string& user) {
  std::lock_guard<std::mutex> hold(mutex_);
  return ZebDocument(board_, "waiting", {"--", user});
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
  if (!fields.is_object() || fields.empty()) {
    return Outcome::Refused(zebcli::kBadValue,
                            "give the fields to set as a JSON object, field name to value ({\"SecurityLevel\": 100})");
  }
  // Every field and value checked before the board is touched, as zeb set
  // checks its one.
  std::vector<zebcli::FieldChange> changes;
  std::set<const zebcli::UserField*> seen;
  for (const auto& [name, value] : fields.items()) {
    std::string text;
    if (!ValueText(value, &text)) {
      return Outcome::Refused(zebcli::kBadValue, "the value of " + name + " is neither a number, true/false nor text");
    }
    zebcli::FieldChange change;
    if (Refusal refusal = zebcli::ParseFieldChange(name, text, &change); !refusal.ok()) return FromRefusal(refusal);
    if (!seen.insert(change.field).second) {
      return Outcome::Refused(zebcli::kBadValue, std::string(change.field->name) + " is given twice");
    }
    changes.push_back(change);
  }

  std::lock_guard<std::mutex> hold(mutex_);
  if (read_only_) return Outcome::Refused(zebcli::kUsage, "the server serves the board for reading only");
  CapturedFailure failure;
  uint16_t number = 0;
  if (int rc = zebcli::ResolveUser(user, &number); rc != zebcli::kOk) return failure.Refused(rc);
  const auto still_same = [&]() -> Refusal { return {zebcli::CheckStillResolved(user, number), ""}; };
  std::vector<zebcli::FieldEdit> edits;
  if (Refusal refusal = zebcli::EditUser(number, changes, still_same, &edits); !refusal.ok()) {
    return refusal.message.empty() ? failure.Refused(refusal.code) : FromRefusal(refusal);
  }
  return Outcome::Of(zebcli::UserJson(number, ZebUsers_Dat));
}

Outcome BoardViews::Chat(int16_t node, const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (read_only_) return Outcome::Refused(zebcli::kUsage, "the server serves the board for reading only");
  if (node_ < 1) {
    return Outcome::Refused(zebcli::kUsage, "the server has no node to chat from: " + board_.node_dir +
                                                " has no NODE.DAT with this node's number (start it with --node)");
  }
  if (node == node_) return Outcome::Refused(zebcli::kBadValue, "node " + std::to_string(node) + " is the server's own");
  if (ZebFileExist(zebcli::JoinBoardPath(board_.node1_dir, "MWORK\\WHOSON.DAT").c_str()) == 0) {
    return Outcome::Refused(zebcli::kNotFound, "the board has no MWORK\\WHOSON.DAT");
  }
  if (ZebWhoson_Dat.Whoson_Dat.OpenCloseFlag == 0) ZebWhoson_Dat.Open();
  const int32_t records = ZebWhoson_Dat.Length();
  for (int16_t n : {node_, node}) {
    if (n > records) {
      return Outcome::Refused(zebcli::kNotFound, "WHOSON.DAT has no record for node " + std::to_string(n) +
                                                     " (it holds " + zebcli::Counted(records, "record") + ")");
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
  int sent = 0;
  if (Refusal refusal = zebcli::SendChatText(node_, node, text, &sent); !refusal.ok()) return FromRefusal(refusal);
  if (chat_sink_) {
    std::string shown = text;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    chat_sink_({{"Node", node}, {"From", node_}, {"Text", shown + "\n"}, {"Earlier", false}});
  }
  return Outcome::Of({{"Node", node}, {"Sent", sent}});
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
  TakeChatHeld(false);
}

void BoardViews::TakeChatHeld(bool earlier) {
  if (!chat_with_ || ZebWhoson_Dat.Whoson_Dat.OpenCloseFlag == 0) return;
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
  chat_mark_.reset();
  chat_with_.reset();
}

}  // namespace zebserve
