// Code page 437 to and from UTF-8 (codepage.h).
#include "codepage.h"

#include <cstdint>
#include <cstring>

#include "zebapi.h"

namespace zebcli {

namespace {

// Code page 437, bytes 0x80 to 0xFF.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Writes one to three bytes, which is enough for the 16-bit entries of the table; a larger code
// point would not fit this form. For example, 0x00E9 becomes C3 A9 and 0x2591 becomes E2 96 91.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The next code point of UTF-8 text at *i; false for an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
bool NextCodePoint(const std::string& s, std::size_t* i, uint32_t* cp) {
  // The caller must ensure that *i lies inside the text. The cast matters where char is signed, as
  // bytes from 0x80 up would be negative there.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(*i);
  int extra;
  uint32_t value;
  uint32_t least;
  if (b0 < 0x80) {
    *cp = b0;
    ++*i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    // `least` is the smallest value that needs this many bytes. It exposes overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    extra = 1, value = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, value = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, value = b0 & 0x07, least = 0x10000;
  } else {
    // Reached for a continuation byte with no lead byte before it (0x80 to 0xBF) and for 0xF8 to
    // 0xFF.
    return false;
  }
  // The last byte of the sequence is at *i + extra, so that index must be inside the text before
  // the loop reads it.
  if (*i + static_cast<std::size_t>(extra) >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const unsigned char b = byte(*i + k);
    if ((b & 0xC0) != 0x80) return false;
    value = (value << 6) | (b & 0x3F);
  }
  // Neither *i nor *cp has been changed on any failing path, so the caller still knows where the
  // bad sequence began.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *i += static_cast<std::size_t>(extra) + 1;
  *cp = value;
  return true;
}

}  // namespace

std::string Cp437ToUtf8(unsigned char byte) {
  std::string out;
  AppendUtf8(byte < 0x80 ? byte : kCp437High[byte - 0x80], &out);
  return out;
}

std::string BoardText(const char* field, std::size_t width, bool for_terminal) {
  const std::size_t length = strnlen(field, width);
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(field[i]);
    // Bytes 0x80 to 0x9F need no test here: the table maps them to printable characters, not to
    // the C1 controls of the same numbers.
    if (for_terminal && (b < 0x20 || b == 0x7F)) {
      out.push_back('?');
    } else {
      out += Cp437ToUtf8(b);
    }
  }
  return out;
}

std::string TerminalText(const std::string& text, bool keep_line_ends) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    uint32_t cp = 0;
    if (!NextCodePoint(text, &i, &cp)) {
      out.push_back('?');  // a byte that is not UTF-8: C1 controls in 8-bit terminals
      // Only one byte is skipped, so that good text after a broken sequence survives: C3 followed
      // by "A" gives "?A".
      i = start + 1;
    } else if ((cp < 0x20 && !(keep_line_ends && cp == '\n')) || (cp >= 0x7F && cp <= 0x9F)) {
      out.push_back('?');
    } else {
      // Copies the original bytes, which NextCodePoint has just found valid, so nothing has to be
      // encoded again.
      out.append(text, start, i - start);
    }
  }
  return out;
}

std::string BoardText(const std::string& board_text, bool for_terminal) {
  return BoardText(board_text.data(), board_text.size(), for_terminal);
}

// The result is built aside and stored only at the end, so *cp437 is untouched when false is
// returned.
bool ToBoardText(const std::string& utf8, std::string* cp437) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    uint32_t cp;
    if (!NextCodePoint(utf8, &i, &cp)) return false;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    int found = -1;
    // Searches the table backwards from character to byte: U+00E9 stands at index 2 and so becomes
    // 0x82.
    for (int k = 0; k < 128; ++k) {
      if (kCp437High[k] == cp) found = k;
    }
    if (found < 0) return false;
    out.push_back(static_cast<char>(0x80 + found));
  }
  *cp437 = out;
  return true;
}

bool SameBoardName(const std::string& a, const std::string& b) {
  // The lengths are compared first because ZebSameAscii is given a single length for both texts.
  return a.size() == b.size() && ZebSameAscii(a.data(), b.data(), a.size()) != 0;
}

bool HoldsBoardName(const std::string& text, const std::string& part) {
  if (part.size() > text.size()) return false;
  // The bound includes the last place where `part` still fits: 3 bytes in a text of 5 are tried at
  // 0, 1 and 2. An empty `part` is tried at 0 even in an empty text.
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (ZebSameAscii(text.data() + at, part.data(), part.size()) != 0) return true;
  }
  return false;
}

}  // namespace zebcli
