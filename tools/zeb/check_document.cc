// The check document: the board's bookkeeping against USERS.DAT (the name
// indexes, the length of USERS.SPM, the order of the header files) and the
// file system under the board (working locks, mount settings known to lose
// updates) (documents.h).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "codepage.h"
#include "documents.h"

namespace zebcli {

namespace {

std::string Shown(const std::string& board_text) { return BoardText(board_text, true); }

class Checker {
 public:
  void Add(Problem p) { problems_.push_back(std::move(p)); }
  const std::vector<Problem>& problems() const { return problems_; }

  // Both indexes against USERS.DAT, through the library's whole-table
  // check; false when it could not be made (*why says what failed).
  // The users' records and USERS.SPM's length as that look saw them go to
  // *check, for CheckSpm.
  bool CheckIndexes(ZebIndexCheck* check) {
    *check = ZebIndexCheck{};
    check->Problem = [](void* context, const ZebIndexProblem* p) { static_cast<Checker*>(context)->AddIndex(*p); };
    check->Context = this;
    return ZebCheckIndexes(check);
  }

  void AddIndex(const ZebIndexProblem& p) {
    const std::string file = p.Which == 0 ? "USERS.IDX" : "ALIAS.IDX";
    const char* what = p.Which == 0 ? "name" : "alias";
    const std::string entry = Shown(p.Entry);
    const std::string slot = std::to_string(p.Slot);
    const std::string user = std::to_string(p.User);
    const std::string record = std::to_string(p.Record);
    switch (p.Kind) {
      case kZebIndexWrongSize:
        Add({file, "incomplete-table",
             file + " holds " + std::to_string(p.Slots) + " slots, not " + std::to_string(kZebIndexSlots)});
        break;
      case kZebIndexNoSuchUser:
        Add({file, "no-such-user",
             file + " slot " + slot + ": '" + entry + "' names user " + record +
                 ", who does not exist (zeb reindex removes the entry, so that the " + what + " can be used again)",
             p.Slot, p.Record});
        break;
      case kZebIndexWrongUser:
        Add({file, "wrong-user",
             file + " slot " + slot + ": '" + entry + "' names user " + record + ", whose " + what + " is " +
                 (p.Actual[0] == '\0' ? "empty" : "'" + Shown(p.Actual) + "'"),
             p.Slot, p.Record});
        break;
      case kZebIndexMissing:
        Add({file, "missing", "user " + user + "'s " + what + " '" + entry + "' is not found in " + file, -1, p.User});
        break;
      case kZebIndexFoundAsOther:
      case kZebIndexDuplicate: {
        const bool duplicate = p.Kind == kZebIndexDuplicate;
        Add({file, duplicate ? "duplicate" : "found-as-other",
             "user " + user + "'s " + what + " '" + entry + "' is found in " + file + " as user " + record +
                 (duplicate ? std::string(", who has the same ") + what : ""),
             p.Slot, p.User});
        break;
      }
      default:
        break;
    }
  }

  // USERS.SPM's length as the index check saw it, in the same look as the
  // users (under the index gates when that look was made again).
  void CheckSpm(int32_t users, int32_t spm_bytes, int32_t conferences) {
    // A board that is only read has no USERS.SPM created for it.
    const bool open = spm_bytes >= 0;
    const int32_t bytes = std::max(spm_bytes, 0);
    const int32_t records = bytes / static_cast<int32_t>(sizeof(USERSSUPMESSAGES));
    const int64_t wanted = int64_t{users} * conferences;
    if (records != wanted || bytes != records * static_cast<int32_t>(sizeof(USERSSUPMESSAGES))) {
      const bool short_file = bytes < wanted * static_cast<int64_t>(sizeof(USERSSUPMESSAGES));
      Add({"USERS.SPM", "wrong-length",
           std::string("USERS.SPM ") + (open ? "holds " : "is missing: ") + Counted(bytes, "byte") + " (" +
               Counted(records, "record") + "); " + Counted(users, "user") + " x " +
               Counted(conferences, "conference") + " need " + Counted(wanted, "record") + " (" +
               Counted(wanted * 13, "byte") + ")" +
               (short_file ? "; 'zeb reindex --extend-spm' adds the missing records as zeros" : "")});
    }
  }

