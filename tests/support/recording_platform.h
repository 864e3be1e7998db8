// Platform layers for tests that watch what the library asks of the
// operating system, beside FaultPlatform (which fails chosen calls by number).
//
// ForwardingPlatform hands every call to the OS implementation
// (zeb::platform::Native()); a test derives from it and overrides only the
// calls it watches or changes.
//
// RecordingPlatform records every call with its arguments and its result, in
// order, and can run a hook just before or just after each call (to act while
// a lock is held, to change a file under a search) or make every call of one
// kind fail with a chosen error.
//
//   ScopedRecorder recorder;    // a RecordingPlatform installed while it lives
//   ...operation under test...
//   EXPECT_EQ(recorder.Ranges(Call::kLock), (std::vector<Range>{{4096, 4096}}));
//   EXPECT_EQ(recorder.Trace({Call::kLock, Call::kReadAt}),
//             (std::vector<std::string>{"Lock 4096+4096", "ReadAt 4096+4096"}));
//
// A call is recorded before it is handed on, so calls a hook makes through
// the installed platform come after it in the record.
#ifndef ZEB_TESTS_SUPPORT_RECORDING_PLATFORM_H_
#define ZEB_TESTS_SUPPORT_RECORDING_PLATFORM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "../../lib/platform/platform.h"
#include "support/fault_platform.h"

namespace zeb::test {

using Range = std::pair<uint32_t, uint32_t>;  // offset, length

class ForwardingPlatform : public zeb::platform::Platform {
 public:
  using Error = zeb::platform::Error;
  using FileStamp = zeb::platform::FileStamp;

  bool ShareInstalled() override { return os_.ShareInstalled(); }
  Error Open(const char* path, const char* mode, int share, std::FILE** stream) override {
    return os_.Open(path, mode, share, stream);
  }
  Error Close(std::FILE* stream) override { return os_.Close(stream); }
  Error Lock(std::FILE* stream, uint32_t offset, uint32_t length) override {
    return os_.Lock(stream, offset, length);
  }
  Error Unlock(std::FILE* stream, uint32_t offset, uint32_t length) override {
    return os_.Unlock(stream, offset, length);
  }
  std::size_t Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                   Error* error) override {
    return os_.Read(buffer, size, count, stream, error);
  }
  std::size_t Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                    Error* error) override {
    return os_.Write(buffer, size, count, stream, error);
  }
  Error Flush(std::FILE* stream) override { return os_.Flush(stream); }
  Error ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length,
               std::size_t* done) override {
    return os_.ReadAt(stream, offset, buffer, length, done);
  }
  Error WriteAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                std::size_t* done) override {
    return os_.WriteAt(stream, offset, buffer, length, done);
  }
  Error Truncate(std::FILE* stream, uint64_t length) override { return os_.Truncate(stream, length); }
  bool Exists(const char* path) override { return os_.Exists(path); }
  bool SameFile(const char* a, const char* b) override { return os_.SameFile(a, b); }
  Error GetStamp(std::FILE* stream, FileStamp* stamp) override { return os_.GetStamp(stream, stamp); }
  Error SetStamp(std::FILE* stream, const FileStamp& stamp) override {
    return os_.SetStamp(stream, stamp);
  }
  void Sleep(unsigned milliseconds) override { os_.Sleep(milliseconds); }
  Error HostPath(const char* path, std::string* host) override { return os_.HostPath(path, host); }
  Error MakeDirectory(const char* path) override { return os_.MakeDirectory(path); }
  Error ReplaceFile(const char* from, const char* to) override { return os_.ReplaceFile(from, to); }
  Error RemoveFile(const char* path) override { return os_.RemoveFile(path); }

 protected:
  zeb::platform::Platform& os() { return os_; }

 private:
  zeb::platform::Platform& os_ = zeb::platform::Native();
};

