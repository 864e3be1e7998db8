// ZebListBoardLocks: the operating system's lock table on the board's
// files, each lock described by the library's lock layout (lock_layout.h).
//
// The files are found by listing the board's directories: node 1's main
// directory and MWORK, and each node's main directory and NWORK, the nodes
// being the two directory globals and the directories beside node 1's whose
// SYSDAT2.DAT names node 1. The table is read once, for all of them; only
// then are the few records whose names the view shows read, without a lock
// and through a read-only deny-none open, so that the view never waits for
// the holders it is showing and never appears in its own table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "lock_layout.h"
#include "platform/watch.h"
#include "zebapi.h"

namespace {

namespace layout = zeb::layout;
using zeb::platform::Error;
using zeb::platform::TableLock;

using zeb::detail::SetMessage;
using zeb::detail::StoreCut;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Board takes everything before the last separator of node 1's path as the board's directory, so
// "/bbs/node1/" must lose its final slash first, or the cut would give "/bbs/node1" instead of
// "/bbs". The last remaining character is kept, so that the root "/" does not become an empty
// path.
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}

// The host's own separator, as the host path of node 1 shows it.
char SeparatorOf(const std::string& host) { return host.find('\\') != std::string::npos ? '\\' : '/'; }

std::string Join(const std::string& directory, const std::string& name, char separator) {
  if (directory.empty() || IsSeparator(directory.back())) return directory + name;
  return directory + separator + name;
}

bool SameName(const std::string& a, const char* b) {
  const std::size_t length = std::strlen(b);
  return a.size() == length && ZebSameAscii(a.c_str(), b, length) != 0;
}

// One file of the board, with what the view needs to describe its locks.
struct Candidate {
  std::string path;   // host path
  std::string shown;  // relative to the board's directory
  // Null when FindBoardFile knows no layout for the name; such a file is still listed, and its
  // locks go to DescribeOther.
  const layout::BoardFile* layout = nullptr;
  int32_t conference = 0;
};

// Collects the board's files. Gather fills files_, so it has to succeed before files() is of use.
// The position of a file in files_ is its identity from then on: the lock table, the sizes and the
// descriptions all refer to it by that index.
class Board {
 public:
  Board(zeb::platform::Platform& os, std::string host1) : os_(os), host1_(std::move(host1)) {
    separator_ = SeparatorOf(host1_);
    const std::size_t cut = host1_.find_last_of("/\\");
    // "/bbs/node1" gives "/bbs", and "/node1" gives "/", the one case where the separator itself
    // is kept. A path without a separator gives an empty base, and Gather then looks for no
    // neighbouring nodes.
    base_ = cut == std::string::npos ? std::string() : host1_.substr(0, cut == 0 ? 1 : cut);
  }

  // The files of node 1 and of each node. False, with *why set, when node
  // 1's main directory or MWORK cannot be listed.
  bool Gather(const std::string& own_node, std::string* why) {
    std::vector<std::string> nodes{host1_};
    // Compared as files and not as text, since two spellings of one directory would otherwise put
    // it in the list twice and each of its locks would be shown twice.
    if (!own_node.empty() && !os_.SameFile(own_node.c_str(), host1_.c_str())) nodes.push_back(own_node);
    std::vector<zeb::platform::DirectoryEntry> beside;
    // A base directory that cannot be listed is no failure: the view goes on with node 1 and the
    // caller's own node.
    if (!base_.empty() && os_.ListDirectory(base_.c_str(), &beside) == Error::kNone) {
      for (const auto& entry : beside) {
        if (!entry.directory) continue;
        const std::string dir = Join(base_, entry.name, separator_);
        // The list already holds node 1 and perhaps the caller's node, both of which usually turn
        // up again among the neighbours; this test drops them before any SYSDAT2.DAT is read.
        if (std::any_of(nodes.begin(), nodes.end(),
                        [&](const std::string& known) { return os_.SameFile(known.c_str(), dir.c_str()); })) {
          continue;
        }
        if (NamesNode1(dir)) nodes.push_back(dir);
      }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // Node 1 comes first in the list, and its failure alone ends the gathering. A failure on a
      // later node may leave text in *why although Gather returns true, so *why counts only after
      // a false result.
      if (!GatherNode(nodes[i], i == 0, why) && i == 0) return false;
    }
    return true;
  }

  const std::vector<Candidate>& files() const { return files_; }

