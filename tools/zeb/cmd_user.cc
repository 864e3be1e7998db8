// zeb user: one user record, every field.
#include "args.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "user_fields.h"
#include "zebapi.h"

namespace zebcli {

namespace {

std::string Help() {
  return "\n"
         "Shows every field of one user's record in USERS.DAT. The user is given by\n"
         "record number (an argument of digits only) or by name or alias, looked up\n"
         "through USERS.IDX and then ALIAS.IDX (letter case of a to z ignored).\n"
         "The password is never shown.\n"
         "\n"
         "  --json   one JSON object: \"RecordNumber\", then the fields under their\n"
         "           names in the record (texts as strings, numbers as numbers,\n"
         "           the ten flags as booleans, NetworkFlags as the list of the\n"
         "           networks set); no \"Password\"\n";
}

int Run(const Invocation& invocation) {
  if (invocation.PrintedJson([&] { return UserJson(invocation.user, ZebUsers_Dat); })) return kOk;
  Table table{{"Field"}, {"Value"}};
  table.Row({"RecordNumber", std::to_string(invocation.user)});
  for (const UserField& field : UserFields()) {
    // Fields of this kind get no row of their own. The help of zeb set names Network1 to Network16
    // as the bits of NetworkFlags.
    if (field.kind == FieldKind::kNetwork) continue;
    table.Row({field.name, FieldForTerminal(field, ZebUsers_Dat)});
  }
  PrintOut(table.Render());
  return kOk;
}

}  // namespace

// The middle slot is the check of the arguments that other subcommands supply. There is none here,
// so nothing is tested before Run.
const SubcommandBody kUserBody{&Help, nullptr, &Run};

}  // namespace zebcli
