// The OS layer itself, reached past the library, for programs that must not
// include the library's private headers (benches, fuzzers): files opened
// and locked straight through it (a benchmark's raw baseline), its count of
// open streams, and, on POSIX, its resolver of DOS paths.
//
//   RawFile file(path);                       // r+b, deny-none
//   while (file.Lock(offset, length) == RawFile::kBusy) std::this_thread::yield();
//   file.ReadAt(offset, &record, sizeof record);
//   file.Unlock(offset, length);
#ifndef ZEB_TESTS_SUPPORT_OS_LAYER_H_
#define ZEB_TESTS_SUPPORT_OS_LAYER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/open_streams.h"

namespace zeb::test {

// A file opened "r+b" in the deny-none sharing mode through the OS layer,
// closed with the object. ok() is false when the open failed; every other
// call then fails too.
class RawFile {
 public:
  enum LockResult { kLocked, kBusy, kFailed };

  explicit RawFile(const std::string& path);
  ~RawFile();
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  bool ok() const { return stream_ != nullptr; }

  // Locks [offset, offset + length) without waiting: kBusy when another
  // open holds part of it.
  LockResult Lock(uint32_t offset, uint32_t length);
  void Unlock(uint32_t offset, uint32_t length);
  // Positioned transfers; true when all `length` bytes moved.
  bool ReadAt(uint64_t offset, void* buffer, std::size_t length);
  bool WriteAt(uint64_t offset, const void* buffer, std::size_t length);

 private:
  std::FILE* stream_ = nullptr;
};

#ifndef _WIN32
// How the POSIX layer resolves a DOS path (drive letter, backslashes, case
// ignored) to a host path; `creating` as for a create, where the last name
// need not exist. *host is left empty unless resolved.
enum class DosPathResolution { kResolved, kNotFound, kInvalid, kOther };
DosPathResolution ResolveDosPath(const char* path, bool creating, std::string* host);
// The longest host path a resolution gives.
std::size_t MaxHostPath();
// Whether the resolver keeps directory listings between lookups (on, as
// the library runs, or off: every case-blind lookup lists its directory),
// and how many listings it has read so far.
void KeepDirectoryListings(bool keep);
std::size_t DirectoryListingsRead();
#endif

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_OS_LAYER_H_
