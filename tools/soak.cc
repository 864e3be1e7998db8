// zeb-soak: a board under load. Starts N node processes (default 8) on one
// board for T seconds (default 60), each doing a random mix of real
// operations on the shared files, then checks what the files must show:
//
//   level    rankit's own run (RankitMain) for a door user chosen at random:
//            the level under the user record's lock
//   insert   a new name into USERS.IDX
//   rename   one of the node's names to a new one (USERS_IDX::Replace)
//   post     ZebUpdateFromAndTo between two random users and a conference
//   chat     characters into the partner node's ring and out of its own
//            (nodes 1-2, 3-4, ... chat in pairs)
//   append   a line to MWORK\LOG.TXT through fsputs (whole-file lock)
//   read     a pass of the buffered reader over LOG.TXT
//   copy     ZebCopyFile of LOG.TXT to the node's NWORK\LOGCOPY.TXT
//
// Invariants at the end (any that fails is printed, and the exit code is 1):
//   - every user's NumberOfMessagesPosted is its start value plus the posts
//     it sent, and every waiting-message counter equals the posts it got;
//   - every inserted name is in USERS.IDX exactly once (a renamed one under
//     its new name only), as are the users' own names;
//   - every chat character arrived once, in the order it was sent;
//   - every appended line is in LOG.TXT exactly once and whole; each reader
//     pass and each copy saw only whole lines (a pass may end inside the
//     line being appended when it started, as it sees the file as long as
//     it was at bopen);
//   - no record is torn: the bytes of every record that no operation
//     changes are as they were, and each user's level is one that a node
//     set for that user (or its first one).
//
// Retry waits sleep --delay-ms (default 1) instead of 1000 ms, so a refused
// lock costs a millisecond. Prints the operation counts, operations per
// second and PASS or FAIL.
//
// --mounts A,B,... spreads the nodes over several mounts of one network
// file system, as over several machines: the board is made under A, and
// node n reaches it through mount (n - 1) mod M, each node by the drive
// letter S: mapped to its own mount (ZEB_DRIVE_S), as each machine's DOS
// nodes would map their drive. The board's own records name S:\ paths.
// The checks at the end read the files through A.
//
//   zeb-soak [--nodes N] [--seconds T] [--delay-ms D] [--seed S] [--dir DIR] [--keep]
//            [--mounts DIR,DIR...]   (the nodes split over these mounts)
//            [--only KIND,KIND...]   (only these kinds of operation)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zebapi.h>

#include "rankit.h"

