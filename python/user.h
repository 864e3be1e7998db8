// zeb.User: one user record of USERS.DAT, every field an attribute.
#ifndef ZEB_PYTHON_USER_H_
#define ZEB_PYTHON_USER_H_

#include <pybind11/pybind11.h>

#include <cstdint>

#include "zebapi.h"

namespace zebpy {

namespace py = pybind11;

// The C++ side of a zeb.User: the record number and the record, held in a
// USERS_DAT that is never opened (its accessors are the library's own).
// A snapshot is read-only; the user that update_user gives is writable
// until its with block ends.
struct User {
  uint16_t number = 0;
  USERS_DAT record;
  bool writable = false;
};

// A new zeb.User for record `number` holding `data`.
py::object NewUser(uint16_t number, const USERSDATA& data, bool writable = false);

// The C++ side of a zeb.User object.
User& UserOf(const py::handle& object);

void RegisterUser(py::module_& module);

}  // namespace zebpy

#endif  // ZEB_PYTHON_USER_H_
