// The instrumented test platform: one path that every call takes (record,
// hooks, the fault decision, then the OS or the failure), and for each call
// of the interface what it forwards and what its failure does.
#include "support/instrumented_platform.h"

#include <algorithm>
#include <cerrno>

namespace zeb::test {

namespace {

// Stands between the code under test and the real platform, keeping a record of the calls and
// making chosen ones fail. Each interface method builds a PlatformCall with the helpers below and
// hands Run two functors: one that forwards to os_ and one that acts out the failure. Run numbers
// and stores the call in calls_, then asks Decide which functor to use. The query methods (Count,
// Calls, Ranges, Trace) read that same record afterwards. Arm starts the numbering anew, so it has
// to come before the operation whose calls a fault's nth is to count.
PlatformCall Of(Call kind, std::FILE* stream) {
  PlatformCall call;
  call.kind = kind;
  call.stream = stream;
  return call;
}

// For calls on a byte range; the offset is 64 bits wide so that ReadAt and WriteAt fit as well as
// the 32-bit lock ranges.
PlatformCall Ranged(Call kind, std::FILE* stream, uint64_t offset, std::size_t length) {
  PlatformCall call = Of(kind, stream);
  call.offset = offset;
  call.length = length;
  return call;
}

PlatformCall Items(Call kind, std::FILE* stream, std::size_t size, std::size_t count) {
  PlatformCall call = Of(kind, stream);
  call.size = size;
  call.count = count;
  return call;
}

// A null path is recorded as "(null)" because a std::string must not be built from a null pointer;
// the forwarding functors still pass on the caller's own pointer.
PlatformCall Pathed(Call kind, const char* path) {
  PlatformCall call = Of(kind, nullptr);
  call.path = path != nullptr ? path : "(null)";
  return call;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// Call without a name.
const char* CallName(Call call) {
  switch (call) {
    case Call::kShareInstalled:
      return "ShareInstalled";
    case Call::kOpen:
      return "Open";
    case Call::kClose:
      return "Close";
    case Call::kLock:
      return "Lock";
    case Call::kUnlock:
      return "Unlock";
    case Call::kRead:
      return "Read";
    case Call::kWrite:
      return "Write";
    case Call::kFlush:
      return "Flush";
    case Call::kReadAt:
      return "ReadAt";
    case Call::kWriteAt:
      return "WriteAt";
    case Call::kTruncate:
      return "Truncate";
    case Call::kExists:
      return "Exists";
    case Call::kSameFile:
      return "SameFile";
    case Call::kGetStamp:
      return "GetStamp";
    case Call::kSetStamp:
      return "SetStamp";
    case Call::kSleep:
      return "Sleep";
    case Call::kHostPath:
      return "HostPath";
    case Call::kMakeDirectory:
      return "MakeDirectory";
    case Call::kReplaceFile:
      return "ReplaceFile";
    case Call::kRemoveFile:
      return "RemoveFile";
    case Call::kShareInstalledIn:
      return "ShareInstalledIn";
    case Call::kCheckMount:
      return "CheckMount";
    case Call::kReadLockTable:
      return "ReadLockTable";
    case Call::kListDirectory:
      return "ListDirectory";
    case Call::kAny:
      return "any";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// For a persistent short fault on the third write, the text after the error name reads " on Write
// call #3 and every later one (short transfer)".
std::string Fault::Describe() const {
  std::string text = std::string(ErrorName(error)) + " on " + CallName(kind) + " call #" + std::to_string(nth) +
                     (persistent ? " and every later one" : " only");
  if (short_transfer) text += " (short transfer)";
  if (keep_lock) text += " (unlock keeps the lock)";
  return text;
}

// Gives the arguments but not the outcome, so a failed call and a successful one read the same. A
// WriteAt of 128 bytes at 256 gives "WriteAt 256+128"; a Read of 4 items of 128 bytes gives "Read
// 128x4".
std::string PlatformCall::Text() const {
  std::string text = CallName(kind);
  switch (kind) {
    case Call::kOpen:
      text += " " + path + " " + mode + " share " + std::to_string(share);
      break;
    case Call::kExists:
    case Call::kHostPath:
    case Call::kMakeDirectory:
    case Call::kRemoveFile:
    case Call::kShareInstalledIn:
    case Call::kCheckMount:
    case Call::kReadLockTable:
    case Call::kListDirectory:
      text += " " + path;
      break;
    case Call::kSameFile:
    case Call::kReplaceFile:
      text += " " + path + " " + other_path;
      break;
    case Call::kLock:
    case Call::kUnlock:
    case Call::kReadAt:
    case Call::kWriteAt:
      text += " " + std::to_string(offset) + "+" + std::to_string(length);
      break;
    case Call::kRead:
    case Call::kWrite:
      text += " " + std::to_string(size) + "x" + std::to_string(count);
      break;
    // Truncate keeps the new file length in offset, and Sleep keeps its milliseconds in length;
    // both methods fill the fields that way.
    case Call::kTruncate:
      text += " " + std::to_string(offset);
      break;
    case Call::kSleep:
      text += " " + std::to_string(length);
      break;
    // Kinds with neither path nor range, such as Close, Flush and the stamp calls, are told by
    // their name alone.
    default:
      break;
  }
  return text;
}

// --- Faults and the record ----------------------------------------------------

void InstrumentedPlatform::Arm(const Fault& fault) {
  fault_ = fault;
  // Call numbers start at 1, so an nth of 0 matches nothing and serves to disarm.
  armed_ = fault.nth > 0;
  Reset();
}

// Leaves the armed fault, fail_every_, the rule and the hooks in place. Since numbering restarts
// at 1, a one-time fault that has already struck can strike again after a Reset.
void InstrumentedPlatform::Reset() {
  counts_.fill(0);
  total_ = 0;
  failures_ = 0;
  calls_.clear();
}

// A null stream matches every call, including those that have no stream. The match is by pointer
// value, and the C library may reuse a closed stream's address, so calls from two opens can be
// counted together.
std::size_t InstrumentedPlatform::Count(Call kind, std::FILE* stream) const {
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const PlatformCall& call) {
    return (kind == Call::kAny || call.kind == kind) && (stream == nullptr || call.stream == stream);
  }));
}

// Returns copies, which stay valid when later calls make calls_ grow or Reset empties it.
std::vector<PlatformCall> InstrumentedPlatform::Calls(Call kind, std::FILE* stream) const {
  std::vector<PlatformCall> found;
  for (const PlatformCall& call : calls_) {
    if ((kind == Call::kAny || call.kind == kind) && (stream == nullptr || call.stream == stream)) {
      found.push_back(call);
    }
  }
  return found;
}

// Here kAny is no wildcard: records carry their concrete kind, so a list holding just kAny finds
// nothing.
std::vector<PlatformCall> InstrumentedPlatform::Calls(std::initializer_list<Call> kinds, std::FILE* stream) const {
  std::vector<PlatformCall> found;
  for (const PlatformCall& call : calls_) {
    if (std::find(kinds.begin(), kinds.end(), call.kind) != kinds.end() &&
        (stream == nullptr || call.stream == stream)) {
      found.push_back(call);
    }
  }
  return found;
}

// These are the amounts requested: a transfer that was cut short or failed is listed like a
// complete one.
std::vector<std::size_t> InstrumentedPlatform::BytesAsked(std::initializer_list<Call> kinds) const {
  std::vector<std::size_t> bytes;
  for (const PlatformCall& call : Calls(kinds)) bytes.push_back(call.bytes());
  return bytes;
}

// The casts lose nothing for Lock and Unlock, whose arguments are 32 bits wide already. A ReadAt
// or WriteAt offset of 4 GiB or more would wrap, 4294967306 becoming 10.
std::vector<Range> InstrumentedPlatform::Ranges(Call kind, std::FILE* stream) const {
  std::vector<Range> ranges;
  for (const PlatformCall& call : Calls(kind, stream)) {
    ranges.emplace_back(static_cast<uint32_t>(call.offset), static_cast<uint32_t>(call.length));
  }
  return ranges;
}

std::vector<std::string> InstrumentedPlatform::Trace(std::initializer_list<Call> kinds) const {
  std::vector<std::string> texts;
  for (const PlatformCall& call : Calls(kinds)) texts.push_back(call.Text());
  return texts;
}

// --- The one path -------------------------------------------------------------------

std::optional<InstrumentedPlatform::Failure> InstrumentedPlatform::Decide(const PlatformCall& call) {
  // Waits are exempt from every source of failure but still count in total_. With a kAny fault at
  // call 3 and a Sleep as third call, a one-time fault hits nothing, while a persistent one starts
  // at the next call that is not a Sleep.
  if (call.kind == Call::kSleep) return std::nullopt;
  if (armed_ && (fault_.kind == Call::kAny || fault_.kind == call.kind)) {
    // A kAny fault counts over all kinds together, a fault on one kind over the calls of that
    // kind.
    const unsigned n = fault_.kind == Call::kAny ? total_ : call.nth;
    if (fault_.persistent ? n >= fault_.nth : n == fault_.nth) {
      return Failure{fault_.error, fault_.short_transfer, fault_.keep_lock};
    }
  }
  // The armed fault comes first, then the standing error for the kind, then the rule; the first
  // that gives an error decides, and the later ones are not asked.
  const Error every = fail_every_[static_cast<std::size_t>(call.kind)];
  if (every != Error::kNone) return Failure{every};
  if (rule_) {
    const Error ruled = rule_(call);
    if (ruled != Error::kNone) return Failure{ruled, rule_short_};
  }
  return std::nullopt;
}

// The error returned is what the chosen functor gives, which may differ from the injected one:
// ShareInstalledIn turns some failures into kNone.
template <typename Forward, typename Fail>
Error InstrumentedPlatform::Run(PlatformCall call, Forward forward, Fail fail) {
  call.nth = ++counts_[static_cast<std::size_t>(call.kind)];
  ++total_;
  // The entry is reached by index from here on, because calls made by a hook can reallocate calls_
  // and would leave a reference dangling. The index itself holds as long as no hook empties the
  // record through Reset or Arm.
  const std::size_t index = calls_.size();
  calls_.push_back(call);
  // The hooks get their own copies: calls they make grow calls_.
  if (before_) before_(call);
  const std::optional<Failure> failure = Decide(call);
  Error result = Error::kNone;
  if (failure) {
    ++failures_;
    calls_[index].failed = true;
    result = fail(*failure, index);
    // Set after the functor, since fail may make real calls (Close, Unlock, half a transfer) that
    // change errno themselves.
    errno = zeb::platform::ErrnoFor(failure->error);
  } else {
    result = forward(index);
  }
  calls_[index].result = result;
  if (after_) {
    // Copied after the result is stored, so the hook sees the finished call with its result, its
    // failed flag and, for Open, the new stream.
    const PlatformCall done = calls_[index];
    after_(done);
  }
  return result;
}

// --- The calls ------------------------------------------------------------------------

bool InstrumentedPlatform::ShareInstalled() {
  // The interface has no error to return here, so an injected failure reads as "not installed";
  // the error shows in the record and in errno.
  bool installed = false;
  Run(
      Of(Call::kShareInstalled, nullptr),
      [&](std::size_t) {
        installed = os_.ShareInstalled();
        return Error::kNone;
      },
      [&](const Failure& f, std::size_t) { return f.error; });
  return installed;
}

// A failed open does not reach the OS, so no file is created or emptied by a "w" mode.
Error InstrumentedPlatform::Open(const char* path, const char* mode, int share, std::FILE** stream) {
  PlatformCall call = Pathed(Call::kOpen, path);
  call.mode = mode != nullptr ? mode : "(null)";
  call.share = share;
  return Run(
      std::move(call),
      [&](std::size_t index) {
        const Error result = os_.Open(path, mode, share, stream);
        // The stream is unknown until the open succeeds; storing it now lets queries by stream
        // find the Open along with the calls that follow.
        if (result == Error::kNone && stream != nullptr) calls_[index].stream = *stream;
        return result;
      },
      [&](const Failure& f, std::size_t) {
        // Overwrites whatever the caller had there, so that an old stream cannot be mistaken for
        // the result.
        if (stream != nullptr) *stream = nullptr;
        return f.error;
      });
}

Error InstrumentedPlatform::Close(std::FILE* stream) {
  // The stream is gone either way: the library must never use it again.
  return Run(
      Of(Call::kClose, stream), [&](std::size_t) { return os_.Close(stream); },
      [&](const Failure& f, std::size_t) {
        os_.Close(stream);
        return f.error;
      });
}

// A refused lock is not taken from the OS, so the caller has nothing to release.
Error InstrumentedPlatform::Lock(std::FILE* stream, uint32_t offset, uint32_t length) {
  return Run(
      Ranged(Call::kLock, stream, offset, length), [&](std::size_t) { return os_.Lock(stream, offset, length); },
      [&](const Failure& f, std::size_t) { return f.error; });
}

Error InstrumentedPlatform::Unlock(std::FILE* stream, uint32_t offset, uint32_t length) {
  return Run(
      Ranged(Call::kUnlock, stream, offset, length), [&](std::size_t) { return os_.Unlock(stream, offset, length); },
      [&](const Failure& f, std::size_t) {
        // By default the range is really released although an error is reported; with keep_lock it
        // stays locked at the OS, where another process can run into it.
        if (!f.keep_lock) os_.Unlock(stream, offset, length);
        return f.error;
      });
}

// Shared by Read and Write. The move functor takes its own size and count because the failure path
// asks for single bytes instead of the caller's items.
template <typename Move>
std::size_t InstrumentedPlatform::TransferItems(Call kind, std::FILE* stream, std::size_t size, std::size_t count,
                                                Error* error, Move move) {
  std::size_t moved = 0;
  const Error result = Run(
      Items(kind, stream, size, count),
      [&](std::size_t) {
        Error e = Error::kNone;
        moved = move(size, count, &e);
        return e;
      },
      [&](const Failure& f, std::size_t) {
        // Half of the bytes, so that even a single item is cut in two and
        // the stream's position moves by less than an item.
        const std::size_t half = size * count / 2;
        if (f.short_transfer && half > 0 && size > 0) {
          Error ignored = Error::kNone;
          // Moves bytes, then reports whole items. For 3 items of 128 bytes, half is 192: 192
          // bytes move, 1 item is reported and the position ends 64 bytes into the second. For 1
          // item, 64 bytes move and 0 is reported.
          moved = move(1, half, &ignored) / size;
        }
        return f.error;
      });
  if (error != nullptr) *error = result;
  return moved;
}

std::size_t InstrumentedPlatform::Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                                       Error* error) {
  return TransferItems(Call::kRead, stream, size, count, error,
                       [&](std::size_t s, std::size_t c, Error* e) { return os_.Read(buffer, s, c, stream, e); });
}

std::size_t InstrumentedPlatform::Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                                        Error* error) {
  return TransferItems(Call::kWrite, stream, size, count, error,
                       [&](std::size_t s, std::size_t c, Error* e) { return os_.Write(buffer, s, c, stream, e); });
}

