// Fault walks (support/fault_walk.h) over whole operations: rankit's run,
// a chat getch and putch, ZebCopyFile, an index Insert and Replace, and a
// post's counters, each under every fault class (a full disk, an I/O error,
// a refused permission, a file-size limit, a sharing violation or a refused
// lock, once or from a chosen call on); then the instrumented platform's
// own faults, which every walk relies on.
//
// A write that lengthens a file and is cut short is taken back, an index
// slot is written so that a cut leaves it as it was, a rename stopped
// half-way is undone, and an unlock the OS refuses is tried again (and
// cleared by a fresh open when it stays refused), so every scenario requires
// the files exactly as before or as after. A few outcomes that nothing can
// take back are accepted, and counted in each walk's summary line so that
// they stay in sight:
//   - a record overwritten in place and cut short (the short-write class):
//     the old file with a prefix of the new record, nothing else. A full
//     disk cannot cut such a write short on ordinary file systems (its
//     blocks exist already); an I/O error or a crash can.
//   - under a lasting fault (every call from the Nth on fails), what the
//     index leaves when the fault refuses the write that would take a step
//     back: an empty slot holding the rest of an entry whose first byte
//     never followed (it reads as empty), a slot left with the mark of an
//     overwrite (it matches no name), an entry moved back left in two slots,
//     both names after a rename whose new entry could not be taken back.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <zebapi.h>

#include "rankit.h"
#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/fault_walk.h"
#include "support/index_slots.h"
#include "support/instrumented_platform.h"
#include "support/open_streams.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zeb::platform::FileStamp;
using zeb::platform::Native;

// True when `now` is `was` but for bytes 1-64 of `slot`, whose Name[0] is
// still 0: an entry whose first byte never followed the rest. The slot reads
// as empty, as it did.
bool OnlyRestOfEmptySlotDiffers(const Bytes& was, const Bytes& now, int32_t slot) {
  const std::size_t base = static_cast<std::size_t>(slot - 1) * 65;
  if (now.size() != was.size() || now.size() < base + 65 || was[base] != 0 || now[base] != 0) return false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if ((i <= base || i >= base + 65) && now[i] != was[i]) return false;
  }
  return true;
}

// --- Scenario: rankit's whole run -----------------------------------------------

constexpr int16_t kNewLevel = 77;
constexpr int32_t kDoorUser = 2;

std::string NodeDir(const fs::path& root) { return (root / "n1").string(); }

Bytes Records(std::size_t size, int count, uint8_t seed) {
  Bytes bytes(size * static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((seed + i * 13) % 251 + 1);
  return bytes;
}

std::vector<UserRecord> RankitUsers() {
  std::vector<UserRecord> users;
  for (int n = 1; n <= 3; ++n) {
    UserRecord user;
    user.Pattern(static_cast<uint8_t>(n * 50))
        .Name("USER " + std::to_string(n))
        .SecurityLevel(static_cast<int16_t>(100 + n));
    users.push_back(user);
  }
  return users;
}

Bytes UsersFile(const std::vector<UserRecord>& users) {
  Bytes file;
  for (const UserRecord& u : users) file.insert(file.end(), u.bytes().begin(), u.bytes().end());
  return file;
}

// USERS.DAT as a successful run leaves it: the door's user at the new
// level, bits 10-79 of BitFields and the reserved area cleared.
Bytes RankitAfter() {
  Bytes file = UsersFile(RankitUsers());
  const std::size_t base = static_cast<std::size_t>(RecordOffset(kDoorUser, layout::kUsersSize));
  PutInt16(file, base + layout::kUsersSecurityLevel, kNewLevel);
  file[base + layout::kUsersBitFields + 1] &= 0x03;
  for (std::size_t i = 2; i < layout::kUsersBitFieldsSize; ++i) file[base + layout::kUsersBitFields + i] = 0;
  for (std::size_t i = 0; i < layout::kUsersReservedDataAreaSize; ++i) {
    file[base + layout::kUsersReservedDataArea + i] = 0;
  }
  return file;
}

void RankitBoard(const fs::path& root) {
  const fs::path node = root / "n1";
  fs::create_directories(node / "MWORK");
  fs::create_directories(node / "NWORK");
  WriteFile(node / "SYSDAT1.DAT", SysDat1Record(1));
  WriteFile(node / "SYSDAT2.DAT", SysDat2Record(node.string() + "/"));
  WriteFile(node / "NWORK" / "DOORS.TMP", DoorsTmpRecord(kDoorUser));
  WriteFile(node / "MWORK" / "USERS.DAT", UsersFile(RankitUsers()));
  // Every file ZebInitialize opens exists, so a run must create nothing.
  WriteFile(node / "MWORK" / "MCONF.DAT", Records(1024, 2, 3));
  WriteFile(node / "MWORK" / "FAREA.DAT", Records(4096, 1, 5));
  WriteFile(node / "MWORK" / "USERS.SPM", Records(13, 6, 7));
  WriteFile(node / "MWORK" / "USERS.SPF", Records(1, 3, 9));
  WriteFile(node / "MWORK" / "USERS.IDX", Records(65, 4, 11));
  WriteFile(node / "MWORK" / "ALIAS.IDX", Records(65, 4, 13));
}

// A scenario of this name, the rest to be filled in.
Scenario Named(const std::string& name) {
  Scenario s;
  s.name = name;
  return s;
}

Scenario RankitScenario() {
  Scenario s = Named("rankit");
  s.setup = RankitBoard;
  s.run = [](const fs::path& root) {
    std::string node = NodeDir(root);
    std::string level = std::to_string(kNewLevel);
    char name[] = "rankit";
    char* argv[] = {name, node.data(), level.data(), nullptr};
    return RankitMain(3, argv);
  };
  s.exit_code = [](int result) { return result; };
  s.waits_out_refused_locks = true;
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const std::string users = "n1/MWORK/USERS.DAT";
    const Bytes* now = FileIn(after, users);
    const Bytes* was = FileIn(before, users);
    const Bytes expected_after = RankitAfter();
    const bool written = r.returned && r.result == 0;
    if (now == nullptr) {
      broken += " USERS.DAT gone;";
    } else if (written && *now != expected_after) {
      broken += " exit 0 but USERS.DAT differs from the expected after-state at" +
                FormatOffsets(DiffOffsets(expected_after, *now)) + ";";
    } else if (!written && was != nullptr && *now != *was) {
      const std::size_t start = static_cast<std::size_t>(RecordOffset(kDoorUser, layout::kUsersSize));
      if (spec.fault.short_transfer && CutShortWrite(*was, expected_after, *now, start, start + layout::kUsersSize)) {
        broken += kTornInPlace;
      } else {
        broken +=
            " run failed (" + Outcome(r) + ") but USERS.DAT changed at " + FormatOffsets(DiffOffsets(*was, *now)) + ";";
      }
    }
    broken += TreeDiff(before, after, {users});
    if (r.returned && r.result != 0 && r.result != 99) {
      // A failed run says why on one line of its own.
      if (r.result < 2 || r.result > 5) broken += " unexpected result " + std::to_string(r.result) + ";";
      if (r.err.rfind("rankit: ", 0) != 0) broken += " no reason given for result " + std::to_string(r.result) + ";";
    }
    if (spec.must_succeed && !written) broken += " failed without a lasting fault;";
    return broken;
  };
  return s;
}

