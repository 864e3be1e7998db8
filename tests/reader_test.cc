// The buffered text reader: CR LF folding and Ctrl-Z wherever window
// boundaries fall, the window sizes, locked window reads against another
// process, the table of 20 readers, and bgets' counts.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/instrumented_platform.h"
#include "support/internals.h"
#include "support/lock_holder.h"
#include "support/open_streams.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// Streams the OS layer knows as open.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else if (c == 26) {
      out += "<^Z>";
    } else if (c < 32 || c >= 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class ReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    bcloseall();
    zeb::detail::SetReaderWindowForTesting(0);
    IsShare = 0;
  }

  void WriteText(const std::string& bytes) {
    zeb::test::WriteFile(path_, zeb::test::Bytes(bytes.begin(), bytes.end()));
  }
  const char* Path() const { return path_string_.c_str(); }

  // WriteText, then IsShare on and the reader's windows `window` bytes
  // long: each locked while it is read.
  void WriteShared(const std::string& bytes, int32_t window) {
    WriteText(bytes);
    zeb::detail::SetReaderWindowForTesting(window);
    ASSERT_EQ(ZebCheckForShareExe(), 1);
  }

  // Every character up to the end, as bgetc gives them.
  static std::string ReadAllByChar(BFILE* reader) {
    std::string out;
    for (int c; (c = bgetc(reader)) != -1;) {
      if (c < 0 || c > 255) {
        ADD_FAILURE() << "bgetc gave " << c;
        break;
      }
      out += static_cast<char>(c);
    }
    return out;
  }

  zeb::test::TempDir dir_;
  const fs::path path_ = dir_.path() / "text.txt";
  const std::string path_string_ = path_.string();
};

// What the reader must give for a file's bytes: the characters in order,
// then the end. Hand-derived from the folding rule: a run of CRs ended by an
// LF is one LF, any other CR comes back as 13, and Ctrl-Z ends the text.
struct FoldCase {
  std::string file;
  std::string text;
};

const std::vector<FoldCase>& FoldCases() {
  static const std::vector<FoldCase> cases = {
      {"", ""},
      {"abc", "abc"},
      {"ab\r\ncd\r\n", "ab\ncd\n"},
      {"\r\n", "\n"},
      {"\n", "\n"},
      {"a\rb", "a\rb"},        // a lone CR inside a line
      {"a\r\r\nb", "a\nb"},    // CR CR LF is one LF
      {"\r\r\r\r\nz", "\nz"},  // any run of CRs before an LF
      {"\r\rx", "\r\rx"},      // CR CR then a letter
      {"\r", "\r"},            // a CR at the very end
      {"ab\r\r", "ab\r\r"},
      {"\r\n\r\r\n\r", "\n\n\r"},
      {"x\r\n\n\r\n", "x\n\n\n"},
      {"\r\r\x1a\r\n", "\r\r"},  // Ctrl-Z right behind a CR run
      {"ab\x1a"
       "cd\r\n",
       "ab"},  // nothing behind Ctrl-Z
      {"\x1a"
       "abc",
       ""},
      {"ab\r\x1a", "ab\r"},
      {"line one\r\nline two\r\n\x1a\x1a", "line one\nline two\n"},
      {std::string("a\0b\r\n", 5), std::string("a\0b\n", 4)},  // NUL is a character
      {"\xff\x80\r\n\xfe", "\xff\x80\n\xfe"},                  // high bytes come back as 128..255
      {"\r\r\r\r", "\r\r\r\r"},
      {"a\r\rb\r\r\r\nc\r", "a\r\rb\nc\r"},
      // A short last window: the buffer behind it still holds the older
      // window's LF, which must not be taken for the CR's follower.
      {"0123"
       "45\n7"
       "8\r",
       "012345\n78\r"},
  };
  return cases;
}

