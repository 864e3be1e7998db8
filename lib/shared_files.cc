// Share detection, the share-aware open, locked record transfers and the
// path helpers; the lock retry policy and the registries behind them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal.h"
#include "zebapi.h"

namespace {

void SleepThroughPlatform(unsigned milliseconds) { zeb::platform::Current().Sleep(milliseconds); }

}  // namespace

int16_t IsShare = 0;
void (*ZebDelayRoutine)(unsigned milliseconds) = &SleepThroughPlatform;
int32_t ZebWaitLimit = 0;
int32_t ZebWaitBursts = 0;
ZebWait ZebLastWait = {};

namespace zeb::detail {
namespace {

using platform::Error;

struct HeldRange {
  std::FILE* stream;
  uint32_t offset;
  uint32_t length;
  uint64_t end() const { return uint64_t{offset} + length; }
};

struct StreamOwner {
  void* owner = nullptr;
  void (*close_owner)(void*) = nullptr;
  // Set for a DATAFILE object's stream: what DataFileOpen needs to reopen it.
  bool has_file = false;
  bool read_only = false;  // opened "rb" under ZebReadOnly, and reopened so
  zeb::detail::DataFileRef file{};
  std::string path;           // as fsopen was given it, for ZebLastWait
  uint32_t known_length = 0;  // KnownLength
  bool stuck_lock = false;    // an unlock failed twice; the lock lasts with the open
  bool locks_lost = false;    // LocksLost
};

// Heap singletons that are never destroyed: DATAFILE objects close their
// streams from static destructors, and stdio flushes (and so closes through
// the platform) after all static destruction; both must still find these.
std::vector<HeldRange>& Held() {
  static auto* held = new std::vector<HeldRange>();
  return *held;
}

std::unordered_map<std::FILE*, StreamOwner>& Streams() {
  static auto* streams = new std::unordered_map<std::FILE*, StreamOwner>();
  return *streams;
}

void ForgetStream(std::FILE* stream) {
  StreamOwner owner;
  auto it = Streams().find(stream);
  if (it != Streams().end()) {
    owner = it->second;
    Streams().erase(it);
  }
  auto& held = Held();
  held.erase(std::remove_if(held.begin(), held.end(), [stream](const HeldRange& h) { return h.stream == stream; }),
             held.end());
  // A caller's own fclose of an object's stream: the object must not keep the
  // dead pointer, because the next fopen may get the same address for
  // another file. Its Close finds the stream no longer registered and only
  // marks it closed (the library's own closes have marked it already).
  if (owner.close_owner != nullptr) owner.close_owner(owner.owner);
}

void EnsureHookInstalled() {
  static bool installed = false;
  if (!installed) {
    platform::SetStreamGoneHook(&ForgetStream);
    installed = true;
  }
}

}  // namespace

// The record size of RecordSizeScope; 0 outside every scope.
uint32_t g_record_size = 0;

RecordSizeScope::RecordSizeScope(uint32_t record_size) : previous_(g_record_size) { g_record_size = record_size; }
RecordSizeScope::~RecordSizeScope() { g_record_size = previous_; }

bool WaitLimitReached(const WaitBudget& budget) { return ZebWaitLimit > 0 && budget.refused >= ZebWaitLimit; }

namespace {

void NoteRefusal(std::FILE* stream, const char* path, uint32_t offset, uint32_t length, int32_t refused) {
  const char* file = path != nullptr ? path : "";
  if (path == nullptr && stream != nullptr) {
    auto it = Streams().find(stream);
    if (it != Streams().end()) file = it->second.path.c_str();
  }
  ZebWait& wait = ZebLastWait;
  std::snprintf(wait.Path, sizeof wait.Path, "%s", file);
  // A record's own lock: exactly its bytes, where its file's records lie.
  const bool one_record = g_record_size != 0 && length == g_record_size && offset % g_record_size == 0;
  wait.Record = one_record ? static_cast<int32_t>(offset / g_record_size) + 1 : 0;
  wait.Offset = offset;
  wait.Length = length;
  wait.Attempts = refused;
  wait.GaveUp = 0;
}

}  // namespace

namespace {

// ZebWaitBursts as the parts of one retry delay: 0 for none.
unsigned DelayParts() {
  if (ZebWaitBursts <= 0) return 0;
  return ZebWaitBursts > 1000 ? 1000u : static_cast<unsigned>(ZebWaitBursts);
}

}  // namespace

int AttemptBurst() { return DelayParts() > 0 ? kLockBurst : 1; }

Error LockInBurst(std::FILE* stream, uint32_t offset, uint32_t length, int burst) {
  platform::Platform& os = platform::Current();
  Error error = Error::kBusy;
  for (int call = 0; call < (burst > 1 ? burst : 1); ++call) {
    error = os.Lock(stream, offset, length);
    if (error != Error::kBusy) break;
  }
  return error;
}

bool WaitAfterRefusal(WaitBudget* budget, std::FILE* stream, const char* path, uint32_t offset, uint32_t length,
                      Error* had) {
  ++budget->refused;
  NoteRefusal(stream, path, offset, length, budget->refused);
  const unsigned parts = had != nullptr ? DelayParts() : 0;
  if (parts == 0) {
    ZebDelayRoutine(kRetryDelayMs);
    return WaitLimitReached(*budget);
  }
  // The same second in parts, a burst after each part but the last (the
  // caller's next attempt follows the last): a range that a busy node takes
  // again and again is met in one of its free moments.
  *had = Error::kBusy;
  for (unsigned part = 0; part < parts; ++part) {
    const unsigned share = kRetryDelayMs / parts + (part < kRetryDelayMs % parts ? 1 : 0);
    ZebDelayRoutine(share);
    if (part + 1 == parts) break;
    *had = LockInBurst(stream, offset, length, kLockBurst);
    if (*had != Error::kBusy) break;
  }
  return WaitLimitReached(*budget);
}

uint32_t g_waits_given_up = 0;

void NoteWaitEnd(bool gave_up) {
  ZebLastWait.GaveUp = gave_up ? 1 : 0;
  if (gave_up) ++g_waits_given_up;
}

uint32_t WaitsGivenUp() { return g_waits_given_up; }

void NoteLockLoss(std::FILE* stream) {
  auto it = Streams().find(stream);
  if (it != Streams().end()) it->second.locks_lost = true;
}

bool LocksLost(std::FILE* stream) {
  auto it = Streams().find(stream);
  return it != Streams().end() && it->second.locks_lost;
}

LockOutcome AcquireRange(std::FILE* stream, uint32_t offset, uint32_t length, WaitBudget* budget) {
  if (IsShare == 0 || length == 0) return LockOutcome::kNotNeeded;
  if (IsHeld(stream, offset, length)) return LockOutcome::kNotNeeded;
  if (LocksLost(stream)) return LockOutcome::kFailed;
  WaitBudget own;
  WaitBudget& wait = budget != nullptr ? *budget : own;
  Error error = LockInBurst(stream, offset, length, AttemptBurst());
  for (int attempt = 0;;) {
    bool limit = false;
    if (error == Error::kBusy) limit = WaitAfterRefusal(&wait, stream, nullptr, offset, length, &error);
    if (error == Error::kNone) {
      if (wait.refused > 0) NoteWaitEnd(false);
      return LockOutcome::kLocked;
    }
    if (error == Error::kLockLost) NoteLockLoss(stream);
    // Only contention is worth waiting for; a lock the file system cannot
    // give (no lock support, a bad stream, an open it has cut off) will not
    // come by waiting.
    if (error != Error::kBusy) return LockOutcome::kFailed;
    if (limit || ++attempt == kRetryAttempts) break;
    error = LockInBurst(stream, offset, length, AttemptBurst());
  }
  // A caller that keeps its own budget waits on after these 60 attempts
  // unless the limit is reached; only then, or for a call of one minute,
  // has the wait ended without the lock.
  if (budget == nullptr || WaitLimitReached(wait)) NoteWaitEnd(true);
  return LockOutcome::kRefused;
}

namespace {

// One unlock, and a second try when the OS refuses it: a transient failure
// (an interrupted call, a network file system's hiccup) must not leave the
// lock for the rest of the open.
bool UnlockWithRetry(platform::Platform& os, std::FILE* stream, uint64_t from, uint64_t to) {
  const auto offset = static_cast<uint32_t>(from);
  const auto length = static_cast<uint32_t>(to - from);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Error error = os.Unlock(stream, offset, length);
    if (error == Error::kNone) return true;
    // Nothing left to release, and nothing to gain from a second try.
    if (error == Error::kLockLost) {
      NoteLockLoss(stream);
      return false;
    }
  }
  return false;
}

// Clears the stream's stuck locks by giving its DATAFILE object a fresh open
// of the same file in its place, when it has one and no range is held
// across calls on it (closing the stream would drop that hold behind its
// holder's back). The new open comes first and the old stream is closed
// after it, which drops every lock of that open: a file that cannot be
// opened at this moment keeps the old stream, and its stuck lock, for the
// next try; nothing is reported and the object stays usable. True when the
// stream was replaced.
bool ReopenIfStuck(std::FILE* stream) {
  auto it = Streams().find(stream);
  if (it == Streams().end() || !it->second.stuck_lock || !it->second.has_file) return false;
  if (HasHeldRanges(stream)) return false;
  const zeb::detail::DataFileRef ref = it->second.file;
  const bool read_only = it->second.read_only;
  if (*ref.open_close_flag == 0 || *ref.file != stream) return false;
  platform::Platform& os = platform::Current();
  std::FILE* fresh = nullptr;
  if (os.Open(ref.file_name, read_only ? "rb" : "r+b", platform::kShareDenyNone, &fresh) != Error::kNone ||
      fresh == nullptr) {
    return false;
  }
  RegisterStream(fresh, ref.file_name);  // may rehash: `it` is not used again
  // As DataFileOpen leaves its streams (see there).
  std::setvbuf(fresh, nullptr, _IONBF, 0);
  // The old stream must no longer lead to the object: its close would close
  // the object, new stream and all.
  Streams()[stream] = StreamOwner{};
  *ref.file = fresh;
  SetStreamDataFile(fresh, ref, read_only);
  os.Close(stream);
  return true;
}

}  // namespace

