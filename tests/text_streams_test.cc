// The shared text streams: the whole-file lock of each call (its range, the
// flush before the unlock, no lock without sharing or on an empty file),
// the lock-failure results against another process's lock, and the string
// reader's stops.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/instrumented_platform.h"
#include "support/internals.h"
#include "support/lock_holder.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zeb::platform::Error;
using zeb::platform::Platform;

Bytes Pattern(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>('a' + i % 26);
  return bytes;
}

class TextStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (stream_ != nullptr) std::fclose(stream_);
    IsShare = 0;
  }

  // Writes the file and opens it for update, deny-none, as a door would.
  std::FILE* Open(const Bytes& contents) {
    zeb::test::WriteFile(path_, contents);
    stream_ = fsopen(path_string_.c_str(), "r+b", kZebDenyNone);
    EXPECT_NE(stream_, nullptr);
    return stream_;
  }
  Bytes FileBytes() const { return zeb::test::ReadFile(path_); }

  // The file's bytes read through `stream`'s own open, which may hold a
  // lock: on Windows a read of bytes locked through another open fails,
  // even in the same process.
  Bytes BytesThrough(std::FILE* stream) const {
    Bytes bytes(static_cast<std::size_t>(fs::file_size(path_)));
    std::size_t done = 0;
    const Error error = zeb::platform::Native().ReadAt(stream, 0, bytes.data(), bytes.size(), &done);
    EXPECT_EQ(error, Error::kNone);
    bytes.resize(done);
    return bytes;
  }

  // The file's bytes but byte `held` (left 0), which another process holds
  // locked: on Windows a read that meets it fails. Read through an open of
  // our own.
  Bytes BytesBeside(uint32_t held) const {
    Platform& os = zeb::platform::Native();
    std::FILE* own = nullptr;
    if (os.Open(path_string_.c_str(), "rb", kZebDenyNone, &own) != Error::kNone) {
      ADD_FAILURE() << "cannot open " << path_string_;
      return {};
    }
    Bytes bytes(static_cast<std::size_t>(fs::file_size(path_)), 0);
    const std::pair<std::size_t, std::size_t> ranges[] = {{0, std::min<std::size_t>(held, bytes.size())},
                                                          {held + 1, bytes.size()}};
    for (const auto& [from, to] : ranges) {
      if (from >= to) continue;
      std::size_t done = 0;
      EXPECT_EQ(os.ReadAt(own, from, bytes.data() + from, to - from, &done), Error::kNone);
      EXPECT_EQ(done, to - from);
    }
    os.Close(own);
    return bytes;
  }

  zeb::test::TempDir dir_;
  const fs::path path_ = dir_.path() / "bulletin.txt";
  const std::string path_string_ = path_.string();
  std::FILE* stream_ = nullptr;
};

// One call of each function, as the tests below make it at the stream's
// position, with what the call gives when it cannot have its lock.
struct StreamCall {
  const char* name;
  bool writes;
  // Makes the call; true when the result is the function's lock-failure
  // result (and, for the readers, the caller's buffer shows nothing read).
  std::function<bool(std::FILE*)> gives_lock_failure;
};

const std::vector<StreamCall>& Calls() {
  static const std::vector<StreamCall> calls = {
      {"fsgetc", false, [](std::FILE* s) { return fsgetc(s) == -1; }},
      {"fsputc", true, [](std::FILE* s) { return fsputc('Q', s) == -1; }},
      {"fsgets", false,
       [](std::FILE* s) {
         char buffer[16];
         std::memset(buffer, '#', sizeof buffer);
         const char* result = fsgets(buffer, sizeof buffer, s);
         return result == nullptr && buffer[0] == '#';
       }},
      {"fsputs", true, [](std::FILE* s) { return fsputs("QQ", s) == -1; }},
      {"fsprintf", true, [](std::FILE* s) { return fsprintf(s, "%d", 77) == -1; }},
      {"fsgetstring", false,
       [](std::FILE* s) {
         char buffer[16];
         std::memset(buffer, '#', sizeof buffer);
         const char* result = fsgetstring(buffer, 8, s);
         return result == buffer && buffer[0] == '\0' && buffer[1] == '#';
       }},
  };
  return calls;
}

