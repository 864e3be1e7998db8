// zeb-soak's board: its files and start contents, and the lines of its
// shared text file (soak.h).
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "soak.h"

namespace zebsoak {

Bytes ReadWhole(const fs::path& path) {
  // Opening at the end makes tellg give the file's size, so the buffer is allocated once; the read
  // then has to seek back to the start.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void WriteWhole(const fs::path& path, const void* data, std::size_t size) {
  // Replaces what the file held; a size of zero leaves an empty file, as for LOG.TXT.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Both paths end in a separator. With the board on a mapped drive, node 3 gets the DOS path of n3
// followed by a backslash; for node 1 the two directories are the same.
void SetDirectories(const Board& b, int node) {
  const std::string mine = b.Lib(b.Node(node)) + b.Separator();
  const std::string node1 = b.Lib(b.Node(1)) + b.Separator();
  std::snprintf(ZebNodesMainDirectory, sizeof ZebNodesMainDirectory, "%s", mine.c_str());
  std::snprintf(ZebNode1sMainDirectory, sizeof ZebNode1sMainDirectory, "%s", node1.c_str());
}

bool CreateBoard(Board& b) {
  // Sets the user count in the caller's Board, which the nodes and the checks use later: 8 nodes
  // give 32 users.
  b.users = b.nodes * kUsersPerNode;
  fs::create_directories(b.Node(1) / "MWORK");
  // The braces zero the whole record, so the fields not set here go to disk as zeros.
  SYSDAT1DATA system{};
  system.TotalNodes = static_cast<int16_t>(b.nodes);
  WriteWhole(b.Node(1) / "SYSDAT1.DAT", &system, sizeof system);
  for (int n = 1; n <= b.nodes; ++n) {
    fs::create_directories(b.Node(n) / "NWORK");
    SYSDAT2DATA link{};
    // The path goes through Lib because the library reads it back from the file: a host path
    // normally, a drive path when mounts are used.
    std::snprintf(link.Node1sMainDirectory, sizeof link.Node1sMainDirectory, "%s%s", b.Lib(b.Node(1)).c_str(),
                  b.Separator().c_str());
    WriteWhole(b.Node(n) / "SYSDAT2.DAT", &link, sizeof link);
    DOORSTMPDATA door{};
    // Node n's door user is user n, who exists because each node brings four users.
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
  // Index 0 is record 1 and gets 7001. The waiting counters stay zero, so at the end each one must
  // equal the posts received.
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
    // Each name is entered with its user's record number in USERS.DAT; a return of 0 is taken as
    // failure.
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
  // main forks the nodes after this function returns. Files left open would be inherited, and the
  // processes would then share one file position.
  ZebUsers_Dat.Close();
  ZebUsers_Spm.Close();
  ZebUsers_Spf.Close();
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();
  return true;
}

// Changes the environment of the calling process only. main calls it before CreateBoard, and each
// forked node calls it again to replace the inherited mount with its own.
void MapDrive(const fs::path& mount) {
  const std::string name = std::string("ZEB_DRIVE_") + kDrive;
  ::setenv(name.c_str(), mount.c_str(), 1);
}

// --- Lines of the shared text file ------------------------------------------------

namespace {

int Checksum(int node, int seq) { return (node * 7919 + seq * 104729) % 9973; }

}  // namespace

// The text depends on the two numbers alone, so ParseLine can rebuild a line to verify it. No line
// end is included.
std::string Line(int node, int seq) {
  return "L " + std::to_string(node) + " " + std::to_string(seq) + " " + std::to_string(Checksum(node, seq));
}

// A whole line (without its end) as Line makes them.
bool ParseLine(const std::string& text, int* node, int* seq) {
  int n = 0;
  int s = 0;
  int c = 0;
  char tail = 0;
  // The final %c matches anything after the checksum and makes the count 4, so exactly 3 means
  // that nothing follows.
  if (std::sscanf(text.c_str(), "L %d %d %d%c", &n, &s, &c, &tail) != 3) return false;
  // Rebuilding the line rejects a wrong checksum and also spellings that sscanf accepts, such as
  // extra spaces or leading zeros. The outputs are set only after this.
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
      // The tail has no complete checksum to test, so its characters are compared with those a
      // line and its CR can contain. It isn't counted in seen.
      for (char c : tail) {
        if (!(c == 'L' || c == ' ' || c == '\r' || (c >= '0' && c <= '9'))) {
          *problem = "a torn line \"" + tail + "\"";
          return false;
        }
      }
      return true;
    }
    std::string line = text.substr(start, end - start);
    // One CR before the LF belongs to the line end. A blank line is left empty and then fails in
    // ParseLine.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int node = 0;
    int seq = 0;
    if (!ParseLine(line, &node, &seq)) {
      *problem = "a torn or foreign line \"" + line + "\"";
      return false;
    }
    // A repeated line is no error here; it raises the count, and CheckLog decides.
    if (seen != nullptr) ++(*seen)[{node, seq}];
    // After a final LF, start equals the text's size and the loop ends, so a text that ends
    // properly has no tail. An empty text passes too.
    start = end + 1;
  }
  return true;
}

}  // namespace zebsoak
