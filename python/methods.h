// The methods of zeb.Node, added by purpose: users (users.cc), the door
// record (door.cc), chat (chat.cc), zeb's documents (documents.cc).
#ifndef ZEB_PYTHON_METHODS_H_
#define ZEB_PYTHON_METHODS_H_

#include <pybind11/pybind11.h>

#include <memory>

#include "library.h"
#include "node.h"
#include "zebapi.h"

namespace zebpy {

namespace py = pybind11;

using NodeClass = py::class_<Node, std::shared_ptr<Node>>;

// users(), user_count, user(), update_user(), add_user().
void AddUserMethods(NodeClass& node);
// door_user(), door_record(), set_door_user().
void AddDoorMethods(NodeClass& node);
// chat() and the class zeb.Chat.
void AddChatMethods(NodeClass& node);
// who(), locks(), check(), messages(), waiting().
void AddDocumentMethods(NodeClass& node);

// A user found by record number (an int) or by name or alias (a str),
// with the record read: NoSuchUserError when there is none, StaleIndexError
// for an index entry that names a record which is gone or holds another
// name, LockTimeout when the record or an index slot stays locked.
struct FoundUser {
  uint16_t number = 0;
  USERSDATA record{};
  // For a name: the name in the board's code page, to check the record
  // against once it is read again.
  bool by_name = false;
  std::string name;
};
FoundUser FindUser(Node& node, const py::handle& key, Patience& patience);

// Under the library lock: user n's record into *record, as ZebUsers_Dat
// reads it, or through the open of this thread's update_user block when
// that holds the record (which a read through another open would wait for).
bool ReadUserRecord(const Board& board, uint16_t n, USERSDATA* record);

// Under the library lock: whether `record` still answers to the name
// FindUser found it by (always for a number).
bool StillTheUser(const FoundUser& found, const USERSDATA& record);

// Under the library lock: the library's context is no board's any more
// (a call set it for a board of its own, as create_board does), so the
// next call on a node sets it again.
void ForgetContext();

}  // namespace zebpy

#endif  // ZEB_PYTHON_METHODS_H_
