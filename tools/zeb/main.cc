// zeb: the sysop's command for a board's files. `zeb SUBCOMMAND ...`; each
// subcommand lives in its own cmd_*.cc, and the table below says what each
// takes on its command line and what it needs of the board, so that the
// start-up is done here, once. Exit codes: failure.h.
#include <string>
#include <vector>

#include "args.h"
#include "board.h"
#include "errors.h"
#include "failure.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

#ifndef ZEB_VERSION
// It must be a string literal or something that appends to a std::string, since main joins it to
// "zeb " for --version.
#define ZEB_VERSION "unknown"
#endif

namespace zebcli {

// A row gives, in order: name, summary, positional arguments, options, board access, whether the
// second argument is a user, the body, and the files that must exist. The table is built on the
// first call and lives to the end of the program, so references to its rows stay valid. Row order
// is also the order of the help text. A row with the user flag needs the user as its second
// positional, because Run reads Arg(1), and an access other than kNone, so that the board is open
// before the user is looked up.
const std::vector<Subcommand>& Subcommands() {
  using A = BoardAccess;
  // The shared files a subcommand reads: missing, they are reported rather
  // than made empty.
  const std::string kUsers = "MWORK\\USERS.DAT";
  const std::string kConferences = "MWORK\\MCONF.DAT";
  const std::string kCounters = "MWORK\\USERS.SPM";
  // clang-format off
  static const std::vector<Subcommand> table = {
      {"init", "create a new board with its node directories",
       {"BOARD"}, {{"nodes", "N"}, {"conferences", "C"}},
       A::kNone, false, &kInitBody, {}},
      {"repoint", "make every node of a board name its node 1 as zeb init would",
       {"BOARD"}, {},
       A::kNone, false, &kRepointBody, {}},
      {"users", "list the users",
       {"NODE-DIR"}, {{"search", "TEXT"}, {"json"}},
       A::kRead, false, &kUsersBody, {kUsers}},
      {"user", "show one user, by number or name",
       {"NODE-DIR", "N|NAME"}, {{"json"}},
       A::kRead, true, &kUserBody, {kUsers}},
      {"adduser", "add a user (record, index entries, conference records)",
       {"NODE-DIR", "NAME"}, {{"alias", "A"}, {"level", "L"}, {"password-prompt"}},
       A::kWriteForced, false, &kAddUserBody, {}},
      {"set", "set a numeric field or flag of a user",
       {"NODE-DIR", "N|NAME", "FIELD", "VALUE"}, {},
       A::kWriteForced, true, &kSetBody, {kUsers}},
      {"door", "write a node's DOORS.TMP for a user",
       {"NODE-DIR", "N|NAME"}, {},
       A::kWriteForced, true, &kDoorBody, {kUsers}},
      {"reindex", "rebuild USERS.IDX and ALIAS.IDX from USERS.DAT",
       {"NODE-DIR"}, {{"extend-spm"}},
       A::kWriteForced, false, &kReindexBody, {kUsers}},
      {"check", "check the indexes, USERS.SPM and the header files",
       {"NODE-DIR"}, {{"json"}},
       A::kRead, false, &kCheckBody, {}},
      {"msgs", "list a conference's message headers",
       {"NODE-DIR", "CONF"}, {{"to", "NAME"}, {"from", "NUMBER"}, {"json"}},
       A::kRead, false, &kMsgsBody, {kConferences}},
      {"waiting", "show a user's waiting messages by conference",
       {"NODE-DIR", "N|NAME"}, {{"json"}},
       A::kRead, true, &kWaitingBody, {kUsers, kConferences, kCounters}},
      {"chat", "chat with another node through WHOSON.DAT",
       {"NODE-DIR"}, {{"node", "N"}, {"with", "M", true}},
       A::kWriteForced, false, &kChatBody, {}},
      {"who", "show who is on each node, and their chat rings",
       {"NODE-DIR"}, {{"json"}},
       A::kLocate, false, &kWhoBody, {}},
      {"locks", "show every lock on the board's files and who holds it",
       {"NODE-DIR"}, {{"json"}, {"watch"}},
       A::kLocate, false, &kLocksBody, {}},
      {"serve", "serve the board in a browser, with a JSON API",
       {"NODE-DIR"}, {{"listen", "ADDR:PORT"}, {"token-file", "FILE"}, {"read-only"}, {"cert", "FILE"},
                      {"key", "FILE"}, {"node", "N"}, {"force"}},
       A::kNone, false, &kServeBody, {}},
  };
  // clang-format on
  return table;
}

// The --force option comes from the access level, so the kWriteForced rows do not list it
// themselves; serve, with kNone, has to. The options are copied into the line, which leaves the
// table unchanged.
CommandLine Subcommand::Line() const {
  CommandLine line{name, positional, options};
  if (access == BoardAccess::kWriteForced) line.options.push_back({"force"});
  return line;
}

namespace {

std::string Usage() {
  std::string text =
      "Usage: zeb SUBCOMMAND [ARGUMENTS] [--help]\n"
      "       zeb --version\n"
      "\n"
      "Looks at and changes a board's shared files through the zeb library.\n"
      "NODE-DIR is a node's main directory (a host path, or a DOS path whose\n"
      "drive letter X is mapped by the environment variable ZEB_DRIVE_X).\n"
      "\n"
      "Run as root on a board that belongs to another user, zeb first becomes\n"
      "that user (the owner of NODE-DIR, with the user's groups), so that it\n"
      "may do only what the board's user may and all it creates is theirs;\n"
      "node 1's directory must belong to the same user. zeb init becomes the\n"
      "owner of BOARD, or of the nearest directory above it. A board owned by\n"
      "root is worked as root. (Windows: no change.)\n"
      "\n"
      "Subcommands:\n";
  for (const Subcommand& s : Subcommands()) {
    std::string name = s.name;
    // Pads each name so that the summaries line up: "reindex" gets three spaces. A name over 10
    // characters would be cut here, so a longer one needs a wider column.
    name.resize(10, ' ');
    text += "  " + name + s.summary + "\n";
  }
  return text + "\nRun 'zeb SUBCOMMAND --help' for a subcommand's arguments.\n" + ExitCodesHelp();
}

// The start-up that the entry asks for, then the subcommand.
int Run(const Subcommand& s, int argc, char** argv) {
  // One description serves the usage line, the parser and the help text, so the three cannot
  // disagree about the arguments.
  const CommandLine line = s.Line();
  Invocation invocation;
  invocation.usage_line = line.UsageLine();
  // Help is answered before any value is checked or the board is opened, so it works without a
  // usable board.
  if (ParseArgs(argc, argv, line, &invocation.args) == Parsed::kHelp) {
    WriteOut(line.Help(s.body->help()));
    return kOk;
  }
  // Values first: a bad one must not even open the board.
  if (s.body->check != nullptr) s.body->check(invocation.args);
  // With kNone (init, repoint, serve) nothing is opened here, and the body starts with
  // invocation.board as it was constructed.
  if (s.access != BoardAccess::kNone) {
    const bool forced = s.access == BoardAccess::kWriteForced && invocation.args.Has("force");
    // Forced access is given only when asked for: reindex without --force opens with kWrite, with
    // it kWriteForced. The other levels pass unchanged.
    const BoardAccess access = s.access == BoardAccess::kWriteForced && !forced ? BoardAccess::kWrite : s.access;
    // A copy, because the index files may be added to it for this run alone.
    std::vector<std::string> required = s.reads;
    // A user given by name is looked up in both indexes.
    if (s.user && !IsRecordNumber(invocation.Arg(1))) {
      required.insert(required.end(), {"MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX"});
    }
    std::vector<std::string> created;
    invocation.board = OpenBoard(invocation.Arg(0), access, required, &created);
    for (const std::string& name : created) {
      Notice("the board had no " + name + "; it was created empty, as every program of the library creates it");
    }
  }
  // This has to follow OpenBoard, since the lookup needs the board's files.
  if (s.user) invocation.user = ResolveUser(invocation.Arg(1));
  // The body's result becomes the exit code of the process.
  return s.body->run(invocation);
}

}  // namespace

}  // namespace zebcli

