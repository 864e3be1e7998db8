// The members of DATAFILE, shared by every record type, and ZebFileLength.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "lock_layout.h"
#include "zebapi.h"

int16_t ZebReadOnly = 0;

int32_t ZebFileLength(std::FILE* stream) {
  if (stream == nullptr) return -1;
  const long position = std::ftell(stream);
  if (position < 0) return -1;
  if (std::fseek(stream, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(stream);
  std::fseek(stream, position, SEEK_SET);
  if (end < 0) return -1;
  return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
}

namespace zeb::detail {
namespace {

using zeb::detail::LockOutcome;
using zeb::platform::ErrnoFor;
using zeb::platform::Error;

using zeb::layout::RecordOffset;

const CreateRule* g_create_scope = nullptr;

// The rule each object was last opened under (CreateScope), for its reopens;
// objects opened without one are not kept. Keyed by the DATAFILE object,
// dropped when it closes other than for a reopen.
std::unordered_map<const void*, CreateRule>& Rules() {
  // Never destroyed: static destructors close objects after it would be.
  static auto* rules = new std::unordered_map<const void*, CreateRule>();
  return *rules;
}

// The rule an open of `ref` with `path` creates by: the scope's, else the
// one the object was opened with when this is a reopen by its own FileName.
CreateRule RuleFor(const DataFileRef& ref, const char* path) {
  if (g_create_scope != nullptr) return *g_create_scope;
  if (path == ref.file_name || (path != nullptr && std::strcmp(path, ref.file_name) == 0)) {
    auto it = Rules().find(ref.owner);
    if (it != Rules().end()) return it->second;
  }
  return CreateRule{};
}

}  // namespace

CreateScope::CreateScope(CreateRule rule) : previous_(g_create_scope), rule_(rule) { g_create_scope = &rule_; }
CreateScope::~CreateScope() { g_create_scope = previous_; }

void DataFileOpen(const DataFileRef& ref, const char* path) {
  // Copy first: a reopen passes the object's own FileName.
  std::string name = path != nullptr ? path : "";
  const CreateRule rule = RuleFor(ref, path);
  if (*ref.open_close_flag != 0) DataFileClose(ref);
  if (rule.where != CreateIn::kAnywhere || rule.private_file) {
    Rules()[ref.owner] = rule;
  } else {
    Rules().erase(ref.owner);
  }
  for (char& c : name) c = ZebUpperAscii(c);
  if (name.size() > zeb::detail::kMaxPath) {
    ReportOpenFailure(name.c_str(), ENAMETOOLONG);
    return;
  }
  std::memcpy(ref.file_name, name.c_str(), name.size() + 1);

  const bool read_only = ZebReadOnly != 0;
  std::FILE* stream = nullptr;
  if (read_only) {
    stream = fsopen(ref.file_name, "rb", kZebDenyNone);
    // Nothing to read, and nothing may be created: the object stays closed,
    // as an empty file would read.
    if (stream == nullptr && errno == ENOENT) return;
  } else {
    stream = fsopen(ref.file_name, "r+b", kZebDenyNone);
    if (stream == nullptr && errno == ENOENT) {
      // A board file is created inside a board only: a directory that a
      // board file named, or a wrong directory given, gets nothing made in
      // it (as root, nothing at all outside the board).
      if (!MayCreate(rule.where, nullptr)) {
        ReportOpenFailure(ref.file_name, ENOENT);
        return;
      }
      // Create only what does not exist: an exclusive create cannot truncate
      // a file that another node made (and wrote) a moment ago, nor one
      // whose update open was refused for a minute; nor does it follow a
      // link planted in the file's place.
      stream = fsopen(ref.file_name, rule.private_file ? "w+bxp" : "w+bx", kZebDenyNone);
      if (stream == nullptr && errno == EEXIST) stream = fsopen(ref.file_name, "r+b", kZebDenyNone);
    }
  }
  if (stream == nullptr) {
    ReportOpenFailure(ref.file_name, errno);
    return;
  }
  // Records move by positioned transfers on the descriptor; an unbuffered
  // stream keeps any stdio use of File (fsread by a caller) coherent with them.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  *ref.file = stream;
  *ref.open_close_flag = 1;
  zeb::detail::SetStreamDataFile(stream, ref, read_only);
}

void DataFileClose(const DataFileRef& ref) {
  Rules().erase(ref.owner);
  if (*ref.open_close_flag == 0) return;
  std::FILE* stream = *ref.file;
  *ref.open_close_flag = 0;
  *ref.file = nullptr;
  // The exit handler or the caller may have closed the stream already.
  if (stream != nullptr && zeb::detail::IsStreamOwnedBy(stream, ref.owner)) {
    zeb::platform::Current().Close(stream);
  }
}

namespace {

// One record transfer with the record file's waiting rules. `move` moves the
// bytes at the offset it is given and reports as ReadAt/WriteAt do. When it
// gives false, errno says why (see DATAFILE::Read in zebapi.h).
template <typename Move>
bool Transfer(const DataFileRef& ref, int32_t n, std::size_t size, Move move) {
  bool reopened = false;
  zeb::detail::WaitBudget wait;
  const zeb::detail::RecordSizeScope records(static_cast<uint32_t>(size));
  int transfer_errno = 0;  // of a failed transfer before a reopen
  const auto fail = [](int reason) {
    errno = reason;
    return false;
  };
  for (;;) {
    uint32_t offset = 0;
    // An object that a failed reopen left closed failed for its transfer's reason.
    if (*ref.open_close_flag == 0) return fail(transfer_errno != 0 ? transfer_errno : EBADF);
    if (!RecordOffset(n, size, &offset)) return fail(EINVAL);
    std::FILE* stream = *ref.file;
    if (zeb::detail::LocksLost(stream)) {
      // The file system has dropped this open's locks (a network file
      // system cut off from its server). A range the caller holds is held
      // no more, and another node may have changed the record since the
      // caller read it: every transfer fails until the caller lets go, and
      // only then does the object get a fresh open (the release of the last
      // hold gives it one). With nothing held, a fresh open now, as after
      // any failed transfer, and this transfer is made under its own lock.
      if (reopened || zeb::detail::HasHeldRanges(stream)) return fail(ErrnoFor(Error::kLockLost));
      reopened = true;
      DataFileOpen(ref, ref.file_name);
      continue;
    }
    const LockOutcome lock = zeb::detail::AcquireRange(stream, offset, static_cast<uint32_t>(size), &wait);
    if (lock == LockOutcome::kRefused) {
      // A program that bounds its waits gives up here; ZebLastWait says on
      // what.
      if (zeb::detail::WaitLimitReached(wait)) return fail(ErrnoFor(Error::kBusy));
      // Another node has held the record for a minute: start again on a
      // fresh open, as long as it takes. Not while the caller holds a
      // LockRecord on this stream: closing it would drop that lock unseen.
      if (!zeb::detail::HasHeldRanges(stream)) DataFileOpen(ref, ref.file_name);
      continue;
    }
    if (lock == LockOutcome::kFailed) {
      if (zeb::detail::LocksLost(stream)) continue;
      return fail(ENOLCK);
    }
    std::size_t done = 0;
    const Error error = move(stream, offset, &done);
    if (error == Error::kLockLost) zeb::detail::NoteLockLoss(stream);
    if (lock == LockOutcome::kLocked) {
      zeb::detail::ReleaseRange(stream, offset, static_cast<uint32_t>(size), zeb::detail::StuckLock::kReopen);
    }
    if (error == Error::kNone && done == size) return true;
    // A record that is not wholly in the file will not appear by retrying
    // (nothing failed: errno 0), nor will room on a full disk.
    if (error == Error::kNone) return fail(0);
    if (error == Error::kNoSpace || error == Error::kTooLarge) return fail(ErrnoFor(error));
    // Another failure may be a stale handle (a network file system): one
    // fresh open, unless that would drop a lock the caller holds.
    if (reopened || zeb::detail::HasHeldRanges(stream)) return fail(ErrnoFor(error));
    transfer_errno = ErrnoFor(error);
    reopened = true;
    // The release may have given the object its fresh open already.
    if (*ref.open_close_flag != 0 && *ref.file == stream) DataFileOpen(ref, ref.file_name);
  }
}

}  // namespace

bool DataFileRead(const DataFileRef& ref, int32_t n, void* data, std::size_t size) {
  // Read into a scratch buffer so that Data stays as it was when the record
  // cannot be had. Every record of the board fits the stack buffer.
  unsigned char stack_buffer[4096];
  std::vector<unsigned char> heap_buffer;
  unsigned char* buffer = stack_buffer;
  if (size > sizeof stack_buffer) {
    heap_buffer.resize(size);
    buffer = heap_buffer.data();
  }
  const bool read = Transfer(ref, n, size, [&](std::FILE* stream, uint32_t offset, std::size_t* done) {
    return zeb::platform::Current().ReadAt(stream, offset, buffer, size, done);
  });
  if (read) std::memcpy(data, buffer, size);
  return read;
}

namespace {

// Takes back a write of a record that lengthened the file and failed after
// `written` of its bytes (a disk that filled up in the middle of it): the
// bytes of a last, partial record that it overwrote are put back and the
// file is cut back to `old_length`, so that it is exactly as before. Called
// under the record's lock. When another node has written past this record
// meanwhile, the file cannot be cut without losing that; the bytes beyond
// the old end are zeroed instead, which is what they read as had this write
// not happened.
void TakeBackGrowth(std::FILE* stream, uint32_t offset, std::size_t written, uint32_t old_length,
                    const std::vector<unsigned char>& old_tail) {
  zeb::platform::Platform& os = zeb::platform::Current();
  std::size_t done = 0;
  if (!old_tail.empty()) {
    os.WriteAt(stream, offset, old_tail.data(), std::min(old_tail.size(), written), &done);
  }
  const uint64_t written_end = uint64_t{offset} + written;
  if (written_end <= old_length) return;
  const int32_t now = ZebFileLength(stream);
  if (now < 0) return;
  if (static_cast<uint64_t>(now) == written_end) {
    if (os.Truncate(stream, old_length) == Error::kNone) {
      zeb::detail::SetKnownLength(stream, old_length);
    }
  } else if (static_cast<uint64_t>(now) > written_end) {
    const uint32_t from = std::max(old_length, offset);
    const std::vector<unsigned char> zeros(static_cast<std::size_t>(written_end - from), 0);
    os.WriteAt(stream, from, zeros.data(), zeros.size(), &done);
  }
}

// A record write. One that ends within the length the file is known to have
// overwrites bytes in place. One that may lengthen the file first measures
// it (under the record's lock), so that a failure part-way can be taken back
// (TakeBackGrowth) instead of leaving a torn record at the end. An in-place
// overwrite cut short cannot be taken back this way and stays torn (a full
// disk cannot cut one short on ordinary file systems: its blocks exist).
Error WriteRecord(std::FILE* stream, uint32_t offset, const void* data, std::size_t size, std::size_t* done) {
  zeb::platform::Platform& os = zeb::platform::Current();
  const uint64_t end = uint64_t{offset} + size;
  if (zeb::detail::KnownLength(stream) >= end) return os.WriteAt(stream, offset, data, size, done);
  const int32_t measured = ZebFileLength(stream);
  if (measured < 0) return os.WriteAt(stream, offset, data, size, done);
  const auto old_length = static_cast<uint32_t>(measured);
  if (old_length >= end) {
    zeb::detail::SetKnownLength(stream, old_length);
    return os.WriteAt(stream, offset, data, size, done);
  }
  // A partial record at the end of the file is overwritten: keep its bytes.
  std::vector<unsigned char> old_tail;
  if (old_length > offset) {
    old_tail.resize(old_length - offset);
    std::size_t got = 0;
    if (os.ReadAt(stream, offset, old_tail.data(), old_tail.size(), &got) != Error::kNone || got != old_tail.size()) {
      old_tail.clear();
    }
  }
  const Error error = os.WriteAt(stream, offset, data, size, done);
  if (error == Error::kNone && *done == size) {
    zeb::detail::SetKnownLength(stream, static_cast<uint32_t>(end));
    return Error::kNone;
  }
  if (*done > 0) TakeBackGrowth(stream, offset, *done, old_length, old_tail);
  *done = 0;
  return error;
}

}  // namespace

bool DataFileWrite(const DataFileRef& ref, int32_t n, const void* data, std::size_t size) {
  return Transfer(ref, n, size, [&](std::FILE* stream, uint32_t offset, std::size_t* done) {
    return WriteRecord(stream, offset, data, size, done);
  });
}

int32_t DataFileLength(const DataFileRef& ref, std::size_t size) {
  if (*ref.open_close_flag == 0) return 0;
  const int32_t bytes = ZebFileLength(*ref.file);
  if (bytes <= 0) return 0;
  return bytes / static_cast<int32_t>(size);
}

bool DataFileLockRecord(const DataFileRef& ref, int32_t n, std::size_t size) {
  uint32_t offset = 0;
  if (*ref.open_close_flag == 0 || !RecordOffset(n, size, &offset)) return false;
  const zeb::detail::RecordSizeScope records(static_cast<uint32_t>(size));
  return zeb::detail::HoldRange(*ref.file, offset, static_cast<uint32_t>(size));
}

void DataFileUnlockRecord(const DataFileRef& ref, int32_t n, std::size_t size) {
  uint32_t offset = 0;
  if (*ref.open_close_flag == 0 || !RecordOffset(n, size, &offset)) return;
  zeb::detail::DropHeldRange(*ref.file, offset, static_cast<uint32_t>(size), zeb::detail::StuckLock::kReopen);
}

}  // namespace zeb::detail
