// The Win32 layer's transfers that take no lock of their own: positioned
// reads and writes on an open's handle, the stream transfers, the cut of a
// file, its length, and its last-write stamp.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "win32_layer.h"

namespace zeb::platform::win32 {
namespace {

// A synchronous handle moves its file pointer even for an OVERLAPPED
// transfer, and the C runtime keeps the stream's position in that pointer,
// so it is put back afterwards.
class PointerKeeper {
 public:
  explicit PointerKeeper(HANDLE handle) : handle_(handle) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    saved_ok_ = ::SetFilePointerEx(handle_, zero, &saved_, FILE_CURRENT) != 0;
  }
  ~PointerKeeper() {
    if (saved_ok_) ::SetFilePointerEx(handle_, saved_, nullptr, FILE_BEGIN);
  }
  PointerKeeper(const PointerKeeper&) = delete;
  PointerKeeper& operator=(const PointerKeeper&) = delete;

 private:
  HANDLE handle_;
  LARGE_INTEGER saved_{};
  bool saved_ok_ = false;
};

void SetOffset(OVERLAPPED* ov, uint64_t offset) {
  std::memset(ov, 0, sizeof *ov);
  ov->Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov->OffsetHigh = static_cast<DWORD>(offset >> 32);
}

// FILETIME counts 100 ns intervals since 1601-01-01 UTC.
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;

// fread or fwrite (`transfer`) of `count` items on a stream of the layer:
// the items moved, and in *error what cut it short (nothing for a read
// that met the end of the file). End of file is not sticky: another node
// may have appended since.
template <typename Transfer>
std::size_t Move(std::FILE* stream, std::size_t count, bool writing, Error* error, Transfer transfer) {
  Error result = Error::kNone;
  std::size_t n = 0;
  if (Find(stream) == nullptr) {
    result = Fail(Error::kInvalid);
  } else {
    std::clearerr(stream);
    errno = 0;
    n = transfer();
    if (n < count && (writing || std::ferror(stream))) result = StreamError();
  }
  if (error != nullptr) *error = result;
  return n;
}

}  // namespace

namespace {

// ReadFile or WriteFile (`move`) of the whole range in chunks of at most
// 1 GiB, each at its own offset.
template <typename Move>
Error Positioned(OpenRecord* rec, uint64_t offset, std::size_t length, std::size_t* done, bool reading, Move move) {
  PointerKeeper keeper(rec->handle);
  std::size_t total = 0;
  while (total < length) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - total, 1u << 30));
    OVERLAPPED ov;
    SetOffset(&ov, offset + total);
    DWORD n = 0;
    if (!move(total, chunk, &n, &ov)) {
      const DWORD e = ::GetLastError();
      if (reading && e == ERROR_HANDLE_EOF) break;
      *done = total;
      return Fail(ErrorFromWin32(e));
    }
    if (n == 0) {
      if (reading) break;
      *done = total;
      return Fail(Error::kIo);
    }
    total += n;
  }
  *done = total;
  return Error::kNone;
}

}  // namespace

Error ReadFully(OpenRecord* rec, uint64_t offset, void* buffer, std::size_t length, std::size_t* done) {
  auto* bytes = static_cast<char*>(buffer);
  return Positioned(rec, offset, length, done, true, [&](std::size_t at, DWORD chunk, DWORD* n, OVERLAPPED* ov) {
    return ::ReadFile(rec->handle, bytes + at, chunk, n, ov) != 0;
  });
}

Error WriteFully(OpenRecord* rec, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done) {
  const auto* bytes = static_cast<const char*>(buffer);
  return Positioned(rec, offset, length, done, false, [&](std::size_t at, DWORD chunk, DWORD* n, OVERLAPPED* ov) {
    return ::WriteFile(rec->handle, bytes + at, chunk, n, ov) != 0;
  });
}

Error ReadAtOffset(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done) {
  if (done != nullptr) *done = 0;
  OpenRecord* rec = Find(stream);
  if (rec == nullptr || done == nullptr || (buffer == nullptr && length != 0) || !rec->readable) {
    return Fail(Error::kInvalid);
  }
  return ReadFully(rec, offset, buffer, length, done);
}

Error WriteAtOffset(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done) {
  if (done != nullptr) *done = 0;
  OpenRecord* rec = Find(stream);
  if (rec == nullptr || done == nullptr || (buffer == nullptr && length != 0) || !rec->writable) {
    return Fail(Error::kInvalid);
  }
  if (offset > kMaxFileSize || length > kMaxFileSize - offset) return Fail(Error::kTooLarge);
  return WriteFully(rec, offset, buffer, length, done);
}