 private:
  // Whether `dir` holds a SYSDAT2.DAT whose record 1 names node 1's main
  // directory. The record is read without a lock (the view takes none).
  bool NamesNode1(const std::string& dir) {
    std::vector<zeb::platform::DirectoryEntry> entries;
    if (os_.ListDirectory(dir.c_str(), &entries) != Error::kNone) return false;
    for (const auto& entry : entries) {
      // The directory listing is searched, and not a fixed path opened, so that the name is
      // matched by SameName's rule and the file is then opened under the spelling it has on disk.
      if (entry.directory || !SameName(entry.name, layout::kSysDat2.name)) continue;
      char link[sizeof(SYSDAT2DATA::Node1sMainDirectory)] = {};
      // Reading at offset 0 relies on Node1sMainDirectory being the first field of SYSDAT2DATA;
      // moving the field would need an offset here.
      if (!ReadBytes(Join(dir, entry.name, separator_), 0, link, sizeof link)) return false;
      // A field filled to its full width has no closing NUL, so the length is bounded by the
      // buffer.
      const std::string named(link, strnlen(link, sizeof link));
      return !named.empty() && os_.SameFile(named.c_str(), host1_.c_str());
    }
    return false;
  }

  // Succeeds only when all `length` bytes were read, so a file too short to hold the field counts
  // as unreadable. The stream is closed on either outcome.
  bool ReadBytes(const std::string& path, uint64_t offset, void* buffer, std::size_t length) {
    std::FILE* stream = nullptr;
    if (os_.Open(path.c_str(), "rb", zeb::platform::kShareDenyNone, &stream) != Error::kNone) return false;
    std::size_t done = 0;
    const bool read = os_.ReadAt(stream, offset, buffer, length, &done) == Error::kNone && done == length;
    os_.Close(stream);
    return read;
  }

  bool GatherNode(const std::string& node, bool is_node1, std::string* why) {
    std::vector<zeb::platform::DirectoryEntry> entries;
    const Error listed = os_.ListDirectory(node.c_str(), &entries);
    if (listed != Error::kNone) {
      *why = "cannot read the directory " + node + ": " + zeb::platform::ErrorText(listed);
      return false;
    }
    bool mwork_found = false;
    for (const auto& entry : entries) {
      const std::string path = Join(node, entry.name, separator_);
      if (entry.directory) {
        // MWORK counts only below node 1's main directory, while NWORK counts below the main
        // directory of each node gathered. Other subdirectories are passed over.
        const bool mwork = is_node1 && SameName(entry.name, "MWORK");
        mwork_found = mwork_found || mwork;
        const bool nwork = SameName(entry.name, "NWORK");
        if (!mwork && !nwork) continue;
        std::vector<zeb::platform::DirectoryEntry> inside;
        const Error inner = os_.ListDirectory(path.c_str(), &inside);
        if (inner != Error::kNone) {
          if (!mwork) continue;  // a node's NWORK that cannot be read: that node's files are left out
          *why = "cannot read the directory " + path + ": " + zeb::platform::ErrorText(inner);
          return false;
        }
        for (const auto& file : inside) {
          if (!file.directory) Add(Join(path, file.name, separator_), file.name, mwork, nwork);
        }
      } else {
        // With both flags false the name is looked up as a file of a main directory. The result is
        // compared by address, so of the loose files only SYSDAT2, NODE and, for node 1, SYSDAT1
        // are taken; other files lying in a main directory stay out of the view.
        const layout::BoardFile* known = layout::FindBoardFile(entry.name, false, false, nullptr);
        if (known == &layout::kSysDat2 || known == &layout::kNodeDat || (is_node1 && known == &layout::kSysDat1)) {
          Add(path, entry.name, false, false);
        }
      }
    }
    // The loop meets MWORK only if the directory lists it, so its absence has to be noticed here.
    // Without this test a wrong main directory would give a short list that looks complete.
    if (is_node1 && !mwork_found) {
      *why = "cannot read the directory " + Join(node, "MWORK", separator_) + ": node 1's main directory has no " +
             "MWORK directory";
      return false;
    }
    return true;
  }

  void Add(const std::string& path, const std::string& name, bool mwork, bool nwork) {
    Candidate c;
    c.path = path;
    c.layout = layout::FindBoardFile(name, mwork, nwork, &c.conference);
    const std::string prefix = base_.empty() || IsSeparator(base_.back()) ? base_ : base_ + separator_;
    // With a base of "/bbs", "/bbs/node1/MWORK/X" is shown as "node1/MWORK/X". A node outside the
    // base, which can only be the caller's own, keeps its full path.
    c.shown = !prefix.empty() && path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
    files_.push_back(std::move(c));
  }

