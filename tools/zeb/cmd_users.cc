// zeb users NODE-DIR [--json]: every record of USERS.DAT, in record order.
#include "args.h"
#include "board.h"
#include "codepage.h"
#include "documents.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "user_fields.h"
#include "zebapi.h"

namespace {

constexpr char kUsageLine[] = "zeb users NODE-DIR [--json]";
constexpr char kHelp[] =
    "Usage: zeb users NODE-DIR [--json]\n"
    "\n"
    "Lists every record of the board's USERS.DAT (node 1's MWORK directory),\n"
    "user 1 first: number, name, alias, security level, calls, last call and\n"
    "the flags LockedOut and MarkedForDeletion. Records with an empty name are\n"
    "listed too. Passwords are never shown.\n"
    "\n"
    "  --json   one JSON document: {\"users\": [USER, ...]}, each USER an object\n"
    "           with \"RecordNumber\" and the record's fields as 'zeb user --json'\n"
    "           gives them\n";

}  // namespace

namespace zebcli {

int RunUsers(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {kUsageLine, kHelp, {{"json", false}}, 1, 1}, &args); rc != kGoOn) return rc;
  OpenBoard(args.positional[0], BoardAccess::kRead);

  const bool json_output = args.Has("json");
  // The JSON document is written user by user: a whole board's users as
  // one JSON tree would take a few kilobytes each.
  std::string out = json_output ? "{\n  \"users\": [" : "";
  Table table{{"#", Table::kRight},     {"Name"},      {"Alias"}, {"Level", Table::kRight},
              {"Calls", Table::kRight}, {"Last call"}, {"Flags"}};
  bool any = false;
  ForEachUser("", [&](uint16_t user, const USERS_DAT& u) {
    if (json_output) {
      out += (any ? ",\n    " : "\n    ") + JsonText(UserJson(user, u), 2);
      any = true;
      return;
    }
    std::string flags;
    if (u.LockedOut()) flags += "locked";
    if (u.MarkedForDeletion()) flags += std::string(flags.empty() ? "" : ",") + "deleted";
    table.Row({std::to_string(user), BoardText(u.Name(), sizeof(USERSDATA::Name), true),
               BoardText(u.Alias(), sizeof(USERSDATA::Alias), true), std::to_string(u.SecurityLevel()),
               std::to_string(u.NumberOfCalls()),
               BoardText(u.DateAndTimeOfLastCall(), sizeof(USERSDATA::DateAndTimeOfLastCall), true), flags});
  });
  if (json_output) {
    out += any ? "\n  ]\n}\n" : "]\n}\n";
  } else {
    out = table.Render();
  }
  return WriteOut(out) ? kOk : Fail(kIoFailure, "cannot write the output");
}

}  // namespace zebcli