bool ReleaseRange(std::FILE* stream, uint32_t offset, uint32_t length, StuckLock on_stuck) {
  if (length == 0) return true;
  // Unlocking a range splits the open's locks, so the parts that a held lock
  // covers must be left out, or the transfer would drop the caller's lock.
  std::vector<HeldRange> overlapping;
  const uint64_t end = uint64_t{offset} + length;
  for (const HeldRange& h : Held()) {
    if (h.stream == stream && h.offset < end && h.end() > offset) overlapping.push_back(h);
  }
  platform::Platform& os = platform::Current();
  bool unlocked = true;
  if (overlapping.empty()) {
    unlocked = UnlockWithRetry(os, stream, offset, end);
  } else {
    std::sort(overlapping.begin(), overlapping.end(),
              [](const HeldRange& a, const HeldRange& b) { return a.offset < b.offset; });
    uint64_t cursor = offset;
    for (const HeldRange& h : overlapping) {
      if (h.offset > cursor) unlocked = UnlockWithRetry(os, stream, cursor, h.offset) && unlocked;
      cursor = std::max(cursor, h.end());
    }
    if (cursor < end) unlocked = UnlockWithRetry(os, stream, cursor, end) && unlocked;
  }
  // An open that lost its locks is replaced like one whose lock stuck: a
  // fresh open is the only way back to locks that hold.
  if (!unlocked || LocksLost(stream)) {
    auto it = Streams().find(stream);
    if (it != Streams().end()) it->second.stuck_lock = true;
  }
  const bool reopened = on_stuck == StuckLock::kReopen && ReopenIfStuck(stream);
  return unlocked || reopened;
}

