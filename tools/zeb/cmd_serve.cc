// zeb serve: the board in a browser and a JSON API (serve/api.h), until
// SIGINT or SIGTERM. The entry opens no board (kNone): the subcommand
// looks at it, binds its address, and only then opens it, so that a port in
// use leaves no file made on the board.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "args.h"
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
#include "values.h"
#include "zebapi.h"

namespace zebcli {

namespace {

constexpr int kDefaultPort = 8420;
constexpr std::size_t kTokenBytes = 32;  // 256 bits

std::string Help() {
  return "\n"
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
         "\n" +
         ExitCodesHelp({{kOk, "ended by SIGINT or SIGTERM"},
                        {kUsage, "bad command line, or no HTTP server in this build"},
                        {kNoBoard, "not a board"},
                        {kBadValue, "a bad --node or token in FILE"},
                        {kIoFailure, "the address cannot be listened on, FILE may be read by others or cannot "
                                     "be read, or a file of the board cannot be used"}});
}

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
  if (host->empty() || port_text.empty() || port_text[0] == '+' || port_text[0] == '-' ||
      !ParseInteger(port_text, 0, 65535, &value)) {
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}

// Where to listen and how, from the command line; throws for a bad value.
zebserve::ListenOptions ListenOf(const ParsedArgs& args) {
  zebserve::ListenOptions listen{"127.0.0.1", kDefaultPort, "", ""};
  if (const std::string* value = args.Value("listen"); value != nullptr && !ParseListen(*value, &listen.host, &listen.port)) {
    throw Failure(kUsage, "--listen takes ADDRESS:PORT (127.0.0.1:8420, [::1]:8420), not '" + *value + "'");
  }
  const std::string* cert = args.Value("cert");
  const std::string* key = args.Value("key");
  if ((cert == nullptr) != (key == nullptr)) throw Failure(kUsage, "TLS needs both --cert and --key");
  if (cert != nullptr) {
    listen.cert_file = *cert;
    listen.key_file = *key;
  } else if (!IsLoopback(listen.host)) {
    throw Failure(kUsage, "an address other than loopback (" + listen.host +
                              ") is served only over TLS: give --cert and --key, or listen on 127.0.0.1");
  }
  return listen;
}

int64_t NodeOf(const ParsedArgs& args) {
  int64_t node = 0;
  if (const std::string* value = args.Value("node"); value != nullptr && !ParseInteger(*value, 1, 32767, &node)) {
    throw Failure(kBadValue, "--node must be a node number from 1 to 32767, not '" + *value + "'");
  }
  return node;
}

void Check(const ParsedArgs& args) {
  std::string why;
  if (!zebserve::HaveServer(&why)) throw Failure(kUsage, why);
  ListenOf(args);
  NodeOf(args);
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
void OnServeError(std::string message, int reason) {
  const std::string waited = TakeWaitFailure();
  if (!waited.empty()) throw Failure(kIoFailure, message + ": " + waited, FailureCause::kWaited);
  if (reason != 0) message += std::string(": ") + std::strerror(reason);
  throw Failure(kIoFailure, message);
}

int Run(const Invocation& invocation) {
  const ParsedArgs& args = invocation.args;
  const zebserve::ListenOptions listen = ListenOf(args);
  const bool tls = !listen.cert_file.empty();
  int64_t node = NodeOf(args);
  const bool read_only = args.Has("read-only");

  // The token: read now, made (when the file is missing) only once
  // everything else is known to be good.
  std::string token;
  std::string why;
  bool make_token_file = false;
  const std::string* token_file = args.Value("token-file");
  if (token_file != nullptr) {
    char contents[1024];
    char message[512];
    const int16_t read = ZebReadPrivateFile(token_file->c_str(), contents, sizeof contents, message, sizeof message);
    if (read == kZebPrivateMissing) {
      make_token_file = true;
    } else if (read != kZebPrivateDone) {
      throw Failure(kIoFailure, std::string(message) + " (the token file must be for its owner's eyes only)");
    } else if (!zebserve::TokenFromFile(contents, &token, &why)) {
      throw Failure(kBadValue, *token_file + ": " + why);
    }
  }
  if (token.empty()) {
    token = zebserve::RandomHex(kTokenBytes);
    if (token.empty()) throw Failure(kIoFailure, "the system's random number generator failed");
  }

  // The board is looked at (two files read) before anything else is done,
  // then the address is bound, and only then is the board opened (which,
  // to write, creates missing shared files) and the token file made: a
  // port in use leaves nothing behind.
  const std::string& node_dir = invocation.Arg(0);
  LocateBoard(node_dir);
  std::unique_ptr<zebserve::Server> server = zebserve::MakeServer(listen, &why);
  if (server == nullptr) throw Failure(kIoFailure, why);
  const BoardInfo board =
      OpenBoard(node_dir, read_only                ? BoardAccess::kRead
                          : args.Has("force")      ? BoardAccess::kWriteForced
                                                   : BoardAccess::kWrite);
  // This server's node in chats, as zeb chat takes it.
  if (node == 0 && ZebFileExist(JoinBoardPath(board.node_dir, "NODE.DAT").c_str()) != 0 &&
      ZebNode_Dat.OpenReadClose()) {
    node = ZebNode_Dat.NodeNumber() > 0 ? ZebNode_Dat.NodeNumber() : 0;
  }
  if (make_token_file) {
    char message[512];
    if (ZebCreatePrivateFile(token_file->c_str(), (token + "\n").c_str(), message, sizeof message) !=
        kZebPrivateDone) {
      throw Failure(kIoFailure, message);
    }
  }
  ZebErrorRoutine = &ErrorRoutine<OnServeError>;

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
  const std::string said = "serving " + board.node_dir + (read_only ? " for reading only" : "") +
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
  if (!served_ok) throw Failure(kIoFailure, "the listening socket failed");
  return kOk;
}

}  // namespace

const SubcommandBody kServeBody{&Help, &Check, &Run};

}  // namespace zebcli