  // The records of USERS.DAT: a last one cut short is no user, and the
  // board's programs and the library do not count it.
  void CheckUsers() {
    DATAFILE<USERSDATA>& users = ZebUsers_Dat.Users_Dat;
    if (users.OpenCloseFlag == 0) return;
    const int32_t bytes = ZebFileLength(users.File);
    const int32_t records = users.Length();
    const int32_t extra = bytes - records * static_cast<int32_t>(sizeof(USERSDATA));
    if (bytes >= 0 && extra > 0) {
      Add({"USERS.DAT", "partial-record",
           "USERS.DAT: " + Counted(extra, "byte") + " after the last whole record (user " + std::to_string(records) +
               "), the rest of a record " + std::to_string(records + 1) + " cut short; it is not a user",
           -1, records + 1});
    }
  }

  // Side copies of a rebuild that did not finish: the index it was writing
  // may have been written in part.
  void CheckRebuildLeftovers(const std::string& node1) {
    for (const char* table : {"USERS", "ALIAS"}) {
      const std::string name = std::string(table) + ".NEW";
      const std::string path = JoinBoardPath(node1, ("MWORK\\" + name).c_str());
      if (ZebFileExist(path.c_str()) == 0) continue;
      Add({name, "interrupted-rebuild",
           "MWORK\\" + name + " is left from a 'zeb reindex' that did not finish (or is running now): " + table +
               ".IDX may lack users; run 'zeb reindex' again"});
    }
  }

  // The shared files the board's programs open at their start, which the
  // library would create empty (a board that is only checked gets none).
  void CheckSharedFilesPresent(const std::string& node1) {
    for (const char* name : {"USERS.DAT", "USERS.IDX", "ALIAS.IDX", "USERS.SPF", "MCONF.DAT", "FAREA.DAT"}) {
      const std::string path = JoinBoardPath(node1, (std::string("MWORK\\") + name).c_str());
      if (ZebFileExist(path.c_str()) != 0) continue;
      Add({name, "missing-file", std::string("MWORK\\") + name + " is missing (" + PathText(path) + ")"});
    }
  }

  // WHOSON.DAT against the node count: zeb who and zeb chat, and the
  // board's own programs, need a record for every node (the library never
  // adds one).
  void CheckWhoson(const std::string& node1, int16_t total_nodes) {
    const std::string path = JoinBoardPath(node1, "MWORK\\WHOSON.DAT");
    if (ZebFileExist(path.c_str()) == 0) {
      Add({"WHOSON.DAT", "missing-file",
           "MWORK\\WHOSON.DAT is missing (" + PathText(path) + "): no node can chat; 'zeb init' makes one record "
           "per node"});
      return;
    }
    WHOSON_DAT whoson;
    whoson.Open();
    const int32_t records = whoson.Length();
    whoson.Close();
    if (total_nodes > 0 && records < total_nodes) {
      const int32_t first = records + 1;
      const std::string which = first == total_nodes
                                    ? "node " + std::to_string(first) + " has"
                                    : "nodes " + std::to_string(first) + "-" + std::to_string(total_nodes) + " have";
      Add({"WHOSON.DAT", "missing-records",
           "WHOSON.DAT holds " + Counted(records, "record") + " for " + Counted(total_nodes, "node") + ": " + which +
               " none, so zeb chat refuses them and zeb who shows them without one",
           -1, -1, first});
    }
  }

  // The files that hold passwords in the clear (every user's in USERS.DAT,
  // the system password in SYSDAT1.DAT once one is set) must not be
  // readable by users outside the board's owner and group.
  void CheckPasswordFiles(const std::string& node1) {
    const bool system_password = ZebSysDat1_Dat.SystemPassword()[0] != '\0';
    const struct {
      const char* name;
      const char* path;
      const char* holds;
      bool check;
    } files[] = {
        {"USERS.DAT", "MWORK\\USERS.DAT", "every user's password", true},
        {"SYSDAT1.DAT", "SYSDAT1.DAT", "the system password", system_password},
    };
    for (const auto& f : files) {
      if (!f.check) continue;
      char host[4096];
      const std::string path = JoinBoardPath(node1, f.path);
      if (ZebReadableByOthers(path.c_str(), host, sizeof host) != 1) continue;
      Add({f.name, "readable-by-others",
           PathText(path) + " holds " + f.holds + " in the clear and every user of this machine may read it: run 'chmod o-rwx " +
               (host[0] != '\0' ? std::string(host) : path) + "'"});
    }
  }

