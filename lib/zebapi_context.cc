// The library context: directories, area counts, the error routine, the
// fifteen global file objects, start-up and the exit handler; and the opens
// and writes of the wrapper classes, which build their paths from it.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zeb_internal.h"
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

// A directory global may have been filled to its last byte without a NUL.
std::string Directory(const char (&directory)[81]) {
  return std::string(directory, strnlen(directory, sizeof directory));
}

std::string UnderNode1(const char* name) {
  return zeb::detail::JoinPath(Directory(ZebNode1sMainDirectory).c_str(), name);
}

std::string UnderNode(const char* name) {
  return zeb::detail::JoinPath(Directory(ZebNodesMainDirectory).c_str(), name);
}

}  // namespace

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
  ZebSysDat1_Dat.Read();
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

// --- Opens -------------------------------------------------------------------

void SYSDAT1_DAT::Open() { SysDat1_Dat.Open(UnderNode1("SYSDAT1.DAT").c_str()); }
void SYSDAT2_DAT::Open() { SysDat2_Dat.Open(UnderNode("SYSDAT2.DAT").c_str()); }
void NODE_DAT::Open() { Node_Dat.Open(UnderNode("NODE.DAT").c_str()); }
void USERS_DAT::Open() { Users_Dat.Open(UnderNode1("MWORK\\USERS.DAT").c_str()); }

void USERS_IDX::Open(int16_t which) {
  if (which == 0) {
    Users_Idx.Open(UnderNode1("MWORK\\USERS.IDX").c_str());
  } else if (which == 1) {
    Users_Idx.Open(UnderNode1("MWORK\\ALIAS.IDX").c_str());
  }
}

void USERS_SPM::Open() { Users_Spm.Open(UnderNode1("MWORK\\USERS.SPM").c_str()); }
void USERS_SPF::Open() { Users_Spf.Open(UnderNode1("MWORK\\USERS.SPF").c_str()); }
void MCONF_DAT::Open() { Mconf_Dat.Open(UnderNode1("MWORK\\MCONF.DAT").c_str()); }
void NETWORK_DAT::Open() { Network_Dat.Open(UnderNode1("MWORK\\NETWORK.DAT").c_str()); }

void MNNNN_HDR::Open(int16_t conference) {
  char name[32];
  std::snprintf(name, sizeof name, "MWORK\\M%04d.HDR", conference);
  Mnnnn_Hdr.Open(UnderNode1(name).c_str());
}

void FAREA_DAT::Open() { Farea_Dat.Open(UnderNode1("MWORK\\FAREA.DAT").c_str()); }
void DOORS_TMP::Open() { Doors_Tmp.Open(UnderNode("NWORK\\DOORS.TMP").c_str()); }
void WHOSON_DAT::Open() { Whoson_Dat.Open(UnderNode1("MWORK\\WHOSON.DAT").c_str()); }

void EVENTS_DAT::Open(const char* name) {
  Events_Dat.Open(UnderNode((std::string("NWORK\\") + (name != nullptr ? name : "")).c_str()).c_str());
}

// --- Writes that clear spare bits and reserved areas ---------------------------

bool SYSDAT1_DAT::Write() {
  ZeroBits(SysDat1_Dat.Data.BitFields, 19, 10);
  ZeroField(SysDat1_Dat.Data.ReservedDataArea, sizeof SysDat1_Dat.Data.ReservedDataArea);
  return SysDat1_Dat.Write(1);
}

bool SYSDAT2_DAT::Write() {
  ZeroField(SysDat2_Dat.Data.ReservedDataArea, sizeof SysDat2_Dat.Data.ReservedDataArea);
  return SysDat2_Dat.Write(1);
}

bool NODE_DAT::Write() {
  ZeroBits(Node_Dat.Data.BitFields, 11, 10);
  ZeroField(Node_Dat.Data.ReservedDataArea, sizeof Node_Dat.Data.ReservedDataArea);
  return Node_Dat.Write(1);
}

bool USERS_DAT::Write(uint16_t n) {
  ZeroBits(Users_Dat.Data.BitFields, 10, 10);
  ZeroField(Users_Dat.Data.ReservedDataArea, sizeof Users_Dat.Data.ReservedDataArea);
  return Users_Dat.Write(static_cast<int32_t>(n));
}
