// The console's line reading, the same on both systems (console.h).
#include <string>

#include "console.h"

namespace zeb::platform::console {

bool ReadInputLine(std::string* line) {
  line->clear();
  bool any = false;
  for (;;) {
    char c;
    const int got = ReadInputByte(&c);
    if (got < 0) return false;
    if (got == 0) return any;
    any = true;
    if (c == '\n') break;
    line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace zeb::platform::console
