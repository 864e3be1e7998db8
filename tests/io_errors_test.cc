// What rankit and zeb say when a read or a write of a board file fails: an
// I/O error is said as one, with the system's reason and the documented
// exit code (not taken for a file without its record), nothing is written
// in place of a record that could not be read, and after a write that
// failed zeb reads the record back and says what it holds. The commands run
// as rankit_faulty and zeb_faulty, whose platform fails the transfers that
// ZEB_TEST_FAULT names (tests/faulty/fault_from_env.cc).
#include <gtest/gtest.h>
#include <zebapi.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ascii.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

// A path as zeb's lines show it (ZebDisplayPath).
std::string Shown(const std::string& path) {
  char shown[4096];
  return ZebDisplayPath(path.c_str(), shown, sizeof shown) ? shown : path;
}

namespace fs = std::filesystem;

#if defined(ZEB_RANKIT_FAULTY_PATH) && defined(ZEB_CLI_FAULTY_PATH)
const std::string kRankitFaulty = ProgramPath(ZEB_RANKIT_FAULTY_PATH);
const std::string kZebFaulty = ProgramPath(ZEB_CLI_FAULTY_PATH);
#else
const std::string kRankitFaulty;
const std::string kZebFaulty;
#endif

class IoErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kZebFaulty.empty() || kRankitFaulty.empty()) GTEST_SKIP() << "rankit_faulty and zeb_faulty are not built";
    board_.WriteUsers(ThreePatternedUsers());
    // The shared files made once (a run that writes the door record as it
    // is), so that the runs below create nothing.
    const RunResult made = RunFaulty(kZebFaulty, {"door", board_.NodeArg(2), "1"}, "");
    ASSERT_EQ(made.exit_code, 0) << Describe(made);
  }

  // The program with ZEB_TEST_FAULT set to `fault` ("" for none).
  static RunResult RunFaulty(const std::string& program, const std::vector<std::string>& args,
                             const std::string& fault) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = zeb::test::Run(argv, {fault.empty() ? std::string("ZEB_TEST_FAULT") : "ZEB_TEST_FAULT=" + fault});
    r.out = FromTextMode(r.out);
    r.err = FromTextMode(r.err);
    return r;
  }

  static std::string Reason(int error) { return std::string(": ") + std::strerror(error); }

  Board board_{2, 1};
};

TEST_F(IoErrors, AReadThatFailsIsAnIoErrorWithItsReasonNotAMissingRecord) {
  const std::string node2 = board_.NodeArg(2);
  const std::string rankit_sysdat2 = AsciiUpper(node2 + "\\SYSDAT2.DAT");
  const std::string rankit_doors = AsciiUpper(node2 + "\\NWORK\\DOORS.TMP");
  struct Case {
    const std::string* program;
    std::vector<std::string> args;
    std::string fault;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {&kRankitFaulty,
       {node2, "77"},
       "ReadAt:SYSDAT2.DAT:kIo",
       5,
       "rankit: cannot read record 1 of " + rankit_sysdat2 + Reason(EIO) + "\n"},
      {&kRankitFaulty,
       {node2, "77"},
       "ReadAt:NWORK\\DOORS.TMP:kIo",
       5,
       "rankit: cannot read record 1 of " + rankit_doors + Reason(EIO) + "\n"},
      {&kZebFaulty,
       {"users", node2},
       "ReadAt:SYSDAT2.DAT:kIo",
       7,
       "zeb users: cannot read record 1 of " + Shown(node2 + "\\SYSDAT2.DAT") + Reason(EIO) + "\n"},
      {&kZebFaulty,
       {"set", node2, "1", "SecurityLevel", "5"},
       "ReadAt:SYSDAT1.DAT:kIo",
       7,
       "zeb set: cannot read record 1 of " + Shown(board_.NodeArg(1) + "/\\SYSDAT1.DAT") + Reason(EIO) + "\n"},
      // An existing door record that cannot be read is not replaced by a
      // new one (which would lose every other field of the caller's).
      {&kZebFaulty,
       {"door", node2, "2"},
       "ReadAt:DOORS.TMP:kIo",
       7,
       "zeb door: cannot read record 1 of " + Shown(rankit_doors) + Reason(EIO) + "\n"},
      {&kZebFaulty,
       {"user", node2, "2"},
       "ReadAt:MWORK\\USERS.DAT:kNoSpace",
       7,
       "zeb user: cannot read user 2 of USERS.DAT" + Reason(ENOSPC) + "\n"},
  };
  const auto before = Snapshot(board_.root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.fault);
    const RunResult r = RunFaulty(*c.program, c.args, c.fault);
    EXPECT_EQ(r.exit_code, c.exit_code) << Describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Snapshot(board_.root()), before) << "a failed read changed the board";
  }
}

TEST_F(IoErrors, AfterAWriteThatFailedZebSaysWhatTheRecordNowHolds) {
  const std::string node1 = board_.NodeArg(1);
  const std::string node2 = board_.NodeArg(2);
  const Bytes user_before = board_.ReadUser(1);
  const Bytes door_before = ReadFile(board_.DoorsTmp(2));
  struct Case {
    std::vector<std::string> args;
    std::string fault;
    std::string err;
  };
  const std::string doors = Shown(AsciiUpper(node2 + "\\NWORK\\DOORS.TMP"));
  const std::vector<Case> cases = {
      // Cut short: the first 512 bytes of the new record, SecurityLevel
      // (offset 408) among them, reached the file.
      {{"set", node1, "1", "SecurityLevel", "99"},
       "WriteAt:MWORK\\USERS.DAT:kIo:short:once",
       "zeb set: cannot write user record 1" + Reason(EIO) +
           "; the record may be partly written: it is neither as it was nor as meant (SecurityLevel now reads 99)\n"},
      {{"set", node1, "1", "SecurityLevel", "99"},
       "WriteAt:MWORK\\USERS.DAT:kIo:once",
       "zeb set: cannot write user record 1" + Reason(EIO) +
           "; the record is as it was (SecurityLevel now reads 1001)\n"},
      {{"door", node2, "3"},
       "WriteAt:DOORS.TMP:kIo:once",
       "zeb door: cannot write " + doors + Reason(EIO) + "; the record is as it was (it names user 1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    board_.WriteUsers(ThreePatternedUsers());
    const RunResult r = RunFaulty(kZebFaulty, c.args, c.fault);
    EXPECT_EQ(r.exit_code, 7) << Describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(board_.DoorsTmp(2)), door_before);
  }
  // What the first case said of the record is what the file holds.
  board_.WriteUsers(ThreePatternedUsers());
  ASSERT_EQ(RunFaulty(kZebFaulty, cases[0].args, cases[0].fault).exit_code, 7);
  const Bytes torn = board_.ReadUser(1);
  EXPECT_EQ(GetInt16(torn, layout::kUsersSecurityLevel), 99);
  EXPECT_EQ(Slice(torn, 512, 512), Slice(user_before, 512, 512)) << "the second half was not written";
}

}  // namespace
}  // namespace zeb::test
