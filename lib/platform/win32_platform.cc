// The Win32 platform layer.
//
// Windows still has what DOS's SHARE gave: sharing modes are checked by the
// kernel when a handle is created, and byte-range locks are mandatory and
// belong to one handle. So the layer only translates: CreateFileW with the
// sharing flags of the DOS mode, LockFileEx/UnlockFileEx on the handle, and a
// stdio stream made over the handle with _open_osfhandle and _fdopen.
//
// Windows has no fopencookie, so a caller's plain fclose of a stream goes
// straight to the C runtime and the layer does not see it. The layer keeps a
// table of its streams and notices a stream that was closed behind its back
// when it comes back to it: when the C runtime hands out the same FILE* for
// a new open, and when the library closes a stream whose handle is no longer
// behind it. Either way the StreamGoneHook is called then, late but before
// the dead pointer could be confused with a live one.
#include <fcntl.h>
#include <io.h>
#include "win32_windows.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "open_mode.h"
#include "platform.h"
#include "win32_internal.h"

namespace zeb::platform {
namespace win32 {
namespace {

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
State& GetState() {
  static State* state = new State;
  return *state;
}

Error Fail(Error error) {
  errno = ErrnoFor(error);
  return error;
}

Error FailLast() { return Fail(ErrorFromWin32(::GetLastError())); }

// ---------------------------------------------------------------------------
// Paths

// Board paths are byte strings in the ANSI code page, as DOS programs and
// the narrow C runtime functions take them. Both separators work natively.
bool Widen(const char* path, std::wstring* wide) {
  wide->clear();
  if (path == nullptr) return false;
  const int length = static_cast<int>(std::strlen(path));
  if (length == 0) return true;
  const int needed = ::MultiByteToWideChar(CP_ACP, 0, path, length, nullptr, 0);
  if (needed <= 0) return false;
  wide->resize(static_cast<std::size_t>(needed));
  return ::MultiByteToWideChar(CP_ACP, 0, path, length, &(*wide)[0], needed) == needed;
}

bool Narrow(const std::wstring& wide, std::string* narrow) {
  narrow->clear();
  if (wide.empty()) return true;
  const int length = static_cast<int>(wide.size());
  const int needed = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  narrow->resize(static_cast<std::size_t>(needed));
  return ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, &(*narrow)[0], needed, nullptr, nullptr) == needed;
}

// True when the path starts with a drive letter that names no drive.
bool DriveMissing(const std::wstring& path) {
  if (path.size() < 2 || path[1] != L':') return false;
  const wchar_t letter = path[0];
  if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z'))) return false;
  const wchar_t root[] = {letter, L':', L'\\', 0};
  return ::GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR;
}

// ---------------------------------------------------------------------------
// Modes

// Modes are parsed by ParseOpenMode (open_mode.h), shared with the other layer.

// The FILE_SHARE_* flags of a DOS sharing mode: what other opens may do.
bool ShareFlags(int share, DWORD* flags) {
  switch (share & ~0x80) {  // 0x80 is DOS's no-inherit flag; handles are never inherited here
    case kShareCompat:
    case kShareDenyNone:
      *flags = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
      return true;
    case kShareDenyAll:
      *flags = 0;
      return true;
    case kShareDenyWrite:
      *flags = FILE_SHARE_READ;
      return true;
    case kShareDenyRead:
      *flags = FILE_SHARE_WRITE;
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// The table of streams

OpenRecord* FindLocked(State& state, std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  auto it = state.streams.find(stream);
  return it == state.streams.end() ? nullptr : it->second;
}

OpenRecord* Find(std::FILE* stream) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return FindLocked(state, stream);
}

void NotifyGone(std::FILE* stream) {
  const StreamGoneHook hook = GetStreamGoneHook();
  if (hook != nullptr && stream != nullptr) hook(stream);
}

// Whether the stream is still the one the layer opened: a caller's fclose
// closed the descriptor and the handle. A descriptor or handle number that
// was reused since by another open of the layer also shows the stream dead.
bool StillOpen(State& state, const OpenRecord& rec) {
  if (::_get_osfhandle(rec.fd) != reinterpret_cast<intptr_t>(rec.handle)) return false;
  for (const auto& entry : state.streams) {
    const OpenRecord* other = entry.second;
    if (other != &rec && (other->fd == rec.fd || other->handle == rec.handle)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Locks

constexpr DWORD kLockFlags = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;

bool NativeLock(HANDLE handle, uint32_t start, uint32_t end, DWORD* error) {
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.Offset = start;
  ov.OffsetHigh = 0;
  if (::LockFileEx(handle, kLockFlags, 0, end - start, 0, &ov)) return true;
  *error = ::GetLastError();
  return false;
}

bool NativeUnlock(HANDLE handle, const Range& r) {
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.Offset = r.start;
  return ::UnlockFileEx(handle, 0, r.end - r.start, 0, &ov) != 0;
}

void SortRegions(std::vector<Range>* regions) {
  std::sort(regions->begin(), regions->end(), [](const Range& a, const Range& b) { return a.start < b.start; });
}

// ---------------------------------------------------------------------------
// Positioned transfers. A synchronous handle moves its file pointer even for
// an OVERLAPPED transfer, and the C runtime keeps the stream's position in
// that pointer, so it is put back afterwards.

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

// ---------------------------------------------------------------------------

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
    if (stream != nullptr) *stream = nullptr;
    OpenMode info;
    DWORD share_flags = 0;
    if (path == nullptr || stream == nullptr || !ParseOpenMode(mode, &info) || !ShareFlags(share, &share_flags)) {
      return Fail(Error::kInvalid);
    }
    std::wstring wide;
    if (!Widen(path, &wide)) return Fail(Error::kInvalid);
    if (wide.empty() || DriveMissing(wide)) return Fail(Error::kNotFound);

    // The handle's access is exactly the stream's: Windows checks sharing
    // against it, so a read-only open must not ask for write access.
    const DWORD access = (info.read ? GENERIC_READ : 0) | (info.write ? GENERIC_WRITE : 0);
    DWORD disposition = OPEN_EXISTING;
    if (info.exclusive) {
      disposition = CREATE_NEW;
    } else if (info.create) {
      // Truncation waits until the open is admitted (see below).
      disposition = OPEN_ALWAYS;
    }
    SECURITY_ATTRIBUTES security;
    std::memset(&security, 0, sizeof security);
    security.nLength = sizeof security;
    security.bInheritHandle = FALSE;
    HANDLE handle =
        ::CreateFileW(wide.c_str(), access, share_flags, &security, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FailLast();

    // CreateFile refuses a directory (ERROR_ACCESS_DENIED) already, but a
    // device name (NUL, COM1) opens: only disk files are board files.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
      ::CloseHandle(handle);
      return Fail(Error::kAccess);
    }
    // The sharing check has passed, so a "w" open may now empty the file;
    // a refused one has left it as it was.
    if (info.truncate) {
      LARGE_INTEGER size;
      if (::GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        if (!::SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) {
          const DWORD e = ::GetLastError();
          ::CloseHandle(handle);
          return Fail(ErrorFromWin32(e));
        }
      }
    }

    int flags = _O_BINARY;
    if (!info.write) flags |= _O_RDONLY;
    if (info.append) flags |= _O_APPEND;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) {
      ::CloseHandle(handle);
      return Fail(Error::kIo);
    }
    // From here the descriptor owns the handle.
    std::FILE* file = ::_fdopen(fd, info.stream_mode);
    if (file == nullptr) {
      ::_close(fd);
      return Fail(Error::kIo);
    }
    if (info.append && !info.read) std::fseek(file, 0, SEEK_END);

    auto* rec = new OpenRecord;
    rec->stream = file;
    rec->handle = handle;
    rec->fd = fd;
    rec->readable = info.read;
    rec->writable = info.write;

    // The C runtime reuses a FILE* only after it was closed, so an entry for
    // the same pointer is a stream a caller closed with fclose; likewise an
    // entry whose descriptor or handle number this open now uses.
    std::vector<std::FILE*> dead;
    {
      State& state = GetState();
      std::lock_guard<std::mutex> lock(state.mutex);
      for (const auto& entry : state.streams) {
        const OpenRecord* old = entry.second;
        if (entry.first == file || old->fd == fd || old->handle == handle) {
          dead.push_back(entry.first);
        }
      }
      for (std::FILE* gone : dead) {
        delete state.streams[gone];
        state.streams.erase(gone);
      }
      state.streams[file] = rec;
    }
    // The library forgets the dead streams before it learns of the new one,
    // which may have the same address.
    for (std::FILE* gone : dead) NotifyGone(gone);
    *stream = file;
    errno = 0;
    return Error::kNone;
  }

  Error Close(std::FILE* stream) override {
    State& state = GetState();
    OpenRecord* rec = nullptr;
    bool alive = false;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      rec = FindLocked(state, stream);
      if (rec == nullptr) return Fail(Error::kInvalid);
      alive = StillOpen(state, *rec);
      state.streams.erase(stream);
    }
    Error result = Error::kNone;
    if (alive) {
      errno = 0;
      if (std::fflush(stream) == EOF) result = ErrorFromErrno(errno != 0 ? errno : EIO);
      // Closing the descriptor closes the handle, which drops its locks.
      errno = 0;
      if (std::fclose(stream) == EOF && result == Error::kNone) {
        result = ErrorFromErrno(errno != 0 ? errno : EIO);
      }
    }
    delete rec;
    NotifyGone(stream);
    if (result != Error::kNone) errno = ErrnoFor(result);
    return result;
  }

  Error Lock(std::FILE* stream, uint32_t offset, uint32_t length) override {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    OpenRecord* rec = FindLocked(state, stream);
    if (rec == nullptr) return Error::kInvalid;
    if (length == 0) return Error::kNone;
    Range range;
    if (!ClipRange(offset, length, &range)) return Fail(Error::kInvalid);

    // Lock the gaps between the regions this handle already holds.
    std::vector<Range> taken;
    uint32_t cursor = range.start;
    DWORD error = 0;
    bool ok = true;
    for (const Range& held : rec->regions) {
      if (held.end <= cursor || held.start >= range.end) continue;
      if (held.start > cursor) {
        if (!NativeLock(rec->handle, cursor, held.start, &error)) {
          ok = false;
          break;
        }
        taken.push_back(Range{cursor, held.start});
      }
      cursor = std::max(cursor, held.end);
      if (cursor >= range.end) break;
    }
    if (ok && cursor < range.end) {
      if (NativeLock(rec->handle, cursor, range.end, &error)) {
        taken.push_back(Range{cursor, range.end});
      } else {
        ok = false;
      }
    }
    if (!ok) {
      for (const Range& r : taken) NativeUnlock(rec->handle, r);
      return Fail(ErrorFromWin32(error));
    }
    rec->regions.insert(rec->regions.end(), taken.begin(), taken.end());
    SortRegions(&rec->regions);
    return Error::kNone;
  }

  Error Unlock(std::FILE* stream, uint32_t offset, uint32_t length) override {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    OpenRecord* rec = FindLocked(state, stream);
    if (rec == nullptr) return Error::kInvalid;
    Range range;
    if (length == 0 || !ClipRange(offset, length, &range)) return Error::kNone;

    std::vector<Range> kept;
    Error result = Error::kNone;
    for (const Range& held : rec->regions) {
      if (held.end <= range.start || held.start >= range.end) {
        kept.push_back(held);
        continue;
      }
      if (!NativeUnlock(rec->handle, held)) {
        result = Fail(ErrorFromWin32(::GetLastError()));
        kept.push_back(held);
        continue;
      }
      // Windows cannot unlock part of a region: the parts outside the
      // request are locked again at once. Another open may take one in
      // between; that part is then lost and forgotten.
      DWORD ignored = 0;
      if (held.start < range.start && NativeLock(rec->handle, held.start, range.start, &ignored)) {
        kept.push_back(Range{held.start, range.start});
      }
      if (range.end < held.end && NativeLock(rec->handle, range.end, held.end, &ignored)) {
        kept.push_back(Range{range.end, held.end});
      }
    }
    SortRegions(&kept);
    rec->regions.swap(kept);
    return result;
  }

  std::size_t Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) override {
    return Move(stream, count, false, error, [&] { return std::fread(buffer, size, count, stream); });
  }

