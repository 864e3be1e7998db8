// The documents library that zeb, its JSON API and its Python module share
// (tools/zeb/documents.h), called in this process: each document is the one
// `zeb SUBCOMMAND --json` prints, to the byte; a failure is zeb's line and
// exit code, thrown, with nothing written to a stream; the users' search.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "documents.h"
#include "support/zeb_command.h"
#include "zebapi.h"

namespace zeb::test {
namespace {

using zebcli::BoardAccess;
using zebcli::Failure;

RunResult Zeb(const std::vector<std::string>& args, const std::string& input = "") { return RunZeb(kZeb, args, input); }

// A board made and filled by the zeb command: three users, two conferences,
// messages in conference 1.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ZEB();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"init", board_.Root().string(), "--nodes", "3", "--conferences", "2"},
                                               {"adduser", board_.Node(1), "Alice Able", "--alias", "ace"},
                                               {"adduser", board_.Node(1), "Bob Bell"},
                                               {"adduser", board_.Node(1), "Carol Cole", "--alias", "BOBCAT"},
                                               {"set", board_.Node(1), "2", "LockedOut", "1"}}) {
      const RunResult r = Zeb(args);
      ASSERT_EQ(r.exit_code, 0) << Describe(r);
    }
    Bytes headers;
    for (int32_t number : {3, 7}) {
      const char* to = number == 3 ? "Carol Cole" : "Bob Bell";
      Bytes h(layout::kHeaderSize, 0);
      PutText(h, layout::kHeaderFrom, layout::kHeaderNameWidth, "Alice Able");
      PutText(h, layout::kHeaderTo, layout::kHeaderNameWidth, to);
      PutText(h, layout::kHeaderSubject, layout::kHeaderNameWidth, "number " + std::to_string(number));
      PutInt32(h, layout::kHeaderNumber, number);
      PutInt32(h, layout::kHeaderToHash, ZebHashIt(to));
      h[layout::kHeaderBitFields] = 0x05;  // bits 0 and 2
      headers.insert(headers.end(), h.begin(), h.end());
    }
    WriteFile(board_.Mwork("M0001.HDR"), headers);
  }

  // What zeb prints for the arguments, which must succeed.
  std::string Printed(const std::vector<std::string>& args) {
    const RunResult r = Zeb(args);
    EXPECT_EQ(r.exit_code, 0) << Describe(r);
    return r.out;
  }

  BoardDirectory board_{"zeb-docs"};
};

TEST_F(DocumentsTest, EachDocumentIsWhatZebPrints) {
  const std::string node = board_.Node(2);
  // Taken before the board is opened here: zeb would otherwise see this
  // process's locks (none are held between calls, but locks lists opens).
  const std::string who = Printed({"who", node, "--json"});
  const std::string users = Printed({"users", node, "--json"});
  const std::string user = Printed({"user", node, "ace", "--json"});
  const std::string check = Printed({"check", node, "--json"});
  const std::string msgs = Printed({"msgs", node, "1", "--json"});
  const std::string msgs_to = Printed({"msgs", node, "1", "--to", "bob bell", "--from", "2", "--json"});
  const std::string waiting = Printed({"waiting", node, "Carol Cole", "--json"});

  const zebcli::BoardInfo located = zebcli::LocateBoard(node);
  EXPECT_EQ(zebcli::JsonText(zebcli::WhoDocument(located)) + "\n", who);
  const zebcli::BoardInfo board = zebcli::OpenBoard(node, BoardAccess::kRead);
  EXPECT_EQ(zebcli::JsonText(zebcli::UsersDocument()) + "\n", users);
  EXPECT_EQ(zebcli::JsonText(zebcli::UserDocument("ace")) + "\n", user);
  EXPECT_EQ(zebcli::JsonText(zebcli::CheckDocument(board)) + "\n", check);
  EXPECT_EQ(zebcli::JsonText(zebcli::MsgsDocument(board, zebcli::MsgsQueryOf("1", nullptr, nullptr))) + "\n", msgs);
  const std::string to = "bob bell";
  const std::string from = "2";
  const zebcli::Json found = zebcli::MsgsDocument(board, zebcli::MsgsQueryOf("1", &to, &from));
  EXPECT_EQ(zebcli::JsonText(found) + "\n", msgs_to);
  ASSERT_EQ(found.at("messages").size(), 1u);
  EXPECT_EQ(found.at("messages").at(0).at("Number"), 7);
  EXPECT_EQ(found.at("messages").at(0).at("BitFields"), zebcli::Json::array({0, 2}));
  EXPECT_EQ(zebcli::JsonText(zebcli::WaitingDocument("Carol Cole")) + "\n", waiting);
  CloseInitializedFiles();
}