// --- Scenario: a chat getch and putch ---------------------------------------------

constexpr int16_t kChatNode = 2;

Bytes WhosonFile() {
  Bytes file = Records(layout::kWhosonSize, 3, 17);
  for (int n = 1; n <= 3; ++n) {
    const std::size_t base = static_cast<std::size_t>(RecordOffset(n, layout::kWhosonSize));
    PutInt16(file, base + layout::kWhosonHead, 5);
    PutInt16(file, base + layout::kWhosonTail, 5);
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(base + layout::kWhosonReservedDataArea),
              file.begin() + static_cast<std::ptrdiff_t>(base + layout::kWhosonSize), 0);
  }
  // Node 2's ring holds "xyz" at 5 to 7.
  const std::size_t base = static_cast<std::size_t>(RecordOffset(kChatNode, layout::kWhosonSize));
  file[base + layout::kWhosonChatBuffer + 5] = 'x';
  file[base + layout::kWhosonChatBuffer + 6] = 'y';
  file[base + layout::kWhosonChatBuffer + 7] = 'z';
  PutInt16(file, base + layout::kWhosonHead, 8);
  return file;
}

// Node 1's MWORK directory under `root`, made when missing.
fs::path MadeMwork(const fs::path& root) {
  const fs::path mwork = root / "n1" / "MWORK";
  fs::create_directories(mwork);
  return mwork;
}

void ChatBoard(const fs::path& root) { WriteFile(MadeMwork(root) / "WHOSON.DAT", WhosonFile()); }

void UseBoard(const fs::path& root) {
  const std::string node1 = (root / "n1").string() + "/";
  std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
  ZebCheckForShareExe();
}

// The board at `root` used, node 1's USERS.IDX opened for `call` and
// closed after it: the slot `call` gave, as the step's result.
int OnUsersIdx(const fs::path& root, const std::function<int32_t()>& call) {
  UseBoard(root);
  ZebUsers_Idx.Open(0);
  const int32_t slot = call();
  ZebUsers_Idx.Close();
  return static_cast<int>(slot);
}

// Node 1's USERS.IDX, as a tree names it.
const char kUsersIdx[] = "n1/MWORK/USERS.IDX";

// A chat operation whose success must show as the one change `after` makes
// to WHOSON.DAT, and whose failure as no change at all.
Scenario ChatScenario(const std::string& name, std::function<int()> op, std::function<bool(int)> succeeded,
                      std::function<void(Bytes&)> after) {
  Scenario s = Named(name);
  s.setup = ChatBoard;
  s.run = [op](const fs::path& root) {
    UseBoard(root);
    ZebWhoson_Dat.Open();
    const int result = op();
    ZebWhoson_Dat.Close();
    return result;
  };
  s.check = [succeeded, after](const Tree& before, const Tree& now_tree, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const std::string whoson = "n1/MWORK/WHOSON.DAT";
    const Bytes* now = FileIn(now_tree, whoson);
    const Bytes* was = FileIn(before, whoson);
    if (now == nullptr || was == nullptr) return std::string(" WHOSON.DAT gone;");
    Bytes expected = *was;
    after(expected);
    const bool ok = r.returned && succeeded(r.result);
    if (r.returned && !ok && r.result != -1 && r.result != 0) {
      broken += " result " + std::to_string(r.result) + " is neither success nor failure;";
    }
    if (ok && *now != expected) {
      broken += " succeeded but WHOSON.DAT differs from the after-state at " +
                FormatOffsets(DiffOffsets(expected, *now)) + ";";
    }
    const std::size_t start = static_cast<std::size_t>(RecordOffset(kChatNode, layout::kWhosonSize));
    if (!ok && *now != *was) {
      if (spec.fault.short_transfer && CutShortWrite(*was, expected, *now, start, start + layout::kWhosonSize)) {
        broken += kTornInPlace;
      } else {
        broken += " failed but WHOSON.DAT changed at " + FormatOffsets(DiffOffsets(*was, *now)) + ";";
      }
    }
    if (spec.must_succeed && !ok) broken += " failed without a lasting fault;";
    broken += TreeDiff(before, now_tree, {whoson});
    return broken;
  };
  return s;
}