  // The file systems of the shared files and of the node's own, each once.
  void CheckFileSystems(const std::string& node1, const std::string& node) {
    if (IsShare == 0) {
      Add({"MWORK", "no-locks",
           "byte-range locks do not work on the file system under " + Shown(JoinBoardPath(node1, "MWORK")) +
               ": nodes that update the same record at once lose updates"});
    }
    std::vector<std::string> seen;
    for (const std::string& directory : {JoinBoardPath(node1, "MWORK"), node}) {
      ZebMountWarning warnings[8];
      const int16_t found = ZebCheckMount(directory.c_str(), warnings, 8);
      for (int16_t i = 0; i < found && i < 8; ++i) {
        const ZebMountWarning& w = warnings[i];
        const std::string key = std::string(w.MountPoint) + "\n" + w.Option;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        Add({w.MountPoint, "unsafe-mount", std::string(w.MountPoint) + " (" + w.FileSystem + "): " + w.Text});
      }
    }
  }

  void CheckHeaders(const std::string& node1, int16_t conferences) {
    for (int32_t k = 1; k <= conferences; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "M%04d.HDR", static_cast<int>(k));
      // A conference without a header file has no messages; opening it
      // would create one.
      if (ZebFileExist(JoinBoardPath(node1, (std::string("MWORK\\") + name).c_str()).c_str()) == 0) continue;
      MNNNN_HDR& headers = ZebMnnnn_Hdr;
      headers.Open(static_cast<int16_t>(k));
      const int32_t records = headers.Length();
      const int32_t bytes = ZebFileLength(headers.Mnnnn_Hdr.File);
      if (bytes != records * static_cast<int32_t>(sizeof(MHDRDATA))) {
        Add({name, "partial-record",
             std::string(name) + ": " + Counted(bytes - records * 1024, "byte") + " after the last whole record"});
      }
      int32_t previous = 0;
      for (int32_t r = 1; r <= records; ++r) {
        if (!headers.Read(r)) {
          Add({name, "unreadable", std::string(name) + ": record " + std::to_string(r) + " cannot be read", -1, -1, r});
          break;
        }
        const int32_t number = headers.Number();
        if (r > 1 && number <= previous) {
          Add({name, "out-of-order",
               std::string(name) + ": record " + std::to_string(r) + " has message number " + std::to_string(number) +
                   ", not above record " + std::to_string(r - 1) + "'s " + std::to_string(previous),
               -1, -1, r});
        }
        previous = number;
      }
      headers.Close();
    }
  }

 private:
  std::vector<Problem> problems_;
};

}  // namespace

CheckFacts CheckBoard(const BoardInfo& board) {
  Checker checker;
  if (board.node1_elsewhere) checker.Add({"SYSDAT2.DAT", "node1-elsewhere", Node1ElsewhereText(board)});
  const int32_t records = ZebUsers_Dat.Length();
  if (records > 65534) {
    checker.Add({"USERS.DAT", "too-many-users",
                 "USERS.DAT holds " + Counted(records, "record") + "; only users 1 to 65534 can be indexed"});
  }
  ZebIndexCheck indexes;
  if (!checker.CheckIndexes(&indexes)) throw IoFailure(indexes.Message, errno);
  const int32_t count = indexes.Users;
  checker.CheckUsers();
  checker.CheckRebuildLeftovers(board.node1_dir);
  checker.CheckPasswordFiles(board.node1_dir);
  checker.CheckSpm(indexes.Records, indexes.SpmBytes, ZebNumberOfMessageAreas);
  checker.CheckHeaders(board.node1_dir, ZebNumberOfMessageAreas);
  checker.CheckSharedFilesPresent(board.node1_dir);
  checker.CheckWhoson(board.node1_dir, ZebSysDat1_Dat.TotalNodes());
  checker.CheckFileSystems(board.node1_dir, board.node_dir);

  CheckFacts facts;
  facts.problems = checker.problems();
  facts.users = count;
  facts.conferences = ZebNumberOfMessageAreas;
  return facts;
}

Json CheckJson(const CheckFacts& check) {
  Json document = {{"clean", check.problems.empty()}, {"problems", Json::array()}};
  for (const Problem& p : check.problems) {
    Json problem = {{"file", p.file}, {"kind", p.kind}, {"message", p.message}};
    if (p.slot >= 0) problem["slot"] = p.slot;
    if (p.user >= 0) problem["user"] = p.user;
    if (p.record >= 0) problem["record"] = p.record;
    document["problems"].push_back(std::move(problem));
  }
  return document;
}

Json CheckDocument(const BoardInfo& board) { return CheckJson(CheckBoard(board)); }

}  // namespace zebcli
