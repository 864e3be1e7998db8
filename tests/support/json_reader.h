// Reading the JSON that programs under test write, through nlohmann-json,
// strictly: a test that gets a document knows it is one well-formed JSON
// text with no key twice in an object and integers only (all the zeb
// command writes), and a value of the wrong type is a failure, never a
// quiet conversion.
//
//   const Json doc = ParseStrictJson(r.out);           // throws std::runtime_error
//   for (const Json& user : ArrayOf(doc.at("users"))) {
//     EXPECT_EQ(IntegerOf(user.at("RecordNumber")), 1);
//     EXPECT_EQ(user.at("Name").get<std::string>(), "Al");  // get<> of a string or bool is strict
//   }
#ifndef ZEB_TESTS_SUPPORT_JSON_READER_H_
#define ZEB_TESTS_SUPPORT_JSON_READER_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zeb::test {

using Json = nlohmann::json;

// The one JSON document in `text` (white space around it allowed). Throws
// std::runtime_error, saying what and where, on anything else: a syntax
// error, text after the document, a key that appears twice in one object,
// a number with a fraction or an exponent.
Json ParseStrictJson(const std::string& text);

// `value` itself when it is an array; throws std::runtime_error otherwise
// (iterating a scalar or an object would quietly give something else).
const Json& ArrayOf(const Json& value);

// The integer `value` holds; throws std::runtime_error when it holds
// anything else (a bool, a string) or a number beyond int64_t.
int64_t IntegerOf(const Json& value);

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_JSON_READER_H_
