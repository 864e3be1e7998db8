// RawFile and the DOS path resolver, straight through the OS layer.
#include "support/os_layer.h"

#include "support/internals.h"
#ifndef _WIN32
#endif

namespace zeb::test {

namespace zp = zeb::platform;

// A failed open leaves stream_ null, whatever the error was, and that null is what ok() and the
// other calls test. The error itself is dropped.
RawFile::RawFile(const std::string& path) {
  if (zp::Native().Open(path.c_str(), "r+b", zp::kShareDenyNone, &stream_) != zp::Error::kNone) stream_ = nullptr;
}

RawFile::~RawFile() {
  if (stream_ != nullptr) zp::Native().Close(stream_);
}

RawFile::LockResult RawFile::Lock(uint32_t offset, uint32_t length) {
  if (stream_ == nullptr) return kFailed;
  const zp::Error e = zp::Native().Lock(stream_, offset, length);
  // Only kBusy is worth another try. Any other error becomes kFailed, so a loop that runs while
  // Lock gives kBusy ends on a broken stream instead of spinning.
  return e == zp::Error::kNone ? kLocked : e == zp::Error::kBusy ? kBusy : kFailed;
}

void RawFile::Unlock(uint32_t offset, uint32_t length) {
  if (stream_ != nullptr) zp::Native().Unlock(stream_, offset, length);
}

bool RawFile::ReadAt(uint64_t offset, void* buffer, std::size_t length) {
  std::size_t done = 0;
  // A read across the end of the file returns kNone with a short count: 20 bytes asked at offset
  // 98 of a 100-byte file set done to 2. The count must therefore be checked as well as the error.
  return stream_ != nullptr && zp::Native().ReadAt(stream_, offset, buffer, length, &done) == zp::Error::kNone &&
         done == length;
}

bool RawFile::WriteAt(uint64_t offset, const void* buffer, std::size_t length) {
  std::size_t done = 0;
  return stream_ != nullptr && zp::Native().WriteAt(stream_, offset, buffer, length, &done) == zp::Error::kNone &&
         done == length;
}

#ifndef _WIN32
DosPathResolution ResolveDosPath(const char* path, bool creating, std::string* host) {
  // Folds the layer's private error type into the public enum, so callers need no private header;
  // errors without a name of their own there come out as kOther.
  switch (zp::posix::ResolveDosPath(path, creating, host)) {
    case zp::Error::kNone:
      return DosPathResolution::kResolved;
    case zp::Error::kNotFound:
      return DosPathResolution::kNotFound;
    case zp::Error::kInvalid:
      return DosPathResolution::kInvalid;
    default:
      return DosPathResolution::kOther;
  }
}

std::size_t MaxHostPath() { return zp::posix::kMaxHostPath; }

void KeepDirectoryListings(bool keep) { zp::posix::SetDirectoryCacheForTesting(keep); }

std::size_t DirectoryListingsRead() { return zp::posix::DirectoryListingsForTesting(); }
#endif

}  // namespace zeb::test
