// zeb msgs NODE-DIR CONF [--to NAME] [--from NUMBER] [--json]: a
// conference's message headers in order of message number, found with the
// header file's own searches (GetNext, or GetYourNext for one recipient).
#include <climits>

#include "args.h"
#include "board.h"
#include "codepage.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "zebapi.h"

namespace {

// Walks a conference's headers by repeated searches for the next message number, so the list
// follows the numbers and not the records' places in the file. RunMsgs checks the number, start
// and recipient given before it opens the board, and only then compares the conference with the
// board's count. Each search leaves its record in the shared ZebMnnnn_Hdr, from which HeaderJson
// or the table row must take it before the next search. The output is collected and written once
// at the end.
constexpr char kUsageLine[] = "zeb msgs NODE-DIR CONF [--to NAME] [--from NUMBER] [--json]";
constexpr char kHelp[] =
    "Usage: zeb msgs NODE-DIR CONF [--to NAME] [--from NUMBER] [--json]\n"
    "\n"
    "Lists the message headers of conference CONF (1 to the number of records\n"
    "of MCONF.DAT) from its MWORK\\Mnnnn.HDR, in order of message number:\n"
    "record, number, sender, recipient, subject, date and text length. A\n"
    "conference without a header file has no messages (none is created).\n"
    "\n"
    "  --to NAME       only the messages to NAME: those whose ToHash is NAME's\n"
    "                  name hash (as the board computes it for the recipient)\n"
    "  --from NUMBER   start at message NUMBER instead of the first\n"
    "  --json          one JSON document: {\"Conference\": CONF, \"Name\": ...,\n"
    "                  \"messages\": [HEADER, ...]}, each HEADER with\n"
    "                  \"RecordNumber\" and the header record's fields\n"
    "                  (BitFields as the list of bits set)\n";

// Reads the header that h holds at the moment, so a search must have found one first; record is
// only copied into the result.
zebcli::Json HeaderJson(int16_t record, const MNNNN_HDR& h) {
  using zebcli::BoardText;
  const MHDRDATA& d = h.Mnnnn_Hdr.Data;
  zebcli::Json bits = zebcli::Json::array();
  // Turns the 80 flags, numbered 0 to 79, into a list of those set: with bits 0 and 5 set the
  // result is [0, 5], with none set an empty array.
  for (int16_t bit = 0; bit < 80; ++bit) {
    if (h.Flag(bit)) bits.push_back(bit);
  }
  return {
      {"RecordNumber", record},
      {"From", BoardText(d.From, sizeof d.From, false)},
      {"To", BoardText(d.To, sizeof d.To, false)},
      {"Subject", BoardText(d.Subject, sizeof d.Subject, false)},
      {"NameOfAttachedFile", BoardText(d.NameOfAttachedFile, sizeof d.NameOfAttachedFile, false)},
      {"DateAndTime", BoardText(d.DateAndTime, sizeof d.DateAndTime, false)},
      {"NetMailFromZone", h.NetMailFromZone()},
      {"NetMailFromNet", h.NetMailFromNet()},
      {"NetMailFromNode", h.NetMailFromNode()},
      {"NetMailFromPoint", h.NetMailFromPoint()},
      {"NetMailToZone", h.NetMailToZone()},
      {"NetMailToNet", h.NetMailToNet()},
      {"NetMailToNode", h.NetMailToNode()},
      {"NetMailToPoint", h.NetMailToPoint()},
      {"OffsetIntoTextFile", h.OffsetIntoTextFile()},
      {"MessageLength", h.MessageLength()},
      {"Number", h.Number()},
      {"NumberOfMessageThisRepliesTo", h.NumberOfMessageThisRepliesTo()},
      {"FromHash", h.FromHash()},
      {"ToHash", h.ToHash()},
      {"BitFields", std::move(bits)},
  };
}

}  // namespace

