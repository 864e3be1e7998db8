// The buffered text reader: DOS text files read through locked windows, with
// CR LF folded into LF and Ctrl-Z as the end of the text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "range_locks.h"
#include "reader_internal.h"
#include "stream_registry.h"
#include "zebapi.h"

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define ZEB_READER_SSE2 1
#endif

namespace {

using zeb::detail::kMaxReaders;
using zeb::detail::kReaderBufferSize;
using zeb::detail::kReaderWindow;
using zeb::detail::LockOutcome;
using zeb::platform::Error;

constexpr unsigned char kCr = 13;
constexpr unsigned char kLf = 10;
constexpr unsigned char kCtrlZ = 26;

// Every open reader, so that bcloseall can find them. Zero at start.
struct ReaderEntry {
  int16_t InUse;
  BFILE* Reader;
};
ReaderEntry g_readers[kMaxReaders];

int32_t g_window = kReaderWindow;

void Release(BFILE* reader) {
  // Only a stream still registered to this reader is closed: the exit
  // handler, or a caller's fclose, may have ended it already.
  if (reader->Stream != nullptr && zeb::detail::IsStreamOwnedBy(reader->Stream, reader)) {
    zeb::platform::Current().Close(reader->Stream);
  }
  std::free(reader->Buffer);
  delete reader;
}

void EndOfText(BFILE* reader) {
  reader->BytesLeft = 0;
  reader->BytesFetched = reader->FileLength;
  reader->PendingCRs = 0;
  reader->TextEnd = nullptr;
}

// Reads the next window. False at the end of the file as it was at bopen, and
// when the window cannot be read (its lock refused, or a short read); then
// the reader stays between windows and the next call tries the same window.
//
// The window is locked exactly as fsread locks it (its bytes, while IsShare
// is 1, 60 attempts; shared with other zeb programs reading them) but read
// at its own offset straight into the buffer,
// without going through the stream's buffer: each window then costs one
// read, and a short read cannot leave the stream anywhere else.
bool FetchWindow(BFILE* reader) {
  if (reader->BytesFetched >= reader->FileLength) return false;
  const int32_t window = std::min(reader->FileLength - reader->BytesFetched, g_window);
  reader->BytesLeft = static_cast<int16_t>(window);
  bool read = false;
  if (reader->Stream != nullptr) {
    const auto offset = static_cast<uint32_t>(reader->BytesFetched);
    const auto length = static_cast<uint32_t>(window);
    const zeb::detail::Moved moved = zeb::detail::MoveRange(
        reader->Stream, zeb::detail::FindStream(reader->Stream), offset, reader->Buffer, nullptr, length,
        zeb::detail::Wait::Minute(), zeb::detail::LockUse::kRead, nullptr, false, zeb::detail::StuckLock::kKeep);
    read = (moved.lock == LockOutcome::kLocked || moved.lock == LockOutcome::kNotNeeded) &&
           moved.error == Error::kNone && moved.done == length;
  }
  if (!read) {
    reader->BytesLeft = 0;
    return false;
  }
  reader->Cursor = reader->Buffer;
  reader->BytesFetched += window;
  // One scan per window for the end of the text keeps Ctrl-Z out of the
  // per-character and per-line paths.
  reader->TextEnd = static_cast<unsigned char*>(std::memchr(reader->Buffer, kCtrlZ, static_cast<std::size_t>(window)));
  return true;
}

// Copies the bytes of [p, p + limit) that come before the first CR or LF to
// out, and returns their number (limit when there is none): the one pass per
// line of bgets. Nothing is written to out beyond those bytes.
//
// The vector version looks at 64 bytes at a time with no branch inside a
// block, so a line that ends within a block costs one branch on it rather
// than one per 16 bytes (lines of random length make the last of those a
// misprediction); the bytes before the line end are then copied as
// overlapping 16-byte pieces. It may load up to
// 15 bytes behind the limit: a window ends at least 1280 bytes before the end
// of its zero-filled buffer, so those bytes exist.
std::size_t CopyToLineEnd(const unsigned char* p, std::size_t limit, char* out) {
#ifdef ZEB_READER_SSE2
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
  const __m128i lf = _mm_set1_epi8(static_cast<char>(kLf));
  const auto load = [p](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
  const auto store = [out](std::size_t at, __m128i bytes) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), bytes);
  };
  const auto line_bytes = [cr, lf](__m128i bytes) {
    return uint64_t{
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf))))};
  };
  std::size_t i = 0;
  while (limit - i >= 64) {
    const __m128i b0 = load(i);
    const __m128i b1 = load(i + 16);
    const __m128i b2 = load(i + 32);
    const __m128i b3 = load(i + 48);
    const uint64_t mask = line_bytes(b0) | line_bytes(b1) << 16 | line_bytes(b2) << 32 | line_bytes(b3) << 48;
    if (mask != 0) {
      const std::size_t span = i + static_cast<std::size_t>(__builtin_ctzll(mask));
      if (span < 16) {
        std::memcpy(out, p, span);
        return span;
      }
      // [i, span) as four 16-byte pieces, each ending at min(i + 16k, span);
      // they overlap one another or bytes already stored, never pass span.
      const std::size_t e1 = span < i + 16 ? span : i + 16;
      const std::size_t e2 = span < i + 32 ? span : i + 32;
      const std::size_t e3 = span < i + 48 ? span : i + 48;
      store(e1 - 16, load(e1 - 16));
      store(e2 - 16, load(e2 - 16));
      store(e3 - 16, load(e3 - 16));
      store(span - 16, load(span - 16));
      return span;
    }
    store(i, b0);
    store(i + 16, b1);
    store(i + 32, b2);
    store(i + 48, b3);
    i += 64;
  }
  if (i == limit) return limit;
  // Fewer than 64 bytes left before the limit: 16 at a time.
  unsigned mask = 0;
  for (;; i += 16) {
    const __m128i bytes = load(i);
    mask = static_cast<unsigned>(line_bytes(bytes));
    if (limit - i < 16) {
      mask &= (1u << (limit - i)) - 1u;
      break;
    }
    if (mask != 0) break;
    store(i, bytes);
    if (i + 16 == limit) return limit;
  }
  const std::size_t span = mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : limit;
  if (span >= 16) {
    store(span - 16, load(span - 16));
  } else {
    std::memcpy(out, p, span);
  }
  return span;
