// Board files for tests, built byte by byte from the documented record
// layouts. Nothing here uses the library's structs: a field that the library
// puts at the wrong offset, or a struct that the compiler pads, shows up as a
// difference between what a test wrote here and what the library read or
// wrote.
//
// Records are little-endian and packed. Record n of a file (n from 1) starts
// at byte (n - 1) * record size.
//
// Helpers throw std::out_of_range / std::runtime_error on misuse (an offset
// past the end, a file that cannot be read); gtest reports that as a failure
// of the test that made the call.
#ifndef ZEB_TESTS_SUPPORT_BOARD_FIXTURE_H_
#define ZEB_TESTS_SUPPORT_BOARD_FIXTURE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeb::test {

using Bytes = std::vector<std::uint8_t>;

// Offsets and sizes of the fields the tests touch, in bytes.
namespace layout {

// SYSDAT2.DAT in each node's main directory: one record.
inline constexpr std::size_t kSysDat2Size = 256;
inline constexpr std::size_t kSysDat2Node1sMainDirectory = 0;
inline constexpr std::size_t kSysDat2Node1sMainDirectoryWidth = 81;
inline constexpr std::size_t kSysDat2ReservedDataArea = 81;
inline constexpr std::size_t kSysDat2ReservedDataAreaSize = 175;

// NWORK/DOORS.TMP in each node's main directory: one record.
inline constexpr std::size_t kDoorsTmpSize = 42;
inline constexpr std::size_t kDoorsTimeLeftAtLogon = 0;            // int16
inline constexpr std::size_t kDoorsCurrentFileArea = 2;            // int16
inline constexpr std::size_t kDoorsCurrentMessageConference = 4;   // int16
inline constexpr std::size_t kDoorsFrontEndTime = 6;               // int16
inline constexpr std::size_t kDoorsWhereTheDoorWasCalledFrom = 8;  // int16
inline constexpr std::size_t kDoorsLanguageNumber = 10;            // int16
inline constexpr std::size_t kDoorsNumberOfFilesFlagged = 12;      // int16
inline constexpr std::size_t kDoorsTimeInDOORSYS = 14;             // int16
inline constexpr std::size_t kDoorsUserRecordNumber = 16;          // int32
inline constexpr std::size_t kDoorsBaudRate = 20;                  // int32
inline constexpr std::size_t kDoorsFrontEndBaudRate = 24;          // int32
inline constexpr std::size_t kDoorsTimeWhenUserLoggedOn = 28;      // int32
inline constexpr std::size_t kDoorsBitFields = 32;
inline constexpr std::size_t kDoorsBitFieldsSize = 10;

// MWORK/USERS.DAT under node 1's main directory: record n is user n.
inline constexpr std::size_t kUsersSize = 1024;
inline constexpr std::size_t kUsersName = 0;
inline constexpr std::size_t kUsersNameWidth = 61;
inline constexpr std::size_t kUsersAlias = 61;
inline constexpr std::size_t kUsersAliasWidth = 61;
inline constexpr std::size_t kUsersPassword = 122;
inline constexpr std::size_t kUsersPasswordWidth = 16;
inline constexpr std::size_t kUsersSecurityLevel = 408;           // int16
inline constexpr std::size_t kUsersNumberOfCalls = 410;           // int16
inline constexpr std::size_t kUsersNumberOfMessagesPosted = 448;  // int32
inline constexpr std::size_t kUsersNetworkFlags = 456;
inline constexpr std::size_t kUsersNetworkFlagsSize = 2;
inline constexpr std::size_t kUsersBitFields = 458;
inline constexpr std::size_t kUsersBitFieldsSize = 10;
inline constexpr std::size_t kUsersReservedDataArea = 468;
inline constexpr std::size_t kUsersReservedDataAreaSize = 556;

// SYSDAT1.DAT in node 1's main directory: one record.
inline constexpr std::size_t kSysDat1Size = 4096;
inline constexpr std::size_t kSysDat1TotalNodes = 1427;  // int16
inline constexpr std::size_t kSysDat1BitFields = 1461;
inline constexpr std::size_t kSysDat1ReservedDataArea = 1471;

// NODE.DAT in each node's main directory: one record.
inline constexpr std::size_t kNodeSize = 4096;
inline constexpr std::size_t kNodeNodeNumber = 159;  // int16

// MWORK/WHOSON.DAT: record n for node n, with its chat ring.
inline constexpr std::size_t kWhosonSize = 4096;
inline constexpr std::size_t kWhosonName = 0;
inline constexpr std::size_t kWhosonNameWidth = 61;
inline constexpr std::size_t kWhosonChatBuffer = 61;
inline constexpr std::size_t kWhosonChatBufferSize = 1024;
inline constexpr std::size_t kWhosonChatStatus = 1085;        // int16
inline constexpr std::size_t kWhosonNodeChattingWith = 1087;  // int16
inline constexpr std::size_t kWhosonHead = 1089;              // int16
inline constexpr std::size_t kWhosonTail = 1091;              // int16
inline constexpr std::size_t kWhosonReservedDataArea = 1093;
inline constexpr std::size_t kWhosonReservedDataAreaSize = 3003;

// MWORK/USERS.SPM: per user, one record per conference (user u's record for
// conference c is record (u - 1) * conferences + c).
inline constexpr std::size_t kSpmSize = 13;
inline constexpr std::size_t kSpmLastMessageRead = 0;         // int32
inline constexpr std::size_t kSpmLastWaitingMessageRead = 4;  // int32
inline constexpr std::size_t kSpmWaitingMessageCounter = 8;   // int16
inline constexpr std::size_t kSpmQueuedConference = 10;       // int16
inline constexpr std::size_t kSpmBitFields = 12;

// MWORK/MCONF.DAT: record k for conference k.
inline constexpr std::size_t kMconfSize = 1024;

// MWORK/Mnnnn.HDR: a conference's message headers, one record each.
inline constexpr std::size_t kHeaderSize = 1024;
inline constexpr std::size_t kHeaderFrom = 0;
inline constexpr std::size_t kHeaderTo = 61;
inline constexpr std::size_t kHeaderSubject = 122;
inline constexpr std::size_t kHeaderNameWidth = 61;  // From, To and Subject
inline constexpr std::size_t kHeaderNameOfAttachedFile = 183;
inline constexpr std::size_t kHeaderDateAndTime = 264;
inline constexpr std::size_t kHeaderDateAndTimeWidth = 15;
inline constexpr std::size_t kHeaderNetMailFromZone = 279;               // int16, the first of eight
inline constexpr std::size_t kHeaderNetMailToPoint = 293;                // int16, the last of them
inline constexpr std::size_t kHeaderOffsetIntoTextFile = 295;            // int32
inline constexpr std::size_t kHeaderMessageLength = 299;                 // int32
inline constexpr std::size_t kHeaderNumber = 303;                        // int32
inline constexpr std::size_t kHeaderNumberOfMessageThisRepliesTo = 307;  // int32
inline constexpr std::size_t kHeaderFromHash = 311;                      // int32
inline constexpr std::size_t kHeaderToHash = 315;                        // int32
inline constexpr std::size_t kHeaderBitFields = 319;
inline constexpr std::size_t kHeaderReservedDataArea = 329;

}  // namespace layout

