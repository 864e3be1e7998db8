// zeb serve's API in this process, without a socket: what the HTTP server
// hands it and what it answers, on a real board. Built for Windows too,
// where the build has the API but no HTTP server, and run under Wine.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "board.h"
#include "serve/api.h"
#include "serve/board_views.h"
#include "serve/sessions.h"
#include "support/board_fixture.h"
#include "support/json_reader.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using zebserve::Request;
using zebserve::Response;
using zeb::test::Board;
using zeb::test::CloseInitializedFiles;
using zeb::test::UserRecord;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// A fixed "random" source: the tests know what the sessions get.
std::string Counting(std::size_t n) {
  // The count is static and runs on through all the tests of the process: each call fills its 2 *
  // n characters with the next letter, 'a' to 't' and then 'a' again. Successive values differ,
  // but which letter a test meets depends on the calls before it.
  static int calls = 0;
  return std::string(2 * n, static_cast<char>('a' + (calls++ % 20)));
}

// Each test gets a fresh board of three nodes with one user, served from node 2. Record 2 of
// USERS.DAT and node 9 are therefore things a request can name in vain.
class ServeApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A board built byte by byte: no index tables to write, which under
    // Wine would take minutes of lock round trips.
    board_.WriteUsers({UserRecord().Name("ALICE ONE").SecurityLevel(20)});
    // One zeroed record for each of the three nodes, which is why the who view is expected to list
    // three.
    WriteFile(board_.Mwork("WHOSON.DAT"), Bytes(3 * sizeof(WHOSONDATA), 0));
    char message[256];
    ASSERT_EQ(ZebOpenNode(board_.NodeArg(2).c_str(), message, sizeof message), kZebNodeOpened) << message;
    zebcli::BoardInfo board{board_.NodeArg(2), ZebNode1sMainDirectory, false};
    views_ = std::make_unique<zebserve::BoardViews>(board, 2, false);
    api_ = std::make_unique<zebserve::Api>(views_.get(), &sessions_);
  }

  // Windows removes no file that is open: the board's files are closed
  // before its directory goes.
  void TearDown() override {
    // The Api was given a bare pointer to the views, so it goes before them; the files are closed
    // last, when neither object is left to use them.
    api_.reset();
    views_.reset();
    ZebWhoson_Dat.Close();
    CloseInitializedFiles();
  }

  // The default headers carry the bearer token. A test that passes {} comes without it, and a map
  // of its own replaces the default altogether.
  Response Ask(const std::string& method, const std::string& path, const std::string& body = "",
               std::map<std::string, std::string> headers = {{"authorization", std::string("Bearer ") + kToken}}) {
    Request request;
    request.method = method;
    // "/?token=T" becomes the path "/" and the single query pair token, T. The text is split at
    // its first '=' and nothing is percent-decoded, so a test can give one plain pair and no more.
    const std::size_t question = path.find('?');
    request.path = path.substr(0, question);
    if (question != std::string::npos) {
      const std::string query = path.substr(question + 1);
      const std::size_t equals = query.find('=');
      request.query.emplace(query.substr(0, equals), query.substr(equals + 1));
    }
    request.headers = std::move(headers);
    // The same host and port as in the origin the cookie tests send as their own; emplace leaves a
    // host alone that the caller has put in.
    request.headers.emplace("host", "127.0.0.1:8420");
    if (!body.empty()) request.headers.emplace("content-type", "application/json");
    request.body = body;
    return api_->Handle(request);
  }

  // Reads record 1 through a USERS_DAT of its own, so that a test sees what reached the file and
  // not just what the answer said. The check is an EXPECT because a fatal ASSERT cannot be used in
  // a function that returns a value.
  int16_t LevelOnDisk() {
    USERS_DAT users;
    users.Open();
    EXPECT_TRUE(users.Read(1));
    const int16_t level = users.SecurityLevel();
    users.Close();
    return level;
  }

  // Members are destroyed from the last to the first, so the board's directory outlives everything
  // that was built on it.
  Board board_{3};
  zebserve::Sessions sessions_{kToken, &Counting};
  std::unique_ptr<zebserve::BoardViews> views_;
  std::unique_ptr<zebserve::Api> api_;
};

