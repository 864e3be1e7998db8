// Stamps, change watches and private files: a write shows in a file's stamp
// and wakes a watch of it, a watch can be woken from another thread, and a
// private file is written once and read back only as it was written.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/board_fixture.h"

namespace {

namespace fs = std::filesystem;
using zeb::test::TempDir;

void Append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

ZebFileStamp StampOf(const fs::path& path) {
  ZebFileStamp stamp;
  ZebStampFile(path.string().c_str(), &stamp);
  return stamp;
}

// A watch of one path, ended with the object.
class OneWatch {
 public:
  explicit OneWatch(const fs::path& path) : path_(path.string()) {
    const char* paths[] = {path_.c_str()};
    watch_ = ZebWatchFiles(paths, 1, message_, sizeof message_);
  }
  ~OneWatch() { ZebEndWatch(watch_); }
  OneWatch(const OneWatch&) = delete;
  OneWatch& operator=(const OneWatch&) = delete;
  ZebFileWatch* get() const { return watch_; }
  const char* message() const { return message_; }

 private:
  std::string path_;
  char message_[256] = "";
  ZebFileWatch* watch_ = nullptr;
};

TEST(FileStamp, ChangesWithWritesAndReplacementButNotWithReads) {
  TempDir dir("zeb-stamp");
  const fs::path file = dir.path() / "WHOSON.DAT";
  EXPECT_EQ(StampOf(file).Exists, 0) << "a missing file";

  Append(file, "abc");
  const ZebFileStamp first = StampOf(file);
  ASSERT_EQ(first.Exists, 1);
  EXPECT_EQ(first.Size, 3u);
  { std::ifstream in(file, std::ios::binary); std::string s; in >> s; }
  EXPECT_TRUE(ZebSameStamp(first, StampOf(file))) << "reading changes nothing";

  Append(file, "de");
  const ZebFileStamp grown = StampOf(file);
  EXPECT_EQ(grown.Size, 5u);
  EXPECT_FALSE(ZebSameStamp(first, grown));

  // Replaced by another file of the same size: the identity tells.
  const fs::path other = dir.path() / "NEW.DAT";
  Append(other, "vwxyz");
  fs::rename(other, file);
  const ZebFileStamp replaced = StampOf(file);
  EXPECT_EQ(replaced.Size, 5u);
  EXPECT_NE(replaced.Identity, grown.Identity);
  EXPECT_FALSE(ZebSameStamp(grown, replaced));
}

TEST(FileWatch, ReportsAWriteTheCreationOfAMissingFileAndAWakeUp) {
  TempDir dir("zeb-watch");
  const fs::path file = dir.path() / "WHOSON.DAT";
  Append(file, "x");
  OneWatch watch(file);
  ASSERT_NE(watch.get(), nullptr) << watch.message();
  EXPECT_STREQ(watch.message(), "");
  EXPECT_EQ(ZebWaitForChange(watch.get(), 0), kZebWatchTimedOut) << "nothing happened yet";

  Append(file, "y");
  EXPECT_EQ(ZebWaitForChange(watch.get(), 10000), kZebWatchChanged);

  // A file that is not there yet is watched for its creation.
  const fs::path later = dir.path() / "USERS.DAT";
  OneWatch creation(later);
  ASSERT_NE(creation.get(), nullptr) << creation.message();
  Append(later, "u");
  EXPECT_EQ(ZebWaitForChange(creation.get(), 10000), kZebWatchChanged);

  // Woken from another thread while it waits without end.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ZebWakeWatch(watch.get());
  });
  // Events of the write above may still be queued: take them first.
  int16_t result = kZebWatchChanged;
  while (result == kZebWatchChanged) result = ZebWaitForChange(watch.get(), -1);
  waker.join();
  EXPECT_EQ(result, kZebWatchWoken);
}

TEST(FileWatch, NothingToWatchIsSaid) {
  TempDir dir("zeb-watch");
  OneWatch watch(dir.path() / "no-such-directory" / "WHOSON.DAT");
  EXPECT_EQ(watch.get(), nullptr);
  EXPECT_STRNE(watch.message(), "");
  EXPECT_EQ(ZebWaitForChange(nullptr, 0), kZebWatchFailed);
  ZebWakeWatch(nullptr);
  ZebEndWatch(nullptr);
}

TEST(PrivateFile, IsCreatedOnceAndReadBackWithinItsLimit) {
  TempDir dir("zeb-private");
  const std::string path = (dir.path() / "token").string();
  char buffer[64];
  char message[256];
  EXPECT_EQ(ZebReadPrivateFile(path.c_str(), buffer, sizeof buffer, message, sizeof message), kZebPrivateMissing);
  EXPECT_NE(std::string(message).find(path), std::string::npos) << message;

  ASSERT_EQ(ZebCreatePrivateFile(path.c_str(), "secret\n", message, sizeof message), kZebPrivateDone) << message;
  EXPECT_STREQ(message, "");
  EXPECT_EQ(ZebCreatePrivateFile(path.c_str(), "other", message, sizeof message), kZebPrivateExists);
  ASSERT_EQ(ZebReadPrivateFile(path.c_str(), buffer, sizeof buffer, message, sizeof message), kZebPrivateDone)
      << message;
  EXPECT_STREQ(buffer, "secret\n") << "an existing file is never overwritten";

  char small[4] = "xyz";
  EXPECT_EQ(ZebReadPrivateFile(path.c_str(), small, sizeof small, message, sizeof message), kZebPrivateFailed);
  EXPECT_STREQ(small, "") << "nothing of a file that does not fit";
}

}  // namespace
