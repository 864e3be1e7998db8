// The chat rings of WHOSON.DAT: one 1024-byte ring per node record, moved
// between nodes only through the file. Every operation that changes a ring
// holds the record's lock from its read to its write, so that a writer on
// one node and a reader on another never carry back a stale copy of the
// record over each other's change.
#include "range_locks.h"
#include "zebapi.h"

namespace {

constexpr int16_t kRingSize = static_cast<int16_t>(sizeof(WHOSONDATA::ChatBuffer));
static_assert(kRingSize == 1024, "the ring indexes are 0 to 1023");

bool IndexInRing(int16_t index) { return index >= 0 && index < kRingSize; }

// Head and Tail come from a shared file: a damaged or foreign record must
// never index outside ChatBuffer.
bool RingIntact(const WHOSONDATA& record) { return IndexInRing(record.Head) && IndexInRing(record.Tail); }

int16_t Waiting(const WHOSONDATA& record) {
  return static_cast<int16_t>((record.Head - record.Tail + kRingSize) % kRingSize);
}

// One slot is always left free: Head == Tail must keep meaning empty.
bool RingFull(const WHOSONDATA& record) { return Waiting(record) == kRingSize - 1; }

int16_t Advance(int16_t index) {
  ++index;
  return index == kRingSize ? 0 : index;
}

// A damaged ring reads as empty; before it is written it starts afresh.
void RepairRing(WHOSONDATA& record) {
  if (!RingIntact(record)) {
    record.Head = 0;
    record.Tail = 0;
  }
}

// The record's lock for the length of one operation, waited for as a
// record transfer waits for its own. The file must stay open meanwhile:
// closing it would drop the lock.
zeb::detail::RangeHold HoldRing(DATAFILE<WHOSONDATA>& file, int16_t node) {
  return zeb::detail::HoldRecord(file, node, zeb::detail::Wait::Minute());
}

}  // namespace

bool WHOSON_DAT::Write(int32_t n) {
  ZeroField(Whoson_Dat.Data.ReservedDataArea, sizeof Whoson_Dat.Data.ReservedDataArea);
  return Whoson_Dat.Write(n);
}

int16_t WHOSON_DAT::kbhit(int16_t node) {
  // A record that is not in the file fails the read and leaves Data alone.
  if (node < 1 || !Whoson_Dat.Read(node)) return 0;
  const WHOSONDATA& record = Whoson_Dat.Data;
  return (RingIntact(record) && record.Head != record.Tail) ? 1 : 0;
}

int16_t WHOSON_DAT::getch(int16_t node) {
  if (node < 1) return -1;
  const zeb::detail::RangeHold lock = HoldRing(Whoson_Dat, node);
  if (!lock.ok() || !Whoson_Dat.Read(node)) return -1;
  WHOSONDATA& record = Whoson_Dat.Data;
  if (!RingIntact(record) || record.Head == record.Tail) return -1;
  const int16_t ch = record.ChatBuffer[record.Tail];
  record.Tail = Advance(record.Tail);
  if (!Write(node)) return -1;
  return ch;
}

bool WHOSON_DAT::putch(int16_t node, int16_t ch) {
  if (node < 1) return false;
  const zeb::detail::RangeHold lock = HoldRing(Whoson_Dat, node);
  if (!lock.ok() || !Whoson_Dat.Read(node)) return false;
  WHOSONDATA& record = Whoson_Dat.Data;
  RepairRing(record);
  if (RingFull(record)) return false;
  record.ChatBuffer[record.Head] = static_cast<unsigned char>(ch & 0xFF);
  record.Head = Advance(record.Head);
  return Write(node);
}

int16_t WHOSON_DAT::puts(int16_t node, const char* text) {
  if (node < 1) return 0;
  const zeb::detail::RangeHold lock = HoldRing(Whoson_Dat, node);
  if (!lock.ok() || !Whoson_Dat.Read(node)) return 0;
  WHOSONDATA& record = Whoson_Dat.Data;
  RepairRing(record);
  if (text == nullptr) text = "";
  int16_t stored = 0;
  for (const char* p = text; *p != '\0' && !RingFull(record); ++p) {
    record.ChatBuffer[record.Head] = static_cast<unsigned char>(*p);
    record.Head = Advance(record.Head);
    ++stored;
  }
  // A text that found the ring full changes nothing; an empty text still
  // rewrites the record, as every write of the ring does.
  if (stored == 0 && *text != '\0') return 0;
  if (!Write(node)) return 0;
  return stored;
}