TEST_F(TextStreamTest, AnotherNodesLockAnywhereGivesTheLockFailureResult) {
  const Bytes original = Pattern(100);
  for (uint32_t held : {0u, 37u, 99u}) {
    SCOPED_TRACE("byte " + std::to_string(held) + " held by another process");
    std::FILE* stream = Open(original);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(ZebCheckForShareExe(), 1);
    ASSERT_EQ(std::fseek(stream, 10, SEEK_SET), 0);

    LockHolder holder(path_string_, held);
    ASSERT_TRUE(holder.Holding());
    Bytes original_beside = original;
    original_beside[held] = 0;
    for (const StreamCall& call : Calls()) {
      SCOPED_TRACE(call.name);
      zeb::test::ScopedDelayCounter delays;
      EXPECT_TRUE(call.gives_lock_failure(stream));
      EXPECT_EQ(delays.count(), 60u);
      EXPECT_EQ(delays.requested_ms(), 60000u);
      // Untouched: the position is where it was, and nothing was written,
      // not even into the stream's buffer (a flush would show it).
      EXPECT_EQ(std::ftell(stream), 10);
      ASSERT_EQ(std::fflush(stream), 0);
      EXPECT_EQ(BytesBeside(held), original_beside);
    }
    EXPECT_EQ(holder.Finish(), 0);
    EXPECT_EQ(FileBytes(), original);

    // Nothing was read ahead either: the next character is still byte 10.
    zeb::test::ScopedDelayCounter delays;
    EXPECT_EQ(fsgetc(stream), original[10]);
    EXPECT_EQ(delays.count(), 0u);
    std::fclose(stream);
    stream_ = nullptr;
  }
}

TEST_F(TextStreamTest, EachCallLocksTheWholeFileAndWritersFlushFirst) {
  for (const StreamCall& call : Calls()) {
    SCOPED_TRACE(call.name);
    const Bytes original = Pattern(100);
    std::FILE* stream = Open(original);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(ZebCheckForShareExe(), 1);
    ASSERT_EQ(std::fseek(stream, 10, SEEK_SET), 0);

    InstalledPlatform recorder;
    Bytes at_unlock;
    recorder.SetBefore([&](const PlatformCall& c) {
      if (c.kind == Call::kUnlock) at_unlock = BytesThrough(stream);
    });
    EXPECT_FALSE(call.gives_lock_failure(stream));
    EXPECT_EQ(recorder.Ranges(Call::kLock), (std::vector<Range>{{0, 100}}));
    EXPECT_EQ(recorder.Ranges(Call::kUnlock), (std::vector<Range>{{0, 100}}));
    if (call.writes) {
      // What the writer wrote was in the file before the unlock.
      EXPECT_NE(at_unlock, original);
      EXPECT_EQ(at_unlock, FileBytes());
    }
    std::fclose(stream);
    stream_ = nullptr;
  }
}

// Opens args[0], signals, and once released tries bytes 0, 99 and 100:
// 0 when the first two are held elsewhere and the third is free, else the
// faults as bits (64 and up: no probe made).
ZEB_CHILD_BODY(ProbeAroundTheEnd) {
  Platform& os = zeb::platform::Native();
  std::FILE* probe = nullptr;
  if (os.Open(args.at(0).c_str(), "r+b", kZebDenyNone, &probe) != Error::kNone) return 64;
  pipe.Signal();
  if (!pipe.Wait()) return 65;
  int faults = 0;
  if (os.Lock(probe, 0, 1) != Error::kBusy) faults |= 1;
  if (os.Lock(probe, 99, 1) != Error::kBusy) faults |= 2;
  if (os.Lock(probe, 100, 1) != Error::kNone) faults |= 4;
  os.Close(probe);
  return faults;
}

