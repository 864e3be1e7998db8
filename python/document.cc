// zeb.Document (document.h).
#include "document.h"

#include <cctype>

namespace zebpy {

namespace {

// Turns JSON into Python objects that answer to both attributes and items, and back into plain
// containers. FromJson walks a value recursively, renames each object key with SnakeCase and wraps
// the resulting dict through NewDocument; arrays become lists whose entries are converted the same
// way. The Python methods work straight on that dict, so its insertion order is the order of keys,
// iteration and repr. Plain undoes the wrapping for to_dict and for comparison. RegisterDocument
// must have run before a Document can be cast to Python.
struct Document {
  py::dict fields;
};

// Recurses through documents and lists and builds new containers, so changing the result's lists
// leaves the document alone. Other values are passed on as the same object.
py::object Plain(const py::handle& value) {
  if (py::isinstance<Document>(value)) {
    py::dict plain;
    for (auto item : value.cast<const Document&>().fields) plain[item.first] = Plain(item.second);
    return std::move(plain);
  }
  if (py::isinstance<py::list>(value)) {
    py::list plain;
    for (const py::handle item : value) plain.append(Plain(item));
    return std::move(plain);
  }
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

// An underscore goes before a capital that follows a small letter or digit, or that ends a run of
// capitals and starts a word. In "QWKNetworkNode" W and K get none, the first N gets one because
// "e" follows the run, and the second because "k" precedes it.
std::string SnakeCase(const std::string& key) {
  std::string word = key;
  // "KBytes" is one word, kilobytes.
  for (std::size_t at = word.find("KBytes"); at != std::string::npos; at = word.find("KBytes", at)) {
    // Without this "TotalKBytes" would come out as total_k_bytes instead of total_kbytes. The new
    // text no longer matches, so the search moves on from the same place.
    word.replace(at, 6, "Kbytes");
  }
  std::string out;
  // The cast matters: isupper and its kin are undefined for negative values, which a plain char
  // above 127 may have.
  const auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  const auto lower_or_digit = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0 || std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (upper(c) && i > 0) {
      const bool after_word = lower_or_digit(word[i - 1]);
      const bool ends_capitals =
          upper(word[i - 1]) && i + 1 < word.size() && std::islower(static_cast<unsigned char>(word[i + 1])) != 0;
      if (after_word || ends_capitals) out.push_back('_');
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Kept for the process: an object destroyed after the interpreter ends
  // would crash the exit.
  static const auto* iskeyword = new py::object(py::module_::import("keyword").attr("iskeyword"));
  // Asked after the lowering, since "From" is no keyword but "from" is.
  if ((*iskeyword)(out).cast<bool>()) out.push_back('_');
  return out;
}

py::object NewDocument(py::dict fields) { return py::cast(Document{std::move(fields)}); }

py::object FromJson(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      py::dict fields;
      // Two keys that give the same name, such as "AB" and "Ab", share one entry and the later
      // value wins.
      for (const auto& item : value.items()) fields[py::str(SnakeCase(item.key()))] = FromJson(item.value());
      return NewDocument(std::move(fields));
    }
    case nlohmann::ordered_json::value_t::array: {
      py::list items;
      for (const auto& item : value) items.append(FromJson(item));
      return std::move(items);
    }
    case nlohmann::ordered_json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      // Decoded by hand for the "replace" mode, so a bad byte does not raise. The size is passed,
      // so a zero byte inside the text does not end it. The call returns a new reference, which is
      // stolen below.
      PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
      if (str == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(str);
    }
    case nlohmann::ordered_json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return py::int_(value.get<int64_t>());
    // Kept apart from the signed case because values above 9223372036854775807 do not fit int64_t.
    case nlohmann::ordered_json::value_t::number_unsigned:
      return py::int_(value.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return py::float_(value.get<double>());
    default:
      return py::none();
  }
}

void RegisterDocument(py::module_& module) {
  py::class_<Document>(module, "Document",
                       R"doc(One of zeb's documents (what a zeb subcommand prints with --json), or one
entry of one: its keys, in snake_case ("TotalNodes" is total_nodes, "From"
is from_), are attributes and items at once (doc.total_nodes is
doc["total_nodes"]). Lists are lists, texts str, missing values None.
to_dict() gives it as plain dicts and lists, for json.dumps.)doc")
      .def("__getattr__",
           [](const Document& d, const std::string& name) -> py::object {
             // Python asks here only after its normal lookup failed, so a key named "items" or
             // "keys" gives the method as an attribute and is reached as doc["items"].
             if (d.fields.contains(name)) return d.fields[py::str(name)];
             // It must be an AttributeError for hasattr and getattr with a default to work.
             throw py::attribute_error("this document has no '" + name + "'");
           })
      .def("__getitem__",
           [](const Document& d, const py::str& key) -> py::object {
             if (d.fields.contains(key)) return d.fields[key];
             throw py::key_error(key.cast<std::string>());
           })
      .def("__contains__", [](const Document& d, const py::object& key) { return d.fields.contains(key); })
      .def("__iter__", [](const Document& d) { return py::iter(d.fields); })
      .def("__len__", [](const Document& d) { return d.fields.size(); })
      .def(
          "keys", [](const Document& d) { return d.fields.attr("keys")(); }, "The keys, in the document's order.")
      .def(
          "items", [](const Document& d) { return d.fields.attr("items")(); }, "(key, value) pairs, in order.")
      .def(
          "get",
          [](const Document& d, const py::object& key, const py::object& other) {
            return d.fields.attr("get")(key, other);
          },
          py::arg("key"), py::arg("default") = py::none(), "The value of key, or default.")
      .def(
          "to_dict", [](const py::object& self) { return Plain(self); },
          "The document as plain dicts and lists (nested documents too), for json.dumps.")
      .def("__dir__", [](const Document& d) { return py::list(d.fields); })
      .def("__eq__",
           [](const py::object& self, const py::object& other) -> py::object {
             if (py::isinstance<Document>(other))
               return Plain(self).equal(Plain(other)) ? py::bool_(true) : py::bool_(false);
             if (py::isinstance<py::dict>(other)) return py::bool_(Plain(self).equal(other));
             // Lets Python try the other operand's comparison; when that knows no answer either,
             // the two are unequal.
             return py::reinterpret_borrow<py::object>(Py_NotImplemented);
           })
      .def("__repr__", [](const Document& d) {
        std::string text = "zeb.Document(";
        bool first = true;
        for (auto item : d.fields) {
          text +=
              (first ? "" : ", ") + item.first.cast<std::string>() + "=" + py::repr(item.second).cast<std::string>();
          first = false;
        }
        return text + ")";
      });
  // Equality goes by content and the lists inside can change, so hash() raises TypeError, as it
  // does for a dict.
  module.attr("Document").attr("__hash__") = py::none();
}

}  // namespace zebpy
