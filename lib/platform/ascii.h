// The case rule of DOS file names, as the layers fold names and drive
// letters: only the ASCII letters, never a code page's accented ones (the
// board's own rule for names, ZebUpperAscii, is the same; the layer keeps
// its own so that it needs nothing of the library above it).
#ifndef ZEB_LIB_PLATFORM_ASCII_H_
#define ZEB_LIB_PLATFORM_ASCII_H_

namespace zeb::platform {

constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace zeb::platform

#endif  // ZEB_LIB_PLATFORM_ASCII_H_
