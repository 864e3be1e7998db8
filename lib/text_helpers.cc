// String helpers for text read from board files and typed by users: the
// in-place edits and the board's ASCII-only case rule.
#include <cstring>

#include "zebapi.h"

char* ZebStripNewline(char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
  return text;
}

char* ZebStripSpaces(char* text) {
  if (text == nullptr) return nullptr;
  std::size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
  std::size_t lead = 0;
  while (text[lead] == ' ') ++lead;
  // One move of the rest, NUL included, instead of one per space.
  if (lead > 0) std::memmove(text, text + lead, length - lead + 1);
  return text;
}

char* ZebInitialCaps(char* text) {
  if (text == nullptr) return nullptr;
  bool in_word = false;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == ' ') {
      in_word = false;
    } else if (!in_word) {
      *p = ZebUpperAscii(*p);
      in_word = true;
    } else {
      *p = ZebLowerAscii(*p);
    }
  }
  return text;
}

int16_t ZebSameAscii(const char* a, const char* b, std::size_t length) {
  if (length == 0) return 1;
  if (a == nullptr || b == nullptr) return 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (ZebUpperAscii(a[i]) != ZebUpperAscii(b[i])) return 0;
  }
  return 1;
}

char* ZebShowControls(char* text) {
  if (text == nullptr) return nullptr;
  char* to = text;
  for (const char* from = text; *from != '\0'; ++from) {
    const auto c = static_cast<unsigned char>(*from);
    if (c == 0xC2 && (static_cast<unsigned char>(from[1]) & 0xE0) == 0x80) {
      *to++ = '?';
      ++from;  // the pair is one character
    } else {
      *to++ = c < 0x20 || c == 0x7F ? '?' : *from;
    }
  }
  *to = '\0';
  return text;
}
