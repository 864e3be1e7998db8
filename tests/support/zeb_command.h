// For the tests that run the zeb command (and the other programs of the
// build, rankit among them): where the build put it (the build
// defines ZEB_CLI_PATH, and ZEB_CLI_FAST_RETRY_PATH for its build with a
// 1 ms retry delay, for the tests that run them), its JSON output read
// strictly, every file of a board to compare before and after a command,
// and the directories of a board in a temporary directory.
#ifndef ZEB_TESTS_SUPPORT_ZEB_COMMAND_H_
#define ZEB_TESTS_SUPPORT_ZEB_COMMAND_H_

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/child.h"
#include "support/file_checks.h"
#include "support/json_reader.h"

namespace zeb::test {

// Each test's own, from its build's definitions (hence not inline).
#ifdef ZEB_CLI_PATH
constexpr bool kHaveZeb = true;
const std::string kZeb = ProgramPath(ZEB_CLI_PATH);
#else
constexpr bool kHaveZeb = false;
const std::string kZeb;
#endif
#ifdef ZEB_CLI_FAST_RETRY_PATH
const std::string kFastZeb = ProgramPath(ZEB_CLI_FAST_RETRY_PATH);
#else
const std::string kFastZeb;
#endif

// Runs `program` (kZeb or kFastZeb) with `args`, standard input from the
// text given (through a file, so that nothing can block) and the
// environment changed by `env` as for Run; its output with the text mode's
// line ends undone.
inline RunResult RunZeb(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                        const std::vector<std::string>& env = {}) {
  TempDir io("zeb-io");
  const std::filesystem::path in = io.path() / "in";
  WriteFile(in, Bytes(input.begin(), input.end()));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = RunWithInput(in, argv, env);
  result.out = FromTextMode(result.out);
  result.err = FromTextMode(result.err);
  return result;
}

// Runs the program the build put at `build_path` (rankit's ZEB_RANKIT_PATH,
// say) with `args` and the environment changed by `env` as for Run; its
// output with the text mode's line ends undone.
inline RunResult RunProgram(const std::string& build_path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{ProgramPath(build_path)};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = Run(argv, env);
  result.out = FromTextMode(result.out);
  result.err = FromTextMode(result.err);
  return result;
}

// A run's standard output as strict JSON; a failure of the calling test
// (and the exception again) when it is not.
inline Json ParseOut(const RunResult& r) {
  try {
    return ParseStrictJson(r.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << Describe(r);
    throw;
  }
}

// Every directory and file under root with the file's bytes (directories,
// their names ending in "/", with no bytes).
inline std::map<std::string, Bytes> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string key = std::filesystem::relative(entry.path(), root).string();
    files[key + (entry.is_directory() ? "/" : "")] = entry.is_directory() ? Bytes{} : ReadFile(entry.path());
  }
  return files;
}

// A board's directories in a TempDir named after `prefix`: the board at
// `leaf` in it, node k's main directory at "nodek".
class BoardDirectory {
 public:
  explicit BoardDirectory(const std::string& prefix, const std::string& leaf = "board") : dir_(prefix), leaf_(leaf) {}
  std::filesystem::path Root() const { return dir_.path() / leaf_; }
  std::string Node(int k) const { return (Root() / ("node" + std::to_string(k))).string(); }
  std::filesystem::path Mwork(const std::string& name) const { return Root() / "node1" / "MWORK" / name; }

 private:
  TempDir dir_;
  std::string leaf_;
};

}  // namespace zeb::test

// Skips the calling test where the zeb command is not built.
#define REQUIRE_ZEB()                                                         \
  do {                                                                        \
    if (!zeb::test::kHaveZeb) GTEST_SKIP() << "the zeb command is not built"; \
  } while (0)

#endif  // ZEB_TESTS_SUPPORT_ZEB_COMMAND_H_
