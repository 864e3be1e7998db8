// zeb users: every record of USERS.DAT, in record order (those that a search
// text finds).
#include "args.h"
#include "codepage.h"
#include "documents.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "user_fields.h"
#include "zebapi.h"

namespace zebcli {

namespace {

std::string Help() {
  return "\n"
         "Lists every record of the board's USERS.DAT (node 1's MWORK directory),\n"
         "user 1 first: number, name, alias, security level, calls, last call and\n"
         "the flags LockedOut and MarkedForDeletion. Records with an empty name are\n"
         "listed too. Passwords are never shown.\n"
         "\n"
         "  --search TEXT   only the users whose name or alias holds TEXT (the\n"
         "                  letters a to z match A to Z)\n"
         "  --json          one JSON document: {\"users\": [USER, ...]}, each USER\n"
         "                  an object with \"RecordNumber\" and the record's fields\n"
         "                  as 'zeb user --json' gives them\n";
}

// Both forms are gathered in `out` and written by the one PrintOut at the end, so a failure thrown
// during the walk over the users leaves no half-printed list from here.
int Run(const Invocation& invocation) {
  const bool json_output = invocation.args.Has("json");
  // The JSON document is written user by user: a whole board's users as
  // one JSON tree would take a few kilobytes each.
  std::string out = json_output ? "{\n  \"users\": [" : "";
  Table table{{"#", Table::kRight},     {"Name"},      {"Alias"}, {"Level", Table::kRight},
              {"Calls", Table::kRight}, {"Last call"}, {"Flags"}};
  // Says whether a user has already been written to the JSON list. It picks the separator before
  // the next user and the form of the closing bracket.
  bool any = false;
  const std::string* search = invocation.args.Value("search");
  ForEachUser(search != nullptr ? *search : "", [&](uint16_t user, const USERS_DAT& u) {
    if (json_output) {
      // The comma goes in front of every user but the first, so the walk need not know which user
      // is last and no trailing comma can appear.
      out += (any ? ",\n    " : "\n    ") + JsonText(UserJson(user, u), 2);
      any = true;
      return;
    }
    std::string flags;
    if (u.LockedOut()) flags += "locked";
    // A record with both flags shows "locked,deleted", and one with the second alone shows
    // "deleted".
    if (u.MarkedForDeletion()) flags += std::string(flags.empty() ? "" : ",") + "deleted";
    // The field sizes bound the reads, so a text that fills its field with no NUL at the end stays
    // inside it.
    table.Row({std::to_string(user), BoardText(u.Name(), sizeof(USERSDATA::Name), true),
               BoardText(u.Alias(), sizeof(USERSDATA::Alias), true), std::to_string(u.SecurityLevel()),
               std::to_string(u.NumberOfCalls()),
               BoardText(u.DateAndTimeOfLastCall(), sizeof(USERSDATA::DateAndTimeOfLastCall), true), flags});
  });
  if (json_output) {
    // With no user found the bracket closes on the same line, giving "users": [], which is still a
    // valid document.
    out += any ? "\n  ]\n}\n" : "]\n}\n";
  } else {
    out = table.Render();
  }
  PrintOut(out);
  return kOk;
}

}  // namespace

const SubcommandBody kUsersBody{&Help, nullptr, &Run};

}  // namespace zebcli