  zeb::platform::Platform& os_;
  std::string host1_;
  std::string base_;  // the directory that holds node 1's main directory
  char separator_ = '/';
  std::vector<Candidate> files_;
};

// --- Describing one lock --------------------------------------------------------

std::string Bytes(uint64_t start, uint64_t end) {
  // `end` is the first byte after the lock: start 100 with end 110 reads "bytes 100-109".
  // kLockToEnd is a marker and not an offset, so it must be tested before any arithmetic on it.
  if (end == zeb::platform::kLockToEnd) return "byte " + std::to_string(start) + " on";
  if (end == start + 1) return "byte " + std::to_string(start);
  return "bytes " + std::to_string(start) + "-" + std::to_string(end - 1);
}

std::string Span(const char* one, const char* many, int64_t first, int64_t last) {
  if (first == last) return std::string(one) + " " + std::to_string(first);
  return std::string(many) + " " + std::to_string(first) + "-" + std::to_string(last);
}

std::string ModeName(int16_t mode) {
  switch (mode) {
    case kZebDenyAll:
      return "deny-all";
    case kZebDenyWrite:
      return "deny-write";
    case kZebDenyRead:
      return "deny-read";
    default:
      return "deny-none";
  }
}

// What an owner's indicator bytes on one file say (bit i: kSharingHasReadByte + i).
int16_t AccessOf(unsigned bits) { return static_cast<int16_t>(bits & 3u); }
// Bits 0 and 1 say what the open may do, bits 2 and 3 what it denies to others. Bits of 10 (binary
// 1010) thus mean access 2, writing, together with deny-write.
int16_t ModeOf(unsigned bits) {
  const bool denies_read = (bits & 4u) != 0;
  const bool denies_write = (bits & 8u) != 0;
  if (denies_read && denies_write) return kZebDenyAll;
  if (denies_read) return kZebDenyRead;
  if (denies_write) return kZebDenyWrite;
  return kZebDenyNone;
}

std::string SharingText(unsigned bits) {
  std::string text = "zeb sharing bytes: open for ";
  switch (AccessOf(bits)) {
    case 1:
      text += "reading";
      break;
    case 2:
      text += "writing";
      break;
    case 3:
      text += "reading and writing";
      break;
    default:
      text += "no access";
      break;
  }
  return text + ", " + ModeName(ModeOf(bits));
}

// Who holds a lock, for telling one open's locks from another's.
std::string OwnerKey(const TableLock& lock) {
  // An empty key means that the holder is unknown. Callers must not group on it, or the locks of
  // unrelated programs would be merged into one open.
  if (lock.holders.empty()) return "";
  const auto& h = lock.holders.front();
  // A lock that belongs to an open file description is told apart by process and descriptor, as in
  // "o1200:5". Other locks belong to the process as a whole, so "c1200:-1" covers all that process
  // 1200 holds on the file. Where several holders are listed, the first stands for them.
  return (lock.open_file_description ? "o" : "c") + std::to_string(h.pid) + ":" +
         std::to_string(lock.open_file_description ? h.fd : -1);
}

bool IsIndicatorLock(const TableLock& lock) {
  // Indicators are read locks lying wholly within the indicator bytes. A write lock there is not
  // one, and Describe reports it as the work of a foreign program.
  return !lock.write && lock.start >= layout::kSharingHasReadByte && lock.end <= layout::kSharingBytesEnd;
}

// One lock as the view gives it, before it goes into the caller's array.
struct Described {
  std::size_t file = 0;
  TableLock lock;
  // Plain bytes is what remains when no layout fits the range; the describing methods change it
  // only once they recognise the lock.
  int16_t covers = kZebCoversBytes;
  int32_t first = 0;
  int32_t last = 0;
  // Stays -1 for locks that say nothing about a sharing mode. Only the DOSBox-X byte and the
  // indicator bytes set it.
  int16_t mode = -1;
  int16_t access = 0;
  std::string meaning;
  std::string name;
  // A record or slot whose Name field the view reads afterwards.
  bool wants_name = false;
  uint64_t name_offset = 0;
};

