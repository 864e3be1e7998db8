// The Win32 platform layer: the Platform class over the layer's opens and
// streams (win32_streams.cc), locks and locked transfers (win32_locks.cc),
// transfers, lengths and stamps (win32_transfers.cc), file-system calls
// (win32_file_system.cc) and paths (win32_paths.cc), and the one map of
// GetLastError() codes onto the library's categories.
//
// Windows still has what DOS's SHARE gave: sharing modes are checked by the
// kernel when a handle is created, and byte-range locks are mandatory and
// belong to one handle. So the layer only translates.
#include "win32_windows.h"

#include <string>
#include <vector>

#include "platform.h"
#include "win32_layer.h"

namespace zeb::platform {
namespace win32 {
namespace {

class Win32Platform final : public Platform {
 public:
  bool ShareInstalled() override { return true; }

  // Windows' own locks and sharing modes are the same on every file system
  // it serves (local disks and SMB shares alike), so any existing directory
  // answers as the machine does.
  Error ShareInstalledIn(const char* directory, bool* works) override {
    if (directory == nullptr || works == nullptr) return Fail(Error::kInvalid);
    if (!Exists(directory)) return Fail(Error::kNotFound);
    *works = ShareInstalled();
    return Error::kNone;
  }

  // No mount table to read: nothing is known to lose updates.
  Error CheckMount(const char* path, std::vector<MountWarning>* warnings) override {
    if (path == nullptr || warnings == nullptr) return Fail(Error::kInvalid);
    warnings->clear();
    if (!Exists(path)) return Fail(Error::kNotFound);
    return Error::kNone;
  }

  Error Open(const char* path, const char* mode, int share, std::FILE** stream) override {
    return OpenStream(path, mode, share, stream);
  }
  Error Close(std::FILE* stream) override { return CloseStream(stream); }

  Error Lock(std::FILE* stream, uint32_t offset, uint32_t length) override { return LockRange(stream, offset, length); }
  Error Unlock(std::FILE* stream, uint32_t offset, uint32_t length) override {
    return UnlockRange(stream, offset, length);
  }
  // Reads take the exclusive lock here (LockForRead's default): under Wine
  // a shared LockFileEx reaches the host as a read lock of Wine's server,
  // which a DOS node's read lock would share unseen.
  Error WaitForLock(std::FILE* stream, uint32_t offset, uint32_t length, LockKind, unsigned milliseconds) override {
    return WaitForRange(stream, offset, length, milliseconds);
  }

  std::size_t Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) override {
    return ReadItems(buffer, size, count, stream, error);
  }
  std::size_t Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) override {
    return WriteItems(buffer, size, count, stream, error);
  }
  Error Flush(std::FILE* stream) override { return FlushStream(stream); }

  Error ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done) override {
    return ReadAtOffset(stream, offset, buffer, length, done);
  }
  Error WriteAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                std::size_t* done) override {
    return WriteAtOffset(stream, offset, buffer, length, done);
  }
  Error ReadLocked(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done,
                   TransferLock lock, Error* locked, Error* unlock) override {
    return ReadLockedAt(stream, offset, buffer, length, done, lock, locked, unlock);
  }
  Error WriteLocked(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done,
                    TransferLock lock, bool check_name, Error* locked, Error* unlock) override {
    if (check_name) return Platform::WriteLocked(stream, offset, buffer, length, done, lock, true, locked, unlock);
    return WriteLockedAt(stream, offset, buffer, length, done, lock, locked, unlock);
  }

  // A file whose open grants FILE_SHARE_DELETE (deny-none does, as DOS
  // lets other programs rename and remove such files) can be removed or
  // renamed over while open: it is then pending deletion.
  Error StillNamed(std::FILE* stream) override {
    OpenRecord* rec = Find(stream);
    if (rec == nullptr) return Fail(Error::kInvalid);
    FILE_STANDARD_INFO info;
    if (!::GetFileInformationByHandleEx(rec->handle, FileStandardInfo, &info, sizeof info)) return FailLast();
    if (info.DeletePending || info.NumberOfLinks == 0) return Fail(Error::kReplaced);
    return Error::kNone;
  }

  Error Length(std::FILE* stream, uint64_t* length) override { return StreamLength(stream, length); }
  Error Truncate(std::FILE* stream, uint64_t length) override { return TruncateStream(stream, length); }

  bool Exists(const char* path) override { return PathExists(path); }
  bool SameFile(const char* path_a, const char* path_b) override { return SameFiles(path_a, path_b); }
  Error GetStamp(std::FILE* stream, FileStamp* stamp) override { return GetStreamStamp(stream, stamp); }
  Error SetStamp(std::FILE* stream, const FileStamp& stamp) override { return SetStreamStamp(stream, stamp); }

  // Windows keeps no table of byte-range locks that another process could
  // read: LockFileEx's locks are known only to the handle that took them.
  Error ReadLockTable(const std::vector<std::string>& paths, const std::vector<uint64_t>&,
                      std::vector<TableLock>* locks, std::vector<int64_t>* sizes) override {
    if (locks != nullptr) locks->clear();
    if (sizes != nullptr) sizes->assign(paths.size(), -1);
    return Fail(Error::kUnsupported);
  }

  Error ListDirectory(const char* path, std::vector<DirectoryEntry>* entries) override {
    return ListEntries(path, entries);
  }
  void Sleep(unsigned milliseconds) override { ::Sleep(milliseconds); }
  Error HostPath(const char* path, std::string* host_path) override { return FullHostPath(path, host_path); }
  Error MakeDirectory(const char* path) override { return MakeDirectories(path); }
  Error ReplaceFile(const char* from, const char* to) override { return ReplaceOne(from, to); }
  Error RemoveFile(const char* path) override { return RemoveOne(path); }
  Error CreateEmptyFile(const char* path) override { return CreateEmpty(path); }
};

}  // namespace

Error ErrorFromWin32(unsigned long code) {
  switch (code) {
    case ERROR_SUCCESS:
      return Error::kNone;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
      return Error::kBusy;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return Error::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Error::kExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_READY:
      return Error::kAccess;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Error::kNoSpace;
    case ERROR_FILE_TOO_LARGE:
      return Error::kTooLarge;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
      return Error::kInvalid;
    default:
      return Error::kIo;
  }
}

}  // namespace win32

Platform& Native() {
  static Platform* native = new win32::Win32Platform;
  return *native;
}

}  // namespace zeb::platform
