// DOSBox-X's convention for DOS sharing modes, which the POSIX layer follows
// beside its own (posix_test_hooks.h), so that a board's DOS nodes running in
// DOSBox-X and zeb programs refuse each other's conflicting opens.
//
// DOSBox-X keeps a DOS open's sharing mode as a classic fcntl lock on one
// byte at offset 2^32 of the host file (far beyond any board file's data,
// and beyond zeb's own reserved bytes below 2^31): a read lock for a
// deny-write open (and a read-only deny-all one), a write lock for a
// deny-read or deny-all open that may write, nothing for deny-none and
// compatibility opens. Before an open it looks for another process's lock on
// the byte and refuses the open (DOS error 5) by the rules JoinDosSharing
// applies. docs/platform.md says what this can and cannot express.
#ifndef ZEB_LIB_PLATFORM_POSIX_DOSBOX_SHARE_H_
#define ZEB_LIB_PLATFORM_POSIX_DOSBOX_SHARE_H_

#include <cstdint>

#include "platform.h"
#include "ranges.h"

namespace zeb::platform::posix {

// ranges.h has the offset: the library's lock view reads the byte back.
using zeb::platform::kDosShareByte;

// Set to "off", "no" or "0" to leave the byte alone (no test, no lock), on a
// file system that cannot take a lock at 2^32 correctly (one that cuts lock
// offsets to 32 bits would put it on byte 0). Looked up at every open.
inline constexpr char kDosShareVariable[] = "ZEB_DOSBOX_SHARING";

// The lock an open holds on the byte.
enum class DosShareLock { kNone, kRead, kWrite };

// What the byte says about one open, and what the open holds there.
struct DosShare {
  bool readable = false;  // the open's access, from its fopen mode
  bool writable = false;
  int share = kShareDenyNone;  // its ShareMode, the no-inherit bit removed
  bool fd_readable = false;    // what its descriptor may do
  bool fd_writable = false;
  DosShareLock held = DosShareLock::kNone;
};

// Tests the byte for `fd`'s new open as DOSBox-X does and, when the open is
// admitted, takes the lock on it that DOSBox-X would take (when the
// descriptor allows that lock type), recording it in share->held. kBusy
// when a DOS node's open forbids this one, or took the byte in between;
// nothing is held then. kNone otherwise, also when the byte is turned off
// or the file system cannot lock at that offset (then nothing is held).
// `classic` selects classic fcntl locks instead of open-file-description
// locks, as the layer uses them. With open-file-description locks, locks on
// the byte that are themselves open-file-description locks (other zeb
// opens, whose conflicts the layer's own table decides) are not looked at,
// and an open whose lock cannot be had beside one of them is admitted
// without it (the other open's lock then speaks for both to DOS nodes).
Error JoinDosSharing(bool classic, int fd, DosShare* share);

// Takes share->held again after a close of another descriptor of the file
// dropped the process's classic locks. Sets share->held to kNone when another
// process has taken the byte meanwhile. (With classic locks all opens of a
// file in one process share one lock on the byte, of the kind taken last.)
void RetakeDosSharing(int fd, DosShare* share);

}  // namespace zeb::platform::posix

#endif  // ZEB_LIB_PLATFORM_POSIX_DOSBOX_SHARE_H_
