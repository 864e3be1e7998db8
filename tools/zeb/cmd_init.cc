// zeb init BOARD [--nodes N] [--conferences C]: a new board, set up through
// the library's Initialize operations.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common.h"

namespace {

constexpr char kUsageLine[] = "zeb init BOARD [--nodes N] [--conferences C]";
constexpr char kHelp[] =
    "Usage: zeb init BOARD [--nodes N] [--conferences C]\n"
    "\n"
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
    "BOARD is a host path or a DOS path with a mapped drive letter; the node\n"
    "directories' paths must stay within 62 characters, so that every path of\n"
    "the board fits DOS's 80.\n";

// Longest node directory: node 1's must leave room for "\MWORK\NETWORK.DAT"
// within the 80 characters of a DOS path.
constexpr std::size_t kMaxNodeDirectory = 62;

bool LooksLikeDosPath(const std::string& path) {
  return path.find('\\') != std::string::npos ||
         (path.size() >= 2 && path[1] == ':' &&
          ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')));
}

void SetDirectory(char (&target)[81], const std::string& directory) {
  std::fill(std::begin(target), std::end(target), '\0');
  directory.copy(target, sizeof target - 1);
}

}  // namespace

int RunInit(int argc, char** argv) {
  using namespace zebcli;
  namespace fs = std::filesystem;
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {{"nodes", true}, {"conferences", true}}, 1, 1, kUsageLine, &args); rc != kOk) {
    return rc;
  }
  if (args.help) return PrintHelp(kHelp);

  int64_t nodes = 1;
  if (const std::string* v = args.Value("nodes"); v != nullptr && !ParseInteger(*v, 1, 999, &nodes)) {
    return Fail(kBadValue, "--nodes must be a number from 1 to 999, not '" + *v + "'");
  }
  int64_t conferences = 1;
  if (const std::string* v = args.Value("conferences"); v != nullptr && !ParseInteger(*v, 0, 9999, &conferences)) {
    return Fail(kBadValue, "--conferences must be a number from 0 to 9999, not '" + *v + "'");
  }

  // The board directory as the board's files will name it: DOS paths as
  // given, host paths absolute (SYSDAT2.DAT must hold up from any directory).
  std::string board = args.positional[0];
  const bool dos = LooksLikeDosPath(board);
  const char separator = dos ? '\\' : '/';
  if (!dos) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(board), ec);
    if (ec) return Fail(kNoBoard, "cannot make " + board + " an absolute path: " + ec.message());
    board = absolute.lexically_normal().string();
  }
  while (board.size() > 1 && (board.back() == '/' || board.back() == '\\')) board.pop_back();
  if (board.size() == 1 && board[0] == separator) board.clear();

  std::vector<std::string> node_dirs;
  for (int64_t k = 1; k <= nodes; ++k) node_dirs.push_back(board + separator + "node" + std::to_string(k));
  const std::string& node1 = node_dirs.front();
  if (node_dirs.back().size() > kMaxNodeDirectory) {
    return Fail(kBadValue, "the board directory is too long: " + node_dirs.back() + " has more than " +
                               std::to_string(kMaxNodeDirectory) + " characters");
  }

  // Everything that could stop the set-up is checked before anything is made.
  std::string board_host;
  if (!HostPathOf(board.empty() ? std::string(1, separator) : board, &board_host)) {
    return Fail(kNoBoard, "cannot find " + board + " on this machine (is its drive letter mapped?)");
  }
  std::error_code ec;
  if (fs::exists(board_host, ec) && !fs::is_directory(board_host, ec)) {
    return Fail(kConflict, board + " exists and is not a directory");
  }
  std::vector<std::string> node_hosts;
  for (const std::string& dir : node_dirs) {
    if (ZebFileExist(dir.c_str()) != 0) return Fail(kConflict, dir + " exists already");
    std::string host;
    if (!HostPathOf(dir, &host)) return Fail(kNoBoard, "cannot find " + dir + " on this machine");
    node_hosts.push_back(host);
  }

  for (std::size_t k = 0; k < node_hosts.size(); ++k) {
    const fs::path dir(node_hosts[k]);
    if (!fs::create_directories(dir / "NWORK", ec) && ec) {
      return Fail(kIoFailure, "cannot create " + (dir / "NWORK").string() + ": " + ec.message());
    }
    if (k == 0 && !fs::create_directories(dir / "MWORK", ec) && ec) {
      return Fail(kIoFailure, "cannot create " + (dir / "MWORK").string() + ": " + ec.message());
    }
  }

  // Locks from the start: another node could already be looking.
  ZebCheckForShareExe();

  // Node 1 first: its SYSDAT2.DAT names itself, which is what node 1's must.
  SetDirectory(ZebNodesMainDirectory, node1);
  if (!ZebSysDat2_Dat.Initialize()) return Fail(kIoFailure, "cannot create " + JoinBoardPath(node1, "SYSDAT2.DAT"));
  const std::string link(ZebSysDat2_Dat.Node1sMainDirectory(),
                         strnlen(ZebSysDat2_Dat.Node1sMainDirectory(), sizeof(SYSDAT2DATA::Node1sMainDirectory)));
  SetDirectory(ZebNode1sMainDirectory, link);
  if (!ZebSysDat1_Dat.Initialize()) return Fail(kIoFailure, "cannot create " + JoinBoardPath(node1, "SYSDAT1.DAT"));

  for (std::size_t k = 0; k < node_dirs.size(); ++k) {
    const std::string& dir = node_dirs[k];
    SetDirectory(ZebNodesMainDirectory, dir);
    if (k > 0) {
      if (!ZebSysDat2_Dat.Initialize()) return Fail(kIoFailure, "cannot create " + JoinBoardPath(dir, "SYSDAT2.DAT"));
      // A new node's SYSDAT2.DAT names the node itself; point it at node 1.
      ZebSysDat2_Dat.Node1sMainDirectory(link.c_str());
      if (!ZebSysDat2_Dat.OpenWriteClose())
        return Fail(kIoFailure, "cannot write " + JoinBoardPath(dir, "SYSDAT2.DAT"));
    }
    if (!ZebNode_Dat.Initialize()) return Fail(kIoFailure, "cannot create " + JoinBoardPath(dir, "NODE.DAT"));
    if (ZebNode_Dat.NodeNumber() != static_cast<int16_t>(k + 1)) {
      return Fail(kConflict, JoinBoardPath(dir, "NODE.DAT") + " was given node number " +
                                 std::to_string(ZebNode_Dat.NodeNumber()) + ": another program set up nodes meanwhile");
    }
  }
  SetDirectory(ZebNodesMainDirectory, node1);

  ZebMconf_Dat.Open();
  for (int64_t k = 1; k <= conferences; ++k) {
    ZebMconf_Dat.ClearIt();
    ZebMconf_Dat.Name(k == 1 ? "Main" : ("Conference " + std::to_string(k)).c_str());
    if (!ZebMconf_Dat.Write(static_cast<int32_t>(k))) return Fail(kIoFailure, "cannot write MCONF.DAT");
  }
  ZebMconf_Dat.Close();

  // The shared user files, created empty.
  ZebInitialize();

  // Complete, empty name tables: all 65521 slots present and zero.
  for (USERS_IDX* index : {&ZebUsers_Idx, &ZebAlias_Idx}) {
    index->Users_Idx.ClearIt();
    if (!index->Users_Idx.Write(65521))
      return Fail(kIoFailure, "cannot write " + std::string(index->Users_Idx.FileName));
  }

  // One chat record per node: the library never adds records to WHOSON.DAT.
  ZebWhoson_Dat.Open();
  for (int64_t k = 1; k <= nodes; ++k) {
    ZebWhoson_Dat.ClearIt();
    if (!ZebWhoson_Dat.Write(static_cast<int32_t>(k))) return Fail(kIoFailure, "cannot write WHOSON.DAT");
  }
  ZebWhoson_Dat.Close();

  for (int64_t k = 1; k <= conferences; ++k) {
    ZebMnnnn_Hdr.Open(static_cast<int16_t>(k));
    ZebMnnnn_Hdr.Close();
    std::FILE* text = ZebOpenMnnnnTxt(static_cast<int16_t>(k));
    if (text == nullptr) return Fail(kIoFailure, "cannot create the text file of conference " + std::to_string(k));
    std::fclose(text);
  }

  Table table;
  table.Column("Node", Table::kRight);
  table.Column("Directory");
  for (std::size_t k = 0; k < node_dirs.size(); ++k) table.Row({std::to_string(k + 1), node_dirs[k]});
  WriteOut("created a board of " + std::to_string(nodes) + (nodes == 1 ? " node" : " nodes") + " and " +
           std::to_string(conferences) + (conferences == 1 ? " conference" : " conferences") + " in " +
           (board.empty() ? std::string(1, separator) : board) + "\n" + table.Render());
  return kOk;
}
