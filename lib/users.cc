// The board's users as a whole: finding one by name with the record checked
// against the index entry that led to it, adding one so that no two
// programs give one name to two users, and giving USERS.SPM the records of
// every user.
//
// An index entry is only a pointer: USERS.DAT cut short, a record renamed
// by a program that did not tell the index, or an entry that a DOS program
// wrote over ours leaves an entry that names a record which is gone or
// holds someone else. Whoever acts on a user found by name must look at the
// record first.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "lock_layout.h"
#include "range_locks.h"
#include "zebapi.h"

namespace {

using zeb::detail::FieldText;
using zeb::detail::kMaxUsers;
using zeb::platform::Error;

constexpr std::size_t kNameWidth = sizeof(USERSDATA::Name);

const char* IndexName(int which) { return which == 0 ? "USERS.IDX" : "ALIAS.IDX"; }
const char* const kWhat[2] = {"name", "alias"};

// The index entry found for `name` in index `which`, checked against the
// record it names: kZebUserFound, kZebUserAbsent, kZebUserStale or
// kZebUserUnreadable, with *found filled in for all but kZebUserAbsent.
int16_t LookUpIn(int which, const char* name, USERS_DAT& users, ZebUserLookup* found) {
  USERS_IDX& index = which == 0 ? ZebUsers_Idx : ZebAlias_Idx;
  const uint32_t given_up = zeb::detail::WaitsGivenUp();
  const int32_t slot = index.Search(name);
  // A search that ran out of its wait (ZebWaitLimit) found nothing, but
  // that says nothing of the name.
  if (slot == 0) return zeb::detail::WaitsGivenUp() != given_up ? kZebUserUnreadable : kZebUserAbsent;
  const int32_t record = index.Users_Idx.Data.RecordNumber & 0xFFFF;
  found->User = static_cast<uint16_t>(record);
  found->Which = static_cast<int16_t>(which);
  found->Slot = slot;
  found->Users = users.Length();
  if (record < 1 || record > found->Users) return kZebUserStale;
  if (!users.Read(static_cast<uint16_t>(record))) return kZebUserUnreadable;
  const char* field = which == 0 ? users.Name() : users.Alias();
  return zeb::detail::SameIndexName(field, kNameWidth, name) ? kZebUserFound : kZebUserStale;
}

}  // namespace

