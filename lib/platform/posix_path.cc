// DOS path resolution on a case-sensitive file system. DOS nodes and the
// board's configuration spell names in capitals and with backslashes; the
// files on the host may have been unpacked or created in lower case, so each
// name is looked up exactly first and then ignoring ASCII case.
#include "posix_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zebapi.h"

namespace zeb::platform::posix {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool EqualIgnoringAsciiCase(const char* a, const std::string& b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] == '\0' || ZebUpperAscii(a[i]) != ZebUpperAscii(b[i])) return false;
  }
  return a[b.size()] == '\0';
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

enum class Lookup {
  kFound,    // *found is the name to use
  kMissing,  // nothing of that name, in any case
  kStop,     // the directory cannot be looked into; let the OS report why
};

Lookup FindName(const std::string& dir, const std::string& name, std::string* found) {
  struct stat st;
  if (::lstat(Join(dir, name).c_str(), &st) == 0) {
    *found = name;
    return Lookup::kFound;
  }
  if (errno != ENOENT) return Lookup::kStop;

  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return Lookup::kMissing;
  // readdir order depends on the file system and on history, so among
  // several spellings the strcmp-smallest is taken: the same request always
  // finds the same file.
  std::string best;
  bool have_best = false;
  while (const struct dirent* entry = ::readdir(d)) {
    const char* n = entry->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    if (!EqualIgnoringAsciiCase(n, name)) continue;
    if (!have_best || std::strcmp(n, best.c_str()) < 0) {
      best = n;
      have_best = true;
    }
  }
  ::closedir(d);
  if (!have_best) return Lookup::kMissing;
  *found = best;
  return Lookup::kFound;
}

}  // namespace

Error ResolveDosPath(const char* path, bool creating, std::string* host) {
  if (host == nullptr) return Error::kInvalid;
  host->clear();
  if (path == nullptr) return Error::kInvalid;
  const std::size_t length = ::strnlen(path, kMaxHostPath + 1);
  if (length > kMaxHostPath) return Error::kInvalid;
  if (length == 0) return Error::kNotFound;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return Error::kInvalid;
  }

  std::string base;
  bool drive = false;
  const char* rest = path;
  if (IsAsciiLetter(path[0]) && path[1] == ':') {
    char variable[] = "ZEB_DRIVE_X";
    variable[sizeof(variable) - 2] = ZebUpperAscii(path[0]);
    const char* root = std::getenv(variable);
    if (root == nullptr || root[0] == '\0') return Error::kNotFound;
    base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.size() > kMaxHostPath) return Error::kInvalid;
    drive = true;
    rest = path + 2;
  } else if (IsSeparator(path[0])) {
    base = "/";
  }

  std::vector<std::string> names;
  for (const char* p = rest; *p != '\0';) {
    while (IsSeparator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !IsSeparator(*p)) ++p;
    if (p == start) continue;
    if (static_cast<std::size_t>(p - start) > kMaxNameLength) return Error::kInvalid;
    std::string name(start, p);
    if (drive) {
      // DOS treats . and .. by name, and .. at a drive's root stays there.
      if (name == ".") continue;
      if (name == "..") {
        if (!names.empty()) names.pop_back();
        continue;
      }
    }
    names.push_back(std::move(name));
  }

  std::string result = base;
  bool looking = true;
  Error status = Error::kNone;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string name = names[i];
    const bool last = i + 1 == names.size();
    if (looking && name != "." && name != "..") {
      std::string found;
      switch (FindName(result, name, &found)) {
        case Lookup::kFound:
          name = std::move(found);
          break;
        case Lookup::kMissing:
          looking = false;
          if (!(creating && last)) status = Error::kNotFound;
          break;
        case Lookup::kStop:
          looking = false;
          break;
      }
    }
    result = Join(result, name);
    if (result.size() > kMaxHostPath) return Error::kInvalid;
  }
  if (result.empty()) result = ".";
  *host = std::move(result);
  return status;
}

}  // namespace zeb::platform::posix
