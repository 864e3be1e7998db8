// Boards of many users for the benches that measure work over whole tables
// (index_add_bench, board_scale_bench), written straight into the files:
// USERS.DAT with one record per user, USERS.SPM of one zero record per user
// and conference, MCONF.DAT, SYSDAT1.DAT and SYSDAT2.DAT, and both name
// indexes as complete tables with every name and alias placed by the
// documented probe rule (first empty slot from ZebHashIt(name) + 1), so
// that building a board of 60,000 users takes a moment instead of 60,000
// ZebAddUser calls.
//
//   const fs::path node = WriteBigBoard(dir, 60000, 1, RandomUserNames(60000, 7));
//   ... ZebNode1sMainDirectory = node + "/", ZebInitialize() ...
#ifndef ZEB_BENCH_BIG_BOARD_H_
#define ZEB_BENCH_BIG_BOARD_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zeb::bench {

struct BigUser {
  std::string name;
  std::string alias;  // "" for none
};

// `count` users with distinct random names of two words ("Kdqwe Ubnazk"),
// the same for the same seed; every fourth one has an alias.
std::vector<BigUser> RandomUserNames(int32_t count, uint32_t seed);

// `count` users named as a sysop's import names them, "USER 000001" on,
// without aliases: names that differ only in their last digits, whose hashes
// crowd into long probe runs.
std::vector<BigUser> SequentialUserNames(int32_t count);
std::string SequentialUserName(int32_t n);

// Writes a board of one node under `dir` (created; ROOT/node1 with SYSDAT1,
// SYSDAT2 naming itself, NWORK and MWORK) and returns node 1's directory.
// Throws std::runtime_error when a file cannot be written or a table is
// full.
std::filesystem::path WriteBigBoard(const std::filesystem::path& dir, const std::vector<BigUser>& users,
                                    int16_t conferences);

// The first slot of a name by the documented rule (0xFF included).
int32_t FirstSlotOf(const std::string& name);

}  // namespace zeb::bench

#endif  // ZEB_BENCH_BIG_BOARD_H_
