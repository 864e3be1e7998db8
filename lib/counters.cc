// The waiting-message counters in MWORK\USERS.SPM and the posted-message
// count in MWORK\USERS.DAT, kept in step when messages are posted or removed.
//
// Every update is a read-modify-write of one record that other nodes update
// too, so each holds its record's lock from the read to the write; without
// that, two nodes posting at once would each write back their own +1 and one
// message would go uncounted.
#include <climits>

#include "range_locks.h"
#include "zebapi.h"

namespace {

constexpr int32_t kCounterMax = 32767;

// A record that another node holds is waited for as record transfers wait:
// tried again after every 60 refusals, for as long as it takes (or until
// ZebWaitLimit ends the wait, and the update is not made). The hold never
// reopens the file (which would drop held locks), and leaves alone a lock
// the caller holds.
const zeb::detail::Wait kHoldWait = zeb::detail::Wait::UntilHad();

// Adds `delta` to the counter of USERS.SPM record `record` under its lock.
// The sum is formed in 32 bits and then bounded: to 32767 above (a 16-bit
// field would wrap negative), and to 0 below when `floor_at_zero`. Records
// beyond `records`, the file's length, do not exist and are skipped.
void AdjustCounter(int32_t record, int32_t records, int32_t delta, bool floor_at_zero) {
  if (record < 1 || record > records) return;
  DATAFILE<USERSSUPMESSAGES>& spm = ZebUsers_Spm.Users_Spm;
  const zeb::detail::RangeHold hold = zeb::detail::HoldRecord(spm, record, kHoldWait);
  if (!hold.ok() || !spm.Read(record)) return;
  int32_t sum = static_cast<int32_t>(spm.Data.WaitingMessageCounter) + delta;
  if (floor_at_zero && sum < 0) sum = 0;
  if (sum > kCounterMax) sum = kCounterMax;
  spm.Data.WaitingMessageCounter = static_cast<int16_t>(sum);
  ZeroBits(spm.Data.BitFields, 2, sizeof spm.Data.BitFields);
  // The counter operations report nothing: a failed write leaves the
  // record as it was.
  static_cast<void>(spm.Write(record));
}

void CountPostedMessage(uint16_t user) {
  if (user == 0 || user > ZebUsers_Dat.Length()) return;
  const zeb::detail::RangeHold hold = zeb::detail::HoldRecord(ZebUsers_Dat.Users_Dat, user, kHoldWait);
  if (!hold.ok() || !ZebUsers_Dat.Read(user)) return;
  const int32_t posted = ZebUsers_Dat.NumberOfMessagesPosted();
  if (posted < INT32_MAX) ZebUsers_Dat.NumberOfMessagesPosted(posted + 1);
  static_cast<void>(ZebUsers_Dat.Write(user));
}

}  // namespace

void ZebUpdateFromAndTo(const char* from, const char* to, int16_t conference) {
  const uint16_t sender = ZebSearchIndices(from);
  if (sender != 0xFFFF) CountPostedMessage(sender);
  const uint16_t recipient = ZebSearchIndices(to);
  if (recipient == 0xFFFF) return;
  AdjustCounter(USERS_SPM::RecordNumber(recipient, conference), ZebUsers_Spm.Users_Spm.Length(), 1, false);
}

void ZebAdjustWaitingMessages(const char* name, int16_t conference, int16_t adjustment) {
  const uint16_t user = ZebSearchIndices(name);
  if (user == 0xFFFF) return;
  AdjustCounter(USERS_SPM::RecordNumber(user, conference), ZebUsers_Spm.Users_Spm.Length(), adjustment, true);
}

void ZebAdjustAllWaitingMessages(int16_t conference, int16_t adjustment) {
  if (conference < 1 || conference > ZebNumberOfMessageAreas) return;
  // Past user 65536, u - 1 no longer fits 16 bits and would name the records
  // of earlier users a second time.
  int32_t users = ZebUsers_Dat.Length();
  if (users > 65536) users = 65536;
  const int32_t records = ZebUsers_Spm.Users_Spm.Length();
  for (int32_t user = 1; user <= users; ++user) {
    const int32_t record = USERS_SPM::RecordNumber(static_cast<uint16_t>(user), conference);
    if (record > records && ZebNumberOfMessageAreas > 0) break;  // so are all later users'
    AdjustCounter(record, records, adjustment, true);
  }
}
