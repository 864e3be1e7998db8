// The name indexes MWORK\USERS.IDX and MWORK\ALIAS.IDX: search, insert and
// rename in an on-disk table of 65521 slots shared with every node, and the
// lookup of a user through both tables, and the name hash that places a
// name in them.
//
// Locking, in brief (docs/index.md has the whole argument):
//   - A probe run is read in blocks of slots, each block in one transfer
//     under one lock of all its slots (the board's DOS programs lock each
//     slot they read; a block's lock excludes them from its slots for as
//     long as it is held, microseconds).
//   - A reader locks the next block before it unlocks the current one, so
//     it always holds the slot it is at, and so a slot of the stretch it is
//     in.
//   - Insert and Replace hold the gate byte for the whole call, so no two of
//     this library's writers ever work on a table at once.
//   - Replace, before it rewrites a stretch of slots, holds every slot of it
//     at once. It can only get that lock while no reader is inside the
//     stretch, and readers that reach it wait until it is done, so a search
//     sees the stretch wholly as it was or wholly as it is afterwards. It
//     never waits for a lock while it holds another one (a reader's block
//     may reach past the stretch to the slot the rename writes).
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "internal.h"
#include "lock_layout.h"
#include "range_locks.h"
#include "zebapi.h"

int32_t ZebHashIt(const char* name) {
  if (name == nullptr) return 0;
  int32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    int32_t v = *p;
    // Only a to z fold: the board's DOS programs place names with this very
    // hash in the same files, and they leave the code page's accented letters
    // alone and count the byte 0xFF as -1.
    if (v == 0xFF) {
      v = -1;
    } else {
      v = static_cast<unsigned char>(ZebUpperAscii(static_cast<char>(v)));
    }
    // |h| <= 65520, so h * 256 + v stays far inside 32 bits. The remainder
    // truncates toward zero, so a negative h stays negative, as in the
    // board's programs.
    h = (h * 256 + v) % 65521;
  }
  return h;
}

namespace {

using Index = DATAFILE<USERSINDEX>;

constexpr int32_t kSlots = kZebIndexSlots;
using zeb::layout::kSlotSize;
using zeb::layout::SlotOffset;
constexpr std::size_t kNameWidth = sizeof(USERSINDEX::Name);  // 61, NUL included
constexpr std::size_t kMaxName = kNameWidth - 1;
constexpr int kReplaceAttempts = 8;

static_assert(kZebIndexGateOffset >= 65536u * kSlotSize,
              "the gate must lie beyond every record a 16-bit slot number reaches");

// --- Slots and names ---------------------------------------------------------

int32_t FirstSlot(const char* name) {
  const int32_t hash = ZebHashIt(name);
  if (hash >= 0) return hash + 1;
  // Where the board's DOS programs start, (hash + 1) taken as 16 unsigned
  // bits; their records 65522 to 65535 and 0 are not slots, and skipping
  // them leads to slot 1.
  const int32_t record = hash + 1 + 65536;
  return record <= kSlots ? record : 1;
}

int32_t NextSlot(int32_t slot) { return slot == kSlots ? 1 : slot + 1; }

// How far `to` lies along the table from `from` (0 to 65520).
int32_t Distance(int32_t from, int32_t to) { return (to - from + kSlots) % kSlots; }

bool IsEmpty(const USERSINDEX& slot) { return slot.Name[0] == '\0'; }

// A slot's name ends at its NUL, or fills the field when a damaged or foreign
// file left it without one.
std::size_t SlotNameLength(const USERSINDEX& slot) { return strnlen(slot.Name, kNameWidth); }

bool SameName(const USERSINDEX& slot, const char* name, std::size_t name_length) {
  return SlotNameLength(slot) == name_length && ZebSameAscii(slot.Name, name, name_length) != 0;
}

// Where the entry in a slot starts its probe run.
int32_t HomeOf(const USERSINDEX& slot) {
  char name[kNameWidth + 1];
  const std::size_t length = SlotNameLength(slot);
  std::memcpy(name, slot.Name, length);
  name[length] = '\0';
  return FirstSlot(name);
}

USERSINDEX Entry(const char* name, std::size_t length, int32_t record) {
  USERSINDEX entry{};
  std::memcpy(entry.Name, name, length);
  entry.RecordNumber = record & 0xFFFF;
  return entry;
}

// --- Locks -------------------------------------------------------------------

// A range held as the index operations hold their ranges: waited for for as
// long as another node holds it (ZebWaitLimit aside), a one-slot range named
// to ZebLastWait as that slot's record.
const zeb::detail::Wait kIndexWait = zeb::detail::Wait::UntilHad();

bool HoldWaiting(std::FILE* stream, uint32_t offset, uint32_t length) {
  const zeb::detail::RecordSizeScope records(kSlotSize);
  return zeb::detail::HoldRange(stream, offset, length, kIndexWait);
}

// Ranges of one index file held for the length of one operation, let go in
// reverse order when it ends.
class HeldRanges {
 public:
  explicit HeldRanges(Index& index) : index_(index), stream_(index.File) {}
  ~HeldRanges() { DropAll(); }
  HeldRanges(const HeldRanges&) = delete;
  HeldRanges& operator=(const HeldRanges&) = delete;

