// zeb repoint: every node of a board made to name its node 1 as zeb init
// would (ZebRepointBoard), for a board made with host paths before its DOS
// nodes came, or moved or copied.
#include <string>

#include "args.h"
#include "codepage.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "values.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// More nodes than a board made by zeb init can have, and room for what lies beside them.
constexpr int16_t kMostNodes = 2048;

// Leaves the search for nodes and the rewriting to ZebRepointBoard, and turns its answer into a
// table, a summary line and an exit code. Run passes in an array that the library fills with one
// entry per node, along with a count and a message. A failure throws that message under a matching
// exit code and prints no table; on success one pass over the entries builds the rows and the
// counts for the summary.
std::string Help() {
  return "\n"
         "Makes every node's SYSDAT2.DAT name node 1's main directory as 'zeb init'\n"
         "names it: as a DOS path when it lies in the directory that a ZEB_DRIVE_X\n"
         "variable maps (so that DOS nodes can use it), else by its host path. For\n"
         "a board made with host paths before ZEB_DRIVE_X was set, and for a board\n"
         "moved or copied, whose nodes still name the old node 1.\n"
         "\n"
         "BOARD is node 1's main directory (holding SYSDAT1.DAT and MWORK) or a\n"
         "board's directory holding node1. The nodes are node 1 and every\n"
         "directory beside it or inside it that holds a SYSDAT2.DAT; one that is\n"
         "another board's (it names another node 1 that exists) is left alone.\n"
         "Everything is looked at first: a SYSDAT2.DAT without its record, or two\n"
         "node directories with the same NodeNumber, stop it with nothing changed.\n"
         "Each record is rewritten under its lock, from a read that must find it as\n"
         "it was looked at; one that another program changed meanwhile stops it.\n"
         "Prints each node, what its SYSDAT2.DAT named and names now.\n"
         "\n" +
         ExitCodesHelp({{kOk, "every node names node 1 as it should"},
                        {kNoBoard, "BOARD is neither node 1's directory nor a board's"},
                        {kBadValue, "node 1's directory is too long, or not ASCII"},
                        {kConflict, "the board's files disagree (see above); nothing changed"},
                        {kIoFailure, "a SYSDAT2.DAT could not be opened, locked or written"}});
}

int Run(const Invocation& invocation) {
  // Static storage keeps 2048 entries off the stack. The contents outlive the call, so only the
  // entries that found covers may be read.
  static ZebRepointedNode nodes[kMostNodes];
  int16_t found = 0;
  char message[512];
  const int16_t done = ZebRepointBoard(invocation.Arg(0).c_str(), nodes, kMostNodes, &found, message, sizeof message);
  // Every result but kZebRepointDone leaves by an exception, so the code below can rely on a
  // finished run. A code not listed here is treated as an I/O failure.
  switch (done) {
    case kZebRepointDone:
      break;
    case kZebRepointNoBoard:
      throw Failure(kNoBoard, message);
    case kZebRepointInconsistent:
      throw Failure(kConflict, message);
    case kZebRepointBadPath:
      throw Failure(kBadValue, message);
    default:
      throw Failure(kIoFailure, message);
  }
  Table table{{"Node", Table::kRight}, {"Directory"}, {"Named node 1 as"}, {"Now"}};
  int changed = 0;
  // Counts changed and kept nodes but not those of another board, which still get a row. With one
  // node changed, one kept and one foreign, the summary says "re-pointed 1 of 2 nodes".
  int ours = 0;
  std::string link;
  // Bounded by the array as well as by found, so a count larger than the array cannot lead the
  // loop past its end.
  for (int16_t i = 0; i < found && i < kMostNodes; ++i) {
    const ZebRepointedNode& n = nodes[i];
    const std::string before = BoardText(n.Before, sizeof n.Before, true);
    std::string now;
    switch (n.State) {
      case kZebRepointChanged:
        now = BoardText(n.After, sizeof n.After, true);
        ++changed;
        ++ours;
        break;
      case kZebRepointKept:
        now = "(as it was)";
        ++ours;
        break;
      default:
        now = "(another board's)";
        break;
    }
    // Relies on node 1 being the first entry. Its After is taken only when the record was changed;
    // otherwise Before is still what the file names.
    if (i == 0) link = n.State == kZebRepointChanged ? n.After : n.Before;
    // A NodeNumber of zero or less is shown as "-", since no usable number is known for that
    // directory.
    table.Row({n.NodeNumber > 0 ? std::to_string(n.NodeNumber) : "-", BoardText(n.Directory, true), before, now});
  }
  // Node 1's own SYSDAT2.DAT names node 1 as the board's files now do.
  const std::string named = BoardText(link, true);
  // Tests changed, not ours, so a second run over a board already put right reports that nothing
  // was changed and still shows the path in use.
  const std::string summary =
      changed == 0 ? "every node names node 1 as " + named + " already; nothing was changed"
                   : "re-pointed " + std::to_string(changed) + " of " + Counted(ours, "node") + " at node 1's directory " +
                         named;
  WriteOut(table.Render() + summary + "\n");
  return kOk;
}

}  // namespace

// No argument check is supplied; Run takes BOARD as its argument 0, and the library's result tells
// whether it is a board.
const SubcommandBody kRepointBody{&Help, nullptr, &Run};

}  // namespace zebcli