// Lines as bgets(n) must return them for text `text`: up to and including
// each LF, cut after n - 1 characters.
std::vector<std::string> ExpectedLines(const std::string& text, std::size_t n) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    line += c;
    if (c == '\n' || line.size() == n - 1) {
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST_F(ReaderTest, FoldsAndEndsAlikeWhereverWindowBoundariesFall) {
  for (const FoldCase& c : FoldCases()) {
    WriteText(c.file);
    // Window sizes 1 .. length + 1 put a boundary at every byte position,
    // inside and at both ends of each CR run; the real window puts none.
    std::vector<int32_t> windows;
    for (int32_t w = 1; w <= static_cast<int32_t>(c.file.size()) + 1; ++w) windows.push_back(w);
    windows.push_back(zeb::detail::kReaderWindow);
    for (int32_t window : windows) {
      SCOPED_TRACE("file " + Printable(c.file) + ", window " + std::to_string(window));
      zeb::detail::SetReaderWindowForTesting(window);

      BFILE* reader = bopen(Path());
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(reader->FileLength, static_cast<int32_t>(c.file.size()));
      EXPECT_EQ(Printable(ReadAllByChar(reader)), Printable(c.text));
      // The end is for good, and the reader is in its end state.
      EXPECT_EQ(bgetc(reader), -1);
      EXPECT_EQ(reader->BytesLeft, 0);
      EXPECT_EQ(reader->BytesFetched, reader->FileLength);
      bclose(reader);

      for (std::size_t n : {2u, 3u, 80u}) {
        SCOPED_TRACE("bgets n " + std::to_string(n));
        reader = bopen(Path());
        ASSERT_NE(reader, nullptr);
        const std::vector<std::string> expected = ExpectedLines(c.text, n);
        std::vector<std::string> lines;
        char buffer[80];
        while (bgets(buffer, static_cast<int>(n), reader) != nullptr) {
          // A NUL byte is a character of the text, so the line's length is
          // taken from the expected line; the terminator must sit behind it.
          const std::size_t index = lines.size();
          const std::size_t length = index < expected.size() ? expected[index].size() : 0;
          lines.emplace_back(buffer, length);
          ASSERT_EQ(buffer[length], '\0') << "line " << index;
          ASSERT_LE(lines.size(), expected.size()) << "more lines than the text has";
        }
        std::vector<std::string> printable_lines;
        std::vector<std::string> printable_expected;
        for (const auto& l : lines) printable_lines.push_back(Printable(l));
        for (const auto& l : expected) printable_expected.push_back(Printable(l));
        EXPECT_EQ(printable_lines, printable_expected);
        bclose(reader);
      }
    }
  }
}

// The folding rule stated once, character by character, as a reference for
// files too long to write out by hand.
std::string Fold(const std::string& file) {
  std::string text;
  for (std::size_t i = 0; i < file.size();) {
    const char c = file[i];
    if (c == 26) break;
    if (c != '\r') {
      text += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < file.size() && file[j] == '\r') ++j;
    if (j < file.size() && file[j] == '\n') {
      text += '\n';
      i = j + 1;
    } else {
      text += '\r';
      ++i;
    }
  }
  return text;
}

// Reads everything with bgets(n) and checks it line by line against `text`.
void ExpectLines(const std::string& path, const std::string& text, std::size_t n) {
  BFILE* reader = bopen(path.c_str());
  ASSERT_NE(reader, nullptr);
  const std::vector<std::string> expected = ExpectedLines(text, n);
  // The caller's n bytes with a guard on either side; each call may change
  // only the line and its NUL.
  constexpr std::size_t kGuard = 32;
  std::vector<char> block(kGuard + n + kGuard);
  char* const buffer = block.data() + kGuard;
  std::size_t index = 0;
  for (;;) {
    std::fill(block.begin(), block.end(), '#');
    if (bgets(buffer, static_cast<int>(n), reader) == nullptr) break;
    ASSERT_LT(index, expected.size()) << "more lines than the text has";
    const std::string& want = expected[index];
    ASSERT_EQ(Printable(std::string(buffer, want.size())), Printable(want)) << "line " << index;
    ASSERT_EQ(buffer[want.size()], '\0') << "line " << index;
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (i >= kGuard && i <= kGuard + want.size()) continue;
      ASSERT_EQ(block[i], '#') << "line " << index << " wrote outside its bytes at "
                               << static_cast<long>(i) - static_cast<long>(kGuard);
    }
    ++index;
  }
  EXPECT_EQ(index, expected.size());
  bclose(reader);
}

