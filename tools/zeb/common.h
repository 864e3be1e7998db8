// Shared pieces of the zeb command: exit codes and error lines, argument
// parsing, the board's character set, aligned tables, JSON output, opening a
// board from a node directory, and finding a user by number or name.
//
// Every subcommand is a thin front of the library: it checks its arguments
// and the board before anything is written, then calls the library's
// operations. Output goes to stdout; every failure is one line on stderr,
// "zeb SUBCOMMAND: what went wrong", and a documented exit code.
#ifndef ZEB_TOOLS_ZEB_COMMON_H_
#define ZEB_TOOLS_ZEB_COMMON_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zebapi.h"

namespace zebcli {

// Exit codes, documented in docs/zeb.md and docs/zeb.1.
enum ExitCode {
  kOk = 0,
  kProblems = 1,   // check found problems; reindex left users out of an index
  kUsage = 2,      // bad command line: unknown subcommand or option, missing argument
  kNoBoard = 3,    // the node or board directory is missing or is not one
  kNotFound = 4,   // no such user, conference or node record
  kBadValue = 5,   // unknown field, value not a number or out of range, text too long
  kConflict = 6,   // the name is taken, the board exists already
  kIoFailure = 7,  // a file could not be opened, read, written or locked
};

// The subcommand that is running, for the prefix of error lines.
void SetCommandName(const std::string& name);
const std::string& CommandName();

// Prints "zeb CMD: message" on stderr and returns code.
int Fail(int code, const std::string& message);

// Installs the tool's ZebErrorRoutine (a file that can be neither opened nor
// created ends the run with one error line and kIoFailure) and a
// ZebDelayRoutine that says once on a terminal that it waits for a lock.
void InstallLibraryRoutines();

// --- Command line --------------------------------------------------------

struct OptionDef {
  const char* name;  // without the leading "--"
  bool takes_value;
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // options with a value
  std::set<std::string> flags;                // options without one
  bool help = false;

  bool Has(const std::string& name) const { return flags.count(name) != 0 || values.count(name) != 0; }
  const std::string* Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// Parses argv[1..] (argv[0] is the subcommand). Options are "--name",
// "--name VALUE" or "--name=VALUE"; "--help" and "-h" are always known;
// "--" ends the options. Checks the number of positional arguments. On a
// bad command line prints one error line and returns kUsage; otherwise kOk.
int ParseArgs(int argc, char** argv, const std::vector<OptionDef>& options, std::size_t min_positional,
              std::size_t max_positional, const char* usage_line, ParsedArgs* out);

// Prints a subcommand's help text to stdout; returns kOk.
int PrintHelp(const char* text);

// Strict decimal integers: an optional sign and digits, nothing else. False
// when the text is not one or lies outside [min, max].
bool ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t* value);

// 0/1, off/on, no/yes, false/true (any case).
bool ParseFlagValue(const std::string& text, bool* value);

// --- The board's character set --------------------------------------------
// Board text is in the DOS code page 437. Text shown or printed as JSON is
// UTF-8; text from the command line (UTF-8) is stored in code page 437.

// A fixed-width text field as UTF-8: bytes up to the first NUL or the end of
// the field. With `for_terminal`, control characters (0x00-0x1F, 0x7F)
// become '?', so that a name cannot send escape sequences to the terminal.
std::string BoardText(const char* field, std::size_t width, bool for_terminal);

// UTF-8 text as code page 437. False when the text is not valid UTF-8 or
// holds a character the code page does not have.
bool ToBoardText(const std::string& utf8, std::string* cp437);

// One code page 437 byte as UTF-8 (0x00-0x7F as themselves).
std::string Cp437ToUtf8(unsigned char byte);

// Name equality as the name indexes see it: the letters a to z match A to Z,
// every other byte must be identical.
bool SameBoardName(const std::string& a, const std::string& b);

// --- Output -----------------------------------------------------------------

// A table printed in aligned columns, two spaces apart, with a header line.
class Table {
 public:
  enum Align { kLeft, kRight };
  void Column(const std::string& header, Align align = kLeft);
  void Row(std::vector<std::string> cells);
  std::string Render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<Align> aligns_;
  std::vector<std::vector<std::string>> rows_;
};

// Writes one JSON document, indented by two spaces. Strings are UTF-8 and
// escaped as JSON requires (quote, backslash, control characters).
class Json {
 public:
  explicit Json(std::string* out) : out_(out) {}
  Json& BeginObject();
  Json& EndObject();
  Json& BeginArray();
  Json& EndArray();
  Json& Key(std::string_view key);
  Json& String(std::string_view utf8);
  Json& Int(int64_t value);
  Json& Bool(bool value);
  Json& Null();
  // Ends the document with a line end once every object and array is closed.
  void Finish();

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void Newline();
  static void Escape(std::string_view text, std::string* out);