// Byte offset of record n (first record 1) in a file of `record_size`-byte
// records.
constexpr std::uint64_t RecordOffset(std::int64_t n, std::size_t record_size) {
  return static_cast<std::uint64_t>(n - 1) * record_size;
}

// Whole-file I/O. ReadFile throws when the file cannot be opened; WriteFile
// creates or truncates.
Bytes ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);

// Little-endian integers at a byte offset.
std::int16_t GetInt16(const Bytes& bytes, std::size_t offset);
std::int32_t GetInt32(const Bytes& bytes, std::size_t offset);
void PutInt16(Bytes& bytes, std::size_t offset, std::int16_t value);
void PutInt32(Bytes& bytes, std::size_t offset, std::int32_t value);

// A text field of `width` bytes (the width includes the NUL). GetText gives
// the bytes up to the first NUL or the end of the field. PutText writes the
// text and zeros the rest of the field; a text of `width` or more characters
// fills the field without a NUL (for tests of overlong fields).
std::string GetText(const Bytes& bytes, std::size_t offset, std::size_t width);
void PutText(Bytes& bytes, std::size_t offset, std::size_t width, std::string_view text);

// `length` bytes from `offset`; record n of a file of `record_size` records.
Bytes Slice(const Bytes& bytes, std::size_t offset, std::size_t length);
Bytes RecordOf(const Bytes& file, std::size_t record_size, std::int64_t n);

// Offsets at which a and b differ, ascending. When the sizes differ, every
// offset past the end of the shorter one is listed as well.
std::vector<std::size_t> DiffOffsets(const Bytes& a, const Bytes& b);

