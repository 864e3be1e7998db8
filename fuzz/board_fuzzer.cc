// A whole board built from fuzzed bytes, driven through rankit's run and
// then through the name indexes, the waiting-message counters, the chat
// rings, the header searches and node set-up.
//
// The files come in every shape a board's files can have after years of
// DOS programs, crashes and copies: records of every type with arbitrary
// bytes, files shorter or longer than their records, a cut-off last record,
// text fields without their NUL, chat rings whose Head and Tail lie outside
// the ring, header files out of order, and name indexes that are missing,
// short, or complete with runs of colliding names, names without a NUL and
// names whose hash is negative.
//
// Besides ASan and UBSan, every input must keep these:
//   - rankit ends with one of its codes; when it reports success only the
//     door's user record changed, to the new level with its spare bits and
//     reserved area cleared; otherwise USERS.DAT is untouched;
//   - no operation writes past the end of USERS.DAT, USERS.SPM or
//     WHOSON.DAT, and the header file is never written;
//   - an index file keeps its length or becomes exactly a complete table;
//   - every chat record written has Head and Tail inside the ring, getch
//     gives -1 to 255 and puts no more than its text;
//   - a header search's result is a record that matches the key;
//   - nothing waits (one process never contends with itself) and no lock
//     is left held after an operation.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zebapi.h>

#include "fuzz_support.h"
#include "rankit.h"
#include "support/ascii.h"
#include "support/library_seams.h"
#include "support/open_streams.h"

