// The Win32 layer's paths: board paths in the ANSI code page made wide and
// back, drive letters that name no drive, and full host paths.
#include <cstring>
#include <string>

#include "win32_layer.h"

namespace zeb::platform {
namespace win32 {

// An empty path succeeds with *wide empty, while null fails, so callers that need a name test
// wide.empty() as well.
bool Widen(const char* path, std::wstring* wide) {
  wide->clear();
  if (path == nullptr) return false;
  const int length = static_cast<int>(std::strlen(path));
  if (length == 0) return true;
  // The length leaves out the terminating zero, so the count does too, and *wide ends up holding
  // just the path's characters.
  const int needed = ::MultiByteToWideChar(CP_ACP, 0, path, length, nullptr, 0);
  if (needed <= 0) return false;
  wide->resize(static_cast<std::size_t>(needed));
  return ::MultiByteToWideChar(CP_ACP, 0, path, length, &(*wide)[0], needed) == needed;
}

bool Narrow(const std::wstring& wide, std::string* narrow) {
  narrow->clear();
  if (wide.empty()) return true;
  const int length = static_cast<int>(wide.size());
  const int needed = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  narrow->resize(static_cast<std::size_t>(needed));
  return ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, &(*narrow)[0], needed, nullptr, nullptr) == needed;
}

bool DriveMissing(const std::wstring& path) {
  if (path.size() < 2 || path[1] != L':') return false;
  const wchar_t letter = path[0];
  if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z'))) return false;
  // GetDriveTypeW wants a root directory with its trailing backslash, so "d:x" is asked about as
  // "d:\".
  const wchar_t root[] = {letter, L':', L'\\', 0};
  return ::GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR;
}

// Errors are returned without Fail, so errno is not set to match them here. A null path is
// kInvalid, an empty one kNotFound.
Error FullHostPath(const char* path, std::string* host_path) {
  if (host_path == nullptr) return Error::kInvalid;
  host_path->clear();
  std::wstring wide;
  if (path == nullptr || !Widen(path, &wide)) return Error::kInvalid;
  if (wide.empty() || DriveMissing(wide)) return Error::kNotFound;
  const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return ErrorFromWin32(::GetLastError());
  std::wstring full(needed, L'\0');
  const DWORD written = ::GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
  // The sizing call counts the terminating zero, the filling call does not: for "C:\a" needed is 5
  // and written 4. A result of needed or more means the path outgrew the buffer between the calls,
  // as when the current directory changed.
  if (written == 0 || written >= needed) return Error::kIo;
  full.resize(written);
  if (!Narrow(full, host_path)) return Error::kInvalid;
  return Error::kNone;
}

}  // namespace win32

char UnmappedDrive(const char* path) {
  // The order matters: path[1] may be read only once path[0] is known not to be the terminator.
  if (path == nullptr || path[0] == '\0' || path[1] != ':') return 0;
  const char c = path[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return 0;
  const wchar_t root[] = {static_cast<wchar_t>(c), L':', L'\\', 0};
  if (::GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR) return 0;
  // The letter is returned in upper case: 'd' gives 'D'.
  return c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string DriveVariable(char) { return ""; }

// The output arguments are left untouched.
bool DosPathOfHostPath(const std::string&, std::string*, char*) { return false; }

std::string PathAsNamed(const char* path) {
  if (path == nullptr) return "";
  // Backslashes, one between two names (a network path keeps its leading
  // two); the names as given, since Windows finds them in any case.
  std::string named;
  for (const char* p = path; *p != '\0'; ++p) {
    const char c = *p == '/' ? '\\' : *p;
    // The size test lets a second leading separator through but drops a third: "//srv//a" becomes
    // "\\srv\a".
    if (c == '\\' && named.size() >= 2 && named.back() == '\\') continue;
    named.push_back(c);
  }
  return named;
}

}  // namespace zeb::platform
