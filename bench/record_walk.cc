// The paired benchmarks' record file and its random walk.
#include "record_walk.h"

#include <random>

#include "support/board_fixture.h"

namespace zeb::bench {

void WriteRecordFile(const std::string& path, int32_t records) {
  zeb::test::Bytes file(kRecord * static_cast<std::size_t>(records));
  // 1024 * 31 is a multiple of 256, so i * 31 alone would repeat in each record; i / kRecord
  // shifts it, making byte 0 of the second record 1, not 0.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 31 + i / kRecord);
  zeb::test::WriteFile(path, file);
}

std::vector<int32_t> RandomRecordNumbers(int32_t records, std::size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  // Both bounds are inclusive, so records must be at least 1.
  std::uniform_int_distribution<int32_t> pick(1, records);
  std::vector<int32_t> numbers(count);
  for (int32_t& n : numbers) n = pick(random);
  return numbers;
}

}  // namespace zeb::bench