// Turns one lock into words without touching a file: a name worth showing is only requested,
// through wants_name and name_offset, and ReadNames fetches it later. The files, sizes and sharing
// map are kept by reference, so they must outlive the object, and the sharing map must be complete
// before the first Describe.
class Describer {
 public:
  Describer(const std::vector<Candidate>& files, const std::vector<int64_t>& sizes,
            const std::map<std::pair<std::size_t, std::string>, unsigned>& sharing)
      : files_(files), sizes_(sizes), sharing_(sharing) {
    // Conferences, for the user and conference of a USERS.SPM record.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].layout == &layout::kMconfDat && sizes[i] > 0) {
        // Stays 0 when MCONF.DAT is absent or empty. DescribeRecords tests for that before it
        // divides by the count.
        conferences_ = static_cast<int32_t>(sizes[i] / static_cast<int64_t>(layout::kMconfDat.record_size));
      }
    }
  }

  Described Describe(const TableLock& lock) const {
    Described d;
    d.file = lock.file;
    d.lock = lock;
    const Candidate& file = files_[lock.file];
    const uint64_t start = lock.start;
    const uint64_t end = lock.end;
    if (start == layout::kDosShareByte && end == layout::kDosShareByte + 1) {
      d.covers = kZebCoversDosSharing;
      // The write lock alone cannot tell deny-read from deny-all, as the text says; Mode reports
      // the stricter of the two.
      d.mode = lock.write ? kZebDenyAll : kZebDenyWrite;
      d.meaning =
          lock.write ? "DOSBox-X sharing byte: open deny-read or deny-all" : "DOSBox-X sharing byte: open deny-write";
      return d;
    }
    if (start >= layout::kSharingGateByte && end <= layout::kSharingBytesEnd) {
      if (lock.write && start == layout::kSharingGateByte && end == start + 1) {
        d.covers = kZebCoversSharingGate;
        d.meaning = "zeb sharing gate: an open being admitted";
      } else if (IsIndicatorLock(lock)) {
        const auto it = sharing_.find({lock.file, OwnerKey(lock)});
        unsigned bits = 0;
        // The bits gathered from all locks of the same open are preferred, because one open may
        // hold its indicators as several separate locks, and a single one would show only part of
        // its access and mode.
        if (it != sharing_.end() && !OwnerKey(lock).empty()) {
          bits = it->second;
        } else {
          // Without a known holder the lock can speak only for itself. One that covers the first
          // two indicator bytes sets bits 0 and 1, giving 3: open for reading and writing,
          // deny-none.
          for (uint64_t b = start; b < end; ++b) bits |= 1u << (b - layout::kSharingHasReadByte);
        }
        d.covers = kZebCoversSharing;
        d.mode = ModeOf(bits);
        d.access = AccessOf(bits);
        d.meaning = SharingText(bits);
      } else {
        d.meaning = Bytes(start, end) +
                    ", zeb's sharing bytes locked by a program that is not zeb: every zeb open of "
                    "the file waits";
      }
      return d;
    }
    if (start >= layout::kLockLimit) {
      d.meaning = Bytes(start, end);
      return d;
    }
    // The part below the sharing bytes, in the file's own layout; what the
    // lock covers above them is said after it.
    const uint64_t data_end = std::min<uint64_t>(end, layout::kLockLimit);
    // The layout is null for unknown files, so that test must come before the ones that look at
    // its kind.
    if (file.layout == nullptr) {
      DescribeOther(lock, data_end, &d);
    } else if (file.layout->kind == layout::FileKind::kIndex) {
      DescribeIndex(lock, data_end, &d);
    } else if (file.layout->kind == layout::FileKind::kText) {
      DescribeText(lock, data_end, &d);
    } else {
      DescribeRecords(file, lock, data_end, &d);
    }
    if (end == zeb::platform::kLockToEnd) {
      // The helpers worked with an end cut at kLockLimit and so found a last record or slot. The
      // lock has no such end, and a Last of 0 says so.
      d.last = 0;
      d.meaning +=
          ", to the end of every offset (over zeb's sharing bytes and the DOSBox-X sharing byte: every "
          "zeb open of the file waits)";
    } else if (end > layout::kLockLimit) {
      d.meaning += ", and on to byte " + std::to_string(end - 1) +
                   " (over zeb's sharing bytes: every zeb open of the "
                   "file waits)";
    }
    return d;
  }

 private:
  int64_t Size(std::size_t file) const { return sizes_[file]; }

  // A lock of whole records or slots (`size` bytes each) below data_end:
  // d->covers, first and last, and d->meaning as "record 3", "records 3-5"
  // or "record 3 and all after it" for one that runs to the end of every
  // offset. False, with d->meaning the lock's bytes, for any other lock.
  static bool WholeUnits(const TableLock& lock, uint64_t data_end, uint64_t size, int16_t covers, const char* one,
                         const char* many, Described* d) {
    const uint64_t start = lock.start;
    const bool to_end = lock.end == zeb::platform::kLockToEnd;
    // With units of 100 bytes, start 200 and end 500 are records 3-5; a start of 250 fits no unit
    // and is left as bytes. For a lock to the end of every offset, data_end is merely the cut at
    // kLockLimit and need not fall on a unit boundary, so it is not tested.
    if (start % size != 0 || (!to_end && data_end % size != 0) || data_end <= start) {
      d->meaning = Bytes(start, lock.end);
      return false;
    }
    d->covers = covers;
    d->first = static_cast<int32_t>(start / size) + 1;
    // data_end is the first byte after the range, so the division gives the 1-based number of the
    // last unit without adding 1, unlike the line above.
    d->last = static_cast<int32_t>(data_end / size);
    d->meaning = to_end ? std::string(one) + " " + std::to_string(d->first) + " and all after it"
                        : Span(one, many, d->first, d->last);
    return true;
  }

  void DescribeRecords(const Candidate& file, const TableLock& lock, uint64_t data_end, Described* d) const {
    const uint64_t size = file.layout->record_size;
    const uint64_t start = lock.start;
    if (!WholeUnits(lock, data_end, size, kZebCoversRecords, "record", "records", d)) {
      // For records of 100 bytes, bytes 250-449 touch records 3 to 5. The last one is worked out
      // from data_end - 1, since an end right on a boundary would otherwise count one record too
      // many.
      const int64_t first = static_cast<int64_t>(start / size) + 1;
      const int64_t last = static_cast<int64_t>((data_end - 1) / size) + 1;
      if (data_end > start) d->meaning += " (inside " + Span("record", "records", first, last) + ")";
      return;
    }
    // A run without an end names no particular record, so the texts and the name lookup below do
    // not apply to it.
    if (lock.end == zeb::platform::kLockToEnd) return;
    // A negative size counts as no records, and an incomplete record at the end of the file is not
    // counted.
    const int64_t records = Size(lock.file) < 0 ? 0 : Size(lock.file) / static_cast<int64_t>(size);
    std::string what;
    if (file.layout->single != nullptr && d->first == 1 && d->last == 1) {
      what = file.layout->single;
    } else if (file.layout->record_is != nullptr) {
      const std::string plural = std::string(file.layout->record_is) + "s";
      what = Span(file.layout->record_is, plural.c_str(), d->first, d->last);
      if (file.layout == &layout::kHeaderFile) what += " of conference " + std::to_string(file.conference);
    } else if (file.layout == &layout::kUsersSpm && conferences_ > 0 && d->first == d->last) {
      // USERS.SPM holds one record per conference for each user, user after user. With 10
      // conferences, record 23 has index 22 and belongs to user 3, conference 3.
      const int32_t index = d->first - 1;
      what = "user " + std::to_string(index / conferences_ + 1) + ", conference " +
             std::to_string(index % conferences_ + 1);
    }
    // In a file of 50 records a lock on record 51 covers no stored data. It is described as past
    // the end, and because of the else below no name is asked for, as there is nothing to read.
    if (d->first == d->last && d->last > records) {
      // adduser holds the first record past the end while it claims it.
      what += what.empty() ? "past the end of the file" : ", past the end of the file";
      if (file.layout == &layout::kUsersDat && d->first == records + 1) what += ": a user being added";
    } else if (d->first == d->last && file.layout->name_width > 0) {
      d->wants_name = true;
      d->name_offset = start;
    }
    if (!what.empty()) d->meaning += " (" + what + ")";
  }

  void DescribeIndex(const TableLock& lock, uint64_t data_end, Described* d) const {
    const uint64_t start = lock.start;
    // The gate and the whole-table lock are recognised by their exact ranges before WholeUnits is
    // asked, which knows only runs of slots and could not say what the lock is for.
    if (start == layout::kIndexGateOffset && lock.end == start + layout::kIndexGateLength) {
      d->covers = kZebCoversIndexGate;
      d->meaning = "the index gate: an Insert, Replace or rebuild of this table";
      return;
    }
    if (start == 0 && lock.end == layout::kIndexTableBytes) {
      d->covers = kZebCoversSlots;
      d->first = 1;
      d->last = kZebIndexSlots;
      d->meaning = "all slots 1-" + std::to_string(kZebIndexSlots) + ": a rebuild writing this table in place";
      return;
    }
    const uint64_t size = layout::kSlotSize;
    if (!WholeUnits(lock, data_end, size, kZebCoversSlots, "slot", "slots", d)) return;
    if (lock.end == zeb::platform::kLockToEnd) return;
    if (d->last > kZebIndexSlots) {
      // DOS programs that count slot numbers in 16 bits reach these.
      d->meaning += " (beyond the table's " + std::to_string(kZebIndexSlots) + " slots)";
    } else if (d->first == d->last && static_cast<int64_t>(start + size) <= Size(lock.file)) {
      // Asked for only when the whole slot lies inside the file, so a table that is short or of
      // unknown size gives the slot number without a name.
      d->wants_name = true;
      d->name_offset = start;
    }
  }

  void DescribeText(const TableLock& lock, uint64_t data_end, Described* d) const {
    const uint64_t start = lock.start;
    const uint64_t length = data_end - start;
    // No entry is stored under an empty owner key, so a lock with an unknown holder finds nothing
    // here and is not taken for a file copy.
    const auto sharing = sharing_.find({lock.file, OwnerKey(lock)});
    const bool denies_write = sharing != sharing_.end() &&
                              (ModeOf(sharing->second) == kZebDenyWrite || ModeOf(sharing->second) == kZebDenyAll);
    const std::string bytes = Bytes(start, lock.end);
    // Offset and length alone may suit both a copy block and a reader window. The owner's sharing
    // bytes decide: only an open that denies writing is read as a copy, which is why this test
    // precedes the window test.
    if (lock.end != zeb::platform::kLockToEnd && denies_write && start % layout::kCopyBlock == 0 &&
        length <= layout::kCopyBlock) {
      d->covers = kZebCoversCopyBlock;
      d->first = d->last = static_cast<int32_t>(start / layout::kCopyBlock) + 1;
      d->meaning = "copy block " + std::to_string(d->first) + ", " + bytes + " (a file copy)";
      return;
    }
    const uint64_t window = static_cast<uint64_t>(layout::kReaderWindow);
    // A short range starting at byte 0 is left to the whole-file case below, because it may
    // equally be a text-stream call on a small file. Past byte 0 a shorter range is accepted, as
    // the last window of a file can be.
    if (lock.end != zeb::platform::kLockToEnd && start % window == 0 && length <= window &&
        (start > 0 || length == window)) {
      d->covers = kZebCoversReaderWindow;
      d->first = d->last = static_cast<int32_t>(start / window) + 1;
      d->meaning = "reader window " + std::to_string(d->first) + ", " + bytes;
      if (start == 0) d->meaning += " (or a text-stream call on a file of that length)";
      return;
    }
    if (start == 0 && lock.end != zeb::platform::kLockToEnd) {
      d->covers = kZebCoversWholeFile;
      d->meaning = "the whole file as long as it was at the call, " + bytes + " (a text-stream call";
      d->meaning += length < window ? ", or a buffered reader's only window)" : ")";
      return;
    }
    d->meaning = bytes;
  }

  void DescribeOther(const TableLock& lock, uint64_t data_end, Described* d) const {
    d->meaning = Bytes(lock.start, lock.end);
    // The size was taken when the lock table was read, and only a lock ending exactly there counts
    // as the whole file. An unknown, negative size matches no lock.
    if (lock.start == 0 && lock.end != zeb::platform::kLockToEnd && static_cast<int64_t>(data_end) == Size(lock.file)) {
      d->covers = kZebCoversWholeFile;
      d->meaning = "the whole file, " + d->meaning;
    }
  }

  const std::vector<Candidate>& files_;
  const std::vector<int64_t>& sizes_;
  const std::map<std::pair<std::size_t, std::string>, unsigned>& sharing_;
  int32_t conferences_ = 0;
};

