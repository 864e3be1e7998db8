// What a long-running program beside the board needs from the OS besides
// record files: telling a change of a file without reading it (its stamp),
// being woken when the system sees one of a few files change, and a small
// secret file that only its owner may read. One implementation per OS
// (posix_watch.cc, win32_watch.cc); lib/file_watch.cc puts them behind the
// public header.
#ifndef ZEB_LIB_PLATFORM_WATCH_H_
#define ZEB_LIB_PLATFORM_WATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zeb::platform {

// A file as its directory entry describes it. Two stamps of the same file
// differ once it has been written (size or modification time), replaced
// (identity) or had its status changed (POSIX ctime). Times are the
// system's own, in nanoseconds; their resolution is the file system's.
struct Stamp {
  bool exists = false;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  uint64_t identity = 0;  // device and inode (POSIX), volume and file index (Windows); 0 unknown
};

// The stamp of `path`, a DOS or host path mapped as every open maps it.
// A missing file, or one that cannot be looked at, gives exists false.
Stamp StampOf(const char* path);

// Wakes a waiting thread when the system reports a change to one of the
// files it watches (POSIX: inotify on their directories; Windows: change
// notifications of their directories, which do not say which file).
class Watch {
 public:
  virtual ~Watch() = default;
  // Waits up to timeout_ms (negative: without end). 1: one of the files may
  // have changed (also when the system lost track of events), with *which
  // (when not null) holding bit i for each file i of WatchFiles' list that
  // may have (every bit where the system does not say which); 2: Wake was
  // called; 0: nothing in time; -1: the watch failed (poll instead).
  virtual int Wait(int timeout_ms, uint32_t* which) = 0;
  // Makes one Wait (running now or the next one) return 2; any thread.
  virtual void Wake() = 0;
};

// A watch on the files (the first 32 are told apart in Wait's *which);
// null, with *message saying why, when the system cannot watch any of their
// directories. A file that does not exist yet is watched for its creation.
std::unique_ptr<Watch> WatchFiles(const std::vector<std::string>& paths, std::string* message);

// A fingerprint of the system's table of byte-range locks (Linux: of
// /proc/locks) on the files of `identities` (Stamp::identity; empty: on
// every file), which stays the same while no lock on them is taken or
// released; false where there is no table to read (Windows) or it cannot
// be read.
bool LockTableStamp(const std::vector<uint64_t>& identities, uint64_t* stamp);

// Results of ReadPrivateFile and CreatePrivateFile.
enum class PrivateFile {
  kDone,
  kMissing,  // no such file (ReadPrivateFile)
  kExposed,  // it is not a regular file, or someone besides its owner may use it,
             // or it belongs to a user other than this process's (or root)
  kExists,   // CreatePrivateFile: there is a file (or a link) of that name
  kFailed,   // anything else: *message says what
};

// Reads the host file at `path` (not a DOS path: no drive letters mapped, no
// case-blind lookup; a symbolic link is not followed) into *contents when
// it is a regular file of at most max_size bytes that only its owner may
// read or write (POSIX: no permission bits for group or others; Windows:
// the file system's access lists are not looked at) and whose owner is this
// process's user or root. *message says why not, naming the file.
PrivateFile ReadPrivateFile(const std::string& path, std::size_t max_size, std::string* contents,
                            std::string* message);

// Creates the host file at `path` with `contents`, readable and writable by
// its owner only (POSIX mode 0600), failing rather than touching an
// existing file or following a link. A file left half written by a failed
// write is removed again.
PrivateFile CreatePrivateFile(const std::string& path, const std::string& contents, std::string* message);

}  // namespace zeb::platform

#endif  // ZEB_LIB_PLATFORM_WATCH_H_