TEST_F(TextStreamTest, FputcAtTheEndLocksOnlyTheBytesThatWereThere) {
  std::FILE* stream = Open(Pattern(100));
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(ZebCheckForShareExe(), 1);
  ASSERT_EQ(std::fseek(stream, 0, SEEK_END), 0);

  // While fsputc holds its lock, another process finds bytes 0 and 99
  // locked and byte 100, where the character goes, free.
  zeb::test::Child prober("ProbeAroundTheEnd", {path_string_});
  ASSERT_TRUE(prober.WaitReady());
  InstalledPlatform recorder;
  int probe_result = -1;
  recorder.SetAfter([&](const PlatformCall& call) {
    if (call.kind != Call::kLock || call.result != Error::kNone) return;
    prober.Release();
    probe_result = prober.Join();
  });
  EXPECT_EQ(fsputc('Z', stream), 'Z');
  EXPECT_EQ(probe_result, 0) << "1: byte 0 free, 2: byte 99 free, 4: byte 100 locked";
  EXPECT_EQ(recorder.Ranges(Call::kLock), (std::vector<Range>{{0, 100}}));
  EXPECT_EQ(recorder.Ranges(Call::kUnlock), (std::vector<Range>{{0, 100}}));
  const Bytes after = FileBytes();
  ASSERT_EQ(after.size(), 101u);
  EXPECT_EQ(after[100], 'Z');
}

TEST_F(TextStreamTest, NoLockWithoutSharingOrOnAnEmptyFile) {
  {
    std::FILE* stream = Open(Pattern(100));
    ASSERT_NE(stream, nullptr);
    IsShare = 0;
    InstalledPlatform recorder;
    for (const StreamCall& call : Calls()) {
      EXPECT_FALSE(call.gives_lock_failure(stream)) << call.name;
    }
    EXPECT_TRUE(recorder.Ranges(Call::kLock).empty());
    std::fclose(stream);
    stream_ = nullptr;
  }
  std::FILE* stream = Open(Bytes{});
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(ZebCheckForShareExe(), 1);
  InstalledPlatform recorder;
  zeb::test::ScopedDelayCounter delays;
  EXPECT_EQ(fsgetc(stream), -1);
  EXPECT_GE(fsputs("first line\r\n", stream), 0);
  EXPECT_TRUE(recorder.Ranges(Call::kLock).empty());
  EXPECT_EQ(delays.count(), 0u);
  // The next call sees the length the first one left: 12 bytes.
  EXPECT_EQ(fsputc('!', stream), '!');
  EXPECT_EQ(recorder.Ranges(Call::kLock), (std::vector<Range>{{0, 12}}));
}

TEST_F(TextStreamTest, ReadersAndWritersBehaveAsTheStandardFunctions) {
  std::FILE* stream = Open(Bytes{});
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(ZebCheckForShareExe(), 1);
  EXPECT_EQ(fsprintf(stream, "%s-%03d-%.1f\n", "node", 7, 2.5), 13);
  EXPECT_GE(fsputs("second", stream), 0);
  EXPECT_EQ(fsputc('\n', stream), '\n');
  EXPECT_EQ(fsputc(0x1FF, stream), 0xFF);  // as fputc: converted to unsigned char
  const std::string expected = std::string("node-007-2.5\nsecond\n") + '\xFF';
  const Bytes bytes = FileBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);

  ASSERT_EQ(std::fseek(stream, 0, SEEK_SET), 0);
  char line[32];
  ASSERT_EQ(fsgets(line, sizeof line, stream), line);
  EXPECT_STREQ(line, "node-007-2.5\n");
  ASSERT_EQ(fsgets(line, 4, stream), line);
  EXPECT_STREQ(line, "sec");
  ASSERT_EQ(fsgets(line, sizeof line, stream), line);
  EXPECT_STREQ(line, "ond\n");
  EXPECT_EQ(fsgetc(stream), 0xFF);
  EXPECT_EQ(fsgetc(stream), -1);
  EXPECT_EQ(fsgets(line, sizeof line, stream), nullptr);
  // The end of the file is not sticky between calls: another node may
  // append, and the next call reads what it wrote.
  {
    std::FILE* other = fsopen(path_string_.c_str(), "ab", kZebDenyNone);
    ASSERT_NE(other, nullptr);
    EXPECT_GE(fsputs("more", other), 0);
    std::fclose(other);
  }
  EXPECT_EQ(fsgetc(stream), 'm');
}

