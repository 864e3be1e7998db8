// Paths: ZebMakePathName into buffers of exactly the size of its result,
// the DOS path resolver on fuzzed paths, and record-file and text-file
// opens whose paths come out at and around the 80-character limit.
//   - ZebMakePathName gives the directory, one backslash unless it already
//     ends in one, and the name, and writes nothing past the NUL;
//   - a path on a mapped drive (Q: here) resolves to the drive's directory
//     or to something inside it, never above it, whatever "..", "." and
//     separators it holds; an unmapped drive resolves to nothing;
//   - every resolution is at most kMaxHostPath long and has no NUL inside;
//   - an open of a path over 80 characters is refused through the error
//     routine with the path in capitals, and nothing is created; one of 80
//     or fewer keeps its path in FileName.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <zebapi.h>

#include "fuzz_support.h"
#include "support/ascii.h"
#include "support/os_layer.h"

namespace {

namespace fs = std::filesystem;
using zeb::fuzz::Require;
using zeb::test::AsciiUpper;
using zeb::test::DosPathResolution;

std::string CString(std::string text) { return text.substr(0, strnlen(text.c_str(), text.size())); }

void MakePathName(FuzzedDataProvider& in) {
  const std::string directory = CString(in.ConsumeRandomLengthString(120));
  const std::string name = CString(in.ConsumeRandomLengthString(60));
  std::string want = directory;
  if (want.empty() || want.back() != '\\') want += '\\';
  want += name;
  std::unique_ptr<char[]> buffer(new char[want.size() + 1]);
  Require(ZebMakePathName(buffer.get(), directory.c_str(), name.c_str()) == buffer.get(),
          "ZebMakePathName did not return its buffer");
  Require(want == buffer.get(), "ZebMakePathName built another path");
}

// The drive's directory holds a few names in several cases, so that the
// case-blind lookup has something to choose between.
const fs::path& DriveRoot() {
  static const fs::path root = [] {
    const fs::path r = zeb::fuzz::ScratchDir() / "drive";
    fs::create_directories(r / "BBS" / "NODE1");
    fs::create_directories(r / "bbs" / "node2");
    fs::create_directories(r / "Mwork");
    zeb::fuzz::WriteBytes(r / "BBS" / "USERS.DAT", {1, 2, 3});
    zeb::fuzz::WriteBytes(r / "bbs" / "users.dat", {4});
    return r;
  }();
  return root;
}

void Resolve(FuzzedDataProvider& in) {
  const int prefix = in.ConsumeIntegralInRange(0, 4);
  std::string path = prefix == 0 ? "Q:" : prefix == 1 ? "q:\\" : prefix == 2 ? "Z:" : "";
  // Mostly the characters that make paths interesting.
  static const char kAlphabet[] = "\\/.:BbSsNnOoDdEe1QqZ ";
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 120);
  for (std::size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
    const uint8_t b = in.ConsumeIntegral<uint8_t>();
    path += b < 200 ? kAlphabet[b % (sizeof kAlphabet - 1)] : static_cast<char>(b);
  }
  if (prefix == 4) path += CString(in.ConsumeRandomLengthString(300));
  path = CString(path);
  const bool creating = in.ConsumeBool();

  std::string host = "unchanged";
  const DosPathResolution e = zeb::test::ResolveDosPath(path.c_str(), creating, &host);
  Require(e != DosPathResolution::kOther, "the resolver gave another error");
  Require(host.size() <= zeb::test::MaxHostPath(), "a resolution is longer than kMaxHostPath");
  Require(host.find('\0') == std::string::npos, "a resolution holds a NUL");
  if (e == DosPathResolution::kInvalid) Require(host.empty(), "an invalid path resolved to something");
  const bool on_q = path.size() >= 2 && (path[0] == 'Q' || path[0] == 'q') && path[1] == ':';
  const bool on_z = path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':';
  if (on_z) Require(e != DosPathResolution::kResolved && host.empty(), "an unmapped drive resolved to something");
  if (on_q && !host.empty()) {
    const std::string root = DriveRoot().string();
    Require(host == root || host.compare(0, root.size() + 1, root + "/") == 0,
            "a drive path resolved outside its drive: " + path + " -> " + host);
    // Nothing after the root may climb: the names are those of the path
    // with "." and ".." already taken by name.
    const std::string rest = host.substr(root.size());
    Require(rest.find("/../") == std::string::npos && (rest.size() < 3 || rest.compare(rest.size() - 3, 3, "/..") != 0),
            "a drive path resolved through \"..\": " + path + " -> " + host);
  }
}

// Opens at the 80-character limit. The paths are built from names that
// stay inside the scratch directory (no dots, no drive, no leading slash).
void LimitOpens(FuzzedDataProvider& in) {
  const fs::path base = zeb::fuzz::ScratchDir() / "o";
  fs::create_directories(base / "D");
  std::string path = base.string();
  const std::size_t target = in.ConsumeIntegralInRange<std::size_t>(path.size() + 2, 90);
  static const char kNameChars[] = "ABCDdx09_\\";
  while (path.size() < target) {
    const char c = kNameChars[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kNameChars - 2)];
    path += (path.back() == '\\' || path.back() == '/') && c == '\\' ? 'X' : c;
  }
  if (in.ConsumeBool() && path.size() >= 2) path[path.size() - 2] = '\\';
  zeb::fuzz::ResetCounters();
  DATAFILE<USERSINDEX> file;
  file.Open(path.c_str());
  if (path.size() > 80) {
    Require(file.OpenCloseFlag == 0, "a path over 80 characters was opened");
    Require(zeb::fuzz::ErrorMessages().size() == 1 &&
                zeb::fuzz::ErrorMessages()[0] == "Unable to open: " + AsciiUpper(path),
            "a path over 80 characters was not reported with itself in capitals");
  } else if (file.OpenCloseFlag == 1) {
    Require(AsciiUpper(path) == file.FileName, "FileName is not the path in capitals");
    Require(zeb::fuzz::ErrorMessages().empty(), "an open that worked was reported");
  } else {
    Require(zeb::fuzz::ErrorMessages().size() == 1, "a failed open was not reported once");
  }
  file.Close();

  // ZebOpenMnnnnTxt: node 1's directory of any length up to 80 characters.
  zeb::fuzz::ResetCounters();
  std::string node1 = base.string();
  node1.resize(in.ConsumeIntegralInRange<std::size_t>(node1.size(), 80), 'E');
  std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
  const int16_t conference = in.ConsumeIntegral<int16_t>();
  char number[16];
  std::snprintf(number, sizeof number, "%04d", conference);
  const std::string text = node1 + "\\MWORK\\M" + number + ".TXT";
  std::FILE* stream = ZebOpenMnnnnTxt(conference, "TXT");
  if (stream != nullptr) std::fclose(stream);
  if (text.size() > 80) {
    Require(stream == nullptr && zeb::fuzz::ErrorMessages().size() == 1 &&
                zeb::fuzz::ErrorMessages()[0] == "Unable to open: " + text,
            "a text file path over 80 characters was not refused with itself");
  }
  ZebNode1sMainDirectory[0] = '\0';
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  zeb::fuzz::InstallQuietRoutines();
  ::setenv("ZEB_DRIVE_Q", DriveRoot().c_str(), 1);
  ::unsetenv("ZEB_DRIVE_Z");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  MakePathName(in);
  Resolve(in);
  if (in.ConsumeBool()) LimitOpens(in);
  return 0;
}
