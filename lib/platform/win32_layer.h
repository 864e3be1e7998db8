// What the files of the Win32 platform layer share: the record the layer
// keeps of every open and its table, the owner of OS handles, errors, paths
// as Windows takes them, and the pieces the class (win32_platform.cc) puts
// together: opens and the table of streams (win32_streams.cc), locks and
// locked transfers (win32_locks.cc), transfers, lengths and stamps
// (win32_transfers.cc), the file-system calls (win32_file_system.cc) and
// paths (win32_paths.cc).
#ifndef ZEB_LIB_PLATFORM_WIN32_LAYER_H_
#define ZEB_LIB_PLATFORM_WIN32_LAYER_H_

#include "win32_windows.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform.h"
#include "ranges.h"
#include "win32_test_hooks.h"

namespace zeb::platform::win32 {

// One open of a file through the layer.
struct OpenRecord {
  std::FILE* stream = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
  int fd = -1;
  bool readable = false;
  bool writable = false;
  // The regions locked with LockFileEx, exactly as locked: Windows unlocks
  // only a region that matches a locked one, and refuses a lock that
  // overlaps one the same handle holds, so the layer does the merging and
  // splitting that callers expect (as POSIX locks behave).
  std::vector<Range> regions;
};

struct State {
  std::mutex mutex;
  std::unordered_map<std::FILE*, OpenRecord*> streams;
};

// Never destroyed: stdio may close streams during exit, after static
// destructors would have run.
State& GetState();

inline OpenRecord* FindLocked(State& state, std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  auto it = state.streams.find(stream);
  return it == state.streams.end() ? nullptr : it->second;
}

inline OpenRecord* Find(std::FILE* stream) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return FindLocked(state, stream);
}

// An OS handle that is closed when its owner goes, unless released to a
// new owner first (a C runtime descriptor). `Close` is the call that
// closes the kind of handle (CloseHandle, FindClose).
template <BOOL(WINAPI* Close)(HANDLE)>
class Owned {
 public:
  explicit Owned(HANDLE handle) : handle_(handle) {}
  ~Owned() {
    if (valid()) Close(handle_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};
using OwnedHandle = Owned<&::CloseHandle>;
using OwnedSearch = Owned<&::FindClose>;

// Sets errno and returns the category, so that a failing call leaves both.
inline Error Fail(Error error) {
  errno = ErrnoFor(error);
  return error;
}
inline Error FailLast() { return Fail(ErrorFromWin32(::GetLastError())); }
inline Error StreamError() { return Fail(ErrorFromErrno(errno != 0 ? errno : EIO)); }

// --- Paths (win32_paths.cc) ------------------------------------------------------

// Board paths are byte strings in the ANSI code page, as DOS programs and
// the narrow C runtime functions take them. Both separators work natively.
bool Widen(const char* path, std::wstring* wide);
bool Narrow(const std::wstring& wide, std::string* narrow);
// True when the path starts with a drive letter that names no drive.
bool DriveMissing(const std::wstring& path);
// Platform::HostPath.
Error FullHostPath(const char* path, std::string* host_path);

// --- Streams (win32_streams.cc) --------------------------------------------------

// Platform::Open and Close.
Error OpenStream(const char* path, const char* mode, int share, std::FILE** stream);
Error CloseStream(std::FILE* stream);

// --- Locks and locked transfers (win32_locks.cc) --------------------------------

Error LockRange(std::FILE* stream, uint32_t offset, uint32_t length);
Error UnlockRange(std::FILE* stream, uint32_t offset, uint32_t length);
Error WaitForRange(std::FILE* stream, uint32_t offset, uint32_t length, unsigned milliseconds);
Error ReadLockedAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done,
                   TransferLock lock, Error* locked, Error* unlock);
Error WriteLockedAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done,
                    TransferLock lock, Error* locked, Error* unlock);

// --- Transfers, lengths and stamps (win32_transfers.cc) -------------------------

// ReadFile / WriteFile of the whole of [offset, offset + length) on the
// open's handle, the handle's file pointer (the C runtime's stream
// position) put back afterwards.
Error ReadFully(OpenRecord* rec, uint64_t offset, void* buffer, std::size_t length, std::size_t* done);
Error WriteFully(OpenRecord* rec, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done);
Error ReadAtOffset(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done);
Error WriteAtOffset(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done);
Error TruncateStream(std::FILE* stream, uint64_t length);
Error StreamLength(std::FILE* stream, uint64_t* length);
Error FlushStream(std::FILE* stream);
std::size_t ReadItems(void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error);
std::size_t WriteItems(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error);
Error GetStreamStamp(std::FILE* stream, FileStamp* stamp);
Error SetStreamStamp(std::FILE* stream, const FileStamp& stamp);

// --- The file system (win32_file_system.cc) -------------------------------------

bool PathExists(const char* path);
bool SameFiles(const char* path_a, const char* path_b);
Error ListEntries(const char* path, std::vector<DirectoryEntry>* entries);
Error MakeDirectories(const char* path);
Error ReplaceOne(const char* from, const char* to);
Error RemoveOne(const char* path);
// Creates an empty file, refusing one that exists (CREATE_NEW).
Error CreateEmpty(const char* path);

}  // namespace zeb::platform::win32

#endif  // ZEB_LIB_PLATFORM_WIN32_LAYER_H_
