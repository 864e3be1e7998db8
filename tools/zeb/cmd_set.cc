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
  const FieldChange change = ParseFieldChange(field_name, value_text);

  OpenBoard(args.positional[0], WriteAccess(args.Has("force")));
  const uint16_t user = ResolveUser(args.positional[1]);
  std::string before;
  std::string after;
  UpdateUser(user, args.positional[1], [&](USERS_DAT& u) {
    before = FieldForTerminal(*change.field, u);
    Apply(change, u);
    after = FieldForTerminal(*change.field, u);
  });

  const std::string name = BoardText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name), true);
  WriteOut("user " + std::to_string(user) + " (" + name + "): " + change.field->name + " " + before + " -> " + after +
           "\n");
  return kOk;
}

}  // namespace zebcli
