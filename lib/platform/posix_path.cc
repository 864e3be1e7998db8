// DOS path resolution on a case-sensitive file system. DOS nodes and the
// board's configuration spell names in capitals and with backslashes; the
// files on the host may have been unpacked or created in lower case, so each
// name is looked up exactly first and then ignoring ASCII case.
#include "posix_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ascii.h"
#include "posix_directory_cache.h"

namespace zeb::platform::posix {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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

// The host directory that ZEB_DRIVE_<letter> maps the drive `letter` (either
// case) to; nullptr when the variable is not set or empty.
const char* DriveRoot(char letter) {
  const char* root = std::getenv(DriveVariable(letter).c_str());
  return root == nullptr || root[0] == '\0' ? nullptr : root;
}

// The name as spelled when it exists, else a spelling of it in another case
// (posix_directory_cache.h says which).
Lookup FindName(const std::string& dir, const std::string& name, std::string* found) {
  struct stat st;
  if (::lstat(Join(dir, name).c_str(), &st) == 0) {
    *found = name;
    return Lookup::kFound;
  }
  if (errno != ENOENT) return Lookup::kStop;
  // (A directory that went away meanwhile has no such name either.)
  return FindCaseBlind(dir, name, found) == CaseBlindLookup::kFound ? Lookup::kFound : Lookup::kMissing;
}

}  // namespace

}  // namespace zeb::platform::posix

namespace zeb::platform {

char UnmappedDrive(const char* path) {
  if (path == nullptr || !posix::IsAsciiLetter(path[0]) || path[1] != ':') return 0;
  return posix::DriveRoot(path[0]) == nullptr ? UpperAscii(path[0]) : 0;
}

std::string DriveVariable(char letter) { return std::string("ZEB_DRIVE_") + UpperAscii(letter); }

std::string PathAsNamed(const char* path) {
  if (path == nullptr) return "";
  std::string named = path;
  if (posix::IsAsciiLetter(path[0]) && path[1] == ':') {
    for (char& c : named) c = c == '/' ? '\\' : c;
    return named;
  }
  std::string host;
  const Error resolved = posix::ResolveDosPath(path, false, &host);
  if ((resolved == Error::kNone || resolved == Error::kNotFound) && !host.empty()) {
    // The resolver drops a trailing separator; a directory keeps it as given.
    if (!named.empty() && posix::IsSeparator(named.back()) && host.back() != '/') host.push_back('/');
    return host;
  }
  for (char& c : named) c = c == '\\' ? '/' : c;
  return named;
}

bool DosPathOfHostPath(const std::string& host, std::string* dos, char* letter) {
  if (host.empty() || host[0] != '/') return false;
  std::size_t best = 0;
  bool found = false;
  for (char drive = 'A'; drive <= 'Z'; ++drive) {
    const char* root = posix::DriveRoot(drive);
    if (root == nullptr) continue;
    std::string mapped;
    if (!AbsoluteHostPath(root, &mapped)) continue;
    while (mapped.size() > 1 && mapped.back() == '/') mapped.pop_back();
    const std::size_t cut = mapped == "/" ? 0 : mapped.size();
    const bool holds = host.compare(0, mapped.size(), mapped) == 0 &&
                       (cut == 0 || host.size() == cut || host[cut] == '/');
    if (!holds || (found && cut <= best)) continue;
    std::string path = std::string(1, drive) + ":";
    std::string rest = host.substr(cut);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    for (char& c : rest) c = c == '/' ? '\\' : c;
    *dos = path + (rest.empty() ? "\\" : rest);
    *letter = drive;
    best = cut;
    found = true;
  }
  return found;
}

}  // namespace zeb::platform

namespace zeb::platform::posix {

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
    const char* root = DriveRoot(path[0]);
    if (root == nullptr) return Error::kNotFound;
    base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.size() > kMaxHostPath) return Error::kInvalid;
    drive = true;
    rest = path + 2;
  } else if (IsSeparator(path[0])) {
    base = "/";
  }

  std::vector<std::string> names;
  names.reserve(8);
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
  std::string parent_given;  // the directory of the last name, spelled as given
  if (!names.empty()) {
    parent_given = base;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      if (!parent_given.empty() && parent_given.back() != '/') parent_given.push_back('/');
      parent_given.append(names[i]);
    }
    const std::string& last = names.back();
    const bool slash = !parent_given.empty() && parent_given.back() != '/';
    if (parent_given.size() + (slash ? 1 : 0) + last.size() > kMaxHostPath) return Error::kInvalid;
    const bool plain = last != "." && last != "..";

    // A directory whose spelling was found before, unchanged since: only
    // the last name is looked for.
    if (plain && names.size() > 1) {
      switch (FindInRemembered(parent_given, last, host)) {
        case CaseBlindLookup::kFound:
          return Error::kNone;
        case CaseBlindLookup::kMissing:
          return creating ? Error::kNone : Error::kNotFound;
        default:
          break;
      }
    }
    std::string found;
    const std::string whole = Join(parent_given, last);
    // A listing's answer for the last name: found (in the spelling `found`
    // holds) or missing settles the path; any other answer leaves it open.
    const auto settled_by = [&](CaseBlindLookup answer) -> std::optional<Error> {
      switch (answer) {
        case CaseBlindLookup::kFound:
          *host = Join(parent_given, found);
          return Error::kNone;
        case CaseBlindLookup::kMissing:
          *host = whole;
          return creating ? Error::kNone : Error::kNotFound;
        default:
          return std::nullopt;
      }
    };

    // The directory as spelled, kept in step: its listing says whether the
    // name is there, in which spelling, without a look at the file system
    // (a file about to be created is looked for there too).
    if (plain && names.size() > 1) {
      if (const std::optional<Error> settled = settled_by(FindInKeptListing(parent_given, last, &found))) return *settled;
    }

    // Most paths are spelled as the files are: when the whole path exists as
    // given, so does every name on it, and nothing needs to be looked up one
    // by one. When only its last name is missing, the names before it are as
    // given and only the last one is looked for.
    struct stat st;
    if (::lstat(whole.c_str(), &st) == 0) {
      *host = whole;
      return Error::kNone;
    }
    if (errno == ENOENT && plain) {
      // Left open, the directory is not as spelled: every name is looked up.
      if (const std::optional<Error> settled = settled_by(FindCaseBlind(parent_given, last, &found))) return *settled;
    }
  }

  BeginResolution();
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
    // The last name's directory, found through other spellings: kept for
    // the next path into it.
    if (looking && i + 2 == names.size()) RememberDirectory(parent_given, result);
  }
  EndResolution();
  if (result.empty()) result = ".";
  *host = std::move(result);
  return status;
}

}  // namespace zeb::platform::posix