  // Held already (by a wider range of ours, or by the caller): left be.
  bool Hold(uint32_t offset, uint32_t length) {
    if (index_.OpenCloseFlag == 0 || index_.File != stream_) return false;
    auto hold = std::make_unique<zeb::detail::RangeHold>(stream_, offset, length, kIndexWait, kSlotSize);
    if (!hold->ok()) return false;
    ranges_.push_back(std::move(hold));
    return true;
  }

  // One try at the range (`burst` lock attempts, none waited for): kLocked
  // and held until DropAll, kNotNeeded (held already, or IsShare 0),
  // kRefused while another open holds part of it, kFailed when it can
  // never be had.
  zeb::detail::LockOutcome TryHold(uint32_t offset, uint32_t length, int burst) {
    if (index_.OpenCloseFlag == 0 || index_.File != stream_) return zeb::detail::LockOutcome::kFailed;
    zeb::detail::LockOutcome outcome = zeb::detail::LockOutcome::kFailed;
    auto hold = std::make_unique<zeb::detail::RangeHold>(stream_, offset, length, burst, &outcome);
    if (outcome == zeb::detail::LockOutcome::kLocked) ranges_.push_back(std::move(hold));
    return outcome;
  }

  // Slots first to last, wrapping from 65521 to 1. Slots are taken in probe
  // order, as walkers take them, so that a writer and a walker never each
  // hold what the other waits for.
  bool HoldSlots(int32_t first, int32_t last) {
    if (first <= last) return Hold(SlotOffset(first), SlotOffset(last + 1) - SlotOffset(first));
    return Hold(SlotOffset(first), SlotOffset(kSlots + 1) - SlotOffset(first)) &&
           Hold(SlotOffset(1), SlotOffset(last + 1));
  }

  // A stream that has gone (closed, or reopened) took its locks with it. A
  // lock that sticks is cleared by a fresh open of the index once nothing
  // is held on it any more, which can only be at the last range.
  void DropAll() {
    while (!ranges_.empty()) ranges_.pop_back();
  }

 private:
  Index& index_;
  std::FILE* stream_;
  std::vector<std::unique_ptr<zeb::detail::RangeHold>> ranges_;
};

// The index gate, held from construction to destruction.
class Gate {
 public:
  explicit Gate(Index& index)
      : hold_(index.OpenCloseFlag != 0 ? index.File : nullptr, zeb::layout::kIndexGateOffset,
              zeb::layout::kIndexGateLength, kIndexWait, kSlotSize) {}
  bool ok() const { return hold_.ok(); }