Scenario GetchScenario() {
  return ChatScenario(
      "chat getch", [] { return static_cast<int>(ZebWhoson_Dat.getch(kChatNode)); },
      [](int result) { return result == 'x'; },
      [](Bytes& file) {
        PutInt16(file, static_cast<std::size_t>(RecordOffset(kChatNode, layout::kWhosonSize)) + layout::kWhosonTail, 6);
      });
}

Scenario PutchScenario() {
  return ChatScenario(
      "chat putch", [] { return ZebWhoson_Dat.putch(kChatNode, 'Q') ? 1 : 0; }, [](int result) { return result == 1; },
      [](Bytes& file) {
        const std::size_t base = static_cast<std::size_t>(RecordOffset(kChatNode, layout::kWhosonSize));
        file[base + layout::kWhosonChatBuffer + 8] = 'Q';
        PutInt16(file, base + layout::kWhosonHead, 9);
      });
}

// --- Scenario: ZebCopyFile --------------------------------------------------------

constexpr std::size_t kCopyBytes = 61440 * 2 + 1000;  // two whole blocks and a part

// A fixed time with nanoseconds, far from "now" (in 2205: beyond 32-bit
// seconds). Windows keeps file times in 100 ns steps: finer digits cannot
// come back there.
FileStamp SourceStamp() {
#ifdef _WIN32
  return FileStamp{7437664000, 123456700};
#else
  return FileStamp{7437664000, 123456789};
#endif
}

// Stamps are read and set through the OS layer itself (not the platform
// under test, which would count and fail the calls): the mingw runtime's
// std::filesystem does not give back the stamps it sets.
std::optional<FileStamp> StampOf(const fs::path& path) {
  std::FILE* stream = nullptr;
  if (Native().Open(path.string().c_str(), "rb", zeb::platform::kShareDenyNone, &stream) != Error::kNone) {
    return std::nullopt;
  }
  FileStamp stamp;
  const Error got = Native().GetStamp(stream, &stamp);
  Native().Close(stream);
  if (got != Error::kNone) return std::nullopt;
  return stamp;
}

bool SameStamp(const std::optional<FileStamp>& a, const FileStamp& b) {
  return a && a->seconds == b.seconds && a->nanoseconds == b.nanoseconds;
}

void SetStamp(const fs::path& path, const FileStamp& stamp) {
  std::FILE* stream = nullptr;
  if (Native().Open(path.string().c_str(), "r+b", zeb::platform::kShareDenyNone, &stream) != Error::kNone) {
    throw std::runtime_error("cannot open " + path.string());
  }
  const Error set = Native().SetStamp(stream, stamp);
  Native().Close(stream);
  if (set != Error::kNone || !SameStamp(StampOf(path), stamp)) {
    throw std::runtime_error("cannot stamp " + path.string());
  }
}

// A copy of two whole blocks and a part. ZebCopyFile reports nothing, so
// the child reports what the files show, from inside (the snapshots hold no
// stamps): the run's result is 10 * the streams still open + 1 when the
// source's stamp changed + 2 when the target bears the source's stamp, so
// a result of 2 is a finished copy and 0 one that stopped.
Scenario CopyScenario() {
  Scenario s = Named("ZebCopyFile");
  s.setup = [](const fs::path& root) {
    WriteFile(root / "SOURCE.DAT", Records(1, static_cast<int>(kCopyBytes), 19));
    SetStamp(root / "SOURCE.DAT", SourceStamp());
  };
  s.run = [](const fs::path& root) {
    UseBoard(root);
    const fs::path target = root / "TARGET.DAT";
    ZebCopyFile((root / "SOURCE.DAT").string().c_str(), target.string().c_str());
    const int open_streams = static_cast<int>(OpenLayerStreams());
    const bool source_stamp_kept = SameStamp(StampOf(root / "SOURCE.DAT"), SourceStamp());
    const bool target_stamped = fs::exists(target) && SameStamp(StampOf(target), SourceStamp());
    return open_streams * 10 + (source_stamp_kept ? 0 : 1) + (target_stamped ? 2 : 0);
  };
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    // The source is never touched; the target may be anything but a
    // partial copy that looks finished.
    std::string broken = TreeDiff(before, after, {"TARGET.DAT"});
    if (!r.returned) return broken;
    if (r.result / 10 != 0) broken += " " + std::to_string(r.result / 10) + " streams left open;";
    const int stamps = r.result % 10;
    if ((stamps & 1) != 0) broken += " the source's stamp changed;";
    const Bytes* source = FileIn(before, "SOURCE.DAT");
    const Bytes* target = FileIn(after, "TARGET.DAT");
    const bool whole = source != nullptr && target != nullptr && *source == *target;
    if ((stamps & 2) != 0 && !whole) broken += " a partial target bears the source's stamp;";
    if (spec.must_succeed && !((stamps & 2) != 0 && whole)) {
      broken += " no whole, stamped copy without a lasting fault;";
    }
    return broken;
  };
  return s;
}

