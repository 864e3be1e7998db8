// What the mount table tells about the file system a board lies on: the
// mount's type and options, and for GlusterFS the client's own settings,
// checked against the ones known to lose updates when several machines
// share the board (docs/deployment.md has the measurements behind them).
#ifndef ZEB_LIB_PLATFORM_POSIX_MOUNTS_H_
#define ZEB_LIB_PLATFORM_POSIX_MOUNTS_H_

#include <functional>
#include <string>
#include <vector>

#include "platform.h"

namespace zeb::platform::posix {

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::string mount_point;           // unescaped (\040 is a space, ...)
  std::string file_system;           // "ext4", "nfs4", "fuse.glusterfs", ...
  std::string source;                // "server:/export", "host:volume", ...
  std::vector<std::string> options;  // the mount's options, then the super block's
};

// The entries of a mountinfo text, in its order; lines that do not parse
// are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// The entry that holds the absolute, symlink-free host path `path`: the
// longest mount point that is `path` or one of its parents, the last one
// listed when a point is mounted over. Null when none is (a text without
// "/").
const MountEntry* MountOf(const std::vector<MountEntry>& mounts, const std::string& path);

// Reads a whole file into *contents; false when it cannot.
using FileReader = std::function<bool(const std::string& path, std::string* contents)>;

// The settings of `mount` known to lose updates. GlusterFS clients are
// asked through their virtual .meta directory, read with `read`.
std::vector<MountWarning> MountHazards(const MountEntry& mount, const FileReader& read);

// Platform::CheckMount: `path` resolved as Open resolves it, then the
// hazards of its mount in /proc/self/mountinfo (none when that cannot be
// read).
Error CheckMountOfPath(const char* path, std::vector<MountWarning>* warnings);

}  // namespace zeb::platform::posix

#endif  // ZEB_LIB_PLATFORM_POSIX_MOUNTS_H_
