// zeb reindex: USERS.IDX and ALIAS.IDX rebuilt from USERS.DAT by the
// library's ZebRebuildIndexes, with a progress bar on a terminal.
#include <cstdio>
#include <string>

#include "args.h"
#include "codepage.h"
#include "output.h"
#include "progress.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// Optionally extends USERS.SPM, then has ZebRebuildIndexes rebuild both indexes while it reports
// back through two callbacks. Run keeps a Rebuild on its stack and passes its address as the
// report's Context; OnProgress and OnRefused cast it back to reach the bar, so the type behind
// Context and both casts must stay in step. Refused users are named on standard error as they turn
// up, and their count in the report decides the exit code.
struct Rebuild {
  Progress progress;
};

// The total is ignored because the bar got its length from Run when it was built.
void OnProgress(void* context, int32_t done, int32_t /*total*/) {
  static_cast<Rebuild*>(context)->progress.Update(done);
}

// A value of 0 in which means the name and USERS.IDX, anything else the alias and ALIAS.IDX. The
// bar is ended first so that the message does not run into it; End is thus called once per refusal
// and again by Run.
void OnRefused(void* context, uint16_t user, int16_t which, const char* name) {
  static_cast<Rebuild*>(context)->progress.End();
  // Its length picks the reason shown: 61 characters is reported as too long, while 60 or fewer
  // leaves a full table as the supposed cause, hence the question mark.
  const std::string text(name);
  WriteText(TerminalStream::kErr, "zeb reindex: user " + std::to_string(user) + ": " + (which == 0 ? "name" : "alias") +
                                      " '" + BoardText(text, true) + "' cannot be entered in " +
                                      (which == 0 ? "USERS.IDX" : "ALIAS.IDX") +
                                      (text.size() > 60 ? " (longer than 60 characters)" : " (table full?)") + "\n");
}

std::string Help() {
  return "\n"
         "Rebuilds the name indexes from USERS.DAT: every user with a name gets an\n"
         "entry in USERS.IDX, every user with an alias one in ALIAS.IDX, in order\n"
         "of record number (so of two users with the same name the first is\n"
         "found). Entries of users whose records are gone, or who are named\n"
         "otherwise now, are dropped, so their names can be used again. Each table\n"
         "is built whole in memory and written into the file in place, under a\n"
         "lock of all its slots: the programs of every node, which keep the\n"
         "indexes open, see the old table or the new one, never a half-written\n"
         "one, and go on in the rebuilt file without opening it again; a file\n"
         "longer than its table is cut to the table's length. Meanwhile\n"
         "the index gates are held, so that no program of this library adds or\n"
         "renames an entry in between. A copy of each new table is kept as\n"
         "MWORK\\USERS.NEW and MWORK\\ALIAS.NEW until both are written: one that\n"
         "is left tells 'zeb check' of a rebuild cut off, and running reindex\n"
         "again repairs it. On a terminal, standard error shows a progress bar.\n"
         "\n"
         "  --extend-spm   first give USERS.SPM a record for every user and\n"
         "                 conference: the missing records are added as zeros\n"
         "                 (existing ones stay as they are)\n"
         "\n"
         "Exit code 1 when a user could not be entered (a name over 60\n"
         "characters, a full table); the others are entered all the same.\n"
         "\n"
         "  --force        change the board even when NODE-DIR's SYSDAT2.DAT names\n"
         "                 a node 1 outside its board (a copied board still names\n"
         "                 the original's node 1, whose files would change; zeb\n"
         "                 check reports it)\n";
}

int Run(const Invocation& invocation) {
  // Done before the rebuild, so a failure here throws with the indexes not yet touched. Records
  // already added stay even if the rebuild then fails.
  if (invocation.args.Has("extend-spm")) {
    const int32_t added = ZebExtendUsersSpm();
    // Only a negative result is a failure; 0 means that no record was missing and is reported like
    // any other count.
    if (added < 0) throw IoFailure("cannot extend USERS.SPM to one record per user and conference");
    WriteOut("USERS.SPM: " + Counted(added, "record") + " added\n");
  }

  int32_t count = ZebUsers_Dat.Length();
  // The limit shapes the bar alone, as count goes nowhere else: with 70000 records the bar runs to
  // 65534.
  if (count > 65534) count = 65534;  // 0xFFFF is the indexes' "not found"
  Rebuild run{Progress(count)};
  // The empty braces zero the counters and the message before the callbacks are filled in.
  ZebRebuildReport report{};
  report.Progress = &OnProgress;
  report.Refused = &OnRefused;
  report.Context = &run;
  const bool rebuilt = ZebRebuildIndexes(&report);
  // Ended on success and failure alike, before the throw below, so that an error message does not
  // land on the bar.
  run.progress.End();
  if (!rebuilt) throw IoFailure(report.Message);

  WriteOut("reindexed " + Counted(report.Users, "user") + ": " + Counted(report.Names, "name") + " in USERS.IDX, " +
           Counted(report.Aliases, "alias", "aliases") + " in ALIAS.IDX\n");
  // Refusals give the problem code although the rebuild itself succeeded and the tables were
  // written.
  return report.Refusals == 0 ? kOk : kProblems;
}

}  // namespace

const SubcommandBody kReindexBody{&Help, nullptr, &Run};

}  // namespace zebcli