// --- Scenarios: the name index -----------------------------------------------------

constexpr std::size_t kSlot = kSlotSize;
constexpr int32_t kSlots = kZebIndexSlots;

// The slot that holds `name` on its probe run, read from the file's bytes
// by the table's own rule (independently of the library's search); 0 when
// the run meets an empty slot or the end of the file first.
int32_t SlotOf(const Bytes& file, const std::string& name, int32_t* record = nullptr) {
  const int32_t slots = static_cast<int32_t>(std::min<std::size_t>(file.size() / kSlot, kSlots));
  int32_t slot = HomeSlot(name);
  for (int32_t probe = 0; probe < kSlots; ++probe, slot = slot == kSlots ? 1 : slot + 1) {
    if (slot > slots) return 0;
    const std::size_t base = static_cast<std::size_t>(slot - 1) * kSlot;
    const char* field = reinterpret_cast<const char*>(file.data() + base);
    if (field[0] == '\0') return 0;
    const std::size_t length = strnlen(field, 61);
    bool same = length == name.size();
    for (std::size_t i = 0; same && i < length; ++i) same = AsciiUpper(field[i]) == AsciiUpper(name[i]);
    if (same) {
      if (record != nullptr) *record = GetInt32(file, base + 61);
      return slot;
    }
  }
  return 0;
}

// A table of all 65521 slots: the slots given, then empty ones (left as a
// hole in the file, which reads as zeros).
void WriteCompleteTable(const fs::path& path, const Bytes& slots) {
  WriteFile(path, slots);
  fs::resize_file(path, static_cast<std::uintmax_t>(kSlots) * kSlot);
}

// Every byte from `from` on is zero: slots beyond a table's old end that a
// completion added are empty.
bool ZeroFrom(const Bytes& file, std::size_t from) {
  for (std::size_t i = from; i < file.size(); ++i) {
    if (file[i] != 0) return false;
  }
  return true;
}

struct IndexNames {
  int32_t home = 0;
  std::string first;   // at home
  std::string second;  // at home + 1, its run also starting at home
  std::string fresh;   // inserted, its run starting at home
};

const IndexNames& InsertNames() {
  constexpr int32_t kHome = 5;
  static const IndexNames names{kHome, NameWithHome("FIRST ", kHome), NameWithHome("SECOND ", kHome),
                                NameWithHome("Fresh Name ", kHome)};
  return names;
}

// An Insert into a table of 12 slots (a short file, completed first to
// 65521 slots) whose run is taken at slots 5 and 6: the entry goes to 7.
Scenario InsertScenario() {
  Scenario s = Named("index Insert");
  s.setup = [](const fs::path& root) {
    Bytes file(12 * kSlot, 0);
    PutSlot(file, 5, InsertNames().first, 11);
    PutSlot(file, 6, InsertNames().second, 12);
    PutSlot(file, 9, "SOMEONE ELSE", 13);
    WriteFile(MadeMwork(root) / "USERS.IDX", file);
  };
  s.run = [](const fs::path& root) {
    return OnUsersIdx(root, [] { return ZebUsers_Idx.Insert(InsertNames().fresh.c_str(), 0x12345); });
  };
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const Bytes* was = FileIn(before, kUsersIdx);
    const Bytes* now = FileIn(after, kUsersIdx);
    if (was == nullptr || now == nullptr) return std::string(" USERS.IDX gone;");
    const bool inserted = r.returned && r.result == 7;
    if (r.returned && r.result != 0 && r.result != 7) broken += " Insert gave slot " + std::to_string(r.result) + ";";
    const std::size_t complete = static_cast<std::size_t>(kSlots) * kSlot;
    // The old slots stay; the table is either as it was or whole, and the
    // slots it gained are empty.
    Bytes expected = *was;
    if (inserted) PutSlot(expected, 7, InsertNames().fresh, 0x2345);
    const Bytes head(now->begin(), now->begin() + static_cast<std::ptrdiff_t>(std::min(now->size(), expected.size())));
    const bool sized = now->size() == was->size() || now->size() == complete;
    if (head == expected && ZeroFrom(*now, expected.size()) && sized) {
      if (inserted && now->size() != complete) broken += " inserted into an incomplete table;";
    } else if (Lasting(spec) && !inserted && now->size() == complete && ZeroFrom(*now, expected.size()) &&
               OnlyRestOfEmptySlotDiffers(expected, head, 7)) {
      // The entry's bytes 1-64 went in, then the fault refused its Name[0]
      // and the writes that would have put the old bytes back.
      broken += kEmptySlotKeptBytes;
    } else {
      broken += std::string(inserted ? " inserted, but" : " not inserted, but") + " USERS.IDX (" +
                std::to_string(now->size()) + " bytes) differs from what it should be at " +
                FormatOffsets(DiffOffsets(expected, head)) + ";";
    }
    if (spec.must_succeed && !inserted) broken += " failed without a lasting fault;";
    broken += TreeDiff(before, after, {kUsersIdx});
    return broken;
  };
  return s;
}

struct ReplaceNames {
  std::string old_name;  // at its home h
  std::string behind;    // at h + 1, its run starting at h: moved back when old goes
  std::string own;       // at h + 2, at its own home
  std::string new_name;  // its run starts at a slot held by `taken`
  std::string taken;
  int32_t h = 0;
  int32_t g = 0;  // new_name's home
};

