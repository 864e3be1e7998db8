// zeb.Node: one node of a board, and the boards behind the nodes a
// process has open.
//
// The library has one context per process: this node's directory, node 1's
// directory, and the shared files of node 1's MWORK that ZebInitialize
// opens. Nodes of one board share those files and differ only in their own
// directory, which is set before each call (Node::Enter). Nodes of another
// board work too: before a call on a board other than the one the context
// is set for, the context is set for it again (ZebOpenNode), which closes
// the first board's shared files and opens the second's (and tries the
// file system's locks again). A script that works on two boards in turn
// pays that reopening at each change of board, not at each call.
#ifndef ZEB_PYTHON_NODE_H_
#define ZEB_PYTHON_NODE_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "zebapi.h"

namespace zebpy {

namespace py = pybind11;

// One board: node 1's directory, as the first node opened names it.
// Everything in it is under the library lock.
struct Board {
  Board() = default;
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  std::string node1;
  int open_nodes = 0;
  // update_user blocks in progress on this board.
  int updates = 0;
  // Opens of USERS.DAT for update_user, not in use. Each block holds its
  // record's lock through an open of its own, so that blocks in two
  // threads exclude each other as two programs do.
  std::vector<std::unique_ptr<USERS_DAT>> spare_users;
};

class Node {
 public:
  Node(std::string path, std::shared_ptr<Board> board) : path_(std::move(path)), board_(std::move(board)) {}
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& path() const { return path_; }
  Board& board() const { return *board_; }

  // Under the library lock: sets the library's context for this node (its
  // board's shared files open, its directory as ZebNodesMainDirectory).
  // Throws a Failure for a closed node, or when the board cannot be opened
  // again.
  void Enter();

  // Under the library lock: the node is closed; the board's shared files
  // are closed with its last open node. Throws a Failure while an
  // update_user block of the board is still open.
  void Close();
  bool closed() const { return closed_; }

 private:
  std::string path_;
  std::shared_ptr<Board> board_;
  bool closed_ = false;
};

// The C++ side of a zeb.Node object.
std::shared_ptr<Node> NodeOf(const py::handle& object);

void RegisterNode(py::module_& module);

}  // namespace zebpy

#endif  // ZEB_PYTHON_NODE_H_
