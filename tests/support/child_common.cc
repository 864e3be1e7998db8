// The registry of named child bodies and the child side of a start: shared by
// the POSIX and Windows halves of Child.
#include "support/child_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "platform/platform.h"

namespace zeb::test {

namespace {

// Built on first use: bodies register from static initialisers of other
// files, in no particular order.
std::map<std::string, NamedChildBody>& Bodies() {
  static std::map<std::string, NamedChildBody> bodies;
  return bodies;
}

// The body's name follows the '=' in the same argument, so a start for HoldNativeOpen carries
// "--zeb-child=HoldNativeOpen".
constexpr char kChildFlag[] = "--zeb-child=";

}  // namespace

// Opens a stream from its three arguments, the third a decimal integer, and holds it until the
// parent releases it or goes away. A failed open returns 2 without signalling, so a parent in
// WaitReady gets false. A missing argument makes at() throw.
ZEB_CHILD_BODY(HoldNativeOpen) {
  platform::Platform& os = platform::Native();
  std::FILE* stream = nullptr;
  if (os.Open(args.at(0).c_str(), args.at(1).c_str(), std::atoi(args.at(2).c_str()), &stream) != platform::Error::kNone) {
    return 2;
  }
  pipe.Signal();
  pipe.Wait();
  os.Close(stream);
  return 0;
}

bool RegisterChildBody(const char* name, NamedChildBody body) {
  // emplace keeps the first entry and reports false for a second. Going on would let the order of
  // static initialisers decide which body runs, so the program stops instead.
  if (!Bodies().emplace(name, body).second) {
    std::fprintf(stderr, "child body %s registered twice\n", name);
    std::abort();
  }
  return true;
}

NamedChildBody FindChildBody(const std::string& name) {
  auto it = Bodies().find(name);
  return it == Bodies().end() ? nullptr : it->second;
}

std::vector<std::string> ChildCommandLine(const std::string& name, intptr_t to_parent, intptr_t from_parent,
                                          intptr_t parent, const ChildArgs& args) {
  // RunChildBodyIfAsked reads these by position, so both must change together. Name "X" with 4, 5,
  // -1 and one argument "a" gives "--zeb-child=X", "4", "5", "-1", "a".
  std::vector<std::string> line{kChildFlag + name, std::to_string(to_parent), std::to_string(from_parent),
                                std::to_string(parent)};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

namespace {

// SpawnProgram, or exit code 127 for an empty argv.
RunResult Spawn(const std::filesystem::path* cwd, const std::vector<std::string>& argv,
                const std::vector<std::string>& extra_env, const std::filesystem::path* input) {
  // The check comes first because SpawnProgram reads argv[0] unconditionally.
  if (argv.empty()) {
    RunResult result;
    result.exit_code = 127;
    result.err = "Run: empty argv";
    return result;
  }
  return SpawnProgram(cwd, argv, extra_env, input);
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  return Spawn(nullptr, argv, extra_env, nullptr);
}

RunResult RunIn(const std::filesystem::path& cwd, const std::vector<std::string>& argv,
                const std::vector<std::string>& extra_env) {
  return Spawn(&cwd, argv, extra_env, nullptr);
}

RunResult RunWithInput(const std::filesystem::path& input, const std::vector<std::string>& argv,
                       const std::vector<std::string>& extra_env) {
  return Spawn(nullptr, argv, extra_env, &input);
}

void RunChildBodyIfAsked(int argc, char** argv) {
  // sizeof counts the terminating null: 13 - 1 = 12 characters to compare and skip.
  const std::size_t flag_length = sizeof kChildFlag - 1;
  // An ordinary start returns here. Once the flag matches, every path below ends the process, so
  // the caller's code after this call does not run in a child.
  if (argc < 2 || std::strncmp(argv[1], kChildFlag, flag_length) != 0) return;
  const std::string name = argv[1] + flag_length;
  NamedChildBody body = FindChildBody(name);
  // Five is the program's name, the flag and the three channel numbers; the body's own arguments
  // may be absent.
  if (body == nullptr || argc < 5) {
    std::fprintf(stderr, "child: no body %s\n", name.c_str());
    EndChildProcess(kChildBodyThrew);
  }
  ChildPipe pipe(std::strtoll(argv[2], nullptr, 10), std::strtoll(argv[3], nullptr, 10),
                 std::strtoll(argv[4], nullptr, 10));
  const ChildArgs args(argv + 5, argv + argc);
  // Stays in force when the body throws, since neither handler sets a code.
  int code = kChildBodyThrew;
  try {
    code = body(pipe, args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child %s: exception: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "child %s: exception\n", name.c_str());
  }
  EndChildProcess(code);
}

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

}  // namespace zeb::test