// "408-409, 458, 468-1023": offsets folded into ranges, for failure messages.
std::string FormatOffsets(const std::vector<std::size_t>& offsets);

// Whole records, every byte not named zero.
Bytes SysDat1Record(std::int16_t total_nodes = 0);
Bytes SysDat2Record(std::string_view node1s_main_directory);
Bytes DoorsTmpRecord(std::int32_t user_record_number);

// One USERS.DAT record (1024 bytes, all zero to begin with).
class UserRecord {
 public:
  UserRecord();

  UserRecord& Name(std::string_view name);
  UserRecord& Alias(std::string_view alias);
  UserRecord& Password(std::string_view password);
  UserRecord& SecurityLevel(std::int16_t level);
  UserRecord& NumberOfCalls(std::int16_t calls);
  UserRecord& NumberOfMessagesPosted(std::int32_t messages);

  // Every byte of the record set to a non-zero value that depends on its
  // offset and the seed, so that a shifted or dropped field cannot go unseen.
  // Text fields then hold no NUL; set them afterwards where that matters.
  UserRecord& Pattern(std::uint8_t seed = 1);

  // Raw access for fields without a setter and for deliberate damage.
  UserRecord& Poke(std::size_t offset, std::uint8_t value);
  UserRecord& Fill(std::size_t offset, std::size_t length, std::uint8_t value);

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Three users, "USER 1" to "USER 3" at security levels 1001 to 1003, whose
// every other byte is non-zero and different per user (Pattern seeds 40, 80
// and 120), so that a write at the wrong record or offset, or a cleared byte
// that should have stayed, shows.
std::vector<UserRecord> ThreePatternedUsers();

// A directory under the system's temp directory, removed with everything in
// it when the object goes away, unless ZEB_KEEP_TEST_DIRS is set in the
// environment (its path is then printed to stderr). The name is short and
// lower case: board paths are limited to 80 characters.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zeb-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A board of `nodes` nodes in a TempDir:
//   ROOT/node1/            node 1's main directory
//     SYSDAT1.DAT          one zero record (TotalNodes as given)
//     MWORK/               the shared files (no USERS.DAT until WriteUsers)
//   ROOT/nodeK/            every node's main directory, node 1's included
//     SYSDAT2.DAT          naming ROOT/node1/ (a host path, trailing '/')
//     NWORK/DOORS.TMP      naming `door_user`, unless that is nullopt
class Board {
 public:
  explicit Board(int nodes = 2, std::optional<std::int32_t> door_user = 1);

  const std::filesystem::path& root() const { return dir_.path(); }
  int nodes() const { return nodes_; }

  std::filesystem::path NodeDir(int node) const;
  // The node's main directory as rankit and ZebNodesMainDirectory take it.
  std::string NodeArg(int node) const;

  std::filesystem::path SysDat1() const;
  std::filesystem::path SysDat2(int node) const;
  std::filesystem::path DoorsTmp(int node) const;
  std::filesystem::path UsersDat() const;
  std::filesystem::path Mwork(std::string_view name) const;
  std::filesystem::path Nwork(int node, std::string_view name) const;

  // Writes NWORK/DOORS.TMP of the node, naming the user.
  void SetDoorUser(int node, std::int32_t user_record_number);

  // Writes USERS.DAT with these records, user 1 first.
  void WriteUsers(const std::vector<UserRecord>& users);
  Bytes ReadUsers() const;
  // Record n of USERS.DAT (throws when the file is shorter).
  Bytes ReadUser(std::int64_t n) const;

 private:
  TempDir dir_;
  int nodes_;
};

// Makes `node1` a board's node 1 main directory, in which the library may
// create the shared files it finds missing: an MWORK directory and, unless
// there is one, SYSDAT1.DAT with one zero record. Each of `nodes` becomes a
// node directory of that board: NWORK and, unless there is one, a
// SYSDAT2.DAT naming `node1` (a trailing '/' added). What is there stays.
void MakeBoardDirectories(const std::filesystem::path& node1, const std::vector<std::filesystem::path>& nodes = {});

// Closes the five global file objects that ZebInitialize leaves open
// (ZebUsers_Dat, ZebUsers_Spm, ZebUsers_Spf, ZebUsers_Idx, ZebAlias_Idx).
void CloseInitializedFiles();

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_BOARD_FIXTURE_H_