const ReplaceNames& RenameNames() {
  static const ReplaceNames names = [] {
    ReplaceNames n;
    n.h = 40000;
    n.old_name = NameWithHome("Old Name ", n.h);
    n.behind = NameWithHome("BEHIND ", n.h);
    n.own = NameWithHome("OWN ", n.h + 2);
    n.g = 300;
    n.new_name = NameWithHome("New Name ", n.g);
    n.taken = NameWithHome("TAKEN ", n.g);
    return n;
  }();
  return names;
}

// A rename whose new name goes elsewhere: the new entry is written, the old
// slot blanked and the entry behind it moved back. Whatever a fault stops,
// every other entry must stay findable and the user must be findable under
// the old name or the new one, with the same record number.
Scenario ReplaceScenario() {
  Scenario s = Named("index Replace");
  s.setup = [](const fs::path& root) {
    const ReplaceNames& n = RenameNames();
    Bytes file;
    PutSlot(file, n.h, n.old_name, 21);
    PutSlot(file, n.h + 1, n.behind, 22);
    PutSlot(file, n.h + 2, n.own, 23);
    PutSlot(file, n.g, n.taken, 24);
    WriteCompleteTable(MadeMwork(root) / "USERS.IDX", file);
  };
  s.run = [](const fs::path& root) {
    return OnUsersIdx(root, [] { return ZebUsers_Idx.Replace(RenameNames().old_name.c_str(), RenameNames().new_name.c_str()); });
  };
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const ReplaceNames& n = RenameNames();
    const Bytes* was = FileIn(before, kUsersIdx);
    const Bytes* now = FileIn(after, kUsersIdx);
    if (was == nullptr || now == nullptr) return std::string(" USERS.IDX gone;");
    const bool renamed = r.returned && r.result != 0;
    // Whatever the outcome: every other entry is found with its own number,
    // and the user under one of the two names at least, with its own.
    for (const auto& [name, record] : {std::pair<std::string, int32_t>{n.behind, 22}, {n.own, 23}, {n.taken, 24}}) {
      int32_t found = 0;
      if (SlotOf(*now, name, &found) == 0) {
        broken += " " + name + " no longer found;";
      } else if (found != record) {
        broken += " " + name + " found with record " + std::to_string(found) + ";";
      }
    }
    int32_t old_record = 0;
    int32_t new_record = 0;
    const bool has_old = SlotOf(*now, n.old_name, &old_record) != 0;
    const bool has_new = SlotOf(*now, n.new_name, &new_record) != 0;
    if (!has_old && !has_new) broken += " the user is found under neither name;";
    if (has_old && old_record != 21) broken += " the old entry has record " + std::to_string(old_record) + ";";
    if (has_new && new_record != 21) broken += " the new entry has record " + std::to_string(new_record) + ";";

    // And the file is exactly as before (0) or as after (the new slot):
    // the new entry in the first empty slot of its run, the entry behind
    // the old one moved back into its slot, and its own slot blank.
    const int32_t target = n.g + 1;
    const std::size_t old_at = static_cast<std::size_t>(n.h - 1) * kSlot;
    const std::size_t behind_at = old_at + kSlot;
    const Bytes behind_slot(was->begin() + static_cast<std::ptrdiff_t>(behind_at),
                            was->begin() + static_cast<std::ptrdiff_t>(behind_at + kSlot));
    Bytes with_new = *was;
    PutSlot(with_new, target, n.new_name, 21);
    Bytes renamed_file = with_new;
    std::copy(behind_slot.begin(), behind_slot.end(), renamed_file.begin() + static_cast<std::ptrdiff_t>(old_at));
    std::fill(renamed_file.begin() + static_cast<std::ptrdiff_t>(behind_at),
              renamed_file.begin() + static_cast<std::ptrdiff_t>(behind_at + kSlot), 0);
    // Under a lasting fault, the rename stuck between two of its writes: the
    // old slot overwritten by its mark (then perhaps the rest of the entry
    // moved back), or the entry moved back and not yet blanked behind.
    const auto marked = [&] {
      if (now->size() != with_new.size() || (*now)[old_at] != 1) return false;
      Bytes rest_old(now->begin() + static_cast<std::ptrdiff_t>(old_at + 1),
                     now->begin() + static_cast<std::ptrdiff_t>(old_at + kSlot));
      const Bytes was_rest(was->begin() + static_cast<std::ptrdiff_t>(old_at + 1),
                           was->begin() + static_cast<std::ptrdiff_t>(old_at + kSlot));
      if (rest_old != was_rest && rest_old != Bytes(behind_slot.begin() + 1, behind_slot.end())) return false;
      Bytes others = *now;
      std::copy(was->begin() + static_cast<std::ptrdiff_t>(old_at),
                was->begin() + static_cast<std::ptrdiff_t>(old_at + kSlot),
                others.begin() + static_cast<std::ptrdiff_t>(old_at));
      return others == with_new;
    };
    Bytes behind_twice = renamed_file;
    std::copy(behind_slot.begin(), behind_slot.end(), behind_twice.begin() + static_cast<std::ptrdiff_t>(behind_at));
    if (renamed) {
      if (r.result != target) broken += " Replace gave " + std::to_string(r.result) + ";";
      if (*now == renamed_file) {
      } else if (Lasting(spec) && *now == behind_twice) {
        broken += kEntryInTwoSlots;
      } else if (Lasting(spec) && marked()) {
        broken += kSlotLeftMarked;
      } else {
        broken += " renamed, but USERS.IDX differs from the after-state at " +
                  FormatOffsets(DiffOffsets(renamed_file, *now)) + ";";
      }
    } else if (*now != *was && !(!r.returned && *now == renamed_file)) {
      if (Lasting(spec) && *now == with_new) {
        broken += kBothNames;
      } else if (Lasting(spec) && OnlyRestOfEmptySlotDiffers(*was, *now, target)) {
        broken += kEmptySlotKeptBytes;
      } else {
        broken += " not renamed (" + Outcome(r) + "), but USERS.IDX differs from the before-state at " +
                  FormatOffsets(DiffOffsets(*was, *now)) + ";";
      }
    }
    if (spec.must_succeed && !renamed) broken += " failed without a lasting fault;";
    broken += TreeDiff(before, after, {kUsersIdx});
    return broken;
  };
  return s;
}

