// zeb who: who is on which node, from each node's record of MWORK\WHOSON.DAT
// (the node count from the system record), with the node's chat state and
// the characters waiting in its chat ring.
#include <string>

#include "args.h"
#include "codepage.h"
#include "documents.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// Names a run of nodes for the notes under the table: 4 and 4 give "node 4", 4 and 6 give "nodes
// 4-6". The caller must pass first no greater than last.
std::string NodeRange(int32_t first, int32_t last) {
  return first == last ? "node " + std::to_string(first)
                       : "nodes " + std::to_string(first) + "-" + std::to_string(last);
}

std::string Help() {
  return "\n"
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
         "\n" +
         ExitCodesHelp({{kOk, "shown"},
                        {kNoBoard, "not a board"},
                        {kNotFound, "the board has no WHOSON.DAT"},
                        {kIoFailure, "WHOSON.DAT cannot be read"}});
}

int Run(const Invocation& invocation) {
  const WhoFacts who = ReadWho(invocation.board);
  // The JSON form ends the run here, so the notes composed below go with the table only.
  if (invocation.PrintedJson([&] { return WhoJson(who); })) return kOk;

  Table table{{"Node", Table::kRight},
              {"Name"},
              {"ChatStatus", Table::kRight},
              {"Chatting with", Table::kRight},
              {"Waiting", Table::kRight}};
  for (const WhoNode& n : who.nodes) {
    // Without a record there are no values to show, so the dashes stand in for them. This differs
    // from a record with an empty name, which still shows its chat fields.
    if (!n.present) {
      table.Row({std::to_string(n.node), "(no record)", "-", "-", "-"});
      continue;
    }
    const std::string name = BoardText(n.name, true);
    // A negative count marks a ring whose positions cannot be used. Zero is a good count and means
    // that nothing waits.
    table.Row({std::to_string(n.node), name.empty() ? "(nobody)" : name, std::to_string(n.chat_status),
               std::to_string(n.chatting_with), n.waiting >= 0 ? std::to_string(n.waiting) : "damaged ring"});
  }
  std::string out = table.Render();
  const int32_t records = who.records;
  const int16_t total_nodes = who.total_nodes;
  const std::string whoson = "WHOSON.DAT holds " + Counted(records, "record");
  // This case must come first, because a count of zero or less would otherwise fall into the last
  // branch whenever the file holds records. When both counts are equal and positive, no note is
  // added.
  if (total_nodes <= 0) {
    out += "The system record counts no nodes (TotalNodes " + std::to_string(total_nodes) + "); " + whoson + ".\n";
  } else if (records < total_nodes) {
    // Records run from node 1 without gaps, so the first node lacking one is records + 1. With 3
    // records for 5 nodes the note names "nodes 4-5 have none", and with 4 records "node 5 has
    // none". The branch's condition keeps the range in order.
    out += whoson + " for " + Counted(total_nodes, "node") + ": " + NodeRange(records + 1, total_nodes) +
           (records + 1 == total_nodes ? " has" : " have") + " none.\n";
  } else if (records > total_nodes) {
    out += whoson + "; the system record counts " + Counted(total_nodes, "node") + ".\n";
  }
  // Stands outside the chain above because a partial record at the end can occur with any relation
  // between the two counts.
  if (who.stray_bytes > 0)
    out += "WHOSON.DAT ends in " + Counted(who.stray_bytes, "byte") + " of an incomplete record.\n";
  PrintOut(out);
  return kOk;
}

}  // namespace

const SubcommandBody kWhoBody{&Help, nullptr, &Run};

}  // namespace zebcli
