// ZebDocument until zeb's documents are a library of their own: it runs
// this program's own subcommand with --json and reads what it prints.
// Replaced by direct calls of that library.
#include <cstdio>
#include <filesystem>

#include "documents.h"

#include "../errors.h"

namespace zebserve {

namespace {

// Single quotes keep the shell from reading anything inside the word. A quote within it closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

Outcome ZebDocument(const zebcli::BoardInfo& board, const std::string& subcommand,
                    const std::vector<std::string>& args) {
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  std::string command = Quoted(self) + " " + Quoted(subcommand) + " --json " + Quoted(board.node_dir);
  for (const std::string& a : args) command += " " + Quoted(a);
  // Standard error joins the pipe so that a refusal's line lands in `out` too.
  command += " 2>&1 </dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return Outcome::Refused(zebcli::kIoFailure, "cannot run " + self);
  std::string out;
  char buffer[65536];
  // Read to the end before pclose, which waits for the child: a child blocked on a full pipe would
  // never exit.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // The low seven bits are zero after a normal exit, with the code in the next byte: 0x0100 gives
  // 1. Death by a signal, or pclose's -1, becomes kIoFailure.
  const int code = status >= 0 && (status & 0x7F) == 0 ? (status >> 8) & 0xFF : zebcli::kIoFailure;
  if (code == zebcli::kOk || (code == zebcli::kProblems && subcommand == "check")) {
    return Outcome::Of(Json::parse(out, nullptr, false));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string prefix = "zeb " + subcommand + ": ";
  if (out.compare(0, prefix.size(), prefix) == 0) out.erase(0, prefix.size());
  // Told from the message's wording alone, so these phrases must match what the subcommand prints.
  Outcome outcome = Outcome::Refused(code, out, out.find("stays locked") != std::string::npos);
  outcome.stale = out.find("the index is stale") != std::string::npos;
  return outcome;
}

}  // namespace zebserve