TEST_F(ReaderTest, LinesOfEveryLengthAroundTheBulkScan) {
  // Lines of 0 to 200 characters with every kind of ending, some with a lone
  // CR inside, so that line ends fall at every offset of the scan's 16- and
  // 64-byte blocks, at and around the caller's room, and across windows.
  std::string file;
  const char* endings[] = {"\r\n", "\n", "\r\r\n", "\r\n"};
  for (std::size_t length = 0; length <= 200; ++length) {
    for (std::size_t i = 0; i < length; ++i) file += static_cast<char>('a' + (length + i) % 26);
    if (length % 7 == 3) file[file.size() - length / 2 - 1] = '\r';
    file += endings[length % 4];
  }
  WriteText(file);
  const std::string text = Fold(file);
  for (int32_t window : {zeb::detail::kReaderWindow, 1000, 64, 63}) {
    zeb::detail::SetReaderWindowForTesting(window);
    for (std::size_t n : {1000u, 256u, 66u, 65u, 64u, 63u, 17u, 16u, 2u}) {
      SCOPED_TRACE("window " + std::to_string(window) + ", n " + std::to_string(n));
      ExpectLines(Path(), text, n);
    }
  }
}

TEST_F(ReaderTest, RandomFilesReadAsTheRuleSays) {
  // Short random files over an alphabet rich in CRs and LFs, with an
  // occasional Ctrl-Z, read by characters and by lines with random windows
  // and counts. The seed is fixed, so a failure repeats.
  uint32_t seed = 20240601;
  const auto next = [&seed](uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int round = 0; round < 300; ++round) {
    std::string file;
    const uint32_t length = next(400);
    for (uint32_t i = 0; i < length; ++i) {
      const uint32_t pick = next(1000);
      file += pick < 2 ? '\x1a' : pick < 250 ? '\r' : pick < 400 ? '\n' : static_cast<char>('a' + pick % 26);
    }
    WriteText(file);
    const std::string text = Fold(file);
    const int32_t window = next(4) == 0 ? zeb::detail::kReaderWindow : static_cast<int32_t>(1 + next(90));
    const std::size_t n = 2 + next(150);  // n = 1 never reaches the end
    SCOPED_TRACE("round " + std::to_string(round) + ", file " + Printable(file) + ", window " + std::to_string(window) +
                 ", n " + std::to_string(n));
    zeb::detail::SetReaderWindowForTesting(window);
    BFILE* reader = bopen(Path());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(Printable(ReadAllByChar(reader)), Printable(text));
    bclose(reader);
    ExpectLines(Path(), text, n);
    if (HasFatalFailure()) return;
  }
}

TEST_F(ReaderTest, CharactersAndLinesMixOnOneReader) {
  // bgets' bulk path and bgetc's byte path share one cursor and one CR run.
  WriteText("ab\r\r\r\ncd\ref\r\ngh");
  zeb::detail::SetReaderWindowForTesting(3);
  BFILE* reader = bopen(Path());
  ASSERT_NE(reader, nullptr);
  char line[16];
  EXPECT_EQ(bgetc(reader), 'a');
  ASSERT_NE(bgets(line, sizeof line, reader), nullptr);
  EXPECT_STREQ(line, "b\n");
  EXPECT_EQ(bgetc(reader), 'c');
  ASSERT_NE(bgets(line, 3, reader), nullptr);
  EXPECT_STREQ(line, "d\r");
  ASSERT_NE(bgets(line, sizeof line, reader), nullptr);
  EXPECT_STREQ(line, "ef\n");
  EXPECT_EQ(bgetc(reader), 'g');
  ASSERT_NE(bgets(line, sizeof line, reader), nullptr);
  EXPECT_STREQ(line, "h");
  EXPECT_EQ(bgets(line, sizeof line, reader), nullptr);
}

TEST_F(ReaderTest, RealWindowSizes) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> fetches;
  };
  for (const Case& c : {Case{30720, {30720}}, Case{30721, {30720, 1}}, Case{61441, {30720, 30720, 1}}}) {
    SCOPED_TRACE("file of " + std::to_string(c.length) + " bytes");
    // The file ends in CR LF, split across the last window boundary when
    // the length is one past a multiple of the window.
    std::string bytes(c.length - 2, 'x');
    bytes += "\r\n";
    WriteText(bytes);
    InstalledPlatform recorder;
    BFILE* reader = bopen(Path());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(bgetc(reader), 'x');
    EXPECT_EQ(reader->BytesFetched, 30720);
    EXPECT_EQ(reader->BytesLeft, 30719);
    std::string rest = ReadAllByChar(reader);
    EXPECT_EQ(rest.size(), c.length - 2);  // 'x' * (length - 3) and the LF
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_EQ(recorder.BytesAsked({Call::kRead, Call::kReadAt}), c.fetches);
    EXPECT_EQ(reader->BytesFetched, static_cast<int32_t>(c.length));
    bclose(reader);
  }
}

