// The library context: directories, area counts, the error routine, the
// fifteen global file objects, start-up and the exit handler, and the paths
// under this node's and node 1's main directories that the modules build.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "zebapi.h"

namespace {

// The default error routine: print the message as formatted, without a line
// end, and end the program through the normal exit path.
void DefaultErrorRoutine(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  char small[1024];
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed >= static_cast<int>(sizeof small)) {
    // Longer than the usual buffer: print it whole rather than cut a path.
    char* large = static_cast<char*>(std::malloc(static_cast<std::size_t>(needed) + 1));
    if (large != nullptr) {
      std::vsnprintf(large, static_cast<std::size_t>(needed) + 1, format, again);
      std::fputs(large, stdout);
      std::free(large);
    } else {
      std::fputs(small, stdout);
    }
  } else if (needed > 0) {
    std::fputs(small, stdout);
  }
  va_end(again);
  std::fflush(stdout);
  std::exit(1);
}

void ExitHandler() { zeb::detail::CloseAllLibraryStreams(); }

}  // namespace

namespace zeb::detail {

std::string Directory(const char (&directory)[81]) {
  return std::string(directory, strnlen(directory, sizeof directory));
}

std::string UnderNode1(const char* name) { return JoinPath(Directory(ZebNode1sMainDirectory).c_str(), name); }

std::string UnderNode(const char* name) { return JoinPath(Directory(ZebNodesMainDirectory).c_str(), name); }

std::string ShownText(const std::string& text) {
  std::string shown(text.c_str());  // a message ends at its first NUL
  ZebShowControls(&shown[0]);
  shown.resize(std::strlen(shown.c_str()));
  return shown;
}

void ReportOpenFailure(const char* path, int error) {
  const std::string shown = ShownText(path != nullptr ? path : "");
  errno = error;
  ZebErrorRoutine("Unable to open: %s", shown.c_str());
}

}  // namespace zeb::detail

char ZebNodesMainDirectory[81] = "";
char ZebNode1sMainDirectory[81] = "";
int16_t ZebNumberOfMessageAreas = 0;
int16_t ZebNumberOfFileAreas = 0;
void (*ZebErrorRoutine)(const char* format, ...) = &DefaultErrorRoutine;

// Defined in this order, which is the order of construction; the teardown
// closes them in reverse.
SYSDAT1_DAT ZebSysDat1_Dat;
SYSDAT2_DAT ZebSysDat2_Dat;
NODE_DAT ZebNode_Dat;
USERS_DAT ZebUsers_Dat;
USERS_IDX ZebUsers_Idx;
USERS_IDX ZebAlias_Idx;
USERS_SPM ZebUsers_Spm;
USERS_SPF ZebUsers_Spf;
MCONF_DAT ZebMconf_Dat;
NETWORK_DAT ZebNetwork_Dat;
MNNNN_HDR ZebMnnnn_Hdr;
FAREA_DAT ZebFarea_Dat;
DOORS_TMP ZebDoors_Tmp;
WHOSON_DAT ZebWhoson_Dat;
EVENTS_DAT ZebEvents_Dat;

void ZebInitialize() {
  ZebCheckForShareExe();

  // A board whose SYSDAT1.DAT has no record 1 yet keeps a zeroed system
  // record in the buffer; nothing else here depends on it.
  ZebSysDat1_Dat.Open();
  static_cast<void>(ZebSysDat1_Dat.Read());
  ZebSysDat1_Dat.Close();

  ZebMconf_Dat.Open();
  ZebNumberOfMessageAreas = static_cast<int16_t>(ZebMconf_Dat.Mconf_Dat.Length());
  ZebMconf_Dat.Close();

  ZebFarea_Dat.Open();
  ZebNumberOfFileAreas = static_cast<int16_t>(ZebFarea_Dat.Farea_Dat.Length());
  ZebFarea_Dat.Close();

  ZebUsers_Dat.Open();
  ZebUsers_Spm.Open();
  ZebUsers_Spf.Open();
  ZebUsers_Idx.Open(0);
  ZebAlias_Idx.Open(1);

  static bool registered = false;
  if (!registered) {
    std::atexit(&ExitHandler);
    registered = true;
  }
}
