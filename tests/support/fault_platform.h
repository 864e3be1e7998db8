// A platform layer for tests that counts every call the library makes into
// the operating system and fails a chosen one: the Nth call of one kind (or
// of any kind), once or from then on, with a chosen error. Everything else is
// handed to the OS implementation (zeb::platform::Native()).
//
//   FaultPlatform faults;                      // counts, fails nothing yet
//   ScopedPlatform installed(&faults);         // the library now calls it
//   faults.Arm(Fault::Nth(Call::kWriteAt, 1, Error::kNoSpace));
//   ...operation under test...
//   EXPECT_EQ(faults.failures(), 1u);
//
// What a failed call does:
//   - Open, Lock, Read, Write, Flush, ReadAt, WriteAt, Truncate, GetStamp,
//     SetStamp, HostPath: nothing at all (no file opened, no byte moved or locked),
//     unless the fault asks for a short transfer, where ReadAt/WriteAt and
//     Read/Write first move half of the bytes, as a disk that fills up in the
//     middle of a write does. Open sets errno as the OS layer would.
//   - Close: the stream is closed all the same (the interface says the
//     stream is gone whatever the result), then the error is reported.
//   - Unlock: by default the range is unlocked and the error reported (an
//     unlock the kernel refuses but performs); with Fault::keep_lock the
//     range stays locked, the error reported.
//   - Exists, SameFile, ShareInstalled give false (an error there reads as
//     "no"); Sleep is counted and never fails.
// A fault of kind kAny counts calls of every kind together.
#ifndef ZEB_TESTS_SUPPORT_FAULT_PLATFORM_H_
#define ZEB_TESTS_SUPPORT_FAULT_PLATFORM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../../lib/platform/platform.h"

namespace zeb::test {

using zeb::platform::Error;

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
  kAny,  // not a call: "every kind" in a Fault
};
inline constexpr int kCallKinds = static_cast<int>(Call::kAny);

const char* CallName(Call call);
using zeb::platform::ErrorName;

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

// One call as the platform saw it, for traces and failure messages.
struct CallRecord {
  Call kind;
  bool failed;
  std::string detail;  // the path of an Open, the range of a Lock, ...
};

class FaultPlatform final : public zeb::platform::Platform {
 public:
  FaultPlatform() = default;

  // Arms one fault; the call counts start again from 0. Disarm stops
  // failing calls but keeps counting (a lock holder that goes away).
  void Arm(const Fault& fault);
  void Disarm() { armed_ = false; }
  bool armed() const { return armed_; }

  // Calls since construction, the last Arm or ResetCounts.
  unsigned count(Call kind) const;
  unsigned total() const { return total_; }
  unsigned failures() const { return failures_; }
  void ResetCounts();

  // Called at the start of every call, before it is counted as failed or
  // handed on, with its kind and its number among calls of that kind (1 for
  // the first). A test can stop a process there, in the middle of an
  // operation (to kill it while it holds a lock, say).
  using Observer = std::function<void(Call kind, unsigned nth_of_kind)>;
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

  // When enabled, every call is recorded in order (for a walk's first,
  // clean run, and for messages about the call that was failed).
  void EnableTrace(bool on) { trace_on_ = on; }
  const std::vector<CallRecord>& trace() const { return trace_; }

  // Platform.
  bool ShareInstalled() override;
  Error Open(const char* path, const char* mode, int share, std::FILE** stream) override;
  Error Close(std::FILE* stream) override;
  Error Lock(std::FILE* stream, uint32_t offset, uint32_t length) override;
  Error Unlock(std::FILE* stream, uint32_t offset, uint32_t length) override;
  std::size_t Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                   Error* error) override;
  std::size_t Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                    Error* error) override;
  Error Flush(std::FILE* stream) override;
  Error ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length,
               std::size_t* done) override;
  Error WriteAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                std::size_t* done) override;
  Error Truncate(std::FILE* stream, uint64_t length) override;
  bool Exists(const char* path) override;
  bool SameFile(const char* path_a, const char* path_b) override;
  Error GetStamp(std::FILE* stream, zeb::platform::FileStamp* stamp) override;
  Error SetStamp(std::FILE* stream, const zeb::platform::FileStamp& stamp) override;
  void Sleep(unsigned milliseconds) override;
  Error HostPath(const char* path, std::string* host_path) override;
  Error MakeDirectory(const char* path) override { return os_.MakeDirectory(path); }
  Error ReplaceFile(const char* from, const char* to) override { return os_.ReplaceFile(from, to); }
  Error RemoveFile(const char* path) override { return os_.RemoveFile(path); }

 private:
  // Counts the call and says whether it is to fail.
  bool Next(Call kind, std::string detail);

  zeb::platform::Platform& os_ = zeb::platform::Native();
  Fault fault_{};
  bool armed_ = false;
  std::array<unsigned, kCallKinds> counts_{};
  unsigned total_ = 0;
  unsigned failures_ = 0;
  bool trace_on_ = false;
  std::vector<CallRecord> trace_;
  Observer observer_;
};

// Installs a platform for the lifetime of the object and puts back the one
// that was installed before.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(zeb::platform::Platform* platform)
      : previous_(zeb::platform::Install(platform)) {}
  ~ScopedPlatform() { zeb::platform::Install(previous_); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  zeb::platform::Platform* previous_;
};

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_FAULT_PLATFORM_H_
