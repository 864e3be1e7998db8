// The lock view with a DOS node: `zeb locks` on a board where a DOS node in
// DOSBox-X holds a user's record locked through a deny-write open names the
// record lock and the DOSBox-X sharing byte, each a classic lock of the
// DOSBox-X process, and the user whose record it is.
#include <string>

#include "dos_fixture.h"
#include "support/child.h"
#include "support/json_reader.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

class DosLockViewTest : public DosTest {};

const Json* Find(const Json& doc, const std::string& covers, long pid) {
  for (const Json& lock : ArrayOf(doc.at("locks"))) {
    if (lock.at("covers").get<std::string>() != covers) continue;
    for (const Json& h : ArrayOf(lock.at("holders"))) {
      if (IntegerOf(h.at("pid")) == pid) return &lock;
    }
  }
  return nullptr;
}

TEST_F(DosLockViewTest, ZebLocksNamesTheDosNodesRecordLockAndDenyWriteOpen) {
  if (kZeb.empty()) GTEST_SKIP() << "the zeb command is not built";
  // Open mode 0x22: read/write, deny-write; user 2's record locked.
  const Markers m = NextMarkers();
  DosRun hold(board_.root(), "LOCKHOLD " + std::string(kDosUsers) + " 0x22 1024 1024 " + m.Args());
  ASSERT_TRUE(Holding(hold, m, "lock"));

  const RunResult r = zeb::test::Run({kZeb, "locks", board_.NodeArg(2), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json doc = ParseStrictJson(r.out);
  const std::string users = std::filesystem::relative(Users(), board_.root()).string();

  const Json* record = Find(doc, "records", hold.pid());
  ASSERT_NE(record, nullptr) << r.out;
  EXPECT_EQ(record->at("file").get<std::string>(), users);
  EXPECT_EQ(IntegerOf(record->at("first")), 2);
  EXPECT_EQ(IntegerOf(record->at("last")), 2);
  EXPECT_EQ(record->at("name").get<std::string>(), "BOB TWO");
  EXPECT_EQ(record->at("lock").get<std::string>(), "write");
  EXPECT_EQ(record->at("kind").get<std::string>(), "classic");
  EXPECT_EQ(record->at("holders").at(0).at("program").get<std::string>(), "dosbox-x");

  const Json* sharing = Find(doc, "dos-sharing", hold.pid());
  ASSERT_NE(sharing, nullptr) << r.out;
  EXPECT_EQ(sharing->at("file").get<std::string>(), users);
  EXPECT_EQ(sharing->at("mode").get<std::string>(), "deny-write");
  EXPECT_EQ(sharing->at("lock").get<std::string>(), "read");
  EXPECT_EQ(sharing->at("kind").get<std::string>(), "classic");
  EXPECT_EQ(sharing->at("meaning").get<std::string>(), "DOSBox-X sharing byte: open deny-write");

  // Nothing else holds anything on the board.
  EXPECT_EQ(ArrayOf(doc.at("locks")).size(), 2u) << r.out;

  ASSERT_TRUE(LetGo(hold, m));
  EXPECT_EQ(hold.Value("unlock"), 0);
  const RunResult after = zeb::test::Run({kZeb, "locks", board_.NodeArg(1)});
  EXPECT_EQ(after.out, "No locks on the board's files.\n") << after.err;
}

}  // namespace
}  // namespace zeb::test
