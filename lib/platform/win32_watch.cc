// Stamps, change watches and private files on Windows (watch.h). A watch is
// one change notification per directory of the watched files (last write,
// size and file names), which says that something in the directory changed
// but not what; NTFS may report a write only when the writer's handle is
// flushed or closed, which is why callers compare stamps as well.
#include "win32_windows.h"

#include <cstdio>
#include <set>

#include "watch.h"

namespace zeb::platform {

namespace {

int64_t Nanoseconds(const FILETIME& t) {
  ULARGE_INTEGER value;
  value.LowPart = t.dwLowDateTime;
  value.HighPart = t.dwHighDateTime;
  return static_cast<int64_t>(value.QuadPart) * 100;
}

// Works on the calling thread's last error, so it has to run before another API call can replace
// that code. System messages end in a full stop and a line break, which are stripped so the text
// fits inside a longer message; a code without a message gives an empty string.
std::string LastErrorText() {
  char text[256] = "";
  ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ::GetLastError(), 0, text,
                   sizeof text, nullptr);
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("\\/");
  // Without a slash the file lies in a current directory: "a.dat" gives ".", and "C:a.dat" gives
  // "C:.", the current directory of drive C.
  if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) + "." : ".";
  // A root keeps its slash: "C:\a.dat" gives "C:\", because a bare "C:" would mean the drive's
  // current directory instead.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// Owns the notification handles and the wake event, and closes them when destroyed, so no thread
// may still be in Wait by then.
class NotificationWatch final : public Watch {
 public:
  NotificationWatch(std::vector<HANDLE> changes, HANDLE wake) : changes_(std::move(changes)), wake_(wake) {}
  ~NotificationWatch() override {
    for (HANDLE h : changes_) ::FindCloseChangeNotification(h);
    ::CloseHandle(wake_);
  }
  NotificationWatch(const NotificationWatch&) = delete;
  NotificationWatch& operator=(const NotificationWatch&) = delete;

  // Returns 1 for a change, 2 for a wake, 0 on timeout and -1 on failure; a negative timeout waits
  // without limit. `which` is written only when 1 is returned.
  int Wait(int timeout_ms, uint32_t* which) override {
    std::vector<HANDLE> handles = changes_;
    // The wake event goes last, so its index equals changes_.size(): with two directories, 0 and 1
    // are changes and 2 is the wake. The lowest signalled index wins, so a change is reported
    // first and the wake stays set for a later call.
    handles.push_back(wake_);
    const DWORD result = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                                  timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (result == WAIT_TIMEOUT) return 0;
    if (result < WAIT_OBJECT_0 || result >= WAIT_OBJECT_0 + handles.size()) return -1;
    const std::size_t index = result - WAIT_OBJECT_0;
    if (index == changes_.size()) return 2;  // the wake event resets itself
    // Rearmed before returning, so that a change made while the caller is still comparing stamps
    // ends the next Wait.
    if (!::FindNextChangeNotification(changes_[index])) return -1;
    // The notification does not say which file of the directory changed.
    if (which != nullptr) *which = ~uint32_t{0};
    return 1;
  }

  // The event stays set until a Wait takes it, so a wake sent before the wait begins is not lost;
  // several sent before then count as one.
  void Wake() override { ::SetEvent(wake_); }

 private:
  std::vector<HANDLE> changes_;
  HANDLE wake_;
};

}  // namespace

Stamp StampOf(const char* path) {
  Stamp stamp;
  if (path == nullptr) return stamp;
  WIN32_FILE_ATTRIBUTE_DATA data;
  // A path that cannot be queried yields the default stamp, the same as a null path.
  if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return stamp;
  stamp.exists = true;
  stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp.modified_ns = Nanoseconds(data.ftLastWriteTime);
  stamp.changed_ns = stamp.modified_ns;
  // No access asked for: the file's attributes only, whatever sharing mode
  // its other opens have.
  const HANDLE handle = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // If this open fails, the stamp keeps its size and times, and only the identity stays at its
  // default.
  if (handle != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handle, &info)) {
      // Mixes volume serial and file index into one number, so a file replaced under the same path
      // can be told apart even when size and time match.
      stamp.identity = (static_cast<uint64_t>(info.dwVolumeSerialNumber) << 40) ^
                       ((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    }
    ::CloseHandle(handle);
  }
  return stamp;
}

