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

}  // namespace

int ErrnoFor(Error error) {
  switch (error) {
    case Error::kNone: return 0;
    case Error::kBusy: return EACCES;
    case Error::kNotFound: return ENOENT;
    case Error::kExists: return EEXIST;
    case Error::kAccess: return EACCES;
    case Error::kNoSpace: return ENOSPC;
    case Error::kTooLarge: return EFBIG;
    case Error::kInvalid: return EINVAL;
    case Error::kIo: return EIO;
  }
  return EIO;
}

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
    default:
      return Error::kIo;
  }
}

const char* ErrorName(Error error) {
  switch (error) {
    case Error::kNone: return "kNone";
    case Error::kBusy: return "kBusy";
    case Error::kNotFound: return "kNotFound";
    case Error::kExists: return "kExists";
    case Error::kAccess: return "kAccess";
    case Error::kNoSpace: return "kNoSpace";
    case Error::kTooLarge: return "kTooLarge";
    case Error::kInvalid: return "kInvalid";
    case Error::kIo: return "kIo";
  }
  return "?";
}

const char* ErrorText(Error error) {
  switch (error) {
    case Error::kNone: return "no error";
    case Error::kBusy: return "in use by another program";
    case Error::kNotFound: return "no such file or directory";
    case Error::kExists: return "a file of that name exists";
    case Error::kAccess: return "permission denied";
    case Error::kNoSpace: return "no space left on the disk";
    case Error::kTooLarge: return "file too large";
    case Error::kInvalid: return "invalid path or request";
    case Error::kIo: return "input/output error";
  }
  return "unknown error";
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