TEST_F(TextStreamTest, AFailedFlushIsTheWritersErrorResult) {
  std::FILE* stream = Open(Pattern(10));
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(ZebCheckForShareExe(), 1);
  InstalledPlatform recorder;
  recorder.FailEvery(Call::kFlush, Error::kNoSpace);
  EXPECT_EQ(fsputc('x', stream), -1);
  EXPECT_EQ(fsputs("xyz", stream), -1);
  EXPECT_EQ(fsprintf(stream, "%d", 5), -1);
  // The lock is released all the same.
  EXPECT_EQ(recorder.Count(Call::kUnlock), 3u);
}

TEST_F(TextStreamTest, AStreamTheLibraryCannotLockIsNotUsedWhileSharing) {
  zeb::test::WriteFile(path_, Pattern(10));
  std::FILE* plain = std::fopen(path_string_.c_str(), "r+b");
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(ZebCheckForShareExe(), 1);
  zeb::test::ScopedDelayCounter delays;
  for (const StreamCall& call : Calls()) {
    EXPECT_TRUE(call.gives_lock_failure(plain)) << call.name;
  }
  EXPECT_EQ(delays.count(), 0u) << "a lock that cannot be had is not waited for";
  EXPECT_EQ(std::ftell(plain), 0);
  IsShare = 0;
  EXPECT_EQ(fsgetc(plain), 'a');
  std::fclose(plain);
  for (const StreamCall& call : Calls()) {
    EXPECT_TRUE(call.gives_lock_failure(nullptr)) << call.name << " with a null stream";
  }
}

TEST_F(TextStreamTest, GetStringStopsAtTheNulTheCountOrTheEnd) {
  struct Case {
    std::string file;
    unsigned n;
    std::string stored;
    int next;  // what the stream gives next; -1 for the end
  };
  const std::vector<Case> cases = {
      {std::string("AB\0CD", 5), 3, "AB", 'C'},  // the NUL is read, not stored
      {"ABCDE", 3, "ABC", 'D'},                  // n characters, no NUL read
      {"ABCDE", 0, "", 'A'},                     // n = 0 reads nothing
      {std::string("\0AB", 3), 5, "", 'A'},
      {"AB", 10, "AB", -1},  // the end is not a character
      {"", 4, "", -1},
      {std::string("A\0", 2), 1, "A", 0},  // n reached before the NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("file of " + std::to_string(c.file.size()) + " bytes, n " + std::to_string(c.n));
    std::FILE* stream = Open(Bytes(c.file.begin(), c.file.end()));
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(ZebCheckForShareExe(), 1);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    char* end = fsgetstring(buffer, c.n, stream);
    EXPECT_EQ(std::string(buffer), c.stored);
    EXPECT_EQ(end, buffer + c.stored.size());
    EXPECT_EQ(buffer[c.stored.size() + 1], '#') << "wrote past the string's NUL";
    IsShare = 0;
    EXPECT_EQ(std::fgetc(stream), c.next);
    std::fclose(stream);
    stream_ = nullptr;
  }
  EXPECT_EQ(fsgetstring(nullptr, 4, nullptr), nullptr);
}

}  // namespace
}  // namespace zeb::test
