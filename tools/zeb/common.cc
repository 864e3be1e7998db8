/*
 * Gives the zeb commands their common ground: reading the command line, reporting errors,
 * converting board text, printing tables and JSON, opening a board and finding a user in it. A
 * command's data runs from ParseArgs through OpenBoard, which sets the library's directories and
 * loads the system records, to ResolveUser, which leaves the user's record in the global
 * ZebUsers_Dat. UserFields then describes that record as a table of getters and setters, which
 * FieldForTerminal and UserJson use for output. OpenBoard must succeed before users are looked up.
 * Failures go through Fail, whose return value is the exit code to pass up.
 */
#include "common.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "terminal.h"

namespace zebcli {

namespace {

// A static inside a function is created on first use, so the name can be set or read at any time,
// even while other static objects are still being set up.
std::string& CommandNameStorage() {
  static std::string name = "";
  return name;
}

// "Unable to open: PATH" from a record file that can be neither opened nor
// created (a directory that went away, no permission): the run cannot go on.
void ToolErrorRoutine(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  char buffer[1024];
  // A longer message is cut to 1023 characters and still ends in a NUL.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Fail(kIoFailure, buffer);
  // Ends the program from inside the library call, so the library does not go on with a file that
  // is not open. Objects on the stack are not destroyed on this way out.
  std::exit(kIoFailure);
}

// The delay routine that was in place before ours; null until InstallLibraryRoutines has stored
// it.
void (*g_library_delay)(unsigned) = nullptr;

// Another node holds a record or file we need: the library retries once a
// second. Say so once, on a terminal, so that a wait does not look like a hang.
void ToolDelayRoutine(unsigned milliseconds) {
  static bool said = false;
  // The flag is set only when the message is really printed; with stderr sent elsewhere the wait
  // stays silent.
  if (!said && IsTerminal(TerminalStream::kErr)) {
    said = true;
    std::fprintf(stderr, "zeb %s: waiting for a record or file another program holds...\n", CommandName().c_str());
  }
  // The real waiting is left to the saved routine. Without this call the library's retries would
  // follow each other with no pause.
  if (g_library_delay != nullptr) g_library_delay(milliseconds);
}

}  // namespace

void SetCommandName(const std::string& name) { CommandNameStorage() = name; }
// Empty until SetCommandName has been called; Fail then puts plain "zeb" before its message.
const std::string& CommandName() { return CommandNameStorage(); }

// Returns the code it was given, so that a caller can report and leave in one statement: return
// Fail(kUsage, ...).
int Fail(int code, const std::string& message) {
  // Output already buffered for stdout goes out first, so the error appears after it when both
  // streams lead to the same place.
  std::fflush(stdout);
  WriteText(TerminalStream::kErr,
            (CommandName().empty() ? std::string("zeb") : "zeb " + CommandName()) + ": " + message + "\n");
  return code;
}

void InstallLibraryRoutines() {
  ZebErrorRoutine = &ToolErrorRoutine;
  // Makes a second call harmless. Without the test, g_library_delay would be set to
  // ToolDelayRoutine itself, and the first wait would call itself without end.
  if (ZebDelayRoutine != &ToolDelayRoutine) {
    g_library_delay = ZebDelayRoutine;
    ZebDelayRoutine = &ToolDelayRoutine;
  }
}

// --- Command line --------------------------------------------------------------

int ParseArgs(int argc, char** argv, const std::vector<OptionDef>& options, std::size_t min_positional,
              std::size_t max_positional, const char* usage_line, ParsedArgs* out) {
  *out = ParsedArgs();
  // Appended to each usage error below, so that the message shows the right form of the command.
  const std::string hint = std::string(" (usage: ") + usage_line + ")";
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only "-h" and arguments that begin with two dashes count as options, so "-x" is a positional
    // argument too. The size test comes before arg[1] is looked at.
    if (options_done || arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg != "-h")) {
      // "-" alone and negative numbers ("-5") are positional arguments.
      out->positional.push_back(arg);
      continue;
    }
    // The first "--" is dropped and ends the options; what follows is positional, a second "--"
    // included.
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after a help request, so a wrong option elsewhere on the line is still
      // reported as an error.
      out->help = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool has_value = false;
    // Split at the first '=', so a value may contain more of them: "--name=a=b" gives the value
    // "a=b".
    const std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& o : options) {
      if (name == o.name) def = &o;
    }
    if (def == nullptr) return Fail(kUsage, "unknown option --" + name + hint);
    if (!def->takes_value) {
      if (has_value) return Fail(kUsage, "option --" + name + " takes no value" + hint);
      // A set, so a flag given twice counts once; an option with a value is refused the second
      // time, because one of the two values would be lost.
      out->flags.insert(name);
      continue;
    }
    // Without '=', the next argument is the value whatever it looks like, even if it begins with
    // dashes. "--name=" has a value, the empty one, and so does not get here.
    if (!has_value) {
      if (i + 1 >= argc) return Fail(kUsage, "option --" + name + " needs a value" + hint);
      value = argv[++i];
    }
    if (out->values.count(name) != 0) return Fail(kUsage, "option --" + name + " given twice" + hint);
    out->values[name] = value;
  }
  // Help skips the two counts below, so that asking for it does not require the positional
  // arguments.
  if (out->help) return kOk;
  if (out->positional.size() < min_positional) return Fail(kUsage, "missing argument" + hint);
  if (out->positional.size() > max_positional) {
    // The index max_positional is that of the first argument too many.
    return Fail(kUsage, "unexpected argument '" + out->positional[max_positional] + "'" + hint);
  }
  return kOk;
}

