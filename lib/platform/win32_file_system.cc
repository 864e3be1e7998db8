// The Win32 layer's file-system calls: whether a path exists, whether two
// name the same file, directory listings, making directories, replacing
// and removing files.
#include <algorithm>
#include <string>
#include <vector>

#include "win32_layer.h"

namespace zeb::platform::win32 {
namespace {

// MoveFileEx and DeleteFile report an open of the file as
// ERROR_ACCESS_DENIED as often as ERROR_SHARING_VIOLATION; it is the
// open's refusal, not the file system's, when the file itself may be
// written (no read-only attribute, not a directory).
Error RefusedByAnOpen(DWORD code, const std::wstring& path) {
  if (code == ERROR_ACCESS_DENIED) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0) {
      return Error::kBusy;
    }
  }
  return ErrorFromWin32(code);
}

bool Identify(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
  std::wstring wide;
  if (!Widen(path, &wide) || wide.empty()) return false;
  // No access asked for, so no sharing mode of another open can refuse
  // this; backup semantics let it open directories too.
  const OwnedHandle handle(::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return handle.valid() && ::GetFileInformationByHandle(handle.get(), info) != 0;
}

}  // namespace

bool PathExists(const char* path) {
  std::wstring wide;
  if (!Widen(path, &wide) || wide.empty()) return false;
  return ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool SameFiles(const char* path_a, const char* path_b) {
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  if (!Identify(path_a, &a) || !Identify(path_b, &b)) return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

Error ListEntries(const char* path, std::vector<DirectoryEntry>* entries) {
  if (path == nullptr || entries == nullptr) return Fail(Error::kInvalid);
  entries->clear();
  std::wstring wide;
  if (!Widen(path, &wide) || wide.empty()) return Fail(Error::kInvalid);
  if (DriveMissing(wide)) return Fail(Error::kNotFound);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailLast();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(Error::kNotFound);
  if (wide.back() != L'\\' && wide.back() != L'/') wide += L'\\';
  wide += L'*';
  WIN32_FIND_DATAW found;
  const OwnedSearch search(::FindFirstFileW(wide.c_str(), &found));
  if (!search.valid()) {
    // An empty directory still has "." and ".."; a drive's root has none.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return Error::kNone;
    return FailLast();
  }
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::string narrow;
    if (!Narrow(name, &narrow)) continue;  // a name the ANSI code page cannot spell cannot be opened either
    entries->push_back(DirectoryEntry{narrow, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(search.get(), &found));
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return Error::kNone;
}

Error MakeDirectories(const char* path) {
  std::wstring wide;
  if (path == nullptr || !Widen(path, &wide) || wide.empty()) return Fail(Error::kInvalid);
  if (DriveMissing(wide)) return Fail(Error::kNotFound);
  // Each directory on the way in turn, after the root: a drive ("C:") or a
  // share (two separators, server, share) exists or not as a whole, and
  // CreateDirectory refuses it either way.
  std::size_t first = 1;
  if (wide.size() > 2 && (wide[0] == L'\\' || wide[0] == L'/') && (wide[1] == L'\\' || wide[1] == L'/')) {
    first = wide.find_first_of(L"\\/", 2);
    if (first != std::wstring::npos) first = wide.find_first_of(L"\\/", first + 1);
    if (first == std::wstring::npos) {
      return ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES ? Error::kNone : FailLast();
    }
  }
  for (std::size_t end = wide.find_first_of(L"\\/", first);; end = wide.find_first_of(L"\\/", end + 1)) {
    const std::wstring part = wide.substr(0, end);
    const bool root = part.empty() || part.back() == L':' || part.back() == L'\\' || part.back() == L'/';
    if (!root && !::CreateDirectoryW(part.c_str(), nullptr)) {
      const DWORD e = ::GetLastError();
      const DWORD attributes = ::GetFileAttributesW(part.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (e != ERROR_ALREADY_EXISTS) return Fail(ErrorFromWin32(e));
      } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Fail(Error::kExists);
      }
    }
    if (end == std::wstring::npos) return Error::kNone;
  }
}

Error ReplaceOne(const char* from, const char* to) {
  std::wstring wide_from;
  std::wstring wide_to;
  if (from == nullptr || to == nullptr || !Widen(from, &wide_from) || !Widen(to, &wide_to) || wide_from.empty() ||
      wide_to.empty()) {
    return Fail(Error::kInvalid);
  }
  if (DriveMissing(wide_from) || DriveMissing(wide_to)) return Fail(Error::kNotFound);
  // Windows replaces no file that another handle has open without
  // FILE_SHARE_DELETE, which the layer's opens never grant (DOS programs
  // could not either): the refusal is the open's, so it reads as kBusy.
  if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error::kNone;
  }
  return Fail(RefusedByAnOpen(::GetLastError(), wide_to));
}

Error RemoveOne(const char* path) {
  std::wstring wide;
  if (path == nullptr || !Widen(path, &wide) || wide.empty()) return Fail(Error::kInvalid);
  if (DriveMissing(wide)) return Fail(Error::kNotFound);
  if (::DeleteFileW(wide.c_str())) return Error::kNone;
  return Fail(RefusedByAnOpen(::GetLastError(), wide));
}

Error CreateEmpty(const char* path) {
  std::wstring wide;
  if (path == nullptr || !Widen(path, &wide)) return Fail(Error::kInvalid);
  if (wide.empty() || DriveMissing(wide)) return Fail(Error::kNotFound);
  const OwnedHandle handle(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return FailLast();
  return Error::kNone;
}

}  // namespace zeb::platform::win32

namespace zeb::platform {

bool IsDirectory(const char* path) {
  std::wstring wide;
  if (!win32::Widen(path, &wide) || wide.empty()) return false;
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace zeb::platform
