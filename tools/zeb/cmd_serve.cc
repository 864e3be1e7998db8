// zeb serve NODE-DIR [--listen ADDR:PORT] [--token-file FILE] [--read-only]
//           [--cert FILE --key FILE] [--node N] [--force]:
// the board in a browser and a JSON API (serve/api.h), until SIGINT or
// SIGTERM.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "args.h"
#include "values.h"
#include "board.h"
#include "errors.h"
#include "failure.h"
#include "output.h"
#include "serve/api.h"
#include "serve/board_views.h"
#include "serve/events.h"
#include "serve/server.h"
#include "serve/sessions.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace {

constexpr char kUsageLine[] =
    "zeb serve NODE-DIR [--listen ADDR:PORT] [--token-file FILE] [--read-only] [--cert FILE --key FILE] [--node N] "
    "[--force]";
constexpr char kHelp[] =
    "Usage: zeb serve NODE-DIR [--listen ADDR:PORT] [--token-file FILE] [--read-only]\n"
    "                 [--cert FILE --key FILE] [--node N] [--force]\n"
    "\n"
    "Serves the board of NODE-DIR in a browser: a live page of its nodes and\n"
    "callers, its locks, its users (search, and a form for the fields zeb set\n"
    "changes), zeb check's findings and a chat with a node; and a JSON API,\n"
    "/api/v1/..., whose documents are zeb's --json ones. Prints the address to\n"
    "open, with the access token in it, as its first line, then serves until\n"
    "SIGINT or SIGTERM. Every request but the page's own files needs the token.\n"
    "\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:8420; port 0 lets\n"
    "                      the system pick one); an address other than loopback\n"
    "                      only with --cert and --key\n"
    "  --token-file FILE   the access token: the first line of FILE, which only\n"
    "                      its owner may read (mode 600); a FILE that does not\n"
    "                      exist is made so, with a new random token. Without\n"
    "                      it a new token is made at every start\n"
    "  --read-only         refuse every write (the board is opened for reading)\n"
    "  --cert FILE         TLS: the server's certificate (PEM)\n"
    "  --key FILE          TLS: its private key (PEM)\n"
    "  --node N            this server's node in chats (1 to 32767); by default\n"
    "                      the NodeNumber of NODE-DIR's NODE.DAT\n"
    "  --force             serve a board whose node 1 lies outside it for\n"
    "                      writing too (a copied board still names the\n"
    "                      original's node 1, whose files would change)\n"
    "\n"
    "Exit codes: 0 ended by SIGINT or SIGTERM, 2 bad command line (or no HTTP\n"
    "server in this build), 3 not a board, 5 a bad token in FILE, 7 the address\n"
    "cannot be listened on, FILE may be read by others or cannot be read, or a\n"
    "file of the board cannot be used.\n";

constexpr int kDefaultPort = 8420;
constexpr std::size_t kTokenBytes = 32;  // 256 bits

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

// "HOST:PORT", "[V6]:PORT"; false for anything else.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    *host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    *host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  int64_t value = 0;
  if (host->empty() || !zebcli::ParseInteger(port_text, 0, 65535, &value) || port_text[0] == '+' ||
      port_text[0] == '-') {
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}

std::string Address(bool tls, const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "https" : "http") + "://" + shown + ":" + std::to_string(port) + "/";
}

// A file that can be neither opened nor created while serving (a directory
// gone, permissions changed): the request that met it fails with this line
// and the server goes on, where zeb's own routine ends the run. The library
// calls the routine as the last step of the open, with the object closed,
// so the failure may leave it there.
void ServeErrorRoutine(const char* format, ...) {
  const int reason = errno;
  std::va_list args;
  va_start(args, format);
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string message = buffer;
  const std::string waited = zebcli::TakeWaitFailure();
  if (!waited.empty()) {
    throw zebcli::Failure(zebcli::kIoFailure, message + ": " + waited, zebcli::FailureCause::kWaited);
  }
  if (reason != 0) message += std::string(": ") + std::strerror(reason);
  throw zebcli::Failure(zebcli::kIoFailure, message);
}

}  // namespace

