// The zeb command's output formats: aligned tables for people, JSON
// documents (through nlohmann-json) for programs, as text; terminal.h
// writes them out.
#ifndef ZEB_TOOLS_ZEB_OUTPUT_H_
#define ZEB_TOOLS_ZEB_OUTPUT_H_

#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zebcli {

// A table printed in aligned columns, two spaces apart, with a header line;
// a table without rows shows "(none)" under its header.
class Table {
 public:
  enum Align { kLeft, kRight };
  struct Heading {
    std::string header;
    Align align = kLeft;
  };
  Table() = default;
  // A table with these columns, as Column adds them.
  Table(std::initializer_list<Heading> columns);
  void Column(const std::string& header, Align align = kLeft);
  void Row(std::vector<std::string> cells);
  std::string Render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<Align> aligns_;
  std::vector<std::vector<std::string>> rows_;
};

// A JSON value whose objects keep their keys in the order they were set.
using Json = nlohmann::ordered_json;

// `value` as JSON text indented by two spaces per level, the first line
// unindented and every further line indented by `depth` more levels (for a
// value that goes inside a document written piece by piece). Strings are
// UTF-8, with every control character escaped (DEL as \u007f too); a byte
// that is not UTF-8 is written as U+FFFD.
std::string JsonText(const Json& value, int depth = 0);

// "1 user", "3 users", "0 users": n and the word in the number n calls for
// (`plural` for words that take more than an s: "alias", "aliases").
std::string Counted(long long n, const std::string& singular, const std::string& plural = "");

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_OUTPUT_H_
