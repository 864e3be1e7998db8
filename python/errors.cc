// The module's exception classes (errors.h).
#include "errors.h"

#include <exception>

#include "library.h"

namespace zebpy {

namespace {

// The classes, made once at import and kept for the process.
struct Classes {
  PyObject* error = nullptr;
  PyObject* not_a_node = nullptr;
  PyObject* not_found = nullptr;
  PyObject* no_such_user = nullptr;
  PyObject* stale_index = nullptr;
  PyObject* lock_timeout = nullptr;
  PyObject* name_taken = nullptr;
  PyObject* ring_full = nullptr;
};

Classes& TheClasses() {
  static auto* classes = new Classes();
  return *classes;
}

// A new exception class zeb.NAME with `bases` (a class or a tuple) and
// `doc`, with str() giving the message alone (KeyError's would quote it).
PyObject* NewClass(py::module_& module, const char* name, PyObject* bases, const char* doc) {
  const std::string qualified = std::string("zeb.") + name;
  py::dict members;
  members["__str__"] = py::module_::import("builtins").attr("BaseException").attr("__str__");
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, members.ptr());
  if (type == nullptr) throw py::error_already_set();
  module.add_object(name, py::reinterpret_borrow<py::object>(type));
  return type;
}

PyObject* Bases(PyObject* first, PyObject* second) {
  PyObject* bases = PyTuple_Pack(2, first, second);
  if (bases == nullptr) throw py::error_already_set();
  return bases;
}

void Raise(const Failure& failure) {
  const Classes& c = TheClasses();
  PyObject* type = c.error;
  switch (failure.kind) {
    case Kind::kError:
      type = c.error;
      break;
    case Kind::kNotANode:
      type = c.not_a_node;
      break;
    case Kind::kNotFound:
      type = c.not_found;
      break;
    case Kind::kNoSuchUser:
      type = c.no_such_user;
      break;
    case Kind::kStaleIndex:
      type = c.stale_index;
      break;
    case Kind::kLockTimeout:
      type = c.lock_timeout;
      break;
    case Kind::kNameTaken:
      type = c.name_taken;
      break;
    case Kind::kRingFull:
      type = c.ring_full;
      break;
    case Kind::kValue:
      PyErr_SetString(PyExc_ValueError, failure.what());
      return;
  }
  py::object instance = py::reinterpret_borrow<py::object>(type)(py::str(failure.what()));
  switch (failure.kind) {
    case Kind::kLockTimeout:
      instance.attr("path") = failure.path;
      instance.attr("record") = failure.record;
      instance.attr("attempts") = failure.attempts;
      break;
    case Kind::kStaleIndex:
    case Kind::kNameTaken:
      instance.attr("index") = failure.index;
      instance.attr("slot") = failure.slot;
      instance.attr("user") = failure.user;
      break;
    case Kind::kRingFull:
      instance.attr("sent") = failure.sent;
      break;
    default:
      break;
  }
  PyErr_SetObject(type, instance.ptr());
}

}  // namespace

void RegisterExceptions(py::module_& module) {
  Classes& c = TheClasses();
  c.error = NewClass(module, "Error", PyExc_Exception,
                     "What zeb raises for a board, a file or a record that cannot be used. The message is\n"
                     "one line, as the zeb command says it.");
  c.not_a_node = NewClass(module, "NotANodeError", c.error,
                          "The directory given is no node of a board: missing, without SYSDAT2.DAT, or naming\n"
                          "a node 1 directory that is no board's. The message says what is missing and, where it\n"
                          "helps, what to do (the ZEB_DRIVE_X to set, the node directories of a board's\n"
                          "directory). Nothing was created.");
  c.not_found = NewClass(module, "NotFoundError", Bases(c.error, PyExc_KeyError),
                         "What was asked for is not on the board: a conference beyond MCONF.DAT, a node\n"
                         "without a record in WHOSON.DAT, a board without WHOSON.DAT. Also a KeyError.");
  c.no_such_user = NewClass(module, "NoSuchUserError", c.not_found,
                            "No user by that number, name or alias. A NotFoundError, and so a KeyError.");
  c.stale_index = NewClass(module, "StaleIndexError", c.error,
                           "The index entry met for a name names a record that is gone or holds another name:\n"
                           "USERS.IDX or ALIAS.IDX is out of step with USERS.DAT ('zeb reindex' rebuilds them).\n"
                           "Attributes: index ('USERS.IDX' or 'ALIAS.IDX'), slot, user (the record it names).");
  c.lock_timeout = NewClass(module, "LockTimeout", Bases(c.error, PyExc_TimeoutError),
                            "What was waited for stayed locked by another program (or open in a sharing mode\n"
                            "that excludes this) for the whole timeout. Nothing was changed. Attributes: path\n"
                            "(the file), record (the record, 0 for another range or an open), attempts.\n"
                            "Also a TimeoutError.");
  c.name_taken = NewClass(module, "NameTakenError", c.error,
                          "The name or alias is already a user's name or alias. Attributes: index, slot,\n"
                          "user (the user who has it).");
  c.ring_full = NewClass(module, "RingFullError", Bases(c.error, PyExc_TimeoutError),
                         "The other node's chat ring stayed full for the whole timeout: it reads nothing.\n"
                         "Attribute: sent (the characters that went before it filled up). Also a TimeoutError.");
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Failure& failure) {
      Raise(failure);
    }
  });
}

}  // namespace zebpy
