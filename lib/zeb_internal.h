// Library-internal helpers shared by the modules: the lock retry policy, the
// held-lock registry, the registry of streams the library opened, and path
// building without fixed buffers.
#ifndef ZEB_LIB_ZEB_INTERNAL_H_
#define ZEB_LIB_ZEB_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace zeb::detail {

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
  kFailed,     // the lock can never be had here (bad stream, no lock support)
};

// Locks [offset, offset + length) of the stream's file with the library's
// retry policy: a refusal is followed by ZebDelayRoutine(1000), 60 attempts
// at most (the wait follows the 60th too). Only contention is retried.
LockOutcome AcquireRange(std::FILE* stream, uint32_t offset, uint32_t length);

// Releases what AcquireRange took, leaving any part held by LockRecord.
void ReleaseRange(std::FILE* stream, uint32_t offset, uint32_t length);

// Ranges held across calls (DATAFILE::LockRecord). A held range is locked
// once and reused by every transfer inside it until it is dropped.
bool HoldRange(std::FILE* stream, uint32_t offset, uint32_t length);
void DropHeldRange(std::FILE* stream, uint32_t offset, uint32_t length);
bool IsHeld(std::FILE* stream, uint32_t offset, uint32_t length);
bool HasHeldRanges(std::FILE* stream);

// --- Streams the library opened -------------------------------------------

// Every stream fsopen returns is registered, with the DATAFILE that owns it
// when there is one. The platform tells us when a stream goes away (library
// close or the caller's fclose), and the entry is dropped then.
void RegisterStream(std::FILE* stream);
void SetStreamOwner(std::FILE* stream, void* owner, void (*close_owner)(void*));
bool IsStreamOwnedBy(std::FILE* stream, const void* owner);
// Closes every registered stream: owned ones through their owner (so that the
// owner ends up marked closed), the others directly. Used by the exit handler.
void CloseAllLibraryStreams();

// --- Paths ------------------------------------------------------------------

// ZebMakePathName's rule without a fixed buffer: the directory, a backslash
// unless the directory ends in one (an empty directory gets one), the name.
std::string JoinPath(const char* directory, const char* name);

// Upper-cases the letters a to z only, as DOS does with file names.
void UpperCaseAscii(char* text);

}  // namespace zeb::detail

#endif  // ZEB_LIB_ZEB_INTERNAL_H_
