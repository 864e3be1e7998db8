/*
 * Makes lists of test users and writes a one-node board for them straight to disk. WriteBigBoard
 * builds each file as a zero-filled byte buffer, fills in the fields it needs and writes the
 * buffer out in one go. User i gets record i + 1, and Place enters that number in the name table,
 * and in the alias table if there is an alias, probing from the slot FirstSlotOf gives. Nothing is
 * shared between calls except the files under the given directory.
 */
#include "big_board.h"

#include <zebapi.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

namespace zeb::bench {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kSlots = kZebIndexSlots;
constexpr std::size_t kSlot = sizeof(USERSINDEX);
constexpr std::size_t kUser = sizeof(USERSDATA);

// Changes ASCII letters only, whatever the locale: 'a' (97) becomes 'A' (65).
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

void Write(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Slots count from 1, and a nonzero first byte marks an entry as taken, so `name` must not be
// empty. The step wraps from slot kSlots to 1, and kSlots probes visit each slot once before the
// table counts as full. The record number goes at byte 61, after up to 60 name bytes and a zero.
void Place(std::vector<unsigned char>& table, const std::string& name, int32_t record) {
  int32_t slot = FirstSlotOf(name);
  for (int32_t probe = 0; probe < kSlots; ++probe, slot = slot % kSlots + 1) {
    unsigned char* entry = table.data() + static_cast<std::size_t>(slot - 1) * kSlot;
    if (entry[0] != 0) continue;
    std::memcpy(entry, name.data(), name.size() < 60 ? name.size() : 60);
    std::memcpy(entry + 61, &record, 4);
    return;
  }
  throw std::runtime_error("the table is full");
}

}  // namespace

int32_t FirstSlotOf(const std::string& name) {
  const int32_t h = ZebHashIt(name.c_str());
  if (h >= 0) return h + 1;
  // A negative hash counts as its unsigned 16-bit value, plus one: -1000 gives 64537. A result
  // past the end of the table becomes slot 1.
  return h + 65537 <= kSlots ? h + 65537 : 1;
}

std::vector<BigUser> RandomUserNames(int32_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> length(4, 9);
  std::uniform_int_distribution<int> letter(0, 25);
  // Holds names and aliases in upper case, so two that differ only in case count as duplicates.
  std::set<std::string> seen;
  std::vector<BigUser> users;
  const auto word = [&] {
    std::string w(1, static_cast<char>('A' + letter(random)));
    const int n = length(random);
    for (int i = 1; i < n; ++i) w += static_cast<char>('a' + letter(random));
    return w;
  };
  while (static_cast<int32_t>(users.size()) < count) {
    BigUser user;
    user.name = word() + " " + word();
    if (!seen.insert(Upper(user.name)).second) continue;
    // The size is taken before the push, so indexes 3, 7, 11 and so on get an alias. If the alias
    // is a duplicate, the whole user is dropped and the loop draws another for the same index.
    if (users.size() % 4 == 3) {
      user.alias = word() + word();
      if (!seen.insert(Upper(user.alias)).second) continue;
    }
    users.push_back(std::move(user));
  }
  return users;
}

std::string SequentialUserName(int32_t n) {
  char name[32];
  // Pads to six digits, so 42 gives "USER 000042"; larger numbers simply grow longer.
  std::snprintf(name, sizeof name, "USER %06d", static_cast<int>(n));
  return name;
}

std::vector<BigUser> SequentialUserNames(int32_t count) {
  std::vector<BigUser> users;
  for (int32_t n = 1; n <= count; ++n) users.push_back(BigUser{SequentialUserName(n), ""});
  return users;
}

fs::path WriteBigBoard(const fs::path& dir, const std::vector<BigUser>& users, int16_t conferences) {
  const fs::path node = dir / "node1";
  fs::create_directories(node / "MWORK");
  fs::create_directories(node / "NWORK");
  std::vector<unsigned char> sysdat2(sizeof(SYSDAT2DATA), 0);
  const std::string link = node.string() + "/";
  std::memcpy(sysdat2.data(), link.data(), link.size() < 80 ? link.size() : 80);
  Write(node / "SYSDAT2.DAT", sysdat2);
  Write(node / "SYSDAT1.DAT", std::vector<unsigned char>(sizeof(SYSDAT1DATA), 0));
  std::vector<unsigned char> mconf(static_cast<std::size_t>(conferences) * sizeof(MCONFDATA), 0);
  // Conference k starts at byte k * 1024, which relies on MCONFDATA being 1024 bytes.
  for (int16_t k = 0; k < conferences; ++k) std::snprintf(reinterpret_cast<char*>(&mconf[k * 1024u]), 61, "Conf %d", k);
  Write(node / "MWORK" / "MCONF.DAT", mconf);

  std::vector<unsigned char> records(users.size() * kUser, 0);
  std::vector<unsigned char> names(static_cast<std::size_t>(kSlots) * kSlot, 0);
  std::vector<unsigned char> aliases(names.size(), 0);
  for (std::size_t i = 0; i < users.size(); ++i) {
    unsigned char* record = records.data() + i * kUser;
    const BigUser& user = users[i];
    std::memcpy(record + offsetof(USERSDATA, Name), user.name.data(), user.name.size() < 60 ? user.name.size() : 60);
    std::memcpy(record + offsetof(USERSDATA, Alias), user.alias.data(),
                user.alias.size() < 60 ? user.alias.size() : 60);
    std::memcpy(record + offsetof(USERSDATA, Password), "SECRET", 6);
    const int16_t level = 10;
    std::memcpy(record + offsetof(USERSDATA, SecurityLevel), &level, 2);
    const auto number = static_cast<int32_t>(i + 1);
    Place(names, user.name, number);
    // An empty alias would leave its slot looking free, so it gets no entry.
    if (!user.alias.empty()) Place(aliases, user.alias, number);
  }
  Write(node / "MWORK" / "USERS.DAT", records);
  // Passwords for the board's owner only, as the library creates the file.
  fs::permissions(node / "MWORK" / "USERS.DAT", fs::perms::owner_read | fs::perms::owner_write);
  Write(node / "MWORK" / "USERS.IDX", names);
  Write(node / "MWORK" / "ALIAS.IDX", aliases);
  // One record per user and conference: 3 users and 2 conferences make 6.
  Write(node / "MWORK" / "USERS.SPM",
        std::vector<unsigned char>(users.size() * static_cast<std::size_t>(conferences) * sizeof(USERSSUPMESSAGES), 0));
  Write(node / "MWORK" / "USERS.SPF", std::vector<unsigned char>());
  Write(node / "MWORK" / "WHOSON.DAT", std::vector<unsigned char>(sizeof(WHOSONDATA), 0));
  return node;
}

}  // namespace zeb::bench