namespace {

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

struct Options {
  int nodes = 8;
  int seconds = 60;
  unsigned delay_ms = 1;
  unsigned seed = 0;
  std::string dir;
  bool keep = false;
  unsigned only = 0;  // bit per Op: run only these kinds (0: all)
  std::vector<fs::path> mounts;
};

enum Op { kLevel, kInsert, kRename, kPost, kChat, kAppend, kRead, kCopy, kOps };
const char* const kOpNames[kOps] = {"level", "insert", "rename", "post", "chat", "append", "read", "copy"};

// --- The board ------------------------------------------------------------------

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

std::string UserName(int u) { return "USER " + std::to_string(u); }
std::string City(int u) { return "CITY OF USER " + std::to_string(u); }
int32_t FirstPosted(int u) { return 100 * u; }
int16_t FirstLevel(int u) { return static_cast<int16_t>(u); }
int32_t SpmMark(int record) { return 7000 + record; }  // LastMessageRead, never changed

Bytes ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void WriteWhole(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void SetDirectories(const Board& b, int node) {
  const std::string mine = b.Lib(b.Node(node)) + b.Separator();
  const std::string node1 = b.Lib(b.Node(1)) + b.Separator();
  std::snprintf(ZebNodesMainDirectory, sizeof ZebNodesMainDirectory, "%s", mine.c_str());
  std::snprintf(ZebNode1sMainDirectory, sizeof ZebNode1sMainDirectory, "%s", node1.c_str());
}

bool CreateBoard(Board& b) {
  b.users = b.nodes * kUsersPerNode;
  fs::create_directories(b.Node(1) / "MWORK");
  SYSDAT1DATA system{};
  system.TotalNodes = static_cast<int16_t>(b.nodes);
  WriteWhole(b.Node(1) / "SYSDAT1.DAT", &system, sizeof system);
  for (int n = 1; n <= b.nodes; ++n) {
    fs::create_directories(b.Node(n) / "NWORK");
    SYSDAT2DATA link{};
    std::snprintf(link.Node1sMainDirectory, sizeof link.Node1sMainDirectory, "%s%s", b.Lib(b.Node(1)).c_str(),
                  b.Separator().c_str());
    WriteWhole(b.Node(n) / "SYSDAT2.DAT", &link, sizeof link);
    DOORSTMPDATA door{};
    door.UserRecordNumber = n;
    WriteWhole(b.Node(n) / "NWORK" / "DOORS.TMP", &door, sizeof door);
  }
  std::vector<USERSDATA> users(static_cast<std::size_t>(b.users));
  for (int u = 1; u <= b.users; ++u) {
    USERSDATA& r = users[static_cast<std::size_t>(u - 1)];
    ZebStoreText(r.Name, sizeof r.Name, UserName(u).c_str());
    ZebStoreText(r.City, sizeof r.City, City(u).c_str());
    r.SecurityLevel = FirstLevel(u);
    r.NumberOfMessagesPosted = FirstPosted(u);
    r.NumberOfCalls = static_cast<int16_t>(u * 3);
  }
  WriteWhole(b.Mwork("USERS.DAT"), users.data(), users.size() * sizeof(USERSDATA));
  std::vector<USERSSUPMESSAGES> spm(static_cast<std::size_t>(b.users * kConferences));
  for (std::size_t r = 0; r < spm.size(); ++r) spm[r].LastMessageRead = SpmMark(static_cast<int>(r) + 1);
  WriteWhole(b.Mwork("USERS.SPM"), spm.data(), spm.size() * sizeof(USERSSUPMESSAGES));
  std::vector<MCONFDATA> conferences(kConferences);
  WriteWhole(b.Mwork("MCONF.DAT"), conferences.data(), conferences.size() * sizeof(MCONFDATA));
  std::vector<WHOSONDATA> whoson(static_cast<std::size_t>(b.nodes));
  for (int n = 1; n <= b.nodes; ++n) {
    ZebStoreText(whoson[static_cast<std::size_t>(n - 1)].Name, 61, ("NODE " + std::to_string(n)).c_str());
  }
  WriteWhole(b.Mwork("WHOSON.DAT"), whoson.data(), whoson.size() * sizeof(WHOSONDATA));
  WriteWhole(b.Mwork("LOG.TXT"), "", 0);

  // The users' names, through the library, as a set-up program enters them.
  SetDirectories(b, 1);
  ZebInitialize();
  for (int u = 1; u <= b.users; ++u) {
    if (ZebUsers_Idx.Insert(UserName(u).c_str(), u) == 0) {
      std::fprintf(stderr, "zeb-soak: cannot index %s\n", UserName(u).c_str());
      return false;
    }
  }
  ZebUsers_Idx.Users_Idx.ClearIt();
  ZebAlias_Idx.Users_Idx.ClearIt();
  if (!ZebAlias_Idx.Users_Idx.Write(kSlots)) {  // a complete, empty alias table
    std::fprintf(stderr, "zeb-soak: cannot write ALIAS.IDX\n");
    return false;
  }
  ZebUsers_Dat.Close();
  ZebUsers_Spm.Close();
  ZebUsers_Spf.Close();
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();
  return true;
}

// --- Lines of the shared text file ------------------------------------------------

int Checksum(int node, int seq) { return (node * 7919 + seq * 104729) % 9973; }

std::string Line(int node, int seq) {
  return "L " + std::to_string(node) + " " + std::to_string(seq) + " " + std::to_string(Checksum(node, seq));
}

// A whole line (without its end) as Line makes them.
bool ParseLine(const std::string& text, int* node, int* seq) {
  int n = 0;
  int s = 0;
  int c = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "L %d %d %d%c", &n, &s, &c, &tail) != 3) return false;
  if (text != Line(n, s)) return false;
  *node = n;
  *seq = s;
  return true;
}

// Every line of a text (LF or CR LF ends) whole and valid; an unterminated
// last line allowed only when `allow_partial_tail`, and then only as the
// start of a valid line.
bool CheckText(const std::string& text, bool allow_partial_tail, std::map<std::pair<int, int>, int>* seen,
               std::string* problem) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      const std::string tail = text.substr(start);
      if (!allow_partial_tail) {
        *problem = "an unterminated line \"" + tail + "\"";
        return false;
      }
      for (char c : tail) {
        if (!(c == 'L' || c == ' ' || c == '\r' || (c >= '0' && c <= '9'))) {
          *problem = "a torn line \"" + tail + "\"";
          return false;
        }
      }
      return true;
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int node = 0;
    int seq = 0;
    if (!ParseLine(line, &node, &seq)) {
      *problem = "a torn or foreign line \"" + line + "\"";
      return false;
    }
    if (seen != nullptr) ++(*seen)[{node, seq}];
    start = end + 1;
  }
  return true;
}

// --- One node ---------------------------------------------------------------------

unsigned g_delay_ms = 1;
unsigned long long g_waits = 0;

void SoakDelay(unsigned /*milliseconds*/) {
  ++g_waits;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms));
}