// --- Scenario: ZebRebuildIndexes ------------------------------------------------------

// Two users, and in each table a ghost (an entry of no user) in every
// user's first slot, the user one slot further on: the rebuild drops the
// ghosts and moves the users back, a write of part of each table.
struct RebuildTables {
  Bytes old_names, old_aliases, new_names, new_aliases, users;
};

const RebuildTables& RebuildBoard() {
  static const RebuildTables tables = [] {
    RebuildTables t;
    t.old_names = t.old_aliases = t.new_names = t.new_aliases = EmptyIndexTable();
    std::vector<UserRecord> records;
    for (int n = 1; n <= 2; ++n) {
      const std::string name = "Member " + std::to_string(n);
      const std::string alias = "Handle " + std::to_string(n);
      records.push_back(UserRecord().Name(name).Alias(alias));
      for (auto [old_table, new_table, text] :
           {std::tuple<Bytes*, Bytes*, std::string>{&t.old_names, &t.new_names, name},
            std::tuple<Bytes*, Bytes*, std::string>{&t.old_aliases, &t.new_aliases, alias}}) {
        const int32_t home = HomeSlot(text);
        PutSlot(*old_table, home, NameWithHome("GHOST " + std::to_string(n) + "-", home), 60000 + n);
        PutSlot(*old_table, home + 1, text, n);
        PutSlot(*new_table, home, text, n);
      }
    }
    for (const UserRecord& r : records) t.users.insert(t.users.end(), r.bytes().begin(), r.bytes().end());
    return t;
  }();
  return tables;
}

Scenario RebuildScenario() {
  Scenario s = Named("index rebuild");
  s.setup = [](const fs::path& root) {
    const fs::path mwork = MadeMwork(root);
    WriteFile(mwork / "USERS.DAT", RebuildBoard().users);
    WriteFile(mwork / "USERS.IDX", RebuildBoard().old_names);
    WriteFile(mwork / "ALIAS.IDX", RebuildBoard().old_aliases);
  };
  s.run = [](const fs::path& root) {
    UseBoard(root);
    ZebUsers_Dat.Open();
    ZebUsers_Idx.Open(0);
    ZebAlias_Idx.Open(1);
    ZebRebuildReport report{};
    const bool rebuilt = ZebRebuildIndexes(&report);
    ZebUsers_Dat.Close();
    ZebUsers_Idx.Close();
    ZebAlias_Idx.Close();
    return rebuilt ? 1 : 0;
  };
  // The gates are given 60 attempts, as LockRecord gives a record; the rest
  // (the records of USERS.DAT, the tables' slots) is waited out.
  s.waits_out_refused_locks = false;
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const RebuildTables& t = RebuildBoard();
    const std::string names = kUsersIdx;
    const std::string aliases = "n1/MWORK/ALIAS.IDX";
    const Bytes* names_now = FileIn(after, names);
    const Bytes* aliases_now = FileIn(after, aliases);
    if (names_now == nullptr || aliases_now == nullptr) return std::string(" an index gone;");
    const bool rebuilt = r.returned && r.result == 1;
    const bool names_old = *names_now == t.old_names, names_new = *names_now == t.new_names;
    const bool aliases_old = *aliases_now == t.old_aliases, aliases_new = *aliases_now == t.new_aliases;
    const bool names_copy = FileIn(after, "n1/MWORK/USERS.NEW") != nullptr;
    const bool aliases_copy = FileIn(after, "n1/MWORK/ALIAS.NEW") != nullptr;
    if (rebuilt) {
      if (!names_new || !aliases_new) broken += " rebuilt, but a table is not the new one;";
      if (names_copy || aliases_copy) broken += " rebuilt, but a side copy is left;";
    } else {
      // USERS.IDX is written before ALIAS.IDX; a table written in part must
      // have its side copy left, for 'zeb check' to report.
      if (!names_old && !names_new) {
        broken += names_copy ? kTornInPlace : " USERS.IDX written in part without its side copy;";
      }
      if (!aliases_old && !aliases_new) {
        broken += aliases_copy ? kTornInPlace : " ALIAS.IDX written in part without its side copy;";
      }
      if (aliases_new && !names_new) broken += " ALIAS.IDX rebuilt before USERS.IDX;";
    }
    if (r.returned && r.result != 0 && r.result != 1) broken += " result " + std::to_string(r.result) + ";";
    if (spec.must_succeed && !rebuilt) broken += " failed without a lasting fault;";
    broken += TreeDiff(before, after, {names, aliases, "n1/MWORK/USERS.NEW", "n1/MWORK/ALIAS.NEW"});
    return broken;
  };
  return s;
}

// --- Scenario: a post through ZebUpdateFromAndTo ------------------------------------

// Three users, indexed by name; two conferences. User 1 posts to user 3 in
// conference 2: user 1's NumberOfMessagesPosted and USERS.SPM record
// (3 - 1) * 2 + 2 = 6 change, each file on its own.
constexpr int kSpmRecords = 6;

