// What the library's modules share inside: the lock retry policy, the
// held-lock registry, the registry of streams the library opened, and path
// building without fixed buffers (under the node directories too).
#ifndef ZEB_LIB_INTERNAL_H_
#define ZEB_LIB_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace zeb::detail {

struct DataFileRef;  // zebapi.h

// Attempts of every refused open or lock, and the wait after each.
constexpr int kRetryAttempts = 60;
constexpr unsigned kRetryDelayMs = 1000;

// The longest path the board's programs handle (DOS's 80 characters).
constexpr std::size_t kMaxPath = 80;

// --- Locking ---------------------------------------------------------------

enum class LockOutcome {
  kLocked,     // this call took a lock; ReleaseRange it afterwards
  kNotNeeded,  // IsShare 0, an empty range, or a range held by LockRecord
  kRefused,    // another open held an overlapping range for all 60 attempts
  kFailed,     // the lock can never be had here (bad stream, no lock support,
               // an open whose locks the file system has dropped: LocksLost)
};

// Locks [offset, offset + length) of the stream's file with the library's
// retry policy: a refusal is followed by ZebDelayRoutine(1000), 60 attempts
// at most (the wait follows the 60th too). Only contention is retried.
LockOutcome AcquireRange(std::FILE* stream, uint32_t offset, uint32_t length);

// What a release may do about a lock that the OS would not let go of.
enum class StuckLock {
  // The stream is a pointer the caller handed in (fsread, the text
  // streams): it must stay valid, so it is never reopened here.
  kKeep,
  // The stream is reached through its DATAFILE object (record transfers,
  // UnlockRecord, the index's holds), which may give it a fresh open.
  kReopen,
};

// Releases what AcquireRange took, leaving any part held by LockRecord.
// An unlock that the OS refuses is tried once more. A lock that stays after
// that ("stuck") would last as long as the open. With kReopen, when the
// stream belongs to a DATAFILE object and holds no range across calls (no
// LockRecord, no index hold), the object gets a fresh open of its file in
// the stream's place and the old stream is closed, because the OS drops
// every lock of an open with it: this also clears a lock that stuck at an
// earlier release on the stream. The object's File is then a new stream.
// Otherwise (held ranges, or a file that cannot be opened at that moment) a
// stuck lock is remembered and cleared that way at the object's next kReopen
// release; on a stream of no DATAFILE it lasts until the stream is closed.
// True when nothing of the range is left locked.
bool ReleaseRange(std::FILE* stream, uint32_t offset, uint32_t length, StuckLock on_stuck = StuckLock::kKeep);

// Ranges held across calls (DATAFILE::LockRecord). A held range is locked
// once and reused by every transfer inside it until it is dropped.
// DropHeldRange releases as ReleaseRange does (true as well when the range
// was not held).
bool HoldRange(std::FILE* stream, uint32_t offset, uint32_t length);
bool DropHeldRange(std::FILE* stream, uint32_t offset, uint32_t length, StuckLock on_stuck = StuckLock::kKeep);
bool IsHeld(std::FILE* stream, uint32_t offset, uint32_t length);
bool HasHeldRanges(std::FILE* stream);

// An open whose file system reported that it lost its locks
// (platform::Error::kLockLost): its held ranges are held no more, though
// they stay registered until their holders drop them, so that transfers
// inside them keep failing rather than run unlocked. No lock is taken on it
// again (AcquireRange gives kFailed, HoldRange false) and its releases count
// as stuck, so a DATAFILE object gets a fresh open once nothing is held on
// it (see ReleaseRange). NoteLockLoss marks the stream when the error comes
// from a call the registry did not make itself.
void NoteLockLoss(std::FILE* stream);
bool LocksLost(std::FILE* stream);

// --- Streams the library opened -------------------------------------------

// Every stream fsopen returns is registered, with the DATAFILE that owns it
// when there is one. The platform tells us when a stream goes away (library
// close or the caller's fclose), and the entry is dropped then.
void RegisterStream(std::FILE* stream);
void SetStreamOwner(std::FILE* stream, void* owner, void (*close_owner)(void*));
// The same for a DATAFILE object's stream, keeping what it takes to reopen
// the object (a release whose lock stuck does that).
void SetStreamDataFile(std::FILE* stream, const DataFileRef& ref);
bool IsStreamOwnedBy(std::FILE* stream, const void* owner);

// The least length, in bytes, that a stream's file is known to have: 0 until
// set. Record files do not shrink under the library (a write that it takes
// back only returns a file to a length it had), so a record that ends within
// it is overwritten in place, and only a write past it must measure the file.
uint32_t KnownLength(std::FILE* stream);
void SetKnownLength(std::FILE* stream, uint32_t length);
// Closes every registered stream: owned ones through their owner (so that the
// owner ends up marked closed), the others directly. Used by the exit handler.
void CloseAllLibraryStreams();

// --- Paths ------------------------------------------------------------------

// ZebMakePathName's rule without a fixed buffer: the directory, a backslash
// unless the directory ends in one (an empty directory gets one), the name.
std::string JoinPath(const char* directory, const char* name);

// A directory global (ZebNodesMainDirectory, ZebNode1sMainDirectory) as
// text: it may have been filled to its last byte without a NUL.
std::string Directory(const char (&directory)[81]);

// JoinPath of this node's (UnderNode) or node 1's (UnderNode1) main
// directory and `name`, a path relative to it such as "MWORK\\USERS.DAT".
std::string UnderNode(const char* name);
std::string UnderNode1(const char* name);

}  // namespace zeb::detail

#endif  // ZEB_LIB_INTERNAL_H_
