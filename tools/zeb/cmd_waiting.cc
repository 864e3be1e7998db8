// zeb waiting NODE-DIR N|NAME [--json]: a user's waiting-message counters
// and reading positions, one USERS.SPM record per conference.
#include "args.h"
#include "board.h"
#include "codepage.h"
#include "documents.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace {

constexpr char kUsageLine[] = "zeb waiting NODE-DIR N|NAME [--json]";
constexpr char kHelp[] =
    "Usage: zeb waiting NODE-DIR N|NAME [--json]\n"
    "\n"
    "Shows, for every conference of MCONF.DAT, the user's record of\n"
    "MWORK\\USERS.SPM: the number of messages waiting (WaitingMessageCounter),\n"
    "the last message read and the last waiting message read. The user is\n"
    "given by record number or by name or alias. A conference whose record is\n"
    "missing from a short USERS.SPM is shown as missing ('zeb check' reports\n"
    "the file's length).\n"
    "\n"
    "  --json   one JSON document: {\"RecordNumber\": N, \"Name\": ...,\n"
    "           \"conferences\": [{\"Conference\": K, \"Name\": ...,\n"
    "           \"WaitingMessageCounter\": ..., \"LastMessageRead\": ...,\n"
    "           \"LastWaitingMessageRead\": ...}, ...]}, the three counters null\n"
    "           for a missing record\n";

}  // namespace

namespace zebcli {

int RunWaiting(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {kUsageLine, kHelp, {{"json", false}}, 2, 2}, &args); rc != kGoOn) return rc;
  OpenBoard(args.positional[0], BoardAccess::kRead);
  const WaitingFacts waiting = ReadWaiting(ResolveUser(args.positional[1]));
  if (args.Has("json")) return WriteJson(WaitingJson(waiting)) ? kOk : Fail(kIoFailure, "cannot write the output");

  Table table{{"Conf", Table::kRight},
              {"Name"},
              {"Waiting", Table::kRight},
              {"Last read", Table::kRight},
              {"Last waiting read", Table::kRight}};
  for (const WaitingConference& c : waiting.conferences) {
    const std::string name = BoardText(c.name, true);
    if (c.present) {
      table.Row({std::to_string(c.conference), name, std::to_string(c.waiting), std::to_string(c.last_read),
                 std::to_string(c.last_waiting_read)});
    } else {
      table.Row({std::to_string(c.conference), name, "missing", "-", "-"});
    }
  }
  const std::string out =
      "user " + std::to_string(waiting.user) + " (" + BoardText(waiting.name, true) + ")\n" + table.Render();
  return WriteOut(out) ? kOk : Fail(kIoFailure, "cannot write the output");
}

}  // namespace zebcli
