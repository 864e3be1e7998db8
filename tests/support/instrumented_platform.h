// The one platform layer for tests that watch or disturb what the library
// asks of the operating system: it records every call with its arguments
// and result, runs a test's hooks just before and just after each call, and
// fails the calls it is told to. Everything else goes to the OS
// implementation (zeb::platform::Native()) unchanged.
//
//   InstalledPlatform platform;                 // installed while it lives
//   platform.Arm(Fault::Nth(Call::kWriteAt, 1, Error::kNoSpace));
//   ...operation under test...
//   EXPECT_EQ(platform.failures(), 1u);
//   EXPECT_EQ(platform.Ranges(Call::kLock), (std::vector<Range>{{4096, 4096}}));
//   EXPECT_EQ(platform.Trace({Call::kLock, Call::kReadAt}),
//             (std::vector<std::string>{"Lock 4096+4096", "ReadAt 4096+4096"}));
//
// Every call takes one path (Begin, Decide, the OS or the failure, End), so
// a new call of the platform interface is added here once: a Call kind, its
// name and text, and one member that says how it forwards and how it fails.
//
// Which calls fail, checked in this order (the first that applies wins):
//   - the armed Fault: the Nth call of one kind (or of any kind), once or
//     from then on, with a chosen error, optionally as a short transfer or
//     an unlock that keeps its lock;
//   - FailEvery(kind, error): every later call of that kind;
//   - FailWhen(rule): whatever a test's rule picks from the call itself.
// What a failed call does:
//   - Open, Lock, Read, Write, Flush, ReadAt, WriteAt, Truncate, GetStamp,
//     SetStamp, HostPath, MakeDirectory, ReplaceFile, RemoveFile: nothing at all (no file opened, no byte moved or
//     locked), unless the fault asks for a short transfer, where ReadAt and
//     WriteAt, Read and Write first move half of the bytes, as a disk that
//     fills up in the middle of a write does;
//   - Close: the stream is closed all the same (the interface says the
//     stream is gone whatever the result), then the error is reported;
//   - Unlock: the range is unlocked and the error reported (an unlock the
//     kernel refuses but performs), unless the fault has keep_lock, where
//     the range stays locked;
//   - Exists, SameFile, ShareInstalled give false (an error there reads as
//     "no"); Sleep is recorded and never fails;
//   - ShareInstalledIn fails as the interface says with kNotFound, kAccess
//     or kInvalid (*works untouched); any other error is a probe whose locks
//     failed: kNone with *works false (a file system without lock support);
//   - CheckMount gives the error with no warnings, ReadLockTable with no
//     locks (and every size -1), ListDirectory with no entries.
// Every failure sets errno to the category's value, as the OS layer would.
//
// A call is recorded before it is handed on, so calls that a hook makes
// through the installed platform come after it in the record.
#ifndef ZEB_TESTS_SUPPORT_INSTRUMENTED_PLATFORM_H_
#define ZEB_TESTS_SUPPORT_INSTRUMENTED_PLATFORM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../lib/platform/platform.h"

namespace zeb::test {

using zeb::platform::Error;
using zeb::platform::ErrorName;

// The kinds of platform call, in the order of the interface.
enum class Call : int {
  kShareInstalled = 0,
  kOpen,
  kClose,
  kLock,
  kUnlock,
  kRead,
  kWrite,
  kFlush,
  kReadAt,
  kWriteAt,
  kTruncate,
  kExists,
  kSameFile,
  kGetStamp,
  kSetStamp,
  kSleep,
  kHostPath,
  kMakeDirectory,
  kReplaceFile,
  kRemoveFile,
  kShareInstalledIn,
  kCheckMount,
  kReadLockTable,
  kListDirectory,
  kAny,  // not a call: "every kind" in a Fault or a count
};
inline constexpr int kCallKinds = static_cast<int>(Call::kAny);

const char* CallName(Call call);

using Range = std::pair<uint32_t, uint32_t>;  // offset, length

// Which call fails and how.
struct Fault {
  Call kind = Call::kAny;  // kAny: the Nth call whatever its kind
  unsigned nth = 0;        // 1 for the first call of that kind; 0 disarms
  Error error = Error::kIo;
  bool persistent = false;      // false: only the Nth call; true: the Nth and every later one
  bool short_transfer = false;  // transfers move half their bytes before failing
  bool keep_lock = false;       // a failing Unlock leaves the range locked