int PrintHelp(const char* text) {
  WriteOut(text);
  return kOk;
}

// Accepts one optional sign followed by decimal digits only, with no spaces. On failure *value is
// left as it was.
bool ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches both the empty text and a sign with nothing after it.
  if (i == text.size()) return false;
  // Far beyond any field's range, and far from overflowing 64 bits.
  constexpr int64_t kLimit = int64_t{1} << 40;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Tested after each digit. Since v is at most 2 to the power 40 before the next step, v * 10 +
    // 9 stays far within 64 bits, however many digits the text has.
    if (v > kLimit) return false;
  }
  // The sign is applied before the range test, so min and max are compared with the final value:
  // "-5" fails when min is 1.
  if (negative) v = -v;
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

bool ParseFlagValue(const std::string& text, bool* value) {
  std::string t;
  // Folds only A to Z, independent of the locale, so "Yes" and "ON" are accepted.
  for (char c : text) t.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (t == "1" || t == "on" || t == "yes" || t == "true") {
    *value = true;
    return true;
  }
  if (t == "0" || t == "off" || t == "no" || t == "false") {
    *value = false;
    return true;
  }
  // Any other word is refused and *value stays unchanged, so a caller can tell a typing error from
  // "off".
  return false;
}

// --- The board's character set ---------------------------------------------------

namespace {

// Code page 437, bytes 0x80 to 0xFF.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Writes one to three bytes by the size of the value: six bits go into each following byte, the
// rest into the first. There is no four-byte form because no value in the table reaches 0x10000.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The next code point of UTF-8 text at *i; false for an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
bool NextCodePoint(const std::string& s, std::size_t* i, uint32_t* cp) {
  // Bytes are taken as unsigned; with a signed char the comparisons and masks below would work on
  // negative numbers.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(*i);
  int extra;
  uint32_t value;
  uint32_t least;
  if (b0 < 0x80) {
    *cp = b0;
    ++*i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    // The first byte tells how many bytes follow and gives the top bits of the value; least is
    // kept for the overlong test at the end.
    extra = 1, value = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, value = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, value = b0 & 0x07, least = 0x10000;
  } else {
    // Reached by a byte that can only continue a sequence (0x80 to 0xBF) and by 0xF8 and above,
    // which start none.
    return false;
  }
  if (*i + static_cast<std::size_t>(extra) >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const unsigned char b = byte(*i + k);
    if ((b & 0xC0) != 0x80) return false;
    // Each following byte adds six bits. E2 96 88 starts with 2, becomes 0x96 after the second
    // byte and 0x2588 after the third.
    value = (value << 6) | (b & 0x3F);
  }
  // These values pass the byte pattern but are no characters: ED A0 80 gives the surrogate 0xD800,
  // and F4 90 80 80 gives 0x110000.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *i += static_cast<std::size_t>(extra) + 1;
  *cp = value;
  return true;
}

}  // namespace