std::vector<std::string> g_errors;

void ErrorRoutine(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_errors.push_back(std::string("error routine: ") + text);
}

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
constexpr std::pair<const char*, long NodeResult::*> kCounters[] = {
    {"chat_sent", &NodeResult::chat_sent},
    {"chat_received", &NodeResult::chat_received},
    {"appended", &NodeResult::appended},
    {"append_refused", &NodeResult::append_refused},
    {"copies_checked", &NodeResult::copies_checked},
};

int Partner(int node, int nodes) {
  const int partner = node % 2 == 1 ? node + 1 : node - 1;
  return partner >= 1 && partner <= nodes ? partner : 0;
}

uint8_t ChatByte(int sender, long seq) { return static_cast<uint8_t>((seq * 7 + sender * 31) % 256); }

class Node {
 public:
  Node(const Board& b, int node, unsigned seed) : b_(b), node_(node), random_(seed), partner_(Partner(node, b.nodes)) {}

  void Run(Clock::time_point deadline, unsigned only) {
    SetDirectories(b_, node_);
    ZebInitialize();
    ZebWhoson_Dat.Open();
    // Chat and the lock-heavy operations most, the file-wide ones less.
    int weights[kOps] = {6, 4, 3, 12, partner_ != 0 ? 12 : 0, 4, 2, 1};
    for (int op = 0; op < kOps; ++op) {
      if (only != 0 && (only & (1u << op)) == 0) weights[op] = 0;
    }
    if (std::count(std::begin(weights), std::end(weights), 0) == kOps) return;
    std::discrete_distribution<int> pick(std::begin(weights), std::end(weights));
    while (Clock::now() < deadline) {
      const int op = pick(random_);
      const unsigned long long waits_before = g_waits;
      const Clock::time_point began = Clock::now();
      bool done = false;
      switch (op) {
        case kLevel:
          done = Level();
          break;
        case kInsert:
          done = Insert();
          break;
        case kRename:
          done = Rename();
          break;
        case kPost:
          done = Post();
          break;
        case kChat:
          done = Chat();
          break;
        case kAppend:
          done = Append();
          break;
        case kRead:
          done = Read();
          break;
        default:
          done = Copy();
          break;
      }
      if (!done) continue;  // nothing to do (a cap reached, no name yet)
      ++r_.ops[op];
      r_.op_waits[op] += g_waits - waits_before;
      r_.op_seconds[op] += std::chrono::duration<double>(Clock::now() - began).count();
    }
  }

