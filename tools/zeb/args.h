// The zeb command's command line: options in the usual "--name VALUE" form,
// positional arguments (values.h reads the numbers and flags among them),
// and the usage line and help that both are described by. A bad command
// line is one error line and exit code kUsage.
#ifndef ZEB_TOOLS_ZEB_ARGS_H_
#define ZEB_TOOLS_ZEB_ARGS_H_

#include <cstddef>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"

namespace zebcli {

struct OptionDef {
  const char* name;             // without the leading "--"
  const char* value = nullptr;  // the value's name in the usage line ("N"); null: the option takes none
  bool required = false;        // shown without brackets; a command line without it is refused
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

// What a subcommand takes on its command line: every positional argument
// (each one required) and every option.
struct CommandLine {
  std::string name;                     // "adduser"
  std::vector<std::string> positional;  // their names in the usage line: "NODE-DIR", "N|NAME"
  std::vector<OptionDef> options;

  // "zeb adduser NODE-DIR NAME [--alias A] ... [--force]": quoted in every
  // error line of the command line.
  std::string UsageLine() const;
  // "Usage: " and the usage line, wrapped within 79 columns under the
  // subcommand's name, then `body` (which starts with the empty line that
  // follows the usage).
  std::string Help(const std::string& body) const;
};

enum class Parsed {
  kRun,   // the command line is good: go on with what *out holds
  kHelp,  // --help or -h was given (and nothing before it was bad): print the help
};

// Parses argv[1..] (argv[0] is the subcommand). Options are "--name",
// "--name VALUE" or "--name=VALUE"; "--help" and "-h" are always known;
// "--" ends the options. Checks the number of positional arguments and the
// required options. Throws Failure (kUsage) for a bad command line, naming
// what is wrong and the usage line.
Parsed ParseArgs(int argc, char** argv, const CommandLine& line, ParsedArgs* out);

// `lead` followed by `words`, one blank between two, wrapped so that no line
// is longer than `columns` (a word longer than that stands alone); every
// line after the first starts with `indent`. Ends with a line end.
std::string WrapWords(const std::string& lead, const std::vector<std::string>& words, std::size_t columns,
                      const std::string& indent = "");

// The columns that the help's prose is kept within.
constexpr std::size_t kHelpColumns = 74;

// "Exit codes: 0 shown, 3 not a board, ...\n": what each code means for
// one subcommand, the numbers from failure.h, wrapped within kHelpColumns.
// Empty `meanings`: the meanings of ExitCodes().
std::string ExitCodesHelp(std::initializer_list<std::pair<ExitCode, const char*>> meanings = {});

// The --force option in the help of the subcommands that open a board with
// kWriteForced (the option's name in a column 10 wide).
inline constexpr char kForceHelp[] =
    "  --force   change the board even when NODE-DIR's SYSDAT2.DAT names a\n"
    "            node 1 outside its board (a copied board still names the\n"
    "            original's node 1, whose files would change; zeb check\n"
    "            reports it)\n";

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_ARGS_H_
