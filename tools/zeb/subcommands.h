// The subcommands of the zeb command, one cmd_*.cc each; main.cc holds
// their table. Each takes argv with argv[0] the subcommand's name and
// returns its exit code (errors.h).
//
// Every subcommand is a thin front of the library: it checks its arguments
// and the board before anything is written, then calls the library's
// operations. Output goes to stdout; every failure is one line on stderr.
#ifndef ZEB_TOOLS_ZEB_SUBCOMMANDS_H_
#define ZEB_TOOLS_ZEB_SUBCOMMANDS_H_

#include <string>
#include <vector>

namespace zebcli {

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
int RunWho(int argc, char** argv);
int RunLocks(int argc, char** argv);
int RunServe(int argc, char** argv);
// The bash completion's word lists (cmd_complete.cc); argv[0] is "__complete".
int RunComplete(int argc, char** argv, const std::vector<std::string>& subcommands);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_SUBCOMMANDS_H_