// An injected failure leaves the stream's buffer as it was, so the bytes can still reach the file
// at a later flush or close.
Error InstrumentedPlatform::Flush(std::FILE* stream) {
  return Run(
      Of(Call::kFlush, stream), [&](std::size_t) { return os_.Flush(stream); },
      [&](const Failure& f, std::size_t) { return f.error; });
}

Error InstrumentedPlatform::ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length,
                                   std::size_t* done) {
  return Run(
      Ranged(Call::kReadAt, stream, offset, length),
      [&](std::size_t) { return os_.ReadAt(stream, offset, buffer, length, done); },
      [&](const Failure& f, std::size_t) {
        std::size_t moved = 0;
        // With a length of 128, the first 64 bytes are read and *done is 64; a length of 1 cannot
        // be halved and moves nothing.
        if (f.short_transfer && length > 1) os_.ReadAt(stream, offset, buffer, length / 2, &moved);
        if (done != nullptr) *done = moved;
        return f.error;
      });
}

Error InstrumentedPlatform::WriteAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                                    std::size_t* done) {
  return Run(
      Ranged(Call::kWriteAt, stream, offset, length),
      [&](std::size_t) { return os_.WriteAt(stream, offset, buffer, length, done); },
      [&](const Failure& f, std::size_t) {
        std::size_t moved = 0;
        // The first half really lands in the file, leaving a record with new bytes in front and
        // old ones behind.
        if (f.short_transfer && length > 1) os_.WriteAt(stream, offset, buffer, length / 2, &moved);
        if (done != nullptr) *done = moved;
        return f.error;
      });
}

