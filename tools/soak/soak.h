// zeb-soak's parts (main.cc says what the soak does): the board it sets up
// and the formats that the nodes and the checks share (setup.cc), one
// node's workload and its results (workload.cc), the checks at the end
// (checks.cc).
#ifndef ZEB_TOOLS_SOAK_SOAK_H_
#define ZEB_TOOLS_SOAK_SOAK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <zebapi.h>

namespace zebsoak {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kConferences = 2;
constexpr int kUsersPerNode = 4;
// Inserts stop when the table would be about half full (30,000 of 65,521
// slots, all nodes together): a fuller table makes every run long.
constexpr int kMaxIndexEntries = 30000;
constexpr int kMaxAppendsPerNode = 4000;
constexpr int32_t kSlots = kZebIndexSlots;
constexpr std::size_t kSlotSize = sizeof(USERSINDEX);

enum Op { kLevel, kInsert, kRename, kPost, kChat, kAppend, kRead, kCopy, kOps };
inline constexpr const char* kOpNames[kOps] = {"level", "insert", "rename", "post", "chat", "append", "read", "copy"};

// --- The board (setup.cc) -------------------------------------------------------

// The drive letter that nodes on mounts use for the board.
constexpr char kDrive = 'S';

struct Board {
  fs::path root;     // the board's directory, as this process reaches it
  fs::path control;  // the nodes' results and chat counts (a local directory)
  // The board's directory as a DOS path on drive S: (mounts), or empty when
  // the library is given host paths.
  std::string dos_root;
  int nodes = 0;
  int users = 0;
  fs::path Node(int n) const { return root / ("n" + std::to_string(n)); }
  fs::path Mwork(const std::string& name) const { return Node(1) / "MWORK" / name; }
  fs::path Results(int n) const { return control / ("results-" + std::to_string(n) + ".txt"); }
  // A path under root as the library is given it.
  std::string Lib(const fs::path& host) const {
    if (dos_root.empty()) return host.string();
    std::string path = dos_root;
    for (const auto& part : host.lexically_relative(root)) path += "\\" + part.string();
    return path;
  }
  std::string Separator() const { return dos_root.empty() ? "/" : "\\"; }
};

// What the board starts with, and the checks expect where nothing changed
// it: each user's name, city, NumberOfMessagesPosted and SecurityLevel, and
// each USERS.SPM record's LastMessageRead.
inline std::string UserName(int u) { return "USER " + std::to_string(u); }
inline std::string City(int u) { return "CITY OF USER " + std::to_string(u); }
inline int32_t FirstPosted(int u) { return 100 * u; }
inline int16_t FirstLevel(int u) { return static_cast<int16_t>(u); }
inline int32_t SpmMark(int record) { return 7000 + record; }  // LastMessageRead, never changed

// Whole-file reads (empty when the file cannot be read) and writes.
Bytes ReadWhole(const fs::path& path);
void WriteWhole(const fs::path& path, const void* data, std::size_t size);

// The library's two directories for node `node`.
void SetDirectories(const Board& b, int node);

// The board's files with their start contents, the users' names entered in
// USERS.IDX through the library; false (with a line on stderr) when that
// fails.
bool CreateBoard(Board& b);

// Makes drive S: this process's way to the board: the mount it reaches the
// board through.
void MapDrive(const fs::path& mount);

// Lines of the shared text file MWORK\LOG.TXT: "L NODE SEQ CHECKSUM".
std::string Line(int node, int seq);
// Every line of a text (LF or CR LF ends) whole and valid, each counted in
// *seen (when given); an unterminated last line allowed only when
// `allow_partial_tail`, and then only as the start of a valid line. False,
// with *problem, otherwise.
bool CheckText(const std::string& text, bool allow_partial_tail, std::map<std::pair<int, int>, int>* seen,
               std::string* problem);

// --- One node (workload.cc) ---------------------------------------------------------

struct NodeResult {
  unsigned long long ops[kOps] = {};
  unsigned long long op_waits[kOps] = {};        // retry waits during each kind
  double op_seconds[kOps] = {};                  // time spent in each kind
  std::map<int, long> posted;                    // sender -> posts
  std::map<std::pair<int, int>, long> received;  // (recipient, conference) -> posts
  std::map<int, std::set<int>> levels;           // user -> levels set
  std::vector<std::string> names;                // in USERS.IDX at the end
  std::vector<std::string> gone;                 // renamed away
  long chat_sent = 0;                            // into the partner's ring
  long chat_received = 0;                        // out of this node's ring, in order
  long appended = 0;
  long append_refused = 0;  // LOG.TXT stayed busy for all retries
  long copies_checked = 0;
  unsigned long long waits = 0;
  std::vector<std::string> errors;
};

// The counters of a node's result, under the key each has in its file.
inline constexpr std::pair<const char*, long NodeResult::*> kCounters[] = {
    {"chat_sent", &NodeResult::chat_sent},
    {"chat_received", &NodeResult::chat_received},
    {"appended", &NodeResult::appended},
    {"append_refused", &NodeResult::append_refused},
    {"copies_checked", &NodeResult::copies_checked},
};

// Nodes chat in pairs, 1-2, 3-4, ...; 0 for the last of an odd count.
inline int Partner(int node, int nodes) {
  const int partner = node % 2 == 1 ? node + 1 : node - 1;
  return partner >= 1 && partner <= nodes ? partner : 0;
}

// The library's delay (a wait of `delay_ms`, counted) and error routines
// for this process.
void InstallSoakRoutines(unsigned delay_ms);

// Node `node`'s operations until `deadline` (only the kinds in `only`, a
// bit per Op; 0 for all), then the drain of its chat ring; its results
// go to b.Results(node). Returns the process's exit code.
int RunNode(const Board& b, int node, unsigned seed, Clock::time_point deadline, unsigned only);

// A node's results as RunNode wrote them; false when they are not complete.
bool ReadResult(const fs::path& path, NodeResult* r);

// --- The checks at the end (checks.cc) ------------------------------------------------

struct Check {
  std::vector<std::string> failures;
  void Require(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
};

// What the board's files must show after these nodes' results.
void CheckBoard(const Board& b, const std::vector<NodeResult>& results, Check* check);

}  // namespace zebsoak

#endif  // ZEB_TOOLS_SOAK_SOAK_H_
