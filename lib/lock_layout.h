// The library's lock layout: which bytes of which board file the library
// locks, and what each range stands for. The code that takes the locks
// (record transfers in datafile.cc, the name indexes, the buffered reader,
// the copy, the text streams, the platform layers' sharing bytes) and the
// lock view (lock_view.cc, ZebListBoardLocks) both take their offsets from
// here, so that what the view says a range means is what the library does.
//
// OS-neutral: the sharing bytes come from platform/ranges.h, which both
// platform layers use.
#ifndef ZEB_LIB_LOCK_LAYOUT_H_
#define ZEB_LIB_LOCK_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ranges.h"
#include "zebapi.h"

namespace zeb::layout {

// --- Record files --------------------------------------------------------------
// Record n (from 1) of a file of `size`-byte records is the range
// [(n - 1) * size, n * size); a transfer locks exactly that, and
// DATAFILE::LockRecord holds it. The board's offsets are signed 32-bit, so
// no record may end past 2^31 - 1 (the platform keeps its sharing bytes
// just below that). False for n below 1 or a record that would.
inline bool RecordOffset(int32_t n, std::size_t size, uint32_t* offset) {
  if (n < 1) return false;
  const uint64_t start = static_cast<uint64_t>(n - 1) * size;
  if (start + size > static_cast<uint64_t>(INT32_MAX)) return false;
  *offset = static_cast<uint32_t>(start);
  return true;
}

// --- Name indexes --------------------------------------------------------------
// Slot n is record n of USERSINDEX records; a probe locks its slot, Replace
// holds a stretch of slots. The gate is the byte at kZebIndexGateOffset:
// Insert, Replace, ZebAddUser and ZebRebuildIndexes lock that one byte.
// While ZebRebuildIndexes writes a table in place it also holds every slot
// of it at once, [0, kIndexTableBytes), so that no probe (the DOS
// programs', which take no gate, included) reads a half-written table.
inline constexpr uint32_t kSlotSize = sizeof(USERSINDEX);
inline uint32_t SlotOffset(int32_t slot) { return static_cast<uint32_t>(slot - 1) * kSlotSize; }
inline constexpr uint32_t kIndexTableBytes = static_cast<uint32_t>(kZebIndexSlots) * kSlotSize;
inline constexpr uint32_t kIndexGateOffset = kZebIndexGateOffset;
inline constexpr uint32_t kIndexGateLength = 1;
static_assert(kIndexTableBytes <= kIndexGateOffset, "the gate lies beyond every slot");

// --- Text files ------------------------------------------------------------------
// A text-stream call (fsgetc ... fsgetstring) locks [0, the file's length
// at the call). The buffered reader locks one window at a time while it
// reads it: window k (from 1) starts at (k - 1) * kReaderWindow and is at
// most kReaderWindow long (the last one shorter). ZebCopyFile locks block k
// of its source and then of its target, kCopyBlock bytes from
// (k - 1) * kCopyBlock, while it moves it.
inline constexpr int32_t kReaderWindow = 30720;
inline constexpr uint32_t kCopyBlock = 61440;

// --- Sharing bytes ------------------------------------------------------------------
// Above every record: zeb's sharing bytes (ranges.h) from kLockLimit, and
// DOSBox-X's sharing byte at 2^32.
using platform::kDosShareByte;
using platform::kLockLimit;
using platform::kSharingBytesEnd;
using platform::kSharingDeniesReadByte;
using platform::kSharingDeniesWriteByte;
using platform::kSharingGateByte;
using platform::kSharingHasReadByte;
using platform::kSharingHasWriteByte;

// --- The file set -------------------------------------------------------------------

enum class FileKind {
  kRecords,  // fixed-size records
  kIndex,    // a name index: slots and the gate
  kText,     // a text file: text streams, readers, copies
};

// One file of the board as the wrapper classes open it. `name` is its DOS
// path under its main directory (node 1's or the node's own), in the
// spelling the library creates it with.
struct BoardFile {
  const char* name;
  bool under_node1;
  FileKind kind;
  uint32_t record_size;  // 0 for text files
  // What one record is, for the lock view: "user" makes "record 7 (user
  // 7)"; null for a file of one record, which `single` names instead.
  const char* record_is;
  const char* single;
  // Width of the Name field that starts each record (the lock view shows
  // it), 0 when records have none.
  uint32_t name_width;
};

inline constexpr BoardFile kSysDat1 = {"SYSDAT1.DAT",       true, FileKind::kRecords, sizeof(SYSDAT1DATA), nullptr,
                                       "the system record", 0};
inline constexpr BoardFile kSysDat2 = {
    "SYSDAT2.DAT", false, FileKind::kRecords, sizeof(SYSDAT2DATA), nullptr, "the node's link to node 1", 0};
inline constexpr BoardFile kNodeDat = {"NODE.DAT",        false, FileKind::kRecords, sizeof(NODEDATA), nullptr,
                                       "the node record", 0};
inline constexpr BoardFile kUsersDat = {
    "MWORK\\USERS.DAT", true, FileKind::kRecords, sizeof(USERSDATA), "user", nullptr, sizeof(USERSDATA::Name)};
inline constexpr BoardFile kUsersIdx = {
    "MWORK\\USERS.IDX", true, FileKind::kIndex, sizeof(USERSINDEX), nullptr, nullptr, sizeof(USERSINDEX::Name)};
inline constexpr BoardFile kAliasIdx = {
    "MWORK\\ALIAS.IDX", true, FileKind::kIndex, sizeof(USERSINDEX), nullptr, nullptr, sizeof(USERSINDEX::Name)};
// The side copies of a rebuild (ZebRebuildIndexes): the image of each new
// table, written before the table is overwritten in place and removed once
// both are; one still there marks a rebuild that was cut off.
inline constexpr BoardFile kUsersNew = {
    "MWORK\\USERS.NEW", true, FileKind::kIndex, sizeof(USERSINDEX), nullptr, nullptr, sizeof(USERSINDEX::Name)};
inline constexpr BoardFile kAliasNew = {
    "MWORK\\ALIAS.NEW", true, FileKind::kIndex, sizeof(USERSINDEX), nullptr, nullptr, sizeof(USERSINDEX::Name)};
inline constexpr BoardFile kUsersSpm = {
    "MWORK\\USERS.SPM", true, FileKind::kRecords, sizeof(USERSSUPMESSAGES), nullptr, nullptr, 0};
inline constexpr BoardFile kUsersSpf = {
    "MWORK\\USERS.SPF", true, FileKind::kRecords, sizeof(USERSSUPFILES), nullptr, nullptr, 0};
inline constexpr BoardFile kMconfDat = {"MWORK\\MCONF.DAT", true,    FileKind::kRecords,     sizeof(MCONFDATA),
                                        "conference",       nullptr, sizeof(MCONFDATA::Name)};
inline constexpr BoardFile kNetworkDat = {
    "MWORK\\NETWORK.DAT", true, FileKind::kRecords, sizeof(NETWORKDATA), "network", nullptr, sizeof(NETWORKDATA::Name)};
inline constexpr BoardFile kFareaDat = {"MWORK\\FAREA.DAT", true,    FileKind::kRecords,     sizeof(FAREADATA),
                                        "file area",        nullptr, sizeof(FAREADATA::Name)};
inline constexpr BoardFile kWhosonDat = {
    "MWORK\\WHOSON.DAT", true, FileKind::kRecords, sizeof(WHOSONDATA), "node", nullptr, sizeof(WHOSONDATA::Name)};
inline constexpr BoardFile kDoorsTmp = {"NWORK\\DOORS.TMP", false, FileKind::kRecords, sizeof(DOORSTMPDATA), nullptr,
                                        "the door record",  0};
// A node's events file: EVENTS.DAT unless EVENTS_DAT::Open is given another name.
inline constexpr BoardFile kEventsDat = {
    "NWORK\\EVENTS.DAT", false, FileKind::kRecords, sizeof(EVENTSDATA), "event", nullptr, 0};
// A conference's files, "MWORK\\M%04d.HDR" and ".TXT" of its number.
inline constexpr BoardFile kHeaderFile = {
    "MWORK\\M%04d.HDR", true, FileKind::kRecords, sizeof(MHDRDATA), "message header", nullptr, 0};
inline constexpr BoardFile kMessageText = {"MWORK\\M%04d.TXT", true, FileKind::kText, 0, nullptr, nullptr, 0};

// The file among the above that a file called `name` (its own name, any
// letter case) is in node 1's MWORK (`in_mwork`), in a node's NWORK
// (`in_nwork`) or in a node's main directory (neither); *conference gets
// the number of an Mnnnn file. Null for a file the library has no layout
// for.
const BoardFile* FindBoardFile(const std::string& name, bool in_mwork, bool in_nwork, int32_t* conference);

// User u's record for conference k in USERS.SPM is USERS_SPM::RecordNumber
// (the public header), the one place of that rule.

}  // namespace zeb::layout

#endif  // ZEB_LIB_LOCK_LAYOUT_H_
