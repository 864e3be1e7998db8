// The members of DATAFILE, shared by every record type, and ZebFileLength.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "zeb_internal.h"
#include "zebapi.h"

int32_t ZebFileLength(std::FILE* stream) {
  if (stream == nullptr) return -1;
  const long position = std::ftell(stream);
  if (position < 0) return -1;
  if (std::fseek(stream, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(stream);
  std::fseek(stream, position, SEEK_SET);
  if (end < 0) return -1;
  return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
}

namespace zeb_detail {
namespace {

using zeb::detail::LockOutcome;
using zeb::platform::Error;

// Record offsets are 32-bit signed on the board, so no record may end past
// 2^31 - 1; the platform keeps its own bookkeeping bytes just below that.
bool RecordOffset(int32_t n, std::size_t size, uint32_t* offset) {
  if (n < 1) return false;
  const uint64_t start = static_cast<uint64_t>(n - 1) * size;
  if (start + size > static_cast<uint64_t>(INT32_MAX)) return false;
  *offset = static_cast<uint32_t>(start);
  return true;
}

void ReportOpenFailure(const char* path) { ZebErrorRoutine("Unable to open: %s", path); }

}  // namespace

void DataFileOpen(const DataFileRef& ref, const char* path) {
  // Copy first: a reopen passes the object's own FileName.
  std::string name = path != nullptr ? path : "";
  if (*ref.open_close_flag != 0) DataFileClose(ref);
  zeb::detail::UpperCaseAscii(name.data());
  if (name.size() > zeb::detail::kMaxPath) {
    ReportOpenFailure(name.c_str());
    return;
  }
  std::memcpy(ref.file_name, name.c_str(), name.size() + 1);

  std::FILE* stream = fsopen(ref.file_name, "r+b", kZebDenyNone);
  if (stream == nullptr && errno == ENOENT) {
    // Create only what does not exist: an exclusive create cannot truncate a
    // file that another node made (and wrote) a moment ago, nor one whose
    // update open was refused for a minute.
    stream = fsopen(ref.file_name, "w+bx", kZebDenyNone);
    if (stream == nullptr && errno == EEXIST) stream = fsopen(ref.file_name, "r+b", kZebDenyNone);
  }
  if (stream == nullptr) {
    ReportOpenFailure(ref.file_name);
    return;
  }
  // Records move by positioned transfers on the descriptor; an unbuffered
  // stream keeps any stdio use of File (fsread by a caller) coherent with them.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  *ref.file = stream;
  *ref.open_close_flag = 1;
  zeb::detail::SetStreamOwner(stream, ref.owner, ref.close_owner);
}

void DataFileClose(const DataFileRef& ref) {
  if (*ref.open_close_flag == 0) return;
  std::FILE* stream = *ref.file;
  *ref.open_close_flag = 0;
  *ref.file = nullptr;
  // The exit handler or the caller may have closed the stream already.
  if (stream != nullptr && zeb::detail::IsStreamOwnedBy(stream, ref.owner)) {
    zeb::platform::Current().Close(stream);
  }
}

namespace {

// One record transfer with the record file's waiting rules. `move` moves the
// bytes at the offset it is given and reports as ReadAt/WriteAt do.
template <typename Move>
bool Transfer(const DataFileRef& ref, int32_t n, std::size_t size, Move move) {
  bool reopened = false;
  for (;;) {
    uint32_t offset = 0;
    if (*ref.open_close_flag == 0 || !RecordOffset(n, size, &offset)) return false;
    std::FILE* stream = *ref.file;
    const LockOutcome lock =
        zeb::detail::AcquireRange(stream, offset, static_cast<uint32_t>(size));
    if (lock == LockOutcome::kRefused) {
      // Another node has held the record for a minute: start again on a
      // fresh open, as long as it takes. Not while the caller holds a
      // LockRecord on this stream: closing it would drop that lock unseen.
      if (!zeb::detail::HasHeldRanges(stream)) DataFileOpen(ref, ref.file_name);
      continue;
    }
    if (lock == LockOutcome::kFailed) return false;
    std::size_t done = 0;
    const Error error = move(stream, offset, &done);
    if (lock == LockOutcome::kLocked) {
      zeb::detail::ReleaseRange(stream, offset, static_cast<uint32_t>(size));
    }
    if (error == Error::kNone && done == size) return true;
    // A record that is not wholly in the file will not appear by retrying,
    // nor will room on a full disk.
    if (error == Error::kNone || error == Error::kNoSpace || error == Error::kTooLarge) return false;
    // Another failure may be a stale handle (a network file system): one
    // fresh open, unless that would drop a lock the caller holds.
    if (reopened || zeb::detail::HasHeldRanges(stream)) return false;
    reopened = true;
    DataFileOpen(ref, ref.file_name);
  }
}

}  // namespace

bool DataFileRead(const DataFileRef& ref, int32_t n, void* data, std::size_t size) {
  // Read into a scratch buffer so that Data stays as it was when the record
  // cannot be had. Every record of the board fits the stack buffer.
  unsigned char stack_buffer[4096];
  std::vector<unsigned char> heap_buffer;
  unsigned char* buffer = stack_buffer;
  if (size > sizeof stack_buffer) {
    heap_buffer.resize(size);
    buffer = heap_buffer.data();
  }
  const bool read = Transfer(ref, n, size, [&](std::FILE* stream, uint32_t offset, std::size_t* done) {
    return zeb::platform::Current().ReadAt(stream, offset, buffer, size, done);
  });
  if (read) std::memcpy(data, buffer, size);
  return read;
}

bool DataFileWrite(const DataFileRef& ref, int32_t n, const void* data, std::size_t size) {
  return Transfer(ref, n, size, [&](std::FILE* stream, uint32_t offset, std::size_t* done) {
    return zeb::platform::Current().WriteAt(stream, offset, data, size, done);
  });
}

int32_t DataFileLength(const DataFileRef& ref, std::size_t size) {
  if (*ref.open_close_flag == 0) return 0;
  const int32_t bytes = ZebFileLength(*ref.file);
  if (bytes <= 0) return 0;
  return bytes / static_cast<int32_t>(size);
}

bool DataFileLockRecord(const DataFileRef& ref, int32_t n, std::size_t size) {
  uint32_t offset = 0;
  if (*ref.open_close_flag == 0 || !RecordOffset(n, size, &offset)) return false;
  return zeb::detail::HoldRange(*ref.file, offset, static_cast<uint32_t>(size));
}

void DataFileUnlockRecord(const DataFileRef& ref, int32_t n, std::size_t size) {
  uint32_t offset = 0;
  if (*ref.open_close_flag == 0 || !RecordOffset(n, size, &offset)) return;
  zeb::detail::DropHeldRange(*ref.file, offset, static_cast<uint32_t>(size));
}

}  // namespace zeb_detail