  static Fault Nth(Call kind, unsigned nth, Error error) { return Fault{kind, nth, error, false}; }
  static Fault From(Call kind, unsigned nth, Error error) { return Fault{kind, nth, error, true}; }
  std::string Describe() const;
};

// One call as the platform saw it. Fields a call does not have stay at
// their defaults: `path` is the path of an Open, Exists, HostPath,
// MakeDirectory, RemoveFile, ShareInstalledIn, CheckMount or ListDirectory,
// the first of ReadLockTable's files and the first of SameFile and ReplaceFile
// (`other_path` the second), `offset` and `length` the
// range of a lock or of a positioned transfer, `offset` alone the new
// length of a Truncate, `length` alone the milliseconds of a Sleep, `size`
// and `count` the items of a stream Read or Write.
struct PlatformCall {
  Call kind = Call::kAny;
  unsigned nth = 0;             // its number among the calls of its kind since the last Reset or Arm (1: the first)
  std::FILE* stream = nullptr;  // for an Open, the stream it gave (null when it failed)
  std::string path;
  std::string other_path;
  std::string mode;
  int share = 0;
  uint64_t offset = 0;
  std::size_t length = 0;
  std::size_t size = 0;
  std::size_t count = 0;
  bool failed = false;          // failed here rather than by the OS
  Error result = Error::kNone;  // what the caller got (kNone for calls without a category)

  // "Open PATH MODE share N", "Lock 4096+4096", "Read 1x61440", "Close", ...
  std::string Text() const;
  // The bytes a transfer asked for: size * count, or the positioned length.
  std::size_t bytes() const { return kind == Call::kRead || kind == Call::kWrite ? size * count : length; }
};

class InstrumentedPlatform : public zeb::platform::Platform {
 public:
  using FileStamp = zeb::platform::FileStamp;
  using Hook = std::function<void(const PlatformCall& call)>;
  // The error a call is to fail with, or kNone to let it through.
  using Rule = std::function<Error(const PlatformCall& call)>;

  // --- Faults

  // Arms one fault and starts the record and the counts afresh. Disarm
  // stops failing calls but keeps recording (a lock holder that goes away).
  void Arm(const Fault& fault);
  void Disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  // Every later call of `kind` fails with `error` (kNone: no longer).
  void FailEvery(Call kind, Error error) { fail_every_[static_cast<std::size_t>(kind)] = error; }
  // Every later call for which `rule` gives an error fails with it (an
  // empty rule: none); with `short_transfer`, as a Fault's short transfer.
  void FailWhen(Rule rule, bool short_transfer = false) {
    rule_ = std::move(rule);
    rule_short_ = short_transfer;
  }

  // --- The record

  // Every call since construction, the last Arm or Reset, in order.
  const std::vector<PlatformCall>& calls() const { return calls_; }
  void Reset();
  // The calls of one kind (kAny: every call); with a stream, only those on it.
  std::size_t Count(Call kind, std::FILE* stream = nullptr) const;
  // The calls that failed here.
  unsigned failures() const { return failures_; }
  std::vector<PlatformCall> Calls(Call kind, std::FILE* stream = nullptr) const;
  // The calls of any of the given kinds, in order.
  std::vector<PlatformCall> Calls(std::initializer_list<Call> kinds, std::FILE* stream = nullptr) const;
  // The bytes each transfer of the given kinds asked for, in order.
  std::vector<std::size_t> BytesAsked(std::initializer_list<Call> kinds) const;
  // The ranges of the Lock, Unlock, ReadAt or WriteAt calls of that kind.
  std::vector<Range> Ranges(Call kind, std::FILE* stream = nullptr) const;
  // Text() of the calls of the given kinds, in order.
  std::vector<std::string> Trace(std::initializer_list<Call> kinds) const;