namespace zeb::detail {

BothIndexGates::BothIndexGates() {
  USERS_IDX* indexes[2] = {&ZebUsers_Idx, &ZebAlias_Idx};
  for (int t = 0; t < 2; ++t) {
    DATAFILE<USERSINDEX>& file = indexes[t]->Users_Idx;
    if (!HoldIndexRange(file, layout::kIndexGateOffset, layout::kIndexGateLength)) return;
    held_[t] = file.File;
    files_[t] = &file;
  }
  ok_ = true;
}

BothIndexGates::~BothIndexGates() {
  for (int t = 1; t >= 0; --t) {
    if (held_[t] != nullptr && files_[t]->OpenCloseFlag != 0 && files_[t]->File == held_[t]) {
      DropHeldRange(held_[t], layout::kIndexGateOffset, layout::kIndexGateLength, StuckLock::kReopen);
    }
  }
}

namespace {

// Users from..from+count-1 in one transfer into `block`, under `stream`'s
// lock of them taken by the caller (or held already); the whole records
// read, each given to `take`; false when the read failed or came short.
bool ReadBlock(std::FILE* stream, int32_t from, int32_t count, std::vector<USERSDATA>& block,
               const std::function<void(int32_t, const USERSDATA&)>& take, int32_t* failed_user) {
  const auto offset = static_cast<uint32_t>(from - 1) * static_cast<uint32_t>(sizeof(USERSDATA));
  const auto length = static_cast<uint32_t>(count) * static_cast<uint32_t>(sizeof(USERSDATA));
  std::size_t done = 0;
  const bool read = platform::Current().ReadAt(stream, offset, block.data(), length, &done) == platform::Error::kNone;
  // A block cut short by the end of the file: its whole records count.
  const auto whole = static_cast<int32_t>(done / sizeof(USERSDATA));
  for (int32_t i = 0; i < whole; ++i) take(from + i, block[static_cast<std::size_t>(i)]);
  *failed_user = from + whole;
  return read && whole == count;
}

}  // namespace

bool ReadUsers(int32_t first, int32_t last, const std::function<void(int32_t, const USERSDATA&)>& take,
               int32_t* failed_user) {
  DATAFILE<USERSDATA>& file = ZebUsers_Dat.Users_Dat;
  std::vector<USERSDATA> block(static_cast<std::size_t>(kUserBlock));
  const RecordSizeScope records(sizeof(USERSDATA));
  const auto size = static_cast<uint32_t>(sizeof(USERSDATA));
  for (int32_t from = first; from <= last; from += kUserBlock) {
    const int32_t count = last - from + 1 < kUserBlock ? last - from + 1 : kUserBlock;
    *failed_user = from;
    uint32_t offset = 0;
    uint32_t last_offset = 0;
    if (file.OpenCloseFlag == 0 || file.File == nullptr || !layout::RecordOffset(from, size, &offset) ||
        !layout::RecordOffset(from + count - 1, size, &last_offset)) {
      return false;
    }
    std::FILE* const stream = file.File;
    const uint32_t length = static_cast<uint32_t>(count) * size;
    switch (TryHoldRange(stream, offset, length, 1)) {
      case LockOutcome::kNotNeeded:
        if (!ReadBlock(stream, from, count, block, take, failed_user)) return false;
        continue;
      case LockOutcome::kLocked: {
        const bool read = ReadBlock(stream, from, count, block, take, failed_user);
        DropHeldRange(stream, offset, length, StuckLock::kReopen);
        if (!read) return false;
        continue;
      }
      case LockOutcome::kFailed:
        return false;
      case LockOutcome::kRefused:
        break;
    }
    // Another program holds a record of the block (a node updating a
    // user): each record on its own then, each waited for as a record
    // transfer waits and named to ZebLastWait, so that the users before it
    // are taken meanwhile.
    for (int32_t n = from; n < from + count; ++n) {
      std::FILE* const one = file.File;
      const uint32_t at = static_cast<uint32_t>(n - 1) * size;
      if (file.OpenCloseFlag == 0 || one == nullptr) return false;
      const bool held_before = IsHeld(one, at, size);
      const RecordSizeScope records(size);
      if (!held_before && !HoldRange(one, at, size, Wait::UntilHad())) return false;
      const bool read = ReadBlock(one, n, 1, block, take, failed_user);
      if (!held_before) DropHeldRange(one, at, size, StuckLock::kReopen);
      if (!read) return false;
    }
  }
  return true;
}

}  // namespace zeb::detail

int16_t ZebLookUpUser(const char* name, USERS_DAT* users, ZebUserLookup* found) {
  ZebUserLookup ignored;
  ZebUserLookup& result = found != nullptr ? *found : ignored;
  result = ZebUserLookup{};
  USERS_DAT& file = users != nullptr ? *users : ZebUsers_Dat;
  if (name == nullptr || name[0] == '\0') return kZebUserAbsent;
  if (file.Users_Dat.OpenCloseFlag == 0) return kZebUserUnreadable;
  // As ZebSearchIndices: names first, then aliases. An entry that does not
  // hold is not passed over for the other index: the user it was meant for
  // may well be the one a stale entry hides, and the index wants rebuilding.
  for (int which = 0; which < 2; ++which) {
    const int16_t outcome = LookUpIn(which, name, file, &result);
    if (outcome != kZebUserAbsent) return outcome;
  }
  return kZebUserAbsent;
}

int32_t ZebReadUsers(int32_t first, int32_t count, USERSDATA* records) {
  if (first < 1 || count < 1 || records == nullptr || ZebUsers_Dat.Users_Dat.OpenCloseFlag == 0) return 0;
  const int64_t last = int64_t{first} + count - 1;
  if (last > INT32_MAX) return 0;
  int32_t read = 0;
  int32_t failed = 0;
  zeb::detail::ReadUsers(
      first, static_cast<int32_t>(last),
      [&](int32_t n, const USERSDATA& record) {
        records[n - first] = record;
        ++read;
      },
      &failed);
  return read;
}

