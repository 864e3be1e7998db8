// Small checks on files for tests that copy them or read a program's text
// output: a repeatable byte pattern, stamps read and set through the OS
// layer, the files of a tree with their bytes, and text-mode output turned
// back into LF lines.
#ifndef ZEB_TESTS_SUPPORT_FILE_CHECKS_H_
#define ZEB_TESTS_SUPPORT_FILE_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <zebapi.h>

#include "support/board_fixture.h"
#include "support/internals.h"

namespace zeb::test {

// `length` bytes of a linear congruential sequence from `seed`: the same
// bytes for the same arguments, no run of equal bytes.
inline Bytes Pattern(std::size_t length, unsigned seed = 7) {
  Bytes bytes(length);
  uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// The file's stamp through the OS layer (a failure to open is a test failure).
inline zeb::platform::FileStamp StampOf(const std::filesystem::path& path) {
  zeb::platform::Platform& os = zeb::platform::Native();
  std::FILE* stream = nullptr;
  zeb::platform::FileStamp stamp;
  if (os.Open(path.string().c_str(), "rb", kZebDenyNone, &stream) != zeb::platform::Error::kNone) {
    ADD_FAILURE() << "cannot open " << path;
    return stamp;
  }
  EXPECT_EQ(os.GetStamp(stream, &stamp), zeb::platform::Error::kNone);
  os.Close(stream);
  return stamp;
}

inline void SetStampOf(const std::filesystem::path& path, const zeb::platform::FileStamp& stamp) {
  zeb::platform::Platform& os = zeb::platform::Native();
  std::FILE* stream = nullptr;
  ASSERT_EQ(os.Open(path.string().c_str(), "r+b", kZebDenyNone, &stream), zeb::platform::Error::kNone);
  ASSERT_EQ(os.SetStamp(stream, stamp), zeb::platform::Error::kNone);
  os.Close(stream);
}

// Stamps compared as (seconds, nanoseconds).
inline std::pair<int64_t, int32_t> Key(const zeb::platform::FileStamp& stamp) {
  return {stamp.seconds, stamp.nanoseconds};
}
inline std::pair<int64_t, int32_t> StampKeyOf(const std::filesystem::path& path) { return Key(StampOf(path)); }

// Every regular file under root (by its path relative to root, with "/"
// between names) with its bytes, to tell that a command changed nothing.
inline std::map<std::string, Bytes> FilesUnder(const std::filesystem::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), root).generic_string()] = ReadFile(entry.path());
  }
  return files;
}

// A program's text output with LF line ends. Windows programs write CR LF;
// the expectations are written with LF, and a bare LF in Windows output (a
// stream left in binary mode, a stray byte) is a test failure.
inline std::string FromTextMode(const std::string& text) {
#ifdef _WIN32
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ADD_FAILURE() << "a bare LF at " << i << " in:\n" << text;
    lines.push_back(text[i]);
  }
  return lines;
#else
  return text;
#endif
}

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_FILE_CHECKS_H_
