// The worked example of docs/platform.md ("Running a DOS program against
// the board by hand"), run as printed: the DOS program's command line is
// taken from the document, and what `zeb locks` and the program show is
// compared with what the document says they show.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dos_fixture.h"
#include "support/child.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The code blocks after a line "<!-- output: NAME -->", in order.
std::vector<std::string> BlocksAfter(const std::string& text, const std::string& name, int count) {
  std::vector<std::string> blocks;
  std::size_t at = text.find("<!-- output: " + name + " -->");
  while (at != std::string::npos && static_cast<int>(blocks.size()) < count) {
    const std::size_t open = text.find("```", at);
    if (open == std::string::npos) break;
    const std::size_t start = text.find('\n', open) + 1;
    const std::size_t end = text.find("```", start);
    blocks.push_back(text.substr(start, end - start));
    at = end + 3;
  }
  return blocks;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs of blanks as one, and the holder's pid as the document's.
std::string Row(const std::string& line, long pid) {
  std::string row;
  for (char c : line) {
    if (c == ' ' && !row.empty() && row.back() == ' ') continue;
    row.push_back(c);
  }
  const std::size_t at = row.find(std::to_string(pid) + " dosbox-x");
  if (at != std::string::npos) row.replace(at, std::to_string(pid).size(), "4242");
  return row;
}

TEST(DosDocumentExample, ADosNodeHoldingAUsersRecordByHand) {
#ifndef ZEB_SOURCE_DIR
  GTEST_SKIP() << "the documents' place is not known to this build";
#else
  if (DosBoxProgram().empty()) GTEST_SKIP() << NoDosBoxMessage();
  REQUIRE_ZEB();
  const std::vector<std::string> blocks =
      BlocksAfter(Slurp(fs::path(ZEB_SOURCE_DIR) / "docs" / "platform.md"), "dos-by-hand", 3);
  ASSERT_EQ(blocks.size(), 3u) << "docs/platform.md has no worked example with its two outputs";
  // The DOS command, as the example runs it on D: with its output into C:.
  const std::string& script = blocks[0];
  const std::size_t from = script.find("-c 'D:\\");
  const std::size_t to = script.find(" >> C:\\OUT.TXT'", from);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << script;
  const std::string command = script.substr(from + 7, to - from - 7);
  EXPECT_EQ(command.rfind("LOCKHOLD ", 0), 0u) << command;

  // The board of the document's set-up, /srv/dos being drive C:.
  TempDir dir("zeb-dos-doc");
  const fs::path c = dir.path() / "dos";
  fs::create_directories(c);
  const std::string drive = "ZEB_DRIVE_C=" + c.string();
  ASSERT_EQ(RunZeb(kZeb, {"init", (c / "bbs").string(), "--nodes", "2"}, "", {drive}).exit_code, 0);
  ASSERT_NE(script.find("zeb adduser 'C:\\bbs\\node1' 'Ann One'"), std::string::npos) << script;
  ASSERT_EQ(RunZeb(kZeb, {"adduser", "C:\\bbs\\node1", "Ann One"}, "", {drive}).exit_code, 0);

  DosRun hold(c, command);
  ASSERT_TRUE(hold.WaitForFile("READY")) << hold.Describe();
  ASSERT_NE(script.find("zeb locks 'C:\\bbs\\node1'"), std::string::npos) << script;
  const RunResult locks = RunZeb(kZeb, {"locks", "C:\\bbs\\node1"}, "", {drive});
  EXPECT_EQ(locks.exit_code, 0) << Describe(locks);
  const std::vector<std::string> shown = LinesOf(locks.out);
  const std::vector<std::string> documented = LinesOf(blocks[1]);
  ASSERT_EQ(shown.size(), documented.size()) << locks.out;
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(Row(shown[i], hold.pid()), Row(documented[i], 4242));

  hold.Touch("RELEASE");
  ASSERT_TRUE(hold.Finish()) << hold.Describe();
  EXPECT_TRUE(fs::exists(c / "GONE"));
  EXPECT_EQ(hold.Lines(), LinesOf(blocks[2])) << hold.Describe();
#endif
}

}  // namespace
}  // namespace zeb::test
