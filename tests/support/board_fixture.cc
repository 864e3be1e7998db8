// Board files built byte by byte, temporary directories and file reads and
// writes for the tests (board_fixture.h).
#include "support/board_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include <zebapi.h>

namespace zeb::test {

namespace fs = std::filesystem;

namespace {

// Compares length with the room left after offset instead of adding the two, because the sum could
// wrap and let a huge length through. In a 1024-byte record, offset 1020 with length 4 passes and
// offset 1021 fails, as 4 > 3. A zero length at the very end is accepted.
void CheckRange(const Bytes& bytes, std::size_t offset, std::size_t length, const char* what) {
  if (offset > bytes.size() || length > bytes.size() - offset) {
    throw std::out_of_range(std::string(what) + ": bytes [" + std::to_string(offset) + ", " +
                            std::to_string(offset + length) + ") outside " + std::to_string(bytes.size()) + " bytes");
  }
}

}  // namespace

Bytes ReadFile(const fs::path& path) {
  // Binary mode keeps Windows from translating line endings, which would shift every later offset.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing here makes a failed write show in the stream state. Left to the destructor, the error
  // would be lost.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::int16_t GetInt16(const Bytes& bytes, std::size_t offset) {
  CheckRange(bytes, offset, 2, "GetInt16");
  // The bytes are joined as an int and then narrowed, so FF FF becomes 65535 and comes out as -1.
  return static_cast<std::int16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::int32_t GetInt32(const Bytes& bytes, std::size_t offset) {
  CheckRange(bytes, offset, 4, "GetInt32");
  // Each byte is widened to 32 unsigned bits before its shift. As a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  const std::uint32_t value = std::uint32_t{bytes[offset]} | (std::uint32_t{bytes[offset + 1]} << 8) |
                              (std::uint32_t{bytes[offset + 2]} << 16) | (std::uint32_t{bytes[offset + 3]} << 24);
  return static_cast<std::int32_t>(value);
}

void PutInt16(Bytes& bytes, std::size_t offset, std::int16_t value) {
  CheckRange(bytes, offset, 2, "PutInt16");
  // Going through unsigned makes the split independent of the sign: -2 becomes 0xFFFE and is
  // stored as FE FF.
  const auto v = static_cast<std::uint16_t>(value);
  bytes[offset] = static_cast<std::uint8_t>(v & 0xFF);
  bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

void PutInt32(Bytes& bytes, std::size_t offset, std::int32_t value) {
  CheckRange(bytes, offset, 4, "PutInt32");
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

std::string GetText(const Bytes& bytes, std::size_t offset, std::size_t width) {
  CheckRange(bytes, offset, width, "GetText");
  std::string text;
  // The width is tested before the byte is read, so a field without a NUL at the very end of the
  // data is not overrun.
  for (std::size_t i = 0; i < width && bytes[offset + i] != 0; ++i) {
    text.push_back(static_cast<char>(bytes[offset + i]));
  }
  return text;
}

void PutText(Bytes& bytes, std::size_t offset, std::size_t width, std::string_view text) {
  CheckRange(bytes, offset, width, "PutText");
  // The loop covers the whole width, so older content such as a Pattern fill is cleared behind a
  // short text: "USER 1" in a 61-byte field writes 6 characters and 55 zeros. A longer text is cut
  // at the width and cannot spill into the next field.
  for (std::size_t i = 0; i < width; ++i) {
    bytes[offset + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
  }
}

Bytes Slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
  CheckRange(bytes, offset, length, "Slice");
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

Bytes RecordOf(const Bytes& file, std::size_t record_size, std::int64_t n) {
  // Must come before RecordOffset, which turns n - 1 into an unsigned number: record 0 would give
  // an enormous offset. A record past the end is left for Slice to reject.
  if (n < 1) throw std::out_of_range("RecordOf: record " + std::to_string(n));
  return Slice(file, static_cast<std::size_t>(RecordOffset(n, record_size)), record_size);
}

std::vector<std::size_t> DiffOffsets(const Bytes& a, const Bytes& b) {
  std::vector<std::size_t> offsets;
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) offsets.push_back(i);
  }
  // Starts where the common part ended, so the list stays ascending. Sizes 3 and 5 add offsets 3
  // and 4; equal sizes add nothing.
  for (std::size_t i = common; i < std::max(a.size(), b.size()); ++i) offsets.push_back(i);
  return offsets;
}

// Expects ascending offsets. For 408, 409, 458, j runs from index 0 to 1 and gives "408-409"; i
// then moves to index 2, where j stays put and gives "458" alone.
std::string FormatOffsets(const std::vector<std::size_t>& offsets) {
  std::string text;
  for (std::size_t i = 0; i < offsets.size();) {
    std::size_t j = i;
    while (j + 1 < offsets.size() && offsets[j + 1] == offsets[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(offsets[i]);
    if (j > i) text += "-" + std::to_string(offsets[j]);
    i = j + 1;
  }
  return text.empty() ? "none" : text;
}

Bytes SysDat1Record(std::int16_t total_nodes) {
  Bytes record(layout::kSysDat1Size, 0);
  PutInt16(record, layout::kSysDat1TotalNodes, total_nodes);
  return record;
}

Bytes SysDat2Record(std::string_view node1s_main_directory) {
  Bytes record(layout::kSysDat2Size, 0);
  PutText(record, layout::kSysDat2Node1sMainDirectory, layout::kSysDat2Node1sMainDirectoryWidth, node1s_main_directory);
  return record;
}

Bytes DoorsTmpRecord(std::int32_t user_record_number) {
  Bytes record(layout::kDoorsTmpSize, 0);
  PutInt32(record, layout::kDoorsUserRecordNumber, user_record_number);
  return record;
}

UserRecord::UserRecord() : bytes_(layout::kUsersSize, 0) {}

// Like the other setters, it overwrites its whole field and returns the record for chaining. Call
// setters after Pattern, which rewrites all 1024 bytes.
UserRecord& UserRecord::Name(std::string_view name) {
  PutText(bytes_, layout::kUsersName, layout::kUsersNameWidth, name);
  return *this;
}

UserRecord& UserRecord::Alias(std::string_view alias) {
  PutText(bytes_, layout::kUsersAlias, layout::kUsersAliasWidth, alias);
  return *this;
}

UserRecord& UserRecord::Password(std::string_view password) {
  PutText(bytes_, layout::kUsersPassword, layout::kUsersPasswordWidth, password);
  return *this;
}

UserRecord& UserRecord::SecurityLevel(std::int16_t level) {
  PutInt16(bytes_, layout::kUsersSecurityLevel, level);
  return *this;
}

UserRecord& UserRecord::NumberOfCalls(std::int16_t calls) {
  PutInt16(bytes_, layout::kUsersNumberOfCalls, calls);
  return *this;
}

UserRecord& UserRecord::NumberOfMessagesPosted(std::int32_t messages) {
  PutInt32(bytes_, layout::kUsersNumberOfMessagesPosted, messages);
  return *this;
}

UserRecord& UserRecord::Pattern(std::uint8_t seed) {
  // Stride 7 modulo the prime 251: bytes repeat only every 251 offsets, so a
  // field read or written at any other shift shows different bytes.
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // The remainder is 0 to 250, so adding 1 keeps every byte non-zero and within 8 bits. With
    // seed 40, offset 0 holds 41, offset 30 holds 251 and offset 31 wraps to 7.
    bytes_[i] = static_cast<std::uint8_t>((seed + i * 7) % 251 + 1);
  }
  return *this;
}

std::vector<UserRecord> ThreePatternedUsers() {
  std::vector<UserRecord> users;
  for (int n = 1; n <= 3; ++n) {
    UserRecord user;
    // Pattern goes first, or it would wipe the name and level. The seeds differ by 40 or 80, never
    // a multiple of 251, so the same patterned offset differs between any two users.
    user.Pattern(static_cast<std::uint8_t>(n * 40))
        .Name("USER " + std::to_string(n))
        .SecurityLevel(static_cast<std::int16_t>(1000 + n));
    users.push_back(user);
  }
  return users;
}

UserRecord& UserRecord::Poke(std::size_t offset, std::uint8_t value) {
  CheckRange(bytes_, offset, 1, "UserRecord::Poke");
  bytes_[offset] = value;
  return *this;
}

UserRecord& UserRecord::Fill(std::size_t offset, std::size_t length, std::uint8_t value) {
  CheckRange(bytes_, offset, length, "UserRecord::Fill");
  std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), length, value);
  return *this;
}

TempDir::TempDir(std::string_view prefix) {
  fs::path base = fs::temp_directory_path();
  // A deep TMPDIR would eat into the 80 characters a board path may have.
  if (base.string().size() > 32) base = "/tmp";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> letter(0, 25);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    name += '-';
    for (int i = 0; i < 8; ++i) name += static_cast<char>('a' + letter(random));
    std::error_code error;
    // Creating the directory is also the test that the name is free, so two test processes cannot
    // both claim it. False without an error means the name is taken, and the loop draws another.
    if (fs::create_directory(base / name, error)) {
      path_ = base / name;
      return;
    }
    if (error) throw std::runtime_error("cannot create a directory in " + base.string() + ": " + error.message());
  }
  throw std::runtime_error("cannot find a free directory name in " + base.string());
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (std::getenv("ZEB_KEEP_TEST_DIRS") != nullptr) {
    std::fprintf(stderr, "ZEB_KEEP_TEST_DIRS: keeping %s\n", path_.string().c_str());
    return;
  }
  // The error_code form reports a failed removal here instead of throwing out of a destructor,
  // which would end the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// dir_ is declared before nodes_, and NodeDir needs both, so neither may be used before the body.
// If the body throws, the already built dir_ still removes its directory.
Board::Board(int nodes, std::optional<std::int32_t> door_user) : dir_("zeb-board"), nodes_(nodes) {
  if (nodes < 1) throw std::invalid_argument("Board needs at least one node");
  fs::create_directories(NodeDir(1) / "MWORK");
  WriteFile(SysDat1(), SysDat1Record(static_cast<std::int16_t>(nodes)));
  const std::string node1 = NodeDir(1).string() + "/";
  for (int node = 1; node <= nodes; ++node) {
    // NWORK has to exist before SetDoorUser, which writes DOORS.TMP into it.
    fs::create_directories(NodeDir(node) / "NWORK");
    WriteFile(SysDat2(node), SysDat2Record(node1));
    if (door_user) SetDoorUser(node, *door_user);
  }
}

// node1 gets NWORK and SYSDAT2.DAT only if it is also listed in `nodes`.
void MakeBoardDirectories(const fs::path& node1, const std::vector<fs::path>& nodes) {
  fs::create_directories(node1 / "MWORK");
  if (!fs::exists(node1 / "SYSDAT1.DAT")) WriteFile(node1 / "SYSDAT1.DAT", SysDat1Record());
  for (const fs::path& node : nodes) {
    fs::create_directories(node / "NWORK");
    if (!fs::exists(node / "SYSDAT2.DAT")) WriteFile(node / "SYSDAT2.DAT", SysDat2Record(node1.string() + "/"));
  }
}

// The other path methods all go through this check, so a node outside 1 to nodes_ throws before a
// file is touched.
fs::path Board::NodeDir(int node) const {
  if (node < 1 || node > nodes_) throw std::out_of_range("Board has no node " + std::to_string(node));
  return root() / ("node" + std::to_string(node));
}

std::string Board::NodeArg(int node) const { return NodeDir(node).string(); }

fs::path Board::SysDat1() const { return NodeDir(1) / "SYSDAT1.DAT"; }
fs::path Board::SysDat2(int node) const { return NodeDir(node) / "SYSDAT2.DAT"; }
fs::path Board::DoorsTmp(int node) const { return Nwork(node, "DOORS.TMP"); }
fs::path Board::UsersDat() const { return Mwork("USERS.DAT"); }
fs::path Board::Mwork(std::string_view name) const { return NodeDir(1) / "MWORK" / name; }
fs::path Board::Nwork(int node, std::string_view name) const { return NodeDir(node) / "NWORK" / name; }

// Replaces the whole 42-byte record, so any other field set in it earlier returns to zero.
void Board::SetDoorUser(int node, std::int32_t user_record_number) {
  WriteFile(DoorsTmp(node), DoorsTmpRecord(user_record_number));
}

// Records are laid end to end, so user 3 starts at byte 2048. An earlier file is replaced, and an
// empty list leaves an empty file.
void Board::WriteUsers(const std::vector<UserRecord>& users) {
  Bytes file;
  file.reserve(users.size() * layout::kUsersSize);
  for (const UserRecord& user : users) file.insert(file.end(), user.bytes().begin(), user.bytes().end());
  WriteFile(UsersDat(), file);
}

Bytes Board::ReadUsers() const { return ReadFile(UsersDat()); }

// Reads the file again on each call, so it shows what is on disk now, not what WriteUsers was
// given.
Bytes Board::ReadUser(std::int64_t n) const { return RecordOf(ReadUsers(), layout::kUsersSize, n); }

// These objects are global, so files left open by one test would still be open for the next one in
// the same process.
void CloseInitializedFiles() {
  ZebUsers_Dat.Close();
  ZebUsers_Spm.Close();
  ZebUsers_Spf.Close();
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();
}

}  // namespace zeb::test