namespace zebcli {

int RunServe(int argc, char** argv) {
  ParsedArgs args;
  if (int rc = ParseArgs(argc, argv,
                         {kUsageLine,
                          kHelp,
                          {{"listen", true},
                           {"token-file", true},
                           {"read-only", false},
                           {"cert", true},
                           {"key", true},
                           {"node", true},
                           {"force", false}},
                          1,
                          1},
                         &args);
      rc != kGoOn) {
    return rc;
  }
  std::string why;
  if (!zebserve::HaveServer(&why)) return Fail(kUsage, why);

  zebserve::ListenOptions listen{"127.0.0.1", kDefaultPort, "", ""};
  if (const std::string* value = args.Value("listen"); value != nullptr && !ParseListen(*value, &listen.host, &listen.port)) {
    return Fail(kUsage, "--listen takes ADDRESS:PORT (127.0.0.1:8420, [::1]:8420), not '" + *value + "'");
  }
  const std::string* cert = args.Value("cert");
  const std::string* key = args.Value("key");
  if ((cert == nullptr) != (key == nullptr)) return Fail(kUsage, "TLS needs both --cert and --key");
  const bool tls = cert != nullptr;
  if (tls) {
    listen.cert_file = *cert;
    listen.key_file = *key;
  }
  if (!tls && !IsLoopback(listen.host)) {
    return Fail(kUsage, "an address other than loopback (" + listen.host +
                            ") is served only over TLS: give --cert and --key, or listen on 127.0.0.1");
  }
  int64_t node = 0;
  if (const std::string* value = args.Value("node"); value != nullptr && !ParseInteger(*value, 1, 32767, &node)) {
    return Fail(kBadValue, "--node must be a node number from 1 to 32767, not '" + *value + "'");
  }
  const bool read_only = args.Has("read-only");

  // The token: read now, made (when the file is missing) only once
  // everything else is known to be good.
  std::string token;
  bool make_token_file = false;
  const std::string* token_file = args.Value("token-file");
  if (token_file != nullptr) {
    char contents[1024];
    char message[512];
    const int16_t read = ZebReadPrivateFile(token_file->c_str(), contents, sizeof contents, message, sizeof message);
    if (read == kZebPrivateMissing) {
      make_token_file = true;
    } else if (read != kZebPrivateDone) {
      return Fail(kIoFailure, std::string(message) + " (the token file must be for its owner's eyes only)");
    } else if (!zebserve::TokenFromFile(contents, &token, &why)) {
      return Fail(kBadValue, *token_file + ": " + why);
    }
  }
  if (token.empty()) {
    token = zebserve::RandomHex(kTokenBytes);
    if (token.empty()) return Fail(kIoFailure, "the system's random number generator failed");
  }

  // The board is looked at (reading two files) before anything else is
  // done, then the address is bound, and only then is the board opened
  // (which, to write, creates missing shared files) and the token file
  // made: a port in use leaves nothing behind.
  const std::string& node_dir = args.positional[0];
  LocateBoard(node_dir);
  std::unique_ptr<zebserve::Server> server = zebserve::MakeServer(listen, &why);
  if (server == nullptr) return Fail(kIoFailure, why);
  const BoardInfo board = OpenBoard(node_dir, read_only ? BoardAccess::kRead : WriteAccess(args.Has("force")));
  // This server's node in chats, as zeb chat takes it.
  if (node == 0 && ZebFileExist(JoinBoardPath(board.node_dir, "NODE.DAT").c_str()) != 0 &&
      ZebNode_Dat.OpenReadClose()) {
    node = ZebNode_Dat.NodeNumber() > 0 ? ZebNode_Dat.NodeNumber() : 0;
  }
  if (make_token_file) {
    char message[512];
    if (ZebCreatePrivateFile(token_file->c_str(), (token + "\n").c_str(), message, sizeof message) != kZebPrivateDone) {
      return Fail(kIoFailure, message);
    }
  }
  ZebErrorRoutine = &ServeErrorRoutine;

  zebserve::BoardViews views(board, static_cast<int16_t>(node), read_only);
  zebserve::Sessions sessions(token, &zebserve::RandomHex);
  zebserve::Api api(&views, &sessions);
  zebserve::EventHub hub;
  zebserve::Watcher watcher(&views, &hub);
  views.SetChatSink([&hub](const zebserve::Json& event) { hub.Publish("chat", event); });

  const std::string address = Address(tls, listen.host, server->port());
  // With a token file the token is not printed: the sysop has it, and the
  // output may go to a log (the systemd unit's goes to the journal).
  WriteOut((token_file != nullptr ? address : address + "?token=" + token) + "\n");
  std::string watch_note;
  watcher.Start(&watch_note);
  std::string said = "serving " + board.node_dir + (read_only ? " for reading only" : "") +
                     (node > 0 ? "; chats as node " + std::to_string(node) : "; no node of its own for chats") +
                     (token_file != nullptr ? "; the token is in " + *token_file : "");
  WriteText(TerminalStream::kErr, "zeb serve: " + said + "\n");
  if (!watch_note.empty()) {
    WriteText(TerminalStream::kErr, "zeb serve: " + watch_note + "; changes are seen by looking every " +
                                        std::to_string(zebserve::kPollMilliseconds) + " ms\n");
  }

  zebserve::CatchEndingSignals();
  std::atomic<bool> served_ok{true};
  std::thread serving([&] { served_ok = server->Serve(&api, &hub, &watcher); });
  while (!zebserve::EndRequested() && served_ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hub.Shutdown();
  server->Stop();
  serving.join();
  watcher.Stop();
  views.EndChat();
  if (!served_ok) return Fail(kIoFailure, "the listening socket failed");
  return kOk;
}

}  // namespace zebcli
