// Child and Run on Windows: a named body starts this program again with
// CreateProcess; the sequencing channels are two inherited semaphores (a
// Signal or Release is one count), and the child watches an inherited handle
// of its parent so that Wait sees the parent go.
#include "platform/win32_windows.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/child.h"
#include "support/child_common.h"

namespace zeb::test {

namespace {

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }
intptr_t AsValue(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

std::runtime_error LastError(const char* what) {
  return std::runtime_error(std::string(what) + ": error " + std::to_string(::GetLastError()));
}

std::wstring Widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &wide[0], n);
  return wide;
}

// One argument quoted so that the C runtime's command-line parser gives it
// back unchanged: backslashes only escape when a quote follows them.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      quoted.append(backslashes * 2 + 1, L'\\');
    else
      quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& a : argv) {
    if (!line.empty()) line.push_back(L' ');
    line += Quote(Widen(a));
  }
  return line;
}

HANDLE InheritableSemaphore() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateSemaphoreW(&inherit, 0, 0x7FFFFFFF, nullptr);
  if (h == nullptr) throw LastError("CreateSemaphore");
  return h;
}

// Wine now and then fails a start with ERROR_INTERNAL_ERROR: the new
// process ended while it was being set up, before any of the program ran.
// Another attempt starts it; Windows gives this error for no program that
// can start. CreateProcessW may write to the command line: each attempt gets
// a fresh copy.
BOOL StartProcess(const wchar_t* application, const std::wstring& command, DWORD flags, void* environment,
                  const wchar_t* directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  DWORD error = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::wstring line = command;
    if (::CreateProcessW(application, &line[0], nullptr, nullptr, TRUE, flags, environment, directory, startup, info)) {
      return TRUE;
    }
    error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  ::SetLastError(error);
  return FALSE;
}

void CloseValue(intptr_t& value) {
  if (value != -1 && value != 0) ::CloseHandle(AsHandle(value));
  value = -1;
}

}  // namespace

void ChildPipe::Signal() { ::ReleaseSemaphore(AsHandle(to_parent_), 1, nullptr); }

bool ChildPipe::Wait() {
  HANDLE both[2] = {AsHandle(from_parent_), AsHandle(parent_)};
  const DWORD count = parent_ == -1 ? 1 : 2;
  return ::WaitForMultipleObjects(count, both, FALSE, INFINITE) == WAIT_OBJECT_0;
}

void EndChildProcess(int code) {
  std::fflush(nullptr);
  // ExitProcess would still run the C runtime's exit handlers in some
  // runtimes; a child must end as abruptly as a forked one's _exit.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code & 0xFF));
  for (;;) {
  }
}

Child::Child(const std::string& name, const ChildArgs& args) {
  if (FindChildBody(name) == nullptr) throw std::runtime_error("no child body " + name);
  wchar_t self[MAX_PATH];
  const DWORD self_length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (self_length == 0 || self_length == MAX_PATH) throw LastError("GetModuleFileName");

  HANDLE ready = InheritableSemaphore();
  HANDLE release = nullptr;
  HANDLE parent = nullptr;
  try {
    release = InheritableSemaphore();
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &parent, SYNCHRONIZE,
                           TRUE, 0)) {
      throw LastError("DuplicateHandle");
    }
  } catch (...) {
    ::CloseHandle(ready);
    if (release != nullptr) ::CloseHandle(release);
    throw;
  }
  std::vector<std::string> line{"child"};
  for (std::string& a : ChildCommandLine(name, AsValue(ready), AsValue(release), AsValue(parent), args)) {
    line.push_back(std::move(a));
  }
  std::wstring command = Quote(self) + L" " + CommandLine(std::vector<std::string>(line.begin() + 1, line.end()));
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  std::fflush(nullptr);
  const BOOL started = StartProcess(self, command, 0, nullptr, nullptr, &startup, &info);
  const DWORD error = ::GetLastError();
  ::CloseHandle(parent);
  if (!started) {
    ::CloseHandle(ready);
    ::CloseHandle(release);
    throw std::runtime_error("CreateProcess: error " + std::to_string(error));
  }
  ::CloseHandle(info.hThread);
  process_ = AsValue(info.hProcess);
  pid_ = static_cast<long>(info.dwProcessId);
  from_child_ = AsValue(ready);
  to_child_ = AsValue(release);
}

Child::~Child() {
  if (process_ != -1 && !reaped_) Kill();
  CloseValue(process_);
  CloseValue(from_child_);
  CloseValue(to_child_);
}

