// One node of zeb-soak: a random mix of real operations on the shared
// files until the deadline, and what it did, written for the checks
// (soak.h).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "rankit.h"
#include "soak.h"

namespace zebsoak {

namespace {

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

// Counts of a chat partner's characters sent, published for the drain.
fs::path SentFile(const Board& b, int node) { return b.control / ("sent-" + std::to_string(node)); }

}  // namespace

void InstallSoakRoutines(unsigned delay_ms) {
  g_delay_ms = delay_ms;
  ZebDelayRoutine = &SoakDelay;
  ZebErrorRoutine = &ErrorRoutine;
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

}  // namespace zebsoak