// Reads the Name fields the descriptions want, each file opened once,
// read-only and deny-none, and its records read without a lock. A file that
// cannot be opened at once (an open of another program denies reading)
// keeps its names unshown.
void ReadNames(zeb::platform::Platform& os, const std::vector<Candidate>& files, std::vector<Described>* all) {
  std::map<std::size_t, std::FILE*> opened;
  for (Described& d : *all) {
    if (!d.wants_name) continue;
    auto it = opened.find(d.file);
    if (it == opened.end()) {
      std::FILE* stream = nullptr;
      if (os.Open(files[d.file].path.c_str(), "rb", zeb::platform::kShareDenyNone, &stream) != Error::kNone) {
        // A failed open is remembered as a null stream, so that further locks on the same file do
        // not try it again.
        stream = nullptr;
      }
      it = opened.emplace(d.file, stream).first;
    }
    if (it->second == nullptr) continue;
    // The layout cannot be null here: wants_name is set only by DescribeRecords and DescribeIndex,
    // and Describe calls those only for files with a layout.
    const layout::BoardFile& file = *files[d.file].layout;
    char name[sizeof(USERSDATA::Name)] = {};
    const std::size_t width = std::min<std::size_t>(file.name_width, sizeof name);
    std::size_t done = 0;
    // After a failed or short read the description stays as it was, with the number but no name.
    if (os.ReadAt(it->second, d.name_offset, name, width, &done) != Error::kNone || done != width) continue;
    d.name.assign(name, strnlen(name, width));
    if (file.kind == layout::FileKind::kIndex) {
      d.meaning += d.name.empty() ? " (empty)" : " (" + d.name + ")";
      continue;
    }
    std::string extra = d.name.empty() ? "no name" : d.name;
    if (&file == &layout::kWhosonDat) {
      // The chat ring, for a node whose record a chat holds.
      int16_t ring[2] = {0, 0};  // Head, Tail
      // Head and Tail are fetched in one read, which relies on Tail following Head directly in
      // WHOSONDATA.
      if (os.ReadAt(it->second, d.name_offset + offsetof(WHOSONDATA, Head), ring, sizeof ring, &done) == Error::kNone &&
          done == sizeof ring) {
        // The record is read without a lock and its contents are not taken on trust: values
        // outside 0-1023 would make the count below meaningless.
        if (ring[0] < 0 || ring[0] > 1023 || ring[1] < 0 || ring[1] > 1023) {
          extra += "; chat ring damaged";
        } else {
          // Head may have wrapped round while Tail has not. Head 5 with Tail 1020 gives (5 - 1020
          // + 1024) % 1024 = 9 waiting; adding 1024 first keeps the remainder from going negative.
          const int waiting = (ring[0] - ring[1] + 1024) % 1024;
          extra += waiting == 0 ? "; chat ring empty" : "; chat ring: " + std::to_string(waiting) + " waiting";
        }
      }
    }
    // "record 7 (user 7)" becomes "record 7 (user 7: ANN ONE)".
    if (!d.meaning.empty() && d.meaning.back() == ')') {
      d.meaning.insert(d.meaning.size() - 1, ": " + extra);
    } else {
      d.meaning += " (" + extra + ")";
    }
  }
  // Closed only after the loop, because several locks on one file share its stream.
  for (const auto& [file, stream] : opened) {
    if (stream != nullptr) os.Close(stream);
  }
}

