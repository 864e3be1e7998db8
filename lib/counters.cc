// The waiting-message counters in MWORK\USERS.SPM and the posted-message
// count in MWORK\USERS.DAT, kept in step when messages are posted or removed.
//
// Every update is a read-modify-write of one record that other nodes update
// too, so each holds its record's lock from the read to the write; without
// that, two nodes posting at once would each write back their own +1 and one
// message would go uncounted.
#include <climits>

#include "internal.h"
#include "zebapi.h"

namespace {

constexpr int32_t kCounterMax = 32767;

// Record n's lock, held from construction to destruction. Waits as record
// transfers wait: a record that another node holds is tried again after
// every 60 refusals, for as long as it takes (or until ZebWaitLimit ends the
// wait); ok() is false only then, when the lock can never be had or when the
// object is closed. It never reopens the file
// (which would drop held locks), and leaves alone a lock the caller holds.
template <typename T>
class RecordHold {
 public:
  RecordHold(DATAFILE<T>& file, int32_t n) : file_(file), n_(n) {
    if (file.OpenCloseFlag == 0 || n < 1) return;
    const uint32_t offset = static_cast<uint32_t>(n - 1) * sizeof(T);
    if (zeb::detail::IsHeld(file.File, offset, sizeof(T))) {
      ok_ = true;
      return;
    }
    // A program that bounds its waits gives up (ZebLastWait says on what).
    ok_ = mine_ = zeb::detail::HoldWaiting(file.File, offset, sizeof(T), sizeof(T));
  }
  ~RecordHold() {
    if (mine_) file_.UnlockRecord(n_);
  }
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;

  bool ok() const { return ok_; }

 private:
  DATAFILE<T>& file_;
  int32_t n_;
  bool ok_ = false;
  bool mine_ = false;
};

// Adds `delta` to the counter of USERS.SPM record `record` under its lock.
// The sum is formed in 32 bits and then bounded: to 32767 above (a 16-bit
// field would wrap negative), and to 0 below when `floor_at_zero`. Records
// beyond `records`, the file's length, do not exist and are skipped.
void AdjustCounter(int32_t record, int32_t records, int32_t delta, bool floor_at_zero) {
  if (record < 1 || record > records) return;
  DATAFILE<USERSSUPMESSAGES>& spm = ZebUsers_Spm.Users_Spm;
  const RecordHold<USERSSUPMESSAGES> hold(spm, record);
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
  const RecordHold<USERSDATA> hold(ZebUsers_Dat.Users_Dat, user);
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
