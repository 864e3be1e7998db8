// Where names land in USERS.IDX / ALIAS.IDX, for tests that build index
// files with entries at chosen slots (collisions, wraps, runs).
#ifndef ZEB_TESTS_SUPPORT_INDEX_SLOTS_H_
#define ZEB_TESTS_SUPPORT_INDEX_SLOTS_H_

#include <cstdint>
#include <string>

#include <zebapi.h>

namespace zeb::test {

// The slot (1 to kZebIndexSlots) where a search for `name` starts: the
// hash + 1; a negative hash counts back from 65537, and past the last slot
// the probe wraps to slot 1.
inline int32_t HomeSlot(const std::string& name) {
  const int32_t h = ZebHashIt(name.c_str());
  if (h >= 0) return h + 1;
  return h + 65537 <= kZebIndexSlots ? h + 65537 : 1;
}

// The first name of the form prefix + number whose search starts at `slot`.
inline std::string NameWithHome(const std::string& prefix, int32_t slot) {
  for (int i = 0;; ++i) {
    std::string name = prefix + std::to_string(i);
    if (HomeSlot(name) == slot) return name;
  }
}

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_INDEX_SLOTS_H_