Error TruncateStream(std::FILE* stream, uint64_t length) {
  OpenRecord* rec = Find(stream);
  if (rec == nullptr || !rec->writable) return Fail(Error::kInvalid);
  if (::GetFileType(rec->handle) != FILE_TYPE_DISK) return Fail(Error::kInvalid);
  if (length > kMaxFileSize) return Fail(Error::kTooLarge);
  // Output still in the stream's buffer would be written after the cut,
  // at the old position, and lengthen the file again.
  errno = 0;
  if (std::fflush(stream) == EOF) return StreamError();
  // SetEndOfFile cuts at the handle's file pointer, which is also where
  // the C runtime keeps the stream's position: moved there, then back.
  PointerKeeper keeper(rec->handle);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFilePointerEx(rec->handle, end, nullptr, FILE_BEGIN)) return FailLast();
  if (!::SetEndOfFile(rec->handle)) return FailLast();
  return Error::kNone;
}

Error StreamLength(std::FILE* stream, uint64_t* length) {
  if (stream == nullptr || length == nullptr) return Fail(Error::kInvalid);
  OpenRecord* rec = Find(stream);
  if (rec == nullptr) {
    // A stream of the caller's own: measured by seeking to the end and back.
    const long position = std::ftell(stream);
    if (position < 0 || std::fseek(stream, 0, SEEK_END) != 0) return Fail(Error::kInvalid);
    const long end = std::ftell(stream);
    std::fseek(stream, position, SEEK_SET);
    if (end < 0) return Fail(Error::kInvalid);
    *length = static_cast<uint64_t>(end);
    return Error::kNone;
  }
  // As a seek would: the stream's own bytes written, its read-ahead and an
  // end of file met before dropped (another node may have appended since).
  // A length that could be had leaves errno as it was.
  const int saved_errno = errno;
  const long position = std::ftell(stream);
  if (position < 0) return Fail(Error::kInvalid);
  errno = 0;
  if (std::fseek(stream, position, SEEK_SET) != 0) return StreamError();
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(rec->handle, &size)) return FailLast();
  *length = static_cast<uint64_t>(size.QuadPart);
  errno = saved_errno;
  return Error::kNone;
}

Error FlushStream(std::FILE* stream) {
  OpenRecord* rec = Find(stream);
  if (rec == nullptr) return Fail(Error::kInvalid);
  errno = 0;
  if (std::fflush(stream) == EOF) return StreamError();
  return Error::kNone;
}

std::size_t ReadItems(void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) {
  return Move(stream, count, false, error, [&] { return std::fread(buffer, size, count, stream); });
}

std::size_t WriteItems(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) {
  return Move(stream, count, true, error, [&] { return std::fwrite(buffer, size, count, stream); });
}

Error GetStreamStamp(std::FILE* stream, FileStamp* stamp) {
  OpenRecord* rec = Find(stream);
  if (rec == nullptr || stamp == nullptr) return Fail(Error::kInvalid);
  FILETIME written;
  if (!::GetFileTime(rec->handle, nullptr, nullptr, &written)) return FailLast();
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime) -
      kFiletimeUnixEpoch;
  int64_t seconds = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  if (rest < 0) {  // before 1970: keep the nanoseconds non-negative
    rest += 10000000;
    --seconds;
  }
  stamp->seconds = seconds;
  stamp->nanoseconds = static_cast<int32_t>(rest * 100);
  return Error::kNone;
}

Error SetStreamStamp(std::FILE* stream, const FileStamp& stamp) {
  OpenRecord* rec = Find(stream);
  if (rec == nullptr) return Fail(Error::kInvalid);
  if (stamp.nanoseconds < 0 || stamp.nanoseconds > 999999999) return Fail(Error::kInvalid);
  // Buffered data written later would move the stamp again.
  std::fflush(stream);
  // FILETIME keeps 100 ns steps; finer parts are dropped.
  const int64_t ticks = stamp.seconds * 10000000 + stamp.nanoseconds / 100 + kFiletimeUnixEpoch;
  if (ticks < 0) return Fail(Error::kInvalid);
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  written.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  if (!::SetFileTime(rec->handle, nullptr, nullptr, &written)) return FailLast();
  return Error::kNone;
}

}  // namespace zeb::platform::win32
