// zeb.Document: one of zeb's JSON documents (or a record of one) as a
// Python object, its keys in snake_case as attributes and as items.
#ifndef ZEB_PYTHON_DOCUMENT_H_
#define ZEB_PYTHON_DOCUMENT_H_

#include <pybind11/pybind11.h>

#include <string>

#include <nlohmann/json.hpp>

namespace zebpy {

namespace py = pybind11;

// A JSON key as a Python name: "TotalNodes" is total_nodes, "QWKNetworkNode"
// qwk_network_node, "From" from_ (a keyword takes a trailing underscore).
std::string SnakeCase(const std::string& key);

// A zeb.Document holding `fields` (keys already Python names).
py::object NewDocument(py::dict fields);

// A JSON value as Python: objects as zeb.Document with snake_case keys,
// arrays as lists, strings as str (UTF-8; a byte that is not becomes
// U+FFFD), numbers as int or float, booleans as bool, null as None.
py::object FromJson(const nlohmann::ordered_json& value);

void RegisterDocument(py::module_& module);

}  // namespace zebpy

#endif  // ZEB_PYTHON_DOCUMENT_H_
