// ZebCheckMount: the platform's reading of the mount table, in the fixed
// fields of the public interface.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "platform/platform.h"
#include "zebapi.h"

namespace {

// The cut leaves at least one byte for the zero fill, so the field always ends in a NUL: a 10-byte
// text in an 8-byte field keeps 7.
template <std::size_t N>
void StoreCut(char (&field)[N], const std::string& text) {
  const std::size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, N - length);
}

}  // namespace

// The result counts the warnings found, not those stored, so it can exceed `count`; -1 means
// failure.
int16_t ZebCheckMount(const char* directory, ZebMountWarning* warnings, int16_t count) {
  if (directory == nullptr) return -1;
  std::vector<zeb::platform::MountWarning> found;
  if (zeb::platform::Current().CheckMount(directory, &found) != zeb::platform::Error::kNone) return -1;
  // A negative count must not reach the cast, which would make it a huge room.
  const std::size_t room = warnings == nullptr || count < 0 ? 0 : static_cast<std::size_t>(count);
  for (std::size_t i = 0; i < found.size() && i < room; ++i) {
    StoreCut(warnings[i].MountPoint, found[i].mount_point);
    StoreCut(warnings[i].FileSystem, found[i].file_system);
    StoreCut(warnings[i].Option, found[i].option);
    StoreCut(warnings[i].Text, found[i].text);
  }
  // Capped at 32767, so a large count cannot turn negative and pass for a failure.
  return static_cast<int16_t>(std::min<std::size_t>(found.size(), INT16_MAX));
}
