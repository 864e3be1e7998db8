// The Python module zeb: a board's shared files from Python, with the same
// locks and the same safety as the zeb command (docs/python.md).
#include <pybind11/pybind11.h>

#include <string>

#include "document.h"
#include "errors.h"
#include "library.h"
#include "methods.h"
#include "node.h"
#include "text.h"
#include "user.h"
#include "zebapi.h"

#ifndef ZEB_VERSION
// Used when the build defines no version; Python sees it as zeb.__version__.
#define ZEB_VERSION "unknown"
#endif

namespace py = pybind11;

namespace {

using zebpy::Failure;
using zebpy::Kind;

// Works in three steps: the arguments become plain C++ values while the GIL is held, the library
// call runs without it, and the result becomes Python objects or a Failure once it is held again.
py::list CreateBoard(const py::object& directory, const py::object& nodes, const py::object& conferences) {
  py::module_ os = py::module_::import("os");
  // fspath takes a str or a path object and raises TypeError for other types such as int; fsencode
  // then gives the bytes the file system uses, which the library gets unchanged.
  const std::string board = os.attr("fsencode")(os.attr("fspath")(directory)).cast<std::string>();
  const auto count = [](const py::object& value, const char* what) {
    // Python's bool is a subclass of int, so without the second test True would pass as 1.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
      throw py::type_error(std::string(what) + " must be an int");
    const int64_t n = value.cast<int64_t>();
    // Checked before the narrowing, which would turn 65537 into 1. The narrower limits on the
    // counts are left to the library, whose kZebBoardBadArgument becomes a ValueError below.
    if (n < INT16_MIN || n > INT16_MAX) throw Failure(Kind::kValue, std::string(what) + " is out of range");
    return static_cast<int16_t>(n);
  };
  const int16_t node_count = count(nodes, "nodes");
  const int16_t conference_count = count(conferences, "conferences");
  // Holds no Python objects, since it is filled while the GIL is released.
  struct Created {
    int16_t result = kZebBoardFailed;
    std::string message;
    std::vector<std::string> nodes;
  };
  // With the usual delay of 1 s, 60 seconds give 61 attempts for each wait inside the call. If a
  // signal such as Ctrl-C ended a wait, Inside throws its exception and the result is never looked
  // at.
  const Created created = zebpy::Inside(zebpy::PatienceFor(py::int_(60)), [&] {
    Created c;
    char message[512] = "";
    c.result = ZebCreateBoard(board.c_str(), node_count, conference_count, message, sizeof message);
    c.message = message;
    // The library's context is the new board's now, not any open node's.
    zebpy::ForgetContext();
    if (c.result == kZebBoardCreated) {
      for (int16_t k = 1; k <= node_count; ++k) {
        char path[512];
        if (ZebBoardNodeDirectory(board.c_str(), k, path, sizeof path)) c.nodes.emplace_back(path);
      }
    }
    return c;
  });
  if (created.result == kZebBoardBadArgument) throw Failure(Kind::kValue, created.message);
  if (created.result != kZebBoardCreated) throw Failure(Kind::kError, created.message);
  py::list paths;
  // fsdecode reverses the fsencode above; a plain conversion to str would fail on a path that is
  // not UTF-8.
  for (const std::string& path : created.nodes) paths.append(os.attr("fsdecode")(py::bytes(path)));
  return paths;
}

}  // namespace

PYBIND11_MODULE(zeb, module) {
  module.doc() = R"doc(A board's shared data files from Python, lock-safe beside its DOS nodes.

zeb.open_node(path) opens a node of a board; its Node gives the users
(users(), user(), update_user(), add_user()), the caller on its door
(door_user()), chat with another node (chat()), and zeb's documents (who(),
locks(), check(), messages(), waiting()). Every record is read and written
under the same byte-range locks, sharing modes and retries as every program
of the library and the board's DOS nodes use; a change that must not lose
another node's is made with the record held ('with node.update_user(key)').

Board text is code page 437 in the files and str here, both ways; text the
code page cannot hold raises ValueError. Failures raise zeb.Error (or a
subclass) with zeb's one-line message. A call that waits for another
program lets go of the GIL; the module may be used from several threads.
See docs/python.md.)doc";
  zebpy::InstallLibraryRoutines();
  module.attr("__version__") = ZEB_VERSION;
  // Comes before the functions are added, so that a Failure from any of them finds its translator.
  zebpy::RegisterExceptions(module);
  zebpy::RegisterDocument(module);
  zebpy::RegisterUser(module);
  zebpy::RegisterNode(module);

  module.def(
      "printable", [](const py::str& text) { return zebpy::Printable(text); }, py::arg("text"),
      "`text` with its control characters (U+0000 to U+001F, U+007F) as '?', as zeb's tables show\n"
      "board text: for printing a name read from the board to a terminal, where an escape\n"
      "sequence in it would otherwise reach the terminal.");
  // The delay is one value for the whole process. A timeout is turned into a number of attempts
  // when its call starts: 10 seconds are 11 attempts at 1 s and 101 at 0.1 s. A wait already under
  // way keeps its number but sleeps the new delay, so its length changes.
  module.def(
      "set_retry_delay", [](double seconds) { zebpy::SetRetryDelay(seconds); }, py::arg("seconds"),
      "The time between two attempts at what another program holds: 1 s, the board's own pace,\n"
      "unless set (tests set it short). Timeouts stay in seconds: a shorter delay tries more often.");
  module.def("retry_delay", &zebpy::RetryDelay, "The time between two attempts, in seconds.");
  module.def(
      "name_hash",
      [](const py::object& name) {
        // The limit is the size of the record's name field less one byte for the closing null, so
        // it follows the struct.
        const std::string bytes = zebpy::ToBoard(name, "the name", sizeof(USERSDATA::Name) - 1);
        return ZebHashIt(bytes.c_str());
      },
      py::arg("name"),
      "The board's hash of a name (ZebHashIt of its code page 437 bytes), as the name indexes place\n"
      "it and as message headers keep it in FromHash and ToHash; letter case of a to z does not\n"
      "count. ValueError for text the code page cannot hold or longer than 60 characters.");
  module.def("create_board", &CreateBoard, py::arg("directory"), py::arg("nodes") = 1, py::arg("conferences") = 1,
             R"doc(Creates a new board of `nodes` nodes (1 to 999) and `conferences` message
conferences (0 to 9999) in `directory`, as 'zeb init' does, and returns the
main directories of its nodes (node 1 first), for open_node(). The
directory is made when missing and must not hold the board's node
directories yet. zeb.Error when the board cannot be made (ValueError for
counts out of range).)doc");
}
