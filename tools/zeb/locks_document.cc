// The locks document: the board's byte-range locks (documents.h).
#include "codepage.h"
#include "documents.h"

namespace zebcli {

namespace {

// The default keeps the result a real string for a value with no case here, so LocksJson can put
// it in the document without a null check.
const char* CoversName(int16_t covers) {
  switch (covers) {
    case kZebCoversRecords:
      return "records";
    case kZebCoversSlots:
      return "slots";
    case kZebCoversIndexGate:
      return "index-gate";
    case kZebCoversWholeFile:
      return "whole-file";
    case kZebCoversReaderWindow:
      return "reader-window";
    case kZebCoversCopyBlock:
      return "copy-block";
    case kZebCoversSharingGate:
      return "sharing-gate";
    case kZebCoversSharing:
      return "sharing";
    case kZebCoversDosSharing:
      return "dos-sharing";
    default:
      return "bytes";
  }
}

// The return type is Json, so that nullptr becomes a JSON null: a mode outside the four deny
// values is shown as unknown instead of under a wrong name.
Json ModeJson(int16_t mode) {
  switch (mode) {
    case kZebDenyNone:
      return "deny-none";
    case kZebDenyWrite:
      return "deny-write";
    case kZebDenyRead:
      return "deny-read";
    case kZebDenyAll:
      return "deny-all";
    default:
      return nullptr;
  }
}

// 1 and 2 are the single rights and 3 is both; any other value, 0 included, gives null.
Json AccessJson(int16_t access) {
  switch (access) {
    case 1:
      return "read";
    case 2:
      return "write";
    case 3:
      return "read-write";
    default:
      return nullptr;
  }
}

}  // namespace

// The library returns how many locks there are, which may be more than the room it was given. With
// 70 locks the first call, with room for 64, returns 70; the vector grows to 86, the second call
// fits, and the result is cut to 70.
std::vector<ZebBoardLock> ReadBoardLocks() {
  std::vector<ZebBoardLock> locks(64);
  char message[512];
  for (;;) {
    const int32_t n = ZebListBoardLocks(locks.data(), static_cast<int32_t>(locks.size()), message, sizeof message);
    // This result is picked out before the general test, so that it ends with kUsage and not with
    // kIoFailure.
    if (n == kZebLocksUnsupported) throw Failure(kUsage, message);
    if (n < 0) throw Failure(kIoFailure, message);
    // The table may have grown between two reads: read again with room.
    if (static_cast<std::size_t>(n) <= locks.size()) {
      // Entries past n were not filled in, and LocksJson walks the whole vector, so they must go.
      locks.resize(static_cast<std::size_t>(n));
      return locks;
    }
    // The 16 spare entries let a few more locks appear before the next read without forcing
    // another round.
    locks.resize(static_cast<std::size_t>(n) + 16);
  }
}

// Unset values become null and keys are not left out, so each lock has the same keys.
Json LocksJson(const std::vector<ZebBoardLock>& locks) {
  Json document = {{"locks", Json::array()}};
  for (const ZebBoardLock& lock : locks) {
    Json holders = Json::array();
    for (int16_t i = 0; i < lock.HolderCount; ++i) {
      const ZebLockHolder& h = lock.Holders[i];
      holders.push_back({{"pid", h.Pid},
                         {"program", BoardText(h.Program, sizeof h.Program, false)},
                         {"state", std::string(1, h.State)}});
    }
    // Only a First above 0 counts as a number. First 5 with Last 0 gives "first" 5 and "last"
    // null; First 0 makes both null, whatever Last holds.
    const bool numbered = lock.First > 0;
    const std::string name = BoardText(lock.Name, sizeof lock.Name, false);
    document["locks"].push_back({{"file", BoardText(lock.File, sizeof lock.File, false)},
                                 {"start", lock.Start},
                                 {"end", lock.End == UINT64_MAX ? Json(nullptr) : Json(lock.End)},
                                 {"covers", CoversName(lock.Covers)},
                                 {"first", numbered ? Json(lock.First) : Json(nullptr)},
                                 {"last", numbered && lock.Last > 0 ? Json(lock.Last) : Json(nullptr)},
                                 {"meaning", BoardText(lock.Meaning, sizeof lock.Meaning, false)},
                                 {"name", name.empty() ? Json(nullptr) : Json(name)},
                                 {"mode", ModeJson(lock.Mode)},
                                 {"access", AccessJson(lock.Access)},
                                 {"lock", lock.Write != 0 ? "write" : "read"},
                                 {"kind", lock.OpenFile != 0 ? "ofd" : "classic"},
                                 {"holders", holders}});
  }
  return document;
}

Json LocksDocument() { return LocksJson(ReadBoardLocks()); }

}  // namespace zebcli
