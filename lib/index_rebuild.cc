// The rebuild of both name indexes from USERS.DAT, written over the tables
// in place. Every node, the board's DOS programs included, keeps USERS.IDX
// and ALIAS.IDX open from its start-up and never opens them again, so a new
// file put in their place would be seen by no one; and Windows replaces no
// file that is open. So each new table is built whole in memory and then
// written into the file everyone has open, while a lock over all of its
// slots keeps every probe out (this library's, which lock slot by slot and
// couple their walks, and the DOS programs', which lock each slot they
// read): a search sees the old table or the new one. The index gates are
// held from the first read of USERS.DAT to the last write, so that no
// Insert or Replace of this library falls between.
//
// Before a table is written, its image goes to a side copy (MWORK\USERS.NEW,
// MWORK\ALIAS.NEW), which is removed once both tables are in place. A side
// copy that is still there tells 'zeb check' that a rebuild was cut off
// while a table may have been half written; a second rebuild writes the
// table whole again and removes it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "lock_layout.h"
#include "zebapi.h"

namespace {

using zeb::platform::Error;

const char* const kTables[2] = {zeb::layout::kUsersIdx.name, zeb::layout::kAliasIdx.name};
const char* const kSideCopies[2] = {zeb::layout::kUsersNew.name, zeb::layout::kAliasNew.name};

constexpr uint32_t kTableBytes = zeb::layout::kIndexTableBytes;

// Lock calls of one attempt at a whole table: a fraction of a millisecond
// on a local disk, and bounded, as the sharing gate's wait is.
constexpr int kLockBurst = 256;

class Rebuild {
 public:
  explicit Rebuild(ZebRebuildReport* report) : report_(report) {}
  ~Rebuild() { ReleaseAll(); }
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

  bool Run() {
    if (ZebUsers_Dat.Users_Dat.OpenCloseFlag == 0) return Fail("USERS.DAT is not open (ZebInitialize first)");
    for (int t = 0; t < 2; ++t) {
      if (old_[t]->Users_Idx.OpenCloseFlag == 0) return Fail(std::string(kTables[t]) + " is not open");
    }
    // No Insert or Replace of this library may land in a table from here
    // on, where the rebuild would lose it. The gates are taken in this
    // order by everyone who takes both (ZebAddUser too).
    for (int t = 0; t < 2; ++t) {
      DATAFILE<USERSINDEX>& file = old_[t]->Users_Idx;
      if (!zeb::detail::HoldRange(file.File, zeb::layout::kIndexGateOffset, zeb::layout::kIndexGateLength)) {
        return Fail("cannot take the index gate of " + std::string(file.FileName));
      }
      gate_stream_[t] = file.File;
    }
    for (auto& table : tables_) table.assign(static_cast<std::size_t>(kZebIndexSlots), USERSINDEX{});
    total_ = Users();
    if (!EnterUsers(total_, true)) return false;
    for (int t = 0; t < 2; ++t) {
      if (!Rewrite(t)) return false;
    }
    for (int t = 0; t < 2; ++t) {
      const std::string path = zeb::detail::UnderNode1(kSideCopies[t]);
      const Error removed = zeb::platform::Current().RemoveFile(path.c_str());
      if (removed != Error::kNone && removed != Error::kNotFound) {
        return Fail("both tables are rebuilt, but " + path +
                    " cannot be removed: " + zeb::platform::ErrorText(removed));
      }
      side_copy_made_[t] = false;
    }
    ReleaseAll();
    return true;
  }

 private:
  static int32_t Users() {
    const int32_t count = ZebUsers_Dat.Length();
    if (count < 0) return 0;
    return count > zeb::detail::kMaxUsers ? zeb::detail::kMaxUsers : count;
  }

  // Enters users entered_ + 1 to `last` into the tables in memory (only the
  // alias table once USERS.IDX is written: `both` false).
  bool EnterUsers(int32_t last, bool both) {
    int32_t* counts[2] = {&report_->Names, &report_->Aliases};
    for (int32_t n = entered_ + 1; n <= last; ++n) {
      const auto user = static_cast<uint16_t>(n);
      if (!ZebUsers_Dat.Read(user)) return Fail("cannot read user " + std::to_string(n) + " of USERS.DAT");
      const std::string names[2] = {zeb::detail::FieldText(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name)),
                                    zeb::detail::FieldText(ZebUsers_Dat.Alias(), sizeof(USERSDATA::Alias))};
      for (int t = both ? 0 : 1; t < 2; ++t) {
        if (names[t].empty()) continue;
        if (zeb::detail::PlaceInTable(tables_[t].data(), names[t].c_str(), n) != 0) {
          ++*counts[t];
          continue;
        }
        ++report_->Refusals;
        if (report_->Refused != nullptr)
          report_->Refused(report_->Context, user, static_cast<int16_t>(t), names[t].c_str());
      }
      entered_ = n;
      report_->Users = n;
      if (report_->Progress != nullptr && n <= total_) report_->Progress(report_->Context, n, total_);
    }
    return true;
  }

