// The strict number and flag values that zeb takes for fields, options and
// record numbers, wherever they come from (its command line, a query of the
// JSON API).
#ifndef ZEB_TOOLS_ZEB_VALUES_H_
#define ZEB_TOOLS_ZEB_VALUES_H_

#include <cstdint>
#include <string>

namespace zebcli {

// Strict decimal integers: an optional sign and digits, nothing else. False
// when the text is not one or lies outside [min, max].
bool ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t* value);

// 0/1, off/on, no/yes, false/true (any case).
bool ParseFlagValue(const std::string& text, bool* value);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_VALUES_H_
