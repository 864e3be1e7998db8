// The zeb command's argument parser, usage lines and help (args.h).
#include "args.h"

namespace zebcli {

namespace {

// Usage lines may take the whole width of an 80-column terminal.
constexpr std::size_t kUsageColumns = 79;

// The words of `text`, split at blanks; with `glue_first`, the first two
// stay one word (an exit code and the first word of its meaning).
void AddWords(const std::string& text, bool glue_first, std::vector<std::string>* words) {
  // With glue_first, "3 not a board," becomes "3 not", "a" and "board,". Each single blank ends a
  // word, so two blanks in a row would yield an empty one.
  std::size_t start = 0;
  bool glued = !glue_first;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (!glued) {
      glued = true;
      // When the text has no second word, end + 1 may lie past its end; find then returns npos and
      // the whole text is the word.
      const std::size_t next = text.find(' ', end + 1);
      end = next == std::string::npos ? text.size() : next;
    }
    words->push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string CommandLine::UsageLine() const {
  std::string line = "zeb " + name;
  for (const std::string& p : positional) line += " " + p;
  for (const OptionDef& o : options) {
    const std::string option = std::string("--") + o.name + (o.value != nullptr ? std::string(" ") + o.value : "");
    line += o.required ? " " + option : " [" + option + "]";
  }
  return line;
}

std::string CommandLine::Help(const std::string& body) const {
  // Wrapped between the parts of the usage line, never inside "[--alias A]".
  std::vector<std::string> words = positional;
  for (const OptionDef& o : options) {
    const std::string option = std::string("--") + o.name + (o.value != nullptr ? std::string(" ") + o.value : "");
    words.push_back(o.required ? option : "[" + option + "]");
  }
  // The indent is one wider than the lead, so later lines start under the first word after the
  // name: 18 characters for "Usage: zeb adduser", hence 19 blanks.
  const std::string lead = "Usage: zeb " + name;
  return WrapWords(lead, words, kUsageColumns, std::string(lead.size() + 1, ' ')) + body;
}

Parsed ParseArgs(int argc, char** argv, const CommandLine& line, ParsedArgs* out) {
  *out = ParsedArgs();
  const std::string hint = " (usage: " + line.UsageLine() + ")";
  const auto refuse = [&hint](const std::string& what) { return Failure(kUsage, what + hint); };
  bool options_done = false;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Other single-dash words such as "-x" land here too, and are refused only if they make too
    // many arguments.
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
      // Only noted: parsing goes on, so an unknown option after --help is still refused.
      help = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    // Split at the first "=", so "--alias=A=B" has the value "A=B". "--alias=" has an empty value
    // and doesn't take the next word.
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
    if (def == nullptr) throw refuse("unknown option --" + name);
    if (def->value == nullptr) {
      if (has_value) throw refuse("option --" + name + " takes no value");
      out->flags.insert(name);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) throw refuse("option --" + name + " needs a value");
      // The next word is taken whatever it looks like, so a value may start with a dash, even
      // "--force" or "--".
      value = argv[++i];
    }
    if (out->values.count(name) != 0) throw refuse("option --" + name + " given twice");
    out->values[name] = value;
  }
  // Must come before the checks below, so that help needs neither positional arguments nor
  // required options.
  if (help) return Parsed::kHelp;
  const std::size_t count = line.positional.size();
  if (out->positional.size() < count) throw refuse("missing argument");
  // The index is valid because there are more than count; it names the first one too many.
  if (out->positional.size() > count) throw refuse("unexpected argument '" + out->positional[count] + "'");
  for (const OptionDef& o : line.options) {
    if (o.required && !out->Has(o.name)) throw refuse(std::string("missing --") + o.name);
  }
  return Parsed::kRun;
}

std::string WrapWords(const std::string& lead, const std::vector<std::string>& words, std::size_t columns,
                      const std::string& indent) {
  std::string text;
  std::string line = lead;
  for (const std::string& word : words) {
    // Only an empty lead gets here with a real word: the first word then starts the text without
    // blank or indent.
    if (line.empty()) {
      line = word;
    } else if (line.size() + 1 + word.size() > columns) {
      text += line + "\n";
      line = indent + word;
    } else {
      line += " " + word;
    }
  }
  return text + line + "\n";
}

std::string ExitCodesHelp(std::initializer_list<std::pair<ExitCode, const char*>> meanings) {
  std::vector<std::pair<ExitCode, const char*>> all(meanings);
  if (all.empty()) {
    for (const ExitCodeText& c : ExitCodes()) all.emplace_back(c.code, c.meaning);
  }
  std::vector<std::string> words;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The comma or full stop is added before the split, so it stays on the last word and can't
    // wrap alone.
    AddWords(std::to_string(all[i].first) + " " + all[i].second + (i + 1 < all.size() ? "," : "."), true, &words);
  }
  return WrapWords("Exit codes:", words, kHelpColumns);
}

}  // namespace zebcli