namespace {

namespace fs = std::filesystem;
using zeb::fuzz::Bytes;
using zeb::fuzz::Require;

constexpr int32_t kSlots = kZebIndexSlots;
constexpr std::size_t kSlotSize = sizeof(USERSINDEX);

Bytes TakeBytes(FuzzedDataProvider& in, std::size_t n) {
  Bytes bytes = in.ConsumeBytes<uint8_t>(n);
  bytes.resize(n, 0);
  return bytes;
}

// `records` records of `size` bytes, then a cut-off piece of one more.
Bytes Records(FuzzedDataProvider& in, std::size_t size, int records) {
  Bytes file;
  for (int i = 0; i < records; ++i) {
    const Bytes record = TakeBytes(in, size);
    file.insert(file.end(), record.begin(), record.end());
  }
  if (in.ConsumeBool()) {
    const Bytes piece = TakeBytes(in, in.ConsumeIntegralInRange<std::size_t>(1, size - (size > 1 ? 1 : 0)));
    file.insert(file.end(), piece.begin(), piece.end());
  }
  return file;
}

void PutInt16(Bytes& b, std::size_t at, int16_t v) { std::memcpy(b.data() + at, &v, 2); }
void PutInt32(Bytes& b, std::size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }
int16_t GetInt16(const Bytes& b, std::size_t at) {
  int16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
int32_t GetInt32(const Bytes& b, std::size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

int32_t HomeSlot(const std::string& name) {
  const int32_t h = ZebHashIt(name.c_str());
  if (h >= 0) return h + 1;
  return h + 65537 <= kSlots ? h + 65537 : 1;
}

// Names for the indexes and the lookups: arbitrary bytes (0xFF included,
// so negative hashes come up), some over 60 characters, some exactly 61
// (an index slot then holds them without a NUL).
std::vector<std::string> NamePool(FuzzedDataProvider& in) {
  std::vector<std::string> pool;
  const int n = in.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < n; ++i) {
    std::string name = in.ConsumeRandomLengthString(64);
    name = name.substr(0, strnlen(name.c_str(), name.size()));  // C string view of it
    if (in.ConsumeBool() && !name.empty()) name.resize(61, name.back());
    if (in.ConsumeBool()) name.insert(name.begin(), '\xFF');
    pool.push_back(name);
  }
  return pool;
}

const std::string& Pick(FuzzedDataProvider& in, const std::vector<std::string>& pool) {
  return pool[in.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)];
}

// One slot's bytes: the name cut to the field (a name of 61 characters or
// more fills it without a NUL) and the record number.
Bytes Slot(const std::string& name, int32_t record) {
  Bytes slot(kSlotSize, 0);
  std::memcpy(slot.data(), name.data(), std::min<std::size_t>(name.size(), 61));
  PutInt32(slot, 61, record);
  return slot;
}

// An index: missing, short, or a complete table (a sparse file: only the
// slots with entries are written) with runs of entries around the home
// slots of the pool's names.
void WriteIndex(FuzzedDataProvider& in, const fs::path& path, const std::vector<std::string>& pool, int users) {
  const int shape = in.ConsumeIntegralInRange(0, 3);
  if (shape == 0) return;
  if (shape == 1) {
    zeb::fuzz::WriteBytes(path, Records(in, kSlotSize, in.ConsumeIntegralInRange(0, 12)));
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const int entries = in.ConsumeIntegralInRange(0, 24);
  for (int i = 0; i <= entries; ++i) {
    const std::string& name = Pick(in, pool);
    int32_t slot = HomeSlot(name) + in.ConsumeIntegralInRange(0, 4);
    if (shape == 2) slot = in.ConsumeIntegralInRange(1, 16);
    if (i == entries) {
      // The last slot, so that runs wrap; or nothing.
      if (!in.ConsumeBool()) break;
      slot = kSlots;
    }
    if (slot > kSlots) slot -= kSlots;
    const Bytes bytes = Slot(name, in.ConsumeIntegralInRange(-2, users + 2));
    out.seekp(static_cast<std::streamoff>(slot - 1) * static_cast<std::streamoff>(kSlotSize));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  out.close();
  if (shape == 3) fs::resize_file(path, static_cast<std::uintmax_t>(kSlots) * kSlotSize);
}

// rankit's level: atol's reading of decimal text, cut to 16 bits.
int16_t Level(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFFu));
}

struct Board {
  fs::path node;  // this node's and node 1's main directory
  fs::path Mwork(const char* name) const { return node / "MWORK" / name; }
};

Board Build(FuzzedDataProvider& in, std::vector<std::string>* pool) {
  Board b;
  b.node = zeb::fuzz::ScratchDir() / "b" / "N";
  fs::create_directories(b.node / "MWORK");
  fs::create_directories(b.node / "NWORK");
  const std::string node1 = b.node.string() + "/";

  // SYSDAT2.DAT: node 1's directory with its NUL, the field filled to its
  // 81st byte with slashes (no NUL), a record cut short or overlong, or none.
  const int sysdat2 = in.ConsumeIntegralInRange(0, 3);
  if (sysdat2 != 3) {
    Bytes record = TakeBytes(in, sizeof(SYSDAT2DATA));
    std::memset(record.data(), 0, 81);
    if (sysdat2 == 1) {
      std::memset(record.data(), '/', 81);
      std::memcpy(record.data(), node1.data(), node1.size());
    } else {
      std::memcpy(record.data(), node1.data(), node1.size());
    }
    if (sysdat2 == 2) record.resize(in.ConsumeIntegralInRange<std::size_t>(0, 2 * sizeof(SYSDAT2DATA)), 0x20);
    zeb::fuzz::WriteBytes(b.node / "SYSDAT2.DAT", record);
  }

  const int users = in.ConsumeIntegralInRange(0, 4);
  if (in.ConsumeIntegralInRange(0, 7) != 0) {
    Bytes door = TakeBytes(in, sizeof(DOORSTMPDATA));
    if (in.ConsumeBool()) PutInt32(door, 16, in.ConsumeIntegralInRange(0, users + 1));
    if (in.ConsumeIntegralInRange(0, 5) == 0) door.resize(in.ConsumeIntegralInRange<std::size_t>(0, 84), 0);
    zeb::fuzz::WriteBytes(b.node / "NWORK" / "DOORS.TMP", door);
  }
  if (in.ConsumeBool()) zeb::fuzz::WriteBytes(b.node / "SYSDAT1.DAT", Records(in, sizeof(SYSDAT1DATA), 1));
  zeb::fuzz::WriteBytes(b.Mwork("USERS.DAT"), Records(in, sizeof(USERSDATA), users));
  const int conferences = in.ConsumeIntegralInRange(0, 3);
  zeb::fuzz::WriteBytes(b.Mwork("MCONF.DAT"), Records(in, sizeof(MCONFDATA), conferences));
  if (in.ConsumeBool())
    zeb::fuzz::WriteBytes(b.Mwork("FAREA.DAT"), Records(in, sizeof(FAREADATA), in.ConsumeIntegralInRange(0, 2)));
  zeb::fuzz::WriteBytes(b.Mwork("USERS.SPM"),
                        Records(in, sizeof(USERSSUPMESSAGES), in.ConsumeIntegralInRange(0, users * conferences + 2)));
  zeb::fuzz::WriteBytes(b.Mwork("USERS.SPF"), TakeBytes(in, in.ConsumeIntegralInRange<std::size_t>(0, 8)));

  *pool = NamePool(in);
  WriteIndex(in, b.Mwork("USERS.IDX"), *pool, users);
  WriteIndex(in, b.Mwork("ALIAS.IDX"), *pool, users);

  // WHOSON.DAT: rings mostly in shape, sometimes with Head or Tail outside.
  const int nodes = in.ConsumeIntegralInRange(0, 4);
  Bytes whoson;
  for (int n = 0; n < nodes; ++n) {
    Bytes record = TakeBytes(in, sizeof(WHOSONDATA));
    if (in.ConsumeIntegralInRange(0, 3) != 0) {
      PutInt16(record, 1089, in.ConsumeIntegralInRange<int16_t>(0, 1023));
      PutInt16(record, 1091, in.ConsumeIntegralInRange<int16_t>(0, 1023));
    }
    whoson.insert(whoson.end(), record.begin(), record.end());
  }
  if (in.ConsumeBool()) whoson.resize(whoson.size() + in.ConsumeIntegralInRange<std::size_t>(1, 100), 0);
  zeb::fuzz::WriteBytes(b.Mwork("WHOSON.DAT"), whoson);

  // M0001.HDR: numbers ascending, or as they come.
  const int headers = in.ConsumeIntegralInRange(0, 8);
  Bytes hdr;
  int32_t number = in.ConsumeIntegralInRange(-5, 5);
  const bool sorted = in.ConsumeBool();
  for (int n = 0; n < headers; ++n) {
    Bytes record = TakeBytes(in, sizeof(MHDRDATA));
    number += in.ConsumeIntegralInRange(0, 3);
    PutInt32(record, 303, sorted ? number : in.ConsumeIntegralInRange(-10, 40));
    if (in.ConsumeBool()) PutInt32(record, 315, ZebHashIt(Pick(in, *pool).c_str()));
    hdr.insert(hdr.end(), record.begin(), record.end());
  }
  if (in.ConsumeBool()) hdr.resize(hdr.size() + in.ConsumeIntegralInRange<std::size_t>(1, 1023), 0x41);
  zeb::fuzz::WriteBytes(b.Mwork("M0001.HDR"), hdr);
  return b;
}

// With ZEB_FUZZ_STATS set, how often rankit ended with each code, printed
// at exit: a corpus whose runs all fail early tests little of the run.
int g_codes[100] = {};
void PrintCodes() {
  std::fprintf(stderr, "rankit codes:");
  for (int c = 0; c < 100; ++c) {
    if (g_codes[c] != 0) std::fprintf(stderr, " %d x%d", c, g_codes[c]);
  }
  std::fprintf(stderr, "\n");
}
void NoteRankitCode(int code) {
  static const bool enabled = [] {
    if (std::getenv("ZEB_FUZZ_STATS") == nullptr) return false;
    std::atexit(&PrintCodes);
    return true;
  }();
  if (enabled && code >= 0 && code < 100) ++g_codes[code];
}

void RequireNoHeldLocks() {
  for (std::FILE* stream : {ZebUsers_Dat.Users_Dat.File, ZebUsers_Spm.Users_Spm.File, ZebUsers_Idx.Users_Idx.File,
                            ZebAlias_Idx.Users_Idx.File, ZebWhoson_Dat.Whoson_Dat.File, ZebMnnnn_Hdr.Mnnnn_Hdr.File,
                            ZebSysDat1_Dat.SysDat1_Dat.File}) {
    if (stream != nullptr) Require(!zeb::test::HasHeldRanges(stream), "a record lock is still held after an operation");
  }
}

void RunRankit(FuzzedDataProvider& in, const Board& b) {
  const Bytes users_before = zeb::fuzz::ReadBytes(b.Mwork("USERS.DAT"));
  const Bytes door = zeb::fuzz::ReadBytes(b.node / "NWORK" / "DOORS.TMP");
  const bool had_sysdat2 = fs::exists(b.node / "SYSDAT2.DAT");
  std::string dir = b.node.string();
  if (in.ConsumeBool()) dir += "/";
  std::string level = in.ConsumeRandomLengthString(12);
  level = level.substr(0, strnlen(level.c_str(), level.size()));
  char name[] = "rankit";
  char* argv[] = {name, dir.data(), level.data(), nullptr};
  const int code = RankitMain(3, argv);
  NoteRankitCode(code);
  Require(code == 0 || (code >= 2 && code <= 5) || code == 99, "rankit ended with a code it does not have");
  Require(had_sysdat2 || !fs::exists(b.node / "SYSDAT2.DAT"), "rankit left an empty SYSDAT2.DAT");

  const Bytes users_after = zeb::fuzz::ReadBytes(b.Mwork("USERS.DAT"));
  if (code != 0) {
    Require(users_after == users_before, "rankit failed but changed USERS.DAT");
    return;
  }
  Require(door.size() >= sizeof(DOORSTMPDATA), "rankit succeeded without a door record");
  const uint16_t user = static_cast<uint16_t>(GetInt32(door, 16) & 0xFFFF);
  const std::size_t base = static_cast<std::size_t>(user - 1) * sizeof(USERSDATA);
  Require(user >= 1 && base + sizeof(USERSDATA) <= users_before.size(), "rankit wrote a user who does not exist");
  Bytes expected = users_before;
  PutInt16(expected, base + 408, Level(level));
  expected[base + 458 + 1] &= 0x03;
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(base + 460),
            expected.begin() + static_cast<std::ptrdiff_t>(base + 1024), 0);
  Require(users_after == expected, "rankit's write is not the level change alone");
}

