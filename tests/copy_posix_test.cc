// File copy on POSIX only: what is left behind when the file-size limit
// (RLIMIT_FSIZE) or a full disk (a small tmpfs mounted for the test) stops
// the copy part way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <zebapi.h>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/copy_fixture.h"
#include "support/delay.h"
#include "support/file_checks.h"
#include "support/internals.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zeb::platform::FileStamp;

constexpr std::size_t kBlock = 61440;

using CopyTest = CopyFixture;

// Runs the copy in a child, so that a hang shows as a timeout and the
// child's open streams can be counted afterwards. Exit code: 0, or 1 when a
// stream was left open, 2 when the copy waited.
int CopyInChild(const fs::path& source, const fs::path& target, int16_t share, const std::function<void()>& prepare) {
  zeb::test::Child child([&](zeb::test::ChildPipe& pipe) {
    prepare();
    IsShare = share;
    const std::size_t before = zeb::platform::posix::OpenStreamCountForTesting();
    zeb::test::ScopedDelayCounter delays;
    ZebCopyFile(source.string().c_str(), target.string().c_str());
    int faults = 0;
    if (zeb::platform::posix::OpenStreamCountForTesting() != before) faults |= 1;
    if (delays.count() != 0) faults |= 2;
    pipe.Signal();
    return faults;
  });
  if (!child.WaitReady(30000)) {
    ADD_FAILURE() << "the copy did not return (or the child died): " << child.Kill();
    return -1;
  }
  return child.Join();
}

TEST_F(CopyTest, AFileSizeLimitEndsTheCopyWithBothFilesClosed) {
  const FileStamp stamp = PastStamp(5);
  const Bytes source = Pattern(6 * kBlock + 11);
  MakeSource(source, stamp);
  constexpr rlim_t kLimit = 150000;
  for (int16_t share : {0, 1}) {
    SCOPED_TRACE("IsShare " + std::to_string(share));
    fs::remove(target_);
    const int result = CopyInChild(source_, target_, share, [] {
      // Without this the limit ends the process with SIGXFSZ.
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit;
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = kLimit;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(result, 0) << "1: a stream left open, 2: the copy waited";
    ASSERT_TRUE(fs::exists(target_));
    EXPECT_LE(fs::file_size(target_), kLimit);
    EXPECT_LT(fs::file_size(target_), source.size());
    EXPECT_NE(StampKeyOf(target_), Key(stamp));
    EXPECT_EQ(zeb::test::ReadFile(source_), source);
  }
}

// A small tmpfs mounted on a directory for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, const char* size) : path_(where) {
    fs::create_directory(path_);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(CopyTest, AFullDiskEndsTheCopyWithBothFilesClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs to fill needs root";
  SmallDisk disk(dir_.path() / "small", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
  const fs::path target = dir_.path() / "small" / "target.dat";
  const FileStamp stamp = PastStamp(5);
  const Bytes source = Pattern(16 * kBlock);
  MakeSource(source, stamp);
  for (int16_t share : {0, 1}) {
    SCOPED_TRACE("IsShare " + std::to_string(share));
    fs::remove(target);
    EXPECT_EQ(CopyInChild(source_, target, share, [] {}), 0) << "1: a stream left open, 2: the copy waited";
    ASSERT_TRUE(fs::exists(target));
    EXPECT_LE(fs::file_size(target), 256u * 1024u);
    EXPECT_NE(StampKeyOf(target), Key(stamp));
    EXPECT_EQ(zeb::test::ReadFile(source_), source);
  }
}

}  // namespace
}  // namespace zeb::test
