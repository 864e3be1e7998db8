// zeb init: a new board, made by the library's ZebCreateBoard.
#include <cctype>
#include <string>

#include "args.h"
#include "codepage.h"
#include "errors.h"
#include "output.h"
#include "progress.h"
#include "subcommands.h"
#include "terminal.h"
#include "values.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// Boards of at least this many nodes and conferences show a progress bar.
constexpr int32_t kProgressSteps = 200;

// BOARD itself when it exists, else the nearest directory above it that
// does (the working directory for a relative path's first name): whose
// owner the new board is to belong to.
std::string NearestExisting(const std::string& board) {
  std::string dir = board;
  while (!dir.empty() && ZebFileExist(dir.c_str()) == 0) {
    const std::size_t cut = dir.find_last_of("/\\");
    if (cut == std::string::npos) return ".";
    dir.resize(cut == 0 ? 1 : cut);
  }
  return dir.empty() ? "\\" : dir;
}

std::string Help() {
  return "\n"
         "Creates a new board in the directory BOARD (made when missing; it must\n"
         "not hold a board or node directories already):\n"
         "  BOARD/node1/            node 1's main directory\n"
         "    SYSDAT1.DAT           the default system record, TotalNodes N\n"
         "    MWORK/                the shared files: USERS.DAT, USERS.SPM,\n"
         "                          USERS.SPF, FAREA.DAT (empty), MCONF.DAT (C\n"
         "                          conferences), complete empty USERS.IDX and\n"
         "                          ALIAS.IDX, WHOSON.DAT (one record per node),\n"
         "                          and an empty Mnnnn.HDR and Mnnnn.TXT per\n"
         "                          conference\n"
         "  BOARD/nodeK/            node K's main directory, K from 1 to N\n"
         "    SYSDAT2.DAT           naming node 1's main directory\n"
         "    NODE.DAT              the default node record, NodeNumber K\n"
         "    NWORK/\n"
         "\n"
         "  --nodes N          number of nodes, 1 to 999 (default 1)\n"
         "  --conferences C    number of message conferences, 0 to 9999 (default 1)\n"
         "\n"
         "BOARD is a host path or a DOS path with a mapped drive letter. The board's\n"
         "files name its directories as DOS paths when BOARD lies in the directory\n"
         "that a ZEB_DRIVE_X variable maps (ZEB_DRIVE_C=/srv/dos zeb init\n"
         "/srv/dos/bbs writes C:\\bbs\\node1\\, as zeb init 'C:\\bbs' does), so that\n"
         "the DOS nodes can use them; otherwise by host paths. The node directories'\n"
         "paths must stay within 62 characters and ASCII, so that every path of\n"
         "the board fits DOS's 80. On a terminal, standard error shows a progress\n"
         "bar while a large board's files are made.\n";
}

int Run(const Invocation& invocation) {
  const ParsedArgs& args = invocation.args;
  int64_t nodes = 1;
  if (const std::string* v = args.Value("nodes"); v != nullptr && !ParseInteger(*v, 1, 999, &nodes)) {
    throw Failure(kBadValue, "--nodes must be a number from 1 to 999, not '" + *v + "'");
  }
  int64_t conferences = 1;
  if (const std::string* v = args.Value("conferences"); v != nullptr && !ParseInteger(*v, 0, 9999, &conferences)) {
    throw Failure(kBadValue, "--conferences must be a number from 0 to 9999, not '" + *v + "'");
  }

  const std::string& board = args.positional[0];
  char message[256];
  // As root, the board is made as the user who owns the directory it goes
  // in, so that every file and directory of it is theirs.
  if (const int16_t owner = ZebActAsOwnerOf(NearestExisting(board).c_str(), message, sizeof message);
      owner == kZebOwnerFailed || owner == kZebOwnerMismatch) {
    throw Failure(kIoFailure, message);
  }
  // A bar only where making the files takes a noticeable while.
  const int32_t steps = static_cast<int32_t>(nodes + conferences);
  Progress progress(steps >= kProgressSteps ? steps : 0);
  const auto on_step = [](void* context, int32_t done, int32_t) { static_cast<Progress*>(context)->Update(done); };
  const int16_t made = ZebCreateBoard(board.c_str(), static_cast<int16_t>(nodes), static_cast<int16_t>(conferences),
                                      message, sizeof message, on_step, &progress);
  progress.End();
  switch (made) {
    case kZebBoardCreated:
      break;
    case kZebBoardNotFound:
      throw Failure(kNoBoard, message);
    case kZebBoardExists:
      throw Failure(kConflict, message);
    case kZebBoardBadArgument:
      throw Failure(kBadValue, message);
    default:
      throw Failure(kIoFailure, message);
  }

  Table table{{"Node", Table::kRight}, {"Directory"}};
  std::string node1;
  for (int64_t k = 1; k <= nodes; ++k) {
    char dir[256];
    ZebBoardNodeDirectory(board.c_str(), static_cast<int16_t>(k), dir, sizeof dir);
    if (k == 1) node1 = dir;
    table.Row({std::to_string(k), TerminalText(dir)});
  }
  // The board's directory as the board names it: node 1's without "/node1"
  // (the root's node 1 is "/node1", and the root is shown as "/").
  std::string shown = node1.substr(0, node1.size() - 6);
  if (shown.empty()) shown = node1.substr(0, 1);
  std::string note = message;
  if (!note.empty()) note[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(note[0])));
  WriteOut("created a board of " + Counted(nodes, "node") + " and " + Counted(conferences, "conference") + " in " +
           TerminalText(shown) + "\n" + table.Render() + (note.empty() ? "" : TerminalText(note) + ".\n"));
  return kOk;
}

}  // namespace

const SubcommandBody kInitBody{&Help, nullptr, &Run};

}  // namespace zebcli
