// zeb-sample-board BOARD-DIR: writes a small two-node board to try rankit on.
//
//   BOARD-DIR/node1/               node 1's main directory
//     SYSDAT1.DAT                  system record, TotalNodes 2
//     SYSDAT2.DAT                  names node 1's own directory
//     MWORK/USERS.DAT              three users
//     MWORK/MCONF.DAT              two (empty) message conferences
//     NWORK/DOORS.TMP              the door's caller: user 2
//   BOARD-DIR/node2/
//     SYSDAT2.DAT                  names node 1's directory
//     NWORK/DOORS.TMP              the door's caller: user 3
//
// The records are written byte by byte at their documented offsets
// (little-endian, packed), independent of the library. Files the library
// creates itself when missing (USERS.IDX, ALIAS.IDX, USERS.SPM, ...) are left
// out. Existing files of the same names are overwritten.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Node 1's directory is joined with "MWORK\NETWORK.DAT" (17 characters plus a
// separator) into paths of at most 80 characters.
constexpr std::size_t kMaxNode1DirLength = 62;

constexpr std::size_t kSysDat1Size = 4096;
constexpr std::size_t kSysDat1TotalNodes = 1427;
constexpr std::size_t kSysDat2Size = 256;
constexpr std::size_t kSysDat2Node1sMainDirectory = 0;
constexpr std::size_t kDoorsTmpSize = 42;
constexpr std::size_t kUsersSize = 1024;
constexpr std::size_t kMconfSize = 1024;