void ChatOps(FuzzedDataProvider& in, const Board& b) {
  ZebWhoson_Dat.Open();
  const int ops = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < ops; ++i) {
    const int16_t node = in.ConsumeIntegralInRange<int16_t>(-1, 5);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: {
        const int16_t hit = ZebWhoson_Dat.kbhit(node);
        Require(hit == 0 || hit == 1, "kbhit is neither 0 nor 1");
        break;
      }
      case 1: {
        const int16_t ch = ZebWhoson_Dat.getch(node);
        Require(ch >= -1 && ch <= 255, "getch outside -1 to 255");
        break;
      }
      case 2:
        // A full ring or a missing record refuses; either is fine here.
        static_cast<void>(ZebWhoson_Dat.putch(node, in.ConsumeIntegral<int16_t>()));
        break;
      default: {
        std::string text = in.ConsumeRandomLengthString(40);
        const std::size_t length = strnlen(text.c_str(), text.size());
        const int16_t stored = ZebWhoson_Dat.puts(node, text.c_str());
        Require(stored >= 0 && static_cast<std::size_t>(stored) <= length, "puts stored more than its text");
        break;
      }
    }
    RequireNoHeldLocks();
  }
  ZebWhoson_Dat.Close();
  (void)b;
}

void HeaderOps(FuzzedDataProvider& in, const std::vector<std::string>& pool) {
  ZebMnnnn_Hdr.Open(1);
  const int32_t records = std::min<int32_t>(ZebMnnnn_Hdr.Length(), 32767);
  const int ops = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < ops; ++i) {
    const int32_t key = in.ConsumeIntegralInRange(-12, 45);
    const int kind = in.ConsumeIntegralInRange(0, 2);
    const int32_t hash = ZebHashIt(Pick(in, pool).c_str());
    const int16_t found = kind == 0   ? ZebMnnnn_Hdr.Search(key)
                          : kind == 1 ? ZebMnnnn_Hdr.GetNext(key)
                                      : ZebMnnnn_Hdr.GetYourNext(hash, key);
    Require(found == -1 || (found >= 1 && found <= records), "a header search gave a record that is not there");
    if (found >= 1) {
      const MHDRDATA& h = ZebMnnnn_Hdr.Mnnnn_Hdr.Data;
      if (kind == 0) Require(h.Number == key, "Search found another number");
      if (kind >= 1) Require(h.Number >= key, "GetNext found a lower number");
      if (kind == 2) Require(h.ToHash == hash, "GetYourNext found another recipient");
    }
    RequireNoHeldLocks();
  }
  ZebMnnnn_Hdr.Close();
}

