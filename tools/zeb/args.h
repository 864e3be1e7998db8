// The zeb command's command line: options in the usual "--name VALUE" form,
// positional arguments, and the strict number and flag values that fields
// take. A bad command line is one error line and exit code kUsage.
#ifndef ZEB_TOOLS_ZEB_ARGS_H_
#define ZEB_TOOLS_ZEB_ARGS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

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

// Parses argv[1..] (argv[0] is the subcommand). Options are "--name",
// "--name VALUE" or "--name=VALUE"; "--help" and "-h" are always known;
// "--" ends the options. Checks the number of positional arguments. On a
// bad command line prints one error line and returns kUsage; for --help
// (when nothing before it was bad) prints the help and returns kOk;
// otherwise fills *out and returns kGoOn.
int ParseArgs(int argc, char** argv, const CommandLine& line, ParsedArgs* out);

// Strict decimal integers: an optional sign and digits, nothing else. False
// when the text is not one or lies outside [min, max].
bool ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t* value);

// 0/1, off/on, no/yes, false/true (any case).
bool ParseFlagValue(const std::string& text, bool* value);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_ARGS_H_
