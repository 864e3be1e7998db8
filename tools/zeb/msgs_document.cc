// The msgs document: a conference's message headers (documents.h).
#include <cstdio>

#include "codepage.h"
#include "documents.h"
#include "values.h"

namespace zebcli {

// Turns the raw texts into a checked query without touching the board. A null `to` or `from` means
// that it was not given; the conference is required. The first bad value throws kBadValue.
MsgsQuery MsgsQueryOf(const std::string& conference, const std::string* to, const std::string* from) {
  MsgsQuery query;
  int64_t number = 0;
  if (!ParseInteger(conference, 1, 32767, &number)) {
    throw Failure(kBadValue, "'" + conference + "' is not a conference number (1 to 32767)");
  }
  // The range checked above makes this cast lossless.
  query.conference = static_cast<int16_t>(number);
  if (from != nullptr) {
    if (!ParseInteger(*from, INT32_MIN, INT32_MAX, &number)) {
      throw Failure(kBadValue, "--from must be a message number, not '" + *from + "'");
    }
    query.from = static_cast<int32_t>(number);
  }
  if (to != nullptr) {
    if (!ToBoardText(*to, &query.to)) {
      throw Failure(kBadValue, "--to '" + *to + "' is not in the board's character set");
    }
    // The limit applies to the converted text, which is what gets searched for, and not to the
    // bytes of the argument.
    if (query.to.size() > 60) throw Failure(kBadValue, "--to: names have at most 60 characters");
    // A flag of its own, so that ReadMsgs need not take an empty text to mean that no name was
    // given.
    query.to_given = true;
  }
  return query;
}

// Works through the library's global file objects, so the file opened here is shared state and not
// private to the call.
MsgsFacts ReadMsgs(const BoardInfo& board, const MsgsQuery& query) {
  // MsgsQueryOf checks only the number's general range; whether this board has the conference is
  // known only here.
  if (query.conference > ZebNumberOfMessageAreas) {
    throw Failure(kNotFound, "no conference " + std::to_string(query.conference) + ": MCONF.DAT holds " +
                                 Counted(ZebNumberOfMessageAreas, "conference"));
  }
  MsgsFacts facts;
  facts.conference = query.conference;
  ZebMconf_Dat.Open();
  // A failed read is no error: have_name stays false, MsgsJson writes an empty name, and the
  // messages are still listed.
  facts.have_name = ZebMconf_Dat.Read(query.conference);
  ZebMconf_Dat.Close();
  if (facts.have_name) facts.name = FieldText(ZebMconf_Dat.Name(), sizeof(MCONFDATA::Name));

  char header_name[32];
  // Conference 7 gives MWORK\M0007.HDR. 32767 takes five digits, 16 characters in all, well within
  // the buffer.
  std::snprintf(header_name, sizeof header_name, "MWORK\\M%04d.HDR", query.conference);
  // Without a header file the conference simply has no messages: the result keeps its name and an
  // empty list.
  if (ZebFileExist(JoinBoardPath(board.node1_dir, header_name).c_str()) == 0) return facts;
  MNNNN_HDR& headers = ZebMnnnn_Hdr;
  headers.Open(query.conference);
  const ClosedAtEnd closed(headers);
  const int32_t hash = query.to_given ? ZebHashIt(query.to.c_str()) : 0;
  // 64 bits wide, so that the step past message number 2147483647 gives 2147483648 and ends the
  // loop where a 32-bit value would overflow.
  int64_t number = query.from;
  while (number <= INT32_MAX) {
    const auto key = static_cast<int32_t>(number);
    const int16_t record = query.to_given ? headers.GetYourNext(hash, key) : headers.GetNext(key);
    if (record < 0) break;
    facts.messages.emplace_back(record, headers.Mnnnn_Hdr.Data);
    // The next search starts above the number found, so that it ends even
    // in a file whose records are out of order.
    number = static_cast<int64_t>(headers.Number()) + 1;
  }
  return facts;
}

namespace {

// A field of the packed record by value: a reference to it (as a JSON
// value's constructor would take) could be misaligned.
template <typename T>
T Value(T field) {
  return field;
}

}  // namespace

Json HeaderJson(int16_t record, const MHDRDATA& d) {
  Json bits = Json::array();
  // Lists the numbers of the set bits, lowest first: with only bits 0 and 5 set the value is [0,
  // 5], and with none set it is an empty array.
  for (int16_t bit = 0; bit < 80; ++bit) {
    if (GetBit(d.BitFields, bit) != 0) bits.push_back(bit);
  }
  return {
      {"RecordNumber", record},
      {"From", BoardText(d.From, sizeof d.From, false)},
      {"To", BoardText(d.To, sizeof d.To, false)},
      {"Subject", BoardText(d.Subject, sizeof d.Subject, false)},
      {"NameOfAttachedFile", BoardText(d.NameOfAttachedFile, sizeof d.NameOfAttachedFile, false)},
      {"DateAndTime", BoardText(d.DateAndTime, sizeof d.DateAndTime, false)},
      {"NetMailFromZone", Value(d.NetMailFromZone)},
      {"NetMailFromNet", Value(d.NetMailFromNet)},
      {"NetMailFromNode", Value(d.NetMailFromNode)},
      {"NetMailFromPoint", Value(d.NetMailFromPoint)},
      {"NetMailToZone", Value(d.NetMailToZone)},
      {"NetMailToNet", Value(d.NetMailToNet)},
      {"NetMailToNode", Value(d.NetMailToNode)},
      {"NetMailToPoint", Value(d.NetMailToPoint)},
      {"OffsetIntoTextFile", Value(d.OffsetIntoTextFile)},
      {"MessageLength", Value(d.MessageLength)},
      {"Number", Value(d.Number)},
      {"NumberOfMessageThisRepliesTo", Value(d.NumberOfMessageThisRepliesTo)},
      {"FromHash", Value(d.FromHash)},
      {"ToHash", Value(d.ToHash)},
      {"BitFields", std::move(bits)},
  };
}

// Conference, Name and messages are present even when there is no name or message to show.
Json MsgsJson(const MsgsFacts& msgs) {
  Json document = {{"Conference", msgs.conference},
                   {"Name", msgs.have_name ? BoardText(msgs.name, false) : std::string()},
                   {"messages", Json::array()}};
  for (const auto& [record, header] : msgs.messages) document["messages"].push_back(HeaderJson(record, header));
  return document;
}

// The query must already have been checked, as MsgsQueryOf does.
Json MsgsDocument(const BoardInfo& board, const MsgsQuery& query) { return MsgsJson(ReadMsgs(board, query)); }

}  // namespace zebcli
