// ASCII case folding as the library and DOS do it: only the letters a to z
// become A to Z; every other byte (code page 437 letters included) stays.
// Tests fold the paths and names they expect with it.
#ifndef ZEB_TESTS_SUPPORT_ASCII_H_
#define ZEB_TESTS_SUPPORT_ASCII_H_

#include <string>

namespace zeb::test {

inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string AsciiUpper(std::string text) {
  for (char& c : text) c = AsciiUpper(c);
  return text;
}

// True when `needle` is in `haystack`, a to z matching A to Z.
inline bool ContainsIgnoringCase(const std::string& haystack, const std::string& needle) {
  return AsciiUpper(haystack).find(AsciiUpper(needle)) != std::string::npos;
}

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_ASCII_H_