  // Writes table t over its file under the lock of all its slots.
  bool Rewrite(int t) {
    DATAFILE<USERSINDEX>& file = old_[t]->Users_Idx;
    const std::string name = file.FileName;
    if (file.OpenCloseFlag == 0 || file.File != gate_stream_[t]) return Fail(name + " was closed meanwhile");
    // Searches lock one slot at a time, each for microseconds: on a busy
    // board there is hardly a moment at which none holds a slot, so each
    // attempt is a quick burst that meets one.
    if (!zeb::detail::HoldRangeInBursts(file.File, 0, kTableBytes, kLockBurst)) {
      return Fail("cannot lock all slots of " + name);
    }
    table_stream_ = file.File;
    // The board's DOS programs take no gate: a user one of them appended
    // since the tables were built (its entries wait for this lock, or went
    // into the old table) is read now and goes in too.
    if (!EnterUsers(Users(), t == 0)) return false;
    const std::vector<USERSINDEX>& table = tables_[t];
    const auto* image = reinterpret_cast<const unsigned char*>(table.data());

    zeb::platform::Platform& os = zeb::platform::Current();
    const std::string side = zeb::detail::UnderNode1(kSideCopies[t]);
    if (!WriteSideCopy(side, image)) return Fail("cannot write " + side);
    side_copy_made_[t] = true;

    // Only the bytes that change are written, in one transfer: fewer writes
    // to cut short, none at all for a table that was right.
    std::vector<unsigned char> was(kTableBytes, 0);
    std::size_t had = 0;
    if (os.ReadAt(file.File, 0, was.data(), was.size(), &had) != Error::kNone) {
      return Fail("cannot read " + name);
    }
    std::size_t first = 0;
    while (first < had && was[first] == image[first]) ++first;
    std::size_t end = kTableBytes;  // the part beyond the old end is new
    if (had == kTableBytes) {
      while (end > first && was[end - 1] == image[end - 1]) --end;
    }
    if (first < end) {
      std::size_t done = 0;
      const Error error = os.WriteAt(file.File, first, image + first, end - first, &done);
      if (error != Error::kNone || done != end - first) {
        // Put back what the cut write changed, so that a failure that
        // passes leaves the table as it was; what cannot be put back stays
        // for the side copy to tell of.
        const bool restored = done == 0 || PutBack(file.File, was, had, first, first + done);
        if (restored) {
          side_copy_made_[t] = !RemoveSideCopy(side);
          return Fail("cannot write " + name + ": " + zeb::platform::ErrorText(error) + "; it is as it was");
        }
        keep_side_copies_ = true;
        return Fail("cannot write " + name + " whole: it may lack users until 'zeb reindex' runs again");
      }
    }
    zeb::detail::DropHeldRange(table_stream_, 0, kTableBytes, zeb::detail::StuckLock::kReopen);
    table_stream_ = nullptr;
    return true;
  }

  // The image of a table as a file of its own, complete before it is
  // closed. Always a new file: a stale one of an earlier run is removed
  // first (a link in its place goes, not what it leads to), and the
  // exclusive create follows no link that appears meanwhile, so nothing
  // that a board user planted under the name is written through.
  static bool WriteSideCopy(const std::string& path, const unsigned char* image) {
    if (!RemoveSideCopy(path)) return false;
    std::FILE* copy = fsopen(path.c_str(), "w+bx", kZebDenyWrite);
    if (copy == nullptr) return false;
    zeb::platform::Platform& os = zeb::platform::Current();
    std::size_t done = 0;
    const bool written = os.WriteAt(copy, 0, image, kTableBytes, &done) == Error::kNone && done == kTableBytes;
    const bool closed = os.Close(copy) == Error::kNone;
    if (written && closed) return true;
    RemoveSideCopy(path);
    return false;
  }

  static bool RemoveSideCopy(const std::string& path) {
    const Error removed = zeb::platform::Current().RemoveFile(path.c_str());
    return removed == Error::kNone || removed == Error::kNotFound;
  }

  // Writes the old bytes [from, to) back, and cuts a table that the write
  // lengthened back to its old length `had`.
  static bool PutBack(std::FILE* stream, const std::vector<unsigned char>& was, std::size_t had, std::size_t from,
                      std::size_t to) {
    zeb::platform::Platform& os = zeb::platform::Current();
    const std::size_t old_end = to < had ? to : had;
    if (from < old_end) {
      std::size_t done = 0;
      if (os.WriteAt(stream, from, was.data() + from, old_end - from, &done) != Error::kNone ||
          done != old_end - from) {
        return false;
      }
    }
    return to <= had || os.Truncate(stream, had) == Error::kNone;
  }

  // Lets go of the table lock and the gates, which wakes programs that
  // waited on them: they go on in the same files, now rebuilt.
  void ReleaseAll() {
    if (table_stream_ != nullptr) {
      zeb::detail::DropHeldRange(table_stream_, 0, kTableBytes, zeb::detail::StuckLock::kReopen);
      table_stream_ = nullptr;
    }
    for (int t = 1; t >= 0; --t) {
      if (gate_stream_[t] == nullptr) continue;
      DATAFILE<USERSINDEX>& file = old_[t]->Users_Idx;
      // A stream that went away took its locks with it.
      if (file.OpenCloseFlag != 0 && file.File == gate_stream_[t]) {
        zeb::detail::DropHeldRange(gate_stream_[t], zeb::layout::kIndexGateOffset, zeb::layout::kIndexGateLength,
                                   zeb::detail::StuckLock::kReopen);
      }
      gate_stream_[t] = nullptr;
    }
  }

  bool Fail(const std::string& message) {
    if (!keep_side_copies_) {
      for (int t = 0; t < 2; ++t) {
        if (side_copy_made_[t]) RemoveSideCopy(zeb::detail::UnderNode1(kSideCopies[t]));
        side_copy_made_[t] = false;
      }
    }
    ReleaseAll();
    zeb::detail::SetMessage(report_->Message, sizeof report_->Message, message);
    return false;
  }

  ZebRebuildReport* report_;
  USERS_IDX* old_[2] = {&ZebUsers_Idx, &ZebAlias_Idx};
  std::vector<USERSINDEX> tables_[2];
  std::FILE* gate_stream_[2] = {nullptr, nullptr};
  std::FILE* table_stream_ = nullptr;
  bool side_copy_made_[2] = {false, false};
  bool keep_side_copies_ = false;
  int32_t entered_ = 0;
  int32_t total_ = 0;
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