namespace zebcli {

int RunMsgs(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {kUsageLine, kHelp, {{"to", true}, {"from", true}, {"json", false}}, 2, 2}, &args);
      rc != kGoOn)
    return rc;
  const std::string& conf_text = args.positional[1];
  int64_t conference = 0;
  // The upper limit is the largest int16_t, which makes the later cast to that type lossless.
  // Whether the board has such a conference is checked once it is open.
  if (!ParseInteger(conf_text, 1, 32767, &conference)) {
    return Fail(kBadValue, "'" + conf_text + "' is not a conference number (1 to 32767)");
  }
  // Without --from the search begins at the lowest 32-bit number, so that no message, not even one
  // with a negative number, is passed over.
  int64_t from = INT32_MIN;
  if (const std::string* v = args.Value("from"); v != nullptr && !ParseInteger(*v, INT32_MIN, INT32_MAX, &from)) {
    return Fail(kBadValue, "--from must be a message number, not '" + *v + "'");
  }
  std::string recipient;
  const std::string* to = args.Value("to");
  if (to != nullptr) {
    // The name is converted before it is measured and hashed, because both the limit of 60 and the
    // hash apply to the board's characters and not to those typed.
    if (!ToBoardText(*to, &recipient)) return Fail(kBadValue, "--to '" + *to + "' is not in the board's character set");
    if (recipient.size() > 60) return Fail(kBadValue, "--to: names have at most 60 characters");
  }

  BoardInfo board;
  if (int rc = OpenBoard(args.positional[0], &board, BoardAccess::kRead); rc != kOk) return rc;
  if (conference > ZebNumberOfMessageAreas) {
    return Fail(kNotFound,
                "no conference " + conf_text + ": MCONF.DAT holds " + Counted(ZebNumberOfMessageAreas, "conference"));
  }
  const auto conf = static_cast<int16_t>(conference);
  ZebMconf_Dat.Open();
  // A failed read does not end the command: the messages are listed all the same, with an empty
  // "Name" in the JSON and no brackets in the table's heading.
  const bool have_name = ZebMconf_Dat.Read(conf);
  ZebMconf_Dat.Close();
  const std::string conf_name =
      have_name ? BoardText(ZebMconf_Dat.Name(), sizeof(MCONFDATA::Name), false) : std::string();

  char header_name[32];
  // Conference 7 gives MWORK\M0007.HDR. The width of 4 is a minimum, so 12345 keeps all five
  // digits.
  std::snprintf(header_name, sizeof header_name, "MWORK\\M%04d.HDR", conf);
  // Checked before the header file is opened; when it is missing, the search is skipped and the
  // output has an empty list.
  const bool have_file = ZebFileExist(JoinBoardPath(board.node1_dir, header_name).c_str()) != 0;

  const bool json_output = args.Has("json");
  std::string out;
  Json document = {{"Conference", conf}, {"Name", conf_name}, {"messages", Json::array()}};
  Table table;
  if (!json_output) {
    table.Column("#", Table::kRight);
    table.Column("Number", Table::kRight);
    table.Column("From");
    table.Column("To");
    table.Column("Subject");
    table.Column("Date");
    table.Column("Length", Table::kRight);
  }
  if (have_file) {
    MNNNN_HDR& headers = ZebMnnnn_Hdr;
    headers.Open(conf);
    const int32_t hash = to != nullptr ? ZebHashIt(recipient.c_str()) : 0;
    // Kept in 64 bits because the step below adds 1 to the number found. After message 2147483647
    // it becomes 2147483648, which ends the loop, where a 32-bit value would overflow.
    int64_t number = from;
    while (number <= INT32_MAX) {
      const int32_t key = static_cast<int32_t>(number);
      // Both searches take the lowest number wanted and return the record, or a negative value
      // when nothing more is found. With messages 3 and 7, the keys after the first search are 4
      // and then 8.
      const int16_t record = to != nullptr ? headers.GetYourNext(hash, key) : headers.GetNext(key);
      if (record < 0) break;
      if (json_output) {
        document["messages"].push_back(HeaderJson(record, headers));
      } else {
        const MHDRDATA& d = headers.Mnnnn_Hdr.Data;
        table.Row({std::to_string(record), std::to_string(d.Number), BoardText(d.From, sizeof d.From, true),
                   BoardText(d.To, sizeof d.To, true), BoardText(d.Subject, sizeof d.Subject, true),
                   BoardText(d.DateAndTime, sizeof d.DateAndTime, true), std::to_string(d.MessageLength)});
      }
      // The next search starts above the number found, so that it ends even
      // in a file whose records are out of order.
      number = static_cast<int64_t>(headers.Number()) + 1;
    }
    headers.Close();
  }
  if (json_output) {
    out = JsonText(document) + "\n";
  } else {
    // Converted a second time for the terminal, since conf_name was made for the JSON document.
    // The record is still in ZebMconf_Dat although the file has been closed.
    const std::string shown = have_name ? BoardText(ZebMconf_Dat.Name(), sizeof(MCONFDATA::Name), true) : "";
    out = "conference " + std::to_string(conf) + (shown.empty() ? "" : " (" + shown + ")") + "\n" + table.Render();
  }
  return WriteOut(out) ? kOk : Fail(kIoFailure, "cannot write the output");
}

}  // namespace zebcli
