// The board's files by name (lock_layout.h).
#include "lock_layout.h"

#include <cstdlib>
#include <cstring>

namespace zeb::layout {
namespace {

std::string Upper(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) c = ZebUpperAscii(c);
  return upper;
}

// The name part of a BoardFile's path ("USERS.DAT" of "MWORK\USERS.DAT").
std::string OwnName(const BoardFile& file) {
  // A path without a backslash, such as SYSDAT1.DAT, is its own name and comes back whole.
  const char* slash = std::strrchr(file.name, '\\');
  return slash != nullptr ? slash + 1 : file.name;
}

// "M0007.HDR": M, at least four digits, the extension. The library names a
// conference's files with "%04d", so 12345 gives M12345.
bool ConferenceFile(const std::string& upper, const char* extension, int32_t* conference) {
  const std::size_t dot = upper.find('.');
  // The dot must sit at index 5 or later, which leaves room for M and four digits: in M0007.HDR it
  // is at 5.
  if (upper.size() < 6 || upper[0] != 'M' || dot == std::string::npos || dot < 5) return false;
  // Compares everything from the first dot on, so M0007.HDR.BAK does not pass as a header file.
  if (upper.compare(dot, std::string::npos, extension) != 0) return false;
  const std::string digits = upper.substr(1, dot - 1);
  // With five digits at most, the number cannot exceed 99999, so the conversion below cannot
  // overflow.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *conference = static_cast<int32_t>(std::strtol(digits.c_str(), nullptr, 10));
  return true;
}

}  // namespace

const BoardFile* FindBoardFile(const std::string& name, bool in_mwork, bool in_nwork, int32_t* conference) {
  // These point at the header's inline constants, so a returned pointer stays valid for the whole
  // run.
  static const BoardFile* const kInMwork[] = {&kUsersDat, &kUsersIdx, &kAliasIdx,   &kUsersNew, &kAliasNew, &kUsersSpm,
                                              &kUsersSpf, &kMconfDat, &kNetworkDat, &kFareaDat, &kWhosonDat};
  static const BoardFile* const kInNwork[] = {&kDoorsTmp, &kEventsDat};
  static const BoardFile* const kInNode[] = {&kSysDat1, &kSysDat2, &kNodeDat};
  const std::string upper = Upper(name);
  // Cleared before the lookup, so a name that is no conference file leaves 0 here.
  if (conference != nullptr) *conference = 0;
  const auto find = [&upper](const auto& files) -> const BoardFile* {
    for (const BoardFile* file : files) {
      if (OwnName(*file) == upper) return file;
    }
    return nullptr;
  };
  // Tested first, so in_mwork wins if both flags are set.
  if (in_mwork) {
    int32_t number = 0;
    if (ConferenceFile(upper, ".HDR", &number) || ConferenceFile(upper, ".TXT", &number)) {
      if (conference != nullptr) *conference = number;
      // Only .HDR or .TXT gets this far, so the last letter tells them apart.
      return upper.back() == 'R' ? &kHeaderFile : &kMessageText;
    }
    return find(kInMwork);
  }
  if (in_nwork) return find(kInNwork);
  return find(kInNode);
}

}  // namespace zeb::layout
