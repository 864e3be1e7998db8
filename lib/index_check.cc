// ZebCheckIndexes: both name tables against USERS.DAT, each read whole and
// searched in memory.
//
// Looked at slot by slot and user by user on disk, a check of 60,000 users
// made close to a million locked reads: every slot of both tables, and
// every probe of every user's search. Read whole, a table is one transfer
// of 4,258,865 bytes under one lock of its slots (the lock the rebuild
// writes under), and every search a walk through memory, so the check is
// linear in the users.
//
// Nothing of this library changes the tables between the reads of one look
// and the next: only Insert, Replace, ZebAddUser and the rebuild do, each
// under the index gates. Without the gates a look can still see an add
// half made (the record appended, its entry not yet in; or the entry in a
// table read after USERS.DAT): so a look that finds anything is made again
// under both gates, and only that one is reported.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "range_locks.h"
#include "lock_layout.h"
#include "zebapi.h"

namespace {

using zeb::platform::Error;

constexpr int32_t kSlots = kZebIndexSlots;
constexpr std::size_t kNameWidth = sizeof(USERSINDEX::Name);
constexpr uint32_t kTableBytes = zeb::layout::kIndexTableBytes;

// Lock calls of one attempt at a whole table, as the rebuild makes them.
constexpr int kLockBurst = 256;

// A field's text: up to its NUL, or all of its bytes.
std::string Field(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

void CopyField(char (&to)[62], const std::string& text) {
  const std::size_t length = text.size() < sizeof to - 1 ? text.size() : sizeof to - 1;
  std::memcpy(to, text.data(), length);
  std::memset(to + length, 0, sizeof to - length);
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ZebSameAscii(a.data(), b.data(), a.size()) != 0;
}

class Look {
 public:
  explicit Look(ZebIndexCheck* check) : check_(check) {}

  std::vector<ZebIndexProblem>& problems() { return problems_; }
  int32_t users() const { return static_cast<int32_t>(names_[0].size()); }
  int32_t records() const { return records_; }
  int32_t spm_bytes() const { return spm_bytes_; }

  // Whether USERS.SPM holds one record per user and conference (a file
  // that is not open, on a board only read, is the caller's to report).
  bool SpmAsLong() const {
    if (spm_bytes_ < 0) return true;
    const int64_t wanted = int64_t{records_} * (ZebNumberOfMessageAreas > 0 ? ZebNumberOfMessageAreas : 0) *
                           static_cast<int64_t>(sizeof(USERSSUPMESSAGES));
    return spm_bytes_ == wanted;
  }

  // One whole look: false, with the check's Message set, when it could not
  // be made.
  bool Make() {
    problems_.clear();
    if (!ReadNames()) return false;
    for (int t = 0; t < 2; ++t) {
      if (!CheckTable(t)) return false;
    }
    return true;
  }

 private:
  bool Fail(const std::string& message) {
    zeb::detail::SetMessage(check_->Message, sizeof check_->Message, message);
    return false;
  }

  bool ReadNames() {
    // A file that is not open (a board opened only to be read, whose file
    // is missing) holds nothing.
    DATAFILE<USERSDATA>& file = ZebUsers_Dat.Users_Dat;
    int32_t count = file.Length();
    if (count < 0) count = 0;
    records_ = count;
    // ZebAddUser writes the user's records of USERS.SPM after the user's
    // record: measured after USERS.DAT, a short file here is an add half
    // made, or a file really short.
    DATAFILE<USERSSUPMESSAGES>& spm = ZebUsers_Spm.Users_Spm;
    spm_bytes_ = spm.OpenCloseFlag != 0 && spm.File != nullptr ? ZebFileLength(spm.File) : -1;
    if (count > zeb::detail::kMaxUsers) count = zeb::detail::kMaxUsers;
    for (auto& names : names_) {
      names.clear();
      names.reserve(static_cast<std::size_t>(count));
    }
    int32_t failed = 0;
    const bool read = zeb::detail::ReadUsers(
        1, count,
        [this](int32_t, const USERSDATA& record) {
          names_[0].push_back(Field(record.Name, sizeof record.Name));
          names_[1].push_back(Field(record.Alias, sizeof record.Alias));
        },
        &failed);
    if (!read) return Fail("cannot read user " + std::to_string(failed) + " of " + file.FileName);
    return true;
  }

  // The table of index t, whole, into table_: false on a failure.
  bool ReadTable(int t, int32_t* slots) {
    DATAFILE<USERSINDEX>& file = (t == 0 ? ZebUsers_Idx : ZebAlias_Idx).Users_Idx;
    const std::string name = file.FileName;
    table_.assign(static_cast<std::size_t>(kSlots), USERSINDEX{});
    if (file.OpenCloseFlag == 0 || file.File == nullptr) {
      *slots = 0;  // missing: no slots at all
      return true;
    }
    std::FILE* const stream = file.File;
    // Every slot at once (a search holds a slot for microseconds, so each
    // attempt is a burst that meets the moment between two of them); the
    // length is measured under the lock, so that it is the length read.
    const bool held_before = zeb::detail::IsHeld(stream, 0, kTableBytes);
    if (!held_before && !zeb::detail::HoldRange(stream, 0, kTableBytes, zeb::detail::Wait::Bursts(kLockBurst))) {
      return Fail("cannot lock all slots of " + name);
    }
    *slots = file.Length();
    std::size_t done = 0;
    const Error error = zeb::platform::Current().ReadAt(stream, 0, table_.data(), kTableBytes, &done);
    if (!held_before) zeb::detail::DropHeldRange(stream, 0, kTableBytes, zeb::detail::StuckLock::kReopen);
    if (error != Error::kNone) {
      errno = zeb::platform::ErrnoFor(error);  // the reason, for the caller's message
      return Fail("cannot read " + name);
    }
    if (*slots < 0) *slots = 0;
    const auto whole = static_cast<int32_t>(done / sizeof(USERSINDEX));
    if (whole < *slots && whole < kSlots) *slots = whole;  // shortened meanwhile: what was read
    return true;
  }

  bool CheckTable(int t) {
    int32_t slots = 0;
    if (!ReadTable(t, &slots)) return false;
    if (slots != kSlots) {
      ZebIndexProblem p{};
      p.Which = static_cast<int16_t>(t);
      p.Kind = kZebIndexWrongSize;
      p.Slots = slots;
      problems_.push_back(p);
    }
    const std::vector<std::string>& names = names_[t];
    const auto users = static_cast<int32_t>(names.size());
    const int32_t last = slots < kSlots ? slots : kSlots;

    // Every entry names an existing user who has that name.
    for (int32_t s = 1; s <= last; ++s) {
      const USERSINDEX& entry = table_[static_cast<std::size_t>(s - 1)];
      if (entry.Name[0] == '\0') continue;
      const std::string text = Field(entry.Name, kNameWidth);
      const int32_t r = entry.RecordNumber;
      if (r >= 1 && r <= users && SameName(text, names[static_cast<std::size_t>(r - 1)])) continue;
      ZebIndexProblem p{};
      p.Which = static_cast<int16_t>(t);
      p.Slot = s;
      p.Record = r;
      CopyField(p.Entry, text);
      if (r < 1 || r > users) {
        p.Kind = kZebIndexNoSuchUser;
      } else {
        p.Kind = kZebIndexWrongUser;
        CopyField(p.Actual, names[static_cast<std::size_t>(r - 1)]);
      }
      problems_.push_back(p);
    }

    // Every user is found under that name, and as that user.
    for (int32_t u = 1; u <= users; ++u) {
      const std::string& name = names[static_cast<std::size_t>(u - 1)];
      if (name.empty()) continue;
      ZebIndexProblem p{};
      p.Which = static_cast<int16_t>(t);
      p.User = u;
      CopyField(p.Entry, name);
      const int32_t slot = zeb::detail::SearchTable(table_.data(), last, name.c_str());
      if (slot == 0) {
        p.Kind = kZebIndexMissing;
        problems_.push_back(p);
        continue;
      }
      const int32_t found = table_[static_cast<std::size_t>(slot - 1)].RecordNumber & 0xFFFF;
      if (found == u) continue;
      const bool duplicate = found >= 1 && found <= users && SameName(names[static_cast<std::size_t>(found - 1)], name);
      p.Kind = duplicate ? kZebIndexDuplicate : kZebIndexFoundAsOther;
      p.Slot = slot;
      p.Record = found;
      problems_.push_back(p);
    }
    return true;
  }

  ZebIndexCheck* check_;
  int32_t records_ = 0;
  int32_t spm_bytes_ = -1;
  std::vector<std::string> names_[2];
  std::vector<USERSINDEX> table_;
  std::vector<ZebIndexProblem> problems_;
};

}  // namespace

bool ZebCheckIndexes(ZebIndexCheck* check) {
  if (check == nullptr) return false;
  check->Users = 0;
  check->Problems = 0;
  check->Records = 0;
  check->SpmBytes = -1;
  check->Gated = 0;
  check->Message[0] = '\0';
  Look look(check);
  if (!look.Make()) return false;
  // Once more with every writer of this library kept out (a missing table,
  // which a board opened only to be read leaves closed, has no gate; no
  // writer of this library is at work in it either).
  if ((!look.problems().empty() || !look.SpmAsLong()) && ZebUsers_Idx.Users_Idx.OpenCloseFlag != 0 &&
      ZebAlias_Idx.Users_Idx.OpenCloseFlag != 0) {
    const zeb::detail::BothIndexGates gates;
    if (!gates.ok()) {
      zeb::detail::SetMessage(check->Message, sizeof check->Message,
                              "cannot take the index gates of USERS.IDX and ALIAS.IDX");
      return false;
    }
    check->Gated = 1;
    if (!look.Make()) return false;
  }
  check->Users = look.users();
  check->Records = look.records();
  check->SpmBytes = look.spm_bytes();
  for (const ZebIndexProblem& p : look.problems()) {
    ++check->Problems;
    if (check->Problem != nullptr) check->Problem(check->Context, &p);
  }
  return true;
}
