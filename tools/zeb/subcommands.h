// The subcommands of the zeb command, one cmd_*.cc each, and the table
// (main.cc) that says what each takes and needs. main does the start-up
// that the table asks for, once for every subcommand: it parses the command
// line, runs the subcommand's check of its values, opens the board of
// NODE-DIR as the entry's access says and finds the user it names, then
// hands the subcommand what it asked for. A subcommand returns its exit
// code (failure.h) or throws Failure, which main prints as one line.
//
// Every subcommand is a thin front of the library: its arguments and the
// board are checked before anything is written, then it calls the library's
// operations. Output goes to stdout; every failure is one line on stderr.
#ifndef ZEB_TOOLS_ZEB_SUBCOMMANDS_H_
#define ZEB_TOOLS_ZEB_SUBCOMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "args.h"
#include "board.h"
#include "terminal.h"

namespace zebcli {

// What main hands a subcommand.
struct Invocation {
  ParsedArgs args;
  // The board of the first argument, opened as the entry's access says
  // (nothing for BoardAccess::kNone).
  BoardInfo board;
  // With the entry's `user`: the user that the second argument names, its
  // record in ZebUsers_Dat (ResolveUser).
  uint16_t user = 0;
  // Its usage line, for an error line that quotes it.
  std::string usage_line;

  const std::string& Arg(std::size_t i) const { return args.positional[i]; }

  // With --json: prints `document()` as the whole output and gives true;
  // without it, false, and the subcommand prints its text.
  template <typename Document>
  bool PrintedJson(Document document) const {
    if (!args.Has("json")) return false;
    PrintJson(document());
    return true;
  }
};

// Each subcommand's own part, in its cmd_*.cc.
struct SubcommandBody {
  std::string (*help)();                  // its help after the usage line
  void (*check)(const ParsedArgs& args);  // null, or throws for a bad value before the board is opened
  int (*run)(const Invocation& invocation);
};

struct Subcommand {
  const char* name;
  const char* summary;  // its line in 'zeb --help'
  std::vector<std::string> positional;
  std::vector<OptionDef> options;
  // What it does to the board of its first argument. kWriteForced: it
  // writes, and takes --force (added to its options) to write a board
  // whose node 1 lies elsewhere; without --force it opens with kWrite.
  BoardAccess access;
  bool user;  // its second argument is a user, N|NAME
  const SubcommandBody* body;
  // The files under node 1's main directory that it reads
  // ("MWORK\\USERS.DAT"): missing, they are reported (OpenBoard's
  // `required`), never created.
  std::vector<std::string> reads;

  // The command line the entry describes (--force included).
  CommandLine Line() const;
};

// The table, in the order of 'zeb --help'.
const std::vector<Subcommand>& Subcommands();

extern const SubcommandBody kInitBody;
extern const SubcommandBody kRepointBody;
extern const SubcommandBody kUsersBody;
extern const SubcommandBody kUserBody;
extern const SubcommandBody kAddUserBody;
extern const SubcommandBody kSetBody;
extern const SubcommandBody kDoorBody;
extern const SubcommandBody kReindexBody;
extern const SubcommandBody kCheckBody;
extern const SubcommandBody kMsgsBody;
extern const SubcommandBody kWaitingBody;
extern const SubcommandBody kChatBody;
extern const SubcommandBody kWhoBody;
extern const SubcommandBody kLocksBody;
extern const SubcommandBody kServeBody;

// The bash completion's word lists (cmd_complete.cc); argv[0] is "__complete".
int RunComplete(int argc, char** argv);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_SUBCOMMANDS_H_