  std::size_t Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) override {
    return Move(stream, count, true, error, [&] { return std::fwrite(buffer, size, count, stream); });
  }

  Error Flush(std::FILE* stream) override {
    OpenRecord* rec = Find(stream);
    if (rec == nullptr) return Fail(Error::kInvalid);
    errno = 0;
    if (std::fflush(stream) == EOF) return StreamError();
    return Error::kNone;
  }

  Error ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done) override {
    if (done != nullptr) *done = 0;
    OpenRecord* rec = Find(stream);
    if (rec == nullptr || done == nullptr || (buffer == nullptr && length != 0) || !rec->readable) {
      return Fail(Error::kInvalid);
    }
    PointerKeeper keeper(rec->handle);
    auto* bytes = static_cast<char*>(buffer);
    std::size_t total = 0;
    while (total < length) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - total, 1u << 30));
      OVERLAPPED ov;
      SetOffset(&ov, offset + total);
      DWORD n = 0;
      if (!::ReadFile(rec->handle, bytes + total, chunk, &n, &ov)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_HANDLE_EOF) break;
        *done = total;
        return Fail(ErrorFromWin32(e));
      }
      if (n == 0) break;
      total += n;
    }
    *done = total;
    return Error::kNone;
  }

  Error WriteAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                std::size_t* done) override {
    if (done != nullptr) *done = 0;
    OpenRecord* rec = Find(stream);
    if (rec == nullptr || done == nullptr || (buffer == nullptr && length != 0) || !rec->writable) {
      return Fail(Error::kInvalid);
    }
    if (offset > kMaxFileSize || length > kMaxFileSize - offset) return Fail(Error::kTooLarge);
    PointerKeeper keeper(rec->handle);
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t total = 0;
    while (total < length) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - total, 1u << 30));
      OVERLAPPED ov;
      SetOffset(&ov, offset + total);
      DWORD n = 0;
      if (!::WriteFile(rec->handle, bytes + total, chunk, &n, &ov)) {
        const DWORD e = ::GetLastError();
        *done = total;
        return Fail(ErrorFromWin32(e));
      }
      if (n == 0) {
        *done = total;
        return Fail(Error::kIo);
      }
      total += n;
    }
    *done = total;
    return Error::kNone;
  }

  Error Truncate(std::FILE* stream, uint64_t length) override {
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

  bool Exists(const char* path) override {
    std::wstring wide;
    if (!Widen(path, &wide) || wide.empty()) return false;
    return ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool SameFile(const char* path_a, const char* path_b) override {
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    if (!Identify(path_a, &a) || !Identify(path_b, &b)) return false;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
  }

  Error GetStamp(std::FILE* stream, FileStamp* stamp) override {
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

  Error SetStamp(std::FILE* stream, const FileStamp& stamp) override {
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

  // Windows keeps no table of byte-range locks that another process could
  // read: LockFileEx's locks are known only to the handle that took them.
  Error ReadLockTable(const std::vector<std::string>& paths, std::vector<TableLock>* locks,
                      std::vector<int64_t>* sizes) override {
    if (locks != nullptr) locks->clear();
    if (sizes != nullptr) sizes->assign(paths.size(), -1);
    return Fail(Error::kUnsupported);
  }

  Error ListDirectory(const char* path, std::vector<DirectoryEntry>* entries) override {
    if (path == nullptr || entries == nullptr) return Fail(Error::kInvalid);
    entries->clear();
    std::wstring wide;
    if (!Widen(path, &wide) || wide.empty()) return Fail(Error::kInvalid);
    if (DriveMissing(wide)) return Fail(Error::kNotFound);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FailLast();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(Error::kNotFound);
    if (wide.back() != L'\\' && wide.back() != L'/') wide += L'\\';
    wide += L'*';
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      // An empty directory still has "." and ".."; a drive's root has none.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return Error::kNone;
      return FailLast();
    }
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::string narrow;
      if (!Narrow(name, &narrow)) continue;  // a name the ANSI code page cannot spell cannot be opened either
      entries->push_back(DirectoryEntry{narrow, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    std::sort(entries->begin(), entries->end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return Error::kNone;
  }

  void Sleep(unsigned milliseconds) override { ::Sleep(milliseconds); }

  Error HostPath(const char* path, std::string* host_path) override {
    if (host_path == nullptr) return Error::kInvalid;
    host_path->clear();
    std::wstring wide;
    if (path == nullptr || !Widen(path, &wide)) return Error::kInvalid;
    if (wide.empty() || DriveMissing(wide)) return Error::kNotFound;
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return ErrorFromWin32(::GetLastError());
    std::wstring full(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
    if (written == 0 || written >= needed) return Error::kIo;
    full.resize(written);
    if (!Narrow(full, host_path)) return Error::kInvalid;
    return Error::kNone;
  }

  Error MakeDirectory(const char* path) override {
    std::wstring wide;
    if (path == nullptr || !Widen(path, &wide) || wide.empty()) return Fail(Error::kInvalid);
    if (DriveMissing(wide)) return Fail(Error::kNotFound);
    // Each directory on the way in turn, after the root: a drive ("C:") or a
    // share (two separators, server, share) exists or not as a whole, and
    // CreateDirectory refuses it either way.
    std::size_t first = 1;
    if (wide.size() > 2 && (wide[0] == L'\\' || wide[0] == L'/') && (wide[1] == L'\\' || wide[1] == L'/')) {
      first = wide.find_first_of(L"\\/", 2);
      if (first != std::wstring::npos) first = wide.find_first_of(L"\\/", first + 1);
      if (first == std::wstring::npos) {
        return ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES ? Error::kNone : FailLast();
      }
    }
    for (std::size_t end = wide.find_first_of(L"\\/", first);; end = wide.find_first_of(L"\\/", end + 1)) {
      const std::wstring part = wide.substr(0, end);
      const bool root = part.empty() || part.back() == L':' || part.back() == L'\\' || part.back() == L'/';
      if (!root && !::CreateDirectoryW(part.c_str(), nullptr)) {
        const DWORD e = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(part.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
          if (e != ERROR_ALREADY_EXISTS) return Fail(ErrorFromWin32(e));
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
          return Fail(Error::kExists);
        }
      }
      if (end == std::wstring::npos) return Error::kNone;
    }
  }

  Error ReplaceFile(const char* from, const char* to) override {
    std::wstring wide_from;
    std::wstring wide_to;
    if (from == nullptr || to == nullptr || !Widen(from, &wide_from) || !Widen(to, &wide_to) || wide_from.empty() ||
        wide_to.empty()) {
      return Fail(Error::kInvalid);
    }
    if (DriveMissing(wide_from) || DriveMissing(wide_to)) return Fail(Error::kNotFound);
    // Windows replaces no file that another handle has open without
    // FILE_SHARE_DELETE, which the layer's opens never grant (DOS programs
    // could not either): the refusal is the open's, so it reads as kBusy.
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Error::kNone;
    }
    return Fail(RefusedByAnOpen(::GetLastError(), wide_to));
  }

  Error RemoveFile(const char* path) override {
    std::wstring wide;
    if (path == nullptr || !Widen(path, &wide) || wide.empty()) return Fail(Error::kInvalid);
    if (DriveMissing(wide)) return Fail(Error::kNotFound);
    if (::DeleteFileW(wide.c_str())) return Error::kNone;
    return Fail(RefusedByAnOpen(::GetLastError(), wide));
  }

 private:
  static Error StreamError() { return Fail(ErrorFromErrno(errno != 0 ? errno : EIO)); }

  // fread or fwrite (`transfer`) of `count` items on a stream of the layer:
  // the items moved, and in *error what cut it short (nothing for a read
  // that met the end of the file). End of file is not sticky: another node
  // may have appended since.
  template <typename Transfer>
  static std::size_t Move(std::FILE* stream, std::size_t count, bool writing, Error* error, Transfer transfer) {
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

  // MoveFileEx and DeleteFile report an open of the file as
  // ERROR_ACCESS_DENIED as often as ERROR_SHARING_VIOLATION; it is the
  // open's refusal, not the file system's, when the file itself may be
  // written (no read-only attribute, not a directory).
  static Error RefusedByAnOpen(DWORD code, const std::wstring& path) {
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD attributes = ::GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0) {
        return Error::kBusy;
      }
    }
    return ErrorFromWin32(code);
  }

  static bool Identify(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
    std::wstring wide;
    if (!Widen(path, &wide) || wide.empty()) return false;
    // No access asked for, so no sharing mode of another open can refuse
    // this; backup semantics let it open directories too.
    HANDLE handle = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool ok = ::GetFileInformationByHandle(handle, info) != 0;
    ::CloseHandle(handle);
    return ok;
  }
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

std::size_t OpenStreamCountForTesting() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.streams.size();
}

}  // namespace win32

char UnmappedDrive(const char* path) {
  if (path == nullptr || path[0] == '\0' || path[1] != ':') return 0;
  const char c = path[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return 0;
  const wchar_t root[] = {static_cast<wchar_t>(c), L':', L'\\', 0};
  if (::GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR) return 0;
  return c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string DriveVariable(char) { return ""; }

bool DosPathOfHostPath(const std::string&, std::string*, char*) { return false; }

std::string PathAsNamed(const char* path) {
  if (path == nullptr) return "";
  // Backslashes, one between two names (a network path keeps its leading
  // two); the names as given, since Windows finds them in any case.
  std::string named;
  for (const char* p = path; *p != '\0'; ++p) {
    const char c = *p == '/' ? '\\' : *p;
    if (c == '\\' && named.size() >= 2 && named.back() == '\\') continue;
    named.push_back(c);
  }
  return named;
}

Platform& Native() {
  static Platform* native = new win32::Win32Platform;
  return *native;
}

bool IsDirectory(const char* path) {
  std::wstring wide;
  if (!win32::Widen(path, &wide) || wide.empty()) return false;
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace zeb::platform
