// The table of the user record's fields (user_fields.h).
#include "user_fields.h"

#include <cstdint>

#include "codepage.h"
#include "failure.h"
#include "values.h"

namespace zebcli {

namespace {

// Describes the user record as one table of fields, each entry carrying the function pointers that
// read and set it, and builds the rest on that table. A name typed by the user is looked up there,
// the entry's kind and range decide how the value is checked, and the resulting change points back
// at the entry. The text and JSON output also go through the entries' getters, choosing the form
// by kind. The accessors for single networks are templates on the network number, because a plain
// function pointer in an entry has no room for a captured number.
template <int16_t N>
int64_t GetNetwork(const USERS_DAT& u) {
  return u.Network(N) != 0 ? 1 : 0;
}
// Any nonzero value sets the bit and zero clears it, so the record only ever gets 1 or 0 from
// here.
template <int16_t N>
void SetNetwork(USERS_DAT& u, int64_t v) {
  u.Network(N, static_cast<int16_t>(v != 0));
}

// Joins the two flag bytes with the first one low, which puts network n in bit n - 1. Bytes 0x05
// and 0x01 give 0x0105, that is networks 1, 3 and 9.
int64_t GetNetworks(const USERS_DAT& u) {
  return u.Users_Dat.Data.NetworkFlags[0] | (u.Users_Dat.Data.NetworkFlags[1] << 8);
}

// One UserField per field, from its accessors in the user class. Kept
// unformatted: a table reads better one entry shape to a line.
// clang-format off
#define ZEB_TEXT(Field)                                                          \
  UserField{#Field, FieldKind::kText, sizeof(USERSDATA::Field),                  \
            [](const USERS_DAT& u) -> const char* { return u.Field(); },         \
            nullptr, nullptr, 0, 0}
// A number: its kind, the type its setter takes, and its range.
#define ZEB_NUMBER(Field, kind, Type, min, max)                                  \
  UserField{#Field, kind, 0, nullptr,                                            \
            [](const USERS_DAT& u) -> int64_t { return u.Field(); },             \
            [](USERS_DAT& u, int64_t v) { u.Field(static_cast<Type>(v)); }, min, max}
// The range is that of the setter's type, so a value that passed ParseInteger with this min and
// max survives the cast in ZEB_NUMBER unchanged.
#define ZEB_INT16(Field) ZEB_NUMBER(Field, FieldKind::kInt16, int16_t, INT16_MIN, INT16_MAX)
#define ZEB_INT32(Field) ZEB_NUMBER(Field, FieldKind::kInt32, int32_t, INT32_MIN, INT32_MAX)
// The getter turns any nonzero stored value into 1, so a flag kept as -1 still reads as set.
#define ZEB_FLAGFIELD(Field)                                                     \
  UserField{#Field, FieldKind::kFlag, 0, nullptr,                                \
            [](const USERS_DAT& u) -> int64_t { return u.Field() != 0 ? 1 : 0; }, \
            [](USERS_DAT& u, int64_t v) { u.Field(static_cast<int16_t>(v != 0)); }, 0, 1}
// clang-format on
#define ZEB_NETWORK(N) \
  UserField { "Network" #N, FieldKind::kNetwork, 0, nullptr, &GetNetwork<N>, &SetNetwork<N>, 0, 1 }

}  // namespace

// The table is a local static, built on the first call and kept, const, until the program ends.
// Pointers to its entries therefore stay valid, which FindUserField and FieldChange rely on. The
// order here is also the order in which UserJson adds the fields.
const std::vector<UserField>& UserFields() {
  static const std::vector<UserField> fields = {
      ZEB_TEXT(Name),
      ZEB_TEXT(Alias),
      ZEB_TEXT(StreetAddress1),
      ZEB_TEXT(StreetAddress2),
      ZEB_TEXT(City),
      ZEB_TEXT(State),
      ZEB_TEXT(Country),
      ZEB_TEXT(ZipCode),
      ZEB_TEXT(PhoneNumber),
      ZEB_TEXT(Birthday),
      ZEB_TEXT(DateOfFirstCall),
      ZEB_TEXT(DateOfLastFileCheck),
      ZEB_TEXT(SubscriptionExpirationDate),
      ZEB_TEXT(DateAndTimeOfLastCall),
      ZEB_INT16(ExpertMode),
      ZEB_INT16(SecurityLevel),
      ZEB_INT16(NumberOfCalls),
      ZEB_INT16(TimeLeftForToday),
      ZEB_INT16(LastMessageConference),
      ZEB_INT16(LastFileArea),
      ZEB_INT16(DefaultProtocol),
      ZEB_INT16(NumberOfCallsToday),
      // The user class has no accessor for it: shown, not set.
      UserField{"QWKNetworkNode", FieldKind::kInt16, 0, nullptr,
                [](const USERS_DAT& u) -> int64_t { return u.Users_Dat.Data.QWKNetworkNode; }, nullptr, INT16_MIN,
                INT16_MAX},
      ZEB_INT16(DefaultEditor),
      ZEB_INT16(InitialChatStatus),
      ZEB_INT16(NumberOfFilesDownloadedToday),
      ZEB_INT16(ArchiveUsedInQWK),
      ZEB_INT32(NumberOfFilesUploaded),
      ZEB_INT32(NumberOfFilesDownloaded),
      ZEB_INT32(NumberOfKBytesUploaded),
      ZEB_INT32(NumberOfKBytesDownloaded),
      ZEB_INT32(NumberOfMessagesPosted),
      ZEB_INT32(NumberOfBytesDownloadedToday),
      UserField{"NetworkFlags", FieldKind::kNetworks, 0, nullptr, &GetNetworks, nullptr, 0, 0xFFFF},
      ZEB_FLAGFIELD(LockedOut),
      ZEB_FLAGFIELD(MarkedForDeletion),
      ZEB_FLAGFIELD(IncludeLOGON1InQWK),
      ZEB_FLAGFIELD(IncludeGOODBYEInQWK),
      ZEB_FLAGFIELD(IncludeBulletinsInQWK),
      ZEB_FLAGFIELD(IncludeNewFilesInQWK),
      ZEB_FLAGFIELD(IncludeNewsletterInQWK),
      ZEB_FLAGFIELD(CheckWaitingMessages),
      ZEB_FLAGFIELD(GoodbyeAfterUpload),
      ZEB_FLAGFIELD(AttachedFilesInQWK),
      ZEB_NETWORK(1),
      ZEB_NETWORK(2),
      ZEB_NETWORK(3),
      ZEB_NETWORK(4),
      ZEB_NETWORK(5),
      ZEB_NETWORK(6),
      ZEB_NETWORK(7),
      ZEB_NETWORK(8),
      ZEB_NETWORK(9),
      ZEB_NETWORK(10),
      ZEB_NETWORK(11),
      ZEB_NETWORK(12),
      ZEB_NETWORK(13),
      ZEB_NETWORK(14),
      ZEB_NETWORK(15),
      ZEB_NETWORK(16),
  };
  return fields;
}

#undef ZEB_TEXT
#undef ZEB_NUMBER
#undef ZEB_INT16
#undef ZEB_INT32
#undef ZEB_FLAGFIELD
#undef ZEB_NETWORK

// A linear search through the table. The pointer returned goes into the static table, so callers
// may keep it and must not free it.
const UserField* FindUserField(const std::string& name) {
  for (const UserField& f : UserFields()) {
    if (SameBoardName(f.name, name)) return &f;
  }
  return nullptr;
}

// Returns only when all checks have passed, so the field has a setter and Apply can call it
// without a test for null.
FieldChange ParseFieldChange(const std::string& field_name, const std::string& value_text) {
  const UserField* field = FindUserField(field_name);
  if (field == nullptr && SameBoardName(field_name, "Password")) {
    // A value on the command line would show in the process list.
    throw Failure(kBadValue,
                  "zeb set does not set passwords: a new user's is asked for by 'zeb adduser ... --password-prompt' "
                  "(without echo, never from the command line); an existing user's is changed with the board's own "
                  "user editor");
  }
  if (field == nullptr) throw Failure(kBadValue, "the user record has no field '" + field_name + "'");
  // A null setter marks an entry that is shown but not set; the kind only chooses which
  // explanation is given.
  if (field->set == nullptr) {
    if (field->kind == FieldKind::kText) {
      throw Failure(kBadValue, std::string(field->name) + " is a text field; zeb set changes numbers and flags");
    }
    if (field->kind == FieldKind::kNetworks) {
      throw Failure(kBadValue, "set the bits of NetworkFlags one by one, as Network1 to Network16");
    }
    throw Failure(kBadValue, std::string(field->name) + " cannot be set through zeb");
  }
  int64_t value = 0;
  // Flags and networks take words as well as digits, so they skip ParseInteger and become exactly
  // 1 or 0. Other kinds must be whole numbers in the entry's range: 32768 for an int16_t field is
  // refused, 32767 is taken.
  if (field->kind == FieldKind::kFlag || field->kind == FieldKind::kNetwork) {
    bool on = false;
    if (!ParseFlagValue(value_text, &on)) {
      throw Failure(kBadValue, "'" + value_text + "' is not a flag value for " + field->name + " (0 or 1, off or on)");
    }
    value = on ? 1 : 0;
  } else if (!ParseInteger(value_text, field->min, field->max, &value)) {
    throw Failure(kBadValue, "'" + value_text + "' is not a value for " + field->name + " (a whole number from " +
                                 std::to_string(field->min) + " to " + std::to_string(field->max) + ")");
  }
  return {field, value};
}

namespace {

// Gives the network numbers in rising order: bits 0x0105 become 1, 3, 9. Zero gives an empty list,
// and bits above the sixteenth are ignored.
std::vector<int> NetworksSet(int64_t bits) {
  std::vector<int> networks;
  for (int n = 1; n <= 16; ++n) {
    if ((bits >> (n - 1)) & 1) networks.push_back(n);
  }
  return networks;
}

}  // namespace

// Calls only the accessor that fits the kind: text entries have a null get and the others a null
// text, so a new kind must be put in the right case.
std::string FieldForTerminal(const UserField& field, const USERS_DAT& u) {
  switch (field.kind) {
    case FieldKind::kText:
      return BoardText(field.text(u), field.width, true);
    case FieldKind::kInt16:
    case FieldKind::kInt32:
      return std::to_string(field.get(u));
    case FieldKind::kFlag:
    case FieldKind::kNetwork:
      return field.get(u) != 0 ? "yes" : "no";
    case FieldKind::kNetworks: {
      std::string text;
      // The separator goes in front of each number but the first, so bits 0x0005 come out as "1,
      // 3" with no trailing comma.
      for (int n : NetworksSet(field.get(u))) text += (text.empty() ? "" : ", ") + std::to_string(n);
      return text.empty() ? "none" : text;
    }
  }
  // The cases above cover every FieldKind, and there is no default, so a compiler that checks enum
  // switches can point out a kind added later.
  return "";
}

// The record number comes from `n`, not from the record, so the caller must pass the number that
// `u` was read under.
Json UserJson(uint16_t n, const USERS_DAT& u) {
  Json json = Json::object();
  json["RecordNumber"] = n;
  for (const UserField& field : UserFields()) {
    switch (field.kind) {
      case FieldKind::kText:
        json[field.name] = BoardText(field.text(u), field.width, false);
        break;
      case FieldKind::kInt16:
      case FieldKind::kInt32:
        json[field.name] = field.get(u);
        break;
      case FieldKind::kFlag:
        // The comparison makes this a bool, so the JSON holds true or false rather than 1 or 0.
        json[field.name] = field.get(u) != 0;
        break;
      // Left out because the same bits already appear in the NetworkFlags list.
      case FieldKind::kNetwork:
        break;
      case FieldKind::kNetworks:
        json[field.name] = NetworksSet(field.get(u));
        break;
    }
  }
  return json;
}

}  // namespace zebcli
