// Programs of the Windows build run under Wine beside Linux tests, on the
// same files (interop_test; dos_wine_test, with DOS nodes as well): where
// wine and the build are, how a Windows program names a host path, a
// program started with its output in a file, and waiting for a marker it
// creates. POSIX only.
//
//   std::string wine;
//   std::filesystem::path build;
//   if (const std::string why = FindWindowsBuild(&wine, &build); !why.empty()) GTEST_SKIP() << why;
//   auto helper = StartUnderWine(wine, build / "tests" / "interop_helper.exe",
//                                {"lock", WinePath(file), ..., WinePath(ready)}, out);
//   ASSERT_TRUE(AwaitFileWhileRunning(ready, *helper)) << WineOutput(out);
//   ...
//   EXPECT_EQ(helper->Join(), 0) << WineOutput(out);
#ifndef ZEB_TESTS_SUPPORT_WINE_H_
#define ZEB_TESTS_SUPPORT_WINE_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"

namespace zeb::test {

// The wine program: the one ZEB_WINE names when it is executable, else wine
// or wine64 on PATH; "" when there is none.
std::string FindWine();

// Finds wine and the Windows build directory that ZEB_WINDOWS_BUILD_DIR
// names, into *wine and *build. Gives "" when both are there, else why not
// (for a test's skip message); the caller checks the build for the programs
// it needs.
std::string FindWindowsBuild(std::string* wine, std::filesystem::path* build);

// A host path as a program under Wine names it: drive Z: is the host's root.
std::string WinePath(const std::filesystem::path& path);

// Starts `program` with `args` under `wine` as a forked child, its standard
// input /dev/null and its standard output in the file `out` (created or
// truncated). Its errors go to `err`, or to `out` when `err` is empty; it
// runs in `cwd`, or in the test's directory when that is empty. The child
// exits with 126 when a file or `cwd` cannot be opened, 127 when wine
// cannot be run.
std::unique_ptr<Child> StartUnderWine(const std::string& wine, const std::filesystem::path& program,
                                      const std::vector<std::string>& args, const std::filesystem::path& out,
                                      const std::filesystem::path& err = {}, const std::filesystem::path& cwd = {});

// Waits (in 1 ms steps, 60 s at most) for `path` to exist while `program`
// runs; false when the program ended first or time ran out. The program is
// left for its Join.
bool AwaitFileWhileRunning(const std::filesystem::path& path, Child& program);

// The text of the file `path` without the CRs of Windows line ends; "" when
// there is no such file.
std::string WineOutput(const std::filesystem::path& path);

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_WINE_H_
