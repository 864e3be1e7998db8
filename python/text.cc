// Code page 437 to and from str (text.h).
#include "text.h"

#include <cstdio>
#include <cstring>

#include "library.h"

namespace zebpy {

// Strict decoding raises on a byte without a character instead of replacing it. PyUnicode_Decode
// returns a new reference, which reinterpret_steal takes over without counting it again.
py::str FromBoardBytes(const std::string& bytes) {
  PyObject* text = PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "cp437", "strict");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::str FromBoard(const char* field, std::size_t width) {
  // A text that fills its field has no NUL, so the search for the end stops at width.
  return FromBoardBytes(std::string(field, strnlen(field, width)));
}

std::string ToBoard(const py::handle& text, const std::string& what, std::size_t max_length) {
  if (!PyUnicode_Check(text.ptr())) {
    throw py::type_error(what + " must be a str, not " + std::string(Py_TYPE(text.ptr())->tp_name));
  }
  // The NUL is looked for before encoding because the codec would accept it as byte 0, and
  // FromBoard would later end the text there.
  const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
    if (c == 0) throw Failure(Kind::kValue, what + " holds a NUL character, which the board's text cannot");
  }
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "cp437", "strict");
  if (bytes == nullptr) {
    py::error_already_set error;
    if (!error.matches(PyExc_UnicodeEncodeError)) throw;
    // The first character the code page lacks, by number and, when it
    // prints, as itself.
    const auto at = error.value().attr("start").cast<Py_ssize_t>();
    // The error's start attribute is the index of the first character that did not encode.
    const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), at);
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    // U+20AC is shown as itself with its number after it; U+0085, a control character, by number
    // alone.
    const std::string shown =
        c > 0x9F ? "'" + py::str(text).attr("__getitem__")(at).cast<std::string>() + "' (" + code + ")" : code;
    throw Failure(Kind::kValue,
                  what + " holds " + shown + ", which the board's character set (code page 437) does not have");
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  // Code page 437 has one byte per character, so the byte count is the character count the message
  // names.
  if (out.size() > max_length) {
    throw Failure(Kind::kValue, what + " is longer than " + std::to_string(max_length) + " characters");
  }
  return out;
}

py::str Printable(const py::str& text) {
  const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  // Four bytes hold any character, and each control character is replaced one for one, so the
  // length stays the same.
  std::u32string out;
  out.reserve(static_cast<std::size_t>(length));
  bool changed = false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
    if (c < 0x20 || c == 0x7F) {
      c = '?';
      changed = true;
    }
    out.push_back(static_cast<char32_t>(c));
  }
  if (!changed) return text;
  PyObject* result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(result);
}

std::string MessageText(const char* field, std::size_t width) {
  return Printable(FromBoard(field, width)).cast<std::string>();
}

}  // namespace zebpy