bool SameFolded(const std::string& a, const std::string& b) {
  return zeb::test::AsciiUpper(a) == zeb::test::AsciiUpper(b);
}

void IndexAndCounterOps(FuzzedDataProvider& in, const std::vector<std::string>& pool) {
  // Names this input has inserted, per index: renames of names that are
  // there reach the rewriting and moving-back paths of Replace.
  std::vector<std::string> inserted[2];
  const int ops = in.ConsumeIntegralInRange(0, 16);
  for (int i = 0; i < ops; ++i) {
    const int which = in.ConsumeBool() ? 1 : 0;
    USERS_IDX& index = which == 0 ? ZebUsers_Idx : ZebAlias_Idx;
    const std::string& name =
        !inserted[which].empty() && in.ConsumeBool()
            ? inserted[which][in.ConsumeIntegralInRange<std::size_t>(0, inserted[which].size() - 1)]
            : Pick(in, pool);
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0: {
        const int32_t slot = index.Search(name.c_str());
        Require(slot >= 0 && slot <= kSlots, "Search gave a slot outside the table");
        break;
      }
      case 1: {
        const int32_t slot = index.Insert(name.c_str(), in.ConsumeIntegral<int32_t>());
        Require(slot >= 0 && slot <= kSlots, "Insert gave a slot outside the table");
        Require(slot == 0 || name.size() <= 60, "Insert took a name over 60 characters");
        if (slot != 0 && !name.empty()) {
          Require(index.Search(name.c_str()) != 0, "an inserted name is not found");
          inserted[which].push_back(name);
        }
        break;
      }
      case 2: {
        const std::string old_name = name;
        const std::string new_name = Pick(in, pool);
        const int32_t slot = index.Replace(old_name.c_str(), new_name.c_str());
        Require(slot >= 0 && slot <= kSlots, "Replace gave a slot outside the table");
        if (slot != 0) {
          // One entry of the old name (in any letter case) became the new one.
          std::vector<std::string>& names = inserted[which];
          auto it =
              std::find_if(names.begin(), names.end(), [&](const std::string& n) { return SameFolded(n, old_name); });
          if (it != names.end()) names.erase(it);
          if (!new_name.empty()) {
            Require(index.Search(new_name.c_str()) != 0, "a renamed entry is not found");
            names.push_back(new_name);
          }
        }
        // Every name this input put in and did not rename away is found.
        for (const std::string& other : inserted[which]) {
          if (!other.empty()) Require(index.Search(other.c_str()) != 0, "an index operation lost an entry: " + other);
        }
        break;
      }
      case 3:
        ZebSearchIndices(name.c_str());
        break;
      case 4:
        ZebUpdateFromAndTo(name.c_str(), Pick(in, pool).c_str(), in.ConsumeIntegralInRange<int16_t>(-1, 4));
        break;
      case 5:
        ZebAdjustWaitingMessages(name.c_str(), in.ConsumeIntegralInRange<int16_t>(-1, 4),
                                 in.ConsumeIntegral<int16_t>());
        break;
      default:
        ZebAdjustAllWaitingMessages(in.ConsumeIntegralInRange<int16_t>(-1, 4), in.ConsumeIntegral<int16_t>());
        break;
    }
    RequireNoHeldLocks();
  }
}