  // After every node has stopped sending: take what is still in the ring.
  void Drain(long expected, Clock::time_point deadline) {
    while (r_.chat_received < expected && Clock::now() < deadline) {
      if (!Receive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (r_.chat_received != expected) {
      Error("chat: " + std::to_string(r_.chat_received) + " characters arrived, " + std::to_string(expected) +
            " were sent");
    }
  }

  NodeResult& result() {
    r_.waits = g_waits;
    for (const std::string& e : g_errors) r_.errors.push_back(e);
    g_errors.clear();
    return r_;
  }

 private:
  int RandomUser() { return std::uniform_int_distribution<int>(1, b_.users)(random_); }

  void Error(const std::string& what) { r_.errors.push_back(what); }

  // A random tail for new names. Names that differ only in a counter at
  // their end hash to neighbouring slots and grow into long runs that every
  // insert and rename then walks; real names are spread out. (Run with
  // these tails removed to see what sequential names do to the table.)
  std::string Letters() {
    std::string tail = " ";
    for (int i = 0; i < 4; ++i) tail += static_cast<char>('A' + std::uniform_int_distribution<int>(0, 25)(random_));
    return tail;
  }

  bool Level() {
    const int user = RandomUser();
    const int level = node_ * 1000 + static_cast<int>(++level_seq_ % 1000);
    DOORSTMPDATA door{};
    door.UserRecordNumber = user;
    WriteWhole(b_.Node(node_) / "NWORK" / "DOORS.TMP", &door, sizeof door);
    std::string dir = b_.Lib(b_.Node(node_));
    std::string text = std::to_string(level);
    char name[] = "rankit";
    char* argv[] = {name, dir.data(), text.data(), nullptr};
    const int code = RankitMain(3, argv);
    if (code != 0) Error("rankit ended with " + std::to_string(code));
    r_.levels[user].insert(level);
    // The run closes USERS.DAT; the other operations use it open.
    ZebUsers_Dat.Open();
    return true;
  }

  bool Insert() {
    if (inserted_ >= kMaxIndexEntries / b_.nodes) return false;
    const std::string name = "I" + std::to_string(node_) + "-" + std::to_string(++inserted_) + Letters();
    if (ZebUsers_Idx.Insert(name.c_str(), node_) == 0) {
      Error("Insert of " + name + " failed");
      return true;
    }
    r_.names.push_back(name);
    return true;
  }

  bool Rename() {
    // One of this node's names, renamed to a name no one has used.
    if (r_.names.empty()) return false;
    const std::size_t i = std::uniform_int_distribution<std::size_t>(0, r_.names.size() - 1)(random_);
    const std::string old_name = r_.names[i];
    const std::string new_name = "R" + std::to_string(node_) + "-" + std::to_string(++renamed_) + Letters();
    if (ZebUsers_Idx.Replace(old_name.c_str(), new_name.c_str()) == 0) {
      Error("Replace of " + old_name + " failed");
      return true;
    }
    r_.gone.push_back(old_name);
    r_.names[i] = new_name;
    return true;
  }

  bool Post() {
    const int from = RandomUser();
    const int to = RandomUser();
    const int conference = std::uniform_int_distribution<int>(1, kConferences)(random_);
    // Names in other letter case: the lookup folds a to z.
    std::string from_name = UserName(from);
    from_name[1] = 's';
    ZebUpdateFromAndTo(from_name.c_str(), UserName(to).c_str(), static_cast<int16_t>(conference));
    ++r_.posted[from];
    ++r_.received[{to, conference}];
    return true;
  }

  // Sends a few characters to the partner and takes what waits for us.
  bool Chat() {
    const int burst = std::uniform_int_distribution<int>(1, 16)(random_);
    for (int i = 0; i < burst; ++i) {
      if (!ZebWhoson_Dat.putch(static_cast<int16_t>(partner_), ChatByte(node_, r_.chat_sent))) break;  // ring full
      ++r_.chat_sent;
    }
    while (Receive()) {
    }
    return true;
  }

  // One character out of this node's ring, checked against the partner's
  // sequence. False when none waits.
  bool Receive() {
    const int16_t ch = ZebWhoson_Dat.getch(static_cast<int16_t>(node_));
    if (ch < 0) return false;
    if (partner_ == 0) {
      Error("a character arrived in a ring that no one writes");
    } else if (ch != ChatByte(partner_, r_.chat_received)) {
      if (!chat_order_broken_) Error("chat character " + std::to_string(r_.chat_received) + " out of order");
      chat_order_broken_ = true;
    }
    ++r_.chat_received;
    return true;
  }

  bool Append() {
    if (r_.appended >= kMaxAppendsPerNode) return false;
    // Append mode: every write goes to the end of the file as it is then.
    // A seek to the end before fsputs would be taken before its lock, and
    // two nodes would write their lines over each other.
    std::FILE* log = fsopen(b_.Lib(b_.Mwork("LOG.TXT")).c_str(), "ab", kZebDenyNone);
    if (log == nullptr) {
      ++r_.append_refused;  // a copy kept it deny-write for all the retries
      return true;
    }
    const std::string line = Line(node_, static_cast<int>(r_.appended + 1)) + "\r\n";
    if (fsputs(line.c_str(), log) < 0) {
      Error("fsputs failed");
    } else {
      ++r_.appended;
    }
    std::fclose(log);
    return true;
  }

  bool Read() {
    BFILE* reader = bopen(b_.Lib(b_.Mwork("LOG.TXT")).c_str());
    if (reader == nullptr) {
      Error("bopen of LOG.TXT failed");
      return true;
    }
    std::string text;
    char line[256];
    while (bgets(line, sizeof line, reader) != nullptr) text += line;
    bclose(reader);
    std::string problem;
    if (!CheckText(text, true, nullptr, &problem)) Error("reader pass: " + problem);
    return true;
  }

  bool Copy() {
    const fs::path target = b_.Node(node_) / "NWORK" / "LOGCOPY.TXT";
    ZebCopyFile(b_.Lib(b_.Mwork("LOG.TXT")).c_str(), b_.Lib(target).c_str());
    if (!fs::exists(target)) return true;  // the source stayed busy for every retry
    const Bytes bytes = ReadWhole(target);
    std::string problem;
    // Nobody appends while the copy holds the source deny-write: whole lines.
    if (!CheckText(std::string(bytes.begin(), bytes.end()), false, nullptr, &problem)) {
      Error("copy: " + problem);
    } else {
      ++r_.copies_checked;
    }
    return true;
  }

  const Board& b_;
  int node_;
  std::mt19937 random_;
  int partner_;
  long level_seq_ = 0;
  int inserted_ = 0;
  int renamed_ = 0;
  bool chat_order_broken_ = false;
  NodeResult r_;
};

// --- Results through files -------------------------------------------------------------

void WriteResult(const fs::path& path, const NodeResult& r) {
  std::ofstream out(path);
  for (int op = 0; op < kOps; ++op) {
    out << "op " << op << " " << r.ops[op] << " " << r.op_waits[op] << " " << r.op_seconds[op] << "\n";
  }
  for (const auto& [user, n] : r.posted) out << "posted " << user << " " << n << "\n";
  for (const auto& [key, n] : r.received) out << "received " << key.first << " " << key.second << " " << n << "\n";
  for (const auto& [user, levels] : r.levels) {
    for (int level : levels) out << "level " << user << " " << level << "\n";
  }
  for (const std::string& name : r.names) out << "name " << name << "\n";
  for (const std::string& name : r.gone) out << "gone " << name << "\n";
  for (const auto& [key, counter] : kCounters) out << key << " " << r.*counter << "\n";
  out << "waits " << r.waits << "\n";
  for (const std::string& e : r.errors) out << "error " << e << "\n";
  out << "end\n";
}

bool ReadResult(const fs::path& path, NodeResult* r) {
  std::ifstream in(path);
  std::string line;
  bool ended = false;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string key;
    w >> key;
    if (key == "op") {
      int op = 0;
      w >> op;
      if (op >= 0 && op < kOps) w >> r->ops[op] >> r->op_waits[op] >> r->op_seconds[op];
    } else if (key == "posted") {
      int user = 0;
      long n = 0;
      w >> user >> n;
      r->posted[user] += n;
    } else if (key == "received") {
      int user = 0, conference = 0;
      long n = 0;
      w >> user >> conference >> n;
      r->received[{user, conference}] += n;
    } else if (key == "level") {
      int user = 0, level = 0;
      w >> user >> level;
      r->levels[user].insert(level);
    } else if (key == "name") {
      r->names.push_back(line.substr(5));  // names hold spaces: the rest of the line
    } else if (key == "gone") {
      r->gone.push_back(line.substr(5));
    } else if (key == "waits") {
      w >> r->waits;
    } else if (key == "error") {
      r->errors.push_back(line.substr(6));
    } else if (key == "end") {
      ended = true;
    } else {
      for (const auto& [name, counter] : kCounters) {
        if (key == name) w >> r->*counter;
      }
    }
  }
  return ended;
}

// Counts of a chat partner's characters sent, published for the drain.
fs::path SentFile(const Board& b, int node) { return b.control / ("sent-" + std::to_string(node)); }

// Makes drive S: this process's way to the board: the mount it reaches the
// board through.
void MapDrive(const fs::path& mount) {
  const std::string name = std::string("ZEB_DRIVE_") + kDrive;
  ::setenv(name.c_str(), mount.c_str(), 1);
}

int RunNode(const Board& b, int node, unsigned seed, Clock::time_point deadline, unsigned only) {
  ZebDelayRoutine = &SoakDelay;
  ZebErrorRoutine = &ErrorRoutine;
  Node n(b, node, seed);
  n.Run(deadline, only);
  // Publish what went to the partner, then take what the partner sent.
  const NodeResult& so_far = n.result();
  {
    std::ofstream out(SentFile(b, node).string() + ".tmp");
    out << so_far.chat_sent << "\n";
  }
  fs::rename(SentFile(b, node).string() + ".tmp", SentFile(b, node));
  const int partner = Partner(node, b.nodes);
  if (partner != 0) {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(SentFile(b, partner)) && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    long expected = -1;
    std::ifstream(SentFile(b, partner)) >> expected;
    n.Drain(expected, give_up);
  }
  WriteResult(b.Results(node), n.result());
  return 0;
}

// --- The checks at the end ---------------------------------------------------------------

// How often each name occurs in an index file, folded to capitals.
std::map<std::string, int> IndexNames(const Bytes& file) {
  std::map<std::string, int> names;
  for (std::size_t base = 0; base + kSlotSize <= file.size(); base += kSlotSize) {
    const char* field = reinterpret_cast<const char*>(file.data() + base);
    if (field[0] == '\0') continue;
    std::string name(field, strnlen(field, 61));
    for (char& c : name) c = ZebUpperAscii(c);
    ++names[name];
  }
  return names;
}

std::string Upper(std::string s) {
  for (char& c : s) c = ZebUpperAscii(c);
  return s;
}

struct Check {
  std::vector<std::string> failures;
  void Require(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
};

void CheckBoard(const Board& b, const std::vector<NodeResult>& results, Check* check) {
  // Counters.
  std::map<int, long> posted;
  std::map<std::pair<int, int>, long> received;
  std::map<int, std::set<int>> levels;
  long appended_total = 0;
  for (const NodeResult& r : results) {
    for (const auto& [u, n] : r.posted) posted[u] += n;
    for (const auto& [k, n] : r.received) received[k] += n;
    for (const auto& [u, l] : r.levels) levels[u].insert(l.begin(), l.end());
    appended_total += r.appended;
  }
  const Bytes users = ReadWhole(b.Mwork("USERS.DAT"));
  check->Require(users.size() == static_cast<std::size_t>(b.users) * sizeof(USERSDATA), "USERS.DAT changed its length");
  int bad_posted = 0;
  int bad_records = 0;
  int bad_levels = 0;
  for (int u = 1; u <= b.users && users.size() >= static_cast<std::size_t>(u) * sizeof(USERSDATA); ++u) {
    USERSDATA r;
    std::memcpy(&r, users.data() + static_cast<std::size_t>(u - 1) * sizeof r, sizeof r);
    if (r.NumberOfMessagesPosted != FirstPosted(u) + posted[u]) {
      if (bad_posted++ < 5) {
        check->Require(false, UserName(u) + ": NumberOfMessagesPosted " + std::to_string(r.NumberOfMessagesPosted) +
                                  ", expected " + std::to_string(FirstPosted(u) + posted[u]));
      }
    }
    const bool intact = std::string(r.Name, strnlen(r.Name, 61)) == UserName(u) &&
                        std::string(r.City, strnlen(r.City, 31)) == City(u) && r.NumberOfCalls == u * 3;
    if (!intact && bad_records++ < 5) check->Require(false, UserName(u) + "'s record is torn");
    const bool level_ok = r.SecurityLevel == FirstLevel(u) || levels[u].count(r.SecurityLevel) != 0;
    if (!level_ok && bad_levels++ < 5) {
      check->Require(false, UserName(u) + " has level " + std::to_string(r.SecurityLevel) + ", which no node set");
    }
  }
  const Bytes spm = ReadWhole(b.Mwork("USERS.SPM"));
  check->Require(spm.size() == static_cast<std::size_t>(b.users * kConferences) * sizeof(USERSSUPMESSAGES),
                 "USERS.SPM changed its length");
  int bad_counters = 0;
  for (int u = 1; u <= b.users; ++u) {
    for (int c = 1; c <= kConferences; ++c) {
      const int record = (u - 1) * kConferences + c;
      if (spm.size() < static_cast<std::size_t>(record) * sizeof(USERSSUPMESSAGES)) continue;
      USERSSUPMESSAGES s;
      std::memcpy(&s, spm.data() + static_cast<std::size_t>(record - 1) * sizeof s, sizeof s);
      const long want = std::min<long>(received[{u, c}], 32767);
      if ((s.WaitingMessageCounter != want || s.LastMessageRead != SpmMark(record)) && bad_counters++ < 5) {
        check->Require(false, UserName(u) + " conference " + std::to_string(c) + ": counter " +
                                  std::to_string(s.WaitingMessageCounter) + ", expected " + std::to_string(want));
      }
    }
  }

  // The index.
  const std::map<std::string, int> names = IndexNames(ReadWhole(b.Mwork("USERS.IDX")));
  std::size_t expected_entries = static_cast<std::size_t>(b.users);
  int bad_names = 0;
  auto expect_count = [&](const std::string& name, int want) {
    auto it = names.find(Upper(name));
    const int got = it == names.end() ? 0 : it->second;
    if (got != want && bad_names++ < 5) {
      check->Require(false,
                     name + " is in USERS.IDX " + std::to_string(got) + " times, expected " + std::to_string(want));
    }
  };
  for (int u = 1; u <= b.users; ++u) expect_count(UserName(u), 1);
  for (const NodeResult& r : results) {
    for (const std::string& n : r.names) expect_count(n, 1);
    for (const std::string& n : r.gone) expect_count(n, 0);
    expected_entries += r.names.size();
  }
  std::size_t entries = 0;
  for (const auto& [name, n] : names) entries += static_cast<std::size_t>(n);
  check->Require(entries == expected_entries, "USERS.IDX holds " + std::to_string(entries) + " entries, expected " +
                                                  std::to_string(expected_entries));
  // And the library finds them all.
  SetDirectories(b, 1);
  ZebUsers_Idx.Open(0);
  ZebAlias_Idx.Open(1);
  int not_found = 0;
  for (const NodeResult& r : results) {
    for (const std::string& n : r.names) {
      if (ZebSearchIndices(n.c_str()) == 0xFFFF && not_found++ < 5)
        check->Require(false, "the library does not find " + n);
    }
  }
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();

  // Chat: every ring is empty again and intact.
  const Bytes whoson = ReadWhole(b.Mwork("WHOSON.DAT"));
  check->Require(whoson.size() == static_cast<std::size_t>(b.nodes) * sizeof(WHOSONDATA),
                 "WHOSON.DAT changed its length");
  for (int n = 1; n <= b.nodes && whoson.size() >= static_cast<std::size_t>(n) * sizeof(WHOSONDATA); ++n) {
    WHOSONDATA w;
    std::memcpy(&w, whoson.data() + static_cast<std::size_t>(n - 1) * sizeof w, sizeof w);
    check->Require(w.Head == w.Tail, "node " + std::to_string(n) + "'s ring is not empty after the drain");
    check->Require(std::string(w.Name, strnlen(w.Name, 61)) == "NODE " + std::to_string(n),
                   "node " + std::to_string(n) + "'s WHOSON record is torn");
  }
  for (int n = 1; n <= b.nodes; ++n) {
    const int partner = Partner(n, b.nodes);
    if (partner == 0) continue;
    const NodeResult& me = results[static_cast<std::size_t>(n - 1)];
    const NodeResult& them = results[static_cast<std::size_t>(partner - 1)];
    check->Require(me.chat_received == them.chat_sent,
                   "node " + std::to_string(n) + " got " + std::to_string(me.chat_received) + " of the " +
                       std::to_string(them.chat_sent) + " characters node " + std::to_string(partner) + " sent");
  }

  // The text file: every appended line once, whole.
  const Bytes log = ReadWhole(b.Mwork("LOG.TXT"));
  std::map<std::pair<int, int>, int> seen;
  std::string problem;
  check->Require(CheckText(std::string(log.begin(), log.end()), false, &seen, &problem), "LOG.TXT: " + problem);
  int bad_lines = 0;
  for (int n = 1; n <= b.nodes; ++n) {
    for (long s = 1; s <= results[static_cast<std::size_t>(n - 1)].appended; ++s) {
      auto it = seen.find({n, static_cast<int>(s)});
      const int count = it == seen.end() ? 0 : it->second;
      if (count != 1 && bad_lines++ < 5) {
        check->Require(false,
                       "line " + Line(n, static_cast<int>(s)) + " is in LOG.TXT " + std::to_string(count) + " times");
      }
    }
  }
  check->Require(static_cast<long>(seen.size()) == appended_total,
                 "LOG.TXT holds " + std::to_string(seen.size()) + " distinct lines, " + std::to_string(appended_total) +
                     " were appended");

  for (std::size_t i = 0; i < results.size(); ++i) {
    for (std::size_t e = 0; e < results[i].errors.size() && e < 5; ++e) {
      check->Require(false, "node " + std::to_string(i + 1) + ": " + results[i].errors[e]);
    }
  }
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zeb-soak: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "--nodes" && (v = value("--nodes"))) {
      o->nodes = std::atoi(v);
    } else if (a == "--seconds" && (v = value("--seconds"))) {
      o->seconds = std::atoi(v);
    } else if (a == "--delay-ms" && (v = value("--delay-ms"))) {
      o->delay_ms = static_cast<unsigned>(std::atoi(v));
    } else if (a == "--seed" && (v = value("--seed"))) {
      o->seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (a == "--dir" && (v = value("--dir"))) {
      o->dir = v;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (a == "--mounts" && (v = value("--mounts"))) {
      std::stringstream dirs(v);
      std::string dir;
      while (std::getline(dirs, dir, ',')) {
        if (!dir.empty()) o->mounts.emplace_back(dir);
      }
    } else if (a == "--only" && (v = value("--only"))) {
      std::stringstream kinds(v);
      std::string kind;
      while (std::getline(kinds, kind, ',')) {
        const auto* found = std::find(std::begin(kOpNames), std::end(kOpNames), kind);
        if (found == std::end(kOpNames)) {
          std::fprintf(stderr, "zeb-soak: no operation called %s\n", kind.c_str());
          return false;
        }
        o->only |= 1u << (found - std::begin(kOpNames));
      }
    } else {
      std::fprintf(stderr,
                   "usage: zeb-soak [--nodes N] [--seconds T] [--delay-ms D] [--seed S] [--dir DIR] [--keep]\n"
                   "                [--mounts DIR,DIR...] [--only level,insert,rename,post,chat,append,read,copy]\n");
      return false;
    }
  }
  if (o->nodes < 1 || o->nodes > 64 || o->seconds < 1) {
    std::fprintf(stderr, "zeb-soak: --nodes must be 1 to 64 and --seconds at least 1\n");
    return false;
  }
  for (const fs::path& mount : o->mounts) {
    if (!fs::is_directory(mount)) {
      std::fprintf(stderr, "zeb-soak: %s is not a directory\n", mount.c_str());
      return false;
    }
  }
  if (!o->mounts.empty() && !o->dir.empty()) {
    std::fprintf(stderr, "zeb-soak: --dir and --mounts exclude each other\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  if (o.seed == 0) o.seed = static_cast<unsigned>(std::random_device{}());
  g_delay_ms = o.delay_ms;
  ZebDelayRoutine = &SoakDelay;
  ZebErrorRoutine = &ErrorRoutine;

  Board b;
  b.nodes = o.nodes;
  const std::string name = "zeb-soak-" + std::to_string(::getpid());
  const fs::path local = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  if (!o.mounts.empty()) {
    b.root = o.mounts[0] / name;
    b.dos_root = std::string(1, kDrive) + ":\\" + name;
    b.control = local / (name + "-control");
    MapDrive(o.mounts[0]);
  } else {
    b.root = o.dir.empty() ? local / name : fs::path(o.dir);
    b.control = b.root;
  }
  std::error_code ignored;
  fs::remove_all(b.root, ignored);
  fs::create_directories(b.root);
  fs::create_directories(b.control);
  if (b.Lib(b.Node(1)).size() > 40) {
    std::fprintf(stderr, "zeb-soak: %s is too deep for the board's 80-character paths\n", b.root.c_str());
    return 2;
  }
  if (!CreateBoard(b)) return 1;
  std::printf("zeb-soak: %d nodes for %d s on %s (seed %u, retry wait %u ms)\n", o.nodes, o.seconds, b.root.c_str(),
              o.seed, o.delay_ms);
  for (std::size_t m = 0; m < o.mounts.size(); ++m) {
    std::string nodes;
    for (int n = static_cast<int>(m) + 1; n <= o.nodes; n += static_cast<int>(o.mounts.size())) {
      nodes += (nodes.empty() ? "" : ",") + std::to_string(n);
    }
    std::printf("  nodes %s reach it as %c:\\%s through %s\n", nodes.c_str(), kDrive, name.c_str(),
                o.mounts[m].c_str());
  }
  std::fflush(stdout);

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(o.seconds);
  std::vector<pid_t> children;
  for (int n = 1; n <= o.nodes; ++n) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("zeb-soak: fork");
      for (pid_t c : children) ::kill(c, SIGKILL);
      return 1;
    }
    if (pid == 0) {
      Board mine = b;
      if (!o.mounts.empty()) {
        const fs::path& mount = o.mounts[static_cast<std::size_t>(n - 1) % o.mounts.size()];
        mine.root = mount / name;
        MapDrive(mount);
      }
      const int code = RunNode(mine, n, o.seed * 131u + static_cast<unsigned>(n), deadline, o.only);
      std::fflush(nullptr);
      ::_exit(code);
    }
    children.push_back(pid);
  }
  Check check;
  for (std::size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    while (::waitpid(children[i], &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      check.Require(false, "node " + std::to_string(i + 1) + " ended with status " + std::to_string(status));
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<NodeResult> results(static_cast<std::size_t>(o.nodes));
  for (int n = 1; n <= o.nodes; ++n) {
    check.Require(ReadResult(b.Results(n), &results[static_cast<std::size_t>(n - 1)]),
                  "node " + std::to_string(n) + " left no complete results");
  }
  CheckBoard(b, results, &check);

  unsigned long long per_op[kOps] = {};
  unsigned long long per_op_waits[kOps] = {};
  double per_op_seconds[kOps] = {};
  unsigned long long total = 0;
  unsigned long long waits = 0;
  long chat = 0;
  long refused = 0;
  long copies = 0;
  for (const NodeResult& r : results) {
    for (int op = 0; op < kOps; ++op) {
      per_op[op] += r.ops[op];
      per_op_waits[op] += r.op_waits[op];
      per_op_seconds[op] += r.op_seconds[op];
    }
    for (int op = 0; op < kOps; ++op) total += r.ops[op];
    waits += r.waits;
    chat += r.chat_received;
    refused += r.append_refused;
    copies += r.copies_checked;
  }
  std::printf("operations in %.1f s (count, per second over all nodes, mean ms, retry waits):\n", elapsed);
  for (int op = 0; op < kOps; ++op) {
    std::printf("  %-7s %8llu %8.0f/s %8.3f ms %8llu waits\n", kOpNames[op], per_op[op], per_op[op] / elapsed,
                per_op[op] != 0 ? 1000.0 * per_op_seconds[op] / static_cast<double>(per_op[op]) : 0.0,
                per_op_waits[op]);
  }
  std::printf(
      "\ntotal %llu operations, %.0f per second; %ld chat characters delivered; %ld copies checked; "
      "%ld appends refused (source busy); %llu retry waits\n",
      total, total / elapsed, chat, copies, refused, waits);
  for (const std::string& f : check.failures) std::printf("FAILED: %s\n", f.c_str());
  std::printf("%s\n", check.failures.empty() ? "PASS" : "FAIL");
  if (!o.keep) {
    fs::remove_all(b.root, ignored);
    if (b.control != b.root) fs::remove_all(b.control, ignored);
  }
  return check.failures.empty() ? 0 : 1;
}
