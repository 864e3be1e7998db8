// The POSIX side of watches and private files: a watch tells the watched
// files from their neighbours and knows them under any case of their names;
// a private file is made 0600 whatever the umask, and one that others may
// use, a link, a FIFO or a directory is refused without being read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <zebapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/board_fixture.h"

namespace {

namespace fs = std::filesystem;
using zeb::test::TempDir;

void Append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

TEST(FileWatchPosix, ReportsOnlyTheWatchedFilesUnderAnyCaseOfTheirNames) {
  TempDir dir("zeb-watch");
  const std::string watched = (dir.path() / "whoson.dat").string();  // created later as WHOSON.DAT
  const char* paths[] = {watched.c_str()};
  char message[256];
  ZebFileWatch* watch = ZebWatchFiles(paths, 1, message, sizeof message);
  ASSERT_NE(watch, nullptr) << message;

  Append(dir.path() / "USERS.IDX", "a neighbour");
  EXPECT_EQ(ZebWaitForChange(watch, 100), kZebWatchTimedOut) << "another file of the directory";
  Append(dir.path() / "WHOSON.DAT", "the watched file, spelled otherwise");
  EXPECT_EQ(ZebWaitForChange(watch, 10000), kZebWatchChanged);
  ZebEndWatch(watch);
}

TEST(PrivateFilePosix, IsMadeForItsOwnerOnlyWhateverTheUmask) {
  TempDir dir("zeb-private");
  const std::string path = (dir.path() / "token").string();
  const mode_t old_mask = ::umask(0);
  char message[256];
  const int16_t created = ZebCreatePrivateFile(path.c_str(), "t", message, sizeof message);
  ::umask(old_mask);
  ASSERT_EQ(created, kZebPrivateDone) << message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(PrivateFilePosix, RefusesWhatOthersMayUseLinksAndOtherKindsOfFiles) {
  TempDir dir("zeb-private");
  const fs::path token = dir.path() / "token";
  char message[256];
  ASSERT_EQ(ZebCreatePrivateFile(token.string().c_str(), "secret", message, sizeof message), kZebPrivateDone);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(token, link);
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.string().c_str(), 0600), 0);
  const fs::path group_readable = dir.path() / "group";
  ASSERT_EQ(ZebCreatePrivateFile(group_readable.string().c_str(), "secret", message, sizeof message),
            kZebPrivateDone);
  fs::permissions(group_readable, fs::perms::group_read, fs::perm_options::add);
  const fs::path other_writable = dir.path() / "other";
  ASSERT_EQ(ZebCreatePrivateFile(other_writable.string().c_str(), "secret", message, sizeof message),
            kZebPrivateDone);
  fs::permissions(other_writable, fs::perms::others_write, fs::perm_options::add);

  struct Case {
    fs::path path;
    const char* said;
  } cases[] = {
      {link, "symbolic link"},
      {fifo, "not a regular file"},
      {dir.path(), "not a regular file"},
      {group_readable, "chmod 600"},
      {other_writable, "mode 0602"},
  };
  for (const Case& c : cases) {
    char buffer[64] = "untouched";
    EXPECT_EQ(ZebReadPrivateFile(c.path.string().c_str(), buffer, sizeof buffer, message, sizeof message),
              kZebPrivateExposed)
        << c.path;
    EXPECT_STREQ(buffer, "") << c.path;
    EXPECT_NE(std::string(message).find(c.said), std::string::npos) << c.path << ": " << message;
  }
  EXPECT_EQ(ZebCreatePrivateFile(link.string().c_str(), "x", message, sizeof message), kZebPrivateExists)
      << "a link is not followed to write";
}

}  // namespace
