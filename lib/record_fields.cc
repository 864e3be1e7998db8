// Bit fields and text fields of the records.
#include <cstring>

#include "zebapi.h"

// `bytes` is the size of the whole field, not a count from `first`: first 10 with bytes 4 clears
// bits 10 to 15 singly, then bytes 2 and 3.
void ZeroBits(unsigned char* bits, int16_t first, int16_t bytes) {
  if (bits == nullptr || bytes <= 0) return;
  const int total = bytes * 8;
  int bit = first < 0 ? 0 : first;
  // Clear the partial first byte bit by bit, then whole bytes.
  for (; bit < total && bit % 8 != 0; ++bit) bits[bit / 8] &= static_cast<unsigned char>(~(1u << (bit % 8)));
  if (bit < total) std::memset(bits + bit / 8, 0, static_cast<std::size_t>((total - bit) / 8));
}

void ZeroField(void* p, int16_t bytes) {
  if (p != nullptr && bytes > 0) std::memset(p, 0, static_cast<std::size_t>(bytes));
}

// Bits count from the lowest of byte 0, so n = 10 is mask 4 in byte 1; the caller keeps n inside
// the field.
void SetBit(unsigned char* bits, int16_t n) {
  if (n >= 0) bits[n / 8] |= static_cast<unsigned char>(1u << (n % 8));
}

void ResetBit(unsigned char* bits, int16_t n) {
  if (n >= 0) bits[n / 8] &= static_cast<unsigned char>(~(1u << (n % 8)));
}

int16_t GetBit(const unsigned char* bits, int16_t n) {
  if (n < 0) return 0;
  return (bits[n / 8] & (1u << (n % 8))) != 0 ? 1 : 0;
}

void ModifyBit(unsigned char* bits, int16_t n, int16_t value) {
  if (value != 0) {
    SetBit(bits, n);
  } else {
    ResetBit(bits, n);
  }
}

void ZebStoreText(char* field, std::size_t width, const char* text) {
  if (field == nullptr || width == 0) return;
  // Stopping at width - 1 leaves room for a NUL: width 5 keeps "ABCD" of "ABCDEF".
  const std::size_t length = text != nullptr ? strnlen(text, width - 1) : 0;
  // Copying before the tail is zeroed, with memmove, lets text overlap the field.
  if (length > 0) std::memmove(field, text, length);
  std::memset(field + length, 0, width - length);
}