void Put16(Bytes& b, std::size_t at, std::int16_t value) {
  const auto v = static_cast<std::uint16_t>(value);
  b.at(at) = static_cast<std::uint8_t>(v & 0xFF);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

void Put32(Bytes& b, std::size_t at, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// A NUL-terminated text in a field of `width` bytes (the width includes the NUL).
void PutText(Bytes& b, std::size_t at, std::size_t width, const std::string& text) {
  for (std::size_t i = 0; i < width; ++i) b.at(at + i) = i < text.size() && i + 1 < width ? text[i] : 0;
}

struct User {
  const char* name;
  const char* alias;
  const char* password;
  const char* city;
  const char* phone;
  const char* first_call;
  const char* last_call;
  std::int16_t security_level;
  std::int16_t number_of_calls;
  std::int32_t messages_posted;
  std::int32_t kbytes_downloaded;
};

Bytes UserRecord(const User& u) {
  Bytes r(kUsersSize, 0);
  PutText(r, 0, 61, u.name);                  // Name
  PutText(r, 61, 61, u.alias);                // Alias
  PutText(r, 122, 16, u.password);            // Password
  PutText(r, 220, 31, u.city);                // City
  PutText(r, 324, 31, u.phone);               // PhoneNumber
  PutText(r, 364, 9, u.first_call);           // DateOfFirstCall
  PutText(r, 391, 15, u.last_call);           // DateAndTimeOfLastCall
  Put16(r, 406, 1);                           // ExpertMode
  Put16(r, 408, u.security_level);            // SecurityLevel
  Put16(r, 410, u.number_of_calls);           // NumberOfCalls
  Put16(r, 412, 60);                          // TimeLeftForToday
  Put16(r, 414, 1);                           // LastMessageConference
  Put16(r, 416, 1);                           // LastFileArea
  Put32(r, 432, u.number_of_calls / 4);       // NumberOfFilesUploaded
  Put32(r, 444, u.kbytes_downloaded);         // NumberOfKBytesDownloaded
  Put32(r, 448, u.messages_posted);           // NumberOfMessagesPosted
  r[458] = 0x80;                              // BitFields: bit 7, a named flag
  return r;
}

Bytes DoorsTmpRecord(std::int32_t user_record_number) {
  Bytes r(kDoorsTmpSize, 0);
  Put16(r, 0, 45);                      // TimeLeftAtLogon
  Put16(r, 2, 1);                       // CurrentFileArea
  Put16(r, 4, 1);                       // CurrentMessageConference
  Put32(r, 16, user_record_number);     // UserRecordNumber
  Put32(r, 20, 38400);                  // BaudRate
  Put32(r, 24, 38400);                  // FrontEndBaudRate
  return r;
}

Bytes SysDat2Record(const std::string& node1_dir) {
  Bytes r(kSysDat2Size, 0);
  PutText(r, kSysDat2Node1sMainDirectory, 81, node1_dir);
  return r;
}

bool Write(const fs::path& board, const fs::path& path, const Bytes& bytes, const std::string& what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "zeb-sample-board: cannot write %s\n", path.c_str());
    return false;
  }
  std::printf("  %-24s %5zu bytes  %s\n", path.lexically_relative(board).c_str(), bytes.size(),
              what.c_str());
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: zeb-sample-board BOARD-DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0' || std::strcmp(argv[1], "--help") == 0) return Usage();

  std::error_code error;
  const fs::path board = fs::absolute(argv[1], error).lexically_normal();
  if (error) {
    std::fprintf(stderr, "zeb-sample-board: %s: %s\n", argv[1], error.message().c_str());
    return 1;
  }
  fs::path board_dir = board;
  if (!board_dir.has_filename()) board_dir = board_dir.parent_path();  // drop a trailing '/'
  const fs::path node1 = board_dir / "node1";
  const fs::path node2 = board_dir / "node2";
  const std::string node1_text = node1.string();
  if (node1_text.size() > kMaxNode1DirLength) {
    std::fprintf(stderr,
                 "zeb-sample-board: %s is %zu characters long; board paths allow at most %zu "
                 "for node 1's directory\n",
                 node1_text.c_str(), node1_text.size(), kMaxNode1DirLength);
    return 1;
  }

  for (const fs::path& dir : {node1 / "MWORK", node1 / "NWORK", node2 / "NWORK"}) {
    fs::create_directories(dir, error);
    if (error) {
      std::fprintf(stderr, "zeb-sample-board: cannot create %s: %s\n", dir.c_str(), error.message().c_str());
      return 1;
    }
  }

  const User users[] = {
      {"Alice Smith", "Wonderland", "RABBIT", "Springfield", "555-0101", "03/14/91", "06/01/94 21:15", 10, 42, 17, 1200},
      {"Bob Jones", "Builder", "HAMMER", "Riverton", "555-0102", "07/04/92", "06/02/94 08:30", 20, 137, 88, 5400},
      {"Carol White", "Snowdrop", "WINTER", "Lakeside", "555-0103", "12/24/93", "06/03/94 23:59", 30, 9, 2, 75},
  };
  Bytes users_dat;
  for (const User& u : users) {
    const Bytes record = UserRecord(u);
    users_dat.insert(users_dat.end(), record.begin(), record.end());
  }

  Bytes sysdat1(kSysDat1Size, 0);
  Put16(sysdat1, kSysDat1TotalNodes, 2);

  std::printf("Sample board in %s\n", board_dir.c_str());
  const bool ok =
      Write(board_dir, node1 / "SYSDAT1.DAT", sysdat1, "system record, 2 nodes") &&
      Write(board_dir, node1 / "SYSDAT2.DAT", SysDat2Record(node1_text), "node 1 -> " + node1_text) &&
      Write(board_dir, node1 / "MWORK" / "USERS.DAT", users_dat, "3 users") &&
      Write(board_dir, node1 / "MWORK" / "MCONF.DAT", Bytes(2 * kMconfSize, 0), "2 message conferences") &&
      Write(board_dir, node1 / "NWORK" / "DOORS.TMP", DoorsTmpRecord(2), "door caller: user 2") &&
      Write(board_dir, node2 / "SYSDAT2.DAT", SysDat2Record(node1_text), "node 1 -> " + node1_text) &&
      Write(board_dir, node2 / "NWORK" / "DOORS.TMP", DoorsTmpRecord(3), "door caller: user 3");
  if (!ok) return 1;

  std::printf("Users:\n");
  for (std::size_t i = 0; i < sizeof users / sizeof users[0]; ++i) {
    std::printf("  %zu  %-12s level %d\n", i + 1, users[i].name, users[i].security_level);
  }
  return 0;
}
