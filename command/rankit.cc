// The steps of the rankit command; main.cc's main only calls RankitMain.
// See main.cc for what the command does and its exit codes.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "rankit.h"
#include "zebapi.h"

namespace {

enum ExitCode {
  kWritten = 0,
  kUsage = 1,
  kBadNodeDirectory = 2,
  kNoDoorRecord = 3,
  kNoSuchUser = 4,
  kTransferFailed = 5,
  kNoDoorFile = 99,
};

// The level as C's atol reads decimal text (leading white space, an optional
// sign, digits up to the first other character, none giving 0), in the 32-bit
// arithmetic of the board's programs, then cut to the low 16 bits.
int16_t ParseLevel(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFFu));
}

// The library's join. The node directory is checked to be at most 80
// characters before any join, so the buffer holds every path built here.
std::string Join(const std::string& directory, const char* name) {
  char path[128];
  return ZebMakePathName(path, directory.c_str(), name);
}

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "rankit: %s\n", message.c_str());
  return code;
}

// One line on stderr when `directory` starts with a drive letter this
// system cannot place; the run goes on as the board's programs run.
void NoteUnmappedDrive(const std::string& directory) {
  char hint[512];
  if (ZebDriveHint(directory.c_str(), hint, sizeof hint)) std::fprintf(stderr, "rankit: %s\n", hint);
}

}  // namespace

int RankitMain(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(
        "Incorrect # of command line parameters\n"
        "Usage: RANKIT  DRIVE:PATH-TO-NODES-MAIN-DIR  NewSecurityLevel\n",
        stdout);
    return kUsage;
  }
  const std::string node_directory = argv[1];
  const int16_t level = ParseLevel(argv[2]);

  if (node_directory.size() > 80) {
    return Fail(kBadNodeDirectory, "the node directory is longer than 80 characters: " + node_directory);
  }
  std::memcpy(ZebNodesMainDirectory, node_directory.c_str(), node_directory.size() + 1);
  // A drive letter that nothing maps ends in "Unable to open" below; say
  // first what would place it.
  NoteUnmappedDrive(node_directory);

  // The node's link to node 1. A directory that does not exist ends in the
  // library's "Unable to open"; one that exists but lacks SYSDAT2.DAT must
  // not be given an empty one.
  const std::string sysdat2 = Join(node_directory, "SYSDAT2.DAT");
  const std::string directory_itself = node_directory.empty() ? "\\" : node_directory;
  if (!ZebFileExist(sysdat2.c_str()) && ZebFileExist(directory_itself.c_str())) {
    return Fail(kBadNodeDirectory, sysdat2 + " does not exist");
  }
  ZebSysDat2_Dat.Open();
  const bool have_link = ZebSysDat2_Dat.Read();
  ZebSysDat2_Dat.Close();
  if (!have_link) {
    return Fail(kBadNodeDirectory, std::string(ZebSysDat2_Dat.SysDat2_Dat.FileName) + " has no record 1");
  }
  const char* node1 = ZebSysDat2_Dat.Node1sMainDirectory();
  const std::size_t node1_length = strnlen(node1, 80);
  std::memcpy(ZebNode1sMainDirectory, node1, node1_length);
  ZebNode1sMainDirectory[node1_length] = '\0';

  const std::string door_path = Join(node_directory, "NWORK\\DOORS.TMP");
  if (!ZebFileExist(door_path.c_str())) {
    std::printf("\n*** WARNING: %s DOES NOT EXIST! ***\n", door_path.c_str());
    return kNoDoorFile;
  }

  NoteUnmappedDrive(ZebNode1sMainDirectory);
  ZebInitialize();

  ZebDoors_Tmp.Open();
  const bool have_door = ZebDoors_Tmp.Read();
  ZebDoors_Tmp.Close();
  if (!have_door) {
    return Fail(kNoDoorRecord, std::string(ZebDoors_Tmp.Doors_Tmp.FileName) + " has no record 1");
  }
  const int32_t door_user = ZebDoors_Tmp.UserRecordNumber();
  const uint16_t user = static_cast<uint16_t>(static_cast<uint32_t>(door_user) & 0xFFFFu);

  DATAFILE<USERSDATA>& users = ZebUsers_Dat.Users_Dat;
  ZebUsers_Dat.Open();
  const int32_t user_count = ZebUsers_Dat.Length();
  // A number outside 1 to 65535 would reach another user through its low 16
  // bits; it names nobody.
  if (door_user < 1 || door_user > 65535 || user > user_count) {
    return Fail(kNoSuchUser, "the door names user " + std::to_string(door_user) + ", but " + users.FileName +
                                 " holds " + std::to_string(user_count) + " user records");
  }

  // Hold the user's record from the read to the write, so that no other
  // node's change to it falls in between and is lost. A lock refused for a
  // minute is waited out the way a plain read waits; a read that cannot
  // succeed at all ends the run.
  while (!users.LockRecord(user)) {
    if (!ZebUsers_Dat.Read(user)) {
      return Fail(kTransferFailed, "cannot read user record " + std::to_string(user) + " of " + users.FileName);
    }
  }
  if (!ZebUsers_Dat.Read(user)) {
    // Let go of the record at once: a program that runs these steps and
    // goes on must not keep other nodes waiting on it.
    users.UnlockRecord(user);
    ZebUsers_Dat.Close();
    return Fail(kTransferFailed, "cannot read user record " + std::to_string(user) + " of " + users.FileName);
  }
  ZebUsers_Dat.SecurityLevel(level);
  const bool written = ZebUsers_Dat.Write(user);
  users.UnlockRecord(user);
  ZebUsers_Dat.Close();
  if (!written) {
    return Fail(kTransferFailed, "could not write user record " + std::to_string(user) + " of " + users.FileName);
  }
  return kWritten;
}
