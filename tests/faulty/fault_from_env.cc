// Linked into rankit_faulty and zeb_faulty only: before main runs, installs
// the instrumented platform and fails the calls that ZEB_TEST_FAULT names:
//
//   ZEB_TEST_FAULT=KIND:FILE:ERROR[:short][:once]
//
// KIND is ReadAt or WriteAt, FILE the end of the path the stream was opened
// with (letter case ignored: "SYSDAT2.DAT", "MWORK\USERS.DAT"), ERROR a
// category name (kIo, kNoSpace). Every such transfer on a stream of that
// file fails with ERROR; with "short" it first moves half its bytes (a
// write cut short), with "once" only the first one fails. Without the
// variable nothing fails. Nothing else of the command changes.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/instrumented_platform.h"

namespace {

using zeb::test::Call;
using zeb::test::Error;
using zeb::test::InstrumentedPlatform;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1) {
    parts.push_back(text.substr(start, colon - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string Upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

Error ErrorNamed(const std::string& name) {
  for (int e = 0; e <= static_cast<int>(Error::kUnsupported); ++e) {
    if (name == zeb::platform::ErrorName(static_cast<Error>(e))) return static_cast<Error>(e);
  }
  return Error::kIo;
}

bool Install() {
  const char* spec = std::getenv("ZEB_TEST_FAULT");
  if (spec == nullptr || spec[0] == '\0') return false;
  const std::vector<std::string> parts = Split(spec);
  if (parts.size() < 3) std::abort();
  const Call kind = parts[0] == "WriteAt" ? Call::kWriteAt : Call::kReadAt;
  // The file's own name in its own spelling: the library opens with
  // backslashes and capitals, a host path's directories in any case.
  std::string file = Upper(parts[1]);
  for (char& c : file) c = c == '/' ? '\\' : c;
  const Error error = ErrorNamed(parts[2]);
  bool short_transfer = false;
  bool once = false;
  for (std::size_t i = 3; i < parts.size(); ++i) {
    short_transfer = short_transfer || parts[i] == "short";
    once = once || parts[i] == "once";
  }
  static InstrumentedPlatform platform;
  static std::map<std::FILE*, std::string> paths;
  static bool failed = false;
  platform.SetAfter([](const zeb::test::PlatformCall& call) {
    if (call.kind == Call::kOpen && call.stream != nullptr) {
      std::string path = Upper(call.path);
      for (char& c : path) c = c == '/' ? '\\' : c;
      paths[call.stream] = path;
    }
  });
  platform.FailWhen(
      [kind, file, error, once](const zeb::test::PlatformCall& call) {
        if (call.kind != kind || (once && failed)) return Error::kNone;
        const auto it = paths.find(call.stream);
        if (it == paths.end() || !EndsWith(it->second, file)) return Error::kNone;
        failed = true;
        return error;
      },
      short_transfer);
  zeb::platform::Install(&platform);
  return true;
}

// The library's platform pointer is constant-initialised, so this dynamic
// initialisation runs after it and sticks.
const bool installed = Install();

}  // namespace
