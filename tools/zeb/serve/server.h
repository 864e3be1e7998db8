// The HTTP side of zeb serve: a server on one address that hands every
// request to the API and streams events to the streams it opens. Built
// over the HTTP library where the build has it (http_server.cc); elsewhere
// (the Windows build) MakeServer says why there is none.
#ifndef ZEB_TOOLS_ZEB_SERVE_SERVER_H_
#define ZEB_TOOLS_ZEB_SERVE_SERVER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "api.h"
#include "events.h"

namespace zebserve {

struct ListenOptions {
  std::string host;  // an IP address or "localhost"
  int port = 0;      // 0: one the system picks
  std::string cert_file;  // both set: TLS
  std::string key_file;
};

class Server {
 public:
  virtual ~Server() = default;
  // The port listened on (the one the system picked for port 0).
  virtual int port() const = 0;
  // Serves until Stop, every request through `api`, event streams from
  // `hub` (welcomed by `watcher`); false when the listening socket failed.
  virtual bool Serve(Api* api, EventHub* hub, Watcher* watcher) = 0;
  // Ends Serve (from any thread); streams end through the hub's Shutdown.
  virtual void Stop() = 0;
};

// Whether this build can serve; *why says why not (the Windows build).
bool HaveServer(std::string* why);

// Binds the address (nothing is served before Serve); null with *why (one
// line) when it cannot: the address is in use or not this machine's, the
// certificate or key cannot be used, or this build has no HTTP server.
std::unique_ptr<Server> MakeServer(const ListenOptions& options, std::string* why);

// From now on SIGINT, SIGTERM and SIGHUP (where the system has it) no
// longer end the program but make EndRequested() true, so that the server
// ends cleanly; a write to a connection that went away fails instead of
// ending the program (SIGPIPE).
void CatchEndingSignals();
bool EndRequested();

// `n` random bytes from the system's cryptographic generator as hex; ""
// when it fails.
std::string RandomHex(std::size_t n);

}  // namespace zebserve

#endif  // ZEB_TOOLS_ZEB_SERVE_SERVER_H_