void Store(const Described& d, const std::vector<Candidate>& files, ZebBoardLock* out) {
  // Clears the holder places that are not filled below, so the caller sees no leftovers of an
  // earlier call in them.
  std::memset(out, 0, sizeof *out);
  StoreCut(out->File, files[d.file].shown);
  StoreCut(out->Meaning, d.meaning);
  out->Start = d.lock.start;
  out->End = d.lock.end;
  out->Covers = d.covers;
  out->First = d.first;
  out->Last = d.last;
  out->Mode = d.mode;
  out->Access = d.access;
  StoreCut(out->Name, d.name);
  out->Write = d.lock.write ? 1 : 0;
  out->OpenFile = d.lock.open_file_description ? 1 : 0;
  // HolderCount is the number stored, at most 8; holders beyond that are dropped without a sign.
  const std::size_t holders = std::min<std::size_t>(d.lock.holders.size(), 8);
  out->HolderCount = static_cast<int16_t>(holders);
  for (std::size_t i = 0; i < holders; ++i) {
    out->Holders[i].Pid = static_cast<int32_t>(d.lock.holders[i].pid);
    StoreCut(out->Holders[i].Program, d.lock.holders[i].program);
    out->Holders[i].State = d.lock.holders[i].state;
  }
}

// The board of the library's two directories, its files gathered. False,
// with *why, when node 1's main directory cannot be found or listed.
bool GatherBoard(zeb::platform::Platform& os, std::unique_ptr<Board>* board, std::string* why) {
  const std::string node1 = zeb::detail::Directory(ZebNode1sMainDirectory);
  const std::string node = zeb::detail::Directory(ZebNodesMainDirectory);
  std::string host1;
  std::string host_node;
  if (os.HostPath(node1.empty() ? "\\" : node1.c_str(), &host1) != Error::kNone || !os.Exists(host1.c_str())) {
    *why = "cannot find node 1's main directory " + node1;
    return false;
  }
  // An unset ZebNodesMainDirectory names no node of its own (not the root).
  if (node.empty() || os.HostPath(node.c_str(), &host_node) != Error::kNone) host_node.clear();
  *board = std::make_unique<Board>(os, WithoutTrailingSeparators(host1));
  return (*board)->Gather(host_node.empty() ? std::string() : WithoutTrailingSeparators(host_node), why);
}

}  // namespace