  std::string* out_;
  struct Level {
    bool is_object;
    int count;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Writes `text` to stdout and flushes; false when that fails.
bool WriteOut(const std::string& text);

// --- Paths and the board ----------------------------------------------------

// Joins as the library does (ZebMakePathName's rule, no fixed buffer).
std::string JoinBoardPath(const std::string& directory, const char* name);

// The host path the library would use for a DOS or host path.
bool HostPathOf(const std::string& path, std::string* host);

struct BoardInfo {
  std::string node_dir;   // as given
  std::string node1_dir;  // from the node's SYSDAT2.DAT
};

// Opens the board that a node directory belongs to, or says why not: the
// directory must exist and hold SYSDAT2.DAT with record 1, which must name
// an existing directory holding SYSDAT1.DAT (with record 1) and MWORK.
// Nothing is created or written before all of that is known; then the
// directories are set and ZebInitialize runs (which creates any shared file
// of MWORK that is missing, empty, as every program of the library does).
// Returns kOk or the exit code after printing the error line.
int OpenBoard(const std::string& node_dir, BoardInfo* board);

// A user given as a record number (all digits) or a name or alias (looked
// up through the indexes). Reads the record into ZebUsers_Dat. Returns kOk
// or the exit code after printing the error line.
int ResolveUser(const std::string& arg, uint16_t* user);

// Reads user n into ZebUsers_Dat; false when it is not in USERS.DAT.
bool ReadUser(uint16_t n);

// --- The user record's fields ----------------------------------------------

enum class FieldKind {
  kText,      // a text field
  kInt16,     // int
  kInt32,     // long
  kFlag,      // one of the ten named flags
  kNetwork,   // NetworkN: one bit of NetworkFlags (set only)
  kNetworks,  // NetworkFlags as the list of networks set (shown only)
};

struct UserField {
  const char* name;  // as in the record layout
  FieldKind kind;
  std::size_t width;  // text fields: the field's width
  // Text fields give the field, the others their value (kNetworks: the
  // bits of NetworkFlags, network n in bit n - 1).
  const char* (*text)(const USERS_DAT& u);
  int64_t (*get)(const USERS_DAT& u);
  void (*set)(USERS_DAT& u, int64_t value);  // null: zeb does not set it
  int64_t min;
  int64_t max;
};

// Every field of USERSDATA in record order except Password, which zeb never
// shows or sets, followed by Network1 to Network16 (the bits of
// NetworkFlags, which `zeb set` changes one by one).
const std::vector<UserField>& UserFields();

// The field of that name (letter case ignored), or null.
const UserField* FindUserField(const std::string& name);

// A field's value as shown in a table: text as UTF-8 with control
// characters as '?', flags as yes/no, networks as "1, 3".
std::string FieldForTerminal(const UserField& field, const USERS_DAT& u);

// Writes user n as a JSON object: "RecordNumber", then every field of
// UserFields() but the NetworkN ones (numbers as numbers, flags as booleans,
// NetworkFlags as the list of networks set).
void UserJson(Json& json, uint16_t n, const USERS_DAT& u);

}  // namespace zebcli

// The subcommands; each takes argv with argv[0] the subcommand's name.
int RunInit(int argc, char** argv);
int RunUsers(int argc, char** argv);
int RunUser(int argc, char** argv);
int RunAddUser(int argc, char** argv);
int RunSet(int argc, char** argv);
int RunDoor(int argc, char** argv);
int RunReindex(int argc, char** argv);
int RunCheck(int argc, char** argv);
int RunMsgs(int argc, char** argv);
int RunWaiting(int argc, char** argv);
int RunChat(int argc, char** argv);
// The bash completion's word lists (cmd_complete.cc); argv[0] is "__complete".
int RunComplete(int argc, char** argv, const std::vector<std::string>& subcommands);

#endif  // ZEB_TOOLS_ZEB_COMMON_H_
