// Where names land in USERS.IDX / ALIAS.IDX, and index files built byte by
// byte with entries at chosen slots (collisions, wraps, runs).
#ifndef ZEB_TESTS_SUPPORT_INDEX_SLOTS_H_
#define ZEB_TESTS_SUPPORT_INDEX_SLOTS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <zebapi.h>

#include "support/board_fixture.h"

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

// A slot: Name[61] (NUL-terminated, NUL-filled), then RecordNumber (int32).
inline constexpr std::size_t kSlotSize = 65;

// Writes an entry into `slot` (1 for the first) of an index file's bytes,
// lengthening them with empty slots when they end before it.
inline void PutSlot(Bytes& file, int32_t slot, const std::string& name, int32_t record) {
  const std::size_t base = static_cast<std::size_t>(slot - 1) * kSlotSize;
  if (file.size() < base + kSlotSize) file.resize(base + kSlotSize, 0);
  PutText(file, base, 61, name);
  PutInt32(file, base + 61, record);
}

// A whole table of kZebIndexSlots empty slots.
inline Bytes EmptyIndexTable() { return Bytes(static_cast<std::size_t>(kZebIndexSlots) * kSlotSize, 0); }

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_INDEX_SLOTS_H_