#else
  const auto* lf = static_cast<const unsigned char*>(std::memchr(p, kLf, limit));
  std::size_t span = lf != nullptr ? static_cast<std::size_t>(lf - p) : limit;
  const auto* cr = static_cast<const unsigned char*>(std::memchr(p, kCr, span));
  if (cr != nullptr) span = static_cast<std::size_t>(cr - p);
  std::memcpy(out, p, span);
  return span;
#endif
}

void Take(BFILE* reader, int32_t bytes) {
  reader->Cursor += bytes;
  reader->BytesLeft = static_cast<int16_t>(reader->BytesLeft - bytes);
}

// Called with at least one CR of a run taken (PendingCRs > 0). Takes the
// rest of the run, fetching windows as needed, and decides by the byte that
// follows it: an LF folds the whole run into one LF; anything else (another
// byte, the end, Ctrl-Z, a window that cannot be read yet) gives back one CR,
// and the rest of the run waits in PendingCRs for the next calls, each
// decided afresh in the same way.
int ResolveCrRun(BFILE* reader) {
  for (;;) {
    if (reader->BytesLeft == 0 && !FetchWindow(reader)) break;
    if (reader->Cursor == reader->TextEnd) break;
    const unsigned char* p = reader->Cursor;
    const unsigned char* end = p + reader->BytesLeft;
    while (p < end && *p == kCr) ++p;
    const int32_t crs = static_cast<int32_t>(p - reader->Cursor);
    reader->PendingCRs += crs;
    Take(reader, crs);
    if (reader->BytesLeft > 0) break;
  }
  if (reader->BytesLeft > 0 && reader->Cursor != reader->TextEnd && *reader->Cursor == kLf) {
    Take(reader, 1);
    reader->PendingCRs = 0;
    return kLf;
  }
  --reader->PendingCRs;
  return kCr;
}

}  // namespace

namespace zeb::detail {

void SetReaderWindowForTesting(int32_t bytes) {
  g_window = (bytes <= 0 || bytes > kReaderWindow) ? kReaderWindow : bytes;
}

}  // namespace zeb::detail

