// The in-place string helpers: what each keeps, what it changes, and that
// nothing outside the string is touched.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct Case {
  const char* input;
  const char* expected;
};

// The string in a heap block of exactly its size plus a guard area, so that
// a helper writing past the NUL changes the guard (and a read before the
// start or past the end shows under AddressSanitizer).
class Buffer {
 public:
  static constexpr std::size_t kGuard = 8;
  explicit Buffer(const std::string& text) : size_(text.size() + 1), bytes_(new char[size_ + kGuard]) {
    std::memcpy(bytes_.get(), text.c_str(), size_);
    std::memset(bytes_.get() + size_, '#', kGuard);
  }
  char* get() { return bytes_.get(); }
  bool GuardIntact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (bytes_[size_ + i] != '#') return false;
    }
    return true;
  }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

using Helper = char* (*)(char*);

void ExpectCases(Helper helper, const char* name, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    Buffer buffer(c.input);
    char* result = helper(buffer.get());
    EXPECT_EQ(result, buffer.get()) << name << " must return its argument for \"" << c.input << "\"";
    EXPECT_STREQ(buffer.get(), c.expected) << name << "(\"" << c.input << "\")";
    EXPECT_TRUE(buffer.GuardIntact()) << name << " wrote past the string \"" << c.input << "\"";
  }
}

TEST(StripNewline, RemovesExactlyOneTrailingLf) {
  ExpectCases(&ZebStripNewline, "ZebStripNewline",
              {
                  {"abc\n", "abc"},
                  {"abc\r\n", "abc\r"},  // the CR is not part of what goes
                  {"abc\n\n", "abc\n"},  // only the last LF
                  {"\n", ""},
                  {"", ""},
                  {"abc", "abc"},
                  {"a\nb", "a\nb"},  // an LF inside stays
                  {"abc \n", "abc "},
              });
}

TEST(StripSpaces, RemovesOuterSpacesOnly) {
  ExpectCases(&ZebStripSpaces, "ZebStripSpaces",
              {
                  {"  alpha beta  ", "alpha beta"},
                  {"   ", ""},
                  {" ", ""},
                  {"", ""},
                  {"\talpha ", "\talpha"},  // a tab is not a space
                  {" \talpha", "\talpha"},
                  {"alpha\t ", "alpha\t"},
                  {"a  b", "a  b"},  // inner spaces stay
                  {"    x", "x"},
                  {"x    ", "x"},
                  {" \n ", "\n"},
              });
}

TEST(InitialCaps, CapitalisesEachSpaceSeparatedWord) {
  ExpectCases(&ZebInitialCaps, "ZebInitialCaps",
              {
                  {"jOHN o'BRIEN-smith", "John O'brien-smith"},
                  {"mary  ann", "Mary  Ann"},
                  {"1st street", "1st Street"},  // a digit starts a word too
                  {"", ""},
                  {"   ", "   "},
                  {" lead", " Lead"},
                  {"ALL CAPS HERE", "All Caps Here"},
                  {"tab\tsep", "Tab\tsep"},  // only the space separates words
                  {"x", "X"},
                  {"-dash word", "-dash Word"},
              });
}

TEST(InitialCaps, LeavesBytesAbove127Unchanged) {
  // Code-page letters are not ASCII letters: they keep their case but still
  // open a word, so the ASCII letter behind them is lowered.
  char text[] =
      "\x81"
      "Ber \xE9LAN a\x8E";
  const char expected[] =
      "\x81"
      "ber \xE9lan A\x8E";
  EXPECT_STREQ(ZebInitialCaps(text), expected);
}

TEST(ShowControls, ShowsEveryControlCharacterAsAQuestionMark) {
  ExpectCases(&ZebShowControls, "ZebShowControls",
              {
                  {"/srv/bbs/node1", "/srv/bbs/node1"},
                  {"\x1b]0;owned\x07", "?]0;owned?"},  // retitles the window
                  {"a\x1b[2Jb", "a?[2Jb"},             // clears the screen
                  {"line\nline\r", "line?line?"},      // one line stays one
                  {"\x01\x1f \x7f~", "?? ?~"},
                  {"\xc2\x9b"
                   "1m",
                   "?1m"},                                   // CSI as UTF-8 writes it: one character
                  {"\xc2\x80\xc2\x9f", "??"},                // the C1 range's ends
                  {"\xc2\xa0\xc3\xbc", "\xc2\xa0\xc3\xbc"},  // other UTF-8 stays
                  {"\x81\x9b\xe1", "\x81\x9b\xe1"},          // code page 437 letters stay
                  {"\xc2", "\xc2"},                          // a lone lead byte at the end
                  {"", ""},
              });
}

TEST(TextHelpers, NullGivesNull) {
  EXPECT_EQ(ZebStripNewline(nullptr), nullptr);
  EXPECT_EQ(ZebStripSpaces(nullptr), nullptr);
  EXPECT_EQ(ZebInitialCaps(nullptr), nullptr);
  EXPECT_EQ(ZebShowControls(nullptr), nullptr);
}

}  // namespace
