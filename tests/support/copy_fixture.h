// The fixture of the tests of ZebCopyFile: a source and a target in a
// TempDir, sharing (IsShare) off again after each test, and a stamp in the
// past that neither a copy's own time nor a DOS rounding can meet.
#ifndef ZEB_TESTS_SUPPORT_COPY_FIXTURE_H_
#define ZEB_TESTS_SUPPORT_COPY_FIXTURE_H_

#include <gtest/gtest.h>
#include <zebapi.h>

#include <cstdint>
#include <ctime>
#include <filesystem>

#include "support/board_fixture.h"
#include "support/file_checks.h"
#include "support/internals.h"

namespace zeb::test {

// A stamp well in the past, with an odd second and nanoseconds, so that
// neither the current time nor a DOS 2-second rounding can match it.
// Windows keeps file times in 100 ns steps: finer digits cannot come back.
#ifdef _WIN32
inline constexpr std::int32_t kOddNanoseconds = 123456700;
#else
inline constexpr std::int32_t kOddNanoseconds = 123456789;
#endif
inline platform::FileStamp PastStamp(std::int64_t seconds_ago) {
  return platform::FileStamp{static_cast<std::int64_t>(std::time(nullptr)) - seconds_ago, kOddNanoseconds};
}

class CopyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.path() / "source.dat";
    target_ = dir_.path() / "target.dat";
  }
  void TearDown() override { IsShare = 0; }

  void MakeSource(const Bytes& bytes, const platform::FileStamp& stamp) {
    WriteFile(source_, bytes);
    SetStampOf(source_, stamp);
  }
  bool Copy() { return ZebCopyFile(source_.string().c_str(), target_.string().c_str()); }

  TempDir dir_;
  std::filesystem::path source_;
  std::filesystem::path target_;
};

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_COPY_FIXTURE_H_
