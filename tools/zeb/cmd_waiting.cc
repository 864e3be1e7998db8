// zeb waiting NODE-DIR N|NAME [--json]: a user's waiting-message counters
// and reading positions, one USERS.SPM record per conference.
#include "args.h"
#include "board.h"
#include "codepage.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "zebapi.h"

namespace {

constexpr char kUsageLine[] = "zeb waiting NODE-DIR N|NAME [--json]";
constexpr char kHelp[] =
    "Usage: zeb waiting NODE-DIR N|NAME [--json]\n"
    "\n"
    "Shows, for every conference of MCONF.DAT, the user's record of\n"
    "MWORK\\USERS.SPM: the number of messages waiting (WaitingMessageCounter),\n"
    "the last message read and the last waiting message read. The user is\n"
    "given by record number or by name or alias. A conference whose record is\n"
    "missing from a short USERS.SPM is shown as missing ('zeb check' reports\n"
    "the file's length).\n"
    "\n"
    "  --json   one JSON document: {\"RecordNumber\": N, \"Name\": ...,\n"
    "           \"conferences\": [{\"Conference\": K, \"Name\": ...,\n"
    "           \"WaitingMessageCounter\": ..., \"LastMessageRead\": ...,\n"
    "           \"LastWaitingMessageRead\": ...}, ...]}, the three counters null\n"
    "           for a missing record\n";

}  // namespace

namespace zebcli {

int RunWaiting(int argc, char** argv) {
  ParsedArgs args;
  // Anything but kGoOn ends the command here, with rc as its exit code. Both positional arguments
  // must be present, because they are indexed below without a further check.
  if (int rc = ParseArgs(argc, argv, {kUsageLine, kHelp, {{"json", false}}, 2, 2}, &args); rc != kGoOn) return rc;
  uint16_t user = 0;
  if (int rc = OpenBoardForUser(args.positional[0], args.positional[1], &user, BoardAccess::kRead); rc != kOk)
    return rc;
  // Control characters are kept in this copy because it goes into the JSON document; the text
  // output converts the name again at the end, with them replaced.
  const std::string user_name = BoardText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name), false);

  const int16_t conferences = ZebNumberOfMessageAreas;
  // A reference, not a copy: each Read in the loop below puts another conference's record behind
  // it.
  const USERS_SPM& spm = ZebUsers_Spm;
  const bool json_output = args.Has("json");
  std::string out;
  Json document = {{"RecordNumber", user}, {"Name", user_name}, {"conferences", Json::array()}};
  Table table;
  if (!json_output) {
    table.Column("Conf", Table::kRight);
    table.Column("Name");
    table.Column("Waiting", Table::kRight);
    table.Column("Last read", Table::kRight);
    table.Column("Last waiting read", Table::kRight);
  }
  ZebMconf_Dat.Open();
  // The counter is wider than the conference number on purpose. With 32767 conferences an int16_t
  // counter could not pass the limit, while this one reaches 32768 and the loop ends.
  for (int32_t conf = 1; conf <= conferences; ++conf) {
    const auto k = static_cast<int16_t>(conf);
    // A conference whose MCONF.DAT record cannot be read still gets its line, with an empty name.
    const std::string name =
        ZebMconf_Dat.Read(k) ? BoardText(ZebMconf_Dat.Name(), sizeof(MCONFDATA::Name), !json_output) : "";
    // The record is chosen by user and conference together. When the read fails, m does not hold
    // this conference's counters, so both output forms below test present before showing them.
    const bool present = ZebUsers_Spm.Read(user, k);
    const USERSSUPMESSAGES& m = spm.Users_Spm.Data;
    if (json_output) {
      // A missing record shows as nulls, so that every entry has the same keys.
      const auto value = [present](int64_t v) { return present ? Json(v) : Json(nullptr); };
      document["conferences"].push_back({{"Conference", k},
                                         {"Name", name},
                                         {"WaitingMessageCounter", value(m.WaitingMessageCounter)},
                                         {"LastMessageRead", value(m.LastMessageRead)},
                                         {"LastWaitingMessageRead", value(m.LastWaitingMessageRead)}});
    } else if (present) {
      table.Row({std::to_string(k), name, std::to_string(m.WaitingMessageCounter), std::to_string(m.LastMessageRead),
                 std::to_string(m.LastWaitingMessageRead)});
    } else {
      // The same five cells as a full row, so the columns stay aligned; only the counters are
      // replaced.
      table.Row({std::to_string(k), name, "missing", "-", "-"});
    }
  }
  ZebMconf_Dat.Close();
  if (json_output) {
    out = JsonText(document) + "\n";
  } else {
    // Here the name is converted for a terminal, so a control character in it shows as '?'.
    out = "user " + std::to_string(user) + " (" + BoardText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name), true) +
          ")\n" + table.Render();
  }
  return WriteOut(out) ? kOk : Fail(kIoFailure, "cannot write the output");
}

}  // namespace zebcli