// Words that need no board are answered first; then the table is searched for the subcommand. Each
// path returns its exit code.
int main(int argc, char** argv) {
  using namespace zebcli;
  if (argc < 2) return Fail(kUsage, "no subcommand given (see zeb --help)");
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    WriteOut(Usage());
    return kOk;
  }
  if (first == "--version") {
    WriteOut(std::string("zeb ") + ZEB_VERSION + "\n");
    return kOk;
  }
  // Handled ahead of the table, so it is not listed in the help and skips the set-up in the loop,
  // the change of user included. The shift by one makes "__complete" its argv[0].
  if (first == "__complete") return RunComplete(argc - 1, argv + 1);
  for (const Subcommand& s : Subcommands()) {
    if (first != s.name) continue;
    // Set before anything that may print, since output such as the progress bar is labelled with
    // this name.
    SetCommandName(s.name);
    InstallLibraryRoutines();
    // Run as root, every subcommand works a board as the user who owns it.
    ActAsBoardOwners(true);
    // A Failure thrown anywhere in Run, from a bad value to a failed read, ends here as a message
    // and the exit code it carries.
    try {
      return Run(s, argc - 1, argv + 1);
    } catch (const Failure& failure) {
      return Fail(failure.exit_code(), failure.what());
    }
  }
  // Reached only when no row has this name, because a match returns from inside the loop.
  return Fail(kUsage, "unknown subcommand '" + first + "' (see zeb --help)");
}
