// The Win32 layer's opens and streams.
//
// Windows still has what DOS's SHARE gave: sharing modes are checked by the
// kernel when a handle is created, so an open is CreateFileW with the
// sharing flags of the DOS mode, and the stream a stdio stream made over
// the handle with _open_osfhandle and _fdopen.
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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "open_mode.h"
#include "win32_layer.h"

namespace zeb::platform::win32 {
namespace {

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

// The handle of an open admitted by the sharing check, emptied when the mode
// asks for it (a refused open has left the file as it was).
Error Admit(const OpenMode& info, OwnedHandle* handle) {
  // CreateFile refuses a directory (ERROR_ACCESS_DENIED) already, but a
  // device name (NUL, COM1) opens: only disk files are board files.
  if (::GetFileType(handle->get()) != FILE_TYPE_DISK) return Fail(Error::kAccess);
  if (info.truncate) {
    LARGE_INTEGER size;
    if (::GetFileSizeEx(handle->get(), &size) && size.QuadPart > 0) {
      LARGE_INTEGER zero;
      zero.QuadPart = 0;
      if (!::SetFilePointerEx(handle->get(), zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle->get())) {
        return FailLast();
      }
    }
  }
  return Error::kNone;
}

}  // namespace

State& GetState() {
  static State* state = new State;
  return *state;
}

Error OpenStream(const char* path, const char* mode, int share, std::FILE** stream) {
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
    // Truncation waits until the open is admitted (Admit).
    disposition = OPEN_ALWAYS;
  }
  SECURITY_ATTRIBUTES security;
  std::memset(&security, 0, sizeof security);
  security.nLength = sizeof security;
  security.bInheritHandle = FALSE;
  OwnedHandle handle(
      ::CreateFileW(wide.c_str(), access, share_flags, &security, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return FailLast();
  const Error admitted = Admit(info, &handle);
  if (admitted != Error::kNone) return admitted;

  int flags = _O_BINARY;
  if (!info.write) flags |= _O_RDONLY;
  if (info.append) flags |= _O_APPEND;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
  if (fd < 0) return Fail(Error::kIo);
  // From here the descriptor owns the handle.
  const HANDLE raw = handle.release();
  std::FILE* file = ::_fdopen(fd, info.stream_mode);
  if (file == nullptr) {
    ::_close(fd);
    return Fail(Error::kIo);
  }
  if (info.append && !info.read) std::fseek(file, 0, SEEK_END);

  auto* rec = new OpenRecord;
  rec->stream = file;
  rec->handle = raw;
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
      if (entry.first == file || old->fd == fd || old->handle == raw) dead.push_back(entry.first);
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

Error CloseStream(std::FILE* stream) {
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

std::size_t OpenStreamCountForTesting() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.streams.size();
}

}  // namespace zeb::platform::win32
