// The page's files (page.h); the table is made by the build.
#include "page.h"

namespace zebserve {

extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;

const PageFile* FindPageFile(const std::string& path) {
  const std::string wanted = path == "/" ? "/index.html" : path;
  for (std::size_t i = 0; i < kPageFileCount; ++i) {
    if (wanted == kPageFiles[i].path) return &kPageFiles[i];
  }
  return nullptr;
}

}  // namespace zebserve
