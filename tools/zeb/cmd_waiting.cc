// zeb waiting: a user's waiting-message counters and reading positions, one
// USERS.SPM record per conference.
#include "args.h"
#include "codepage.h"
#include "documents.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace zebcli {

namespace {

std::string Help() {
  return "\n"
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
}

int Run(const Invocation& invocation) {
  // The facts are gathered once and both output forms are made from them, so the JSON and the
  // table describe the same state of the files.
  const WaitingFacts waiting = ReadWaiting(invocation.user);
  if (invocation.PrintedJson([&] { return WaitingJson(waiting); })) return kOk;

  Table table{{"Conf", Table::kRight},
              {"Name"},
              {"Waiting", Table::kRight},
              {"Last read", Table::kRight},
              {"Last waiting read", Table::kRight}};
  for (const WaitingConference& c : waiting.conferences) {
    // The names arrive as board text in code page 437. They are converted only for the table, with
    // control characters turned into '?'.
    const std::string name = BoardText(c.name, true);
    if (c.present) {
      table.Row({std::to_string(c.conference), name, std::to_string(c.waiting), std::to_string(c.last_read),
                 std::to_string(c.last_waiting_read)});
    } else {
      // The counters of a missing record are not printed. The words and dashes keep it apart from
      // a record that is there and holds zeros.
      table.Row({std::to_string(c.conference), name, "missing", "-", "-"});
    }
  }
  // The line above the table repeats the user's number and name, since the user may have been
  // given by either one and the table itself names only conferences.
  const std::string out =
      "user " + std::to_string(waiting.user) + " (" + BoardText(waiting.name, true) + ")\n" + table.Render();
  PrintOut(out);
  return kOk;
}

}  // namespace

// No check function is given, so this subcommand tests nothing about its arguments before Run.
const SubcommandBody kWaitingBody{&Help, nullptr, &Run};

}  // namespace zebcli