TEST_F(DocumentsTest, TheSearchFindsNamesAndAliasesWhateverTheirCase) {
  zebcli::OpenBoard(board_.Node(1), BoardAccess::kRead);
  const auto numbers = [](const std::string& search) {
    std::vector<int64_t> found;
    const zebcli::Json document = zebcli::UsersDocument(search);
    for (const zebcli::Json& u : document.at("users")) found.push_back(u.at("RecordNumber"));
    return found;
  };
  EXPECT_EQ(numbers(""), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(numbers("bob"), (std::vector<int64_t>{2, 3}));  // Bob Bell; Carol Cole's alias BOBCAT
  EXPECT_EQ(numbers("ACE"), (std::vector<int64_t>{1}));
  EXPECT_EQ(numbers("e C"), (std::vector<int64_t>{}));
  EXPECT_EQ(numbers("l C"), (std::vector<int64_t>{3}));
  EXPECT_EQ(numbers("Carol Cole and more"), (std::vector<int64_t>{}));
  try {
    zebcli::UsersDocument("\xe2\x82\xac");  // the euro sign: not in code page 437
    ADD_FAILURE() << "a search text outside the board's character set was taken";
  } catch (const Failure& f) {
    EXPECT_EQ(f.exit_code(), zebcli::kBadValue);
  }
  CloseInitializedFiles();
}

// Each failure as zeb says it (the line after "zeb SUBCOMMAND: ") and with
// its exit code, and not a byte on standard output or standard error.
TEST_F(DocumentsTest, AFailureIsZebsLineAndExitCodeAndWritesNothing) {
  const std::string root = board_.Root().string();
  struct Case {
    std::vector<std::string> zeb;  // the same failure through the command
    std::function<void()> call;
  };
  const std::string node = board_.Node(1);
  const std::vector<Case> cases = {
      {{"users", root + "/missing"}, [&] { zebcli::OpenBoard(root + "/missing", BoardAccess::kRead); }},
      {{"who", root}, [&] { zebcli::LocateBoard(root); }},
      {{"user", node, "nobody"},
       [&] {
         zebcli::OpenBoard(node, BoardAccess::kRead);
         zebcli::UserDocument("nobody");
       }},
      {{"waiting", node, "9"},
       [&] {
         zebcli::OpenBoard(node, BoardAccess::kRead);
         zebcli::WaitingDocument("9");
       }},
      {{"msgs", node, "x"}, [&] { zebcli::MsgsQueryOf("x", nullptr, nullptr); }},
      {{"msgs", node, "3"},
       [&] {
         zebcli::MsgsDocument(zebcli::OpenBoard(node, BoardAccess::kRead), zebcli::MsgsQueryOf("3", nullptr, nullptr));
       }},
  };
  for (const Case& c : cases) {
    const RunResult r = Zeb(c.zeb);
    ASSERT_NE(r.exit_code, 0) << Describe(r);
    const std::string prefix = "zeb " + c.zeb[0] + ": ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << Describe(r);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int exit_code = -1;
    std::string line;
    try {
      c.call();
    } catch (const Failure& f) {
      exit_code = f.exit_code();
      line = f.what();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit_code, r.exit_code) << c.zeb[0];
    EXPECT_EQ(line + "\n", r.err.substr(prefix.size())) << c.zeb[0];
    EXPECT_EQ(out, "") << c.zeb[0];
    EXPECT_EQ(err, "") << c.zeb[0];
    CloseInitializedFiles();
  }
}

}  // namespace
}  // namespace zeb::test
