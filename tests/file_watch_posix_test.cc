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
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/lock_holder.h"

namespace {

namespace fs = std::filesystem;
using zeb::test::LockHolder;
using zeb::test::TempDir;

// The stream closes on return, so the bytes have left its buffer before the caller waits on a
// watch. An empty text still creates a missing file and leaves an existing one as it was.
void Append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

TEST(FileWatchPosix, ReportsOnlyTheWatchedFilesUnderAnyCaseOfTheirNames) {
  TempDir dir("zeb-watch");
  // Lower case here, capitals when the file is made: where the file system tells case apart, only
  // a comparison that ignores it can match the two.
  const std::string watched = (dir.path() / "whoson.dat").string();  // created later as WHOSON.DAT
  const char* paths[] = {watched.c_str()};
  char message[256];
  ZebFileWatch* watch = ZebWatchFiles(paths, 1, message, sizeof message);
  ASSERT_NE(watch, nullptr) << message;

  Append(dir.path() / "USERS.IDX", "a neighbour");
  EXPECT_EQ(ZebWaitForChange(watch, 100), kZebWatchTimedOut) << "another file of the directory";
  // The empty text creates the file without writing a byte, so the change expected below has to
  // come from the creation.
  Append(dir.path() / "WHOSON.DAT", "");
  { std::fstream update(dir.path() / "WHOSON.DAT", std::ios::in | std::ios::out | std::ios::binary); }
  // This one wait has to use up what the creation caused. A second report left over would make the
  // next wait, which must time out, return a change.
  EXPECT_EQ(ZebWaitForChange(watch, 100), kZebWatchChanged) << "its creation";
  // Every program of a board opens its files for update: an open and a
  // close without a write is no change (a watcher that reads what it
  // watches would otherwise wake itself without end).
  { std::fstream update(dir.path() / "WHOSON.DAT", std::ios::in | std::ios::out | std::ios::binary); }
  EXPECT_EQ(ZebWaitForChange(watch, 100), kZebWatchTimedOut) << "opened for update and closed";
  Append(dir.path() / "WHOSON.DAT", "the watched file, spelled otherwise");
  // A wait that must time out spends its whole limit and so gets a small one. Here the limit
  // matters only to a failing run, since the change ends the wait.
  EXPECT_EQ(ZebWaitForChange(watch, 10000), kZebWatchChanged);
  ZebEndWatch(watch);
}

// The last argument of the wait receives a bit mask, bit 0 for paths[0] and bit 1 for paths[1]: 1
// is the first file, 2 the second, 3 both.
TEST(FileWatchPosix, SaysWhichOfTheWatchedFilesChanged) {
  TempDir dir("zeb-watch");
  const std::string first = (dir.path() / "WHOSON.DAT").string();
  const std::string second = (dir.path() / "USERS.DAT").string();
  const char* paths[] = {first.c_str(), second.c_str()};
  char message[256];
  ZebFileWatch* watch = ZebWatchFiles(paths, 2, message, sizeof message);
  ASSERT_NE(watch, nullptr) << message;
  // Starts at a value that no mask of two files can have, so the 0 below shows that a wait that
  // times out sets it too.
  uint32_t which = 99;
  EXPECT_EQ(ZebWaitForChange(watch, 0, &which), kZebWatchTimedOut);
  EXPECT_EQ(which, 0u);
  Append(second, "u");
  ASSERT_EQ(ZebWaitForChange(watch, 10000, &which), kZebWatchChanged);
  EXPECT_EQ(which, 2u) << "the second file only";
  Append(first, "w");
  Append(second, "u");
  // The two writes may come in one report or in two, so the masks are joined: 1 and then 2 give 3.
  // Testing the sum first avoids a wait after the last report, and a timeout ends the loop with a
  // sum short of 3.
  uint32_t both = 0;
  while (both != 3u && ZebWaitForChange(watch, 10000, &which) == kZebWatchChanged) both |= which;
  EXPECT_EQ(both, 3u);
  ZebEndWatch(watch);
}

// The lock table's stamp on a board's files moves with a lock on one of
// them, and not with locks elsewhere.
TEST(LockTableStampPosix, FollowsTheLocksOnTheGivenFilesOnly) {
  TempDir dir("zeb-locks");
  char message[256];
  const std::string root = (dir.path() / "board").string();
  ASSERT_EQ(ZebCreateBoard(root.c_str(), 2, 1, message, sizeof message), kZebBoardCreated) << message;
  char node1[256];
  ASSERT_TRUE(ZebBoardNodeDirectory(root.c_str(), 1, node1, sizeof node1));
  ASSERT_EQ(ZebOpenNode(node1, message, sizeof message), kZebNodeOpened) << message;
  std::vector<uint64_t> files(256);
  // The call names no board, so it follows ZebOpenNode. It returns how many entries it filled, and
  // the vector is cut to that count to keep unfilled ones out of the search below.
  const int32_t n = ZebBoardFileIdentities(files.data(), static_cast<int32_t>(files.size()));
  ASSERT_GT(n, 5);
  files.resize(static_cast<std::size_t>(n));
  const std::string users = root + "/node1/MWORK/USERS.DAT";
  ZebFileStamp stamp;
  // Ties the path locked further down to an entry of the list. Without this check a differing
  // stamp would say nothing about the listed files.
  ZebStampFile(users.c_str(), &stamp);
  EXPECT_NE(std::find(files.begin(), files.end(), stamp.Identity), files.end()) << "USERS.DAT is a board file";

  // The baseline, taken before the test holds a lock of its own.
  uint64_t quiet = 0;
  ASSERT_EQ(ZebLockTableStamp(files.data(), n, &quiet), 1);
  const std::string outside = (dir.path() / "OTHER.DAT").string();
  Append(outside, std::string(100, 'x'));
  {
    LockHolder elsewhere(outside, 0, 10);
    ASSERT_TRUE(elsewhere.Holding());
    uint64_t now = 0;
    ASSERT_EQ(ZebLockTableStamp(files.data(), n, &now), 1);
    EXPECT_EQ(now, quiet) << "a lock on another file";
    EXPECT_EQ(elsewhere.Finish(), 0);
  }
  LockHolder node(users, 0, 1024);
  ASSERT_TRUE(node.Holding());
  uint64_t held = 0;
  ASSERT_EQ(ZebLockTableStamp(files.data(), n, &held), 1);
  EXPECT_NE(held, quiet) << "a node holds user 1's record";
  ASSERT_TRUE(node.LetGo());
  // Compared with the stamp under the lock: the release has to show as well. A return to the first
  // value is not asked for.
  uint64_t after = 0;
  ASSERT_EQ(ZebLockTableStamp(files.data(), n, &after), 1);
  EXPECT_NE(after, held);
  EXPECT_EQ(node.Finish(), 0);
}

TEST(PrivateFilePosix, IsMadeForItsOwnerOnlyWhateverTheUmask) {
  TempDir dir("zeb-private");
  const std::string path = (dir.path() / "token").string();
  // With no mask bits set, the mode asked for at creation reaches the file unreduced, so extra
  // permissions would show. The mask belongs to the whole process, hence it is put back before the
  // first assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  char message[256];
  const int16_t created = ZebCreatePrivateFile(path.c_str(), "t", message, sizeof message);
  ::umask(old_mask);
  ASSERT_EQ(created, kZebPrivateDone) << message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 07777 drops the file type bits and keeps set-user-ID, set-group-ID and sticky, which must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(PrivateFilePosix, RefusesWhatOthersMayUseLinksAndOtherKindsOfFiles) {
  TempDir dir("zeb-private");
  const fs::path token = dir.path() / "token";
  char message[256];
  // The link's target is itself a proper private file, so the refusal of the link is due to the
  // link and not to what it leads to.
  ASSERT_EQ(ZebCreatePrivateFile(token.string().c_str(), "secret", message, sizeof message), kZebPrivateDone);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(token, link);
  const fs::path fifo = dir.path() / "fifo";
  // Mode 0600 leaves the kind of file as the reason to refuse. A plain open of a FIFO for reading
  // blocks until a writer comes, so a missing check could hang the test.
  ASSERT_EQ(::mkfifo(fifo.string().c_str(), 0600), 0);
  const fs::path group_readable = dir.path() / "group";
  ASSERT_EQ(ZebCreatePrivateFile(group_readable.string().c_str(), "secret", message, sizeof message),
            kZebPrivateDone);
  fs::permissions(group_readable, fs::perms::group_read, fs::perm_options::add);
  const fs::path other_writable = dir.path() / "other";
  ASSERT_EQ(ZebCreatePrivateFile(other_writable.string().c_str(), "secret", message, sizeof message),
            kZebPrivateDone);
  // 0600 with write for others added gives 0602, the mode the message has to name.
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
    // Filled beforehand so that the empty string expected below proves the refusal cleared the
    // buffer.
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
