// The steps of the rankit command; main.cc's main only calls RankitMain.
// See main.cc for what the command does and its exit codes.
#include <cctype>
#include <cerrno>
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

// Text for a line on the terminal: a path from the command line or a board
// file may hold control characters (an escape sequence that clears the
// screen or retitles the window); each is shown as '?' (ZebShowControls).
std::string Shown(std::string text) {
  ZebShowControls(&text[0]);
  return text.c_str();
}

void Note(const std::string& message) { std::fprintf(stderr, "rankit: %s\n", Shown(message).c_str()); }

int Fail(int code, const std::string& message) {
  Note(message);
  return code;
}

// The system's reason for a transfer that failed (errno as the library
// leaves it), as ": Input/output error"; "" when nothing failed.
std::string Reason(int error) { return error != 0 ? std::string(": ") + std::strerror(error) : std::string(); }

// Record 1 of `file`, which is open: kWritten when read, else the exit
// code and error line for a file without it (`missing`) or one whose read
// failed (kTransferFailed, with the system's reason).
template <typename Record>
int ReadRecordOne(DATAFILE<Record>& file, int missing) {
  if (file.Read(1)) return kWritten;
  const int error = errno;
  if (file.Length() < 1) return Fail(missing, std::string(file.FileName) + " has no record 1");
  return Fail(kTransferFailed, "cannot read record 1 of " + std::string(file.FileName) + Reason(error));
}

// As root, rankit runs as the owner of the board's directories
// (ZebActAsOwnerOf); a directory of another owner ends the run.
int ActAsOwnerOf(const std::string& directory) {
  char message[512];
  switch (ZebActAsOwnerOf(directory.empty() ? "\\" : directory.c_str(), message, sizeof message)) {
    case kZebOwnerMismatch:
    case kZebOwnerFailed:
      return Fail(kBadNodeDirectory, message);
    default:  // one that does not exist is reported by the open that needs it
      return kWritten;
  }
}

// One line on stderr when `directory` starts with a drive letter this
// system cannot place (true then); the run goes on as the board's programs
// run.
bool NoteUnmappedDrive(const std::string& directory) {
  char hint[512];
  if (!ZebDriveHint(directory.c_str(), hint, sizeof hint)) return false;
  Note(hint);
  return true;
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
  // Before anything of the board is read: as root, become the user who owns
  // the node's directory, so that the kernel allows exactly what that user
  // may do and whatever is created is theirs.
  if (int rc = ActAsOwnerOf(node_directory); rc != kWritten) return rc;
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
  const int link = ReadRecordOne(ZebSysDat2_Dat.SysDat2_Dat, kBadNodeDirectory);
  ZebSysDat2_Dat.Close();
  if (link != kWritten) return link;
  const char* node1 = ZebSysDat2_Dat.Node1sMainDirectory();
  const std::size_t node1_length = strnlen(node1, 80);
  std::memcpy(ZebNode1sMainDirectory, node1, node1_length);
  ZebNode1sMainDirectory[node1_length] = '\0';
  // A board file names node 1: it must not lead a run as one user into the
  // files of another.
  if (int rc = ActAsOwnerOf(ZebNode1sMainDirectory); rc != kWritten) return rc;

  const std::string door_path = Join(node_directory, "NWORK\\DOORS.TMP");
  if (!ZebFileExist(door_path.c_str())) {
    std::printf("\n*** WARNING: %s DOES NOT EXIST! ***\n", Shown(door_path).c_str());
    return kNoDoorFile;
  }

  // The library creates no shared file outside a board: ZebInitialize then
  // ends in "Unable to open"; say first which directory is not a board's
  // (or which drive letter to map, when that is what places it).
  char why[512];
  if (!NoteUnmappedDrive(ZebNode1sMainDirectory) && !ZebIsBoardDirectory(ZebNode1sMainDirectory, why, sizeof why)) {
    const std::string named = ZebNode1sMainDirectory[0] != '\0' ? ZebNode1sMainDirectory : "\\ (the root)";
    Note(sysdat2 + " names node 1's directory " + named + ", which is not a board's: " + why);
  }
  ZebInitialize();

  ZebDoors_Tmp.Open();
  const int door = ReadRecordOne(ZebDoors_Tmp.Doors_Tmp, kNoDoorRecord);
  ZebDoors_Tmp.Close();
  if (door != kWritten) return door;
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
      return Fail(kTransferFailed,
                  "cannot read user record " + std::to_string(user) + " of " + users.FileName + Reason(errno));
    }
  }
  if (!ZebUsers_Dat.Read(user)) {
    const int error = errno;
    // Let go of the record at once: a program that runs these steps and
    // goes on must not keep other nodes waiting on it.
    users.UnlockRecord(user);
    ZebUsers_Dat.Close();
    return Fail(kTransferFailed,
                "cannot read user record " + std::to_string(user) + " of " + users.FileName + Reason(error));
  }
  ZebUsers_Dat.SecurityLevel(level);
  const bool written = ZebUsers_Dat.Write(user);
  const int error = errno;
  users.UnlockRecord(user);
  ZebUsers_Dat.Close();
  if (!written) {
    return Fail(kTransferFailed,
                "could not write user record " + std::to_string(user) + " of " + users.FileName + Reason(error));
  }
  return kWritten;
}
