// zeb __complete WHAT: the words that the bash completion offers, one a line,
// taken from the tables the command itself runs on so that the completion
// cannot drift from it. Not a subcommand for people: it is left out of the
// usage. `subcommands`: the subcommands; `set-fields`: the fields that
// `zeb set` changes.
#include <string>
#include <vector>

#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "user_fields.h"

namespace zebcli {

int RunComplete(int argc, char** argv) {
  const std::string what = argc == 2 ? argv[1] : "";
  std::string words;
  if (what == "subcommands") {
    for (const Subcommand& s : Subcommands()) words += std::string(s.name) + "\n";
  } else if (what == "set-fields") {
    for (const UserField& field : UserFields()) {
      if (field.set != nullptr) words += std::string(field.name) + "\n";
    }
  } else {
    return Fail(kUsage, "usage: zeb __complete subcommands|set-fields");
  }
  WriteOut(words);
  return kOk;
}

}  // namespace zebcli
