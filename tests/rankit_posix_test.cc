// rankit on POSIX only: an empty directory argument names the root of the
// current drive, which on a host is "/". The board is put at the root of a
// private mount namespace, where rankit runs with "" as its directory.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zebapi.h>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/mount_namespace.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

std::int16_t LevelOf(const Bytes& users, std::int64_t n) {
  return GetInt16(users, static_cast<std::size_t>(RecordOffset(n, layout::kUsersSize)) + layout::kUsersSecurityLevel);
}

// Three users whose every byte is non-zero and different per user, so a
// write at the wrong record or offset shows.
Bytes ThreeUsers() {
  Bytes users;
  for (const UserRecord& user : ThreePatternedUsers())
    users.insert(users.end(), user.bytes().begin(), user.bytes().end());
  return users;
}

// The root of a private mount namespace: chroot into a temporary directory
// that holds the system's libraries by bind mounts.
class EmptyDirectoryRoot {
 public:
  static constexpr int kUnavailable = 200;

  EmptyDirectoryRoot() : dir_("zeb-root") {
    for (const char* name : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "dev", "proc"}) {
      std::error_code error;
      const fs::file_status status = fs::symlink_status(fs::path("/") / name, error);
      if (error || !fs::exists(status)) continue;
      if (fs::is_symlink(status)) {
        fs::create_symlink(fs::read_symlink(fs::path("/") / name), dir_.path() / name);
      } else if (fs::is_directory(status)) {
        fs::create_directory(dir_.path() / name);
        mount_points_.push_back(name);
      }
    }
    fs::create_directory(dir_.path() / kBin);
    mount_points_.push_back(kBin);
  }

  ~EmptyDirectoryRoot() {
    // The bind mounts lived in the child's namespace only; the mount points
    // left here must be empty directories. rmdir refuses anything else, and
    // then nothing is removed recursively: a mount that leaked into this
    // namespace would otherwise take the host's directories with it.
    for (const std::string& point : mount_points_) {
      if (::rmdir((dir_.path() / point).c_str()) != 0) {
        std::fprintf(stderr, "cannot remove mount point %s: %s; aborting before cleanup\n",
                     (dir_.path() / point).c_str(), std::strerror(errno));
        std::abort();
      }
    }
  }

  const fs::path& path() const { return dir_.path(); }

  // Runs rankit chrooted here with these arguments, its output stored in
  // *result. The exit code, or kUnavailable when a private mount namespace
  // or the chroot cannot be had.
  int Run(const std::vector<std::string>& args, RunResult* result) {
    const fs::path rankit = fs::path(ZEB_RANKIT_PATH);
    const fs::path root = dir_.path();
    const fs::path out = root / "rankit.out";
    const fs::path err = root / "rankit.err";
    Child jail([&](ChildPipe&) -> int {
      if (!EnterPrivateMountNamespace()) return kUnavailable;
      for (const std::string& point : mount_points_) {
        const fs::path host = point == kBin ? rankit.parent_path() : fs::path("/") / point;
        if (::mount(host.c_str(), (root / point).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
          return kUnavailable;
        }
      }
      if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) return kUnavailable;
      std::vector<std::string> argv{"/" + std::string(kBin) + "/" + rankit.filename().string()};
      argv.insert(argv.end(), args.begin(), args.end());
      const RunResult r = zeb::test::Run(argv);
      std::ofstream("/rankit.out", std::ios::binary) << r.out;
      std::ofstream("/rankit.err", std::ios::binary) << r.err;
      return r.exit_code == kUnavailable ? kUnavailable + 1 : r.exit_code;
    });
    const int code = jail.Join();
    result->out.clear();
    result->err.clear();
    if (fs::exists(out)) {
      const Bytes bytes = ReadFile(out);
      result->out.assign(bytes.begin(), bytes.end());
      fs::remove(out);
    }
    if (fs::exists(err)) {
      const Bytes bytes = ReadFile(err);
      result->err.assign(bytes.begin(), bytes.end());
      fs::remove(err);
    }
    return code;
  }

 private:
  static constexpr const char* kBin = "rankit-bin";

  TempDir dir_;
  std::vector<std::string> mount_points_;
};

TEST(RankitPaths, EmptyDirectoryArgumentNamesTheRoot) {
  EmptyDirectoryRoot root;
  const fs::path node1 = root.path() / "BBS" / "NODE1";
  fs::create_directories(node1 / "MWORK");
  fs::create_directories(root.path() / "NWORK");
  WriteFile(node1 / "SYSDAT1.DAT", SysDat1Record(1));
  WriteFile(root.path() / "SYSDAT2.DAT", SysDat2Record("\\BBS\\NODE1\\"));
  WriteFile(root.path() / "NWORK" / "DOORS.TMP", DoorsTmpRecord(2));
  WriteFile(node1 / "MWORK" / "USERS.DAT", ThreeUsers());

  RunResult r;
  const int code = root.Run({"", "-5"}, &r);
  if (code == EmptyDirectoryRoot::kUnavailable) {
    GTEST_SKIP() << "no private mount namespace and chroot here: the root of the drive cannot be a test directory";
  }
  EXPECT_EQ(code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const Bytes after = ReadFile(node1 / "MWORK" / "USERS.DAT");
  EXPECT_EQ(LevelOf(after, 2), -5);
  EXPECT_EQ(LevelOf(after, 1), 1001);

  // Without the door record the warning names "\NWORK\DOORS.TMP".
  fs::remove(root.path() / "NWORK" / "DOORS.TMP");
  ASSERT_NE(root.Run({"", "9"}, &r), EmptyDirectoryRoot::kUnavailable);
  EXPECT_EQ(r.out, "\n*** WARNING: \\NWORK\\DOORS.TMP DOES NOT EXIST! ***\n");
  EXPECT_EQ(LevelOf(ReadFile(node1 / "MWORK" / "USERS.DAT"), 2), -5);

  // Without SYSDAT2.DAT at the root, none is created there.
  fs::remove(root.path() / "SYSDAT2.DAT");
  EXPECT_EQ(root.Run({"", "9"}, &r), 2) << r.out << r.err;
  EXPECT_TRUE(ContainsIgnoringCase(r.err, "\\SYSDAT2.DAT")) << r.err;
  EXPECT_FALSE(fs::exists(root.path() / "SYSDAT2.DAT"));
}

}  // namespace
}  // namespace zeb::test