bool IsHeld(std::FILE* stream, uint32_t offset, uint32_t length) {
  const uint64_t end = uint64_t{offset} + length;
  for (const HeldRange& h : Held()) {
    if (h.stream == stream && h.offset <= offset && h.end() >= end) return true;
  }
  return false;
}

bool HasHeldRanges(std::FILE* stream) {
  for (const HeldRange& h : Held()) {
    if (h.stream == stream) return true;
  }
  return false;
}

bool HoldRange(std::FILE* stream, uint32_t offset, uint32_t length, WaitBudget* budget) {
  if (IsShare == 0 || length == 0) return true;
  // Not even a hold taken before: the locks of this open are gone.
  if (LocksLost(stream)) return false;
  for (const HeldRange& h : Held()) {
    if (h.stream == stream && h.offset == offset && h.length == length) return true;
  }
  LockOutcome outcome = AcquireRange(stream, offset, length, budget);
  if (outcome == LockOutcome::kRefused || outcome == LockOutcome::kFailed) return false;
  Held().push_back(HeldRange{stream, offset, length});
  return true;
}

bool HoldWaiting(std::FILE* stream, uint32_t offset, uint32_t length, uint32_t record_size) {
  const RecordSizeScope records(record_size);
  WaitBudget wait;
  for (;;) {
    if (HoldRange(stream, offset, length, &wait)) return true;
    if (WaitLimitReached(wait)) return false;
    // HoldRange says no both after a minute of refusals and at once for a
    // lock that cannot be had; a second try tells the two apart.
    const LockOutcome outcome = AcquireRange(stream, offset, length, &wait);
    if (outcome == LockOutcome::kFailed) return false;
    // The caller goes on with this stream, so a lock that sticks here must
    // not reopen it: it is cleared when the caller lets go of the file.
    if (outcome == LockOutcome::kLocked) ReleaseRange(stream, offset, length);
    if (WaitLimitReached(wait)) return false;
  }
}

