// zeb check: the board's bookkeeping against USERS.DAT: the name indexes,
// the length of USERS.SPM and the order of the header files; and the file
// system under the board (working locks, mount settings known to lose
// updates). Exit code 0 only when nothing is found.
#include "args.h"
#include "codepage.h"
#include "documents.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// Turns the findings of one CheckBoard call into a JSON document or plain lines, and into an exit
// code. Run gathers the facts once and uses that same set for the problem lines, the summary and
// the exit code, so the three cannot disagree. Help and Run are local to this namespace and are
// reached through kCheckBody.
std::string Help() {
  return "\n"
         "Checks, and reports one line per problem found:\n"
         "  - NODE-DIR's SYSDAT2.DAT: a node 1 directory outside the board of\n"
         "    NODE-DIR (a copied board still names the original's node 1; the\n"
         "    writing subcommands refuse it without --force);\n"
         "  - USERS.IDX and ALIAS.IDX: a table that is not complete (65521 slots);\n"
         "    an entry that names a user record that does not exist, or a user\n"
         "    whose name (alias) is another; a user whose name (alias) is not\n"
         "    found, or is found pointing at another user (for two users of the\n"
         "    same name, the second is never found); each table is read whole\n"
         "    under a lock of its slots, and problems found are looked at again\n"
         "    under the index gates, so that users being added meanwhile are not\n"
         "    reported;\n"
         "  - USERS.DAT: bytes after the last whole record (a record cut short);\n"
         "  - MWORK\\USERS.NEW, MWORK\\ALIAS.NEW: left by a 'zeb reindex' that did\n"
         "    not finish, whose index may lack users until it runs again;\n"
         "  - USERS.DAT (and SYSDAT1.DAT once it holds a system password): other\n"
         "    users of this machine may read it, and with it the passwords it\n"
         "    holds in the clear (names the chmod that mends it);\n"
         "  - USERS.SPM: a length other than one record per user and conference\n"
         "    (users of USERS.DAT times conferences of MCONF.DAT, 13 bytes each;\n"
         "    'zeb reindex --extend-spm' adds missing ones);\n"
         "  - each conference's Mnnnn.HDR: message numbers not strictly rising\n"
         "    from record to record, and bytes after the last whole record;\n"
         "  - the file system under MWORK and NODE-DIR: byte-range locks that do\n"
         "    not work there, and network or FUSE mount settings known to lose\n"
         "    other machines' updates (read from the mount table), naming the\n"
         "    setting to change (docs/deployment.md).\n"
         "Writes nothing ('zeb reindex' rebuilds the indexes).\n"
         "\n"
         "  --json   one JSON document: {\"clean\": BOOL, \"problems\": [{\"file\":\n"
         "           ..., \"kind\": ..., \"message\": ..., and where they apply\n"
         "           \"slot\", \"user\", \"record\"}, ...]}\n"
         "\n"
         "Exit code 0 when the board is clean, 1 when a problem was found.\n";
}

// The facts are gathered before the output form is chosen, so both forms describe the same look at
// the board. PrintedJson is handed a callable, not a finished document; a true return means the
// output is done and the text branch is skipped.
int Run(const Invocation& invocation) {
  const CheckFacts check = CheckBoard(invocation.board);
  if (!invocation.PrintedJson([&] { return CheckJson(check); })) {
    // The whole text is collected here and handed to a single PrintOut at the end, problems first
    // and the summary last.
    std::string out;
    // One line each, whatever a path that a board file named holds.
    for (const Problem& p : check.problems) out += TerminalText(p.message) + "\n";
    // The summary line comes even when nothing is wrong. Two problems on a board of 12 users and 3
    // conferences end the output with "2 problems: 12 users, 3 conferences"; without problems the
    // same line starts with "clean: ".
    out +=
        check.problems.empty() ? "clean: " : Counted(static_cast<long long>(check.problems.size()), "problem") + ": ";
    PrintOut(out + Counted(check.users, "user") + ", " + Counted(check.conferences, "conference") + "\n");
  }
  // Applies to the JSON form as well, so a script can go by the exit code without reading the
  // document.
  return check.problems.empty() ? kOk : kProblems;
}

}  // namespace

// The middle member is the argument check that cmd_locks and cmd_msgs fill in; this command has
// none, hence the null.
const SubcommandBody kCheckBody{&Help, nullptr, &Run};

}  // namespace zebcli
