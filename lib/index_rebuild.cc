// The rebuild of both name indexes from USERS.DAT: new complete tables
// filled through USERS_IDX::Insert beside the old ones, then put in their
// place one after the other, while the old tables' gates keep this
// library's writers out.
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "lock_layout.h"
#include "zebapi.h"

namespace {

using zeb::platform::Error;

const char* const kTables[2] = {zeb::layout::kUsersIdx.name, zeb::layout::kAliasIdx.name};
const char* const kNewTables[2] = {zeb::layout::kUsersNew.name, zeb::layout::kAliasNew.name};

// The gate byte starts a record, so LockRecord of that record takes it.
constexpr int32_t kGateRecord = zeb::layout::kIndexGateRecord;

// 0xFFFF is the indexes' "not found", so no user beyond 65534 can be named.
constexpr int32_t kMaxIndexedUser = 65534;

std::string Field(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

class Rebuild {
 public:
  explicit Rebuild(ZebRebuildReport* report) : report_(report) {}

  bool Run() {
    // No Insert or Replace of this library may land in an old table from
    // here on, where the rebuild would lose it.
    for (int t = 0; t < 2; ++t) {
      if (!old_[t]->Users_Idx.LockRecord(kGateRecord)) {
        return Fail(std::string(old_[t]->Users_Idx.FileName) + " stays locked by another program");
      }
      gated_[t] = true;
    }
    if (!MakeEmptyTables() || !EnterUsers() || !PutInPlace()) return false;
    Finish();
    return true;
  }

 private:
  // New, complete, empty tables. A stale file of an earlier run is removed
  // first: the library opens files without truncating them.
  bool MakeEmptyTables() {
    for (int t = 0; t < 2; ++t) {
      const std::string path = zeb::detail::UnderNode1(kNewTables[t]);
      const Error removed = zeb::platform::Current().RemoveFile(path.c_str());
      if (removed != Error::kNone && removed != Error::kNotFound) {
        return Fail("cannot remove " + path + ": " + zeb::platform::ErrorText(removed));
      }
      fresh_[t].Users_Idx.Open(path.c_str());
      made_[t] = true;
      fresh_[t].Users_Idx.ClearIt();
      if (!fresh_[t].Users_Idx.Write(kZebIndexSlots)) return Fail("cannot write " + path);
    }
    return true;
  }

  bool EnterUsers() {
    int32_t count = ZebUsers_Dat.Length();
    if (count > kMaxIndexedUser) count = kMaxIndexedUser;
    if (count < 0) count = 0;
    int32_t* entries[2] = {&report_->Names, &report_->Aliases};
    for (int32_t n = 1; n <= count; ++n) {
      const auto user = static_cast<uint16_t>(n);
      if (!ZebUsers_Dat.Read(user)) return Fail("cannot read user " + std::to_string(n) + " of USERS.DAT");
      const std::string names[2] = {Field(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name)),
                                    Field(ZebUsers_Dat.Alias(), sizeof(USERSDATA::Alias))};
      for (int t = 0; t < 2; ++t) {
        if (names[t].empty()) continue;
        if (fresh_[t].Insert(names[t].c_str(), n) != 0) {
          ++*entries[t];
          continue;
        }
        ++report_->Refusals;
        if (report_->Refused != nullptr)
          report_->Refused(report_->Context, user, static_cast<int16_t>(t), names[t].c_str());
      }
      report_->Users = n;
      if (report_->Progress != nullptr) report_->Progress(report_->Context, n, count);
    }
    return true;
  }

  bool PutInPlace() {
    for (int t = 0; t < 2; ++t) fresh_[t].Close();
    for (int t = 0; t < 2; ++t) {
      const std::string from = zeb::detail::UnderNode1(kNewTables[t]);
      const std::string to = zeb::detail::UnderNode1(kTables[t]);
      zeb::platform::Platform& os = zeb::platform::Current();
      Error replaced = os.ReplaceFile(from.c_str(), to.c_str());
      if (replaced == Error::kBusy) {
        // The OS replaces no file that is open, and this program has the old
        // table open, its gate held through it. Letting go of it loses
        // nothing: while any other program has the table open the second
        // attempt fails all the same, so no Insert can land in a replaced
        // table.
        old_[t]->Close();
        gated_[t] = false;
        replaced = os.ReplaceFile(from.c_str(), to.c_str());
      }
      if (replaced != Error::kNone) {
        return Fail("cannot rename " + from + " to " + to + ": " + zeb::platform::ErrorText(replaced));
      }
      made_[t] = false;
    }
    return true;
  }

  // Lets go of the gates, which wakes programs that waited on them (they
  // still have the old tables open), and opens the tables in use again.
  void Finish() {
    for (int t = 0; t < 2; ++t) {
      if (gated_[t]) old_[t]->Users_Idx.UnlockRecord(kGateRecord);
      gated_[t] = false;
      old_[t]->Close();
      old_[t]->Open(static_cast<int16_t>(t));
    }
  }

  bool Fail(const std::string& message) {
    for (int t = 0; t < 2; ++t) {
      fresh_[t].Close();
      if (made_[t]) zeb::platform::Current().RemoveFile(zeb::detail::UnderNode1(kNewTables[t]).c_str());
      made_[t] = false;
    }
    Finish();
    std::snprintf(report_->Message, sizeof report_->Message, "%s", message.c_str());
    return false;
  }

  ZebRebuildReport* report_;
  USERS_IDX* old_[2] = {&ZebUsers_Idx, &ZebAlias_Idx};
  USERS_IDX fresh_[2];
  bool gated_[2] = {false, false};
  bool made_[2] = {false, false};
};

}  // namespace

bool ZebRebuildIndexes(ZebRebuildReport* report) {
  if (report == nullptr) return false;
  report->Users = 0;
  report->Names = 0;
  report->Aliases = 0;
  report->Refusals = 0;
  report->Message[0] = '\0';
  return Rebuild(report).Run();
}
