// The documents of zeb's --json output, one function each, for every face of
// zeb: the command prints them, `zeb serve` answers its API with them and
// the Python module returns their facts. A document has the keys and the
// meaning that `zeb SUBCOMMAND --json` documents (docs/zeb.md).
//
// Each document is read from the board that is open (board.h: LocateBoard
// or OpenBoard, as each function says) through the library's public header,
// and taking it takes the locks that the board's own programs take for the
// same reads. Where a subcommand also prints a table, the facts the document
// is made of come out of their own function, so that the table and the
// document are built from the same reading.
//
// Failures are thrown as Failure (failure.h): zeb's one line and its exit
// code. Nothing here writes to a stream or ends the process; a file that can
// be neither opened nor created still goes to ZebErrorRoutine, which the
// program sets. The library's file objects are the process's own: one board
// at a time, one call at a time.
#ifndef ZEB_TOOLS_ZEB_DOCUMENTS_H_
#define ZEB_TOOLS_ZEB_DOCUMENTS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "failure.h"
#include "output.h"
#include "zebapi.h"

namespace zebcli {

// ---------------------------------------------------------------------------
// who: each node's record of MWORK\WHOSON.DAT
// ---------------------------------------------------------------------------

struct WhoNode {
  int32_t node = 0;
  bool present = false;  // WHOSON.DAT has a record for it
  std::string name;      // the caller, as the board's bytes (FieldText)
  int16_t chat_status = 0;
  int16_t chatting_with = 0;  // NodeChattingWith
  int16_t head = 0;
  int16_t tail = 0;
  int waiting = 0;  // characters in the chat ring; -1 for a damaged ring
};

struct WhoFacts {
  int16_t total_nodes = 0;  // TotalNodes of the system record
  int32_t records = 0;      // whole records of WHOSON.DAT
  int32_t stray_bytes = 0;  // bytes of an incomplete last record
  // One per node, 1 to TotalNodes (to the number of records when the
  // system record counts no nodes).
  std::vector<WhoNode> nodes;
};

// Reads the nodes' records, each under its lock. Needs LocateBoard (or
// OpenBoard); runs the share check (ZebCheckForShareExe) and opens and
// closes WHOSON.DAT. TotalNodes is ZebSysDat1_Dat's, read when the board
// was located. Throws kNotFound when the board has no WHOSON.DAT (none is
// made), kIoFailure when it cannot be opened or read.
WhoFacts ReadWho(const BoardInfo& board);
// {"TotalNodes", "WhosonRecords", "nodes": [{"Node", "Record", "Name",
// "ChatStatus", "NodeChattingWith", "Head", "Tail", "ChatWaiting"}]}.
Json WhoJson(const WhoFacts& who);
Json WhoDocument(const BoardInfo& board);

// ---------------------------------------------------------------------------
// locks: every byte-range lock on the board's files
// ---------------------------------------------------------------------------

// The board's locks (ZebListBoardLocks); needs LocateBoard. Takes no lock.
// Throws kUsage where the system has no lock view (Windows), kIoFailure
// when the lock table or the board's directories cannot be read.
std::vector<ZebBoardLock> ReadBoardLocks();
// {"locks": [{"file", "start", "end", "covers", "first", "last",
// "meaning", "name", "mode", "access", "lock", "kind", "holders": [{"pid",
// "program", "state"}]}]}.
Json LocksJson(const std::vector<ZebBoardLock>& locks);
Json LocksDocument();

// ---------------------------------------------------------------------------
// users, user: records of USERS.DAT
// ---------------------------------------------------------------------------

// Calls `each` with the number and the record (in ZebUsers_Dat) of every
// user of USERS.DAT in record order (at most 65535: user numbers are 16
// bits), or with a search text only of those whose name or alias holds it
// (letter case of a to z ignored). Needs OpenBoard. Throws kBadValue for a
// search text the board's character set cannot hold, kIoFailure for a
// record that cannot be read.
void ForEachUser(const std::string& search, const std::function<void(uint16_t, const USERS_DAT&)>& each);
// {"users": [USER, ...]}, each USER as UserDocument gives it. A whole
// board's users take a few kilobytes each as a tree: a program that writes
// them out goes user by user with ForEachUser and UserJson (user_fields.h).
Json UsersDocument(const std::string& search = "");
// One user (ResolveUser: by number, or by name or alias), as UserJson gives
// it: "RecordNumber", then every field but the password. Needs OpenBoard.
// Throws as ResolveUser does.
Json UserDocument(const std::string& key);

// ---------------------------------------------------------------------------
// waiting: a user's records of USERS.SPM, one per conference
// ---------------------------------------------------------------------------

struct WaitingConference {
  int16_t conference = 0;
  std::string name;      // the conference's name in MCONF.DAT, as the board's bytes ("" when unread)
  bool present = false;  // USERS.SPM has the user's record of it
  int16_t waiting = 0;   // WaitingMessageCounter
  int32_t last_read = 0;
  int32_t last_waiting_read = 0;
};

struct WaitingFacts {
  uint16_t user = 0;
  std::string name;  // the user's name, as the board's bytes
  std::vector<WaitingConference> conferences;
};

// The records of user `user`, whose record is in ZebUsers_Dat (after
// ResolveUser). Needs OpenBoard; opens and closes MCONF.DAT.
WaitingFacts ReadWaiting(uint16_t user);
// {"RecordNumber", "Name", "conferences": [{"Conference", "Name",
// "WaitingMessageCounter", "LastMessageRead", "LastWaitingMessageRead"}]},
// the three counters null for a missing record.
Json WaitingJson(const WaitingFacts& waiting);
// ResolveUser(key), then the user's records.
Json WaitingDocument(const std::string& key);

// ---------------------------------------------------------------------------
// msgs: a conference's message headers
// ---------------------------------------------------------------------------

struct MsgsQuery {
  int16_t conference = 1;
  bool to_given = false;
  std::string to;  // with to_given: the recipient, in the board's character set
  int32_t from = INT32_MIN;
};

// A query from its texts as zeb msgs takes them (CONF, --to NAME, --from
// NUMBER; null for an option not given). Reads no file. Throws kBadValue
// with zeb's line for a value that is not one.
MsgsQuery MsgsQueryOf(const std::string& conference, const std::string* to, const std::string* from);

struct MsgsFacts {
  int16_t conference = 0;
  bool have_name = false;  // MCONF.DAT has the conference's record
  std::string name;        // its name, as the board's bytes
  // The headers found, in order of message number: record number and record.
  std::vector<std::pair<int16_t, MHDRDATA>> messages;
};

// The headers found with the header file's own searches (GetNext, or
// GetYourNext for one recipient). Needs OpenBoard; a conference without a
// header file has no messages (none is created). Throws kNotFound for a
// conference beyond MCONF.DAT's records.
MsgsFacts ReadMsgs(const BoardInfo& board, const MsgsQuery& query);
// One header: "RecordNumber", the record's fields, BitFields as the list
// of the bits set.
Json HeaderJson(int16_t record, const MHDRDATA& header);
// {"Conference", "Name", "messages": [HEADER, ...]}.
Json MsgsJson(const MsgsFacts& msgs);
Json MsgsDocument(const BoardInfo& board, const MsgsQuery& query);

// ---------------------------------------------------------------------------
// check: the board's bookkeeping and the file system under it
// ---------------------------------------------------------------------------

struct Problem {
  std::string file;
  std::string kind;
  std::string message;
  int64_t slot = -1;  // -1: does not apply
  int64_t user = -1;
  int64_t record = -1;
};

struct CheckFacts {
  std::vector<Problem> problems;
  int32_t users = 0;        // users checked (at most 65534, the indexes' reach)
  int16_t conferences = 0;  // conferences of MCONF.DAT
};

// Every check of zeb check, in its order. Needs OpenBoard (kRead: writes
// nothing). Throws kIoFailure for a user record that cannot be read.
CheckFacts CheckBoard(const BoardInfo& board);
// {"clean", "problems": [{"file", "kind", "message", and where they apply
// "slot", "user", "record"}]}.
Json CheckJson(const CheckFacts& check);
Json CheckDocument(const BoardInfo& board);

}  // namespace zebcli

#endif  // ZEB_TOOLS_ZEB_DOCUMENTS_H_
