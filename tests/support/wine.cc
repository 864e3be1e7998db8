// Windows programs under Wine, for Linux tests.
#include "support/wine.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zeb::test {

namespace fs = std::filesystem;

// A non-empty ZEB_WINE settles the answer: if it is not executable the result is "" and PATH is
// not searched. An empty one counts as unset.
std::string FindWine() {
  if (const char* named = std::getenv("ZEB_WINE"); named != nullptr && *named != '\0') {
    return ::access(named, X_OK) == 0 ? named : "";
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Both names are tried in one directory before the next, so a wine64 early on PATH wins over a
    // later wine.
    for (const char* name : {"wine", "wine64"}) {
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

// *wine is overwritten even on failure, *build only on success.
std::string FindWindowsBuild(std::string* wine, fs::path* build) {
  *wine = FindWine();
  if (wine->empty()) return "wine is not installed (or ZEB_WINE names nothing)";
  const char* dir = std::getenv("ZEB_WINDOWS_BUILD_DIR");
  if (dir == nullptr || *dir == '\0') {
    return "ZEB_WINDOWS_BUILD_DIR is not set: build with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake and name "
           "that build directory";
  }
  *build = dir;
  return "";
}

// Needs an absolute path: "/tmp/a" becomes "Z:/tmp/a", while a relative one would lack the root.
std::string WinePath(const fs::path& path) { return "Z:" + path.string(); }

std::unique_ptr<Child> StartUnderWine(const std::string& wine, const fs::path& program,
                                      const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                                      const fs::path& cwd) {
  std::vector<std::string> argv{wine, program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out_path = out.string();
  const std::string err_path = err.string();
  const std::string dir = cwd.string();
  return std::make_unique<Child>([argv, out_path, err_path, dir](ChildPipe&) -> int {
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sharing one descriptor gives both streams one file offset, so neither overwrites the other's
    // text.
    const int e = err_path.empty() ? o : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    // The files are opened before chdir, so relative output paths start from the test's directory,
    // but a relative wine or program path is resolved from `cwd`.
    if (o < 0 || e < 0 || in < 0 || (!dir.empty() && ::chdir(dir.c_str()) != 0)) return 126;
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    return 127;
  });
}

bool AwaitFileWhileRunning(const fs::path& path, Child& program) {
  for (int i = 0; i < 60000; ++i) {
    if (fs::exists(path)) return true;
    // The file is looked for at each step, the process only at every 100th, starting with the
    // first.
    if (i % 100 == 0) {
      siginfo_t info;
      // With WNOHANG, si_pid still 0 after the call means the program is running.
      std::memset(&info, 0, sizeof info);
      // WNOWAIT: the program stays for Join to reap.
      if (::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        // The program may have created the file and ended since the check above, so look once
        // more.
        return fs::exists(path);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string WineOutput(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string clean;
  for (char c : text.str()) {
    // Drops every CR, not just those before an LF.
    if (c != '\r') clean += c;
  }
  return clean;
}

}  // namespace zeb::test
