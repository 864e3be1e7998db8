// fopen modes as both platform layers read them. OS-neutral: no OS headers.
#ifndef ZEB_LIB_PLATFORM_OPEN_MODE_H_
#define ZEB_LIB_PLATFORM_OPEN_MODE_H_

namespace zeb::platform {

struct OpenMode {
  bool read = false;
  bool write = false;
  bool create = false;
  bool exclusive = false;
  bool truncate = false;
  bool append = false;
  // 'p', zeb's own letter: a file that this open creates gets no access for
  // users outside its owner and group (POSIX 0660 before the umask, where
  // the default is 0666), for files that hold passwords. Windows files take
  // their ACL from their directory and ignore it.
  bool private_file = false;
  // The mode for the stream made over the already opened (and, when asked,
  // truncated) file: binary, and never truncating again.
  const char* stream_mode = nullptr;
};

// r, w or a, then any of b and t (binary either way here), at most one '+',
// for w modes C11's 'x' (create a new file only), and for w and a modes 'p'
// (see private_file). False for anything else.
inline bool ParseOpenMode(const char* mode, OpenMode* info) {
  if (mode == nullptr || mode[0] == '\0') return false;
  bool plus = false;
  bool exclusive = false;
  bool private_file = false;
  for (const char* p = mode + 1; *p != '\0'; ++p) {
    if (*p == '+' && !plus) {
      plus = true;
    } else if (*p == 'x' && !exclusive && mode[0] == 'w') {
      exclusive = true;
    } else if (*p == 'p' && !private_file && mode[0] != 'r') {
      private_file = true;
    } else if (*p != 'b' && *p != 't') {
      return false;
    }
  }
  switch (mode[0]) {
    case 'r':
      info->read = true;
      info->write = plus;
      info->stream_mode = plus ? "r+b" : "rb";
      break;
    case 'w':
      info->write = true;
      info->read = plus;
      info->create = true;
      info->exclusive = exclusive;
      info->truncate = !exclusive;
      info->stream_mode = plus ? "w+b" : "wb";
      break;
    case 'a':
      info->write = true;
      info->read = plus;
      info->create = info->append = true;
      info->stream_mode = plus ? "a+b" : "ab";
      break;
    default:
      return false;
  }
  info->private_file = private_file;
  return true;
}

}  // namespace zeb::platform

#endif  // ZEB_LIB_PLATFORM_OPEN_MODE_H_
