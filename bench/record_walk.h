// The record file that the paired benchmarks (datafile_bench, mount_bench)
// walk: 1024-byte records in a repeatable pattern, a random sequence of
// record numbers, the raw baseline's plain descriptor of the file, and the
// library's DATAFILE open of it.
//
//   WriteRecordFile(path, 1000);
//   const std::vector<int32_t> walk = RandomRecordNumbers(1000, 1 << 12, 20241224);
//   RawRecords raw;                             // the baseline's side
//   if (!OpenOrSkip(raw, path, state)) return;
//   raw.Lock(offset) && raw.ReadAt(offset, &buffer) ... raw.Unlock(offset);
//
//   ScopedIsShare locks(1);                     // the library's side
//   DATAFILE<Rec1024> file;
//   if (!OpenOrSkip(file, path, state)) return;
//
// The baseline makes the system calls itself, with nothing of the library
// between: an open-file-description lock, pread or pwrite, the unlock.
// POSIX only, as the benches are.
#ifndef ZEB_BENCH_RECORD_WALK_H_
#define ZEB_BENCH_RECORD_WALK_H_

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "raw_descriptor.h"

namespace zeb::bench {

inline constexpr std::size_t kRecord = 1024;

struct Rec1024 {
  unsigned char bytes[kRecord];
};

// Writes `records` records to `path`, byte i being (i * 31 + i / 1024) mod
// 256, so that no two records are alike. Throws std::runtime_error when the
// file cannot be written.
void WriteRecordFile(const std::string& path, int32_t records);

// `count` record numbers from 1 to `records`, picked at random from `seed`:
// the same numbers for the same arguments.
std::vector<int32_t> RandomRecordNumbers(int32_t records, std::size_t count, uint32_t seed);

// RandomRecordNumbers(records, count, seed) read round and round: walk[i]
// is number i mod count, cheaply, as `count` must be a power of two.
class RandomWalk {
 public:
  RandomWalk(int32_t records, std::size_t count, uint32_t seed)
      : numbers_(RandomRecordNumbers(records, count, seed)), mask_(count - 1) {
    if (count == 0 || (count & mask_) != 0) throw std::invalid_argument("a random walk's length is a power of two");
  }
  int32_t operator[](std::size_t i) const { return numbers_[i & mask_]; }

 private:
  std::vector<int32_t> numbers_;
  std::size_t mask_;
};

// A record file on a plain descriptor, opened read/write and closed with
// the object. Locks are open-file-description write locks of one record,
// taken without waiting.
class RawRecords {
 public:
  // False when the file cannot be opened; nothing is open then.
  bool Open(const std::string& path) { return file_.Open(path); }

  // False when another open holds part of the record.
  bool Lock(off_t offset) { return file_.Lock(offset, kRecord); }
  void Unlock(off_t offset) { file_.Unlock(offset, kRecord); }
  // Positioned transfers of one record; true when all of it moved.
  bool ReadAt(off_t offset, Rec1024* record) { return file_.ReadAt(offset, record->bytes, kRecord); }
  bool WriteAt(off_t offset, const Rec1024& record) { return file_.WriteAt(offset, record.bytes, kRecord); }

 private:
  RawDescriptor file_;
};

// IsShare set to `share` for the object's lifetime, and put back after.
class ScopedIsShare {
 public:
  explicit ScopedIsShare(int16_t share) : saved_(IsShare) { IsShare = share; }
  ~ScopedIsShare() { IsShare = saved_; }
  ScopedIsShare(const ScopedIsShare&) = delete;
  ScopedIsShare& operator=(const ScopedIsShare&) = delete;

 private:
  int16_t saved_;
};

// Open `file` on `path`; when the open fails, they end the benchmark with
// an error and give false.
inline bool OpenOrSkip(RawRecords& file, const std::string& path, benchmark::State& state) {
  if (file.Open(path)) return true;
  state.SkipWithError("cannot open the file");
  return false;
}
inline bool OpenOrSkip(DATAFILE<Rec1024>& file, const std::string& path, benchmark::State& state) {
  file.Open(path.c_str());
  if (file.OpenCloseFlag == 1) return true;
  state.SkipWithError("cannot open the file");
  return false;
}

}  // namespace zeb::bench

#endif  // ZEB_BENCH_RECORD_WALK_H_
