// A conference's message files: searches of the header file by message
// number and recipient, and the open of the text file beside it.
#include <cerrno>
#include <cstring>
#include <string>

#include "internal.h"
#include "zebapi.h"

namespace {

// Record numbers of a header file pass as 16-bit values, so a search looks
// at no record beyond this one even in a longer file.
constexpr int32_t kMaxHeaderRecords = 32767;

enum class Bisection {
  kEqual,   // stopped at a record numbered as the key
  kRanOut,  // hi < lo: the last probe lies next to where the key belongs
  kFailed,  // a probe could not be read (the file shrank, the object closed)
};

// The number of records a search may read, taken once at its start.
int32_t SearchableRecords(DATAFILE<MHDRDATA>& file) {
  if (file.OpenCloseFlag == 0) return 0;
  const int32_t n = file.Length();
  return n > kMaxHeaderRecords ? kMaxHeaderRecords : n;
}

// Bisects records 1 to n (n >= 1) for `number`; *last receives the record
// read last.
Bisection Bisect(DATAFILE<MHDRDATA>& file, int32_t n, int32_t number, int32_t* last) {
  int32_t lo = 1;
  int32_t hi = n;
  while (hi >= lo) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (!file.Read(mid)) return Bisection::kFailed;
    *last = mid;
    const int32_t found = file.Data.Number;
    if (found <= number) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
    if (found == number) return Bisection::kEqual;
  }
  return Bisection::kRanOut;
}

// Reads records from `first` to n and returns the first that `take`
// accepts; -1 when none does or a read fails.
template <typename Take>
int16_t ScanForward(DATAFILE<MHDRDATA>& file, int32_t first, int32_t n, Take take) {
  for (int32_t r = first; r <= n; ++r) {
    if (!file.Read(r)) return -1;
    if (take(file.Data)) return static_cast<int16_t>(r);
  }
  return -1;
}

template <typename Take>
int16_t FindFrom(DATAFILE<MHDRDATA>& file, int32_t number, Take take) {
  const int32_t n = SearchableRecords(file);
  if (n == 0) return -1;
  int32_t last = 0;
  if (Bisect(file, n, number, &last) == Bisection::kFailed) return -1;
  // The last probe is read again: the bisection may have stopped on a
  // record below the key, and the scan starts from what is in the file now.
  return ScanForward(file, last, n, take);
}

}  // namespace

bool MNNNN_HDR::Write(int32_t n) {
  ZeroField(Mnnnn_Hdr.Data.ReservedDataArea, sizeof Mnnnn_Hdr.Data.ReservedDataArea);
  return Mnnnn_Hdr.Write(n);
}

int16_t MNNNN_HDR::Search(int32_t number) {
  const int32_t n = SearchableRecords(Mnnnn_Hdr);
  if (n == 0) return -1;
  int32_t last = 0;
  if (Bisect(Mnnnn_Hdr, n, number, &last) != Bisection::kEqual) return -1;
  return static_cast<int16_t>(last);
}

int16_t MNNNN_HDR::GetNext(int32_t number) {
  return FindFrom(Mnnnn_Hdr, number, [number](const MHDRDATA& h) { return h.Number >= number; });
}

int16_t MNNNN_HDR::GetYourNext(int32_t hash, int32_t number) {
  return FindFrom(Mnnnn_Hdr, number,
                  [hash, number](const MHDRDATA& h) { return h.Number >= number && h.ToHash == hash; });
}

std::FILE* ZebOpenMnnnnTxt(int16_t conference, const char* extension) {
  char number[16];
  std::snprintf(number, sizeof number, "%04d", conference);
  const std::string name = std::string("MWORK\\M") + number + "." + (extension != nullptr ? extension : "TXT");
  const std::string path = zeb::detail::UnderNode1(name.c_str());

  std::FILE* stream = nullptr;
  if (path.size() <= zeb::detail::kMaxPath) {
    stream = fsopen(path.c_str(), "r+b", kZebDenyNone);
    if (stream == nullptr && errno == ENOENT) {
      // Created inside a board only, as the record files are.
      if (!zeb::detail::MayCreate(zeb::detail::CreateIn::kNode1Board, nullptr)) {
        zeb::detail::ReportOpenFailure(path.c_str(), ENOENT);
        return nullptr;
      }
      // An exclusive create: a text file that another node has just made, or
      // one whose update open was refused, must never be truncated.
      stream = fsopen(path.c_str(), "w+bx", kZebDenyNone);
      if (stream == nullptr && errno == EEXIST) stream = fsopen(path.c_str(), "r+b", kZebDenyNone);
    }
  } else {
    errno = ENAMETOOLONG;
  }
  if (stream == nullptr) zeb::detail::ReportOpenFailure(path.c_str(), errno);
  return stream;
}
