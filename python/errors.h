// The module's exceptions: zeb.Error and its subclasses, and the
// translation of a Failure (library.h) into them.
#ifndef ZEB_PYTHON_ERRORS_H_
#define ZEB_PYTHON_ERRORS_H_

#include <pybind11/pybind11.h>

namespace zebpy {

namespace py = pybind11;

// Adds zeb.Error, zeb.NotANodeError, zeb.NotFoundError, zeb.NoSuchUserError,
// zeb.StaleIndexError, zeb.LockTimeout, zeb.NameTakenError and
// zeb.RingFullError to the module, and the translator that raises them for
// a Failure.
void RegisterExceptions(py::module_& module);

}  // namespace zebpy

#endif  // ZEB_PYTHON_ERRORS_H_
