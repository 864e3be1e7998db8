// zeb door: the node's NWORK\DOORS.TMP names that user, as the board writes
// it for the caller before it runs a door.
#include <cerrno>
#include <cstring>

#include "args.h"
#include "board.h"
#include "codepage.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace zebcli {

namespace {

std::string Help() {
  return std::string(
             "\n"
             "Writes record 1 of the node's NWORK\\DOORS.TMP so that it names the user\n"
             "(by record number, or by name or alias) as the caller on that node: what\n"
             "a door, or rankit, then reads. An existing door record keeps every other\n"
             "field; a new one starts from zero with TimeLeftAtLogon,\n"
             "CurrentMessageConference and CurrentFileArea taken from the user's\n"
             "TimeLeftForToday, LastMessageConference and LastFileArea.\n"
             "\n") +
         kForceHelp;
}

int Run(const Invocation& invocation) {
  const std::string& node_dir = invocation.Arg(0);
  if (ZebFileExist(JoinBoardPath(node_dir, "NWORK").c_str()) == 0) {
    throw Failure(kNoBoard, "node directory " + node_dir + " has no NWORK directory");
  }
  const uint16_t user = invocation.user;

  const bool existed = ZebFileExist(JoinBoardPath(node_dir, "NWORK\\DOORS.TMP").c_str()) != 0;
  ZebDoors_Tmp.Open();
  DATAFILE<DOORSTMPDATA>& file = ZebDoors_Tmp.Doors_Tmp;
  if (!file.LockRecord(1)) {
    ZebDoors_Tmp.Close();
    throw IoFailure("cannot lock " + PathText(file.FileName));
  }
  const bool read = existed && ZebDoors_Tmp.Read();
  if (!read && existed && file.Length() >= 1) {
    // The record is there but cannot be read (an I/O error): it is not
    // replaced by a new one, which would lose the caller's other fields.
    const int reason = errno;
    file.UnlockRecord(1);
    ZebDoors_Tmp.Close();
    throw IoFailure("cannot read record 1 of " + PathText(file.FileName), reason);
  }
  if (!read) {
    ZebDoors_Tmp.ClearIt();
    ZebDoors_Tmp.TimeLeftAtLogon(ZebUsers_Dat.TimeLeftForToday());
    ZebDoors_Tmp.CurrentMessageConference(ZebUsers_Dat.LastMessageConference());
    ZebDoors_Tmp.CurrentFileArea(ZebUsers_Dat.LastFileArea());
  }
  const DOORSTMPDATA was = file.Data;
  ZebDoors_Tmp.UserRecordNumber(user);
  const bool written = ZebDoors_Tmp.Write();
  if (!written) {
    const int reason = errno;
    const DOORSTMPDATA meant = file.Data;
    std::string now;
    // A write that failed may have reached the disk in part: say what the
    // record holds now.
    if (!ZebDoors_Tmp.Read()) {
      now = "; the record may be partly written, and it cannot be read back";
    } else if (std::memcmp(&file.Data, &meant, sizeof meant) == 0) {
      now = "; yet the record reads back as written (it names user " + std::to_string(user) + ")";
    } else if (read && std::memcmp(&file.Data, &was, sizeof was) == 0) {
      now = "; the record is as it was (it names user " + std::to_string(ZebDoors_Tmp.UserRecordNumber()) + ")";
    } else {
      now = "; the record may be partly written: it names user " + std::to_string(ZebDoors_Tmp.UserRecordNumber());
    }
    file.UnlockRecord(1);
    ZebDoors_Tmp.Close();
    const std::string why = reason != 0 ? ": " + std::string(std::strerror(reason)) : "";
    throw IoFailure("cannot write " + PathText(file.FileName) + why + now);
  }
  file.UnlockRecord(1);
  ZebDoors_Tmp.Close();

  const std::string name = BoardText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name), true);
  WriteOut(TerminalText("node " + node_dir + ": DOORS.TMP names user " + std::to_string(user) + " (" + name + ")") +
           "\n");
  return kOk;
}

}  // namespace

const SubcommandBody kDoorBody{&Help, nullptr, &Run};

}  // namespace zebcli
