// The who document: the nodes' records of WHOSON.DAT (documents.h).
#include "codepage.h"
#include "documents.h"

namespace zebcli {

namespace {

constexpr int32_t kRing = sizeof(WHOSONDATA::ChatBuffer);

// The characters waiting in a ring, or -1 for one the library reads as
// damaged (and so as empty).
int WaitingIn(const WHOSONDATA& record) {
  if (record.Head < 0 || record.Head >= kRing || record.Tail < 0 || record.Tail >= kRing) return -1;
  return (record.Head - record.Tail + kRing) % kRing;
}

}  // namespace

WhoFacts ReadWho(const BoardInfo& board) {
  const std::string whoson_path = JoinBoardPath(board.node1_dir, "MWORK\\WHOSON.DAT");
  if (ZebFileExist(whoson_path.c_str()) == 0) {
    throw Failure(kNotFound,
                  "the board has no MWORK\\WHOSON.DAT (" + whoson_path + "); 'zeb init' makes one record per node");
  }
  WhoFacts who;
  who.total_nodes = ZebSysDat1_Dat.TotalNodes();
  // The records are read under their locks, as the nodes' own programs read
  // them; a chat holds one only while it moves a character.
  ZebCheckForShareExe();
  ZebWhoson_Dat.Open();
  const ClosedAtEnd closed(ZebWhoson_Dat);
  if (ZebWhoson_Dat.Whoson_Dat.OpenCloseFlag == 0) throw Failure(kIoFailure, "cannot open " + whoson_path);
  who.records = ZebWhoson_Dat.Length();
  const int32_t bytes = ZebFileLength(ZebWhoson_Dat.Whoson_Dat.File);
  who.stray_bytes = bytes < 0 ? 0 : bytes % static_cast<int32_t>(sizeof(WHOSONDATA));
  // A system record without nodes (a damaged one) still lets the records be seen.
  const int32_t nodes = who.total_nodes > 0 ? who.total_nodes : who.records;
  for (int32_t n = 1; n <= nodes; ++n) {
    WhoNode node;
    node.node = n;
    node.present = n <= who.records;
    if (node.present) {
      if (!ZebWhoson_Dat.Read(n)) {
        throw Failure(kIoFailure, "cannot read node " + std::to_string(n) + "'s record of " + whoson_path);
      }
      const WHOSONDATA& r = ZebWhoson_Dat.Whoson_Dat.Data;
      node.name = FieldText(r.Name);
      node.chat_status = r.ChatStatus;
      node.chatting_with = r.NodeChattingWith;
      node.head = r.Head;
      node.tail = r.Tail;
      node.waiting = WaitingIn(r);
    }
    who.nodes.push_back(std::move(node));
  }
  return who;
}

Json WhoJson(const WhoFacts& who) {
  Json document = {{"TotalNodes", who.total_nodes}, {"WhosonRecords", who.records}, {"nodes", Json::array()}};
  for (const WhoNode& n : who.nodes) {
    const auto value = [&n](int64_t v) { return n.present ? Json(v) : Json(nullptr); };
    document["nodes"].push_back({{"Node", n.node},
                                 {"Record", n.present},
                                 {"Name", n.present ? Json(BoardText(n.name, false)) : Json(nullptr)},
                                 {"ChatStatus", value(n.chat_status)},
                                 {"NodeChattingWith", value(n.chatting_with)},
                                 {"Head", value(n.head)},
                                 {"Tail", value(n.tail)},
                                 {"ChatWaiting", n.present && n.waiting >= 0 ? Json(n.waiting) : Json(nullptr)}});
  }
  return document;
}

Json WhoDocument(const BoardInfo& board) { return WhoJson(ReadWho(board)); }

}  // namespace zebcli