std::string Cp437ToUtf8(unsigned char byte) {
  std::string out;
  // Below 0x80 the code page and Unicode agree as used here; above, the table has one entry per
  // byte, starting with 0x80 at index 0.
  AppendUtf8(byte < 0x80 ? byte : kCp437High[byte - 0x80], &out);
  return out;
}

std::string BoardText(const char* field, std::size_t width, bool for_terminal) {
  const std::size_t length = strnlen(field, width);
  std::string out;
  // A lower estimate only: a byte from 0x80 up becomes two or three bytes of UTF-8, and the string
  // grows as needed.
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(field[i]);
    // Callers that write JSON pass false and keep these bytes, since Json::Escape turns them into
    // escapes.
    if (for_terminal && (b < 0x20 || b == 0x7F)) {
      out.push_back('?');
    } else {
      out += Cp437ToUtf8(b);
    }
  }
  return out;
}

bool ToBoardText(const std::string& utf8, std::string* cp437) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    // Set by NextCodePoint whenever it succeeds, and not read otherwise.
    uint32_t cp;
    if (!NextCodePoint(utf8, &i, &cp)) return false;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    int found = -1;
    for (int k = 0; k < 128; ++k) {
      if (kCp437High[k] == cp) found = k;
    }
    // A valid character that the code page lacks makes the whole text fail; nothing is replaced or
    // left out silently.
    if (found < 0) return false;
    out.push_back(static_cast<char>(0x80 + found));
  }
  *cp437 = out;
  return true;
}

bool SameBoardName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Letters above 0x7F are not folded: in code page 437, bytes 0x82 and 0x90 are the small and
  // capital E with acute accent, and they count as different.
  const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// --- Output ------------------------------------------------------------------------