int16_t ZebAddUser(const USERSDATA* record, ZebAddUserReport* report) {
  ZebAddUserReport ignored;
  ZebAddUserReport& r = report != nullptr ? *report : ignored;
  r = ZebAddUserReport{};
  const auto say = [&r](const std::string& text) { zeb::detail::SetMessage(r.Message, sizeof r.Message, text); };
  if (record == nullptr) {
    say("no user record given");
    return kZebAddBadName;
  }
  const std::size_t lengths[2] = {strnlen(record->Name, kNameWidth), strnlen(record->Alias, kNameWidth)};
  if (lengths[0] == 0) {
    say("the name is empty");
    return kZebAddBadName;
  }
  for (int t = 0; t < 2; ++t) {
    if (lengths[t] >= kNameWidth) {
      say(std::string("the ") + kWhat[t] + " is longer than 60 characters");
      return kZebAddBadName;
    }
  }
  USERS_DAT& users = ZebUsers_Dat;
  DATAFILE<USERSDATA>& file = users.Users_Dat;
  if (file.OpenCloseFlag == 0 || ZebUsers_Idx.Users_Idx.OpenCloseFlag == 0 ||
      ZebAlias_Idx.Users_Idx.OpenCloseFlag == 0) {
    say("USERS.DAT and the indexes are not open (ZebInitialize first)");
    return kZebAddFailed;
  }
  const std::string texts[2] = {FieldText(record->Name, kNameWidth), FieldText(record->Alias, kNameWidth)};

  // From the check to the last index entry no other Insert, Replace, add or
  // rebuild of this library can come between: two programs adding one name
  // at once give one user.
  ZebLastWait = ZebWait();
  const zeb::detail::BothIndexGates gates;
  if (!gates.ok()) {
    say("cannot take the index gates of USERS.IDX and ALIAS.IDX");
    return kZebAddLocked;
  }
  for (int t = 0; t < 2; ++t) {
    if (texts[t].empty()) continue;
    const int16_t outcome = ZebLookUpUser(texts[t].c_str(), &users, &r.Found);
    if (outcome == kZebUserAbsent) continue;
    r.Conflict = static_cast<int16_t>(t);
    const std::string owner = std::string(kWhat[r.Found.Which]) + " of user " + std::to_string(r.Found.User);
    if (outcome == kZebUserFound) {
      say(std::string("the ") + kWhat[t] + " is already the " + owner);
      return kZebAddTaken;
    }
    if (outcome == kZebUserStale) {
      say(std::string("the ") + kWhat[t] + " has an entry in " + IndexName(r.Found.Which) + " (slot " +
          std::to_string(r.Found.Slot) + ") for user " + std::to_string(r.Found.User) +
          (r.Found.User < 1 || r.Found.User > r.Found.Users
               ? std::string(", who does not exist")
               : ", whose " + std::string(kWhat[r.Found.Which]) + " is another") +
          ": the index is stale; rebuild it first");
      return kZebAddStale;
    }
    say("cannot read user " + std::to_string(r.Found.User) + " of USERS.DAT");
    return ZebLastWait.GaveUp != 0 ? kZebAddLocked : kZebAddFailed;
  }

  // Two programs that append at once must not take the same record: hold
  // the first record past the end, and take it only if it still is that.
  // (The board's DOS programs take no such lock.)
  int32_t n = 0;
  for (;;) {
    const int32_t records = zeb::detail::MeasuredRecords(file);
    if (records < 0) {
      say("cannot measure USERS.DAT");
      return kZebAddFailed;
    }
    n = records + 1;
    if (n > kMaxUsers) {
      say("USERS.DAT holds the most users a board can have (65534)");
      return kZebAddFull;
    }
    if (!file.LockRecord(n)) {
      say("cannot lock record " + std::to_string(n) + " of USERS.DAT, the first past its end");
      return kZebAddLocked;
    }
    if (zeb::detail::MeasuredRecords(file) + 1 == n) break;
    file.UnlockRecord(n);
  }
  const auto added = static_cast<uint16_t>(n);
  file.Data = *record;
  const bool written = users.Write(added);
  file.UnlockRecord(n);
  if (!written) {
    say("cannot write user record " + std::to_string(n) + " of USERS.DAT");
    return kZebAddFailed;
  }
  r.User = added;

  // The user's block of USERS.SPM, one zero record per conference
  // (USERS_SPM::RecordNumber). Records left there by a user who was cut from
  // USERS.DAT belong to the new one now, and start at zero.
  for (int16_t k = 1; k <= ZebNumberOfMessageAreas; ++k) {
    ZebUsers_Spm.ClearIt();
    if (!ZebUsers_Spm.Write(added, k)) {
      say("user " + std::to_string(n) + " was added, but its USERS.SPM records could not be written");
      return kZebAddFailed;
    }
  }
  USERS_IDX* indexes[2] = {&ZebUsers_Idx, &ZebAlias_Idx};
  for (int t = 0; t < 2; ++t) {
    if (texts[t].empty()) continue;
    if (indexes[t]->Insert(texts[t].c_str(), n) == 0) {
      say("user " + std::to_string(n) + " was added, but " + IndexName(t) + " took no entry");
      return kZebAddFailed;
    }
  }
  // The record as written (its spare bits cleared) stays in the buffer; a
  // read back that fails leaves the record given there, and the user is
  // added all the same.
  static_cast<void>(ZebUsers_Dat.Read(added));
  return kZebAddDone;
}

