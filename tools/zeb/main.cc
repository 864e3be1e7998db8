// zeb: the sysop's command for a board's files. `zeb SUBCOMMAND ...`; each
// subcommand lives in its own cmd_*.cc. Exit codes: see errors.h.
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

#ifndef ZEB_VERSION
#define ZEB_VERSION "unknown"
#endif

namespace {

struct Subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* summary;
};

constexpr Subcommand kSubcommands[] = {
    {"init", &zebcli::RunInit, "create a new board with its node directories"},
    {"users", &zebcli::RunUsers, "list the users"},
    {"user", &zebcli::RunUser, "show one user, by number or name"},
    {"adduser", &zebcli::RunAddUser, "add a user (record, index entries, conference records)"},
    {"set", &zebcli::RunSet, "set a numeric field or flag of a user"},
    {"door", &zebcli::RunDoor, "write a node's DOORS.TMP for a user"},
    {"reindex", &zebcli::RunReindex, "rebuild USERS.IDX and ALIAS.IDX from USERS.DAT"},
    {"check", &zebcli::RunCheck, "check the indexes, USERS.SPM and the header files"},
    {"msgs", &zebcli::RunMsgs, "list a conference's message headers"},
    {"waiting", &zebcli::RunWaiting, "show a user's waiting messages by conference"},
    {"chat", &zebcli::RunChat, "chat with another node through WHOSON.DAT"},
    {"who", &zebcli::RunWho, "show who is on each node, and their chat rings"},
    {"locks", &zebcli::RunLocks, "show every lock on the board's files and who holds it"},
};

std::string Usage() {
  std::string text =
      "Usage: zeb SUBCOMMAND [ARGUMENTS] [--help]\n"
      "       zeb --version\n"
      "\n"
      "Looks at and changes a board's shared files through the zeb library.\n"
      "NODE-DIR is a node's main directory (a host path, or a DOS path whose\n"
      "drive letter X is mapped by the environment variable ZEB_DRIVE_X).\n"
      "\n"
      "Subcommands:\n";
  for (const Subcommand& s : kSubcommands) {
    std::string name = s.name;
    name.resize(10, ' ');
    text += "  " + name + s.summary + "\n";
  }
  text +=
      "\n"
      "Run 'zeb SUBCOMMAND --help' for a subcommand's arguments.\n"
      "Exit codes: 0 done, 1 problems found (check, reindex), 2 bad command line,\n"
      "3 not a board or node directory, 4 no such user/conference/node, 5 bad\n"
      "field or value, 6 name or board exists, 7 a file could not be used.\n";
  return text;
}

}  // namespace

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
  if (first == "__complete") {
    std::vector<std::string> names;
    for (const Subcommand& s : kSubcommands) names.push_back(s.name);
    return RunComplete(argc - 1, argv + 1, names);
  }
  for (const Subcommand& s : kSubcommands) {
    if (first == s.name) {
      SetCommandName(s.name);
      InstallLibraryRoutines();
      try {
        return s.run(argc - 1, argv + 1);
      } catch (const Failure& failure) {
        return Fail(failure.exit_code(), failure.what());
      }
    }
  }
  return Fail(kUsage, "unknown subcommand '" + first + "' (see zeb --help)");
}