BFILE* bopen(const char* path) {
  int slot = -1;
  for (int i = 0; i < kMaxReaders; ++i) {
    if (g_readers[i].InUse == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0 || path == nullptr) return nullptr;

  BFILE* reader = new (std::nothrow) BFILE();
  if (reader == nullptr) return nullptr;
  reader->Stream = fsopen(path, "rb", kZebDenyNone);
  if (reader->Stream == nullptr) {
    delete reader;
    return nullptr;
  }
  // Zero-filled: the line scan may look a little past a window's end.
  reader->Buffer = static_cast<unsigned char*>(std::calloc(1, kReaderBufferSize));
  const int32_t length = reader->Buffer != nullptr ? ZebFileLength(reader->Stream) : -1;
  if (length < 0) {
    zeb::platform::Current().Close(reader->Stream);
    std::free(reader->Buffer);
    delete reader;
    return nullptr;
  }
  reader->Cursor = reader->Buffer;
  reader->BytesLeft = 0;
  reader->BytesFetched = 0;
  reader->FileLength = length;
  reader->PendingCRs = 0;
  reader->TextEnd = nullptr;
  // The exit handler closes every library stream, readers' included; the
  // reader's Stream is cleared then (and nothing is freed: a later bclose
  // still releases the memory).
  zeb::detail::SetStreamOwner(reader->Stream, reader, nullptr, &reader->Stream);
  g_readers[slot].InUse = 1;
  g_readers[slot].Reader = reader;
  return reader;
}

void bclose(BFILE* reader) {
  if (reader == nullptr) return;
  for (ReaderEntry& entry : g_readers) {
    if (entry.InUse != 0 && entry.Reader == reader) {
      entry.InUse = 0;
      entry.Reader = nullptr;
      Release(reader);
      return;
    }
  }
  // Not open (closed before, or never a reader): nothing to release.
}

void bcloseall() {
  for (ReaderEntry& entry : g_readers) {
    if (entry.InUse == 0) continue;
    entry.InUse = 0;
    BFILE* reader = entry.Reader;
    entry.Reader = nullptr;
    Release(reader);
  }
}

int bgetc(BFILE* reader) {
  if (reader == nullptr) return -1;
  if (reader->PendingCRs == 0) {
    if (reader->BytesLeft == 0 && !FetchWindow(reader)) return -1;
    if (reader->Cursor == reader->TextEnd) {
      EndOfText(reader);
      return -1;
    }
    const unsigned char byte = *reader->Cursor;
    Take(reader, 1);
    if (byte != kCr) return byte;
    reader->PendingCRs = 1;
  }
  return ResolveCrRun(reader);
}

char* bgets(char* buffer, int n, BFILE* reader) {
  if (buffer == nullptr || reader == nullptr || n < 1) return nullptr;
  const std::size_t room = static_cast<std::size_t>(n) - 1;
  std::size_t stored = 0;
  bool at_end = false;
  while (stored < room) {
    // Fast path: copy the ordinary bytes of the window up to the first CR or
    // LF in bulk, and fold a CR LF that lies wholly inside the window. CR
    // runs, window ends and Ctrl-Z go through bgetc.
    if (reader->PendingCRs == 0 && reader->BytesLeft > 0) {
      const unsigned char* p = reader->Cursor;
      std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(reader->BytesLeft), room - stored);
      if (reader->TextEnd != nullptr) {
        limit = std::min<std::size_t>(limit, static_cast<std::size_t>(reader->TextEnd - p));
      }
      if (limit > 0) {
        const std::size_t left = static_cast<std::size_t>(reader->BytesLeft);
        const std::size_t span = CopyToLineEnd(p, limit, buffer + stored);
        stored += span;
        if (span == limit) {  // the window's end, Ctrl-Z or a full buffer
          Take(reader, static_cast<int32_t>(span));
          continue;
        }
        // Stopped at a CR or LF; it still fits, as span < limit <= room.
        if (p[span] == kLf) {
          buffer[stored++] = static_cast<char>(kLf);
          Take(reader, static_cast<int32_t>(span + 1));
          break;
        }
        if (span + 1 < left && p[span + 1] == kLf) {
          buffer[stored++] = static_cast<char>(kLf);
          Take(reader, static_cast<int32_t>(span + 2));
          break;
        }
        Take(reader, static_cast<int32_t>(span));
        // Any other CR goes through bgetc, which applies the run rule.
      }
    }
    const int c = bgetc(reader);
    if (c == -1) {
      at_end = true;
      break;
    }
    buffer[stored++] = static_cast<char>(c);
    if (c == kLf) break;
  }
  if (at_end && stored == 0) return nullptr;
  buffer[stored] = '\0';
  return buffer;
}