TEST_F(ServeApi, TheTokenOpensTheApiAndASessionAndNothingElseDoes) {
  EXPECT_EQ(Ask("GET", "/api/v1/fields", "", {}).status, 401);
  EXPECT_EQ(Ask("GET", "/api/v1/fields", "", {{"authorization", "Bearer wrong"}}).status, 401);
  const Response fields = Ask("GET", "/api/v1/fields");
  ASSERT_EQ(fields.status, 200) << fields.body;
  const Json listed = ParseStrictJson(fields.body);
  // The limits are those of a signed 16-bit integer, the type LevelOnDisk reads a level as.
  EXPECT_EQ(listed.at("fields")[0], Json({{"name", "ExpertMode"}, {"kind", "int"}, {"min", -32768}, {"max", 32767}}));

  const Response page = Ask("GET", "/", "", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_NE(page.Get("Content-Security-Policy").find("script-src 'self'"), std::string::npos);

  EXPECT_EQ(Ask("GET", "/?token=nope", "", {}).status, 401);
  const Response login = Ask("GET", std::string("/?token=") + kToken, "", {});
  ASSERT_EQ(login.status, 303);
  // Only the part before the first ';' goes back to the server, as a browser would send it; the
  // attributes behind it are meant for the browser.
  const std::string cookie = login.Get("Set-Cookie").substr(0, login.Get("Set-Cookie").find(';'));
  const Response session = Ask("GET", "/api/v1/session", "", {{"cookie", cookie}});
  ASSERT_EQ(session.status, 200);
  // 64 characters are what Counting returns for n = 32.
  EXPECT_EQ(ParseStrictJson(session.body).at("csrf").get<std::string>().size(), 64u);
}

TEST_F(ServeApi, APatchIsZebSetsLockedWriteAndACookieNeedsItsCsrfHeader) {
  const Response alice = Ask("GET", "/api/v1/users/1");
  ASSERT_EQ(alice.status, 200) << alice.body;
  EXPECT_EQ(ParseStrictJson(alice.body).at("Name"), "ALICE ONE");
  const Response who = Ask("GET", "/api/v1/who");
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(ArrayOf(ParseStrictJson(who.body).at("nodes")).size(), 3u);

  const Response set = Ask("PATCH", "/api/v1/users/1", R"({"SecurityLevel": 99, "LockedOut": true})");
  ASSERT_EQ(set.status, 200) << set.body;
  const Json user = ParseStrictJson(set.body);
  EXPECT_EQ(IntegerOf(user.at("SecurityLevel")), 99);
  EXPECT_TRUE(user.at("LockedOut").get<bool>());
  EXPECT_EQ(LevelOnDisk(), 99);

  // 40000 is above the 32767 an int field can hold. The refusal carries zeb's exit code 5 beside
  // the HTTP status.
  const Response bad = Ask("PATCH", "/api/v1/users/1", R"({"SecurityLevel": 40000})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(IntegerOf(ParseStrictJson(bad.body).at("exit")), 5);
  EXPECT_EQ(Ask("PATCH", "/api/v1/users/2", R"({"SecurityLevel": 1})").status, 404);

  const Response login = Ask("GET", std::string("/?token=") + kToken, "", {});
  const std::string cookie = login.Get("Set-Cookie").substr(0, login.Get("Set-Cookie").find(';'));
  const std::string csrf =
      ParseStrictJson(Ask("GET", "/api/v1/session", "", {{"cookie", cookie}}).body).at("csrf").get<std::string>();
  // Two refusals that each lack one thing: here the CSRF header is missing, in the next the header
  // is right but the origin is foreign. The level must still be 99 after both.
  EXPECT_EQ(Ask("PATCH", "/api/v1/users/1", R"({"SecurityLevel": 1})", {{"cookie", cookie}, {"origin", "http://127.0.0.1:8420"}}).status, 403);
  EXPECT_EQ(Ask("PATCH", "/api/v1/users/1", R"({"SecurityLevel": 1})",
                {{"cookie", cookie}, {"origin", "http://elsewhere.example"}, {"x-zeb-csrf", csrf}})
                .status,
            403);
  EXPECT_EQ(LevelOnDisk(), 99);
  EXPECT_EQ(Ask("PATCH", "/api/v1/users/1", R"({"SecurityLevel": 1})",
                {{"cookie", cookie}, {"origin", "http://127.0.0.1:8420"}, {"x-zeb-csrf", csrf}})
                .status,
            200);
  EXPECT_EQ(LevelOnDisk(), 1);
}

TEST_F(ServeApi, AChatLineGoesIntoTheNodesRing) {
  const Response sent = Ask("POST", "/api/v1/chat/3", R"({"text": "hi there"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  WHOSON_DAT whoson;
  whoson.Open();
  std::string ring;
  // getch returns a negative number once the ring is empty, so its result has to be tested as an
  // int16_t before it is narrowed to a char.
  for (int16_t c; (c = whoson.getch(3)) >= 0;) ring += static_cast<char>(c);
  EXPECT_EQ(ring, "hi there\r");
  ASSERT_TRUE(whoson.Read(2));
  EXPECT_EQ(whoson.NodeChattingWith(), 3) << "the server's node is marked as chatting";
  whoson.Close();
  EXPECT_EQ(Ask("DELETE", "/api/v1/chat").status, 200);
  EXPECT_EQ(Ask("POST", "/api/v1/chat/9", R"({"text": "x"})").status, 404);
}

TEST(ServeApiReadOnly, RefusesEveryWrite) {
  Board board(2);
  board.WriteUsers({UserRecord().Name("ALICE ONE")});
  char message[256];
  // Set before the node is opened, so that the opening already happens read-only; the views are
  // told the same by their last argument.
  ZebReadOnly = 1;
  const std::string node1 = board.NodeArg(1);
  ASSERT_EQ(ZebOpenNode(node1.c_str(), message, sizeof message), kZebNodeOpened) << message;
  zebserve::BoardViews views({node1, ZebNode1sMainDirectory, false}, 1, true);
  zebserve::Sessions sessions(kToken, &Counting);
  zebserve::Api api(&views, &sessions);
  for (const char* method : {"PATCH", "POST", "DELETE"}) {
    Request request;
    request.method = method;
    // Each method goes to a path that takes it on a writable board, so the 405 comes from the
    // read-only mode and not from a wrong route.
    request.path = std::string(method) == "PATCH" ? "/api/v1/users/1" : std::string(method) == "POST" ? "/api/v1/chat/2" : "/api/v1/chat";
    request.headers = {{"authorization", std::string("Bearer ") + kToken}, {"content-type", "application/json"}};
    request.body = std::string(method) == "PATCH" ? R"({"SecurityLevel": 1})" : R"({"text": "x"})";
    const Response response = api.Handle(request);
    EXPECT_EQ(response.status, 405) << method;
    EXPECT_EQ(response.Get("Allow"), "GET") << method;
  }
  CloseInitializedFiles();
}

}  // namespace
}  // namespace zeb::test