  // --- Hooks

  // `before` runs just before a call is decided and handed on (its result
  // not yet known), `after` just after, with the result. A test can act
  // there in the middle of an operation: change a file, let another
  // process in, stop this one. Either may be empty.
  void SetBefore(Hook hook) { before_ = std::move(hook); }
  void SetAfter(Hook hook) { after_ = std::move(hook); }

  // --- Platform (final: a test changes behaviour through the above)
  bool ShareInstalled() final;
  Error Open(const char* path, const char* mode, int share, std::FILE** stream) final;
  Error Close(std::FILE* stream) final;
  Error Lock(std::FILE* stream, uint32_t offset, uint32_t length) final;
  Error Unlock(std::FILE* stream, uint32_t offset, uint32_t length) final;
  std::size_t Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) final;
  std::size_t Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) final;
  Error Flush(std::FILE* stream) final;
  Error ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done) final;
  Error WriteAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length, std::size_t* done) final;
  Error Truncate(std::FILE* stream, uint64_t length) final;
  bool Exists(const char* path) final;
  bool SameFile(const char* path_a, const char* path_b) final;
  Error GetStamp(std::FILE* stream, FileStamp* stamp) final;
  Error SetStamp(std::FILE* stream, const FileStamp& stamp) final;
  void Sleep(unsigned milliseconds) final;
  Error HostPath(const char* path, std::string* host_path) final;
  Error MakeDirectory(const char* path) final;
  Error ReplaceFile(const char* from, const char* to) final;
  Error RemoveFile(const char* path) final;
  Error ShareInstalledIn(const char* directory, bool* works) final;
  Error CheckMount(const char* path, std::vector<zeb::platform::MountWarning>* warnings) final;
  Error ReadLockTable(const std::vector<std::string>& paths, std::vector<zeb::platform::TableLock>* locks,
                      std::vector<int64_t>* sizes) final;
  Error ListDirectory(const char* path, std::vector<zeb::platform::DirectoryEntry>* entries) final;

 private:
  // How a call that is to fail fails.
  struct Failure {
    Error error = Error::kIo;
    bool short_transfer = false;
    bool keep_lock = false;
  };

  // The one path of every call: records it and runs `before`; decides
  // whether it fails; then `forward` hands it to the OS, or `fail` does
  // what a failure of its kind does and gives the error; stores the result
  // and runs `after`. `forward` and `fail` get the call's index in the
  // record (hooks may have grown it).
  template <typename Forward, typename Fail>
  Error Run(PlatformCall call, Forward forward, Fail fail);
  std::optional<Failure> Decide(const PlatformCall& call);
  // Read and Write: `move(size, count, &error)` moves items through the OS.
  template <typename Move>
  std::size_t TransferItems(Call kind, std::FILE* stream, std::size_t size, std::size_t count, Error* error, Move move);

  zeb::platform::Platform& os_ = zeb::platform::Native();
  Fault fault_{};
  bool armed_ = false;
  std::array<Error, kCallKinds> fail_every_{};
  Rule rule_;
  bool rule_short_ = false;
  std::array<unsigned, kCallKinds> counts_{};
  unsigned total_ = 0;
  unsigned failures_ = 0;
  std::vector<PlatformCall> calls_;
  Hook before_;
  Hook after_;
};

// Installs a platform for the lifetime of the object and puts back the one
// that was installed before.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(zeb::platform::Platform* platform) : previous_(zeb::platform::Install(platform)) {}
  ~ScopedPlatform() { zeb::platform::Install(previous_); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  zeb::platform::Platform* previous_;
};

// An InstrumentedPlatform that is the installed platform for its lifetime
// and puts back the one installed before.
class InstalledPlatform : public InstrumentedPlatform {
 public:
  InstalledPlatform() : installed_(this) {}

 private:
  ScopedPlatform installed_;
};

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_INSTRUMENTED_PLATFORM_H_
