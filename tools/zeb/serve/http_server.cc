// zeb serve's HTTP server over cpp-httplib (server.h). Every request goes to
// the API; an event stream holds its connection and one of the library's
// worker threads, which waits for the hub's next event (or sends a comment
// now and then, which also tells a connection that went away).
#include <openssl/rand.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <httplib.h>

#include "server.h"

namespace zebserve {

namespace {

// Threads of the library's pool: one per event stream, and room for the
// requests beside them.
constexpr std::size_t kThreads = Api::kMaxStreams + 32;
constexpr int kPingMilliseconds = 10000;

std::mutex g_log_mutex;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  const std::string text = "zeb serve: " + line + "\n";
  ZebConsoleWrite(kZebConsoleErr, text.data(), text.size());
}

Request FromLibrary(const httplib::Request& r, bool tls) {
  Request request;
  request.method = r.method;
  request.path = r.path;
  // The query of the address only: the library also takes a form's body
  // as parameters, which the API never reads as such.
  const std::size_t question = r.target.find('?');
  if (question != std::string::npos) {
    httplib::Params params;
    httplib::detail::parse_query_text(r.target.substr(question + 1), params);
    for (const auto& [name, value] : params) request.query.emplace(name, value);
  }
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    for (char& c : lower) c = ZebLowerAscii(c);
    request.headers.emplace(lower, value);
  }
  request.body = r.body;
  request.tls = tls;
  return request;
}

void Handle(Api* api, EventHub* hub, Watcher* watcher, bool tls, const httplib::Request& raw,
            httplib::Response& out) {
  const Request request = FromLibrary(raw, tls);
  Response response = api->Handle(request);
  std::shared_ptr<EventHub::Subscriber> subscriber;
  if (response.event_stream) {
    subscriber = hub->Subscribe(Api::kMaxStreams);
    if (subscriber == nullptr) {
      const std::string policy = response.Get("Content-Security-Policy");
      response = ErrorResponse(503, "no more event streams: " + std::to_string(Api::kMaxStreams) + " are open",
                               2);
      response.Set("Content-Security-Policy", policy);
    }
  }
  out.status = response.status;
  for (const auto& [name, value] : response.headers) out.set_header(name, value);
  if (subscriber != nullptr) {
    watcher->Welcome(subscriber);
    out.set_chunked_content_provider(
        response.content_type,
        [subscriber](std::size_t, httplib::DataSink& sink) {
          const std::optional<Event> event = subscriber->Next(kPingMilliseconds);
          if (event) {
            const std::string wire = event->Wire();
            return sink.write(wire.data(), wire.size());
          }
          if (subscriber->closed()) {
            sink.done();
            return false;
          }
          static const std::string kPing = ": ping\n\n";
          return sink.write(kPing.data(), kPing.size());
        },
        [hub, subscriber](bool) { hub->Unsubscribe(subscriber); });
  } else {
    out.set_content(response.body, response.content_type.empty() ? "text/plain" : response.content_type.c_str());
  }
  // Writes and refusals are told; a read that was answered is not.
  if (response.status >= 400 || (raw.method != "GET" && raw.method != "HEAD")) {
    Log(raw.remote_addr + " " + raw.method + " " + Api::LoggedTarget(request) + " " + std::to_string(response.status));
  }
}

class HttpServer final : public Server {
 public:
  HttpServer(std::unique_ptr<httplib::Server> server, int port, bool tls)
      : server_(std::move(server)), port_(port), tls_(tls) {}
  int port() const override { return port_; }
  bool Serve(Api* api, EventHub* hub, Watcher* watcher) override {
    const bool tls = tls_;
    const auto handler = [api, hub, watcher, tls](const httplib::Request& request, httplib::Response& response) {
      Handle(api, hub, watcher, tls, request, response);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Patch(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    return server_->listen_after_bind();
  }
  void Stop() override { server_->stop(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_;
  bool tls_;
};

}  // namespace

bool HaveServer(std::string*) { return true; }

namespace {
volatile std::sig_atomic_t g_end = 0;
extern "C" void EndServing(int) { g_end = 1; }
}  // namespace

void CatchEndingSignals() {
  std::signal(SIGINT, &EndServing);
  std::signal(SIGTERM, &EndServing);
  std::signal(SIGHUP, &EndServing);
  std::signal(SIGPIPE, SIG_IGN);
}

bool EndRequested() { return g_end != 0; }

std::string RandomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(n)) != 1) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::unique_ptr<Server> MakeServer(const ListenOptions& options, std::string* why) {
  const bool tls = !options.cert_file.empty();
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    server = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
    if (!server->is_valid()) {
      *why = "cannot serve TLS with the certificate " + options.cert_file + " and the key " + options.key_file +
             " (missing, unreadable, or not a matching pair in PEM)";
      return nullptr;
    }
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // The library's default also sets SO_REUSEPORT, with which a second
  // program of the same user could bind the same port and take a share of
  // the connections (and a port in use would not be noticed).
  server->set_socket_options([](socket_t socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // An event is one small write: sent at once, not held back for more.
  server->set_tcp_nodelay(true);
  server->set_payload_max_length(64 * 1024);
  server->set_keep_alive_timeout(5);
  server->set_read_timeout(5);
  server->set_write_timeout(5);
  int port = options.port;
  errno = 0;
  if (port == 0) {
    port = server->bind_to_any_port(options.host);
    if (port < 0) port = 0;
  } else if (!server->bind_to_port(options.host, port)) {
    port = 0;
  }
  if (port == 0) {
    const int error = errno;
    *why = "cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
           (error != 0 ? std::strerror(error) : "the address is not this machine's or is in use");
    return nullptr;
  }
  return std::make_unique<HttpServer>(std::move(server), port, tls);
}

}  // namespace zebserve
