// The module's exception classes (errors.h).
#include "errors.h"

#include <array>
#include <cstddef>
#include <exception>
#include <optional>

#include "library.h"

namespace zebpy {

namespace {

// The classes, one for each kind but kValue (Python's own ValueError),
// made once at import and kept for the process.
PyObject*& ClassOf(Kind kind) {
  // The array is as long as the number of kValue, so a kind with a class of its own must stand
  // before kValue in the enum. The empty parentheses make every slot null until RegisterExceptions
  // fills it.
  static auto* classes = new std::array<PyObject*, static_cast<std::size_t>(Kind::kValue)>();
  return classes->at(static_cast<std::size_t>(kind));
}

// A new exception class zeb.NAME with `bases` (a class or a tuple) and
// `doc`, with str() giving the message alone (KeyError's would quote it).
PyObject* NewClass(py::module_& module, const char* name, PyObject* bases, const char* doc) {
  const std::string qualified = std::string("zeb.") + name;
  py::dict members;
  // Being in the class's own dict, this is found before the __str__ of any base.
  members["__str__"] = py::module_::import("builtins").attr("BaseException").attr("__str__");
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, members.ptr());
  if (type == nullptr) throw py::error_already_set();
  // The module gets a reference of its own. The one from the creation is kept, so the pointer in
  // ClassOf stays valid even if the name is deleted from the module.
  module.add_object(name, py::reinterpret_borrow<py::object>(type));
  return type;
}

// Packs two classes into a new tuple. The order counts: Python looks in the first before the
// second, so our class goes ahead of the built-in one.
PyObject* Bases(PyObject* first, PyObject* second) {
  PyObject* bases = PyTuple_Pack(2, first, second);
  if (bases == nullptr) throw py::error_already_set();
  return bases;
}

// Sets the Python error for a failure, with the GIL held. The instance is built by hand because
// its attributes must be in place before Python code can catch it.
void Raise(const Failure& failure) {
  // Must come before ClassOf, which has no slot for this kind: at() would throw.
  if (failure.kind == Kind::kValue) {
    PyErr_SetString(PyExc_ValueError, failure.what());
    return;
  }
  PyObject* type = ClassOf(failure.kind);
  py::object instance = py::reinterpret_borrow<py::object>(type)(py::str(failure.what()));
  // The class docs in RegisterExceptions promise these attributes, so the two change together.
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
    case Kind::kReadOnly:
      instance.attr("call") = failure.call;
      break;
    default:
      break;
  }
  // This takes its own reference, so the local instance may go.
  PyErr_SetObject(type, instance.ptr());
}

}  // namespace

void RegisterExceptions(py::module_& module) {
  // Each class: its kind, its name, the class of ours it derives from (none
  // for zeb.Error), the built-in exception it also is (Exception alone for
  // zeb.Error), and its doc.
  struct Spec {
    Kind kind;
    const char* name;
    std::optional<Kind> base;
    PyObject* builtin;
    const char* doc;
  };
  const Spec specs[] = {
      {Kind::kError, "Error", std::nullopt, PyExc_Exception,
       "What zeb raises for a board, a file or a record that cannot be used. The message is\n"
       "one line, as the zeb command says it."},
      {Kind::kNotANode, "NotANodeError", Kind::kError, nullptr,
       "The directory given is no node of a board: missing, without SYSDAT2.DAT, or naming\n"
       "a node 1 directory that is no board's. The message says what is missing and, where it\n"
       "helps, what to do (the ZEB_DRIVE_X to set, the node directories of a board's\n"
       "directory). Nothing was created."},
      {Kind::kNotFound, "NotFoundError", Kind::kError, PyExc_KeyError,
       "What was asked for is not on the board: a conference beyond MCONF.DAT, a node\n"
       "without a record in WHOSON.DAT, a board without WHOSON.DAT. Also a KeyError."},
      {Kind::kNoSuchUser, "NoSuchUserError", Kind::kNotFound, nullptr,
       "No user by that number, name or alias. A NotFoundError, and so a KeyError."},
      {Kind::kStaleIndex, "StaleIndexError", Kind::kError, nullptr,
       "The index entry met for a name names a record that is gone or holds another name:\n"
       "USERS.IDX or ALIAS.IDX is out of step with USERS.DAT ('zeb reindex' rebuilds them).\n"
       "Attributes: index ('USERS.IDX' or 'ALIAS.IDX'), slot, user (the record it names)."},
      {Kind::kLockTimeout, "LockTimeout", Kind::kError, PyExc_TimeoutError,
       "What was waited for stayed locked by another program (or open in a sharing mode\n"
       "that excludes this) for the whole timeout. Nothing was changed. Attributes: path\n"
       "(the file), record (the record, 0 for another range or an open), attempts.\n"
       "Also a TimeoutError."},
      {Kind::kNameTaken, "NameTakenError", Kind::kError, nullptr,
       "The name or alias is already a user's name or alias. Attributes: index, slot,\n"
       "user (the user who has it)."},
      {Kind::kRingFull, "RingFullError", Kind::kError, PyExc_TimeoutError,
       "The other node's chat ring stayed full for the whole timeout: it reads nothing.\n"
       "Attribute: sent (the characters that went before it filled up). Also a TimeoutError."},
      {Kind::kReadOnly, "ReadOnlyError", Kind::kError, nullptr,
       "A call that writes to the board, made on a node opened with read_only=True: refused\n"
       "before anything was opened for writing; nothing was changed or created. Attribute: call\n"
       "(the method refused, 'update_user', 'add_user', 'set_door_user' or 'chat')."},
  };
  // The order of the rows matters: a base is read from ClassOf while its subclass is made, so
  // Error must come first and NotFoundError before NoSuchUserError, or the slot would still be
  // null.
  for (const Spec& spec : specs) {
    PyObject* bases = spec.builtin;
    // Error has no base of ours and gets Exception; NoSuchUserError has no built-in and gets
    // NotFoundError alone; LockTimeout gets the pair (Error, TimeoutError), so that an except
    // clause for either one catches it.
    if (spec.base) bases = spec.builtin == nullptr ? ClassOf(*spec.base) : Bases(ClassOf(*spec.base), spec.builtin);
    ClassOf(spec.kind) = NewClass(module, spec.name, bases, spec.doc);
  }

  // pybind11 calls this with the GIL held when a bound function throws. Only a Failure is caught
  // here; anything else leaves the lambda again, and pybind11 offers it to the next translator.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const Failure& failure) {
      Raise(failure);
    }
  });
}

}  // namespace zebpy