Error InstrumentedPlatform::Truncate(std::FILE* stream, uint64_t length) {
  PlatformCall call = Of(Call::kTruncate, stream);
  call.offset = length;
  return Run(
      std::move(call), [&](std::size_t) { return os_.Truncate(stream, length); },
      [&](const Failure& f, std::size_t) { return f.error; });
}

// An injected failure answers false, which the caller cannot tell from a missing file.
bool InstrumentedPlatform::Exists(const char* path) {
  bool exists = false;
  Run(
      Pathed(Call::kExists, path),
      [&](std::size_t) {
        exists = os_.Exists(path);
        return Error::kNone;
      },
      [&](const Failure& f, std::size_t) { return f.error; });
  return exists;
}

// Likewise, a failure here reads as two different files.
bool InstrumentedPlatform::SameFile(const char* path_a, const char* path_b) {
  PlatformCall call = Pathed(Call::kSameFile, path_a);
  call.other_path = path_b != nullptr ? path_b : "(null)";
  bool same = false;
  Run(
      std::move(call),
      [&](std::size_t) {
        same = os_.SameFile(path_a, path_b);
        return Error::kNone;
      },
      [&](const Failure& f, std::size_t) { return f.error; });
  return same;
}

Error InstrumentedPlatform::GetStamp(std::FILE* stream, FileStamp* stamp) {
  return Run(
      Of(Call::kGetStamp, stream), [&](std::size_t) { return os_.GetStamp(stream, stamp); },
      [&](const Failure& f, std::size_t) { return f.error; });
}

