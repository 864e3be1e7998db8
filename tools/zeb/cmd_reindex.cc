// zeb reindex NODE-DIR: USERS.IDX and ALIAS.IDX rebuilt from USERS.DAT by
// the library's ZebRebuildIndexes, with a progress bar on a terminal.
#include <cstdio>
#include <string>

#include "args.h"
#include "board.h"
#include "codepage.h"
#include "errors.h"
#include "output.h"
#include "progress.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace {

constexpr char kUsageLine[] = "zeb reindex NODE-DIR [--force]";
constexpr char kHelp[] =
    "Usage: zeb reindex NODE-DIR [--force]\n"
    "\n"
    "Rebuilds the name indexes from USERS.DAT: every user with a name gets an\n"
    "entry in a new USERS.IDX, every user with an alias one in a new\n"
    "ALIAS.IDX, in order of record number (so of two users with the same name\n"
    "the first is found). The new tables are complete (65521 slots) and are\n"
    "built as MWORK\\USERS.NEW and MWORK\\ALIAS.NEW through the library's\n"
    "Insert, then renamed over the old files; a reader sees either the old\n"
    "or the new file, never a half-built one. Meanwhile the old files' index\n"
    "gates are held, so that this library's programs on other nodes add or\n"
    "rename no entry during the rebuild. A program that has the old index\n"
    "open keeps reading the old file until it opens the index again.\n"
    "On a terminal, standard error shows a progress bar.\n"
    "\n"
    "Exit code 1 when a user could not be entered (a name over 60\n"
    "characters, a full table); the others are in the new files all the same.\n"
    "\n"
    "  --force   change the board even when NODE-DIR's SYSDAT2.DAT names a\n"
    "            node 1 outside its board (a copied board still names the\n"
    "            original's node 1, whose files would change; zeb check\n"
    "            reports it)\n";

using zebcli::Progress;

struct Run {
  Progress progress;
};

void OnProgress(void* context, int32_t done, int32_t /*total*/) { static_cast<Run*>(context)->progress.Update(done); }

void OnRefused(void* context, uint16_t user, int16_t which, const char* name) {
  using namespace zebcli;
  static_cast<Run*>(context)->progress.End();
  const std::string text(name);
  WriteText(TerminalStream::kErr, "zeb reindex: user " + std::to_string(user) + ": " + (which == 0 ? "name" : "alias") +
                                      " '" + BoardText(text.c_str(), text.size() + 1, true) +
                                      "' cannot be entered in " + (which == 0 ? "USERS.IDX" : "ALIAS.IDX") +
                                      (text.size() > 60 ? " (longer than 60 characters)" : " (table full?)") + "\n");
}

}  // namespace

namespace zebcli {

int RunReindex(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {kUsageLine, kHelp, {{"force", false}}, 1, 1}, &args); rc != kGoOn) return rc;
  BoardInfo board;
  if (int rc = OpenBoard(args.positional[0], &board, args.Has("force") ? BoardUse::kWriteForced : BoardUse::kWrite);
      rc != kOk)
    return rc;

  int32_t count = ZebUsers_Dat.Length();
  if (count > 65534) count = 65534;  // 0xFFFF is the indexes' "not found"
  Run run{Progress(count)};
  ZebRebuildReport report{};
  report.Progress = &OnProgress;
  report.Refused = &OnRefused;
  report.Context = &run;
  const bool rebuilt = ZebRebuildIndexes(&report);
  run.progress.End();
  if (!rebuilt) return Fail(kIoFailure, report.Message);

  WriteOut("reindexed " + Counted(report.Users, "user") + ": " + Counted(report.Names, "name") + " in USERS.IDX, " +
           Counted(report.Aliases, "alias", "aliases") + " in ALIAS.IDX\n");
  return report.Refusals == 0 ? kOk : kProblems;
}

}  // namespace zebcli
