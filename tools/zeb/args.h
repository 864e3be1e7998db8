// The zeb command's command line: options in the usual "--name VALUE" form,
// positional arguments (values.h reads the numbers and flags among them). A
// bad command line is one error line and exit code kUsage.
#ifndef ZEB_TOOLS_ZEB_ARGS_H_
#define ZEB_TOOLS_ZEB_ARGS_H_

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board.h"

namespace zebcli {

struct OptionDef {
  const char* name;  // without the leading "--"
  bool takes_value;
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // options with a value
  std::set<std::string> flags;                // options without one

  bool Has(const std::string& name) const { return flags.count(name) != 0 || values.count(name) != 0; }
  const std::string* Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// What a subcommand takes on its command line.
struct CommandLine {
  const char* usage_line;  // quoted in every error line
  std::string help;        // printed for --help or -h
  std::vector<OptionDef> options;
  std::size_t min_positional;
  std::size_t max_positional;
};

// ParseArgs's result when the subcommand goes on with what was parsed.
constexpr int kGoOn = -1;

// How a subcommand that writes opens the board: kWriteForced when its
// --force was given, else kWrite.
inline BoardAccess WriteAccess(bool force) { return force ? BoardAccess::kWriteForced : BoardAccess::kWrite; }

// The --force option in the help of the subcommands that open a board with
// kWriteForced (the option's name in a column 10 wide).
inline constexpr char kForceHelp[] =
    "  --force   change the board even when NODE-DIR's SYSDAT2.DAT names a\n"
    "            node 1 outside its board (a copied board still names the\n"
    "            original's node 1, whose files would change; zeb check\n"
    "            reports it)\n";

// Parses argv[1..] (argv[0] is the subcommand). Options are "--name",
// "--name VALUE" or "--name=VALUE"; "--help" and "-h" are always known;
// "--" ends the options. Checks the number of positional arguments. On a
// bad command line prints one error line and returns kUsage; for --help
// (when nothing before it was bad) prints the help and returns kOk;
// otherwise fills *out and returns kGoOn.
int ParseArgs(int argc, char** argv, const CommandLine& line, ParsedArgs* out);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_ARGS_H_
