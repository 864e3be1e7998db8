// What both platform layers share and no OS header is needed for: the one
// map from errno values to error categories, each category's errno, name
// and text, absolute host paths, the stream-gone hook, and the choice
// between the OS layer (Native, defined by each layer) and a wrapper a test
// has installed.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform.h"

namespace zeb::platform {
namespace {

std::atomic<StreamGoneHook> g_stream_gone_hook{nullptr};
std::atomic<Platform*> g_current{nullptr};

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

void SetStreamGoneHook(StreamGoneHook hook) { g_stream_gone_hook.store(hook); }

StreamGoneHook GetStreamGoneHook() { return g_stream_gone_hook.load(); }

Platform& Current() {
  Platform* installed = g_current.load();
  return installed != nullptr ? *installed : Native();
}

Platform* Install(Platform* platform) {
  if (platform == &Native()) platform = nullptr;
  Platform* previous = g_current.exchange(platform);
  return previous != nullptr ? previous : &Native();
}

}  // namespace zeb::platform
