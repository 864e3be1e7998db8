// A door built with zeb in its own tree: the header and its version come
// from the source tree and zeb's build directory.
#include <zebapi.h>

#include <cstdio>

int main() {
  std::printf("%s\n", ZEB_VERSION_STRING);
  return ZEB_VERSION_NUMBER > 0 ? 0 : 1;
}
