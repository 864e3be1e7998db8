// Record files of the board's most common record size (1024 bytes) with no
// layout of their own, for tests of the record-file template and of shared
// access that must not depend on any one record's fields.
#ifndef ZEB_TESTS_SUPPORT_RECORDS_1024_H_
#define ZEB_TESTS_SUPPORT_RECORDS_1024_H_

#include <cstddef>
#include <cstdint>

#include <zebapi.h>

#include "support/board_fixture.h"

namespace zeb::test {

struct Rec1024 {
  unsigned char bytes[1024];
};
using File1024 = DATAFILE<Rec1024>;

// `bytes` bytes of 1024-byte records; every byte depends on its offset (and
// on `seed`), so a record read from the wrong place cannot go unseen.
inline Bytes PatternFile(std::size_t bytes, unsigned seed = 3) {
  Bytes file(bytes);
  for (std::size_t i = 0; i < bytes; ++i) file[i] = static_cast<std::uint8_t>((seed + i * 13 + i / 1024) % 251 + 1);
  return file;
}

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_RECORDS_1024_H_