 private:
  zeb::detail::RangeHold hold_;
};

// --- How many slots the file has ---------------------------------------------

// Index files never shrink, so a file once seen complete stays complete for
// as long as the same open of it lasts. Remembering that saves measuring the
// length (three seeks) on every search. An entry is only trusted for the same
// object, stream and path; a slot read that fails anyway forgets it.
struct CompleteFile {
  const Index* index = nullptr;
  std::FILE* stream = nullptr;
  char file_name[sizeof(Index::FileName)] = {};
};

CompleteFile g_complete[4];
unsigned g_next_complete = 0;

CompleteFile* FindComplete(const Index& index) {
  for (CompleteFile& entry : g_complete) {
    if (entry.index == &index && entry.stream == index.File &&
        std::strncmp(entry.file_name, index.FileName, sizeof entry.file_name) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

void ForgetComplete(const Index& index) {
  for (CompleteFile& entry : g_complete) {
    if (entry.index == &index) entry = CompleteFile{};
  }
}

// The number of whole slots in the file, at most 65521; 0 when closed.
int32_t SlotsInFile(Index& index) {
  if (index.OpenCloseFlag == 0 || index.File == nullptr) return 0;
  if (FindComplete(index) != nullptr) return kSlots;
  const int32_t records = index.Length();
  if (records < kSlots) return records < 0 ? 0 : records;
  ForgetComplete(index);
  CompleteFile& entry = g_complete[g_next_complete++ % (sizeof g_complete / sizeof g_complete[0])];
  entry.index = &index;
  entry.stream = index.File;
  std::memcpy(entry.file_name, index.FileName, sizeof entry.file_name);
  return kSlots;
}

// Writes Data as `slot` under that slot's lock (reused when already held).
bool WriteSlot(Index& index, int32_t slot) {
  HeldRanges held(index);
  return held.Hold(SlotOffset(slot), kSlotSize) && index.Write(slot);
}

// How a write of a slot's content ended.
enum class SlotWrite {
  kWritten,    // the slot holds the new content
  kUnchanged,  // it failed, and searches see the slot as before
  kDamaged,    // it failed part-way, and the slot could not be put back
};

// Writes bytes [from, from + length) of `content` into `slot`. The caller
// holds the slot's lock (or IsShare is 0). *touched is set once a byte may
// have reached the file.
bool WriteSlotBytes(Index& index, int32_t slot, const USERSINDEX& content, std::size_t from, std::size_t length,
                    bool* touched) {
  if (index.OpenCloseFlag == 0 || index.File == nullptr) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&content);
  std::size_t done = 0;
  const zeb::platform::Error error =
      zeb::platform::Current().WriteAt(index.File, uint64_t{SlotOffset(slot)} + from, bytes + from, length, &done);
  if (done > 0) *touched = true;
  return error == zeb::platform::Error::kNone && done == length;
}

// The first byte of a slot while one entry is being written over another:
// not 0, so the slot still counts as taken and every run through it stays
// whole, and a control character, which no user name begins with, so the
// slot matches no name in between.
constexpr char kOverwriteMark = '\x01';

// How an entry goes over another one.
enum class Over {
  kThroughMark,  // first the mark, then bytes 1 to 64, then Name[0]
  kWhole,        // one write of all 65 bytes
};

// Writes `content` into a slot whose Name[0] is `first_now`. A slot is empty
// while Name[0] is 0 and every search stops at an empty slot, so the order
// of the bytes decides what a write cut short (a full disk or an I/O error
// part-way, a crash) leaves for searches to find:
//   - an entry into an empty slot goes in with bytes 1 to 64 (the rest of
//     the name and the record number) first and Name[0] last: the slot
//     stays empty until the entry is whole, never a name with a record
//     number that is not its own, nor a fragment of a name;
//   - a blank goes in as one write of all 65 bytes, Name[0] first: whatever
//     part of it lands, the slot is empty;
//   - an entry over another one must keep the slot taken throughout (runs
//     through it must stay whole), so Name[0] cannot go to 0 in between.
//     Bytes 1 to 64 first would leave the old first byte over the new rest,
//     a name that may be a real one ("Mary" over "Gary"); one write cut
//     short would leave the new name over the old record number. So Name[0]
//     first becomes kOverwriteMark, then bytes 1 to 64 go in, then Name[0]:
//     in between, the slot matches no name. (kWhole, for a rename in
//     place: it keeps the record number, so no cut pairs a name with
//     another's number, and a mark would leave the user under neither
//     name.)
bool WriteSlotInOrder(Index& index, int32_t slot, const USERSINDEX& content, char first_now, Over over, bool* touched) {
  if (IsEmpty(content)) return WriteSlotBytes(index, slot, content, 0, kSlotSize, touched);
  if (first_now != '\0' && first_now != kOverwriteMark) {
    if (over == Over::kWhole) return WriteSlotBytes(index, slot, content, 0, kSlotSize, touched);
    USERSINDEX mark{};
    mark.Name[0] = kOverwriteMark;
    if (!WriteSlotBytes(index, slot, mark, 0, 1, touched)) return false;
  }
  return WriteSlotBytes(index, slot, content, 1, kSlotSize - 1, touched) &&
         WriteSlotBytes(index, slot, content, 0, 1, touched);
}

// Puts `entry` into `slot`, which holds `previous`, under the slot's lock
// that the caller holds. On a failure the previous bytes are written back
// the same way, so that a fault that passes leaves the slot exactly as it
// was. When even that fails, a slot that was empty still reads as empty
// (an entry's Name[0] is written last, a blank's is 0), though its other
// bytes may have changed; a slot that held an entry is damaged: it holds
// the mark (matching no name) or, after kWhole, part of each.
SlotWrite PutSlot(Index& index, int32_t slot, const USERSINDEX& entry, const USERSINDEX& previous,
                  Over over = Over::kThroughMark) {
  bool touched = false;
  if (WriteSlotInOrder(index, slot, entry, previous.Name[0], over, &touched)) return SlotWrite::kWritten;
  if (!touched) return SlotWrite::kUnchanged;
  // Name[0] as the failed write left it: a blank's first byte landed (it
  // comes first); an entry's own is never written before the rest is, so
  // an empty slot is still empty and an overwrite still shows its mark
  // (the first of its writes; a one-byte write lands whole or not at all).
  char first_now = '\0';
  if (!IsEmpty(entry) && !IsEmpty(previous)) {
    first_now = over == Over::kWhole ? entry.Name[0] : kOverwriteMark;
  }
  bool ignored = false;
  if (WriteSlotInOrder(index, slot, previous, first_now, over, &ignored)) return SlotWrite::kUnchanged;
  return IsEmpty(previous) ? SlotWrite::kUnchanged : SlotWrite::kDamaged;
}

// Makes a missing, empty or short table whole: 65521 slots, those beyond the
// old end empty. A slot cut off by the old end is made empty too: it read as
// empty before and must not turn into a fragment of a name. Writing the last
// slot extends the file in one step, and the file system fills the gap with
// zeros, so there is no moment at which a search could see a partial table.
// Called with the gate held.
bool CompleteTable(Index& index) {
  if (SlotsInFile(index) >= kSlots) return true;
  const int32_t bytes = ZebFileLength(index.File);
  if (bytes < 0) return false;
  index.Data = USERSINDEX{};
  const int32_t partial_slot = bytes / static_cast<int32_t>(kSlotSize) + 1;
  if (bytes % static_cast<int32_t>(kSlotSize) != 0 && partial_slot < kSlots && !WriteSlot(index, partial_slot)) {
    return false;
  }
  if (!WriteSlot(index, kSlots)) return false;
  return SlotsInFile(index) >= kSlots;
}

// --- Reading a probe run in blocks ----------------------------------------------

// Slots in a reader's first block, and the most in any one block. Most runs
// end within a few slots of their start, so the first block is small; a long
// run (names that differ only in their last digits, as imports name users)
// is read in blocks that double, a few transfers instead of one per slot.
constexpr int32_t kFirstBlock = 16;
constexpr int32_t kLargestBlock = 1024;  // 66,560 bytes

// Reads the slots of a probe run in blocks: each block is one transfer under
// one lock of all its slots, and the lock of the next block is taken before
// the one held is let go, so a reader always holds the slot it is at and
// the stretch it is in (Replace relies on that). A block ends at the table's
// last slot (the run goes on at slot 1 in a block of its own), at the end
// of the file, or where the caller's bound ends. Slots beyond the end of a
// short file read as empty, without a read. A block whose slots are held
// already (a stretch that Replace holds, a caller's LockRecord) is read
// under that lock and left held.
class RunReader {
 public:
  // At most `bound` slots are read (when above 0; else one pass over the
  // table), from the first one asked for; At gives null beyond them
  // (bounded() then says so).
  RunReader(Index& index, int32_t slots_in_file, int32_t bound = 0)
      : index_(index), slots_(slots_in_file), left_(bound > 0 ? bound : kSlots) {}
  ~RunReader() { Release(); }
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;

  // Slot `slot`, the run's first slot or the one after the slot asked for
  // last. Null when it cannot be locked or read, or lies past the bound.
  const USERSINDEX* At(int32_t slot) {
    if (count_ > 0 && slot >= first_ && slot < first_ + count_) return &block_[slot - first_];
    return Load(slot);
  }

  // True when the last At gave null because of the bound.
  bool bounded() const { return bounded_; }

 private:
  const USERSINDEX* Load(int32_t slot) {
    count_ = 0;
    if (left_ <= 0) {
      bounded_ = true;
      Release();
      return nullptr;
    }
    if (slot > slots_) {
      Release();
      beyond_end_ = USERSINDEX{};
      return &beyond_end_;
    }
    if (index_.OpenCloseFlag == 0 || index_.File == nullptr) {
      Release();
      return nullptr;
    }
    int32_t count = next_;
    if (count > slots_ - slot + 1) count = slots_ - slot + 1;
    if (count > left_) count = left_;
    std::FILE* const stream = index_.File;
    const uint32_t offset = SlotOffset(slot);
    uint32_t length = static_cast<uint32_t>(count) * kSlotSize;
    bool held_before = zeb::detail::IsHeld(stream, offset, length);
    if (!held_before && count > 1) {
      // Another program holds a slot of the block (a DOS node's probe, a
      // writer): then only the slot needed now is taken, waited for as a
      // slot of its own and named to ZebLastWait, and the blocks grow again
      // from there.
      switch (zeb::detail::TryHoldRange(stream, offset, length, 1)) {
        case zeb::detail::LockOutcome::kLocked:
        case zeb::detail::LockOutcome::kNotNeeded:
          held_before = false;
          break;
        case zeb::detail::LockOutcome::kFailed:
          Release();
          return nullptr;
        case zeb::detail::LockOutcome::kRefused:
          count = 1;
          next_ = kFirstBlock / 2;
          length = kSlotSize;
          held_before = zeb::detail::IsHeld(stream, offset, length);
          if (!held_before && !HoldWaiting(stream, offset, length)) {
            Release();
            return nullptr;
          }
          break;
      }
    } else if (!held_before && !HoldWaiting(stream, offset, length)) {
      Release();
      return nullptr;
    }
    USERSINDEX* const buffer = count <= kFirstBlock ? small_ : Large(count);
    std::size_t done = 0;
    const bool read =
        zeb::platform::Current().ReadAt(stream, offset, buffer, length, &done) == zeb::platform::Error::kNone &&
        done == length;
    Release();  // the block before, now that this one is held
    if (!held_before) {
      held_offset_ = offset;
      held_length_ = length;
      stream_ = stream;
    }
    if (!read) {
      ForgetComplete(index_);
      Release();
      return nullptr;
    }
    block_ = buffer;
    first_ = slot;
    count_ = count;
    left_ -= count;
    next_ = next_ * 2 > kLargestBlock ? kLargestBlock : next_ * 2;
    return &block_[0];
  }

  USERSINDEX* Large(int32_t count) {
    if (large_.size() < static_cast<std::size_t>(count)) large_.resize(static_cast<std::size_t>(count));
    return large_.data();
  }

  void Release() {
    if (held_length_ != 0 && index_.OpenCloseFlag != 0 && index_.File == stream_) {
      zeb::detail::DropHeldRange(stream_, held_offset_, held_length_, zeb::detail::StuckLock::kReopen);
    }
    held_length_ = 0;
  }

  Index& index_;
  int32_t slots_;
  int32_t left_;
  int32_t next_ = kFirstBlock;
  bool bounded_ = false;
  // The block read last: slots first_ to first_ + count_ - 1.
  const USERSINDEX* block_ = nullptr;
  int32_t first_ = 0;
  int32_t count_ = 0;
  USERSINDEX small_[kFirstBlock];
  std::vector<USERSINDEX> large_;
  USERSINDEX beyond_end_{};
  // The lock this reader took, if any.
  std::FILE* stream_ = nullptr;
  uint32_t held_offset_ = 0;
  uint32_t held_length_ = 0;
};

// The slot where a rename puts the new name: the first slot of its run that
// is empty or is the old entry's slot `old_slot`; 0 when a slot cannot be
// read. The run always ends, at `old_slot` at the latest.
int32_t TargetSlot(Index& index, const char* new_name, int32_t old_slot) {
  RunReader run(index, kSlots);
  int32_t slot = FirstSlot(new_name);
  for (int32_t probe = 0; probe < kSlots; ++probe, slot = NextSlot(slot)) {
    if (slot == old_slot) return slot;
    const USERSINDEX* entry = run.At(slot);
    if (entry == nullptr) return 0;
    if (IsEmpty(*entry)) return slot;
  }
  return old_slot;
}

// The first empty slot after `from`, not counting `skip` (a slot about to be
// filled); 0 when there is none before the walk comes back to `from`, or on a
// slot that cannot be read (`*failed` then set). With `bound` above 0 only
// that many slots after `from` are looked at (a stretch the caller holds):
// 0, without *failed, when none of them is empty.
int32_t EndOfRun(Index& index, int32_t from, int32_t skip, bool* failed, int32_t bound = 0) {
  RunReader run(index, kSlots, bound);
  *failed = false;
  for (int32_t slot = NextSlot(from); slot != from; slot = NextSlot(slot)) {
    const USERSINDEX* entry = run.At(slot);
    if (entry == nullptr) {
      *failed = !run.bounded();
      return 0;
    }
    if (slot != skip && IsEmpty(*entry)) return slot;
  }
  return 0;
}

// Lock attempts, one after the other, of a try at the target (HoldStretch).
constexpr int kTargetBurst = 64;

// Holds the stretch that a rename rewrites (every slot from `old_slot` to
// `end`, or the whole table) and, when it is not 0, `target`, which lies
// outside it: all of it or nothing. A reader in the stretch holds its block
// while it waits for the next one, and that one may hold the target; a
// rename that held the target while it waited for the stretch could so wait
// for a reader that waits for it. So the stretch is waited for with nothing
// else held, and the target is only tried (a burst of attempts, none
// waited for); when it is refused, both are let go and taken again after
// the retry delay, as long as it takes or until ZebWaitLimit.
bool HoldStretch(Index& index, HeldRanges& held, bool whole_table, int32_t old_slot, int32_t end, int32_t target) {
  zeb::detail::WaitBudget wait;
  const zeb::detail::RecordSizeScope records(kSlotSize);
  for (;;) {
    if (!(whole_table ? held.HoldSlots(1, kSlots) : held.HoldSlots(old_slot, end))) return false;
    if (target == 0) return true;
    switch (held.TryHold(SlotOffset(target), kSlotSize, kTargetBurst)) {
      case zeb::detail::LockOutcome::kLocked:
      case zeb::detail::LockOutcome::kNotNeeded:
        return true;
      case zeb::detail::LockOutcome::kFailed:
        return false;
      case zeb::detail::LockOutcome::kRefused:
        break;
    }
    held.DropAll();
    if (index.OpenCloseFlag == 0 ||
        zeb::detail::WaitAfterRefusal(&wait, index.File, nullptr, SlotOffset(target), kSlotSize)) {
      zeb::detail::NoteWaitEnd(true);
      return false;
    }
  }
}

enum class Outcome { kDone, kRetry, kFailed };

// One attempt of a rename whose old entry was last seen in `old_slot`, with
// the gate held. Returns kRetry, with nothing written, when another program
// changed the slots between the look and the locks; kFailed when the
// rename did not take effect: the index is as it was, but for what a lasting
// fault refused to put back.
Outcome TryReplace(Index& index, const char* old_name, std::size_t old_length, const char* new_name,
                   std::size_t new_length, int32_t old_slot, int32_t* result) {
  const int32_t target = TargetSlot(index, new_name, old_slot);
  if (target == 0) return Outcome::kFailed;
  HeldRanges held(index);
  // A rename to the empty name deletes the entry. It leaves only the record
  // number in the first empty slot from slot 1, as Insert of the empty name
  // does; when that run reaches the old slot first, that slot is where the
  // run now ends: the blank at the end of the moves below.
  const bool blank_in_run = new_length == 0 && target == old_slot;

  if (target == old_slot && !blank_in_run) {
    // The new name's run reaches the old slot first: rewrite it in place,
    // one slot write that every search sees whole.
    if (!held.HoldSlots(old_slot, old_slot)) return Outcome::kFailed;
    if (!index.Read(old_slot)) return Outcome::kFailed;
    if (!SameName(index.Data, old_name, old_length)) return Outcome::kRetry;
    const USERSINDEX old_entry = index.Data;
    index.Data = Entry(new_name, new_length, old_entry.RecordNumber);
    if (PutSlot(index, old_slot, index.Data, old_entry, Over::kWhole) != SlotWrite::kWritten) {
      return Outcome::kFailed;
    }
    *result = old_slot;
    return Outcome::kDone;
  }

  // The stretch to rewrite: the old slot and the rest of its run, up to the
  // first empty slot that stays empty. Held whole before anything changes.
  // A target outside it is held first: walkers inside the stretch only move
  // on towards its empty end, never back to the target, so neither side can
  // end up waiting for the other.
  bool failed = false;
  const int32_t end = EndOfRun(index, old_slot, target, &failed);
  if (failed) return Outcome::kFailed;
  const bool whole_table = end == 0;
  const bool target_inside = whole_table || Distance(old_slot, target) <= Distance(old_slot, end);
  if (!HoldStretch(index, held, whole_table, old_slot, end, target_inside ? 0 : target)) return Outcome::kFailed;

  // Now nothing in the stretch can change under us; check that nothing did
  // before we held it (a program that takes no gate).
  USERSINDEX target_before{};
  if (!blank_in_run) {
    if (!index.Read(target)) return Outcome::kFailed;
    if (!IsEmpty(index.Data)) return Outcome::kRetry;
    target_before = index.Data;
  }
  // (Only inside the stretch: a reader that went beyond it would wait for
  // locks while this holds the stretch and the target.)
  if (EndOfRun(index, old_slot, target, &failed, whole_table ? 0 : Distance(old_slot, end)) != end || failed) {
    return failed ? Outcome::kFailed : Outcome::kRetry;
  }
  if (!index.Read(old_slot)) return Outcome::kFailed;
  if (!SameName(index.Data, old_name, old_length)) return Outcome::kRetry;
  const USERSINDEX old_entry = index.Data;
  const USERSINDEX new_entry = Entry(new_name, new_length, old_entry.RecordNumber);

  // The new name first, so that at every moment one of the two is found. A
  // failed fill leaves the target empty (its Name[0] is written last).
  if (!blank_in_run && PutSlot(index, target, new_entry, target_before) != SlotWrite::kWritten) {
    return Outcome::kFailed;
  }

  // Blank the old slot, moving back every later entry of the run whose own
  // run passes through the hole; the hole then moves to where it was. Each
  // entry is copied before its old slot is overwritten, so every entry stays
  // findable at every step. Each move is kept, so that a failure can undo
  // them in reverse order.
  struct Move {
    int32_t hole;       // the slot written
    int32_t from;       // the slot whose entry was copied into it
    USERSINDEX before;  // what the hole held
    USERSINDEX after;   // the entry copied
  };
  std::vector<Move> moves;
  int32_t new_slot = blank_in_run ? 0 : target;
  int32_t hole = old_slot;
  USERSINDEX hole_content = old_entry;
  SlotWrite outcome = SlotWrite::kUnchanged;
  bool scanned = true;
  for (int32_t slot = NextSlot(old_slot); slot != hole; slot = NextSlot(slot)) {
    if (!index.Read(slot)) {
      scanned = false;
      break;
    }
    if (IsEmpty(index.Data)) break;
    const USERSINDEX entry = index.Data;
    const int32_t home = HomeOf(entry);
    const bool stays = Distance(hole, home) != 0 && Distance(hole, home) <= Distance(hole, slot);
    if (stays) continue;
    outcome = PutSlot(index, hole, entry, hole_content);
    if (outcome != SlotWrite::kWritten) {
      scanned = false;
      break;
    }
    moves.push_back(Move{hole, slot, hole_content, entry});
    if (slot == new_slot) new_slot = hole;
    hole = slot;
    hole_content = entry;
  }
  if (scanned) {
    // The last hole is blanked; a deletion's record number goes with it.
    const USERSINDEX blank = blank_in_run ? new_entry : USERSINDEX{};
    outcome = PutSlot(index, hole, blank, hole_content);
    if (outcome == SlotWrite::kWritten) {
      index.Data = blank;
      *result = blank_in_run ? hole : new_slot;
      return Outcome::kDone;
    }
  }

  // The blanking could not be finished. Undo the moves, last first: each
  // puts back what a hole held while the entry copied into it is still in
  // the slot it came from, so again every entry stays findable.
  while (outcome != SlotWrite::kDamaged && !moves.empty()) {
    const Move& move = moves.back();
    outcome = PutSlot(index, move.hole, move.before, move.after);
    if (outcome != SlotWrite::kWritten) break;
    if (new_slot == move.hole) new_slot = move.from;
    moves.pop_back();
  }
  if (outcome == SlotWrite::kDamaged || !moves.empty()) {
    // Stuck half-way: the old entry is overwritten (by the first move, or by
    // the damaged write), so the new one is the user's entry now. Entries
    // moved back may be left in two slots, each findable.
    index.Data = new_entry;
    *result = blank_in_run ? hole : new_slot;
    return Outcome::kDone;
  }
  // The old entry stands where it was, and the run as before: take the new
  // entry back out of its slot, which was empty. If even that fails, both
  // names are found, with the same record number.
  if (!blank_in_run) PutSlot(index, target, target_before, new_entry);
  index.Data = old_entry;
  return Outcome::kFailed;
}

}  // namespace

int32_t USERS_IDX::Search(const char* name) {
  if (name == nullptr || Users_Idx.OpenCloseFlag == 0) return 0;
  // Longer than any slot can hold, it can match none. It is not hashed or
  // read further either: a key taken from a 61-byte field without a NUL
  // (a damaged USERS.DAT name) must not be read past that field.
  const std::size_t length = strnlen(name, kMaxName + 1);
  if (length > kMaxName) return 0;
  RunReader run(Users_Idx, SlotsInFile(Users_Idx));
  int32_t slot = FirstSlot(name);
  for (int32_t probe = 0; probe < kSlots; ++probe, slot = NextSlot(slot)) {
    const USERSINDEX* entry = run.At(slot);
    if (entry == nullptr) return 0;
    Users_Idx.Data = *entry;
    if (IsEmpty(*entry)) return 0;
    if (SameName(*entry, name, length)) return slot;
  }
  return 0;
}

int32_t USERS_IDX::Insert(const char* name, int32_t record) {
  if (name == nullptr || Users_Idx.OpenCloseFlag == 0) return 0;
  const std::size_t length = strnlen(name, kMaxName + 1);
  if (length > kMaxName) return 0;
  Gate gate(Users_Idx);
  if (!gate.ok() || !CompleteTable(Users_Idx)) return 0;
  RunReader run(Users_Idx, kSlots);
  int32_t slot = FirstSlot(name);
  for (int32_t probe = 0; probe < kSlots; ++probe, slot = NextSlot(slot)) {
    const USERSINDEX* entry = run.At(slot);
    if (entry == nullptr) return 0;
    if (IsEmpty(*entry)) {
      // The reader still holds this slot, so nothing can fill it meanwhile.
      const USERSINDEX previous = *entry;
      Users_Idx.Data = Entry(name, length, record);
      return PutSlot(Users_Idx, slot, Users_Idx.Data, previous) == SlotWrite::kWritten ? slot : 0;
    }
  }
  return 0;
}

int32_t USERS_IDX::Replace(const char* old_name, const char* new_name) {
  if (old_name == nullptr || new_name == nullptr || Users_Idx.OpenCloseFlag == 0) return 0;
  const std::size_t new_length = strnlen(new_name, kMaxName + 1);
  if (new_length > kMaxName) return 0;
  const std::size_t old_length = strnlen(old_name, kMaxName + 1);
  if (old_length > kMaxName) return 0;  // no slot holds it
  Gate gate(Users_Idx);
  if (!gate.ok()) return 0;
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    const int32_t old_slot = Search(old_name);
    if (old_slot == 0) return 0;
    if (!CompleteTable(Users_Idx)) return 0;
    int32_t result = 0;
    switch (TryReplace(Users_Idx, old_name, old_length, new_name, new_length, old_slot, &result)) {
      case Outcome::kDone:
        return result;
      case Outcome::kFailed:
        return 0;
      case Outcome::kRetry:
        break;
    }
  }
  return 0;
}

namespace zeb::detail {

bool HoldIndexRange(DATAFILE<USERSINDEX>& index, uint32_t offset, uint32_t length) {
  if (index.OpenCloseFlag == 0 || index.File == nullptr) return false;
  if (IsHeld(index.File, offset, length)) return true;
  return HoldWaiting(index.File, offset, length);
}

int32_t PlaceInTable(USERSINDEX* table, const char* name, int32_t record) {
  if (table == nullptr || name == nullptr) return 0;
  const std::size_t length = strnlen(name, kMaxName + 1);
  if (length > kMaxName) return 0;
  int32_t slot = FirstSlot(name);
  for (int32_t probe = 0; probe < kSlots; ++probe, slot = NextSlot(slot)) {
    USERSINDEX& entry = table[slot - 1];
    if (IsEmpty(entry)) {
      entry = Entry(name, length, record);
      return slot;
    }
  }
  return 0;
}

int32_t SearchTable(const USERSINDEX* table, int32_t slots, const char* name) {
  if (table == nullptr || name == nullptr) return 0;
  const std::size_t length = strnlen(name, kMaxName + 1);
  if (length > kMaxName) return 0;
  int32_t slot = FirstSlot(name);
  for (int32_t probe = 0; probe < kSlots; ++probe, slot = NextSlot(slot)) {
    if (slot > slots) return 0;
    const USERSINDEX& entry = table[slot - 1];
    if (IsEmpty(entry)) return 0;
    if (SameName(entry, name, length)) return slot;
  }
  return 0;
}

bool SameIndexName(const char* field, std::size_t width, const char* name) {
  if (field == nullptr || name == nullptr) return false;
  const std::size_t length = strnlen(name, kMaxName + 1);
  if (length > kMaxName || length == 0) return false;
  return strnlen(field, width) == length && ZebSameAscii(field, name, length) != 0;
}

}  // namespace zeb::detail

uint16_t ZebSearchIndices(const char* name) {
  if (ZebUsers_Idx.Search(name) != 0) {
    return static_cast<uint16_t>(ZebUsers_Idx.Users_Idx.Data.RecordNumber & 0xFFFF);
  }
  if (ZebAlias_Idx.Search(name) != 0) {
    return static_cast<uint16_t>(ZebAlias_Idx.Users_Idx.Data.RecordNumber & 0xFFFF);
  }
  return 0xFFFF;
}
