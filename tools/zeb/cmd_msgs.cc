// zeb msgs: a conference's message headers in order of message number, found
// with the header file's own searches (GetNext, or GetYourNext for one
// recipient).
#include "args.h"
#include "codepage.h"
#include "documents.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// Lists one conference's messages as a table or as JSON. QueryOf turns the arguments into a
// MsgsQuery and is used twice: by Check for its errors alone, and by Run for the value. ReadMsgs
// does the lookup, and both output forms draw on its result.
std::string Help() {
  return "\n"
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
}

// An option that was not given is passed on as a null pointer, which keeps it apart from one given
// with an empty value.
MsgsQuery QueryOf(const ParsedArgs& args) {
  return MsgsQueryOf(args.positional[1], args.Value("to"), args.Value("from"));
}

// The query is thrown away; what counts is that anything QueryOf throws comes out at this stage,
// before Run reads the board.
void Check(const ParsedArgs& args) { QueryOf(args); }

int Run(const Invocation& invocation) {
  const MsgsFacts msgs = ReadMsgs(invocation.board, QueryOf(invocation.args));
  if (invocation.PrintedJson([&] { return MsgsJson(msgs); })) return kOk;

  Table table{{"#", Table::kRight},     {"Number", Table::kRight}, {"From"}, {"To"}, {"Subject"}, {"Date"},
              {"Length", Table::kRight}};
  // Rows keep the order in which ReadMsgs returned them. "#" is the record's place in the header
  // file, "Number" the message's own number, and the two can differ.
  for (const auto& [record, d] : msgs.messages) {
    table.Row({std::to_string(record), std::to_string(d.Number), BoardText(d.From, sizeof d.From, true),
               BoardText(d.To, sizeof d.To, true), BoardText(d.Subject, sizeof d.Subject, true),
               BoardText(d.DateAndTime, sizeof d.DateAndTime, true), std::to_string(d.MessageLength)});
  }
  // A name that is missing or comes out empty drops the parentheses: "conference 3 (General)"
  // becomes plain "conference 3".
  const std::string shown = msgs.have_name ? BoardText(msgs.name, true) : "";
  const std::string out = "conference " + std::to_string(msgs.conference) + (shown.empty() ? "" : " (" + shown + ")") +
                          "\n" + table.Render();
  PrintOut(out);
  return kOk;
}

}  // namespace

const SubcommandBody kMsgsBody{&Help, &Check, &Run};

}  // namespace zebcli