// Returns a watch as soon as one directory can be watched; null, with the reasons in *message,
// comes back only if none can or the wake event cannot be made.
std::unique_ptr<Watch> WatchFiles(const std::vector<std::string>& paths, std::string* message) {
  // A set, so that files sharing a directory share one handle.
  std::set<std::string> directories;
  for (const std::string& path : paths) {
    if (!path.empty()) directories.insert(DirectoryOf(path));
  }
  std::vector<HANDLE> changes;
  std::string failures;
  // Directories are taken in sorted order, and at most 63 get a handle.
  for (const std::string& directory : directories) {
    // WaitForMultipleObjects takes 64 handles, one of them the wake event.
    if (changes.size() + 1 >= MAXIMUM_WAIT_OBJECTS) break;
    const HANDLE h = ::FindFirstChangeNotificationA(
        directory.c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (h == INVALID_HANDLE_VALUE) {
      failures += (failures.empty() ? "" : "; ") + directory + ": " + LastErrorText();
      continue;
    }
    changes.push_back(h);
  }
  if (changes.empty()) {
    *message = directories.empty() ? "none of the files to watch has a usable path" : "cannot watch " + failures;
    return nullptr;
  }
  // Auto-reset and initially unset: the Wait that sees it also clears it.
  const HANDLE wake = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) {
    *message = "cannot make a wake-up event: " + LastErrorText();
    // No NotificationWatch owns these handles yet, so they are closed here.
    for (HANDLE h : changes) ::FindCloseChangeNotification(h);
    return nullptr;
  }
  message->clear();
  return std::make_unique<NotificationWatch>(std::move(changes), wake);
}

bool LockTableStamp(const std::vector<uint64_t>&, uint64_t*) { return false; }

PrivateFile ReadPrivateFile(const std::string& path, std::size_t max_size, std::string* contents,
                            std::string* message) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      *message = path + " does not exist";
      return PrivateFile::kMissing;
    }
    *message = "cannot look at " + path + ": " + LastErrorText();
    return PrivateFile::kFailed;
  }
  // Links and junctions are reparse points, so they are refused here along with directories.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    *message = path + " is not a regular file";
    return PrivateFile::kExposed;
  }
  // Should the path become a link after the check above, the link itself is opened, not its
  // target. Sharing only reads keeps others from opening the file to write or delete it meanwhile.
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *message = "cannot open " + path + ": " + LastErrorText();
    return PrivateFile::kFailed;
  }
  contents->clear();
  PrivateFile result = PrivateFile::kDone;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) {
      *message = "cannot read " + path + ": " + LastErrorText();
      result = PrivateFile::kFailed;
      break;
    }
    if (n == 0) break;
    contents->append(buffer, n);
    // Tested after the append, so exactly max_size bytes pass. With a limit of 5000 and a file of
    // 6000, the second read brings the total to 6000 and fails; *contents keeps what was read.
    if (contents->size() > max_size) {
      *message = path + " is longer than " + std::to_string(max_size) + " bytes";
      result = PrivateFile::kFailed;
      break;
    }
  }
  ::CloseHandle(handle);
  if (result == PrivateFile::kDone) message->clear();
  return result;
}

// CREATE_NEW refuses a path that exists, so an existing file is never overwritten and gives
// kExists.
PrivateFile CreatePrivateFile(const std::string& path, const std::string& contents, std::string* message) {
  // The new file takes the access lists its directory gives new files.
  const HANDLE handle =
      ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const bool exists = ::GetLastError() == ERROR_FILE_EXISTS;
    *message = exists ? path + " exists already" : "cannot create " + path + ": " + LastErrorText();
    return exists ? PrivateFile::kExists : PrivateFile::kFailed;
  }
  DWORD written = 0;
  const bool done = ::WriteFile(handle, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                    written == contents.size();
  // Taken before the handle is closed, since closing and deleting may change the last error.
  const std::string reason = done ? "" : LastErrorText();
  ::CloseHandle(handle);
  // A partly written file is removed. The delete has to follow the close, because the handle
  // shares no access and would block it.
  if (!done) {
    ::DeleteFileA(path.c_str());
    *message = "cannot write " + path + ": " + reason;
    return PrivateFile::kFailed;
  }
  message->clear();
  return PrivateFile::kDone;
}

}  // namespace zeb::platform
