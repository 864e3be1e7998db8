// zeb's documents from a zeb.Node: who, locks, check, messages and waiting,
// made by zeb's own documents library (tools/zeb/documents.h), so that they
// hold the same facts as the subcommands' --json; here as zeb.Document
// (methods.h).
#include <optional>
#include <string>

#include "document.h"
#include "documents.h"
#include "library.h"
#include "methods.h"
#include "text.h"

namespace zebpy {

namespace {

using Json = zebcli::Json;

zebcli::BoardInfo InfoOf(const Node& node) {
  zebcli::BoardInfo info;
  info.node_dir = node.path();
  info.node1_dir = node.board().node1;
  return info;
}

// zeb's failure as the module's: its line, and the exception its exit
// code stands for.
Failure FromZeb(const zebcli::Failure& failure) {
  switch (failure.exit_code()) {
    case zebcli::kNotFound:
      return Failure(Kind::kNotFound, failure.what());
    case zebcli::kBadValue:
      return Failure(Kind::kValue, failure.what());
    case zebcli::kNoBoard:
      return Failure(Kind::kNotANode, failure.what());
    default:
      return Failure(Kind::kError, failure.what());
  }
}

// Under the library lock: one document, read with opens that neither
// create nor change a file (as zeb's subcommands that only read); nullopt
// when a wait of it gave up (single attempts). A file that could not be
// opened is the call's failure.
template <typename F>
std::optional<Json> Read(F&& make) {
  std::optional<Json> document;
  try {
    const ReadOnlyOpens read_only;
    document.emplace(make());
  } catch (const zebcli::Failure& failure) {
    if (SingleAttempt::GaveUp()) return std::nullopt;
    const std::string open = TakeOpenFailure();
    if (!open.empty()) throw Failure(Kind::kError, open);
    throw FromZeb(failure);
  }
  if (SingleAttempt::GaveUp()) return std::nullopt;
  const std::string open = TakeOpenFailure();
  if (!open.empty()) throw Failure(Kind::kError, open);
  return document;
}

py::object Who(Node& node, const py::object& timeout) {
  const Json document = Attempts(PatienceFor(timeout), "cannot read WHOSON.DAT", [&] {
    node.Enter();
    return Read([&] {
      // TotalNodes as the system record says it now, not when the board was
      // opened.
      static_cast<void>(ZebSysDat1_Dat.OpenReadClose());
      return zebcli::WhoDocument(InfoOf(node));
    });
  });
  return FromJson(document);
}

py::object Locks(Node& node) {
  // Reads the system's lock table and waits for no lock.
  const Json document = Locked([&] {
    node.Enter();
    std::optional<Json> read = Read([] { return zebcli::LocksDocument(); });
    if (!read.has_value()) throw Failure(Kind::kError, "cannot read the lock table");
    return std::move(*read);
  });
  return FromJson(document);
}

py::object Check(Node& node, const py::object& timeout) {
  // A whole walk of both indexes: a slot that another node's search holds
  // for a moment is waited for where it is met, rather than the walk begun
  // again; the library lock stays held meanwhile.
  const Json document = Inside(PatienceFor(timeout), [&] {
    node.Enter();
    try {
      const ReadOnlyOpens read_only;
      Json checked = zebcli::CheckDocument(InfoOf(node));
      const std::string open = TakeOpenFailure();
      if (!open.empty()) throw Failure(Kind::kError, open);
      return checked;
    } catch (const zebcli::Failure& failure) {
      ZebWait own{};
      if (InsideWait::MetOwnHold(&own)) throw TimedOut("cannot check the board", own, own.Attempts);
      const std::string open = TakeOpenFailure();
      if (!open.empty()) throw Failure(Kind::kError, open);
      throw FromZeb(failure);
    }
  });
  return FromJson(document);
}

py::object Messages(Node& node, const py::object& conference, const py::object& to, const py::object& from_number,
                    const py::object& timeout) {
  zebcli::MsgsQuery query;
  if (!PyLong_Check(conference.ptr()) || PyBool_Check(conference.ptr()))
    throw py::type_error("the conference must be an int");
  const int64_t k = conference.cast<int64_t>();
  if (k < 1 || k > 32767) throw Failure(Kind::kValue, "the conference must be 1 to 32767");
  query.conference = static_cast<int16_t>(k);
  if (!to.is_none()) {
    query.to = ToBoard(to, "the recipient", sizeof(MHDRDATA::To) - 1);
    query.to_given = true;
  }
  if (!from_number.is_none()) {
    if (!PyLong_Check(from_number.ptr()) || PyBool_Check(from_number.ptr()))
      throw py::type_error("from_number must be an int");
    const int64_t from = from_number.cast<int64_t>();
    if (from < INT32_MIN || from > INT32_MAX) throw Failure(Kind::kValue, "from_number is not a message number");
    query.from = static_cast<int32_t>(from);
  }
  const Json document =
      Attempts(PatienceFor(timeout), "cannot read conference " + std::to_string(k) + "'s headers", [&] {
        node.Enter();
        return Read([&] { return zebcli::MsgsDocument(InfoOf(node), query); });
      });
  return FromJson(document);
}

py::object Waiting(Node& node, const py::object& key, const py::object& timeout) {
  Patience patience = PatienceFor(timeout);
  const FoundUser found = FindUser(node, key, patience);
  const Json document =
      Attempts(patience, "cannot read user " + std::to_string(found.number) + "'s USERS.SPM records", [&] {
        node.Enter();
        return Read([&] {
          // The document takes the user's name from the record buffer.
          ZebUsers_Dat.Users_Dat.Data = found.record;
          return zebcli::WaitingJson(zebcli::ReadWaiting(found.number));
        });
      });
  return FromJson(document);
}

}  // namespace

void AddDocumentMethods(NodeClass& node) {
  node.def("who", &Who, py::arg("timeout") = 60,
           R"doc(Who is on each node, as 'zeb who --json' gives it, as a zeb.Document:
total_nodes (the system record's TotalNodes), whoson_records (records of
MWORK\WHOSON.DAT) and nodes, one per node: node, record (whether
WHOSON.DAT has one for it), name (the caller), chat_status,
node_chatting_with, head, tail, chat_waiting (characters waiting in its
chat ring; None for a damaged ring). A node without a record has None in
every field but node and record. Each record is read under its lock;
nothing is written (zeb.NotFoundError for a board without WHOSON.DAT).)doc")
      .def("locks", &Locks, R"doc(Every byte-range lock held on the board's files and who holds it, as 'zeb
locks --json' gives it: a zeb.Document whose `locks` lists each lock with
file, start, end, covers, first, last, meaning, name, mode, access, lock
('read' or 'write'), kind ('ofd' or 'classic') and holders (pid, program,
state). Read from the system's lock table; takes no lock and waits for none.)doc")
      .def("check", &Check, py::arg("timeout") = 60,
           R"doc(The board's bookkeeping checked as 'zeb check --json' checks it: a
zeb.Document with clean (bool) and problems, each with file, kind, message
and, where they apply, slot, user and record. Writes nothing. It walks both
indexes whole; while it waits for a slot another node holds, other threads'
calls into zeb wait for it.)doc")
      .def("messages", &Messages, py::arg("conference"), py::kw_only(), py::arg("to") = py::none(),
           py::arg("from_number") = py::none(), py::arg("timeout") = 60,
           R"doc(A conference's message headers in order of message number, as 'zeb msgs
--json' gives them: a zeb.Document with conference, name and messages,
each with record_number, from_, to, subject, name_of_attached_file,
date_and_time, the net mail addresses, offset_into_text_file,
message_length, number, number_of_message_this_replies_to, from_hash,
to_hash and bit_fields (the bits set). from_number: only messages numbered
that or higher; to: only those to that name (by its name hash, as whoever
posted filled in ToHash). zeb.NotFoundError for a conference beyond
MCONF.DAT; a conference without a header file has no messages.)doc")
      .def("waiting", &Waiting, py::arg("key"), py::arg("timeout") = 60,
           R"doc(A user's waiting messages and reading positions by conference, as 'zeb
waiting --json' gives them: a zeb.Document with record_number, name and
conferences, each with conference, name, waiting_message_counter,
last_message_read and last_waiting_message_read (None for a record that a
short USERS.SPM lacks). The user as user() finds it.)doc");
}

}  // namespace zebpy
