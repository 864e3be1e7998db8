// The Win32 layer's byte-range locks: LockFileEx / UnlockFileEx on the
// handle, made to behave as POSIX locks do (a second lock over held bytes
// succeeds, unlocking part of a region keeps its ends), the locked
// transfers in one pass under the table's mutex, and the wait for a lock.
#include <algorithm>
#include <cstring>
#include <vector>

#include "win32_layer.h"

namespace zeb::platform::win32 {
namespace {

constexpr DWORD kLockFlags = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;

bool NativeLock(HANDLE handle, uint32_t start, uint32_t end, DWORD* error) {
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.Offset = start;
  ov.OffsetHigh = 0;
  if (::LockFileEx(handle, kLockFlags, 0, end - start, 0, &ov)) return true;
  *error = ::GetLastError();
  return false;
}

bool NativeUnlock(HANDLE handle, const Range& r) {
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.Offset = r.start;
  return ::UnlockFileEx(handle, 0, r.end - r.start, 0, &ov) != 0;
}

void SortRegions(std::vector<Range>* regions) {
  std::sort(regions->begin(), regions->end(), [](const Range& a, const Range& b) { return a.start < b.start; });
}

// Locks the gaps between the regions this handle already holds. With the
// table's mutex held.
Error TakeLock(OpenRecord* rec, const Range& range) {
  std::vector<Range> taken;
  uint32_t cursor = range.start;
  DWORD error = 0;
  bool ok = true;
  for (const Range& held : rec->regions) {
    if (held.end <= cursor || held.start >= range.end) continue;
    if (held.start > cursor) {
      if (!NativeLock(rec->handle, cursor, held.start, &error)) {
        ok = false;
        break;
      }
      taken.push_back(Range{cursor, held.start});
    }
    cursor = std::max(cursor, held.end);
    if (cursor >= range.end) break;
  }
  if (ok && cursor < range.end) {
    if (NativeLock(rec->handle, cursor, range.end, &error)) {
      taken.push_back(Range{cursor, range.end});
    } else {
      ok = false;
    }
  }
  if (!ok) {
    for (const Range& r : taken) NativeUnlock(rec->handle, r);
    return Fail(ErrorFromWin32(error));
  }
  rec->regions.insert(rec->regions.end(), taken.begin(), taken.end());
  SortRegions(&rec->regions);
  return Error::kNone;
}

// With the table's mutex held.
Error ReleaseLock(OpenRecord* rec, const Range& range) {
  std::vector<Range> kept;
  Error result = Error::kNone;
  for (const Range& held : rec->regions) {
    if (held.end <= range.start || held.start >= range.end) {
      kept.push_back(held);
      continue;
    }
    if (!NativeUnlock(rec->handle, held)) {
      result = Fail(ErrorFromWin32(::GetLastError()));
      kept.push_back(held);
      continue;
    }
    // Windows cannot unlock part of a region: the parts outside the
    // request are locked again at once. Another open may take one in
    // between; that part is then lost and forgotten.
    DWORD ignored = 0;
    if (held.start < range.start && NativeLock(rec->handle, held.start, range.start, &ignored)) {
      kept.push_back(Range{held.start, range.start});
    }
    if (range.end < held.end && NativeLock(rec->handle, range.end, held.end, &ignored)) {
      kept.push_back(Range{range.end, held.end});
    }
  }
  SortRegions(&kept);
  rec->regions.swap(kept);
  return result;
}

// The pass of both locked transfers (Platform::ReadLocked, WriteLocked).
template <typename Move>
Error LockedTransfer(std::FILE* stream, uint64_t offset, std::size_t length, std::size_t* done, TransferLock lock,
                     Error* locked, Error* unlock, Move move) {
  if (done != nullptr) *done = 0;
  *locked = Error::kNone;
  *unlock = Error::kNone;
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.mutex);
  OpenRecord* rec = FindLocked(state, stream);
  if (rec == nullptr || done == nullptr) return *locked = Fail(Error::kInvalid);
  Range range{};
  const bool locking = lock != TransferLock::kNone && length > 0;
  if (locking) {
    if (offset > UINT32_MAX || length > UINT32_MAX ||
        !ClipRange(static_cast<uint32_t>(offset), static_cast<uint32_t>(length), &range)) {
      return *locked = Fail(Error::kInvalid);
    }
    *locked = TakeLock(rec, range);
    if (*locked != Error::kNone) return *locked;
  }
  const Error moved = move(rec);
  if (locking) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      *unlock = ReleaseLock(rec, range);
      if (*unlock == Error::kNone) break;
    }
  }
  return moved;
}

}  // namespace

Error LockRange(std::FILE* stream, uint32_t offset, uint32_t length) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  OpenRecord* rec = FindLocked(state, stream);
  if (rec == nullptr) return Error::kInvalid;
  if (length == 0) return Error::kNone;
  Range range;
  if (!ClipRange(offset, length, &range)) return Fail(Error::kInvalid);
  return TakeLock(rec, range);
}

Error UnlockRange(std::FILE* stream, uint32_t offset, uint32_t length) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  OpenRecord* rec = FindLocked(state, stream);
  if (rec == nullptr) return Error::kInvalid;
  Range range;
  if (length == 0 || !ClipRange(offset, length, &range)) return Error::kNone;
  return ReleaseLock(rec, range);
}

// Windows gives a lock request with a time limit only on a handle opened
// for overlapped I/O, which the C runtime's streams are not: the wait is
// made of short pauses, growing from 1 ms, between attempts, so that it
// ends soon after the holder lets go.
Error WaitForRange(std::FILE* stream, uint32_t offset, uint32_t length, unsigned milliseconds) {
  Error result = LockRange(stream, offset, length);
  unsigned pause = 1;
  for (unsigned slept = 0; result == Error::kBusy && slept < milliseconds; slept += pause) {
    pause = std::min(pause, milliseconds - slept);
    ::Sleep(pause);
    result = LockRange(stream, offset, length);
    pause = std::min(pause * 2, 64u);
  }
  return result;
}

Error ReadLockedAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done,
                   TransferLock lock, Error* locked, Error* unlock) {
  return LockedTransfer(stream, offset, length, done, lock, locked, unlock, [&](OpenRecord* rec) {
    if (buffer == nullptr && length != 0) return Fail(Error::kInvalid);
    if (!rec->readable) return Fail(Error::kInvalid);
    return ReadFully(rec, offset, buffer, length, done);
  });
}

Error WriteLockedAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done,
                    TransferLock lock, Error* locked, Error* unlock) {
  return LockedTransfer(stream, offset, length, done, lock, locked, unlock, [&](OpenRecord* rec) {
    if (buffer == nullptr && length != 0) return Fail(Error::kInvalid);
    if (!rec->writable) return Fail(Error::kInvalid);
    if (offset > kMaxFileSize || length > kMaxFileSize - offset) return Fail(Error::kTooLarge);
    return WriteFully(rec, offset, buffer, length, done);
  });
}

}  // namespace zeb::platform::win32
