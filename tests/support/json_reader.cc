// Strict JSON reading: a SAX pass that refuses what nlohmann-json accepts
// but the programs under test must never write (a key twice, a fraction),
// then the library's own parse into a document.
#include "support/json_reader.h"

#include <cstddef>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

namespace zeb::test {

namespace {

// Each callback answers true to go on; the first false ends sax_parse, which then returns false
// with the reason left in problem_. The values themselves are dropped here, as only the second
// parse builds a document.
class StrictChecker final : public nlohmann::json_sax<Json> {
 public:
  const std::string& problem() const { return problem_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  // The parser reports here whatever it can't hold as a 64-bit integer: 1.5, 1.0 and 1e3, but also
  // a whole number past uint64_t such as 18446744073709551616.
  bool number_float(number_float_t, const string_t& text) override {
    problem_ = "not an integer: " + text;
    return false;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // A set per open object keeps nesting apart: {"a":{"a":1}} passes, while {"a":1,"a":2} fails
    // on the second insert. end_object pops it, so back() is the enclosing object again.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    if (!keys_.back().insert(key).second) {
      problem_ = "duplicate key " + key;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    problem_ = e.what();
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;  // those seen in each open object
  std::string problem_;
};

}  // namespace

Json ParseStrictJson(const std::string& text) {
  StrictChecker checker;
  // This pass must come first, since the parse below would accept a repeated key without a word
  // and keep one value for it.
  if (!Json::sax_parse(text, &checker)) throw std::runtime_error("JSON: " + checker.problem());
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw std::runtime_error(std::string("JSON: ") + e.what());
  }
}

const Json& ArrayOf(const Json& value) {
  if (!value.is_array()) throw std::runtime_error(std::string("JSON: an array expected, not ") + value.type_name());
  return value;
}

int64_t IntegerOf(const Json& value) {
  if (!value.is_number_integer()) {
    throw std::runtime_error(std::string("JSON: an integer expected, not ") + value.type_name());
  }
  // The type check above lets both signed and unsigned through. The parser stores non-negative
  // numbers as unsigned, so 9223372036854775808 gets this far and would turn negative in
  // get<int64_t>. Negative numbers are stored signed and skip the comparison, where the cast would
  // make them look huge.
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw std::runtime_error("JSON: an integer beyond int64_t: " + value.dump());
  }
  return value.get<int64_t>();
}

}  // namespace zeb::test