bool HoldRangeInBursts(std::FILE* stream, uint32_t offset, uint32_t length, int burst) {
  if (IsShare == 0 || length == 0) return true;
  if (LocksLost(stream)) return false;
  for (const HeldRange& h : Held()) {
    if (h.stream == stream && h.offset == offset && h.length == length) return true;
  }
  WaitBudget wait;
  for (;;) {
    Error error = LockInBurst(stream, offset, length, std::max(burst, AttemptBurst()));
    bool limit = false;
    if (error == Error::kBusy) limit = WaitAfterRefusal(&wait, stream, nullptr, offset, length, &error);
    if (error == Error::kNone) {
      if (wait.refused > 0) NoteWaitEnd(false);
      Held().push_back(HeldRange{stream, offset, length});
      return true;
    }
    if (error == Error::kLockLost) NoteLockLoss(stream);
    if (error != Error::kBusy) return false;
    if (limit) {
      NoteWaitEnd(true);
      return false;
    }
  }
}

bool DropHeldRange(std::FILE* stream, uint32_t offset, uint32_t length, StuckLock on_stuck) {
  auto& held = Held();
  auto it = std::find_if(held.begin(), held.end(), [&](const HeldRange& h) {
    return h.stream == stream && h.offset == offset && h.length == length;
  });
  if (it == held.end()) return true;
  held.erase(it);
  return ReleaseRange(stream, offset, length, on_stuck);
}

void RegisterStream(std::FILE* stream, const char* path) {
  EnsureHookInstalled();
  StreamOwner entry;
  if (path != nullptr) entry.path = path;
  Streams()[stream] = std::move(entry);
}

void SetStreamOwner(std::FILE* stream, void* owner, void (*close_owner)(void*)) {
  auto it = Streams().find(stream);
  if (it == Streams().end()) return;
  it->second.owner = owner;
  it->second.close_owner = close_owner;
}

void SetStreamDataFile(std::FILE* stream, const zeb::detail::DataFileRef& ref, bool read_only) {
  auto it = Streams().find(stream);
  if (it == Streams().end()) return;
  it->second.owner = ref.owner;
  it->second.close_owner = ref.close_owner;
  it->second.has_file = true;
  it->second.read_only = read_only;
  it->second.file = ref;
}

uint32_t KnownLength(std::FILE* stream) {
  auto it = Streams().find(stream);
  return it == Streams().end() ? 0 : it->second.known_length;
}

void SetKnownLength(std::FILE* stream, uint32_t length) {
  auto it = Streams().find(stream);
  if (it != Streams().end()) it->second.known_length = length;
}

bool IsStreamOwnedBy(std::FILE* stream, const void* owner) {
  auto it = Streams().find(stream);
  return it != Streams().end() && it->second.owner == owner;
}

void CloseAllLibraryStreams() {
  // Closing removes entries (through the platform's hook), so work on a copy.
  std::vector<std::pair<std::FILE*, StreamOwner>> open(Streams().begin(), Streams().end());
  for (const auto& [stream, owner] : open) {
    if (Streams().count(stream) == 0) continue;
    if (owner.close_owner != nullptr) {
      owner.close_owner(owner.owner);
    } else {
      platform::Current().Close(stream);
    }
  }
}

std::string JoinPath(const char* directory, const char* name) {
  std::string path = directory != nullptr ? directory : "";
  if (path.empty() || path.back() != '\\') path.push_back('\\');
  if (name != nullptr) path += name;
  return path;
}

}  // namespace zeb::detail

