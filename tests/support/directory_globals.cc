// Setting the library's fixed-width directory globals, and closing its
// shared files (directory_globals.h).
#include "support/directory_globals.h"

#include <zebapi.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zeb::test {

void SetDirectory(char (&global)[81], const std::string& value) {
  // The array comes by reference, so sizeof gives 81, not a pointer's size: 81 characters pass, 82
  // throw before the global is touched.
  if (value.size() > sizeof global) {
    throw std::length_error("directory of " + std::to_string(value.size()) + " characters for a global of " +
                            std::to_string(sizeof global));
  }
  // Without this, a shorter value would leave the tail of a longer earlier one behind it.
  std::memset(global, 0, sizeof global);
  std::memcpy(global, value.data(), value.size());
}

void CloseSharedFiles() {
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();
  ZebUsers_Dat.Close();
  ZebUsers_Spm.Close();
  ZebUsers_Spf.Close();
}

#ifndef _WIN32
void SetVariable(const char* name, const char* value) {
  // An empty string is not null: the variable stays set, with an empty value.
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}
#endif

}  // namespace zeb::test
