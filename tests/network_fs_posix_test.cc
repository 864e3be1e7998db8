// What the POSIX layer does for boards on network file systems, tested on
// the local file system: how long an open waits for the sharing gate as a
// function of the measured cost of a lock call, how an open whose file
// system reports its locks lost is treated, how a board's directory is
// probed for locks, and which mount settings are reported as losing updates.
//
// The same behaviour on a real network file system (two GlusterFS clients)
// is tested by multi_machine_test, which the GlusterFS stage of
// scripts/test.sh runs.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zebapi.h>
#include "support/board_fixture.h"
#include "support/internals.h"

namespace zeb::test {
namespace {

namespace zp = zeb::platform;
namespace zpp = zeb::platform::posix;
using zp::Error;

TEST(GateBudget, ScalesWithTheLockCallOfTheFileSystemBetweenAFloorAndACap) {
  // A local lock call (a microsecond or two) keeps the floor: local opens
  // behave as they always have.
  for (long long local : {0LL, 500LL, 1500LL}) {
    EXPECT_EQ(zpp::GateBudgetNanoseconds(local), zpp::kGateMinimumBudgetNanoseconds) << local;
  }
  // A network round trip of 0.2 ms: a waiter must outlast eight nodes that
  // each hold the gate for about ten such calls.
  const long long network = 200000;
  EXPECT_GE(zpp::GateBudgetNanoseconds(network), 8 * 10 * network);
  EXPECT_GT(zpp::GateBudgetNanoseconds(network), zpp::GateBudgetNanoseconds(network / 2));
  // However slow the file system, no wait outlasts the cap, and huge
  // measurements do not overflow into a short (or negative) budget.
  for (long long slow : {100000000LL, LLONG_MAX / 2, LLONG_MAX}) {
    EXPECT_EQ(zpp::GateBudgetNanoseconds(slow), zpp::kGateMaximumBudgetNanoseconds) << slow;
  }
}

// The probe of a board's directory: a scratch file made and unlinked
// there, so that the directory is as before; a directory that is not there
// (or is a file) cannot be probed.
TEST(DirectoryProbe, LocksWorkOnALocalDirectoryAndNothingStaysBehind) {
  TempDir dir("znp");
  bool works = false;
  EXPECT_EQ(zp::Native().ShareInstalledIn(dir.path().string().c_str(), &works), Error::kNone);
  EXPECT_TRUE(works);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  WriteFile(dir.path() / "FILE.DAT", Bytes(1, 0));
  for (const std::string& missing : {(dir.path() / "NONE").string(), (dir.path() / "FILE.DAT").string()}) {
    works = false;
    EXPECT_EQ(zp::Native().ShareInstalledIn(missing.c_str(), &works), Error::kNotFound) << missing;
  }
}

// What the file systems say when an open's locks are gone (GlusterFS:
// EBADFD once the server dropped them with strict locks on, ENOTCONN while
// the link is down; NFS: ESTALE) is its own category; a plain I/O error is
// not, nor is the refusal of a lock that another open holds.
TEST(LockLoss, TheErrnosOfACutOffOpenAreTheirOwnCategory) {
  const struct {
    int error;
    bool lock_call;
    Error expected;
  } cases[] = {
      {EBADFD, false, Error::kLockLost}, {EBADFD, true, Error::kLockLost}, {ENOTCONN, false, Error::kLockLost},
      {ESTALE, true, Error::kLockLost},  {EIO, false, Error::kIo},         {EAGAIN, true, Error::kBusy},
      {EBADF, false, Error::kInvalid},   {ENOLCK, true, Error::kIo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zp::ErrorFromErrno(c.error, c.lock_call), c.expected)
        << std::strerror(c.error) << (c.lock_call ? " (lock)" : "");
  }
  EXPECT_EQ(zp::ErrnoFor(Error::kLockLost), EBADFD);
}

// Once the file system has said an open lost its locks, the layer refuses
// every call on it, even though the descriptor would serve it (GlusterFS
// with strict locks off reopens it behind the program's back, without the
// locks): nothing is read, written, cut or locked, and the stream is still
// closed normally, dropping what the descriptor held.
TEST(LockLoss, AnOpenThatLostItsLocksRefusesEveryCallUntilClosed) {
  TempDir dir("znl");
  const std::string path = (dir.path() / "CUT.DAT").string();
  WriteFile(path, Bytes(200, 0x11));
  zp::Platform& os = zp::Native();
  std::FILE* stream = nullptr;
  ASSERT_EQ(os.Open(path.c_str(), "r+b", zp::kShareDenyNone, &stream), Error::kNone);
  ASSERT_EQ(os.Lock(stream, 0, 100), Error::kNone);
  zpp::SimulateLockLossForTesting(stream);

  unsigned char buffer[50];
  std::memset(buffer, 0x77, sizeof buffer);
  std::size_t done = 99;
  Error error = Error::kNone;
  EXPECT_EQ(os.Lock(stream, 100, 10), Error::kLockLost);
  EXPECT_EQ(errno, EBADFD);
  EXPECT_EQ(os.ReadAt(stream, 0, buffer, sizeof buffer, &done), Error::kLockLost);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(os.WriteAt(stream, 0, buffer, sizeof buffer, &done), Error::kLockLost);
  EXPECT_EQ(os.Write(buffer, 1, sizeof buffer, stream, &error), 0u);
  EXPECT_EQ(error, Error::kLockLost);
  EXPECT_EQ(os.Read(buffer, 1, sizeof buffer, stream, &error), 0u);
  EXPECT_EQ(error, Error::kLockLost);
  EXPECT_EQ(std::fwrite(buffer, 1, sizeof buffer, stream), sizeof buffer);  // buffered by stdio...
  EXPECT_NE(std::fflush(stream), 0);                                        // ...and refused below it
  EXPECT_EQ(os.Flush(stream), Error::kLockLost);
  EXPECT_EQ(os.Truncate(stream, 10), Error::kLockLost);
  EXPECT_EQ(os.Unlock(stream, 0, 100), Error::kLockLost);
  EXPECT_EQ(ReadFile(path), Bytes(200, 0x11));

  os.Close(stream);
  std::FILE* again = nullptr;
  ASSERT_EQ(os.Open(path.c_str(), "r+b", zp::kShareDenyNone, &again), Error::kNone);
  EXPECT_EQ(os.Lock(again, 0, 100), Error::kNone);
  EXPECT_EQ(os.ReadAt(again, 0, buffer, sizeof buffer, &done), Error::kNone);
  EXPECT_EQ(done, sizeof buffer);
  EXPECT_EQ(buffer[0], 0x11);
  os.Close(again);
}

// ---------------------------------------------------------------------------
// Mount settings that lose updates

// A mount table with one of each kind, as /proc/self/mountinfo lists them.
constexpr char kMountInfo[] =
    "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "40 22 0:40 / /srv/glusafe rw,relatime - fuse.glusterfs 10.0.0.1:boardvol rw,user_id=0,max_read=131072\n"
    "41 22 0:41 / /srv/glu\\040cached rw,relatime shared:7 - fuse.glusterfs gfs1:/boardvol rw,user_id=0\n"
    "42 22 0:42 / /srv/nometa rw - fuse.glusterfs gfs1:vol2 rw\n"
    "43 22 0:43 / /mnt/nfs4 rw,relatime - nfs4 srv:/board rw,vers=4.2,hard,proto=tcp,local_lock=none\n"
    "44 22 0:44 / /mnt/nfs3 rw - nfs srv:/board rw,vers=3,nolock,local_lock=all\n"
    "45 22 0:45 / /mnt/nfs4local rw - nfs4 srv:/board rw,vers=4.1,local_lock=posix\n"
    "46 22 0:46 / /mnt/smb rw - cifs //srv/board rw,vers=3.1.1,cache=loose,nobrl\n"
    "47 22 0:47 / /mnt/smbsafe rw - cifs //srv/board rw,vers=3.1.1,cache=strict\n"
    "48 22 0:48 / /mnt/ssh rw - fuse.sshfs me@srv:/board rw\n"
    "49 22 0:49 / /mnt/over rw - nfs srv:/first rw,nolock\n"
    "50 22 0:50 / /mnt/over rw - ext4 /dev/vdb rw\n"
    "this line is no mount\n";

// The .meta directories of the two readable GlusterFS clients.
const std::map<std::string, std::string> kMetaFiles = {
    {"/srv/glusafe/.meta/root/private", "[xlator.mount.fuse.priv]\nfd = 7\ndirect_io_mode = 1\n"},
    {"/srv/glusafe/.meta/graphs/active/volfile",
     "volume boardvol-client-0\n    type protocol/client\n    option ping-timeout 3\n"
     "    option strict-locks on\nend-volume\nvolume boardvol-dht\n    type cluster/distribute\n"
     "end-volume\nvolume boardvol-open-behind\n    type performance/open-behind\nend-volume\n"},
    {"/srv/glu cached/.meta/root/private", "[xlator.mount.fuse.priv]\ndirect_io_mode = 0\n"},
    {"/srv/glu cached/.meta/graphs/active/volfile",
     "volume boardvol-client-0\n    type protocol/client\n    option remote-host gfs1\nend-volume\n"
     "volume boardvol-write-behind\n    type performance/write-behind\nend-volume\n"
     "volume boardvol-quick-read\n    type performance/quick-read\nend-volume\n"},
};

TEST(MountHazards, EachKnownLossyOptionIsNamedAndSafeMountsPassQuietly) {
  const std::vector<zpp::MountEntry> mounts = zpp::ParseMountInfo(kMountInfo);
  ASSERT_EQ(mounts.size(), 12u);
  const zpp::FileReader read = [](const std::string& path, std::string* contents) {
    auto it = kMetaFiles.find(path);
    if (it == kMetaFiles.end()) return false;
    *contents = it->second;
    return true;
  };
  const struct {
    const char* path;
    const char* mount_point;
    std::vector<std::string> options;  // the settings warned about, in order
  } cases[] = {
      {"/home/sysop/bbs", "/", {}},
      {"/srv/glusafe/bbs/node1/MWORK", "/srv/glusafe", {}},
      {"/srv/glu cached/bbs",
       "/srv/glu cached",
       {"direct-io-mode", "performance.write-behind", "performance.quick-read", "client.strict-locks"}},
      {"/srv/nometa", "/srv/nometa", {".meta"}},
      {"/mnt/nfs4/bbs", "/mnt/nfs4", {}},
      {"/mnt/nfs3/bbs", "/mnt/nfs3", {"nolock", "local_lock"}},
      {"/mnt/nfs4local", "/mnt/nfs4local", {"local_lock"}},
      {"/mnt/smb/bbs", "/mnt/smb", {"nobrl", "cache"}},
      {"/mnt/smbsafe/bbs", "/mnt/smbsafe", {}},
      {"/mnt/ssh/bbs", "/mnt/ssh", {"sshfs"}},
      {"/mnt/over/bbs", "/mnt/over", {}},  // the ext4 mounted over the NFS one
      {"/srv/glusafer/bbs", "/", {}},      // a sibling whose name starts alike
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const zpp::MountEntry* mount = zpp::MountOf(mounts, c.path);
    ASSERT_NE(mount, nullptr);
    EXPECT_EQ(mount->mount_point, c.mount_point);
    std::vector<std::string> options;
    for (const zp::MountWarning& w : zpp::MountHazards(*mount, read)) {
      options.push_back(w.option);
      EXPECT_EQ(w.mount_point, c.mount_point);
      EXPECT_EQ(w.file_system, mount->file_system);
      EXPECT_NE(w.text.find(' '), std::string::npos) << w.option;
    }
    EXPECT_EQ(options, c.options);
  }
  // The texts name the volume to change, taken from the mount's source.
  const auto cached = zpp::MountHazards(*zpp::MountOf(mounts, "/srv/glu cached"), read);
  ASSERT_EQ(cached.size(), 4u);
  EXPECT_NE(cached[1].text.find("gluster volume set boardvol group db-workload"), std::string::npos);
  EXPECT_NE(cached[3].text.find("client.strict-locks on"), std::string::npos);
}

// The public call on this machine's own disks: nothing to report, and a
// directory that does not exist is told apart.
TEST(MountHazards, ZebCheckMountOnALocalDirectoryFindsNothing) {
  TempDir dir("znm");
  ZebMountWarning warnings[4];
  EXPECT_EQ(ZebCheckMount(dir.path().string().c_str(), warnings, 4), 0);
  EXPECT_EQ(ZebCheckMount((dir.path() / "NONE").string().c_str(), warnings, 4), -1);
  EXPECT_EQ(ZebCheckMount(dir.path().string().c_str(), nullptr, 0), 0);
}

}  // namespace
}  // namespace zeb::test