using zeb::detail::LockOutcome;
using zeb::platform::Error;

namespace {

// A directory global, which may fill its 81 bytes without a NUL.
std::string DirectoryGlobal(const char (&directory)[81]) {
  return std::string(directory, strnlen(directory, sizeof directory));
}

}  // namespace

int16_t ZebCheckForShareExe() {
  // The board's own file system decides, as DOS's sharing service decides
  // for the drive the board is on: a board on a network mount without lock
  // support must not be locked at all (every lock would fail), though the
  // machine's own disks lock fine. The shared files lie in node 1's MWORK;
  // where that is not there yet (or not set), node 1's and then this node's
  // main directory stand for it, and without any of them the machine's
  // temporary directory, as before the directories are known.
  zeb::platform::Platform& os = zeb::platform::Current();
  const std::string node1 = DirectoryGlobal(ZebNode1sMainDirectory);
  const std::string node = DirectoryGlobal(ZebNodesMainDirectory);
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
  int saved_errno = 0;
  zeb::detail::WaitBudget wait;
  for (int attempt = 0; attempt < zeb::detail::kRetryAttempts; ++attempt) {
    std::FILE* stream = nullptr;
    const Error error = os.Open(path, mode, share, &stream);
    if (error == Error::kNone && stream != nullptr) {
      zeb::detail::RegisterStream(stream, path);
      if (wait.refused > 0) zeb::detail::NoteWaitEnd(false);
      return stream;
    }
    saved_errno = errno;
    // A missing file or directory, an existing file under "x", a request
    // that is malformed, and an access that the file's permissions, a
    // read-only file system or a directory in the file's place refuse
    // (kAccess: another open's refusal is kBusy) will not change by waiting.
    if (error == Error::kNotFound || error == Error::kExists || error == Error::kInvalid || error == Error::kAccess) {
      return nullptr;
    }
    if (zeb::detail::WaitAfterRefusal(&wait, nullptr, path, 0, 0)) break;
  }
  zeb::detail::NoteWaitEnd(true);
  errno = saved_errno;
  return nullptr;
}

namespace {

// The lock of a stream-position transfer: at the stream's position, over
// size * count bytes (a 32-bit product, as the board's programs compute it).
LockOutcome LockAtPosition(std::FILE* stream, uint32_t length, uint32_t* offset) {
  if (IsShare == 0 || length == 0) return LockOutcome::kNotNeeded;
  const long position = std::ftell(stream);
  if (position < 0) return LockOutcome::kFailed;
  *offset = static_cast<uint32_t>(position);
  return zeb::detail::AcquireRange(stream, *offset, length);
}

}  // namespace

unsigned fsread(void* buffer, unsigned size, unsigned count, std::FILE* stream) {
  if (stream == nullptr) return 0;
  const uint32_t length = static_cast<uint32_t>(size) * static_cast<uint32_t>(count);
  uint32_t offset = 0;
  const LockOutcome lock = LockAtPosition(stream, length, &offset);
  if (lock == LockOutcome::kRefused || lock == LockOutcome::kFailed) return 0;
  Error error = Error::kNone;
  const std::size_t items = zeb::platform::Current().Read(buffer, size, count, stream, &error);
  if (lock == LockOutcome::kLocked) zeb::detail::ReleaseRange(stream, offset, length);
  return static_cast<unsigned>(items);
}

unsigned fswrite(const void* buffer, unsigned size, unsigned count, std::FILE* stream) {
  if (stream == nullptr) return 0;
  const uint32_t length = static_cast<uint32_t>(size) * static_cast<uint32_t>(count);
  uint32_t offset = 0;
  const LockOutcome lock = LockAtPosition(stream, length, &offset);
  if (lock == LockOutcome::kRefused || lock == LockOutcome::kFailed) return 0;
  zeb::platform::Platform& os = zeb::platform::Current();
  Error error = Error::kNone;
  std::size_t items = os.Write(buffer, size, count, stream, &error);
  if (lock == LockOutcome::kLocked) {
    // The bytes must be in the file before another node may lock them; if
    // they cannot get there, the write did not happen.
    if (os.Flush(stream) != Error::kNone) items = 0;
    zeb::detail::ReleaseRange(stream, offset, length);
  }
  return static_cast<unsigned>(items);
}
