// Changing fields of a user's record as `zeb set` does, for zeb set and for
// the server's PATCH of a user: the checks of a field name and its value,
// then every change in one read-modify-write of the record, held locked
// from its read to its write. Nothing here prints: a refusal carries zeb's
// exit code and its one line, for the caller to say.
#ifndef ZEB_TOOLS_ZEB_USER_EDIT_H_
#define ZEB_TOOLS_ZEB_USER_EDIT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "user_fields.h"

namespace zebcli {

// Why something was not done: an exit code of errors.h (kOk: it was done)
// and zeb's one line for it, without the "zeb SUBCOMMAND: " in front ("" when
// the line has been said already). `lock_wait`: it failed because another
// program kept a record or file locked for the whole minute of retries.
struct Refusal {
  int code = 0;
  std::string message;
  bool lock_wait = false;

  bool ok() const { return code == 0; }
};

// A checked change of one field: a field zeb set changes, and a value within
// its range (flags and networks 0 or 1).
struct FieldChange {
  const UserField* field = nullptr;
  int64_t value = 0;
};

// The field named `name` (letter case ignored) with the value `value_text`,
// taken as zeb set takes its FIELD and VALUE: decimal numbers only, flag
// values 0/1, off/on, no/yes, false/true. A refusal (kBadValue) names what is
// wrong: an unknown field, Password (and how passwords are given instead),
// a text field, NetworkFlags as a whole, a field zeb does not set, a value
// that is not one for the field.
Refusal ParseFieldChange(const std::string& name, const std::string& value_text, FieldChange* change);

// What one change did, shown as zeb shows fields (FieldForTerminal).
struct FieldEdit {
  const UserField* field = nullptr;
  std::string before;
  std::string after;
};

// Makes `changes` in user `user`'s record of USERS.DAT through ZebUsers_Dat
// (the board opened for writing, the user known to exist), in one write:
// the record is locked, read again, checked by `still_same` (which may
// refuse, for instance when a user found by name is no longer that user),
// changed, written and unlocked. The write clears the record's spare flag
// bits and its reserved area, as every write of a user record does. On
// success ZebUsers_Dat holds the record as written and *edits the fields'
// values before and after; on a refusal nothing was written (a failed
// write may have left the record part written, as any failed write can).
Refusal EditUser(uint16_t user, const std::vector<FieldChange>& changes, const std::function<Refusal()>& still_same,
                 std::vector<FieldEdit>* edits);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_USER_EDIT_H_
