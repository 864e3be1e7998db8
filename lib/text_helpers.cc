// In-place string helpers for text read from board files and typed by users.
#include <cstring>

#include "zebapi.h"

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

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
      if (IsLower(*p)) *p = static_cast<char>(*p - 'a' + 'A');
      in_word = true;
    } else if (IsUpper(*p)) {
      *p = static_cast<char>(*p - 'A' + 'a');
    }
  }
  return text;
}