// One call as the recorder saw it. Fields a call does not have stay at their
// defaults: `path` and `mode` are the first path and the mode of an Open
// (the first path of SameFile and Exists too), `offset` and `length` the
// range of a lock or of a positioned transfer, `offset` alone the new length
// of a Truncate, `size` and `count` the items of a stream Read or Write.
struct PlatformCall {
  Call kind = Call::kAny;
  std::FILE* stream = nullptr;
  std::string path;
  std::string mode;
  int share = 0;
  uint64_t offset = 0;
  std::size_t length = 0;
  std::size_t size = 0;
  std::size_t count = 0;
  Error result = Error::kNone;  // what the caller got (kNone for calls without a category)

  // "Open PATH MODE share N", "Lock 4096+4096", "Read 1x61440", "Close", ...
  std::string Text() const;
  // The bytes a transfer asked for: size * count, or the positioned length.
  std::size_t bytes() const { return kind == Call::kRead || kind == Call::kWrite ? size * count : length; }
};

class RecordingPlatform : public ForwardingPlatform {
 public:
  using Hook = std::function<void(const PlatformCall& call)>;

  // Every call since construction or Clear, in order.
  const std::vector<PlatformCall>& calls() const { return calls_; }
  void Clear() { calls_.clear(); }

  // The calls of one kind; with a stream, only those on that stream.
  std::vector<PlatformCall> Calls(Call kind, std::FILE* stream = nullptr) const;
  std::size_t Count(Call kind, std::FILE* stream = nullptr) const;
  // The calls of any of the given kinds, in order.
  std::vector<PlatformCall> Calls(std::initializer_list<Call> kinds, std::FILE* stream = nullptr) const;
  // The bytes each transfer of the given kinds asked for, in order.
  std::vector<std::size_t> BytesAsked(std::initializer_list<Call> kinds) const;
  // The ranges of the Lock, Unlock, ReadAt or WriteAt calls of that kind.
  std::vector<Range> Ranges(Call kind, std::FILE* stream = nullptr) const;
  // Text() of the calls of the given kinds, in order.
  std::vector<std::string> Trace(std::initializer_list<Call> kinds) const;

  // `before` runs just before a call is handed on (its result not yet
  // known); `after` just after, with the result. Either may be empty.
  void SetBefore(Hook hook) { before_ = std::move(hook); }
  void SetAfter(Hook hook) { after_ = std::move(hook); }

  // Every later call of `kind` fails with `error` (kNone: no longer) without
  // reaching the OS: no file opened, no byte moved, flushed or locked.
  // A failing Close still closes the stream (it is gone whatever the
  // result); Exists, SameFile and ShareInstalled give false.
  void FailEvery(Call kind, Error error) { fail_[static_cast<std::size_t>(kind)] = error; }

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
  bool SameFile(const char* a, const char* b) override;
  Error GetStamp(std::FILE* stream, FileStamp* stamp) override;
  Error SetStamp(std::FILE* stream, const FileStamp& stamp) override;
  void Sleep(unsigned milliseconds) override;
  Error HostPath(const char* path, std::string* host) override;

 private:
  // Records the call and runs `before`; the index of the record.
  std::size_t Begin(PlatformCall call);
  // Stores the result and runs `after`; gives the result back.
  Error End(std::size_t index, Error result);
  Error FailureFor(Call kind) const { return fail_[static_cast<std::size_t>(kind)]; }

  std::vector<PlatformCall> calls_;
  Hook before_;
  Hook after_;
  std::array<Error, kCallKinds> fail_{};
};

// A RecordingPlatform that is the installed platform for its lifetime and
// puts back the one installed before.
class ScopedRecorder : public RecordingPlatform {
 public:
  ScopedRecorder() : previous_(zeb::platform::Install(this)) {}
  ~ScopedRecorder() override { zeb::platform::Install(previous_); }
  ScopedRecorder(const ScopedRecorder&) = delete;
  ScopedRecorder& operator=(const ScopedRecorder&) = delete;

 private:
  zeb::platform::Platform* previous_;
};

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_RECORDING_PLATFORM_H_