Error InstrumentedPlatform::SetStamp(std::FILE* stream, const FileStamp& stamp) {
  return Run(
      Of(Call::kSetStamp, stream), [&](std::size_t) { return os_.SetStamp(stream, stamp); },
      [&](const Failure& f, std::size_t) { return f.error; });
}

// The failure functor is there because Run requires one; Decide does not let a Sleep fail.
void InstrumentedPlatform::Sleep(unsigned milliseconds) {
  PlatformCall call = Of(Call::kSleep, nullptr);
  call.length = milliseconds;
  Run(
      std::move(call),
      [&](std::size_t) {
        os_.Sleep(milliseconds);
        return Error::kNone;
      },
      [&](const Failure& f, std::size_t) { return f.error; });
}

Error InstrumentedPlatform::HostPath(const char* path, std::string* host_path) {
  return Run(
      Pathed(Call::kHostPath, path), [&](std::size_t) { return os_.HostPath(path, host_path); },
      [&](const Failure& f, std::size_t) { return f.error; });
}

Error InstrumentedPlatform::MakeDirectory(const char* path) {
  return Run(
      Pathed(Call::kMakeDirectory, path), [&](std::size_t) { return os_.MakeDirectory(path); },
      [&](const Failure& f, std::size_t) { return f.error; });
}

