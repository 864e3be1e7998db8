// zeb user NODE-DIR N|NAME [--json]: one user record, every field.
#include "args.h"
#include "board.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "user_fields.h"
#include "zebapi.h"

namespace {

constexpr char kUsageLine[] = "zeb user NODE-DIR N|NAME [--json]";
constexpr char kHelp[] =
    "Usage: zeb user NODE-DIR N|NAME [--json]\n"
    "\n"
    "Shows every field of one user's record in USERS.DAT. The user is given by\n"
    "record number (an argument of digits only) or by name or alias, looked up\n"
    "through USERS.IDX and then ALIAS.IDX (letter case of a to z ignored).\n"
    "The password is never shown.\n"
    "\n"
    "  --json   one JSON object: \"RecordNumber\", then the fields under their\n"
    "           names in the record (texts as strings, numbers as numbers,\n"
    "           the ten flags as booleans, NetworkFlags as the list of the\n"
    "           networks set); no \"Password\"\n";

}  // namespace

namespace zebcli {

int RunUser(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {kUsageLine, kHelp, {{"json", false}}, 2, 2}, &args); rc != kGoOn) return rc;
  OpenBoard(args.positional[0], BoardAccess::kRead);
  const uint16_t user = ResolveUser(args.positional[1]);

  std::string out;
  if (args.Has("json")) {
    out = JsonText(UserJson(user, ZebUsers_Dat)) + "\n";
  } else {
    Table table{{"Field"}, {"Value"}};
    table.Row({"RecordNumber", std::to_string(user)});
    for (const UserField& field : UserFields()) {
      if (field.kind == FieldKind::kNetwork) continue;
      table.Row({field.name, FieldForTerminal(field, ZebUsers_Dat)});
    }
    out = table.Render();
  }
  return WriteOut(out) ? kOk : Fail(kIoFailure, "cannot write the output");
}

}  // namespace zebcli
