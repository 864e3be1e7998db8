// Numbers and flags as zeb reads them (values.h).
#include "values.h"

#include "codepage.h"

namespace zebcli {

// Turns text into numbers and flags by strict matching, with no trimming of blanks. Both functions
// report success by their result and write *value only then, so a caller's earlier value survives
// a refusal.
bool ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Empty text or a lone sign has no digits.
  if (i == text.size()) return false;
  // Far beyond any field's range, and far from overflowing 64 bits.
  constexpr int64_t kLimit = int64_t{1} << 40;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Tested after each digit, so the next multiplication starts from at most kLimit.
    if (v > kLimit) return false;
  }
  if (negative) v = -v;
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

bool ParseFlagValue(const std::string& text, bool* value) {
  for (const char* word : {"1", "on", "yes", "true"}) {
    if (SameBoardName(text, word)) {
      *value = true;
      return true;
    }
  }
  for (const char* word : {"0", "off", "no", "false"}) {
    if (SameBoardName(text, word)) {
      *value = false;
      return true;
    }
  }
  return false;
}

}  // namespace zebcli