bool Child::WaitReady(int timeout_ms) {
  if (from_child_ == -1 || process_ == -1) return false;
  // The semaphore comes first: a child that signalled and then ended still
  // counts as ready.
  HANDLE both[2] = {AsHandle(from_child_), AsHandle(process_)};
  const DWORD timeout = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  return ::WaitForMultipleObjects(2, both, FALSE, timeout) == WAIT_OBJECT_0;
}

void Child::Release() {
  if (to_child_ != -1) ::ReleaseSemaphore(AsHandle(to_child_), 1, nullptr);
}

int Child::Join() {
  if (process_ == -1) return -1;
  if (!reaped_) {
    ::WaitForSingleObject(AsHandle(process_), INFINITE);
    DWORD code = 0;
    status_ = ::GetExitCodeProcess(AsHandle(process_), &code) ? static_cast<int>(code) : -1;
    reaped_ = true;
  }
  return status_;
}

int Child::Kill() {
  if (process_ != -1 && !reaped_) ::TerminateProcess(AsHandle(process_), 137);
  return Join();
}

namespace {

// This process's environment changed by `extra_env`, as a Unicode block
// (sorted by name without case, as Windows keeps it).
std::wstring EnvironmentBlock(const std::vector<std::string>& extra_env) {
  struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
    }
  };
  std::map<std::wstring, std::wstring, NoCase> vars;
  auto set = [&](const std::wstring& entry) {
    // Names like "=C:" (the drives' current directories) start with '='.
    const auto eq = entry.find(L'=', 1);
    const std::wstring name = entry.substr(0, eq);
    if (eq == std::wstring::npos)
      vars.erase(name);
    else
      vars[name] = entry;
  };
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* e = strings; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) set(e);
  if (strings != nullptr) ::FreeEnvironmentStringsW(strings);
  for (const std::string& entry : extra_env) set(Widen(entry));
  std::wstring block;
  for (const auto& [name, entry] : vars) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

void Drain(HANDLE pipe, std::string* sink) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink->append(buffer, got);
}

}  // namespace

RunResult SpawnProgram(const std::filesystem::path* cwd, const std::vector<std::string>& argv,
                       const std::vector<std::string>& extra_env, const std::filesystem::path* input) {
  RunResult result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) throw LastError("CreatePipe");
  if (!::CreatePipe(&err_read, &err_write, &inherit, 0)) {
    ::CloseHandle(out_read);
    ::CloseHandle(out_write);
    throw LastError("CreatePipe");
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = ::CreateFileW(input != nullptr ? input->wstring().c_str() : L"NUL", GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (null_in == INVALID_HANDLE_VALUE && input != nullptr) {
    const DWORD error = ::GetLastError();
    for (HANDLE h : {out_read, out_write, err_read, err_write}) ::CloseHandle(h);
    result.exit_code = 127;
    result.err = "Run: cannot open " + input->string() + ": error " + std::to_string(error);
    return result;
  }

  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  std::wstring command = CommandLine(argv);
  std::wstring environment = EnvironmentBlock(extra_env);
  const std::wstring directory = cwd != nullptr ? cwd->wstring() : std::wstring();
  const BOOL started = StartProcess(nullptr, command, CREATE_UNICODE_ENVIRONMENT, &environment[0],
                                    cwd != nullptr ? directory.c_str() : nullptr, &startup, &info);
  const DWORD error = ::GetLastError();
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  if (null_in != INVALID_HANDLE_VALUE) ::CloseHandle(null_in);
  if (!started) {
    ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    result.exit_code = 127;
    result.err = "Run: cannot start " + argv[0] + ": error " + std::to_string(error);
    return result;
  }
  ::CloseHandle(info.hThread);
  // Both pipes are drained together, so a program that fills one while the
  // other is being read cannot stall.
  std::thread err_reader(Drain, err_read, &result.err);
  Drain(out_read, &result.out);
  err_reader.join();
  ::CloseHandle(out_read);
  ::CloseHandle(err_read);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  result.exit_code = ::GetExitCodeProcess(info.hProcess, &code) ? static_cast<int>(code) : -1;
  ::CloseHandle(info.hProcess);
  return result;
}

std::string ThisProgram() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) throw LastError("GetModuleFileName");
  return std::filesystem::path(std::wstring(self, n)).string();
}

std::string ProgramPath(const std::string& build_path) {
  // A cross build runs under Wine, which shows the host's root as drive Z:.
  if (build_path.empty() || build_path[0] != '/') return build_path;
  std::string path = "Z:" + build_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace zeb::test