struct Sizes {
  std::uintmax_t users, spm, whoson, users_idx, alias_idx;
  Bytes hdr;
};

std::uintmax_t SizeOf(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

Sizes Measure(const Board& b) {
  return Sizes{SizeOf(b.Mwork("USERS.DAT")), SizeOf(b.Mwork("USERS.SPM")), SizeOf(b.Mwork("WHOSON.DAT")),
               SizeOf(b.Mwork("USERS.IDX")), SizeOf(b.Mwork("ALIAS.IDX")), zeb::fuzz::ReadBytes(b.Mwork("M0001.HDR"))};
}

void RequireIndexSize(std::uintmax_t before, std::uintmax_t after, const char* which) {
  const std::uintmax_t complete = static_cast<std::uintmax_t>(kSlots) * kSlotSize;
  Require(after == before || (before < complete && after == complete),
          std::string(which) + " changed its length to something other than a complete table");
}

// Rings that were written are in shape again.
void RequireRings(const Bytes& before, const Bytes& after) {
  for (std::size_t base = 0; base + sizeof(WHOSONDATA) <= after.size(); base += sizeof(WHOSONDATA)) {
    if (std::equal(after.begin() + static_cast<std::ptrdiff_t>(base),
                   after.begin() + static_cast<std::ptrdiff_t>(base + sizeof(WHOSONDATA)),
                   before.begin() + static_cast<std::ptrdiff_t>(base))) {
      continue;
    }
    const int16_t head = GetInt16(after, base + 1089);
    const int16_t tail = GetInt16(after, base + 1091);
    Require(head >= 0 && head < 1024 && tail >= 0 && tail < 1024, "a chat write left Head or Tail outside the ring");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  zeb::fuzz::InstallQuietRoutines();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  zeb::fuzz::CloseEverything();
  zeb::fuzz::ClearScratch();
  zeb::fuzz::ResetCounters();
  FuzzedDataProvider in(data, size);

  std::vector<std::string> pool;
  const Board b = Build(in, &pool);
  RunRankit(in, b);
  RequireNoHeldLocks();

  // The rest as a door would: the shared files through ZebInitialize.
  const std::string node1 = b.node.string() + "/";
  std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
  std::memcpy(ZebNodesMainDirectory, node1.c_str(), node1.size() + 1);
  const Sizes before = Measure(b);
  const Bytes whoson_before = zeb::fuzz::ReadBytes(b.Mwork("WHOSON.DAT"));
  ZebInitialize();
  IndexAndCounterOps(in, pool);
  ChatOps(in, b);
  HeaderOps(in, pool);
  if (in.ConsumeBool()) {
    // Numbering a node from whatever SYSDAT1.DAT holds.
    fs::remove(b.node / "NODE.DAT");
    ZebNode_Dat.Initialize();
  }
  RequireNoHeldLocks();
  zeb::fuzz::CloseEverything();

  const Sizes after = Measure(b);
  Require(after.users == before.users, "USERS.DAT changed its length");
  Require(after.spm == before.spm, "USERS.SPM changed its length");
  Require(after.whoson == before.whoson, "WHOSON.DAT changed its length");
  Require(after.hdr == before.hdr, "the header file was written");
  RequireIndexSize(before.users_idx, after.users_idx, "USERS.IDX");
  RequireIndexSize(before.alias_idx, after.alias_idx, "ALIAS.IDX");
  RequireRings(whoson_before, zeb::fuzz::ReadBytes(b.Mwork("WHOSON.DAT")));
  Require(zeb::test::OpenLayerStreams() == 0, "a stream is still open after every object closed");
  Require(zeb::fuzz::Delays() == 0, "a single process waited for a lock or an open");
  return 0;
}
