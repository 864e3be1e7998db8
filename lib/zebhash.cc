// The name hash of the user name indexes.
#include "zebapi.h"

int32_t ZebHashIt(const char* name) {
  if (name == nullptr) return 0;
  int32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    int32_t v = *p;
    // Only a to z fold: the board's DOS programs place names with this very
    // hash in the same files, and they leave the code page's accented letters
    // alone and count the byte 0xFF as -1.
    if (v >= 'a' && v <= 'z') {
      v -= 32;
    } else if (v == 0xFF) {
      v = -1;
    }
    // |h| <= 65520, so h * 256 + v stays far inside 32 bits. The remainder
    // truncates toward zero, so a negative h stays negative, as in the
    // board's programs.
    h = (h * 256 + v) % 65521;
  }
  return h;
}
