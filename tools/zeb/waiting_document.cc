// The waiting document: a user's records of USERS.SPM (documents.h).
#include "codepage.h"
#include "documents.h"

namespace zebcli {

// Gathers a user's waiting-message facts, one entry per message conference, and turns them into
// JSON in a separate step. The name comes from the shared ZebUsers_Dat buffer, so the user's
// record must already be loaded there.
WaitingFacts ReadWaiting(uint16_t user) {
  WaitingFacts facts;
  facts.user = user;
  facts.name = FieldText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name));
  ZebMconf_Dat.Open();
  const ClosedAtEnd closed(ZebMconf_Dat);
  for (int32_t conf = 1; conf <= ZebNumberOfMessageAreas; ++conf) {
    WaitingConference c;
    c.conference = static_cast<int16_t>(conf);
    // When this read fails, the name stays as constructed instead of repeating the previous
    // conference's.
    if (ZebMconf_Dat.Read(c.conference)) c.name = FieldText(ZebMconf_Dat.Name(), sizeof(MCONFDATA::Name));
    c.present = ZebUsers_Spm.Read(user, c.conference);
    const USERSSUPMESSAGES& m = ZebUsers_Spm.Users_Spm.Data;
    // Copied even when the record was not read; `present` then tells WaitingJson to show nulls
    // instead.
    c.waiting = m.WaitingMessageCounter;
    c.last_read = m.LastMessageRead;
    c.last_waiting_read = m.LastWaitingMessageRead;
    facts.conferences.push_back(std::move(c));
  }
  return facts;
}

Json WaitingJson(const WaitingFacts& waiting) {
  Json document = {
      {"RecordNumber", waiting.user}, {"Name", BoardText(waiting.name, false)}, {"conferences", Json::array()}};
  for (const WaitingConference& c : waiting.conferences) {
    // A missing record shows as nulls, so that every entry has the same keys.
    const auto value = [&c](int64_t v) { return c.present ? Json(v) : Json(nullptr); };
    document["conferences"].push_back({{"Conference", c.conference},
                                       {"Name", BoardText(c.name, false)},
                                       {"WaitingMessageCounter", value(c.waiting)},
                                       {"LastMessageRead", value(c.last_read)},
                                       {"LastWaitingMessageRead", value(c.last_waiting_read)}});
  }
  return document;
}

// ResolveUser runs first and leaves the user's record in ZebUsers_Dat, where ReadWaiting takes the
// name from.
Json WaitingDocument(const std::string& key) { return WaitingJson(ReadWaiting(ResolveUser(key))); }

}  // namespace zebcli
