// Changing fields of a user's record (user_edit.h).
#include "user_edit.h"

#include "args.h"
#include "codepage.h"
#include "errors.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// An operation that failed, followed by the wait that made it fail, if one
// did (as FailIo says it).
Refusal IoRefusal(const std::string& what) {
  // The wait text is taken once into a local because it serves twice: as the tail of the message
  // and as the lock_wait flag. With no wait, the message is `what` alone and lock_wait is false.
  const std::string waited = TakeWaitFailure();
  return {kIoFailure, waited.empty() ? what : what + ": " + waited, !waited.empty()};
}

}  // namespace

// Checks the name first, then whether the field has a setter, then the value against the table
// entry. *change is assigned only after the last check, so a refusal leaves it as it was.
Refusal ParseFieldChange(const std::string& name, const std::string& value_text, FieldChange* change) {
  const UserField* field = FindUserField(name);
  // Password is not in the field table, so the lookup gives null for it. This test must come
  // before the general unknown-field refusal, which would otherwise answer first.
  if (field == nullptr && SameBoardName(name, "Password")) {
    // A value on the command line would show in the process list.
    return {kBadValue,
            "zeb set does not set passwords: a new user's is asked for by 'zeb adduser ... --password-prompt' "
            "(without echo, never from the command line); an existing user's is changed with the board's own "
            "user editor"};
  }
  if (field == nullptr) return {kBadValue, "the user record has no field '" + name + "'"};
  if (field->set == nullptr) {
    if (field->kind == FieldKind::kText) {
      return {kBadValue, std::string(field->name) + " is a text field; zeb set changes numbers and flags"};
    }
    if (field->kind == FieldKind::kNetworks) {
      return {kBadValue, "set the bits of NetworkFlags one by one, as Network1 to Network16"};
    }
    return {kBadValue, std::string(field->name) + " cannot be set through zeb"};
  }
  int64_t value = 0;
  if (field->kind == FieldKind::kFlag || field->kind == FieldKind::kNetwork) {
    bool on = false;
    if (!ParseFlagValue(value_text, &on)) {
      return {kBadValue, "'" + value_text + "' is not a flag value for " + field->name + " (0 or 1, off or on)"};
    }
    value = on ? 1 : 0;
  } else if (!ParseInteger(value_text, field->min, field->max, &value)) {
    return {kBadValue, "'" + value_text + "' is not a value for " + field->name + " (a whole number from " +
                           std::to_string(field->min) + " to " + std::to_string(field->max) + ")"};
  }
  *change = {field, value};
  return {};
}

// Needs a non-null field with a non-null setter in each change, as ParseFieldChange gives them,
// since the loop calls set unchecked.
Refusal EditUser(uint16_t user, const std::vector<FieldChange>& changes, const std::function<Refusal()>& still_same,
                 std::vector<FieldEdit>* edits) {
  edits->clear();
  DATAFILE<USERSDATA>& file = ZebUsers_Dat.Users_Dat;
  if (!file.LockRecord(user)) return IoRefusal("cannot lock user record " + std::to_string(user));
  // Read again under the lock, so that the write puts back current values for the fields that are
  // not changed.
  if (!ZebUsers_Dat.Read(user)) {
    file.UnlockRecord(user);
    return IoRefusal("cannot read user record " + std::to_string(user));
  }
  if (still_same) {
    if (Refusal refusal = still_same(); !refusal.ok()) {
      file.UnlockRecord(user);
      return refusal;
    }
  }
  for (const FieldChange& change : changes) {
    // Before and after are taken around each set, so two changes of one field chain: 10 to 20,
    // then 20 to 30.
    FieldEdit edit{change.field, FieldForTerminal(*change.field, ZebUsers_Dat), ""};
    change.field->set(ZebUsers_Dat, change.value);
    edit.after = FieldForTerminal(*change.field, ZebUsers_Dat);
    edits->push_back(std::move(edit));
  }
  const bool written = ZebUsers_Dat.Write(user);
  file.UnlockRecord(user);
  if (!written) {
    // The edits describe changes that were not completed, so none are handed back.
    edits->clear();
    return IoRefusal("cannot write user record " + std::to_string(user));
  }
  return {};
}

}  // namespace zebcli
