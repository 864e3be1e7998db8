// No terminal escapes from outside input: every line that zeb and rankit
// write, and every message of the library, shows the control characters of
// a path that a board file named, or of an argument, as '?' (C0, DEL, C1 as
// UTF-8 writes it), so that a board user cannot clear the sysop's screen,
// retitle the window or fake output through them. JSON stays exact.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

// A control character a terminal would obey: C0 other than the line end,
// DEL, or a C1 control in UTF-8.
bool HasControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return true;
  }
  return false;
}

RunResult Rankit(const std::vector<std::string>& args) { return RunProgram(ZEB_RANKIT_PATH, args); }

// ESC ] 0 ; ... BEL retitles the window, ESC [ 2 J clears the screen, and
// U+009B is CSI itself to terminals that obey C1 controls.
const std::string kEvil =
    "/x\x1b]0;owned\x07/y\x1b[2J\xc2\x9b"
    "1m";
const std::string kShown = "/x?]0;owned?/y?[2J?1m";
// The same as zeb shows a path: with the system's separators.
#ifdef _WIN32
const std::string kShownPath = "\\x?]0;owned?\\y?[2J?1m";
#else
const std::string kShownPath = kShown;
#endif

TEST(TerminalEscapes, ANode1PathFromSysdat2ReachesNoTerminalRaw) {
  Board board(2, 1);
  board.WriteUsers(ThreePatternedUsers());
  WriteFile(board.SysDat2(2), SysDat2Record(kEvil));

  if (!kZeb.empty()) {
    const RunResult zeb = RunZeb(kZeb, {"users", board.NodeArg(2)});
    EXPECT_EQ(zeb.exit_code, 3) << Describe(zeb);
    EXPECT_FALSE(HasControl(zeb.err)) << zeb.err;
    EXPECT_EQ(std::count(zeb.err.begin(), zeb.err.end(), '\n'), 1) << zeb.err;
    EXPECT_NE(zeb.err.find("names node 1's directory " + kShownPath), std::string::npos) << zeb.err;
  }

  const RunResult rankit = Rankit({board.NodeArg(2), "5"});
  EXPECT_EQ(rankit.exit_code, 1) << Describe(rankit);
  EXPECT_FALSE(HasControl(rankit.out)) << rankit.out;
  EXPECT_FALSE(HasControl(rankit.err)) << rankit.err;
  EXPECT_EQ(rankit.out, "Unable to open: " + AsciiUpper(kShown) + "\\SYSDAT1.DAT");
  EXPECT_NE(rankit.err.find("names node 1's directory " + kShown + ", which is not a board's"), std::string::npos)
      << rankit.err;

  // The library's message to a door.
  char message[512];
  EXPECT_EQ(ZebOpenNode(board.NodeArg(2).c_str(), message, sizeof message), kZebNodeNoBoard);
  EXPECT_FALSE(HasControl(message)) << message;
  EXPECT_NE(std::string(message).find(kShown), std::string::npos) << message;
}

TEST(TerminalEscapes, ArgumentsEchoedInErrorLinesAreShownSafely) {
  if (kZeb.empty()) GTEST_SKIP() << "the zeb command is not built";
  TempDir dir("zeb-esc");
  const std::string board = (dir.path() / "board").string();
  ASSERT_EQ(RunZeb(kZeb, {"init", board}).exit_code, 0);
  const std::string node1 = board + "/node1";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"set", node1, "\x1b[2JEve", "SecurityLevel", "5"}, 4, "zeb set: no user named '?[2JEve'\n"},
      {{"user", node1,
        "A\xc2\x9b"
        "2J"},
       4,
       "zeb user: no user named 'A?2J' (not in the board's character set)\n"},
      {{"set", node1, "1", "Security\x07Level", "5"}, 5, "zeb set: the user record has no field 'Security?Level'\n"},
      {{"users", dir.path().string() + "/no\x1b[31mne"},
       3,
       "zeb users: no such node directory: " + dir.path().string() + "/no?[31mne\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const RunResult r = RunZeb(kZeb, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << Describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  const RunResult rankit = Rankit({dir.path().string() + "/no\x1b[31mne", "5"});
  EXPECT_EQ(rankit.exit_code, 1) << Describe(rankit);
  EXPECT_EQ(rankit.out, "Unable to open: " + AsciiUpper(dir.path().string() + "/NO?[31MNE\\SYSDAT2.DAT"));
}

}  // namespace
}  // namespace zeb::test
