// The zeb command's argument parser (args.h).
#include "args.h"

#include "errors.h"
#include "output.h"
#include "terminal.h"

namespace zebcli {

int ParseArgs(int argc, char** argv, const CommandLine& line, ParsedArgs* out) {
  *out = ParsedArgs();
  const std::string hint = std::string(" (usage: ") + line.usage_line + ")";
  bool options_done = false;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg != "-h")) {
      // "-" alone and negative numbers ("-5") are positional arguments.
      out->positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      help = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    const std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& o : line.options) {
      if (name == o.name) def = &o;
    }
    if (def == nullptr) return Fail(kUsage, "unknown option --" + name + hint);
    if (!def->takes_value) {
      if (has_value) return Fail(kUsage, "option --" + name + " takes no value" + hint);
      out->flags.insert(name);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) return Fail(kUsage, "option --" + name + " needs a value" + hint);
      value = argv[++i];
    }
    if (out->values.count(name) != 0) return Fail(kUsage, "option --" + name + " given twice" + hint);
    out->values[name] = value;
  }
  if (help) {
    WriteOut(line.help);
    return kOk;
  }
  if (out->positional.size() < line.min_positional) return Fail(kUsage, "missing argument" + hint);
  if (out->positional.size() > line.max_positional) {
    return Fail(kUsage, "unexpected argument '" + out->positional[line.max_positional] + "'" + hint);
  }
  return kGoOn;
}

}  // namespace zebcli
