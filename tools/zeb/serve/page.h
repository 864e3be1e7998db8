// The page's files, built into the program (page/ in the sources; the
// build turns them into page_files.cc), so that the server needs no file
// of its own at run time and the page fetches nothing from elsewhere.
#ifndef ZEB_TOOLS_ZEB_SERVE_PAGE_H_
#define ZEB_TOOLS_ZEB_SERVE_PAGE_H_

#include <cstddef>
#include <string>

namespace zebserve {

struct PageFile {
  const char* path;  // "/app.js"
  const char* type;  // its Content-Type
  const unsigned char* bytes;
  std::size_t size;
};

// The page's file served at `path` ("/" is /index.html), or null.
const PageFile* FindPageFile(const std::string& path);

}  // namespace zebserve

#endif  // ZEB_TOOLS_ZEB_SERVE_PAGE_H_
