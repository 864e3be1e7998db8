// The fields of the user record as the zeb command shows and sets them:
// one table of every field, read by `user`, `users`, `set` and `adduser`.
#ifndef ZEB_TOOLS_ZEB_USER_FIELDS_H_
#define ZEB_TOOLS_ZEB_USER_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output.h"
#include "zebapi.h"

namespace zebcli {

enum class FieldKind {
  kText,      // a text field
  kInt16,     // int
  kInt32,     // long
  kFlag,      // one of the ten named flags
  kNetwork,   // NetworkN: one bit of NetworkFlags (set only)
  kNetworks,  // NetworkFlags as the list of networks set (shown only)
};

struct UserField {
  const char* name;  // as in the record layout
  FieldKind kind;
  std::size_t width;  // text fields: the field's width
  // Text fields give the field, the others their value (kNetworks: the
  // bits of NetworkFlags, network n in bit n - 1).
  const char* (*text)(const USERS_DAT& u);
  int64_t (*get)(const USERS_DAT& u);
  void (*set)(USERS_DAT& u, int64_t value);  // null: zeb does not set it
  int64_t min;
  int64_t max;
};

// Every field of USERSDATA in record order except Password, which zeb never
// shows or sets, followed by Network1 to Network16 (the bits of
// NetworkFlags, which `zeb set` changes one by one).
const std::vector<UserField>& UserFields();

// The field of that name (letter case ignored), or null.
const UserField* FindUserField(const std::string& name);

// A change of one field as zeb set takes it: a field that zeb sets and a
// value within its range (flags and networks 0 or 1).
struct FieldChange {
  const UserField* field;
  int64_t value;
};

// FIELD and VALUE as zeb set takes them: the field's name, letter case
// ignored; a number in decimal, a flag as 0/1, off/on, no/yes, false/true.
// Throws Failure (kBadValue) with zeb set's line for a field that is not
// one or that zeb does not set (the password above all), and for a value
// that is not one or lies outside the field's range.
FieldChange ParseFieldChange(const std::string& field_name, const std::string& value_text);

// Sets the field in the record.
inline void Apply(const FieldChange& change, USERS_DAT& u) { change.field->set(u, change.value); }

// A field's value as shown in a table: text as UTF-8 with control
// characters as '?', flags as yes/no, networks as "1, 3".
std::string FieldForTerminal(const UserField& field, const USERS_DAT& u);

// User n as a JSON object: "RecordNumber", then every field of UserFields()
// but the NetworkN ones (numbers as numbers, flags as booleans,
// NetworkFlags as the list of networks set).
Json UserJson(uint16_t n, const USERS_DAT& u);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_USER_FIELDS_H_
