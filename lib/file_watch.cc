// Watching the board's files and private files (zebapi.h), over the
// platform layer's watch.h.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/watch.h"
#include "zebapi.h"

namespace {

// Copies at most size - 1 bytes and ends them with a NUL, so a long text is cut: a size of 8 keeps
// 7 bytes. A null message or a size of 0 means the caller wants no text.
void Say(const std::string& text, char* message, std::size_t size) {
  if (message == nullptr || size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

int16_t Code(zeb::platform::PrivateFile result) {
  using zeb::platform::PrivateFile;
  switch (result) {
    case PrivateFile::kDone:
      return kZebPrivateDone;
    case PrivateFile::kMissing:
      return kZebPrivateMissing;
    case PrivateFile::kExposed:
      return kZebPrivateExposed;
    case PrivateFile::kExists:
      return kZebPrivateExists;
    // Leaves the switch for the return below, which also catches a value outside the enumerators.
    case PrivateFile::kFailed:
      break;
  }
  return kZebPrivateFailed;
}

}  // namespace

// The handle callers hold. It owns the platform's watch, so deleting the handle destroys the watch
// with it.
struct ZebFileWatch {
  std::unique_ptr<zeb::platform::Watch> watch;
};

void ZebStampFile(const char* path, ZebFileStamp* stamp) {
  if (stamp == nullptr) return;
  const zeb::platform::Stamp s = zeb::platform::StampOf(path);
  *stamp = ZebFileStamp();
  // A file that does not exist keeps the default stamp, whatever the other fields of s hold.
  if (!s.exists) return;
  stamp->Exists = 1;
  stamp->Size = s.size;
  stamp->Modified = s.modified_ns;
  stamp->Changed = s.changed_ns;
  stamp->Identity = s.identity;
}

ZebFileWatch* ZebWatchFiles(const char* const* paths, int32_t count, char* message, std::size_t size) {
  std::vector<std::string> list;
  // Null entries are dropped and later ones move up: {a, null, b} becomes a list of two with b at
  // index 1. A null array gives an empty list.
  for (int32_t i = 0; paths != nullptr && i < count; ++i) {
    if (paths[i] != nullptr) list.emplace_back(paths[i]);
  }
  std::string why;
  std::unique_ptr<zeb::platform::Watch> watch = zeb::platform::WatchFiles(list, &why);
  // Copied before the null test, so the caller gets the text whether or not a watch came back.
  Say(why, message, size);
  if (watch == nullptr) return nullptr;
  return new ZebFileWatch{std::move(watch)};
}

int16_t ZebWaitForChange(ZebFileWatch* watch, int32_t timeout_ms, uint32_t* which) {
  // Cleared first, so that a null watch also leaves a defined value.
  if (which != nullptr) *which = 0;
  if (watch == nullptr) return kZebWatchFailed;
  switch (watch->watch->Wait(timeout_ms, which)) {
    case 0:
      return kZebWatchTimedOut;
    case 1:
      return kZebWatchChanged;
    case 2:
      return kZebWatchWoken;
    default:
      return kZebWatchFailed;
  }
}

void ZebWakeWatch(ZebFileWatch* watch) {
  if (watch != nullptr) watch->watch->Wake();
}

void ZebEndWatch(ZebFileWatch* watch) { delete watch; }

int16_t ZebLockTableStamp(const uint64_t* identities, int32_t count, uint64_t* stamp) {
  uint64_t value = 0;
  std::vector<uint64_t> wanted;
  if (identities != nullptr && count > 0) wanted.assign(identities, identities + count);
  // On failure *stamp keeps its old value; only a return of 1 means it was written.
  if (stamp == nullptr || !zeb::platform::LockTableStamp(wanted, &value)) return 0;
  *stamp = value;
  return 1;
}

int16_t ZebReadPrivateFile(const char* path, char* buffer, std::size_t size, char* message,
                           std::size_t message_size) {
  // Emptied before anything can fail, so on every result but kZebPrivateDone the buffer reads as
  // an empty string.
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (path == nullptr || buffer == nullptr || size == 0) {
    Say("no file or no room to read it into", message, message_size);
    return kZebPrivateFailed;
  }
  std::string contents;
  std::string why;
  // The limit of size - 1 reserves the byte for the NUL: with a buffer of 100, 99 bytes of
  // contents put it at index 99. The unchecked copy below relies on this limit.
  const int16_t result = Code(zeb::platform::ReadPrivateFile(path, size - 1, &contents, &why));
  if (result == kZebPrivateDone) {
    std::memcpy(buffer, contents.data(), contents.size());
    buffer[contents.size()] = '\0';
  }
  Say(why, message, message_size);
  return result;
}

int16_t ZebCreatePrivateFile(const char* path, const char* text, char* message, std::size_t message_size) {
  if (path == nullptr) {
    Say("no file given", message, message_size);
    return kZebPrivateFailed;
  }
  std::string why;
  // A null text is passed on as an empty one.
  const int16_t result = Code(zeb::platform::CreatePrivateFile(path, text == nullptr ? "" : text, &why));
  Say(why, message, message_size);
  return result;
}