int32_t ZebExtendUsersSpm() {
  DATAFILE<USERSSUPMESSAGES>& spm = ZebUsers_Spm.Users_Spm;
  if (spm.OpenCloseFlag == 0 || ZebUsers_Dat.Users_Dat.OpenCloseFlag == 0) return -1;
  int32_t users = ZebUsers_Dat.Length();
  if (users > 65536) users = 65536;  // u - 1 is taken in 16 bits
  const int64_t wanted = int64_t{users} * (ZebNumberOfMessageAreas > 0 ? ZebNumberOfMessageAreas : 0);
  const int64_t wanted_bytes = wanted * static_cast<int64_t>(sizeof(USERSSUPMESSAGES));
  if (wanted_bytes > INT32_MAX) return -1;
  const int32_t had = spm.Length();
  if (had >= wanted) return 0;
  // Every record from the first one that is not whole, under one lock: the
  // counters hold their records' locks from read to write, so none of them
  // can be in the middle of an update there, and none writes past the end.
  const auto from = static_cast<uint32_t>(had) * static_cast<uint32_t>(sizeof(USERSSUPMESSAGES));
  const auto to = static_cast<uint32_t>(wanted_bytes);
  if (!zeb::detail::HoldRange(spm.File, from, to - from, zeb::detail::Wait::Minute())) return -1;
  zeb::platform::Platform& os = zeb::platform::Current();
  // Measured again under the lock: a program that added users meanwhile may
  // have written records here. Only bytes past the end are written, so the
  // bytes of a cut-off last record stay, completed with zeros.
  const int32_t bytes = ZebFileLength(spm.File);
  bool ok = bytes >= 0;
  if (ok && static_cast<uint32_t>(bytes) < to) {
    const std::vector<unsigned char> zeros(to - static_cast<uint32_t>(bytes), 0);
    std::size_t done = 0;
    ok = os.WriteAt(spm.File, static_cast<uint32_t>(bytes), zeros.data(), zeros.size(), &done) == Error::kNone &&
         done == zeros.size();
    if (!ok && done > 0) os.Truncate(spm.File, static_cast<uint32_t>(bytes));
  }
  zeb::detail::DropHeldRange(spm.File, from, to - from, zeb::detail::StuckLock::kReopen);
  return ok ? static_cast<int32_t>(wanted - had) : -1;
}
