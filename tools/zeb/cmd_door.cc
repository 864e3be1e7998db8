// zeb door NODE-DIR N|NAME: the node's NWORK\DOORS.TMP names that user, as
// the board writes it for the caller before it runs a door.
#include "args.h"
#include "board.h"
#include "codepage.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace {

constexpr char kUsageLine[] = "zeb door NODE-DIR N|NAME [--force]";
const std::string kHelp = std::string(
                              "Usage: zeb door NODE-DIR N|NAME [--force]\n"
                              "\n"
                              "Writes record 1 of the node's NWORK\\DOORS.TMP so that it names the user\n"
                              "(by record number, or by name or alias) as the caller on that node: what\n"
                              "a door, or rankit, then reads. An existing door record keeps every other\n"
                              "field; a new one starts from zero with TimeLeftAtLogon,\n"
                              "CurrentMessageConference and CurrentFileArea taken from the user's\n"
                              "TimeLeftForToday, LastMessageConference and LastFileArea.\n"
                              "\n") +
                          zebcli::kForceHelp;

}  // namespace

namespace zebcli {

int RunDoor(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {kUsageLine, kHelp, {{"force", false}}, 2, 2}, &args); rc != kGoOn) return rc;
  const std::string& node_dir = args.positional[0];
  OpenBoard(node_dir, WriteAccess(args.Has("force")));
  if (ZebFileExist(JoinBoardPath(node_dir, "NWORK").c_str()) == 0) {
    return Fail(kNoBoard, "node directory " + node_dir + " has no NWORK directory");
  }
  const uint16_t user = ResolveUser(args.positional[1]);

  const bool existed = ZebFileExist(JoinBoardPath(node_dir, "NWORK\\DOORS.TMP").c_str()) != 0;
  ZebDoors_Tmp.Open();
  DATAFILE<DOORSTMPDATA>& file = ZebDoors_Tmp.Doors_Tmp;
  if (!file.LockRecord(1)) {
    ZebDoors_Tmp.Close();
    throw IoFailure("cannot lock " + std::string(file.FileName));
  }
  if (!existed || !ZebDoors_Tmp.Read()) {
    ZebDoors_Tmp.ClearIt();
    ZebDoors_Tmp.TimeLeftAtLogon(ZebUsers_Dat.TimeLeftForToday());
    ZebDoors_Tmp.CurrentMessageConference(ZebUsers_Dat.LastMessageConference());
    ZebDoors_Tmp.CurrentFileArea(ZebUsers_Dat.LastFileArea());
  }
  ZebDoors_Tmp.UserRecordNumber(user);
  const bool written = ZebDoors_Tmp.Write();
  file.UnlockRecord(1);
  ZebDoors_Tmp.Close();
  if (!written) throw IoFailure("cannot write " + std::string(file.FileName));

  const std::string name = BoardText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name), true);
  WriteOut("node " + node_dir + ": DOORS.TMP names user " + std::to_string(user) + " (" + name + ")\n");
  return kOk;
}

}  // namespace zebcli
