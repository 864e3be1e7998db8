// zeb serve as a sysop runs it: the real program on a real board, asked
// through a real HTTP client (cpp-httplib's). Its first line, the token
// everywhere but on the page's own files, the browser session and what a
// write through it needs, the documents against zeb's own --json, the
// writes of zeb set and zeb chat under their locks, the events that follow
// the board, the refusals of a bad start, TLS, and no token in its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zebapi.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/event_stream.h"
#include "support/lock_holder.h"
#include "support/zeb_command.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string S(const fs::path& p) { return p.string(); }

// A file that does not exist yet reads as "", which lets FirstLine poll before the child has
// created its output file.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One zeb serve process, its standard output and error in files.
class ServeProcess {
 public:
  // The argument strings are put together before the fork, so the child only has to redirect its
  // three standard streams and start the program.
  ServeProcess(const std::string& program, const std::vector<std::string>& args, const std::string& io_prefix = "zeb-serve-io")
      : io_(io_prefix) {
    out_ = io_.path() / "out";
    err_ = io_.path() / "err";
    std::vector<std::string> argv{program, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // execv wants a null-ended array of pointers; they point into argv, which stays alive until
      // the program is replaced. If execv returns at all it has failed, and _exit(127) ends the
      // child without running the test program's own exit handlers.
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }
  // A test that stops at a failed ASSERT still leaves no server behind. The pid_ > 0 test matters
  // after a failed fork: kill with -1 would signal every process the user may signal.
  ~ServeProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would both try to kill and reap the same process.
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // The first line of standard output, once there is one; "" when the
  // program ended first or nothing came within a minute.
  std::string FirstLine() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      const std::string out = Slurp(out_);
      // Only a line that already has its newline counts, so a half-written address is never
      // returned.
      const std::size_t end = out.find('\n');
      if (end != std::string::npos) return out.substr(0, end);
      if (Ended()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  // Sends `signal` and waits: the exit code (128 + n for a signal it died of).
  int Stop(int signal = SIGTERM) {
    // Once the process has been reaped, its number may belong to another one, so no signal is sent
    // then.
    if (!ended_) ::kill(pid_, signal);
    return Wait();
  }
  // Waits for the program to end on its own (at most a minute, then kills it).
  int Wait() {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!Ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      // Marks the process as reaped, so that neither the destructor nor a later call waits for it
      // again.
      ended_ = true;
    }
    // A server that dies of SIGTERM gives 128 + 15 = 143, and one killed at the deadline 128 + 9 =
    // 137. A Stop() that returns 0 therefore shows that the program caught the signal and ended by
    // itself.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  std::string Out() const { return Slurp(out_); }
  std::string Err() const { return Slurp(err_); }

 private:
  // With WNOHANG waitpid returns 0 while the program runs and its pid once it has ended. That one
  // success also reaps it, so the result is kept in ended_ and status_: a second waitpid would
  // find no such child.
  bool Ended() {
    if (ended_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }

  TempDir io_;
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// "http://127.0.0.1:PORT/?token=T" taken apart.
struct Address {
  std::string host;
  // Port 0 and an empty host are what a line that could not be parsed leaves here.
  int port = 0;
  std::string token;
};

Address ParseAddress(const std::string& line) {
  Address a;
  const std::size_t scheme = line.find("://");
  // The search starts behind "://", or it would find the scheme's own colon.
  const std::size_t colon = line.find(':', scheme + 3);
  const std::size_t slash = line.find('/', colon);
  if (scheme == std::string::npos || colon == std::string::npos || slash == std::string::npos) return a;
  a.host = line.substr(scheme + 3, colon - scheme - 3);
  a.port = std::stoi(line.substr(colon + 1, slash - colon - 1));
  // A server started with --token-file prints no token; the field then stays empty.
  const std::size_t token = line.find("?token=");
  if (token != std::string::npos) a.token = line.substr(token + 7);
  return a;
}

// A board of three nodes with two users, made by zeb itself.
class ServedBoard {
 public:
  // The users get records 1 and 2 in this order. The tests rely on those numbers and on Alice's
  // level of 20.
  ServedBoard() : dir_("zeb-serve") {
    Check(RunZeb(kZeb, {"init", S(Root()), "--nodes", "3"}));
    Check(RunZeb(kZeb, {"adduser", Node(1), "Alice One", "--level", "20"}));
    Check(RunZeb(kZeb, {"adduser", Node(1), "Bob Two", "--alias", "Bobby"}));
  }
  fs::path Root() const { return dir_.path() / "board"; }
  std::string Node(int k) const { return S(Root() / ("node" + std::to_string(k))); }
  fs::path Mwork(const std::string& name) const { return Root() / "node1" / "MWORK" / name; }
  // Exit code 1 is accepted beside 0, as the document is still parsed then. Another code is
  // recorded as a failure, but the output is parsed all the same.
  Json ZebJson(const std::vector<std::string>& args) const {
    const RunResult r = RunZeb(kZeb, args);
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << Describe(r);
    return ParseOut(r);
  }

 private:
  // A fatal ASSERT returns from its function and so cannot stand in a constructor. Here it leaves
  // only Check, and the constructor goes on to its next command after a failure.
  static void Check(const RunResult& r) { ASSERT_EQ(r.exit_code, 0) << Describe(r); }
  TempDir dir_;
};

// A started server and a client for it.
class Served {
 public:
  Served(const ServedBoard& board, std::vector<std::string> options = {}, const std::string& program = kZeb) {
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number
    // comes from the line the server prints. It always serves node 2, which leaves nodes 1 and 3
    // to zeb and the test.
    std::vector<std::string> args{board.Node(2), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<ServeProcess>(program, args);
    line_ = process_->FirstLine();
    address_ = ParseAddress(line_);
    client_ = std::make_unique<httplib::Client>(address_.host, address_.port);
    // Longer than the minute for which a write may wait on a locked record, so that the server's
    // answer arrives before the client gives up.
    client_->set_read_timeout(std::chrono::seconds(120));
  }
  ServeProcess& process() { return *process_; }
  const std::string& line() const { return line_; }
  const Address& address() const { return address_; }
  httplib::Client& client() { return *client_; }
  // Built from the printed token, so it is of no use with --token-file; that test makes its own
  // header from the file.
  httplib::Headers Bearer() const { return {{"Authorization", "Bearer " + address_.token}}; }
  std::string Origin() const { return "http://" + address_.host + ":" + std::to_string(address_.port); }

  // A request with the token; the body (if any) as JSON.
  httplib::Result Get(const std::string& path) { return client_->Get(path.c_str(), Bearer()); }
  httplib::Result Patch(const std::string& path, const std::string& body) {
    return client_->Patch(path.c_str(), Bearer(), body, "application/json");
  }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return client_->Post(path.c_str(), Bearer(), body, "application/json");
  }

 private:
  // The client is declared after the process and so is destroyed first, before the server is
  // killed.
  std::unique_ptr<ServeProcess> process_;
  std::string line_;
  Address address_;
  std::unique_ptr<httplib::Client> client_;
};

// Gives null after recording the failure, both for a missing answer and for a body that is not
// strict JSON, so that the message shows the body itself.
Json Body(const httplib::Result& r) {
  EXPECT_TRUE(r) << "no response";
  if (!r) return nullptr;
  try {
    return ParseStrictJson(r->body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << r->body;
    return nullptr;
  }
}

// -1 equals no HTTP status, so a lost connection fails the comparison instead of dereferencing an
// empty result.
int Status(const httplib::Result& r) { return r ? r->status : -1; }

// GTEST_SKIP returns from the function it stands in, so this is a macro that has to be used
// directly in a test's body; a helper function would only skip itself.
#define REQUIRE_SERVE()                                                       \
  do {                                                                        \
    if (!kHaveZeb) GTEST_SKIP() << "the zeb command is not built";            \
  } while (0)

TEST(ServeHttp, PrintsTheAddressWithItsTokenAndServesOnlyThePageWithoutIt) {
  REQUIRE_SERVE();
  ServedBoard board;
  Served served(board);
  const Address& a = served.address();
  ASSERT_EQ(a.host, "127.0.0.1") << served.line() << served.process().Err();
  EXPECT_GT(a.port, 0);
  // Each hexadecimal digit carries 4 bits, so 32 of them make 128.
  EXPECT_GE(a.token.size(), 32u) << "at least 128 bits";
  EXPECT_EQ(a.token.find_first_not_of("0123456789abcdef"), std::string::npos) << a.token;

  // The page's own files need no token and carry the policy.
  for (const char* path : {"/", "/app.js", "/app.css"}) {
    const httplib::Result r = served.client().Get(path);
    ASSERT_EQ(Status(r), 200) << path;
    const std::string policy = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // This request carries no token, so it is the refusal itself that has to be labelled as JSON.
  EXPECT_EQ(served.client().Get("/api/v1/who")->get_header_value("Content-Type"), "application/json; charset=utf-8");

  // Near misses of the right header: a value of the same length, one that is a character short,
  // and the true token in places where it does not count, as a session cookie or as Basic
  // credentials.
  struct Case {
    const char* what;
    httplib::Headers headers;
  } refused[] = {
      {"no token", {}},
      {"another token", {{"Authorization", "Bearer " + std::string(a.token.size(), '0')}}},
      {"the token cut short", {{"Authorization", "Bearer " + a.token.substr(0, a.token.size() - 1)}}},
      {"the token as a cookie", {{"Cookie", "zeb_session=" + a.token}}},
      {"Basic authentication", {{"Authorization", "Basic " + a.token}}},
  };
  for (const Case& c : refused) {
    // The last path does not exist and still gets 401 instead of 404: the token is asked for
    // before the path is looked up.
    for (const char* path : {"/api/v1/who", "/api/v1/users/1", "/api/v1/events", "/api/v1/nothing"}) {
      const httplib::Result r = served.client().Get(path, c.headers);
      ASSERT_EQ(Status(r), 401) << c.what << " " << path;
      const Json error = Body(r);
      EXPECT_EQ(IntegerOf(error.at("exit")), 2) << c.what;
      EXPECT_FALSE(error.at("error").get<std::string>().empty());
    }
  }
  EXPECT_EQ(Status(served.client().Patch("/api/v1/users/1", "{\"SecurityLevel\": 1}", "application/json")), 401);
  // Asked of zeb itself through node 1, so the check does not depend on the server that refused
  // the write.
  EXPECT_EQ(IntegerOf(board.ZebJson({"user", board.Node(1), "1", "--json"}).at("SecurityLevel")), 20);

  EXPECT_EQ(Status(served.Get("/api/v1/who")), 200);
  EXPECT_EQ(served.process().Stop(SIGTERM), 0) << served.process().Err();
  // Read after Stop, when the server can add nothing more to its log.
  EXPECT_EQ(served.process().Err().find(a.token), std::string::npos) << "the token was logged";
}

TEST(ServeHttp, EndsCleanlyOnSigint) {
  REQUIRE_SERVE();
  ServedBoard board;
  Served served(board);
  ASSERT_EQ(Status(served.Get("/api/v1/who")), 200);
  // A program that merely died of SIGINT would give 130.
  EXPECT_EQ(served.process().Stop(SIGINT), 0) << served.process().Err();
}

// Every document is the one zeb prints with --json for the same question.
TEST(ServeHttp, DocumentsAreThoseOfZebsJson) {
  REQUIRE_SERVE();
  ServedBoard board;
  Served served(board);
  const std::string n2 = board.Node(2);
  // The paths cover each way to name a user: by record number, by a percent-encoded name, and by
  // an alias in another case than the "Bobby" it was made with.
  struct Case {
    std::string path;
    std::vector<std::string> zeb;
  } cases[] = {
      {"/api/v1/who", {"who", n2}},
      {"/api/v1/users", {"users", n2}},
      {"/api/v1/users/2", {"user", n2, "2"}},
      {"/api/v1/users/Bob%20Two", {"user", n2, "Bob Two"}},
      {"/api/v1/users/bobby", {"user", n2, "bobby"}},
      {"/api/v1/check", {"check", n2}},
      {"/api/v1/msgs?conference=1", {"msgs", n2, "1"}},
      {"/api/v1/waiting/1", {"waiting", n2, "1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.zeb;
    args.push_back("--json");
    const httplib::Result r = served.Get(c.path);
    ASSERT_EQ(Status(r), 200) << c.path << ": " << (r ? r->body : "");
    // Whole documents are compared, so an added, missing or differently typed field fails too.
    EXPECT_EQ(Body(r), board.ZebJson(args)) << c.path;
  }
  // The lock table changes with every program that opens a file (zeb's own
  // runs too), so only its shape is compared.
  const Json locks = Body(served.Get("/api/v1/locks"));
  ASSERT_TRUE(locks.contains("locks"));
  for (const Json& lock : ArrayOf(locks.at("locks"))) EXPECT_TRUE(lock.contains("holders")) << lock;

  // A search keeps the users whose name or alias holds the text, any case.
  const Json found = Body(served.Get("/api/v1/users?q=BOB"));
  // Bob's name and his alias both hold the text, yet he is listed once.
  ASSERT_EQ(ArrayOf(found.at("users")).size(), 1u) << found;
  EXPECT_EQ(found["users"][0], board.ZebJson({"user", n2, "2", "--json"}));
  EXPECT_TRUE(ArrayOf(Body(served.Get("/api/v1/users?q=nobody")).at("users")).empty());

  // zeb's refusals, with its line and exit code, and the status that fits.
  struct Refusal {
    std::string path;
    int status;
    int exit;
    std::vector<std::string> zeb;
  } refusals[] = {
      {"/api/v1/users/9", 404, 4, {"user", n2, "9"}},
      {"/api/v1/users/Nobody", 404, 4, {"user", n2, "Nobody"}},
      {"/api/v1/waiting/9", 404, 4, {"waiting", n2, "9"}},
      {"/api/v1/msgs?conference=12abc", 400, 5, {"msgs", n2, "12abc"}},
      {"/api/v1/msgs?conference=5", 404, 4, {"msgs", n2, "5"}},
  };
  for (const Refusal& c : refusals) {
    const httplib::Result r = served.Get(c.path);
    EXPECT_EQ(Status(r), c.status) << c.path;
    const Json error = Body(r);
    EXPECT_EQ(IntegerOf(error.at("exit")), c.exit) << c.path;
    std::vector<std::string> args = c.zeb;
    args.push_back("--json");
    const RunResult zeb = RunZeb(kZeb, args);
    EXPECT_EQ(zeb.exit_code, c.exit);
    // zeb puts its name and the command before the message and a newline behind it. The API sends
    // the bare message, so both are added back before the lines are compared.
    const std::string prefix = "zeb " + c.zeb[0] + ": ";
    EXPECT_EQ(prefix + error.at("error").get<std::string>() + "\n", zeb.err) << c.path;
  }
  EXPECT_EQ(Status(served.Get("/api/v1/msgs")), 400) << "no conference";
  EXPECT_EQ(Status(served.Get("/api/v1/nothing")), 404);
  // A known path with one more segment is an unknown path, while a known path with the wrong
  // method gives 405.
  EXPECT_EQ(Status(served.Get("/api/v1/who/extra")), 404);
  EXPECT_EQ(Status(served.Post("/api/v1/who", "{}")), 405);
}

TEST(ServeHttp, PatchSetsEveryFieldInOneWriteAndRefusesAsZebSetDoes) {
  REQUIRE_SERVE();
  ServedBoard board;
  Served served(board);
  const Json before = board.ZebJson({"user", board.Node(1), "1", "--json"});

  // One request mixes what a field may come as: a number, a boolean, the word "on" and a number in
  // quotes. Field names match in any case, and Network3 sets one flag, seen afterwards as the 3 in
  // NetworkFlags.
  const httplib::Result r =
      served.Patch("/api/v1/users/1", R"({"SecurityLevel": 200, "lockedout": true, "Network3": "on", "NumberOfCalls": "7"})");
  ASSERT_EQ(Status(r), 200) << (r ? r->body : "");
  const Json after = board.ZebJson({"user", board.Node(1), "1", "--json"});
  EXPECT_EQ(Body(r), after) << "the answer is the user as written";
  EXPECT_EQ(IntegerOf(after.at("SecurityLevel")), 200);
  EXPECT_TRUE(after.at("LockedOut").get<bool>());
  EXPECT_EQ(after.at("NetworkFlags"), Json::array({3}));
  EXPECT_EQ(IntegerOf(after.at("NumberOfCalls")), 7);
  // The four fields that were set are put back to their old values in a copy; what is left must
  // equal the user from before, which shows that nothing else moved.
  Json unchanged = after;
  for (const char* key : {"SecurityLevel", "LockedOut", "NetworkFlags", "NumberOfCalls"}) unchanged[key] = before[key];
  EXPECT_EQ(unchanged, before) << "no other field changed";

  // Taken after the successful write, so every refusal below is measured against the board as that
  // write left it.
  const std::map<std::string, Bytes> files = Snapshot(board.Root());
  // The message is matched only in part. Two cases carry more than one field: the same name in two
  // spellings counts as given twice, and a good field before an unknown one must not be written by
  // itself.
  struct Case {
    std::string body;
    std::string content_type;
    int status;
    std::string said;  // in the error line, from zeb set's own words where it has them
  } refused[] = {
      {R"({"Password": "secret"})", "application/json", 400, "zeb set does not set passwords"},
      {R"({"SecurityLevel": 99999})", "application/json", 400, "is not a value for SecurityLevel"},
      {R"({"SecurityLevel": 1.5})", "application/json", 400, "neither a number"},
      {R"({"SecurityLevel": "12abc"})", "application/json", 400, "is not a value for SecurityLevel"},
      {R"({"LockedOut": "maybe"})", "application/json", 400, "is not a flag value for LockedOut"},
      {R"({"Name": 1})", "application/json", 400, "Name is a text field"},
      {R"({"NetworkFlags": 1})", "application/json", 400, "Network1 to Network16"},
      {R"({"Nothing": 1})", "application/json", 400, "has no field 'Nothing'"},
      {R"({"SecurityLevel": 1, "securitylevel": 2})", "application/json", 400, "given twice"},
      // A bad field after a good one: nothing is written.
      {R"({"SecurityLevel": 5, "Nothing": 1})", "application/json", 400, "has no field 'Nothing'"},
      {R"({})", "application/json", 400, "JSON object"},
      {R"([1])", "application/json", 400, "JSON object"},
      {R"(not json)", "application/json", 400, "JSON object"},
      {R"({"SecurityLevel": 1})", "text/plain", 415, "Content-Type: application/json"},
      {R"(SecurityLevel=1)", "application/x-www-form-urlencoded", 415, "Content-Type: application/json"},
  };
  for (const Case& c : refused) {
    // Goes through the client directly, since Served::Patch always sends application/json and two
    // cases need another type.
    const httplib::Result answer = served.client().Patch("/api/v1/users/1", served.Bearer(), c.body, c.content_type.c_str());
    EXPECT_EQ(Status(answer), c.status) << c.body;
    const Json error = Body(answer);
    EXPECT_NE(error.at("error").get<std::string>().find(c.said), std::string::npos) << c.body << ": " << error;
  }
  EXPECT_EQ(Status(served.Patch("/api/v1/users/9", R"({"SecurityLevel": 1})")), 404);
  EXPECT_EQ(Snapshot(board.Root()), files) << "a refused write changes no file";

  // The same refusal as zeb set's, word for word.
  const RunResult zeb = RunZeb(kZeb, {"set", board.Node(1), "1", "SecurityLevel", "99999"});
  const Json error = Body(served.Patch("/api/v1/users/1", R"({"SecurityLevel": 99999})"));
  EXPECT_EQ("zeb set: " + error.at("error").get<std::string>() + "\n", zeb.err);
  EXPECT_EQ(IntegerOf(error.at("exit")), zeb.exit_code);
}

TEST(ServeHttp, ReadOnlyRefusesEveryWriteAndCreatesNothing) {
  REQUIRE_SERVE();
  ServedBoard board;
  // Removed before the snapshot and before the start, so a server that creates the missing file
  // shows up as a difference at the end.
  fs::remove(board.Mwork("USERS.SPF"));
  const std::map<std::string, Bytes> files = Snapshot(board.Root());
  Served served(board, {"--read-only"});
  ASSERT_EQ(Status(served.Get("/api/v1/users")), 200) << served.process().Err();
  const httplib::Result patch = served.Patch("/api/v1/users/1", R"({"SecurityLevel": 1})");
  EXPECT_EQ(Status(patch), 405);
  EXPECT_EQ(patch->get_header_value("Allow"), "GET");
  EXPECT_EQ(Status(served.Post("/api/v1/chat/3", R"({"text": "hi"})")), 405);
  EXPECT_EQ(Status(served.client().Delete("/api/v1/chat", served.Bearer())), 405);
  EXPECT_FALSE(Body(served.Get("/api/v1/session")).at("readOnly").is_null());
  EXPECT_TRUE(Body(served.Get("/api/v1/session")).at("readOnly").get<bool>());
  // The server is stopped before the files are compared, so that its shutdown is covered as well.
  EXPECT_EQ(served.process().Stop(), 0);
  EXPECT_EQ(Snapshot(board.Root()), files) << "nothing created or changed, not even a missing shared file";
}

TEST(ServeHttp, APatchThroughAStaleIndexEntryIsAConflict) {
  REQUIRE_SERVE();
  ServedBoard board;
  // User 2's record renamed behind the index's back, as a DOS editor might.
  Bytes users = ReadFile(board.Mwork("USERS.DAT"));
  // Records have a fixed size, so user 2's starts sizeof(USERSDATA) bytes into the file, with the
  // name at its front. The old bytes are zeroed first so that nothing of the former name follows
  // the new one.
  const std::string other = "Carl Three";
  std::fill(users.begin() + sizeof(USERSDATA), users.begin() + sizeof(USERSDATA) + 61, 0);
  std::copy(other.begin(), other.end(), users.begin() + sizeof(USERSDATA));
  WriteFile(board.Mwork("USERS.DAT"), users);
  Served served(board);
  const httplib::Result r = served.Patch("/api/v1/users/Bob%20Two", R"({"SecurityLevel": 1})");
  // The index still leads from "Bob Two" to record 2, which now holds another name. That is 409
  // and not 404, although zeb's exit code is 4 for both.
  EXPECT_EQ(Status(r), 409);
  const Json error = Body(r);
  EXPECT_EQ(IntegerOf(error.at("exit")), 4);
  EXPECT_NE(error.at("error").get<std::string>().find("the index is stale"), std::string::npos) << error;
  EXPECT_EQ(Status(served.Get("/api/v1/users/Bob%20Two")), 409);
  EXPECT_EQ(ReadFile(board.Mwork("USERS.DAT")), users);
}

// Another node holds user 1's record: the write waits zeb's minute of
// retries (a millisecond each in this build) and gives up, changing nothing.
TEST(ServeHttp, APatchOfARecordThatStaysLockedGivesUpWithLocked) {
  REQUIRE_SERVE();
  if (kFastZeb.empty()) GTEST_SKIP() << "the fast-retry build of zeb is not built";
  ServedBoard board;
  Served served(board, {}, kFastZeb);
  ASSERT_EQ(Status(served.Get("/api/v1/who")), 200) << served.process().Err();
  // Offset 0 and the length of one record: the lock covers user 1 and nobody else.
  LockHolder other(S(board.Mwork("USERS.DAT")), 0, sizeof(USERSDATA));
  ASSERT_TRUE(other.Holding());
  const httplib::Result r = served.Patch("/api/v1/users/1", R"({"SecurityLevel": 1})");
  EXPECT_EQ(Status(r), 423);
  // 423 is a passing state, so the answer also has to say when to try again.
  EXPECT_FALSE(r->get_header_value("Retry-After").empty());
  const Json error = Body(r);
  EXPECT_EQ(IntegerOf(error.at("exit")), 7);
  EXPECT_NE(error.at("error").get<std::string>().find("stays locked by another program"), std::string::npos) << error;
  EXPECT_EQ(other.Finish(), 0);
  EXPECT_EQ(IntegerOf(board.ZebJson({"user", board.Node(1), "1", "--json"}).at("SecurityLevel")), 20);
  // The same request succeeds once the lock is gone, so the failed attempt has left no lock of its
  // own behind.
  EXPECT_EQ(Status(served.Patch("/api/v1/users/1", R"({"SecurityLevel": 1})")), 200) << "free again";
}

// The browser's way in: the address with the token gives a session cookie
// and leads to the page without the token; a write through the cookie also
// needs the page's CSRF header and its own origin.
TEST(ServeHttp, ABrowserSessionWritesOnlyWithItsCsrfHeaderFromItsOwnOrigin) {
  REQUIRE_SERVE();
  ServedBoard board;
  Served served(board);
  // A well-formed but wrong token: the answer is a page for a person to read, and no cookie comes
  // with it.
  const httplib::Result wrong = served.client().Get("/?token=" + std::string(64, 'a'));
  EXPECT_EQ(Status(wrong), 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  EXPECT_NE(wrong->body.find("Not signed in"), std::string::npos);

  const httplib::Result login = served.client().Get("/?token=" + served.address().token);
  ASSERT_EQ(Status(login), 303);
  // The redirect leads to an address without the token, and no-referrer keeps the address with the
  // token from being passed on.
  EXPECT_EQ(login->get_header_value("Location"), "/");
  EXPECT_EQ(login->get_header_value("Referrer-Policy"), "no-referrer");
  const std::string cookie_line = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie_line.find("HttpOnly"), std::string::npos) << cookie_line;
  EXPECT_NE(cookie_line.find("SameSite=Strict"), std::string::npos) << cookie_line;
  EXPECT_EQ(cookie_line.find(served.address().token), std::string::npos) << "the cookie is not the token";
  const std::string cookie = cookie_line.substr(0, cookie_line.find(';'));

  const httplib::Headers with_cookie{{"Cookie", cookie}};
  const Json session = Body(served.client().Get("/api/v1/session", with_cookie));
  const std::string csrf = session.at("csrf").get<std::string>();
  EXPECT_GE(csrf.size(), 32u);
  EXPECT_EQ(IntegerOf(session.at("node")), 2) << "node 2's NODE.DAT";
  // A session's CSRF value exists only for requests that come with its cookie.
  EXPECT_TRUE(Body(served.Get("/api/v1/session")).at("csrf").is_null()) << "a bearer has no session";
  EXPECT_EQ(Status(served.client().Get("/api/v1/who", with_cookie)), 200);

  const std::string own = served.Origin();
  // Each refused case changes or leaves out one part of what the last case sends. An unknown
  // session is 401, as nobody is signed in; a known session that lacks its proof is 403.
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  } writes[] = {
      {"no CSRF header, own origin", {{"Cookie", cookie}, {"Origin", own}}, 403},
      {"another CSRF value", {{"Cookie", cookie}, {"Origin", own}, {"X-Zeb-CSRF", std::string(csrf.size(), '0')}}, 403},
      {"a cross-site origin", {{"Cookie", cookie}, {"Origin", "http://evil.example"}, {"X-Zeb-CSRF", csrf}}, 403},
      {"the same host on another port", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}, {"X-Zeb-CSRF", csrf}}, 403},
      {"no origin", {{"Cookie", cookie}, {"X-Zeb-CSRF", csrf}}, 403},
      {"another session's cookie", {{"Cookie", "zeb_session=" + std::string(64, 'b')}, {"Origin", own}, {"X-Zeb-CSRF", csrf}}, 401},
      {"the page itself", {{"Cookie", cookie}, {"Origin", own}, {"X-Zeb-CSRF", csrf}}, 200},
  };
  // Every attempt asks for one more than the present level, so a write that slipped through would
  // show. The level stays 20 through the six refusals and is 21 after the last case.
  int level = 20;
  for (const Case& c : writes) {
    const httplib::Result r = served.client().Patch("/api/v1/users/1", c.headers,
                                                    "{\"SecurityLevel\": " + std::to_string(level + 1) + "}",
                                                    "application/json");
    EXPECT_EQ(Status(r), c.status) << c.what;
    if (c.status == 200) ++level;
    EXPECT_EQ(IntegerOf(board.ZebJson({"user", board.Node(1), "1", "--json"}).at("SecurityLevel")), level) << c.what;
  }
  EXPECT_EQ(served.process().Stop(), 0);
  const std::string log = served.process().Err();
  EXPECT_EQ(log.find(served.address().token), std::string::npos) << log;
  // Shows that the sign-in request is in the log with its token masked; the checks around it would
  // also pass on an empty log.
  EXPECT_NE(log.find("?token=(hidden)"), std::string::npos) << log;
  EXPECT_EQ(log.find(csrf), std::string::npos) << log;
}

// The server's event stream, event by event.
class Events {
 public:
  explicit Events(Served& served)
      : stream_(served.address().host, served.address().port, served.Bearer(), std::chrono::seconds(120)) {}

  // The data of the next event named `name` that `match` accepts (events
  // before it are passed over); null when none came within a minute.
  Json Next(const std::string& name, const std::function<bool(const Json&)>& match = nullptr) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (std::string event; stream_.Next(deadline, &event);) {
      // The newline in the searched text makes the name match as a whole, so "who" does not accept
      // a longer name that starts with it.
      const std::size_t named = event.find("event: " + name + "\n");
      const std::size_t data = event.find("data: ");
      if (named == std::string::npos || data == std::string::npos) continue;
      // 6 is the length of "data: ". All that follows is parsed as one document, so the data has
      // to be the last field of the event.
      const Json doc = ParseStrictJson(event.substr(data + 6));
      if (!match || match(doc)) return doc;
    }
    return nullptr;
  }

 private:
  EventStream stream_;
};

// This test's own program on the board, as a node is: its WHOSON.DAT records.
class NodeSide {
 public:
  explicit NodeSide(const ServedBoard& board) {
    char message[256];
    EXPECT_EQ(ZebOpenNode(board.Node(3).c_str(), message, sizeof message), kZebNodeOpened) << message;
    whoson_.Open();
  }
  // The record is read again under its lock and only then changed, so that whatever another
  // program wrote to it in the meantime is kept. The server has its own view of the same file.
  void Name(int node, const std::string& name) {
    ASSERT_TRUE(whoson_.Whoson_Dat.LockRecord(node));
    ASSERT_TRUE(whoson_.Read(node));
    whoson_.Name(name.c_str());
    ASSERT_TRUE(whoson_.Write(node));
    whoson_.Whoson_Dat.UnlockRecord(node);
  }
  // Empties the node's ring: each getch takes a character out, and a negative result means that
  // none is left.
  std::string Take(int node) {
    std::string taken;
    for (int16_t c; (c = whoson_.getch(static_cast<int16_t>(node))) >= 0;) taken += static_cast<char>(c);
    return taken;
  }
  // puts returns how many characters went in, so a ring that had room for only a part fails here.
  void Type(int to, const std::string& text) { ASSERT_EQ(whoson_.puts(static_cast<int16_t>(to), text.c_str()), static_cast<int16_t>(text.size())); }
  WHOSON_DAT& whoson() { return whoson_; }

 private:
  WHOSON_DAT whoson_;
};

TEST(ServeHttp, EventsFollowWhosonUsersAndTheChat) {
  REQUIRE_SERVE();
  ServedBoard board;
  Served served(board);
  Events events(served);
  const Json first = events.Next("who");
  ASSERT_FALSE(first.is_null()) << "a stream starts with the who view";
  // Compared before the test touches node 3, while the board still stands as it did when the
  // stream began.
  EXPECT_EQ(first, board.ZebJson({"who", board.Node(1), "--json"}));
  EXPECT_FALSE(events.Next("locks").is_null()) << "and the locks view";

  NodeSide node(board);
  node.Name(3, "Carol <b>Caller</b>");
  // The nodes array counts from 0, so index 2 is node 3. The markup in the name has to arrive as
  // plain characters, neither escaped nor removed.
  const Json who = events.Next("who", [](const Json& d) { return d["nodes"][2]["Name"] == "Carol <b>Caller</b>"; });
  EXPECT_FALSE(who.is_null()) << "a caller on node 3 shows without asking";

  // Two writes in a row, within one tick of the file system's clock: the
  // second shows too.
  for (int i = 0; i < 20; ++i) {
    node.Name(3, "first " + std::to_string(i));
    node.Name(3, "second " + std::to_string(i));
    const std::string wanted = "second " + std::to_string(i);
    ASSERT_FALSE(events.Next("who", [&](const Json& d) { return d["nodes"][2]["Name"] == wanted; }).is_null()) << i;
  }

  // A node holding a user's record shows in the lock view, and its letting go.
  {
    // One record's length in, for one record's length: user 2's record, which is the lock the
    // predicate below looks for.
    LockHolder other(S(board.Mwork("USERS.DAT")), sizeof(USERSDATA), sizeof(USERSDATA));
    ASSERT_TRUE(other.Holding());
    const auto holds_user_2 = [](const Json& d) {
      for (const Json& lock : d["locks"]) {
        if (lock["covers"] == "records" && lock["first"] == 2 && lock["file"] == "node1/MWORK/USERS.DAT") return true;
      }
      return false;
    };
    EXPECT_FALSE(events.Next("locks", holds_user_2).is_null());
    ASSERT_TRUE(other.LetGo());
    // Waits for the first lock view without that entry, whatever other locks it lists.
    EXPECT_FALSE(events.Next("locks", [&](const Json& d) { return !holds_user_2(d); }).is_null());
    EXPECT_EQ(other.Finish(), 0);
  }

  ASSERT_EQ(Status(served.Patch("/api/v1/users/2", R"({"SecurityLevel": 30})")), 200);
  const Json users = events.Next("users");
  ASSERT_FALSE(users.is_null());
  // The record count is still 2, since a user was changed and none added.
  EXPECT_EQ(IntegerOf(users.at("RecordCount")), 2);

  // The sysop's line goes into node 3's ring as zeb chat sends it, and node
  // 2 (the server's node) is marked as chatting with node 3.
  const httplib::Result sent = served.Post("/api/v1/chat/3", R"({"text": "Hello Carol, ça va?"})");
  ASSERT_EQ(Status(sent), 200) << (sent ? sent->body : "");
  // 19 characters and the carriage return make 20: the ç counts once, although it takes two bytes
  // in the request's UTF-8.
  EXPECT_EQ(IntegerOf(Body(sent).at("Sent")), 20);
  // 0x87 is ç in the DOS code page 437. The literal is split because the "a" after it is a
  // hexadecimal digit and would be read as part of the escape.
  EXPECT_EQ(node.Take(3), "Hello Carol, \x87" "a va?\r");
  const Json own = events.Next("chat");
  // The server's own line comes back as an event too, in UTF-8 again and with a newline for the
  // carriage return. Node names the partner and From the sender.
  EXPECT_EQ(own, Json({{"Node", 3}, {"From", 2}, {"Text", "Hello Carol, ça va?\n"}, {"Earlier", false}}));
  const Json marked = board.ZebJson({"who", board.Node(1), "--json"});
  EXPECT_EQ(IntegerOf(marked["nodes"][1]["NodeChattingWith"]), 3);
  EXPECT_EQ(IntegerOf(marked["nodes"][1]["ChatStatus"]), 1);
  EXPECT_EQ(IntegerOf(Body(served.Get("/api/v1/session")).at("chatWith")), 3);

  // Node 3 answers into node 2's ring: the server takes it and passes it on.
  node.Type(2, "fine\x01\r");
  const Json reply = events.Next("chat", [](const Json& d) { return d["From"] == 3; });
  EXPECT_EQ(reply, Json({{"Node", 3}, {"From", 3}, {"Text", "fine\n"}, {"Earlier", false}}));
  EXPECT_EQ(node.Take(2), "") << "taken from the ring";

  // A line the ring has no room for is not sent in part.
  node.Type(3, std::string(1000, 'x'));
  const httplib::Result full = served.Post("/api/v1/chat/3", "{\"text\": \"" + std::string(60, 'y') + "\"}");
  EXPECT_EQ(Status(full), 409);
  EXPECT_EQ(node.Take(3), std::string(1000, 'x'));
  // An empty line, a tab, characters outside the DOS character set and a missing text field are
  // each refused before anything reaches the ring, as the last Take(3) confirms.
  for (const char* bad : {R"({"text": ""})", R"({"text": "tab\there"})", R"({"text": "\u263a\u2603"})", R"({"words": "x"})"}) {
    EXPECT_EQ(Status(served.Post("/api/v1/chat/3", bad)), 400) << bad;
  }
  EXPECT_EQ(Status(served.Post("/api/v1/chat/2", R"({"text": "me"})")), 400) << "the server's own node";
  EXPECT_EQ(Status(served.Post("/api/v1/chat/7", R"({"text": "nobody"})")), 404);
  EXPECT_EQ(node.Take(3), "");

  // Ending the chat resets both fields that the first line sent had set in node 2's record.
  ASSERT_EQ(Status(served.client().Delete("/api/v1/chat", served.Bearer())), 200);
  const Json ended = board.ZebJson({"who", board.Node(1), "--json"});
  EXPECT_EQ(IntegerOf(ended["nodes"][1]["NodeChattingWith"]), 0) << "the chat's mark is taken back";
  EXPECT_EQ(IntegerOf(ended["nodes"][1]["ChatStatus"]), 0);
}

// A long line goes as zeb chat's keyboard sends it: 70 characters, then a
// carriage return, and so on.
TEST(ServeHttp, ALongChatLineIsCutAsZebChatCutsIt) {
  REQUIRE_SERVE();
  ServedBoard board;
  Served served(board);
  const std::string text(150, 'a');
  // The doubled backslash puts the JSON escape \n into the body, so the server sees a line of 150
  // letters and a second line.
  ASSERT_EQ(Status(served.Post("/api/v1/chat/1", "{\"text\": \"" + text + "\\nsecond\"}")), 200);
  NodeSide node(board);
  // 150 letters are cut into 70, 70 and 10, each piece closed by a carriage return; the newline in
  // the text becomes one as well.
  EXPECT_EQ(node.Take(1), std::string(70, 'a') + "\r" + std::string(70, 'a') + "\r" + std::string(10, 'a') + "\rsecond\r");
  EXPECT_EQ(served.process().Stop(), 0);
  EXPECT_EQ(IntegerOf(board.ZebJson({"who", board.Node(1), "--json"})["nodes"][1]["NodeChattingWith"]), 0)
      << "the mark goes when the server ends";
}

// A self-signed certificate and its key, PEM files in `dir`.
void MakeCertificate(const fs::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The start lies a minute in the past so that the certificate is already valid when it is first
  // used; it ends after an hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer is the subject itself, which is what makes it self-signed. Signing comes last,
  // because the signature covers all the fields set before it.
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* c = std::fopen(S(dir / "cert.pem").c_str(), "w");
  FILE* k = std::fopen(S(dir / "key.pem").c_str(), "w");
  ASSERT_TRUE(c != nullptr && k != nullptr);
  PEM_write_X509(c, cert);
  // Without a cipher the key is written unencrypted, so the server needs no passphrase to load it.
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(c);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(ServeHttp, ServesOverTlsWithACertificateAlsoBeyondLoopback) {
  REQUIRE_SERVE();
  ServedBoard board;
  TempDir keys("zeb-serve-tls");
  MakeCertificate(keys.path());
  ServeProcess process(kZeb, {board.Node(2), "--listen", "0.0.0.0:0", "--cert", S(keys.path() / "cert.pem"),
                              "--key", S(keys.path() / "key.pem")});
  const std::string line = process.FirstLine();
  ASSERT_EQ(line.compare(0, 8, "https://"), 0) << line << process.Err();
  const Address a = ParseAddress(line);
  httplib::SSLClient client("127.0.0.1", a.port);
  // No authority vouches for a self-signed certificate, so the client would otherwise break off
  // the handshake.
  client.enable_server_certificate_verification(false);
  const httplib::Result who = client.Get("/api/v1/who", {{"Authorization", "Bearer " + a.token}});
  ASSERT_EQ(Status(who), 200);
  EXPECT_EQ(Body(who), board.ZebJson({"who", board.Node(2), "--json"}));
  const httplib::Result login = client.Get(("/?token=" + a.token).c_str());
  EXPECT_NE(login->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
  httplib::Client plain("127.0.0.1", a.port);
  // Passes for any answer but 200, and also when there is none, which Status turns into -1.
  EXPECT_NE(Status(plain.Get("/api/v1/who", {{"Authorization", "Bearer " + a.token}})), 200) << "no plain HTTP";
  EXPECT_EQ(process.Stop(), 0);
}

TEST(ServeHttp, ATokenFileIsMadeForItsOwnerAndKeptAcrossStarts) {
  REQUIRE_SERVE();
  ServedBoard board;
  TempDir dir("zeb-serve-token");
  const fs::path file = dir.path() / "token";
  std::string token;
  {
    // The inner block ends the first server before the second one starts; only the file carries
    // the token from one to the other.
    Served served(board, {"--token-file", S(file)});
    EXPECT_EQ(served.line().find("token="), std::string::npos) << "the token is not printed: " << served.line();
    struct stat st {};
    ASSERT_EQ(::stat(S(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Takes the 64 digits and leaves out whatever follows them in the file, such as a line end,
    // which would not belong in a header.
    token = Slurp(file).substr(0, 64);
    EXPECT_EQ(Status(served.client().Get("/api/v1/who", {{"Authorization", "Bearer " + token}})), 200);
    EXPECT_EQ(served.process().Stop(), 0);
    EXPECT_EQ(served.process().Err().find(token), std::string::npos);
  }
  // This time the file exists already. The token read during the first run must still be accepted,
  // so the server has used it and not made a new one.
  Served again(board, {"--token-file", S(file)});
  EXPECT_EQ(Status(again.client().Get("/api/v1/who", {{"Authorization", "Bearer " + token}})), 200) << again.process().Err();
}

TEST(ServeHttp, ABadStartSaysWhyInOneLineAndWritesNothing) {
  REQUIRE_SERVE();
  ServedBoard board;
  fs::remove(board.Mwork("USERS.SPF"));  // a file that opening the board to write would create
  TempDir dir("zeb-serve-bad");
  const fs::path open_token = dir.path() / "open";
  // 40 characters are long enough, so the group's read permission set next is the one thing wrong
  // with this file.
  std::ofstream(open_token) << std::string(40, 'a') << "\n";
  fs::permissions(open_token, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path short_token = dir.path() / "short";
  char message[256];
  // The other way round: the file is created private, so only its length can be the reason for the
  // refusal.
  ASSERT_EQ(ZebCreatePrivateFile(S(short_token).c_str(), "abc\n", message, sizeof message), kZebPrivateDone);
  // A port that is taken.
  httplib::Server taken;
  // The port stays bound as long as this object lives, which is to the end of the test.
  const int port = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const std::string busy = "127.0.0.1:" + std::to_string(port);

  const std::string n2 = board.Node(2);
  // Each case has one reason to be refused; 99999, for instance, is above 65535, the highest port
  // there is.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string said;
  } cases[] = {
      {{S(board.Root())}, 3, "is a board's directory, not a node's"},
      {{S(dir.path())}, 3, "is not a node directory"},
      {{n2, "--listen", "127.0.0.1"}, 2, "--listen takes ADDRESS:PORT"},
      {{n2, "--listen", "127.0.0.1:99999"}, 2, "--listen takes ADDRESS:PORT"},
      {{n2, "--listen", "0.0.0.0:8420"}, 2, "served only over TLS"},
      {{n2, "--cert", "c.pem"}, 2, "both --cert and --key"},
      {{n2, "--node", "abc"}, 5, "--node must be a node number"},
      {{n2, "--token-file", S(open_token)}, 7, "chmod 600"},
      {{n2, "--token-file", S(short_token)}, 5, "needs at least"},
      {{n2, "--listen", busy}, 7, "cannot listen on " + busy},
      {{n2, "--bogus"}, 2, "unknown option"},
  };
  const std::map<std::string, Bytes> files = Snapshot(board.Root());
  for (const Case& c : cases) {
    ServeProcess process(kZeb, c.args);
    // Wait sends no signal at first: the program has to end by itself. One that started to serve
    // after all would be killed after a minute and give 137.
    EXPECT_EQ(process.Wait(), c.code) << c.args.back() << "\n" << process.Err();
    EXPECT_EQ(process.Out(), "") << c.args.back();
    const std::string err = process.Err();
    // One newline in the whole text means one line, complete with its end; the next check makes
    // sure that it starts with the command's name.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.compare(0, 11, "zeb serve: "), 0) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
  }
  // Compared once, after all the cases, with the snapshot from before the first: the missing
  // USERS.SPF must not have come back.
  EXPECT_EQ(Snapshot(board.Root()), files) << "no file made or changed";
}

}  // namespace
}  // namespace zeb::test
