// zeb.Node and the boards behind the open nodes (node.h); the methods of
// each purpose live in their own files (users.cc, door.cc, chat.cc,
// documents.cc) and are added to the class here.
#include "node.h"

#include <cstring>

#include "library.h"
#include "methods.h"
#include "text.h"

namespace zebpy {

namespace {

// Under the library lock: the board the library's context is set for, if
// any, and every board with an open node.
Board* g_current = nullptr;

std::vector<std::weak_ptr<Board>>& Boards() {
  static auto* boards = new std::vector<std::weak_ptr<Board>>();
  return *boards;
}

std::string DirectoryText(const char (&directory)[81]) {
  return std::string(directory, strnlen(directory, sizeof directory));
}

void SetDirectory(char (&directory)[81], const std::string& text) {
  std::memset(directory, 0, sizeof directory);
  std::memcpy(directory, text.data(), std::min(text.size(), sizeof directory - 1));
}

// The board's shared files that ZebInitialize leaves open, closed.
void CloseSharedFiles() {
  ZebUsers_Dat.Close();
  ZebUsers_Spm.Close();
  ZebUsers_Spf.Close();
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();
}

// Under the library lock, after ZebOpenNode has set the context for a
// node: the board object of the node 1 directory it found (the same
// directory, however spelt, is the same board).
std::shared_ptr<Board> BoardOfContext() {
  const std::string node1 = DirectoryText(ZebNode1sMainDirectory);
  auto& boards = Boards();
  std::shared_ptr<Board> found;
  for (auto it = boards.begin(); it != boards.end();) {
    std::shared_ptr<Board> board = it->lock();
    if (board == nullptr) {
      it = boards.erase(it);
      continue;
    }
    if (found == nullptr && (board->node1 == node1 || ZebSameFile(board->node1.c_str(), node1.c_str()) != 0)) {
      found = board;
    }
    ++it;
  }
  if (found == nullptr) {
    found = std::make_shared<Board>();
    found->node1 = node1;
    boards.push_back(found);
  }
  return found;
}

// A path argument (str, bytes or os.PathLike) as the bytes the library
// gets, and as text to show.
std::string PathBytes(const py::object& path) {
  py::module_ os = py::module_::import("os");
  return os.attr("fsencode")(os.attr("fspath")(path)).cast<std::string>();
}

py::object OpenNode(const py::object& path_argument) {
  const std::string path = PathBytes(path_argument);
  struct Opened {
    int16_t result = kZebNodeFailed;
    std::string message;
    std::shared_ptr<Board> board;
  };
  Opened opened = Locked([&] {
    Opened o;
    if (path.find('\0') != std::string::npos) {
      o.result = kZebNodeNotFound;
      o.message = "the node directory holds a NUL character";
      return o;
    }
    char message[512] = "";
    o.result = ZebOpenNode(path.c_str(), message, sizeof message);
    o.message = message;
    if (o.result == kZebNodeOpened) {
      o.board = BoardOfContext();
      g_current = o.board.get();
      ++o.board->open_nodes;
    } else if (o.result == kZebNodeFailed) {
      // ZebInitialize ran part-way for this directory: whatever board the
      // context was set for is no longer wholly open.
      g_current = nullptr;
    }
    return o;
  });
  if (opened.result == kZebNodeFailed) throw Failure(Kind::kError, opened.message);
  if (opened.result != kZebNodeOpened) throw Failure(Kind::kNotANode, opened.message);
  return py::cast(std::make_shared<Node>(path, opened.board));
}

}  // namespace

Board::~Board() {
  // The process ends: its opens go with it, unclosed (closing takes the
  // library lock, which a thread frozen by the interpreter's end may hold).
  if (Finalizing()) {
    for (auto& file : spare_users) static_cast<void>(file.release());
  }
}

Node::~Node() {
  if (closed_ || Finalizing()) return;
  // Dropped without close(): the board's files go with its last node. The
  // GIL is held here (the Python object is going) and must be let go before
  // the library lock is taken.
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> hold(LibraryMutex());
  try {
    Close();
  } catch (const Failure&) {
    // A block of update_user keeps the board; it closes its open itself.
  }
}

void Node::Enter() {
  if (closed_) throw Failure(Kind::kError, "the node " + path_ + " is closed");
  if (g_current != board_.get()) {
    char message[512] = "";
    const int16_t result = ZebOpenNode(path_.c_str(), message, sizeof message);
    if (result != kZebNodeOpened) {
      if (result == kZebNodeFailed) g_current = nullptr;
      throw Failure(Kind::kError, "cannot open the board of " + path_ + " again: " + message);
    }
    g_current = board_.get();
  }
  SetDirectory(ZebNodesMainDirectory, path_);
}

void Node::Close() {
  if (closed_) return;
  if (board_->updates > 0) {
    throw Failure(Kind::kError, "cannot close the node " + path_ + ": an update_user block of its board is still open");
  }
  closed_ = true;
  if (--board_->open_nodes > 0) return;
  board_->spare_users.clear();
  if (g_current == board_.get()) {
    CloseSharedFiles();
    g_current = nullptr;
  }
}

std::shared_ptr<Node> NodeOf(const py::handle& object) { return object.cast<std::shared_ptr<Node>>(); }

void ForgetContext() { g_current = nullptr; }

void RegisterNode(py::module_& module) {
  NodeClass node(module, "Node", R"doc(One node of a board: its main directory, the board it belongs to (node 1's
directory and MWORK, which every node shares), and what a script does with
both. Made by zeb.open_node(); usable from several threads; a context
manager that closes itself.

Every method that may wait for another program (a DOS node, a door, zeb)
takes a timeout in seconds, 60 by default (None: without end), and raises
zeb.LockTimeout naming the file and record when what it waits for stays
locked that long; it waits without holding the GIL.)doc");
  node.def_property_readonly(
          "path", [](const Node& n) { return py::module_::import("os").attr("fsdecode")(py::bytes(n.path())); },
          "The node's main directory, as given to open_node().")
      .def_property_readonly(
          "node1_path",
          [](const Node& n) {
            const std::string node1 = Locked([&] { return n.board().node1; });
            return py::module_::import("os").attr("fsdecode")(py::bytes(node1));
          },
          "Node 1's main directory, as the node's SYSDAT2.DAT names it.")
      .def_property_readonly(
          "number",
          [](Node& n) -> py::object {
            const int16_t number = Locked([&] {
              n.Enter();
              char path[256];
              ZebMakePathName(path, ZebNodesMainDirectory, "NODE.DAT");
              NODE_DAT node_dat;
              const ReadOnlyOpens read_only;
              return ZebFileExist(path) != 0 && node_dat.OpenReadClose() ? node_dat.NodeNumber() : int16_t{0};
            });
            if (number < 1) return py::none();
            return py::int_(number);
          },
          "The node's number, as its NODE.DAT says it (NodeNumber); None without one.")
      .def_property_readonly(
          "closed", [](const Node& n) { return Locked([&] { return n.closed(); }); }, "True once close() was called.")
      .def(
          "close",
          [](Node& n) {
            Locked([&] {
              n.Close();
              return true;
            });
          },
          "Closes the node; the board's shared files are closed with its last open node. Raises\n"
          "zeb.Error while an update_user block of the board is open. Closing twice does nothing.")
      .def("__enter__", [](const py::object& self) { return self; })
      .def(
          "__exit__",
          [](Node& n, const py::object&, const py::object&, const py::object&) {
            Locked([&] {
              n.Close();
              return true;
            });
            return false;
          },
          "Closes the node.")
      .def("__repr__", [](const Node& n) {
        return "zeb.open_node(" +
               py::repr(py::module_::import("os").attr("fsdecode")(py::bytes(n.path()))).cast<std::string>() + ")";
      });
  AddUserMethods(node);
  AddDoorMethods(node);
  AddChatMethods(node);
  AddDocumentMethods(node);

  module.def("open_node", &OpenNode, py::arg("path"),
             R"doc(Opens the node whose main directory is `path` (a host path, or a DOS path
such as 'C:\BBS\NODE2' whose drive letter the environment variable
ZEB_DRIVE_C maps to a host directory) and returns its zeb.Node.

The directory must hold SYSDAT2.DAT with a record 1 naming node 1's
directory, which must hold SYSDAT1.DAT (with a record 1) and MWORK; this is
checked before anything is opened, and a directory that fails it raises
zeb.NotANodeError with zeb's one-line message (what is missing; the
ZEB_DRIVE_X to set for a drive letter that is not mapped; the nodes of a
board's directory given instead of a node's), having created nothing. Then
the board's shared files are opened (created empty where missing, as every
program of the library does); a file that cannot be raises zeb.Error.

Several nodes of one board may be open at once, and nodes of other boards
too (the shared files are reopened when a call turns to another board).)doc");
}

}  // namespace zebpy
