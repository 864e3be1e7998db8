// Share detection, the share-aware stream calls (fsopen, fsread, fswrite)
// and the path helpers. The locks and their waits are range_locks.cc, the
// registry of the streams fsopen returns stream_registry.cc.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "range_locks.h"
#include "stream_registry.h"
#include "zebapi.h"

int16_t IsShare = 0;

namespace zeb::detail {

std::string JoinPath(const char* directory, const char* name, char separator) {
  std::string path = directory != nullptr ? directory : "";
  const bool ends = !path.empty() && (path.back() == separator || (separator == '/' && path.back() == '\\'));
  if (!ends) path.push_back(separator);
  if (name != nullptr) path += name;
  return path;
}

}  // namespace zeb::detail

using zeb::platform::Error;

int16_t ZebCheckForShareExe() {
  // The board's own file system decides, as DOS's sharing service decides
  // for the drive the board is on: a board on a network mount without lock
  // support must not be locked at all (every lock would fail), though the
  // machine's own disks lock fine. The shared files lie in node 1's MWORK;
  // where that is not there yet (or not set), node 1's and then this node's
  // main directory stand for it, and without any of them the machine's
  // temporary directory, as before the directories are known.
  zeb::platform::Platform& os = zeb::platform::Current();
  const std::string node1 = zeb::detail::FieldText(ZebNode1sMainDirectory);
  const std::string node = zeb::detail::FieldText(ZebNodesMainDirectory);
  const std::string candidates[] = {node1.empty() ? std::string() : zeb::detail::JoinPath(node1.c_str(), "MWORK"),
                                    node1, node};
  bool works = false;
  bool probed = false;
  for (const std::string& directory : candidates) {
    if (directory.empty()) continue;
    if (os.ShareInstalledIn(directory.c_str(), &works) == Error::kNone) {
      probed = true;
      break;
    }
  }
  if (!probed) works = os.ShareInstalled();
  IsShare = works ? 1 : 0;
  return IsShare;
}

char* ZebMakePathName(char* buffer, const char* directory, const char* name) {
  const std::string path = zeb::detail::JoinPath(directory, name);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return buffer;
}

int16_t ZebFileExist(const char* path) {
  if (path == nullptr) return 0;
  return zeb::platform::Current().Exists(path) ? 1 : 0;
}

int16_t ZebSameFile(const char* path_a, const char* path_b) {
  if (path_a == nullptr || path_b == nullptr) return 0;
  return zeb::platform::Current().SameFile(path_a, path_b) ? 1 : 0;
}

bool ZebDriveHint(const char* path, char* buffer, std::size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  const char letter = zeb::platform::UnmappedDrive(path);
  if (letter == 0) return false;
  const std::string variable = zeb::platform::DriveVariable(letter);
  std::string text;
  if (variable.empty()) {
    text = std::string("this machine has no drive ") + letter + ":";
  } else {
    text = std::string("drive ") + letter + ": is not mapped to a directory of this machine: set " + variable +
           " to the directory that stands for " + letter + ":";
    // Windows builds under Wine see the host's root as drive Z:, and the
    // paths they write into a board's files begin with it.
    text += letter == 'Z'
                ? " (paths on Z: come from a Windows build run under Wine, whose Z: is the root: " + variable + "=/)"
                : " (for instance " + variable + "=/srv/dos)";
  }
  if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", text.c_str());
  return true;
}

std::FILE* fsopen(const char* path, const char* mode, int share) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  zeb::platform::Platform& os = zeb::platform::Current();
  std::FILE* stream = nullptr;
  Error error = Error::kNone;
  int saved_errno = 0;
  // One attempt; true when it settled the open: the stream, or a failure
  // that waiting cannot change: a missing file or directory, an existing
  // file under "x", a request that is malformed, and an access that the
  // file's permissions, a read-only file system or a directory in the
  // file's place refuse (kAccess: another open's refusal is kBusy).
  auto attempt = [&] {
    error = os.Open(path, mode, share, &stream);
    saved_errno = errno;
    return (error == Error::kNone && stream != nullptr) || error == Error::kNotFound || error == Error::kExists ||
           error == Error::kInvalid || error == Error::kAccess;
  };
  zeb::detail::WaitBudget wait;
  bool settled = attempt();
  for (int refused = 1; !settled && refused <= zeb::detail::kRetryAttempts; ++refused) {
    const zeb::detail::OpenWait waited = zeb::detail::WaitAfterOpenRefusal(&wait, path, attempt);
    if (waited == zeb::detail::OpenWait::kSettled) {
      settled = true;
    } else if (waited == zeb::detail::OpenWait::kLimit || refused == zeb::detail::kRetryAttempts) {
      break;
    } else {
      settled = attempt();
    }
  }
  if (settled && error == Error::kNone && stream != nullptr) {
    zeb::detail::RegisterStream(stream, path);
    if (wait.refused > 0) zeb::detail::NoteWaitEnd(false);
    return stream;
  }
  if (!settled) zeb::detail::NoteWaitEnd(true);
  errno = saved_errno;
  return nullptr;
}

namespace {

// The lock of a stream-position transfer: at the stream's position, over
// size * count bytes (a 32-bit product, as the board's programs compute
// it). Held for the one call; a lock that sticks stays with the caller's
// stream.
uint32_t Position(std::FILE* stream, bool* ok) {
  const long position = std::ftell(stream);
  *ok = position >= 0;
  return static_cast<uint32_t>(position);
}

}  // namespace

unsigned fsread(void* buffer, unsigned size, unsigned count, std::FILE* stream) {
  if (stream == nullptr) return 0;
  const uint32_t length = static_cast<uint32_t>(size) * static_cast<uint32_t>(count);
  bool positioned = true;
  const uint32_t offset = IsShare != 0 && length != 0 ? Position(stream, &positioned) : 0;
  if (!positioned) return 0;
  const zeb::detail::RangeHold lock(stream, offset, length, zeb::detail::Wait::Minute(), 0,
                                    zeb::detail::StuckLock::kKeep);
  if (!lock.ok()) return 0;
  Error error = Error::kNone;
  return static_cast<unsigned>(zeb::platform::Current().Read(buffer, size, count, stream, &error));
}

unsigned fswrite(const void* buffer, unsigned size, unsigned count, std::FILE* stream) {
  if (stream == nullptr) return 0;
  const uint32_t length = static_cast<uint32_t>(size) * static_cast<uint32_t>(count);
  bool positioned = true;
  const uint32_t offset = IsShare != 0 && length != 0 ? Position(stream, &positioned) : 0;
  if (!positioned) return 0;
  zeb::detail::RangeHold lock(stream, offset, length, zeb::detail::Wait::Minute(), 0, zeb::detail::StuckLock::kKeep);
  if (!lock.ok()) return 0;
  zeb::platform::Platform& os = zeb::platform::Current();
  Error error = Error::kNone;
  std::size_t items = os.Write(buffer, size, count, stream, &error);
  // The bytes must be in the file before another node may lock them; if
  // they cannot get there, the write did not happen.
  if (lock.locked() && os.Flush(stream) != Error::kNone) items = 0;
  return static_cast<unsigned>(items);
}
