// Board text and Python text: the board's fixed-width fields hold code page
// 437; Python gets and gives str. Python's own codec "cp437" is the code
// page (the same table zeb uses), so every byte has its character and back.
// All of these need the GIL.
#ifndef ZEB_PYTHON_TEXT_H_
#define ZEB_PYTHON_TEXT_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace zebpy {

namespace py = pybind11;

// A text field (up to its first NUL, or its whole width) as str.
py::str FromBoard(const char* field, std::size_t width);

// Board bytes as str.
py::str FromBoardBytes(const std::string& bytes);

// `text` (a str) in code page 437, for the field `what` ("the name") of
// at most `max_length` characters. ValueError when it holds a character
// the code page does not have, a NUL, or is too long; TypeError when it is
// not a str.
std::string ToBoard(const py::handle& text, const std::string& what, std::size_t max_length);

// Text as a terminal may show it: control characters (U+0000 to U+001F,
// U+007F) become '?', as in zeb's tables.
py::str Printable(const py::str& text);

// A field as UTF-8 for a message, control characters as '?'.
std::string MessageText(const char* field, std::size_t width);

}  // namespace zebpy

#endif  // ZEB_PYTHON_TEXT_H_
