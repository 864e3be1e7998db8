// zeb who NODE-DIR [--json]: who is on which node, from each node's record
// of MWORK\WHOSON.DAT (the node count from the system record), with the
// node's chat state and the characters waiting in its chat ring.
#include <string>

#include "args.h"
#include "board.h"
#include "codepage.h"
#include "errors.h"
#include "output.h"
#include "subcommands.h"
#include "zebapi.h"

namespace {

constexpr char kUsageLine[] = "zeb who NODE-DIR [--json]";
constexpr char kHelp[] =
    "Usage: zeb who NODE-DIR [--json]\n"
    "\n"
    "Shows one line per node of the board (TotalNodes of the system record):\n"
    "the caller's name in the node's record of MWORK\\WHOSON.DAT, its\n"
    "ChatStatus and NodeChattingWith, and how many chat characters wait in\n"
    "its ring. A node without a record, or whose record has no name, is shown\n"
    "as such; a WHOSON.DAT shorter than the node count is reported under the\n"
    "table. Writes nothing: a missing WHOSON.DAT is reported, not created.\n"
    "\n"
    "  --json   one JSON document: {\"TotalNodes\": N, \"WhosonRecords\": R,\n"
    "           \"nodes\": [{\"Node\": K, \"Record\": BOOL, \"Name\": ...,\n"
    "           \"ChatStatus\": ..., \"NodeChattingWith\": ..., \"Head\": ...,\n"
    "           \"Tail\": ..., \"ChatWaiting\": ...}, ...]}; the fields of a\n"
    "           node without a record are null, and ChatWaiting is null for a\n"
    "           damaged ring (Head or Tail outside 0 to 1023)\n"
    "\n"
    "Exit codes: 0 shown, 3 not a board, 4 the board has no WHOSON.DAT,\n"
    "7 WHOSON.DAT cannot be read.\n";

// Taken from the field itself, so the range check and the wrap-around below follow the record's
// layout.
constexpr int32_t kRing = sizeof(WHOSONDATA::ChatBuffer);

// The characters waiting in a ring, or -1 for one the library reads as
// damaged (and so as empty).
int WaitingIn(const WHOSONDATA& record) {
  // Both positions must lie within the ring before they are used: that keeps the sum below
  // positive, so the remainder is a true count.
  if (record.Head < 0 || record.Head >= kRing || record.Tail < 0 || record.Tail >= kRing) return -1;
  // Adding kRing covers a Head that has wrapped round past the end. In a ring of 1024, Head 5 and
  // Tail 1020 give (5 - 1020 + 1024) % 1024 = 9 waiting characters; equal positions give 0.
  return (record.Head - record.Tail + kRing) % kRing;
}

// Both ends are included: 4 and 4 give "node 4", 4 and 6 give "nodes 4-6".
std::string NodeRange(int32_t first, int32_t last) {
  return first == last ? "node " + std::to_string(first)
                       : "nodes " + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

namespace zebcli {

int RunWho(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {kUsageLine, kHelp, {{"json", false}}, 1, 1}, &args); rc != kGoOn) return rc;
  BoardInfo board;
  if (int rc = LocateBoard(args.positional[0], &board); rc != kOk) return rc;
  const std::string whoson_path = JoinBoardPath(board.node1_dir, "MWORK\\WHOSON.DAT");
  // Tested before the file is opened, so that a board without it ends with kNotFound and is left
  // as it was.
  if (ZebFileExist(whoson_path.c_str()) == 0) {
    return Fail(kNotFound,
                "the board has no MWORK\\WHOSON.DAT (" + whoson_path + "); 'zeb init' makes one record per node");
  }
  const int16_t total_nodes = ZebSysDat1_Dat.TotalNodes();
  // The records are read under their locks, as the nodes' own programs read
  // them; a chat holds one only while it moves a character.
  ZebCheckForShareExe();
  ZebWhoson_Dat.Open();
  // The open call's result shows only in this flag; 0 means that the file is not open and none of
  // the reads below could work.
  if (ZebWhoson_Dat.Whoson_Dat.OpenCloseFlag == 0) return Fail(kIoFailure, "cannot open " + whoson_path);
  const int32_t records = ZebWhoson_Dat.Length();
  const int32_t bytes = ZebFileLength(ZebWhoson_Dat.Whoson_Dat.File);
  // Bytes left over after the last whole record. A length that could not be found (negative)
  // counts as no leftover, since its remainder would mean nothing.
  const int32_t stray = bytes < 0 ? 0 : bytes % static_cast<int32_t>(sizeof(WHOSONDATA));
  // A system record without nodes (a damaged one) still lets the records be seen.
  const int32_t nodes = total_nodes > 0 ? total_nodes : records;

  const bool json_output = args.Has("json");
  Json document = {{"TotalNodes", total_nodes}, {"WhosonRecords", records}, {"nodes", Json::array()}};
  Table table;
  table.Column("Node", Table::kRight);
  table.Column("Name");
  table.Column("ChatStatus", Table::kRight);
  table.Column("Chatting with", Table::kRight);
  table.Column("Waiting", Table::kRight);
  for (int32_t n = 1; n <= nodes; ++n) {
    // Nodes are numbered from 1 like the records, so node n has a record exactly when n is not
    // above the record count.
    const bool present = n <= records;
    // A record that should be there but cannot be read ends the whole command, and no partial
    // table or document is printed. The file is closed first because this return skips the Close
    // after the loop.
    if (present && !ZebWhoson_Dat.Read(n)) {
      ZebWhoson_Dat.Close();
      return Fail(kIoFailure, "cannot read node " + std::to_string(n) + "'s record of " + whoson_path);
    }
    // This is the library's one record buffer. For a node without a record it still holds whatever
    // was there before, so its fields may be shown only when present is true.
    const WHOSONDATA& r = ZebWhoson_Dat.Whoson_Dat.Data;
    // The 0 for an absent record is only a filler; both output forms look at present before they
    // use it.
    const int waiting = present ? WaitingIn(r) : 0;
    if (json_output) {
      const auto value = [present](int64_t v) { return present ? Json(v) : Json(nullptr); };
      // ChatWaiting is null in two cases, no record and a damaged ring. Record tells them apart,
      // and for a damaged ring Head and Tail still show the stored values.
      document["nodes"].push_back({{"Node", n},
                                   {"Record", present},
                                   {"Name", present ? Json(BoardText(r.Name, sizeof r.Name, false)) : Json(nullptr)},
                                   {"ChatStatus", value(r.ChatStatus)},
                                   {"NodeChattingWith", value(r.NodeChattingWith)},
                                   {"Head", value(r.Head)},
                                   {"Tail", value(r.Tail)},
                                   {"ChatWaiting", present && waiting >= 0 ? Json(waiting) : Json(nullptr)}});
    } else if (!present) {
      table.Row({std::to_string(n), "(no record)", "-", "-", "-"});
    } else {
      const std::string name = BoardText(r.Name, sizeof r.Name, true);
      // An empty name means a record that exists but names no caller, which differs from "(no
      // record)" above.
      table.Row({std::to_string(n), name.empty() ? "(nobody)" : name, std::to_string(r.ChatStatus),
                 std::to_string(r.NodeChattingWith), waiting >= 0 ? std::to_string(waiting) : "damaged ring"});
    }
  }
  ZebWhoson_Dat.Close();

  // The JSON form ends here. TotalNodes and WhosonRecords in the document let a reader compare the
  // counts, so the notes below belong to the text form alone.
  if (json_output) return WriteJson(document) ? kOk : Fail(kIoFailure, "cannot write the output");
  std::string out = table.Render();
  const std::string whoson = "WHOSON.DAT holds " + Counted(records, "record");
  // At most one of these three notes is printed, and none when the counts agree. With 3 records
  // and 5 nodes, the second case names the range from records + 1 to total_nodes, "nodes 4-5 have
  // none".
  if (total_nodes <= 0) {
    out += "The system record counts no nodes (TotalNodes " + std::to_string(total_nodes) + "); " + whoson + ".\n";
  } else if (records < total_nodes) {
    out += whoson + " for " + Counted(total_nodes, "node") + ": " + NodeRange(records + 1, total_nodes) +
           (records + 1 == total_nodes ? " has" : " have") + " none.\n";
  } else if (records > total_nodes) {
    out += whoson + "; the system record counts " + Counted(total_nodes, "node") + ".\n";
  }
  // Independent of the notes above: a file can have the right number of records and still end in
  // part of another.
  if (stray > 0) out += "WHOSON.DAT ends in " + Counted(stray, "byte") + " of an incomplete record.\n";
  return WriteOut(out) ? kOk : Fail(kIoFailure, "cannot write the output");
}

}  // namespace zebcli
