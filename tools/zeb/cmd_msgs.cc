// zeb msgs NODE-DIR CONF [--to NAME] [--from NUMBER] [--json]: a
// conference's message headers in order of message number, found with the
// header file's own searches (GetNext, or GetYourNext for one recipient).
#include "args.h"
#include "board.h"
#include "codepage.h"
#include "documents.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace {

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

}  // namespace

namespace zebcli {

int RunMsgs(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {kUsageLine, kHelp, {{"to", true}, {"from", true}, {"json", false}}, 2, 2}, &args);
      rc != kGoOn)
    return rc;
  // The values first: a bad one must not even open the board.
  const MsgsQuery query = MsgsQueryOf(args.positional[1], args.Value("to"), args.Value("from"));
  const BoardInfo board = OpenBoard(args.positional[0], BoardAccess::kRead);
  const MsgsFacts msgs = ReadMsgs(board, query);
  if (args.Has("json")) return WriteJson(MsgsJson(msgs)) ? kOk : Fail(kIoFailure, "cannot write the output");

  Table table{{"#", Table::kRight},     {"Number", Table::kRight}, {"From"}, {"To"}, {"Subject"}, {"Date"},
              {"Length", Table::kRight}};
  for (const auto& [record, d] : msgs.messages) {
    table.Row({std::to_string(record), std::to_string(d.Number), BoardText(d.From, sizeof d.From, true),
               BoardText(d.To, sizeof d.To, true), BoardText(d.Subject, sizeof d.Subject, true),
               BoardText(d.DateAndTime, sizeof d.DateAndTime, true), std::to_string(d.MessageLength)});
  }
  const std::string shown = msgs.have_name ? BoardText(msgs.name, true) : "";
  const std::string out = "conference " + std::to_string(msgs.conference) + (shown.empty() ? "" : " (" + shown + ")") +
                          "\n" + table.Render();
  return WriteOut(out) ? kOk : Fail(kIoFailure, "cannot write the output");
}

}  // namespace zebcli
