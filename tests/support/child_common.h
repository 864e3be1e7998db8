// What the POSIX and Windows halves of Child share (support library only).
#ifndef ZEB_TESTS_SUPPORT_CHILD_COMMON_H_
#define ZEB_TESTS_SUPPORT_CHILD_COMMON_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child.h"

namespace zeb::test {

// The exit code of a child whose body threw (or could not be found).
inline constexpr int kChildBodyThrew = 125;

// The registered body, or null.
NamedChildBody FindChildBody(const std::string& name);

// The arguments after the program's name that make a start of this program
// run body `name` with channels `to_parent`/`from_parent` (and, on Windows,
// the parent's process handle) and `args`.
std::vector<std::string> ChildCommandLine(const std::string& name, intptr_t to_parent, intptr_t from_parent,
                                          intptr_t parent, const ChildArgs& args);

// Runs a program for Run, RunIn and RunWithInput (one per system): in `cwd`
// when given, standard input from `input` when given (empty otherwise).
// `argv` is not empty (Run and its kin answer an empty one themselves).
RunResult SpawnProgram(const std::filesystem::path* cwd, const std::vector<std::string>& argv,
                       const std::vector<std::string>& extra_env, const std::filesystem::path* input);

// Flushes stdio and ends the process with `code`, running no exit handlers:
// the library's would close streams the body left open on purpose, gtest's
// would write reports.
[[noreturn]] void EndChildProcess(int code);

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_CHILD_COMMON_H_
