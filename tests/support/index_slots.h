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

// The documented table: kIndexSlots slots of kSlotSize bytes, slot n being
// record n: Name[61] (NUL-terminated, NUL-filled), then RecordNumber (int32).
inline constexpr int32_t kIndexSlots = 65521;
inline constexpr std::size_t kSlotSize = 65;
inline constexpr std::size_t kSlotNameWidth = 61;
inline constexpr std::size_t kSlotRecordNumber = 61;
inline constexpr std::size_t kIndexTableBytes = static_cast<std::size_t>(kIndexSlots) * kSlotSize;

// The byte where `slot` (1 for the first) begins.
inline std::size_t SlotAt(int32_t slot) { return static_cast<std::size_t>(slot - 1) * kSlotSize; }

// Writes an entry into `slot` of an index file's bytes, lengthening them
// with empty slots when they end before it.
inline void PutSlot(Bytes& file, int32_t slot, const std::string& name, int32_t record) {
  const std::size_t base = SlotAt(slot);
  if (file.size() < base + kSlotSize) file.resize(base + kSlotSize, 0);
  PutText(file, base, kSlotNameWidth, name);
  PutInt32(file, base + kSlotRecordNumber, record);
}

// A whole table of empty slots.
inline Bytes EmptyIndexTable() { return Bytes(kIndexTableBytes, 0); }

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_INDEX_SLOTS_H_
