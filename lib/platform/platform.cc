// What both platform layers share and no OS header is needed for: the one
// map from errno values to error categories, each category's errno, name
// and text, absolute host paths, the stream-gone hook, the choice between
// the OS layer (Native, defined by each layer) and a wrapper a test has
// installed, and the interface's calls that a layer may leave to the
// primitives (locked transfers, waits), which is how a wrapper sees them.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform.h"

namespace zeb::platform {
namespace {

std::atomic<StreamGoneHook> g_stream_gone_hook{nullptr};

// Each category's errno, name and text, in one table.
struct Category {
  Error error;
  int errno_value;
  const char* name;
  const char* text;
};

constexpr Category kCategories[] = {
    {Error::kNone, 0, "kNone", "no error"},
    {Error::kBusy, EACCES, "kBusy", "in use by another program"},
    {Error::kNotFound, ENOENT, "kNotFound", "no such file or directory"},
    {Error::kExists, EEXIST, "kExists", "a file of that name exists"},
    {Error::kAccess, EACCES, "kAccess", "permission denied"},
    {Error::kNoSpace, ENOSPC, "kNoSpace", "no space left on the disk"},
    {Error::kTooLarge, EFBIG, "kTooLarge", "file too large"},
    {Error::kInvalid, EINVAL, "kInvalid", "invalid path or request"},
    {Error::kIo, EIO, "kIo", "input/output error"},
#ifdef EBADFD  // not in the Windows C runtime's errno.h
    {Error::kLockLost, EBADFD, "kLockLost", "the file system dropped the file's locks"},
#else
    {Error::kLockLost, EIO, "kLockLost", "the file system dropped the file's locks"},
#endif
    {Error::kUnsupported, ENOSYS, "kUnsupported", "not available on this system"},
    {Error::kReplaced, ENOENT, "kReplaced", "the file was removed or replaced since it was opened"},
};

// A value outside the enumeration (a cast, a corrupted variable).
constexpr Category kUnknown = {Error::kIo, EIO, "?", "unknown error"};

const Category& CategoryOf(Error error) {
  for (const Category& category : kCategories) {
    if (category.error == error) return category;
  }
  return kUnknown;
}

}  // namespace

int ErrnoFor(Error error) { return CategoryOf(error).errno_value; }

const char* ErrorName(Error error) { return CategoryOf(error).name; }

const char* ErrorText(Error error) { return CategoryOf(error).text; }

Error ErrorFromErrno(int error, bool lock_call) {
  switch (error) {
    case 0:
      return Error::kNone;
    case EAGAIN:
      return lock_call ? Error::kBusy : Error::kIo;
    case EACCES:
      return lock_call ? Error::kBusy : Error::kAccess;
    case EPERM:
    case EROFS:
    case EISDIR:
#ifdef ETXTBSY
    case ETXTBSY:  // a program being run may not be opened for writing
#endif
      return Error::kAccess;
    case ENOENT:
    case ENOTDIR:
      return Error::kNotFound;
    case EEXIST:
      return Error::kExists;
    case ENOSPC:
#ifdef EDQUOT  // not in the Windows C runtime's errno.h
    case EDQUOT:
#endif
      return Error::kNoSpace;
    case EFBIG:
    case EOVERFLOW:
      return Error::kTooLarge;
    case EINVAL:
    case EBADF:
    case ENAMETOOLONG:
    case ELOOP:
      return Error::kInvalid;
      // A network file system says the open's locks are gone, or may be
      // (IsLockLossErrno in posix_layer.h says what each means).
#ifdef EBADFD
    case EBADFD:
#endif
#ifdef ENOTCONN
    case ENOTCONN:
#endif
#ifdef ESTALE
    case ESTALE:
#endif
      return Error::kLockLost;
    default:
      return Error::kIo;
  }
}

bool AbsoluteHostPath(const std::string& path, std::string* absolute) {
  std::error_code ec;
  const std::filesystem::path made = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return false;
  *absolute = made.lexically_normal().string();
  return true;
}

// --- What the primitives give, for a layer without a shorter way ----------

Error Platform::LockForRead(std::FILE* stream, uint32_t offset, uint32_t length) {
  return Lock(stream, offset, length);
}

Error Platform::WaitForLock(std::FILE* stream, uint32_t offset, uint32_t length, LockKind kind, unsigned milliseconds) {
  Sleep(milliseconds);
  return kind == LockKind::kRead ? LockForRead(stream, offset, length) : Lock(stream, offset, length);
}

namespace {

// The lock of a locked transfer, and its unlock (tried twice; an open whose
// locks are gone has nothing left to let go of).
Error TakeTransferLock(Platform& os, std::FILE* stream, uint64_t offset, std::size_t length, TransferLock lock) {
  if (lock == TransferLock::kNone) return Error::kNone;
  const auto start = static_cast<uint32_t>(offset);
  const auto bytes = static_cast<uint32_t>(length);
  return lock == TransferLock::kRead ? os.LockForRead(stream, start, bytes) : os.Lock(stream, start, bytes);
}

Error LetGoOfTransferLock(Platform& os, std::FILE* stream, uint64_t offset, std::size_t length, TransferLock lock) {
  if (lock == TransferLock::kNone) return Error::kNone;
  Error error = Error::kNone;
  for (int attempt = 0; attempt < 2; ++attempt) {
    error = os.Unlock(stream, static_cast<uint32_t>(offset), static_cast<uint32_t>(length));
    if (error == Error::kNone || error == Error::kLockLost) break;
  }
  return error;
}

}  // namespace

Error Platform::ReadLocked(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done,
                           TransferLock lock, Error* locked, Error* unlock) {
  if (done != nullptr) *done = 0;
  *unlock = Error::kNone;
  *locked = TakeTransferLock(*this, stream, offset, length, lock);
  if (*locked != Error::kNone) return *locked;
  const Error moved = ReadAt(stream, offset, buffer, length, done);
  *unlock = LetGoOfTransferLock(*this, stream, offset, length, lock);
  return moved;
}

Error Platform::WriteLocked(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                            std::size_t* done, TransferLock lock, bool check_name, Error* locked, Error* unlock) {
  if (done != nullptr) *done = 0;
  *unlock = Error::kNone;
  *locked = TakeTransferLock(*this, stream, offset, length, lock);
  if (*locked != Error::kNone) return *locked;
  Error moved = check_name ? StillNamed(stream) : Error::kNone;
  if (moved == Error::kNone) moved = WriteAt(stream, offset, buffer, length, done);
  *unlock = LetGoOfTransferLock(*this, stream, offset, length, lock);
  return moved;
}

void SetStreamGoneHook(StreamGoneHook hook) { g_stream_gone_hook.store(hook); }

StreamGoneHook GetStreamGoneHook() { return g_stream_gone_hook.load(); }

namespace installed {
std::atomic<Platform*> g_platform{nullptr};
}  // namespace installed

Platform* Install(Platform* platform) {
  if (platform == &Native()) platform = nullptr;
  Platform* previous = installed::g_platform.exchange(platform);
  return previous != nullptr ? previous : &Native();
}

}  // namespace zeb::platform