// On an injected failure neither name is touched, so both files remain as they were.
Error InstrumentedPlatform::ReplaceFile(const char* from, const char* to) {
  PlatformCall call = Pathed(Call::kReplaceFile, from);
  call.other_path = to != nullptr ? to : "(null)";
  return Run(
      std::move(call), [&](std::size_t) { return os_.ReplaceFile(from, to); },
      [&](const Failure& f, std::size_t) { return f.error; });
}

Error InstrumentedPlatform::RemoveFile(const char* path) {
  return Run(
      Pathed(Call::kRemoveFile, path), [&](std::size_t) { return os_.RemoveFile(path); },
      [&](const Failure& f, std::size_t) { return f.error; });
}

Error InstrumentedPlatform::ShareInstalledIn(const char* directory, bool* works) {
  return Run(
      Pathed(Call::kShareInstalledIn, directory), [&](std::size_t) { return os_.ShareInstalledIn(directory, works); },
      [&](const Failure& f, std::size_t) {
        // These three errors are passed on as they are. Any other becomes a successful answer of
        // "does not work": with kBusy injected, the caller gets kNone and *works false, while the
        // record still has failed set.
        if (f.error == Error::kNotFound || f.error == Error::kAccess || f.error == Error::kInvalid) return f.error;
        if (works != nullptr) *works = false;
        return Error::kNone;
      });
}

Error InstrumentedPlatform::CheckMount(const char* path, std::vector<zeb::platform::MountWarning>* warnings) {
  return Run(
      Pathed(Call::kCheckMount, path), [&](std::size_t) { return os_.CheckMount(path, warnings); },
      [&](const Failure& f, std::size_t) {
        if (warnings != nullptr) warnings->clear();
        return f.error;
      });
}

Error InstrumentedPlatform::ReadLockTable(const std::vector<std::string>& paths,
                                          std::vector<zeb::platform::TableLock>* locks, std::vector<int64_t>* sizes) {
  // The record names the first path only, or an empty one when the list is empty.
  return Run(
      Pathed(Call::kReadLockTable, paths.empty() ? "" : paths.front().c_str()),
      [&](std::size_t) { return os_.ReadLockTable(paths, locks, sizes); },
      [&](const Failure& f, std::size_t) {
        if (locks != nullptr) locks->clear();
        // One -1 per path keeps sizes parallel to paths, so indexing by path stays in range after
        // a failure.
        if (sizes != nullptr) sizes->assign(paths.size(), -1);
        return f.error;
      });
}

Error InstrumentedPlatform::ListDirectory(const char* path, std::vector<zeb::platform::DirectoryEntry>* entries) {
  return Run(
      Pathed(Call::kListDirectory, path), [&](std::size_t) { return os_.ListDirectory(path, entries); },
      [&](const Failure& f, std::size_t) {
        // Drops entries from an earlier call, so a caller that reuses the vector finds no old
        // listing in it.
        if (entries != nullptr) entries->clear();
        return f.error;
      });
}

}  // namespace zeb::test
