// The node's door record, NWORK\DOORS.TMP, from a zeb.Node: who the caller
// on the node's door is, the whole record, and naming a user there as the
// board does before it runs a door (methods.h).
#include <string>

#include "document.h"
#include "library.h"
#include "methods.h"
#include "text.h"
#include "user.h"

namespace zebpy {

namespace {

// Reads and writes the one record that ties a node's door to a caller. ReadDoorRecord copies the
// record out and closes the file; DoorUser follows its user number into USERS.DAT, and
// DoorRecordDocument lays out its fields. SetDoorUser goes the other way: it finds the user first,
// then changes the record under its lock. The work on the files runs inside Attempts, where an
// empty optional asks for another try and an exception ends the call. The Python results are built
// after that from copies.
std::string UnderNode(const char* name) {
  char path[256];
  ZebMakePathName(path, ZebNodesMainDirectory, name);
  return path;
}

// Record 1 of the node's DOORS.TMP, under the library lock: nullopt when a
// wait gave up; `present` false when there is no DOORS.TMP or it has no
// record 1.
struct DoorRecord {
  // False is an ordinary answer, nobody on the door, and not a failure; record then holds only
  // zeros.
  bool present = false;
  DOORSTMPDATA record{};
};

std::optional<DoorRecord> ReadDoorRecord() {
  DoorRecord door;
  if (ZebFileExist(UnderNode("NWORK\\DOORS.TMP").c_str()) == 0) return door;
  DOORS_TMP file;
  {
    // Covers the open alone, so that asking who is on the door does not create the file.
    const ReadOnlyOpens read_only;
    file.Open();
  }
  if (file.Doors_Tmp.OpenCloseFlag == 0) {
    if (SingleAttempt::GaveUp()) return std::nullopt;
    const std::string failure = TakeOpenFailure();
    // Gone between the look and the open: nobody on the door.
    if (ZebFileExist(UnderNode("NWORK\\DOORS.TMP").c_str()) == 0) return door;
    throw Failure(Kind::kError, failure.empty() ? "cannot open " + UnderNode("NWORK\\DOORS.TMP") : failure);
  }
  const bool read = file.Read();
  // Taken before the close, as is the result of the read, so that each path below leaves with the
  // file already closed.
  const bool empty = file.Doors_Tmp.Length() < 1;
  file.Close();
  if (!read) {
    // The refusal is tested first: a read that gave up says nothing about the record and must be
    // tried again, while a failed read of an empty file means that nobody is there.
    if (SingleAttempt::GaveUp()) return std::nullopt;
    if (empty) return door;
    throw Failure(Kind::kError, "cannot read record 1 of " + UnderNode("NWORK\\DOORS.TMP"));
  }
  door.present = true;
  door.record = file.Doors_Tmp.Data;
  return door;
}

py::object DoorUser(Node& node, const py::object& timeout) {
  struct Caller {
    // Stays true until the user's record has been read in full, so a half-filled Caller is not
    // taken for a user.
    bool nobody = true;
    uint16_t number = 0;
    USERSDATA record{};
  };
  const Caller caller = Attempts(PatienceFor(timeout), "cannot read the door record", [&]() -> std::optional<Caller> {
    node.Enter();
    const std::optional<DoorRecord> door = ReadDoorRecord();
    if (!door.has_value()) return std::nullopt;
    Caller c;
    // User numbers start at 1, so 0 stands for no caller and is answered before the range check
    // below would refuse it.
    if (!door->present || door->record.UserRecordNumber == 0) return c;
    const std::string path = UnderNode("NWORK\\DOORS.TMP");
    const int32_t named = door->record.UserRecordNumber;
    const int32_t users = ZebUsers_Dat.Length();
    // Checked in 32 bits before the cast to uint16_t: 70000 would otherwise become 4464 and show
    // another user. With 10 users in USERS.DAT, a record that names user 12 is refused here too.
    if (named < 1 || named > 65535 || named > users) {
      throw Failure(Kind::kNoSuchUser, path + " names user " + std::to_string(named) + ", but USERS.DAT holds " +
                                           std::to_string(users) + (users == 1 ? " user" : " users"));
    }
    if (!ReadUserRecord(node.board(), static_cast<uint16_t>(named), &c.record)) {
      if (SingleAttempt::GaveUp()) return std::nullopt;
      throw Failure(Kind::kError, "cannot read user " + std::to_string(named) + " of USERS.DAT");
    }
    c.nobody = false;
    c.number = static_cast<uint16_t>(named);
    return c;
  });
  if (caller.nobody) return py::none();
  return NewUser(caller.number, caller.record);
}

py::object DoorRecordDocument(Node& node, const py::object& timeout) {
  const DoorRecord door = Attempts(PatienceFor(timeout), "cannot read the door record", [&] {
    node.Enter();
    return ReadDoorRecord();
  });
  if (!door.present) return py::none();
  // Not opened, only lent the copied record so that its getters can read the fields.
  DOORS_TMP view;
  view.Doors_Tmp.Data = door.record;
  // The keys are spelled out here and do not pass through SnakeCase, which would make ri_pscrip of
  // RIPscrip.
  py::dict fields;
  fields["time_left_at_logon"] = view.TimeLeftAtLogon();
  fields["current_file_area"] = view.CurrentFileArea();
  fields["current_message_conference"] = view.CurrentMessageConference();
  fields["front_end_time"] = view.FrontEndTime();
  fields["where_the_door_was_called_from"] = view.WhereTheDoorWasCalledFrom();
  fields["language_number"] = view.LanguageNumber();
  fields["number_of_files_flagged"] = view.NumberOfFilesFlagged();
  fields["time_in_doorsys"] = view.TimeInDOORSYS();
  fields["user_record_number"] = view.UserRecordNumber();
  fields["baud_rate"] = view.BaudRate();
  fields["front_end_baud_rate"] = view.FrontEndBaudRate();
  fields["time_when_user_logged_on"] = view.TimeWhenUserLoggedOn();
  // From here on the fields are flags: a stored value other than 0 becomes True.
  fields["ansi"] = view.ANSI() != 0;
  fields["front_end"] = view.FrontEnd() != 0;
  fields["front_end_hang_up"] = view.FrontEndHangUp() != 0;
  fields["user_window"] = view.UserWindow() != 0;
  fields["chat_requested"] = view.ChatRequested() != 0;
  fields["event_pending"] = view.EventPending() != 0;
  fields["goodbye_from_door"] = view.GoodbyeFromDoor() != 0;
  fields["force_board_down_after_call"] = view.ForceBoardDownAfterCall() != 0;
  fields["ripscrip"] = view.RIPscrip() != 0;
  fields["doorsys"] = view.DOORSYS() != 0;
  fields["error_correcting_connection"] = view.ErrorCorrectingConnection() != 0;
  return NewDocument(std::move(fields));
}

py::object SetDoorUser(Node& node, const py::object& key, const py::object& timeout) {
  Patience patience = PatienceFor(timeout);
  // Found before the door file is opened, so a key that matches no user leaves DOORS.TMP as it
  // was.
  const FoundUser found = FindUser(node, key, patience);
  Attempts(patience, "cannot lock the door record", [&]() -> std::optional<bool> {
    node.Enter();
    if (ZebFileExist(UnderNode("NWORK").c_str()) == 0) {
      throw Failure(Kind::kError,
                    std::string("the node directory ") + ZebNodesMainDirectory + " has no NWORK directory");
    }
    // Asked before the open, which unlike the one in ReadDoorRecord is not read-only; afterwards
    // the file may be there because of this very call.
    const bool existed = ZebFileExist(UnderNode("NWORK\\DOORS.TMP").c_str()) != 0;
    DOORS_TMP door;
    door.Open();
    if (door.Doors_Tmp.OpenCloseFlag == 0) {
      if (SingleAttempt::GaveUp()) return std::nullopt;
      const std::string failure = TakeOpenFailure();
      throw Failure(Kind::kError, failure.empty() ? "cannot open " + UnderNode("NWORK\\DOORS.TMP") : failure);
    }
    // Held from the read to the write: the board's own change to the record
    // in between is not lost.
    if (!door.Doors_Tmp.LockRecord(1)) {
      door.Close();
      if (SingleAttempt::GaveUp()) return std::nullopt;
      throw Failure(Kind::kError, "cannot lock " + std::string(door.Doors_Tmp.FileName));
    }
    // A file that was not there before is not read at all. One that was there but has no record 1
    // starts afresh in the same way.
    if (!existed || !door.Read()) {
      // A new door record starts from the user's own limits, as the board's.
      door.ClearIt();
      door.TimeLeftAtLogon(found.record.TimeLeftForToday);
      door.CurrentMessageConference(found.record.LastMessageConference);
      door.CurrentFileArea(found.record.LastFileArea);
    }
    // The only field that changes in an existing record; the others go back as the read above
    // brought them, which is why the lock must span both.
    door.UserRecordNumber(found.number);
    // The result is kept and judged only after the unlock and the close, so a failed write leaves
    // neither a lock nor an open file behind.
    const bool written = door.Write();
    door.Doors_Tmp.UnlockRecord(1);
    door.Close();
    if (!written) throw Failure(Kind::kError, "cannot write " + std::string(door.Doors_Tmp.FileName));
    return true;
  });
  // Built from the record that the lookup read, without a second read of USERS.DAT.
  return NewUser(found.number, found.record);
}

}  // namespace

// The three methods share the default of 60 seconds. After set_door_user has returned, door_user
// finds the same user through the record it wrote, as long as nothing else has changed that
// record.
void AddDoorMethods(NodeClass& node) {
  node.def("door_user", &DoorUser, py::arg("timeout") = 60,
           R"doc(The caller on this node's door: the user that record 1 of the node's
NWORK\DOORS.TMP names (its UserRecordNumber), as a zeb.User snapshot, as
rankit and every door find them. None when there is no DOORS.TMP or it
names no user (0); zeb.NoSuchUserError when it names a record that
USERS.DAT does not have.)doc")
      .def("door_record", &DoorRecordDocument, py::arg("timeout") = 60,
           R"doc(Record 1 of the node's NWORK\DOORS.TMP as a zeb.Document: its numbers
(time_left_at_logon, current_file_area, current_message_conference, ...,
user_record_number, baud_rate, time_when_user_logged_on) and its eleven
flags as bool (ansi, front_end, ..., ripscrip, doorsys,
error_correcting_connection). None when there is none.)doc")
      .def("set_door_user", &SetDoorUser, py::arg("key"), py::arg("timeout") = 60,
           R"doc(Names the user `key` (a record number or a name, as in user()) as the
caller on this node's door, as 'zeb door' does and the board does before it
runs a door: record 1 of NWORK\DOORS.TMP gets the user's record number,
held locked from its read to its write. An existing record keeps its other
fields; a new one starts from zero with TimeLeftAtLogon,
CurrentMessageConference and CurrentFileArea from the user's record.
Returns the user.)doc");
}

}  // namespace zebpy