Bytes CountersUsers() {
  std::vector<UserRecord> users;
  for (int n = 1; n <= 3; ++n) {
    UserRecord user;
    user.Pattern(static_cast<uint8_t>(n * 20)).Name("POSTER " + std::to_string(n)).NumberOfMessagesPosted(1000 * n);
    users.push_back(user);
  }
  return UsersFile(users);
}

Bytes CountersSpm() {
  Bytes spm = Records(13, kSpmRecords, 23);
  for (int r = 1; r <= kSpmRecords; ++r)
    PutInt16(spm, static_cast<std::size_t>(r - 1) * 13 + 8, static_cast<int16_t>(100 + r));
  return spm;
}

Scenario PostScenario() {
  Scenario s = Named("ZebUpdateFromAndTo");
  s.setup = [](const fs::path& root) {
    const fs::path node = root / "n1";
    fs::create_directories(node / "MWORK");
    WriteFile(node / "SYSDAT1.DAT", SysDat1Record(1));
    WriteFile(node / "MWORK" / "USERS.DAT", CountersUsers());
    WriteFile(node / "MWORK" / "USERS.SPM", CountersSpm());
    WriteFile(node / "MWORK" / "USERS.SPF", Records(1, 3, 9));
    WriteFile(node / "MWORK" / "MCONF.DAT", Records(1024, 2, 3));
    WriteFile(node / "MWORK" / "FAREA.DAT", Records(4096, 1, 5));
    Bytes idx;
    for (int n = 1; n <= 3; ++n) {
      const std::string name = "POSTER " + std::to_string(n);
      PutSlot(idx, HomeSlot(name), name, n);
    }
    WriteCompleteTable(node / "MWORK" / "USERS.IDX", idx);
    WriteFile(node / "MWORK" / "ALIAS.IDX", Bytes{});
  };
  s.run = [](const fs::path& root) {
    UseBoard(root);
    ZebInitialize();
    ZebUpdateFromAndTo("Poster 1", "poster 3", 2);
    return 0;
  };
  s.check = [](const Tree& before, const Tree& after, const StepResult& r, const StepSpec& spec) {
    std::string broken;
    const std::string users = "n1/MWORK/USERS.DAT";
    const std::string spm = "n1/MWORK/USERS.SPM";
    const Bytes* users_now = FileIn(after, users);
    const Bytes* spm_now = FileIn(after, spm);
    if (users_now == nullptr || spm_now == nullptr) return std::string(" a file is gone;");
    // The sender's record as USERS_DAT::Write leaves it.
    Bytes users_after = *FileIn(before, users);
    PutInt32(users_after, layout::kUsersNumberOfMessagesPosted, 1001);
    users_after[layout::kUsersBitFields + 1] &= 0x03;
    for (std::size_t i = 2; i < layout::kUsersBitFieldsSize; ++i) users_after[layout::kUsersBitFields + i] = 0;
    for (std::size_t i = 0; i < layout::kUsersReservedDataAreaSize; ++i)
      users_after[layout::kUsersReservedDataArea + i] = 0;
    Bytes spm_after = *FileIn(before, spm);
    PutInt16(spm_after, 5 * 13 + 8, 107);
    spm_after[5 * 13 + 12] &= 0x03;
    const bool posted = *users_now == users_after;
    const bool counted = *spm_now == spm_after;
    if (!posted && *users_now != *FileIn(before, users)) {
      if (spec.fault.short_transfer &&
          CutShortWrite(*FileIn(before, users), users_after, *users_now, 0, layout::kUsersSize)) {
        broken += kTornInPlace;
      } else {
        broken += " USERS.DAT is neither as before nor as after (" +
                  FormatOffsets(DiffOffsets(*FileIn(before, users), *users_now)) + ");";
      }
    }
    if (!counted && *spm_now != *FileIn(before, spm)) {
      if (spec.fault.short_transfer && CutShortWrite(*FileIn(before, spm), spm_after, *spm_now, 5 * 13, 6 * 13)) {
        broken += kTornInPlace;
      } else {
        broken += " USERS.SPM is neither as before nor as after (" +
                  FormatOffsets(DiffOffsets(*FileIn(before, spm), *spm_now)) + ");";
      }
    }
    if (spec.must_succeed && !(posted && counted)) broken += " the post was not counted without a lasting fault;";
    (void)r;
    broken += TreeDiff(before, after, {users, spm});
    return broken;
  };
  return s;
}

// Walks one class of faults over a scenario, prints its summary line and
// fails the test with the first broken steps.
void WalkClass(const Scenario& scenario, FaultClass c) {
  const WalkReport r = Walk(scenario, c);
  ASSERT_EQ(r.clean_run, "") << "the clean run of " << scenario.name;
  ASSERT_TRUE(r.traced);
  std::cout << r.summary << "\n";
  // The fault must have been met: a walk whose faults all miss tests nothing.
  EXPECT_EQ(r.injected, r.points) << "steps whose fault was never reached";
  std::string first;
  for (std::size_t i = 0; i < r.broken.size() && i < 8; ++i) first += "\n  " + r.broken[i];
  EXPECT_TRUE(r.broken.empty()) << r.broken.size() << " of " << r.points << " steps broke an invariant:" << first;
}

// A step's child is this program started again: it finds them by name.
[[maybe_unused]] const bool kScenariosAdded =
    AddScenarios({&RankitScenario, &GetchScenario, &PutchScenario, &CopyScenario, &InsertScenario, &ReplaceScenario,
                  &PostScenario, &RebuildScenario});