int32_t ZebBoardFileIdentities(uint64_t* identities, int32_t count) {
  std::unique_ptr<Board> board;
  std::string why;
  if (!GatherBoard(zeb::platform::Current(), &board, &why)) return -1;
  int32_t found = 0;
  for (const Candidate& file : board->files()) {
    const zeb::platform::Stamp stamp = zeb::platform::StampOf(file.path.c_str());
    if (!stamp.exists) continue;
    if (identities != nullptr && found < count) identities[found] = stamp.identity;
    ++found;
  }
  return found;
}

int32_t ZebListBoardLocks(ZebBoardLock* locks, int32_t count, char* message, std::size_t size) {
  SetMessage(message, size, "");
  zeb::platform::Platform& os = zeb::platform::Current();
  std::vector<TableLock> table;
  std::vector<int64_t> sizes;

  // The table first: a system without one says so before any directory
  // is looked at.
  Error error = os.ReadLockTable({}, &table, &sizes);
  if (error == Error::kUnsupported) {
    SetMessage(message, size,
               "the lock view is not available on this system: it keeps no table of byte-range locks that another "
               "program can read");
    return kZebLocksUnsupported;
  }
  const auto unreadable = [&](Error e) {
    std::string text = std::string("cannot read the system's lock table: ") + zeb::platform::ErrorText(e);
    if (e == Error::kNotFound) text += " (Linux keeps it in /proc/locks: is /proc mounted?)";
    SetMessage(message, size, text);
    return kZebLocksUnreadable;
  };
  if (error != Error::kNone) return unreadable(error);

  std::unique_ptr<Board> board;
  std::string why;
  if (!GatherBoard(os, &board, &why)) {
    SetMessage(message, size, why);
    return kZebLocksUnreadable;
  }
  const std::vector<Candidate>& files = board->files();
  std::vector<std::string> paths;
  for (const Candidate& c : files) paths.push_back(c.path);
  error = os.ReadLockTable(paths, &table, &sizes);
  if (error != Error::kNone) return unreadable(error);

  // zeb's sharing bytes of one open, gathered: which indicators it holds.
  std::map<std::pair<std::size_t, std::string>, unsigned> sharing;
  for (const TableLock& lock : table) {
    const std::string owner = OwnerKey(lock);
    if (!IsIndicatorLock(lock) || owner.empty()) continue;
    unsigned& bits = sharing[{lock.file, owner}];
    for (uint64_t b = lock.start; b < lock.end; ++b) bits |= 1u << (b - layout::kSharingHasReadByte);
  }

  const Describer describer(files, sizes, sharing);
  std::vector<Described> all;
  std::map<std::pair<std::size_t, std::string>, std::size_t> sharing_entry;  // the one entry of an open's bytes
  for (const TableLock& lock : table) {
    const std::string owner = OwnerKey(lock);
    if (IsIndicatorLock(lock) && !owner.empty()) {
      const auto key = std::make_pair(lock.file, owner);
      const auto it = sharing_entry.find(key);
      if (it != sharing_entry.end()) {
        TableLock& kept = all[it->second].lock;
        kept.start = std::min(kept.start, lock.start);
        kept.end = std::max(kept.end, lock.end);
        continue;
      }
      sharing_entry.emplace(key, all.size());
    }
    all.push_back(describer.Describe(lock));
  }
  ReadNames(os, files, &all);
  std::stable_sort(all.begin(), all.end(), [&files](const Described& a, const Described& b) {
    const std::string& file_a = files[a.file].shown;
    const std::string& file_b = files[b.file].shown;
    if (file_a != file_b) return file_a < file_b;
    return a.lock.start < b.lock.start;
  });

  const std::size_t room = locks == nullptr || count < 0 ? 0 : static_cast<std::size_t>(count);
  for (std::size_t i = 0; i < all.size() && i < room; ++i) Store(all[i], files, &locks[i]);
  return static_cast<int32_t>(std::min<std::size_t>(all.size(), INT32_MAX));
}
