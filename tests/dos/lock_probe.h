// Catching the library in the middle of an operation: a platform layer that
// is the OS layer, except that each lock it grants is followed, while it is
// held, by a call of the test's function. The library's own transfer locks
// last microseconds; this is how a test lets a DOS node meet one.
//
//   LockProbe probe([&](std::FILE*, uint32_t offset, uint32_t length) {
//     if (offset == 1024 && length == 1024) ...run a DOS program that tries the range...
//   });
//   users.Read(2);       // the probe runs while the read holds record 2
//
// Installed for the object's lifetime (zeb::platform::Install). The function
// runs after every lock granted, except locks taken while it runs itself;
// nothing else changes.
#ifndef ZEB_TESTS_DOS_LOCK_PROBE_H_
#define ZEB_TESTS_DOS_LOCK_PROBE_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "../lib/platform/platform.h"

namespace zeb::test {

class LockProbe final : public platform::Platform {
 public:
  using Hook = std::function<void(std::FILE* stream, uint32_t offset, uint32_t length)>;

  explicit LockProbe(Hook hook) : hook_(std::move(hook)), previous_(platform::Install(this)) {}
  ~LockProbe() override { platform::Install(previous_); }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  // Locks granted so far.
  int locks() const { return locks_; }

  platform::Error Lock(std::FILE* stream, uint32_t offset, uint32_t length) override {
    const platform::Error error = os().Lock(stream, offset, length);
    if (error == platform::Error::kNone && length != 0) {
      ++locks_;
      if (hook_ && !in_hook_) {
        in_hook_ = true;
        hook_(stream, offset, length);
        in_hook_ = false;
      }
    }
    return error;
  }

  bool ShareInstalled() override { return os().ShareInstalled(); }
  platform::Error Open(const char* path, const char* mode, int share, std::FILE** stream) override {
    return os().Open(path, mode, share, stream);
  }
  platform::Error Close(std::FILE* stream) override { return os().Close(stream); }
  platform::Error Unlock(std::FILE* stream, uint32_t offset, uint32_t length) override {
    return os().Unlock(stream, offset, length);
  }
  std::size_t Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                   platform::Error* error) override {
    return os().Read(buffer, size, count, stream, error);
  }
  std::size_t Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                    platform::Error* error) override {
    return os().Write(buffer, size, count, stream, error);
  }
  platform::Error Flush(std::FILE* stream) override { return os().Flush(stream); }
  platform::Error ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length,
                         std::size_t* done) override {
    return os().ReadAt(stream, offset, buffer, length, done);
  }
  platform::Error WriteAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                          std::size_t* done) override {
    return os().WriteAt(stream, offset, buffer, length, done);
  }
  platform::Error Truncate(std::FILE* stream, uint64_t length) override { return os().Truncate(stream, length); }
  bool Exists(const char* path) override { return os().Exists(path); }
  bool SameFile(const char* a, const char* b) override { return os().SameFile(a, b); }
  platform::Error GetStamp(std::FILE* stream, platform::FileStamp* stamp) override {
    return os().GetStamp(stream, stamp);
  }
  platform::Error SetStamp(std::FILE* stream, const platform::FileStamp& stamp) override {
    return os().SetStamp(stream, stamp);
  }
  void Sleep(unsigned milliseconds) override { os().Sleep(milliseconds); }
  platform::Error HostPath(const char* path, std::string* host_path) override {
    return os().HostPath(path, host_path);
  }

 private:
  static platform::Platform& os() { return platform::Native(); }

  Hook hook_;
  platform::Platform* previous_;
  int locks_ = 0;
  bool in_hook_ = false;
};

}  // namespace zeb::test

#endif  // ZEB_TESTS_DOS_LOCK_PROBE_H_
