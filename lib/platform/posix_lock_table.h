// The kernel's table of byte-range locks, as Linux shows it in /proc/locks,
// and the processes behind each lock: the pid that /proc/locks gives for a
// classic lock, and for an open-file-description lock (whose line has no
// pid) every process whose descriptor table holds that open, found through
// the "lock:" lines of /proc/PID/fdinfo.
#ifndef ZEB_LIB_PLATFORM_POSIX_LOCK_TABLE_H_
#define ZEB_LIB_PLATFORM_POSIX_LOCK_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace zeb::platform::posix {

// One held byte-range lock, as a line of /proc/locks (or a "lock:" line of
// fdinfo) gives it.
struct ProcLock {
  bool ofd = false;    // OFDLCK; false: POSIX, a classic lock
  bool write = false;  // WRITE; false: READ
  long pid = 0;        // the owner of a classic lock; -1 on OFDLCK lines
  unsigned major = 0;  // the file's device, as the kernel numbers it
  unsigned minor = 0;
  uint64_t inode = 0;
  uint64_t start = 0;
  uint64_t end = 0;  // one past the last byte; kLockToEnd for EOF

  bool SameLock(const ProcLock& other) const {
    return ofd == other.ofd && write == other.write && major == other.major && minor == other.minor &&
           inode == other.inode && start == other.start && end == other.end;
  }
};

// The byte-range locks of a /proc/locks text, in its order. Only POSIX and
// OFDLCK lines count: flock locks, leases and delegations cover no range,
// and a line marked "->" is a request blocked behind the lock above it,
// which holds nothing yet. Lines that do not parse are skipped.
std::vector<ProcLock> ParseProcLocks(const std::string& text);

// The same for the "lock:" lines of a /proc/PID/fdinfo/FD text: the locks
// of the open behind that descriptor (an OFD lock appears in the fdinfo of
// every descriptor of that open, in every process that has one; a classic
// lock only in that of its own process).
std::vector<ProcLock> ParseFdinfoLocks(const std::string& text);

// The state letter of a /proc/PID/stat text (the field after the program's
// name in parentheses, which may itself hold ") "); '?' when it has none.
char ParseStatState(const std::string& text);

// Platform::ReadLockTable on Linux.
Error ReadLockTableOf(const std::vector<std::string>& paths, const std::vector<uint64_t>& inodes,
                      std::vector<TableLock>* locks, std::vector<int64_t>* sizes);

}  // namespace zeb::platform::posix

#endif  // ZEB_LIB_PLATFORM_POSIX_LOCK_TABLE_H_