TEST_F(ReaderTest, TheSeamCannotWidenTheWindow) {
  WriteText(std::string(40000, 'y'));
  zeb::detail::SetReaderWindowForTesting(32000);
  InstalledPlatform recorder;
  BFILE* reader = bopen(Path());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(ReadAllByChar(reader).size(), 40000u);
  EXPECT_EQ(recorder.BytesAsked({Call::kRead, Call::kReadAt}), (std::vector<std::size_t>{30720, 9280}));
}

TEST_F(ReaderTest, EachWindowLocksExactlyItsBytesWhileSharing) {
  ASSERT_NO_FATAL_FAILURE(WriteShared("0123456789", 4));
  InstalledPlatform recorder;
  BFILE* reader = bopen(Path());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(ReadAllByChar(reader), "0123456789");
  using Range = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(recorder.Ranges(Call::kLock), (std::vector<Range>{{0, 4}, {4, 4}, {8, 2}}));
  bclose(reader);

  IsShare = 0;
  recorder.Reset();
  reader = bopen(Path());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(ReadAllByChar(reader), "0123456789");
  EXPECT_TRUE(recorder.Ranges(Call::kLock).empty());
}

TEST_F(ReaderTest, RefusedWindowReadsAsTheEndAndIsRetriedLater) {
  ASSERT_NO_FATAL_FAILURE(WriteShared("abcdefghij", 4));
  BFILE* reader = bopen(Path());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(bgetc(reader), 'a');

  LockHolder holder(path_.string(), 5);  // inside the second window
  ASSERT_TRUE(holder.Holding());
  EXPECT_EQ(bgetc(reader), 'b');
  EXPECT_EQ(bgetc(reader), 'c');
  EXPECT_EQ(bgetc(reader), 'd');
  {
    zeb::test::ScopedDelayCounter delays;
    EXPECT_EQ(bgetc(reader), -1);
    EXPECT_EQ(delays.count(), 60u);
    EXPECT_EQ(delays.requested_ms(), 60000u);
  }
  // Between windows, not at the end.
  EXPECT_EQ(reader->BytesLeft, 0);
  EXPECT_EQ(reader->BytesFetched, 4);

  ASSERT_TRUE(holder.LetGo());
  zeb::test::ScopedDelayCounter delays;
  EXPECT_EQ(ReadAllByChar(reader), "efghij");
  EXPECT_EQ(delays.count(), 0u);
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(ReaderTest, CrRunBeforeARefusedWindowIsDecidedAgainOnEachCall) {
  // a b CR CR | LF x: while the second window is locked the run's follower
  // is unknown, so the first CR comes back as 13; once the window can be
  // read, the rest of the run and the LF fold into one LF.
  ASSERT_NO_FATAL_FAILURE(WriteShared("ab\r\r\nx", 4));
  BFILE* reader = bopen(Path());
  ASSERT_NE(reader, nullptr);

  LockHolder holder(path_.string(), 4);
  ASSERT_TRUE(holder.Holding());
  EXPECT_EQ(bgetc(reader), 'a');
  EXPECT_EQ(bgetc(reader), 'b');
  {
    zeb::test::ScopedDelayCounter delays;
    EXPECT_EQ(bgetc(reader), '\r');
    EXPECT_EQ(delays.count(), 60u);
  }
  ASSERT_TRUE(holder.LetGo());
  EXPECT_EQ(bgetc(reader), '\n');
  EXPECT_EQ(bgetc(reader), 'x');
  EXPECT_EQ(bgetc(reader), -1);
  EXPECT_EQ(holder.Finish(), 0);
}

TEST_F(ReaderTest, TwentyReadersAtOnce) {
  WriteText("shared\r\n");
  std::vector<BFILE*> readers;
  for (int i = 0; i < zeb::detail::kMaxReaders; ++i) {
    BFILE* reader = bopen(Path());
    ASSERT_NE(reader, nullptr) << "reader " << i + 1;
    readers.push_back(reader);
  }
  {
    InstalledPlatform recorder;
    EXPECT_EQ(bopen(Path()), nullptr);
    EXPECT_EQ(recorder.Count(Call::kOpen), 0u) << "the 21st reader must open nothing";
  }
  // Each reader is independent: reading one moves no other.
  char line[16];
  ASSERT_NE(bgets(line, sizeof line, readers[3]), nullptr);
  EXPECT_STREQ(line, "shared\n");
  ASSERT_NE(bgets(line, sizeof line, readers[4]), nullptr);
  EXPECT_STREQ(line, "shared\n");

  bclose(readers[6]);
  bclose(readers[6]);  // a reader that is no longer open is ignored
  BFILE* again = bopen(Path());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(bgetc(again), 's');
  EXPECT_EQ(bopen(Path()), nullptr);

  bcloseall();
  for (int i = 0; i < zeb::detail::kMaxReaders; ++i) {
    BFILE* reader = bopen(Path());
    ASSERT_NE(reader, nullptr) << "after bcloseall, reader " << i + 1;
  }
  EXPECT_EQ(bopen(Path()), nullptr);
}

TEST_F(ReaderTest, BgetsCounts) {
  WriteText("abcdefg\r\nhi");
  BFILE* reader = bopen(Path());
  ASSERT_NE(reader, nullptr);
  char buffer[8] = "#######";

  // n = 1: only the NUL, and nothing consumed.
  EXPECT_EQ(bgets(buffer, 1, reader), buffer);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(buffer[1], '#');

  // n = 5 on a seven-letter line: four letters, then the rest with its LF.
  EXPECT_EQ(bgets(buffer, 5, reader), buffer);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(bgets(buffer, 5, reader), buffer);
  EXPECT_STREQ(buffer, "efg\n");

  // A last line without a line end is a line; then the end leaves the
  // buffer as it was.
  EXPECT_EQ(bgets(buffer, 5, reader), buffer);
  EXPECT_STREQ(buffer, "hi");
  std::memcpy(buffer, "#######", 8);
  EXPECT_EQ(bgets(buffer, 5, reader), nullptr);
  EXPECT_STREQ(buffer, "#######");

  // Counts below 1 read and store nothing.
  EXPECT_EQ(bgets(buffer, 0, reader), nullptr);
  EXPECT_EQ(bgets(buffer, -3, reader), nullptr);
  EXPECT_STREQ(buffer, "#######");
}

TEST_F(ReaderTest, SeesTheFileAsItWasAtOpen) {
  WriteText("old\r\n");
  BFILE* grown = bopen(Path());
  ASSERT_NE(grown, nullptr);
  {
    std::FILE* append = std::fopen(Path(), "ab");
    ASSERT_NE(append, nullptr);
    std::fputs("new\r\n", append);
    std::fclose(append);
  }
  EXPECT_EQ(ReadAllByChar(grown), "old\n");

  BFILE* shrunk = bopen(Path());
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(shrunk->FileLength, 10);
  fs::resize_file(path_, 3);
  zeb::test::ScopedDelayCounter delays;
  EXPECT_EQ(bgetc(shrunk), -1);  // the window runs past the new end
  EXPECT_EQ(shrunk->BytesFetched, 0);
  EXPECT_EQ(delays.count(), 0u);

  // The failed window is read again, from its start, by the next call.
  WriteText("old\r\nnew\r\n");
  EXPECT_EQ(ReadAllByChar(shrunk), "old\nnew\n");
}

TEST_F(ReaderTest, TheExitHandlersCloseLeavesReadersSafeToClose) {
  // The library's exit handler closes every stream it opened, readers'
  // included; a bclose or bgetc after that (from a later exit routine or a
  // static destructor) must not touch the closed stream.
  WriteText("abc");
  const std::size_t before = zeb::test::OpenLayerStreams();
  BFILE* reader = bopen(Path());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(zeb::test::OpenLayerStreams(), before + 1);
  zeb::detail::CloseAllLibraryStreams();
  EXPECT_EQ(zeb::test::OpenLayerStreams(), before);
  EXPECT_EQ(reader->Stream, nullptr);
  EXPECT_EQ(bgetc(reader), -1);
  bclose(reader);
  // Its entry is free again.
  for (int i = 0; i < zeb::detail::kMaxReaders; ++i) ASSERT_NE(bopen(Path()), nullptr);
}

TEST_F(ReaderTest, MissingFileGivesNullAtOnce) {
  zeb::test::ScopedDelayCounter delays;
  EXPECT_EQ(bopen((dir_.path() / "missing.txt").string().c_str()), nullptr);
  EXPECT_EQ(bopen(nullptr), nullptr);
  EXPECT_EQ(delays.count(), 0u);
  EXPECT_EQ(bgetc(nullptr), -1);
  char buffer[4];
  EXPECT_EQ(bgets(buffer, sizeof buffer, nullptr), nullptr);
  bclose(nullptr);
}

}  // namespace
}  // namespace zeb::test
