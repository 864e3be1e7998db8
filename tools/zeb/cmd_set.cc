// zeb set NODE-DIR N|NAME FIELD VALUE: one numeric field or flag of a user,
// changed with the record held locked from its read to its write.
#include <string>
#include <vector>

#include "args.h"
#include "board.h"
#include "codepage.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "user_fields.h"
#include "values.h"
#include "zebapi.h"

namespace {

constexpr char kUsageLine[] = "zeb set NODE-DIR N|NAME FIELD VALUE [--force]";

// The fields that zeb set changes, from the table of the user record's
// fields, as a list after `lead` wrapped within the help's 74 columns.
// Network1 to Network16 are named as a range after the flags.
std::string SettableFields(zebcli::FieldKind kind, const std::string& lead) {
  using zebcli::FieldKind;
  std::vector<std::string> words;
  for (const zebcli::UserField& field : zebcli::UserFields()) {
    if (field.kind == kind && field.set != nullptr) words.push_back(std::string(field.name) + ",");
  }
  if (words.empty()) return "";
  if (kind == FieldKind::kFlag) {
    words.push_back("and Network1 to Network16");
  } else {
    words.back().pop_back();
  }
  constexpr std::size_t kColumns = 74;
  std::string text;
  std::string line = lead;
  for (const std::string& word : words) {
    if (line.size() + 1 + word.size() > kColumns) {
      text += line + "\n";
      line = "   ";
    }
    line += " " + word;
  }
  text += line + "\n";
  if (kind == FieldKind::kFlag) text += "    (the bits of NetworkFlags)\n";
  return text;
}

std::string Help() {
  using zebcli::FieldKind;
  return "Usage: zeb set NODE-DIR N|NAME FIELD VALUE [--force]\n"
         "\n"
         "Sets one field of a user's record in USERS.DAT. The record stays locked\n"
         "from its read to its write, so that no other node's change to it in\n"
         "between is lost; the write clears the record's spare flag bits and its\n"
         "reserved area, as every write of a user record does.\n"
         "\n"
         "FIELD is a field name of the user record (letter case ignored):\n" +
         SettableFields(FieldKind::kInt16, "  int fields (-32768 to 32767):") +
         SettableFields(FieldKind::kInt32, "  long fields (-2147483648 to 2147483647):") +
         SettableFields(FieldKind::kFlag, "  flags (0/1, off/on, no/yes, false/true):") +
         "VALUE is decimal (an optional sign, digits only) for numbers.\n"
         "Prints the field's old and new value.\n"
         "\n" +
         zebcli::kForceHelp;
}

}  // namespace

namespace zebcli {

int RunSet(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {kUsageLine, Help(), {{"force", false}}, 4, 4}, &args); rc != kGoOn) return rc;
  const std::string& field_name = args.positional[2];
  const std::string& value_text = args.positional[3];

  // Field and value first: a bad one must not even open the board.
  const UserField* field = FindUserField(field_name);
  if (field == nullptr && SameBoardName(field_name, "Password")) {
    // A value on the command line would show in the process list.
    return Fail(kBadValue,
                "zeb set does not set passwords: a new user's is asked for by 'zeb adduser ... --password-prompt' "
                "(without echo, never from the command line); an existing user's is changed with the board's own "
                "user editor");
  }
  if (field == nullptr) return Fail(kBadValue, "the user record has no field '" + field_name + "'");
  if (field->set == nullptr) {
    if (field->kind == FieldKind::kText) {
      return Fail(kBadValue, std::string(field->name) + " is a text field; zeb set changes numbers and flags");
    }
    if (field->kind == FieldKind::kNetworks) {
      return Fail(kBadValue, "set the bits of NetworkFlags one by one, as Network1 to Network16");
    }
    return Fail(kBadValue, std::string(field->name) + " cannot be set through zeb");
  }
  int64_t value = 0;
  if (field->kind == FieldKind::kFlag || field->kind == FieldKind::kNetwork) {
    bool on = false;
    if (!ParseFlagValue(value_text, &on)) {
      return Fail(kBadValue, "'" + value_text + "' is not a flag value for " + field->name + " (0 or 1, off or on)");
    }
    value = on ? 1 : 0;
  } else if (!ParseInteger(value_text, field->min, field->max, &value)) {
    return Fail(kBadValue, "'" + value_text + "' is not a value for " + field->name + " (a whole number from " +
                               std::to_string(field->min) + " to " + std::to_string(field->max) + ")");
  }

  OpenBoard(args.positional[0], WriteAccess(args.Has("force")));
  const uint16_t user = ResolveUser(args.positional[1]);

  DATAFILE<USERSDATA>& file = ZebUsers_Dat.Users_Dat;
  if (!file.LockRecord(user)) throw IoFailure("cannot lock user record " + std::to_string(user));
  if (!ZebUsers_Dat.Read(user)) {
    file.UnlockRecord(user);
    throw IoFailure("cannot read user record " + std::to_string(user));
  }
  // Found by name before the lock: the record must still be that user's.
  try {
    CheckStillResolved(args.positional[1], user);
  } catch (const Failure&) {
    file.UnlockRecord(user);
    throw;
  }
  const std::string before = FieldForTerminal(*field, ZebUsers_Dat);
  field->set(ZebUsers_Dat, value);
  const std::string after = FieldForTerminal(*field, ZebUsers_Dat);
  const bool written = ZebUsers_Dat.Write(user);
  file.UnlockRecord(user);
  if (!written) throw IoFailure("cannot write user record " + std::to_string(user));

  const std::string name = BoardText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name), true);
  WriteOut("user " + std::to_string(user) + " (" + name + "): " + field->name + " " + before + " -> " + after + "\n");
  return kOk;
}

}  // namespace zebcli
