// zeb reindex NODE-DIR: USERS.IDX and ALIAS.IDX rebuilt from USERS.DAT into
// new files, which then replace the old ones in one rename each.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common.h"
#include "terminal.h"

namespace {

constexpr char kUsageLine[] = "zeb reindex NODE-DIR";
constexpr char kHelp[] =
    "Usage: zeb reindex NODE-DIR\n"
    "\n"
    "Rebuilds the name indexes from USERS.DAT: every user with a name gets an\n"
    "entry in a new USERS.IDX, every user with an alias one in a new\n"
    "ALIAS.IDX, in order of record number (so of two users with the same name\n"
    "the first is found). The new tables are complete (65521 slots) and are\n"
    "built as MWORK\\USERS.NEW and MWORK\\ALIAS.NEW through the library's\n"
    "Insert, then renamed over the old files; a reader sees either the old\n"
    "or the new file, never a half-built one. Meanwhile the old files' index\n"
    "gates are held, so that this library's programs on other nodes add or\n"
    "rename no entry during the rebuild. A program that has the old index\n"
    "open keeps reading the old file until it opens the index again.\n"
    "On a terminal, standard error shows a progress bar.\n"
    "\n"
    "Exit code 1 when a user could not be entered (a name over 60\n"
    "characters, a full table); the others are in the new files all the same.\n";

const char* const kTables[2] = {"MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX"};
const char* const kNewTables[2] = {"MWORK\\USERS.NEW", "MWORK\\ALIAS.NEW"};

class Progress {
 public:
  explicit Progress(int32_t total) : total_(total), shown_(zebcli::IsTerminal(zebcli::TerminalStream::kErr)) {}
  void Update(int32_t done) {
    if (!shown_ || total_ == 0) return;
    const int percent = static_cast<int>(int64_t{done} * 100 / total_);
    if (percent == last_percent_ && done != total_) return;
    last_percent_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\rreindex [%s%s] %3d%% %d/%d", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, ' ').c_str(), percent, done, total_);
    std::fflush(stderr);
  }
  void End() {
    if (shown_ && total_ > 0) std::fputc('\n', stderr);
  }

 private:
  int32_t total_;
  bool shown_;
  int last_percent_ = -1;
};

std::string Field(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

}  // namespace

int RunReindex(int argc, char** argv) {
  using namespace zebcli;
  namespace fs = std::filesystem;
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv, {}, 1, 1, kUsageLine, &args); rc != kOk) return rc;
  if (args.help) return PrintHelp(kHelp);
  BoardInfo board;
  if (int rc = OpenBoard(args.positional[0], &board); rc != kOk) return rc;

  // Host paths of the old and new files, for the rename.
  std::string old_host[2];
  std::string new_host[2];
  for (int t = 0; t < 2; ++t) {
    if (!HostPathOf(JoinBoardPath(board.node1_dir, kTables[t]), &old_host[t]) ||
        !HostPathOf(JoinBoardPath(board.node1_dir, kNewTables[t]), &new_host[t])) {
      return Fail(kNoBoard, "cannot find node 1's MWORK directory on this machine");
    }
  }

  // The gates of the tables in use: no Insert or Replace of this library
  // may land in an old file from here on, where the rebuild would lose it.
  USERS_IDX* old_tables[2] = {&ZebUsers_Idx, &ZebAlias_Idx};
  constexpr int32_t kGateRecord = static_cast<int32_t>(kZebIndexGateOffset / sizeof(USERSINDEX)) + 1;
  static_assert((kGateRecord - 1) * sizeof(USERSINDEX) == kZebIndexGateOffset, "the gate byte starts a record");
  for (USERS_IDX* table : old_tables) {
    if (!table->Users_Idx.LockRecord(kGateRecord)) {
      return Fail(kIoFailure, std::string(table->Users_Idx.FileName) + " stays locked by another program");
    }
  }

  // New, complete, empty tables. A stale file of an earlier run is removed
  // first: the library opens files without truncating them.
  USERS_IDX fresh[2];
  for (int t = 0; t < 2; ++t) {
    std::error_code ec;
    fs::remove(new_host[t], ec);
    if (ec) return Fail(kIoFailure, "cannot remove " + new_host[t] + ": " + ec.message());
    fresh[t].Users_Idx.Open(JoinBoardPath(board.node1_dir, kNewTables[t]).c_str());
    fresh[t].Users_Idx.ClearIt();
    if (!fresh[t].Users_Idx.Write(kZebIndexSlots)) {
      fresh[t].Close();
      fs::remove(new_host[t], ec);
      return Fail(kIoFailure, "cannot write " + std::string(fresh[t].Users_Idx.FileName));
    }
  }
  const auto discard = [&](const std::string& why) {
    for (int t = 0; t < 2; ++t) {
      fresh[t].Close();
      std::error_code ec;
      fs::remove(new_host[t], ec);
    }
    return Fail(kIoFailure, why);
  };

  int32_t count = ZebUsers_Dat.Length();
  if (count > 65534) count = 65534;  // 0xFFFF is the indexes' "not found"
  int problems = 0;
  int32_t entries[2] = {0, 0};
  Progress progress(count);
  for (int32_t n = 1; n <= count; ++n) {
    const auto user = static_cast<uint16_t>(n);
    if (!ZebUsers_Dat.Read(user)) return discard("cannot read user " + std::to_string(n) + " of USERS.DAT");
    const std::string names[2] = {Field(ZebUsers_Dat.Name(), sizeof(USERSDATA::Name)),
                                  Field(ZebUsers_Dat.Alias(), sizeof(USERSDATA::Alias))};
    for (int t = 0; t < 2; ++t) {
      if (names[t].empty()) continue;
      if (fresh[t].Insert(names[t].c_str(), n) == 0) {
        ++problems;
        progress.End();
        WriteText(TerminalStream::kErr, "zeb reindex: user " + std::to_string(n) + ": " + (t == 0 ? "name" : "alias") +
                                            " '" + BoardText(names[t].c_str(), names[t].size() + 1, true) +
                                            "' cannot be entered in " + (t == 0 ? "USERS.IDX" : "ALIAS.IDX") +
                                            (names[t].size() > 60 ? " (longer than 60 characters)" : " (table full?)") +
                                            "\n");
      } else {
        ++entries[t];
      }
    }
    progress.Update(n);
  }
  progress.End();

  for (int t = 0; t < 2; ++t) fresh[t].Close();
  for (int t = 0; t < 2; ++t) {
    std::error_code ec;
    fs::rename(new_host[t], old_host[t], ec);
    if (ec) {
      // Windows replaces no file that is open, and this program has the old
      // table open, its gate held through it. Letting go of it there loses
      // nothing: while any other program has the old table open the rename
      // fails all the same, so no Insert can land in a replaced file.
      old_tables[t]->Close();
      ec.clear();
      fs::rename(new_host[t], old_host[t], ec);
    }
    if (ec) return discard("cannot rename " + new_host[t] + " to " + old_host[t] + ": " + ec.message());
  }
  // Letting go of the old files' gates wakes programs that waited on them;
  // they still have the old files open.
  for (USERS_IDX* table : old_tables) table->Users_Idx.UnlockRecord(kGateRecord);

  WriteOut("reindexed " + std::to_string(count) + " users: " + std::to_string(entries[0]) + " names in USERS.IDX, " +
           std::to_string(entries[1]) + " aliases in ALIAS.IDX\n");
  return problems == 0 ? kOk : kProblems;
}
