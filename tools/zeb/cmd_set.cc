// zeb set: one numeric field or flag of a user, changed with the record held
// locked from its read to its write.
#include <string>
#include <vector>

#include "args.h"
#include "codepage.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "user_fields.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// The fields that zeb set changes, from the table of the user record's
// fields, as a list after `lead` wrapped within the help's columns.
// Network1 to Network16 are named as a range after the flags.
std::string SettableFields(FieldKind kind, const std::string& lead) {
  std::vector<std::string> words;
  for (const UserField& field : UserFields()) {
    if (field.kind == kind && field.set != nullptr) words.push_back(std::string(field.name) + ",");
  }
  if (words.empty()) return "";
  if (kind == FieldKind::kFlag) {
    words.push_back("and Network1 to Network16");
  } else {
    words.back().pop_back();
  }
  std::string text = WrapWords(lead, words, kHelpColumns, "    ");
  if (kind == FieldKind::kFlag) text += "    (the bits of NetworkFlags)\n";
  return text;
}

std::string Help() {
  return "\n"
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
         kForceHelp;
}

void Check(const ParsedArgs& args) { ParseFieldChange(args.positional[2], args.positional[3]); }

int Run(const Invocation& invocation) {
  const FieldChange change = ParseFieldChange(invocation.Arg(2), invocation.Arg(3));
  std::string before;
  std::string after;
  UpdateUser(
      invocation.user, invocation.Arg(1),
      [&](USERS_DAT& u) {
        before = FieldForTerminal(*change.field, u);
        Apply(change, u);
        after = FieldForTerminal(*change.field, u);
      },
      [&](const USERS_DAT& u) {
        return std::string(change.field->name) + " now reads " + FieldForTerminal(*change.field, u);
      });
  const std::string name = BoardText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name), true);
  WriteOut("user " + std::to_string(invocation.user) + " (" + name + "): " + change.field->name + " " + before +
           " -> " + after + "\n");
  return kOk;
}

}  // namespace

const SubcommandBody kSetBody{&Help, &Check, &Run};

}  // namespace zebcli