namespace {

// Columns are counted in characters: every board character is one column.
std::size_t DisplayWidth(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Counts the bytes that start a character and skips the continuation bytes, so a two-byte
    // letter adds one to the width.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// Columns are to be declared before the rows, because Row fits its cells to the headers that exist
// at that moment.
void Table::Column(const std::string& header, Align align) {
  headers_.push_back(header);
  aligns_.push_back(align);
}

void Table::Row(std::vector<std::string> cells) {
  // Missing cells become empty and surplus ones are dropped. Render relies on this: it uses a
  // cell's position as an index into the widths and alignments.
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

std::string Table::Render() const {
  std::vector<std::size_t> widths(headers_.size());
  // A column is at least as wide as its header; the rows can only widen it.
  for (std::size_t c = 0; c < headers_.size(); ++c) widths[c] = DisplayWidth(headers_[c]);
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  std::string out;
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // Cannot go below zero, since widths[c] is the largest width found in this column. A cell
      // "12" under the header "Waiting" gets 7 - 2 = 5 spaces.
      const std::size_t pad = widths[c] - DisplayWidth(cells[c]);
      if (c > 0) text += "  ";
      if (aligns_[c] == kRight) text.append(pad, ' ');
      text += cells[c];
      // Padding after the last cell is taken off again below, so lines do not end in spaces.
      if (aligns_[c] == kLeft) text.append(pad, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  };
  line(headers_);
  for (const auto& row : rows_) line(row);
  return out;
}

void Json::Newline() {
  out_->push_back('\n');
  // Two spaces for each level still open. Open pushes its level before the first member is
  // written, and Close pops before it calls this, so a closing bracket lines up with the line that
  // opened it.
  out_->append(stack_.size() * 2, ' ');
}

void Json::BeforeValue() {
  // A value after its key stays on the key's line and needs no comma, because Key has already done
  // that work for the pair. The mark holds for one value only.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    // The comma is written before the second and later members, so none is left before a closing
    // bracket. At the top level, with no open bracket, neither comma nor line break is written.
    if (stack_.back().count++ > 0) out_->push_back(',');
    Newline();
  }
}

void Json::Open(char bracket) {
  // Comes before the push, so that the new object or array is counted as a member of the level
  // around it.
  BeforeValue();
  out_->push_back(bracket);
  stack_.push_back(Level{bracket == '{', 0});
}

void Json::Close(char bracket) {
  // Read before the level is removed. An empty object or array closes on the same line, as {} or
  // []. There must be an open level here, so each End call needs its Begin.
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) Newline();
  out_->push_back(bracket);
}

Json& Json::BeginObject() {
  Open('{');
  return *this;
}
Json& Json::EndObject() {
  Close('}');
  return *this;
}
Json& Json::BeginArray() {
  Open('[');
  return *this;
}
Json& Json::EndArray() {
  Close(']');
  return *this;
}

// Takes the member's comma and line break, then marks that a value follows. Each key must be
// followed by one value: a scalar, an object or an array.
Json& Json::Key(std::string_view key) {
  BeforeValue();
  Escape(key, out_);
  out_->append(": ");
  after_key_ = true;
  return *this;
}

// The text must already be UTF-8, as BoardText returns it; bytes from 0x80 up are copied through
// unchanged.
Json& Json::String(std::string_view utf8) {
  BeforeValue();
  Escape(utf8, out_);
  return *this;
}

Json& Json::Int(int64_t value) {
  BeforeValue();
  out_->append(std::to_string(value));
  return *this;
}

Json& Json::Bool(bool value) {
  BeforeValue();
  out_->append(value ? "true" : "false");
  return *this;
}

Json& Json::Null() {
  BeforeValue();
  out_->append("null");
  return *this;
}

// Ends the document with a line break; call it after the outermost bracket is closed.
void Json::Finish() { out_->push_back('\n'); }

void Json::Escape(std::string_view text, std::string* out) {
  out->push_back('"');
  for (char ch : text) {
    // Without this conversion a byte from 0x80 up could be negative as a char, pass the test c <
    // 0x20 and be written as an escape.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Six characters and the NUL need seven bytes, so eight are enough.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out->append(buf);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

bool WriteOut(const std::string& text) { return WriteText(TerminalStream::kOut, text); }

// --- Paths and the board -----------------------------------------------------------

std::string JoinBoardPath(const std::string& directory, const char* name) {
  std::string path = directory;
  // A directory that already ends in a backslash gets no second one. An empty directory stands for
  // the root, so "MWORK" becomes "\MWORK".
  if (path.empty() || path.back() != '\\') path.push_back('\\');
  return path + name;
}

namespace {

bool Exists(const std::string& path) { return ZebFileExist(path.c_str()) != 0; }

void CopyDirectory(char (&target)[81], const std::string& directory) {
  // Clearing the whole field and copying at most 80 characters leaves a NUL at the end in any
  // case. OpenBoard refuses longer names beforehand, so nothing is cut there.
  std::memset(target, 0, sizeof target);
  std::memcpy(target, directory.data(), std::min(directory.size(), sizeof target - 1));
}

}  // namespace

int OpenBoard(const std::string& node_dir, BoardInfo* board) {
  // The library's directory fields hold 81 bytes, one of them for the NUL.
  constexpr std::size_t kMaxDirectory = 80;
  if (node_dir.size() > kMaxDirectory) {
    return Fail(kNoBoard, "the node directory is longer than 80 characters: " + node_dir);
  }
  // An empty name means the root directory, matching what JoinBoardPath makes of it.
  const std::string directory_itself = node_dir.empty() ? "\\" : node_dir;
  if (!Exists(directory_itself)) return Fail(kNoBoard, "no such node directory: " + node_dir);
  const std::string sysdat2 = JoinBoardPath(node_dir, "SYSDAT2.DAT");
  if (!Exists(sysdat2)) return Fail(kNoBoard, node_dir + " is not a node directory: it has no SYSDAT2.DAT");

  // Must come before the read below: OpenReadClose is given no path, and the library works from
  // this global directory. The existence tests above come first so that a mistyped directory gets
  // a clear message.
  CopyDirectory(ZebNodesMainDirectory, node_dir);
  if (!ZebSysDat2_Dat.OpenReadClose()) return Fail(kNoBoard, sysdat2 + " has no record 1");
  const char* link = ZebSysDat2_Dat.Node1sMainDirectory();
  // The field need not end in a NUL, so the length is limited to its size. The text is copied into
  // a string of its own, which the checks and messages below use.
  const std::string node1(link, strnlen(link, sizeof ZebSysDat2_Dat.SysDat2_Dat.Data.Node1sMainDirectory));
  if (node1.size() > kMaxDirectory)
    return Fail(kNoBoard, sysdat2 + " names a node 1 directory longer than 80 characters");

  const std::string node1_itself = node1.empty() ? "\\" : node1;
  const std::string sysdat1 = JoinBoardPath(node1, "SYSDAT1.DAT");
  if (!Exists(node1_itself))
    return Fail(kNoBoard, sysdat2 + " names node 1's directory " + node1 + ", which does not exist");
  // Node 1's directory is checked before the library is pointed to it, with a separate message for
  // each thing that can be absent.
  if (!Exists(sysdat1)) return Fail(kNoBoard, "node 1's directory " + node1 + " has no SYSDAT1.DAT");
  if (!Exists(JoinBoardPath(node1, "MWORK")))
    return Fail(kNoBoard, "node 1's directory " + node1 + " has no MWORK directory");

  // From here on the library has both directories, and SYSDAT1.DAT can be read from node 1's.
  CopyDirectory(ZebNode1sMainDirectory, node1);
  if (!ZebSysDat1_Dat.OpenReadClose()) return Fail(kNoBoard, sysdat1 + " has no record 1");

  // Called last, when both directories are set and both system records have been read.
  ZebInitialize();
  // The result is filled in only on success. After a failure *board is unchanged, though the
  // library's directories may already have been set.
  board->node_dir = node_dir;
  board->node1_dir = node1;
  return kOk;
}

bool ReadUser(uint16_t n) {
  // Records are numbered from 1. A number outside the file is refused without a read, so the
  // record loaded before stays in ZebUsers_Dat.
  if (n < 1 || n > ZebUsers_Dat.Length()) return false;
  return ZebUsers_Dat.Read(n);
}

int ResolveUser(const std::string& arg, uint16_t* user) {
  const int32_t count = ZebUsers_Dat.Length();
  // An argument of digits only is a record number, so a user whose name is all digits can be
  // reached only by number. "+5" is looked up as a name.
  const bool is_number = !arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos;
  if (is_number) {
    int64_t n = 0;
    // 65535 is the largest number a uint16_t can carry. n is compared with the count only after
    // the parse has succeeded; 0 fails on the lower limit.
    if (!ParseInteger(arg, 1, 65535, &n) || n > count) {
      return Fail(kNotFound, "no user " + arg + ": USERS.DAT holds " + std::to_string(count) + " users");
    }
    *user = static_cast<uint16_t>(n);
    if (!ReadUser(*user)) return Fail(kIoFailure, "cannot read user " + arg + " of USERS.DAT");
    return kOk;
  }
  std::string name;
  // The index is searched in the board's own character set, so the UTF-8 argument is converted
  // first. Text that cannot be converted cannot match a stored name.
  if (!ToBoardText(arg, &name))
    return Fail(kNotFound, "no user named '" + arg + "' (not in the board's character set)");
  // After the conversion a character is one byte, so size() counts characters.
  if (name.size() > 60) return Fail(kNotFound, "no user named '" + arg + "' (names have at most 60 characters)");
  const uint16_t found = ZebSearchIndices(name.c_str());
  // 0xFFFF is the search's answer for a name that is not in the index.
  if (found == 0xFFFF) return Fail(kNotFound, "no user named '" + arg + "'");
  // The index and USERS.DAT are separate, so the number found is checked against the file before
  // it is used or returned.
  if (found < 1 || found > count) {
    return Fail(kNotFound, "the index names user " + std::to_string(found) + " for '" + arg +
                               "', but USERS.DAT holds " + std::to_string(count) + " users (run zeb reindex)");
  }
  *user = found;
  // On success the user's record is left loaded in ZebUsers_Dat, for the caller to show or change.
  if (!ReadUser(*user)) return Fail(kIoFailure, "cannot read user " + std::to_string(found) + " of USERS.DAT");
  return kOk;
}

// --- The user record's fields ---------------------------------------------------------

namespace {

// The network number is a template parameter because the field table stores plain function
// pointers, which have no room for it: each number gets a function of its own.
template <int16_t N>
int64_t GetNetwork(const USERS_DAT& u) {
  return u.Network(N) != 0 ? 1 : 0;
}
template <int16_t N>
void SetNetwork(USERS_DAT& u, int64_t v) {
  // Any value but 0 is stored as 1.
  u.Network(N, static_cast<int16_t>(v != 0));
}

int64_t GetNetworks(const USERS_DAT& u) {
  // Joins the two flag bytes into one number, the first as the low half. Bytes 0x05 and 0x01 give
  // 0x0105, which NetworksSet reads as networks 1, 3 and 9.
  return u.Users_Dat.Data.NetworkFlags[0] | (u.Users_Dat.Data.NetworkFlags[1] << 8);
}

// These macros build one table entry each from a field's name, which also becomes the name shown
// to users. A text field has a text getter and its width but neither numeric getter nor setter, so
// code must look at kind before it calls a pointer.
#define ZEB_TEXT(Field)                                                                     \
  UserField {                                                                               \
#Field, FieldKind::kText, sizeof(USERSDATA::Field),                                     \
        [](const USERS_DAT& u) -> const char* { return u.Field(); }, nullptr, nullptr, 0, 0 \
  }
// The setter narrows the value with a cast and checks nothing; a caller must hold it to the
// entry's limits first, or the stored number will differ from the one given.
#define ZEB_INT16(Field)                                                                                       \
  UserField {                                                                                                  \
#Field, FieldKind::kInt16, 0, nullptr,                                                                     \
        [](const USERS_DAT& u)                                                                                 \
             -> int64_t { return u.Field(); }, [](USERS_DAT & u,                                               \
                                                  int64_t v) { u.Field(static_cast<int16_t>(v)); }, INT16_MIN, \
                                                                                                 INT16_MAX     \
  }
// As for the 16-bit fields, with the wider limits; the getter returns int64_t for both, so callers
// need only one way to read numbers.
#define ZEB_INT32(Field)                                                                                       \
  UserField {                                                                                                  \
#Field, FieldKind::kInt32, 0, nullptr,                                                                     \
        [](const USERS_DAT& u)                                                                                 \
             -> int64_t { return u.Field(); }, [](USERS_DAT & u,                                               \
                                                  int64_t v) { u.Field(static_cast<int32_t>(v)); }, INT32_MIN, \
                                                                                                 INT32_MAX     \
  }
// Stored flags may hold any number: all but 0 read as 1, and setting one writes exactly 0 or 1.
#define ZEB_FLAGFIELD(Field)                                                                                          \
  UserField {                                                                                                         \
#Field, FieldKind::kFlag, 0, nullptr,                                                                             \
        [](const USERS_DAT& u)                                                                                        \
             -> int64_t { return u.Field() != 0 ? 1 : 0; }, [](USERS_DAT & u,                                         \
                                                               int64_t v) { u.Field(static_cast<int16_t>(v != 0)); }, \
                                                                                                                   0, \
                                                                                                                   1  \
  }
// The number is joined to the name, so ZEB_NETWORK(3) is the field "Network3", bound to the
// functions for network 3.
#define ZEB_NETWORK(N) \
  UserField { "Network" #N, FieldKind::kNetwork, 0, nullptr, &GetNetwork<N>, &SetNetwork<N>, 0, 1 }

}  // namespace

const std::vector<UserField>& UserFields() {
  // Built once, at the first call, and kept until the program ends, so references and pointers
  // into it stay valid. The order of the entries is the order of the keys in UserJson.
  static const std::vector<UserField> fields = {
      ZEB_TEXT(Name),
      ZEB_TEXT(Alias),
      ZEB_TEXT(StreetAddress1),
      ZEB_TEXT(StreetAddress2),
      ZEB_TEXT(City),
      ZEB_TEXT(State),
      ZEB_TEXT(Country),
      ZEB_TEXT(ZipCode),
      ZEB_TEXT(PhoneNumber),
      ZEB_TEXT(Birthday),
      ZEB_TEXT(DateOfFirstCall),
      ZEB_TEXT(DateOfLastFileCheck),
      ZEB_TEXT(SubscriptionExpirationDate),
      ZEB_TEXT(DateAndTimeOfLastCall),
      ZEB_INT16(ExpertMode),
      ZEB_INT16(SecurityLevel),
      ZEB_INT16(NumberOfCalls),
      ZEB_INT16(TimeLeftForToday),
      ZEB_INT16(LastMessageConference),
      ZEB_INT16(LastFileArea),
      ZEB_INT16(DefaultProtocol),
      ZEB_INT16(NumberOfCallsToday),
      // The user class has no accessor for it: shown, not set.
      UserField{"QWKNetworkNode", FieldKind::kInt16, 0, nullptr,
                [](const USERS_DAT& u) -> int64_t { return u.Users_Dat.Data.QWKNetworkNode; }, nullptr, INT16_MIN,
                INT16_MAX},
      ZEB_INT16(DefaultEditor),
      ZEB_INT16(InitialChatStatus),
      ZEB_INT16(NumberOfFilesDownloadedToday),
      ZEB_INT16(ArchiveUsedInQWK),
      ZEB_INT32(NumberOfFilesUploaded),
      ZEB_INT32(NumberOfFilesDownloaded),
      ZEB_INT32(NumberOfKBytesUploaded),
      ZEB_INT32(NumberOfKBytesDownloaded),
      ZEB_INT32(NumberOfMessagesPosted),
      ZEB_INT32(NumberOfBytesDownloadedToday),
      UserField{"NetworkFlags", FieldKind::kNetworks, 0, nullptr, &GetNetworks, nullptr, 0, 0xFFFF},
      ZEB_FLAGFIELD(LockedOut),
      ZEB_FLAGFIELD(MarkedForDeletion),
      ZEB_FLAGFIELD(IncludeLOGON1InQWK),
      ZEB_FLAGFIELD(IncludeGOODBYEInQWK),
      ZEB_FLAGFIELD(IncludeBulletinsInQWK),
      ZEB_FLAGFIELD(IncludeNewFilesInQWK),
      ZEB_FLAGFIELD(IncludeNewsletterInQWK),
      ZEB_FLAGFIELD(CheckWaitingMessages),
      ZEB_FLAGFIELD(GoodbyeAfterUpload),
      ZEB_FLAGFIELD(AttachedFilesInQWK),
      ZEB_NETWORK(1),
      ZEB_NETWORK(2),
      ZEB_NETWORK(3),
      ZEB_NETWORK(4),
      ZEB_NETWORK(5),
      ZEB_NETWORK(6),
      ZEB_NETWORK(7),
      ZEB_NETWORK(8),
      ZEB_NETWORK(9),
      ZEB_NETWORK(10),
      ZEB_NETWORK(11),
      ZEB_NETWORK(12),
      ZEB_NETWORK(13),
      ZEB_NETWORK(14),
      ZEB_NETWORK(15),
      ZEB_NETWORK(16),
  };
  return fields;
}

#undef ZEB_TEXT
#undef ZEB_INT16
#undef ZEB_INT32
#undef ZEB_FLAGFIELD
#undef ZEB_NETWORK

const UserField* FindUserField(const std::string& name) {
  // Takes the string by value, so the caller's text and the table's names are not changed.
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  const std::string wanted = lower(name);
  for (const UserField& f : UserFields()) {
    if (lower(f.name) == wanted) return &f;
  }
  // No field of that name. A pointer returned above points into the table of UserFields and must
  // not be freed.
  return nullptr;
}

namespace {

std::vector<int> NetworksSet(int64_t bits) {
  std::vector<int> networks;
  for (int n = 1; n <= 16; ++n) {
    // Bit 0 stands for network 1 and bit 15 for network 16, so 0x8001 gives 1 and 16. The list
    // comes out in rising order.
    if ((bits >> (n - 1)) & 1) networks.push_back(n);
  }
  return networks;
}

}  // namespace

std::string FieldForTerminal(const UserField& field, const USERS_DAT& u) {
  switch (field.kind) {
    case FieldKind::kText:
      // A text entry has no numeric getter, so it is read through text and its control characters
      // are replaced.
      return BoardText(field.text(u), field.width, true);
    case FieldKind::kInt16:
    case FieldKind::kInt32:
      return std::to_string(field.get(u));
    case FieldKind::kFlag:
    case FieldKind::kNetwork:
      return field.get(u) != 0 ? "yes" : "no";
    case FieldKind::kNetworks: {
      std::string text;
      // The separator goes before each number but the first, giving for example "1, 3, 9".
      for (int n : NetworksSet(field.get(u))) text += (text.empty() ? "" : ", ") + std::to_string(n);
      return text.empty() ? "none" : text;
    }
  }
  // Reached only if kind holds none of the values handled above.
  return "";
}

// n is only printed, since the record does not supply its own number here; the caller must pass
// the record that belongs to it.
void UserJson(Json& json, uint16_t n, const USERS_DAT& u) {
  json.BeginObject();
  json.Key("RecordNumber").Int(n);
  for (const UserField& field : UserFields()) {
    switch (field.kind) {
      case FieldKind::kText:
        // Control characters are kept, unlike on the terminal: the JSON writer escapes them, so a
        // reader gets the stored name in full.
        json.Key(field.name).String(BoardText(field.text(u), field.width, false));
        break;
      case FieldKind::kInt16:
      case FieldKind::kInt32:
        json.Key(field.name).Int(field.get(u));
        break;
      case FieldKind::kFlag:
        json.Key(field.name).Bool(field.get(u) != 0);
        break;
      // The sixteen single entries are left out because the NetworkFlags array below already lists
      // the networks that are set.
      case FieldKind::kNetwork:
        break;
      case FieldKind::kNetworks:
        // With no network set this writes an empty array, so the key is present for all users.
        json.Key(field.name).BeginArray();
        for (int network : NetworksSet(field.get(u))) json.Int(network);
        json.EndArray();
        break;
    }
  }
  json.EndObject();
}

}  // namespace zebcli
