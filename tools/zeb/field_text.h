// A fixed-width text field of a board record as a string, for the tools
// (zeb and zeb-soak): header-only, so that a tool needs nothing else of
// zeb's to use it.
#ifndef ZEB_TOOLS_ZEB_FIELD_TEXT_H_
#define ZEB_TOOLS_ZEB_FIELD_TEXT_H_

#include <cstddef>
#include <cstring>
#include <string>

namespace zebcli {

// The field's bytes up to the first NUL or the end of the field, which a
// damaged file may leave without one: never more than `width` bytes.
inline std::string FieldText(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_FIELD_TEXT_H_