// --- The walks ------------------------------------------------------------------------

class FaultWalk : public ::testing::TestWithParam<FaultClass> {};

TEST_P(FaultWalk, Rankit) { WalkClass(RankitScenario(), GetParam()); }
TEST_P(FaultWalk, ChatGetch) { WalkClass(GetchScenario(), GetParam()); }
TEST_P(FaultWalk, ChatPutch) { WalkClass(PutchScenario(), GetParam()); }
TEST_P(FaultWalk, CopyFile) { WalkClass(CopyScenario(), GetParam()); }
TEST_P(FaultWalk, IndexInsert) { WalkClass(InsertScenario(), GetParam()); }
TEST_P(FaultWalk, IndexReplace) { WalkClass(ReplaceScenario(), GetParam()); }
TEST_P(FaultWalk, Post) { WalkClass(PostScenario(), GetParam()); }
TEST_P(FaultWalk, IndexRebuild) { WalkClass(RebuildScenario(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Classes, FaultWalk, ::testing::ValuesIn(kAllFaultClasses),
                         [](const ::testing::TestParamInfo<FaultClass>& info) {
                           return FaultClassTestName(info.param);
                         });

// --- The instrumented platform's faults ------------------------------------------------

// A file of 100 bytes of 7 and the instrumented platform installed.
class InstrumentedPlatformFaults : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(file_, Bytes(100, 7)); }

  TempDir dir_{"zf"};
  const fs::path file_ = dir_.path() / "F.DAT";
  InstrumentedPlatform faults_;
  ScopedPlatform installed_{&faults_};
  zeb::platform::Platform& os_ = zeb::platform::Current();
};

// The walks rely on the counting and on what a failed call does; a platform
// that failed the wrong call, or a Close that kept the stream, would make
// every walk above meaningless.
TEST_F(InstrumentedPlatformFaults, FailsExactlyTheChosenCallAndCountsEveryKind) {

  faults_.Arm(Fault::Nth(Call::kReadAt, 2, Error::kIo));
  std::FILE* stream = nullptr;
  ASSERT_EQ(os_.Open(file_.string().c_str(), "r+b", zeb::platform::kShareDenyNone, &stream), Error::kNone);
  unsigned char buffer[10];
  std::size_t done = 99;
  EXPECT_EQ(os_.ReadAt(stream, 0, buffer, 10, &done), Error::kNone);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(os_.ReadAt(stream, 0, buffer, 10, &done), Error::kIo);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(os_.ReadAt(stream, 0, buffer, 10, &done), Error::kNone);
  EXPECT_EQ(faults_.Count(Call::kReadAt), 3u);
  EXPECT_EQ(faults_.Count(Call::kOpen), 1u);
  EXPECT_EQ(faults_.Count(Call::kAny), 4u);
  EXPECT_EQ(faults_.failures(), 1u);

  // Persistent from the 2nd call of any kind; a failed Close still closes.
  faults_.Arm(Fault::From(Call::kAny, 2, Error::kNoSpace));
  EXPECT_EQ(os_.Lock(stream, 0, 10), Error::kNone);
  EXPECT_EQ(os_.Unlock(stream, 0, 10), Error::kNoSpace);  // performed, then reported
  const std::size_t open_before = OpenLayerStreams();
  EXPECT_EQ(os_.Close(stream), Error::kNoSpace);
  EXPECT_EQ(OpenLayerStreams(), open_before - 1);
  EXPECT_FALSE(os_.Exists(file_.string().c_str()));
  EXPECT_EQ(faults_.failures(), 3u);

  // A short write moves half the bytes and reports the full disk.
  faults_.Disarm();
  ASSERT_EQ(os_.Open(file_.string().c_str(), "r+b", zeb::platform::kShareDenyNone, &stream), Error::kNone);
  Fault half = Fault::Nth(Call::kWriteAt, 1, Error::kNoSpace);
  half.short_transfer = true;
  faults_.Arm(half);
  const unsigned char ones[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(os_.WriteAt(stream, 0, ones, 10, &done), Error::kNoSpace);
  EXPECT_EQ(done, 5u);
  faults_.Disarm();
  os_.Close(stream);
  const Bytes bytes = ReadFile(file_);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{1, 1, 1, 1, 1, 7}));
}

// A failing unlock that keeps its lock really keeps it: another process is
// refused until the stream closes.
TEST_F(InstrumentedPlatformFaults, UnlockThatKeepsTheLockIsSeenByOtherProcesses) {
  std::FILE* stream = nullptr;
  ASSERT_EQ(os_.Open(file_.string().c_str(), "r+b", zeb::platform::kShareDenyNone, &stream), Error::kNone);
  Fault keep = Fault::Nth(Call::kUnlock, 1, Error::kIo);
  keep.keep_lock = true;
  faults_.Arm(keep);
  ASSERT_EQ(os_.Lock(stream, 10, 5), Error::kNone);
  EXPECT_EQ(os_.Unlock(stream, 10, 5), Error::kIo);
  EXPECT_NE(ProbeLocks(dir_.path()), "");
  EXPECT_EQ(ProbeLocksInAnotherProcess(dir_.path()), 1);
  os_.Close(stream);
  EXPECT_EQ(ProbeLocks(dir_.path()), "");
  EXPECT_EQ(ProbeLocksInAnotherProcess(dir_.path()), 0);
}

}  // namespace
}  // namespace zeb::test
