// The server's answers (api.h).
#include "api.h"

#include <algorithm>

#include "values.h"
#include "page.h"

namespace zebserve {

// The lookup is exact, so the keys of `headers` must be stored in lower case too. A missing header
// and an empty one look the same to the caller. The reference returned is to a static string or
// into the request, so it must not outlive the request.
const std::string& Request::Header(const std::string& lower_name) const {
  static const std::string none;
  const auto it = headers.find(lower_name);
  return it == headers.end() ? none : it->second;
}

// Unlike Header, this tells a missing parameter (null) from an empty one: "?q=" gives a pointer to
// an empty string.
const std::string* Request::Query(const std::string& name) const {
  const auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

// Gives the first header with exactly this spelling, or an empty string; case is not folded.
std::string Response::Get(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

namespace {

// The closing slash is part of the prefix, so a path such as "/api/v10" does not match. Uses of
// sizeof subtract 1 for the terminating NUL.
constexpr char kApi[] = "/api/v1/";

// No script but the page's own file, no style but its own, no connection
// but to this server, no frame around it: board text that slipped into the
// page as markup still could not run.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Handle calls this last, on whichever response was made, so pages, errors and API answers all
// carry these headers.
void Harden(Response* response) {
  response->Set("Content-Security-Policy", kPolicy);
  response->Set("X-Content-Type-Options", "nosniff");
  response->Set("X-Frame-Options", "DENY");
  // The address with the token must not travel to anyone in a Referer.
  response->Set("Referrer-Policy", "no-referrer");
}

// Bytes that are not UTF-8 are replaced, because dump would otherwise throw on them. no-store
// keeps board data out of the browser's cache.
Response JsonResponse(int status, const Json& document) {
  Response response;
  response.status = status;
  response.content_type = "application/json; charset=utf-8";
  response.body = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  response.Set("Cache-Control", "no-store");
  return response;
}

Response MethodNotAllowed(const std::string& allow) {
  Response response = ErrorResponse(405, "this path takes " + allow, zebcli::kUsage);
  response.Set("Allow", allow);
  return response;
}

// Anything but GET and HEAD counts as a write, so an unknown method from a session also has to
// pass the CSRF check in Route.
bool IsWrite(const std::string& method) { return method != "GET" && method != "HEAD"; }

// A write's body is JSON, and says so: a browser's cross-site form can send
// only other types without asking the server first.
bool JsonBody(const Request& request) {
  const std::string& type = request.Header("content-type");
  constexpr char kJson[] = "application/json";
  // The character after the type must end it: "application/json; charset=utf-8" passes,
  // "application/jsonp" does not. The first test also fails for a shorter type, so the index in
  // the second stays within the string.
  return type.compare(0, sizeof kJson - 1, kJson) == 0 &&
         (type.size() == sizeof kJson - 1 || type[sizeof kJson - 1] == ';' || type[sizeof kJson - 1] == ' ');
}

Response NotJson() {
  return ErrorResponse(415, "the body must be JSON, sent as Content-Type: application/json", zebcli::kUsage);
}

// "users/7" after the API's prefix: the first segment and the rest.
void Split(const std::string& path, std::string* head, std::string* rest, bool* has_rest) {
  // "users" gives no rest; "users/" has one, but empty, so it matches neither users route and ends
  // as 404. Only the first slash splits: "users/7/x" leaves "7/x".
  const std::size_t slash = path.find('/');
  *has_rest = slash != std::string::npos;
  *head = path.substr(0, slash);
  *rest = *has_rest ? path.substr(slash + 1) : "";
}

constexpr char kNoToken[] =
    "no access token: open the address that zeb serve printed (with ?token=...), or send "
    "'Authorization: Bearer TOKEN'";

constexpr char kLoginRefused[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>zeb serve: not signed in</title>"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><link rel=\"stylesheet\" "
    "href=\"/app.css\"></head><body><main class=\"refused\"><h1>Not signed in</h1><p>The token in this address "
    "is not the server's. Open the address that <code>zeb serve</code> printed when it started.</p></main>"
    "</body></html>\n";

}  // namespace

// Maps the exit codes of the command line to HTTP statuses, so that both report a failure alike; a
// code without a case is a 500.
int StatusFor(const Outcome& outcome) {
  switch (outcome.code) {
    case zebcli::kUsage:
    case zebcli::kBadValue:
      return 400;
    case zebcli::kNotFound:
      // A stale index is a conflict within the board's files, which says nothing about whether the
      // user exists, hence not a 404.
      return outcome.cause == zebcli::FailureCause::kStaleIndex ? 409 : 404;
    case zebcli::kConflict:
      return 409;
    case zebcli::kIoFailure:
      // 423 tells the client that the files were busy and a retry may work; Document adds
      // Retry-After for the same cause.
      return outcome.cause == zebcli::FailureCause::kWaited ? 423 : 500;
    default:
      return 500;
  }
}

// The exit code goes along because the status is coarser: kUsage and kBadValue are both 400.
Response ErrorResponse(int status, const std::string& message, int exit_code) {
  return JsonResponse(status, {{"error", message}, {"exit", exit_code}});
}

// The path and query for a log, without the secret: "/?token=abc" is written as
// "/?token=(hidden)". Other parameters appear with their values.
std::string Api::LoggedTarget(const Request& request) {
  std::string target = request.path;
  if (request.query.empty()) return target;
  char separator = '?';
  for (const auto& [name, value] : request.query) {
    target += separator + name + "=" + (name == "token" ? "(hidden)" : value);
    separator = '&';
  }
  return target;
}

// Paths outside the API go to Login or Page, which need no caller. An API path first has its
// caller identified, by bearer token or session cookie, and reaches Route only if that succeeds.
Response Api::Handle(const Request& request) {
  Response response;
  // The bare "/api/v1" is listed by hand because it lacks the prefix's closing slash; otherwise it
  // would be looked up as a page.
  if (request.path.compare(0, sizeof kApi - 1, kApi) != 0 && request.path != "/api/v1") {
    // A token in the address counts only on "/"; on any other page the parameter is ignored.
    const std::string* token = request.path == "/" ? request.Query("token") : nullptr;
    response = token != nullptr ? Login(request, *token) : Page(request);
  } else {
    Sessions::Session session;
    Caller caller = Caller::kNobody;
    const std::string& authorization = request.Header("authorization");
    // An Authorization header decides alone: with a wrong token in it the request is refused even
    // if it also carries a valid cookie.
    if (!authorization.empty()) {
      constexpr char kBearer[] = "Bearer ";
      if (authorization.compare(0, sizeof kBearer - 1, kBearer) == 0 &&
          sessions_->TokenMatches(authorization.substr(sizeof kBearer - 1))) {
        // `session` stays unfilled for a bearer, so Route may use it only when the caller is
        // kSession.
        caller = Caller::kBearer;
      }
    } else if (sessions_->Find(CookieValue(request.Header("cookie"), Sessions::kCookie), &session)) {
      caller = Caller::kSession;
    }
    if (caller == Caller::kNobody) {
      response = ErrorResponse(401, authorization.empty() ? kNoToken : "the access token is not the server's",
                               zebcli::kUsage);
      // HTTP requires a 401 to name the scheme that would be accepted.
      response.Set("WWW-Authenticate", "Bearer realm=\"zeb\"");
    } else {
      response = Route(request, session, caller);
    }
  }
  Harden(&response);
  return response;
}

Response Api::Page(const Request& request) {
  const PageFile* file = FindPageFile(request.path);
  if (file == nullptr) {
    Response response;
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "no such page\n";
    return response;
  }
  if (request.method != "GET" && request.method != "HEAD") return MethodNotAllowed("GET");
  Response response;
  response.content_type = file->type;
  response.body.assign(reinterpret_cast<const char*>(file->bytes), file->size);
  // The browser may keep a copy but must ask before using it, so pages from a newer server are
  // picked up.
  response.Set("Cache-Control", "no-cache");
  return response;
}

// Exchanges the token in the address for a session cookie. The cookie is marked Secure only under
// TLS, since a browser would not send it back over plain HTTP.
Response Api::Login(const Request& request, const std::string& token) {
  Response response;
  response.Set("Cache-Control", "no-store");
  Sessions::Session session;
  // Checked before Open, so a wrong token creates no session.
  if (!sessions_->TokenMatches(token)) {
    response.status = 401;
    response.content_type = "text/html; charset=utf-8";
    response.body = kLoginRefused;
    return response;
  }
  if (!sessions_->Open(&session)) return ErrorResponse(500, "cannot make a session: no random numbers", 7);
  // Strict: the browser sends the cookie only with requests that this
  // server's own pages make.
  response.Set("Set-Cookie", std::string(Sessions::kCookie) + "=" + session.id + "; Path=/; HttpOnly; SameSite=Strict" +
                                 (request.tls ? "; Secure" : ""));
  // The redirect leads to "/" without the query, so the token leaves the address bar and the next
  // request is served by Page. 303 makes the browser follow with GET.
  response.status = 303;
  response.Set("Location", "/");
  return response;
}

// Turns a view's outcome into a response: the document with 200, or the error with the status for
// its code and cause.
Response Api::Document(const Outcome& outcome) {
  if (!outcome.ok()) {
    Response response = ErrorResponse(StatusFor(outcome), outcome.message, outcome.code);
    if (outcome.cause == zebcli::FailureCause::kWaited) response.Set("Retry-After", "5");
    return response;
  }
  return JsonResponse(200, outcome.document);
}

// Checks the session's right to write, then matches the first path segment and the rest. The write
// check comes before the path is looked at, so a session's write without the secret gets 403 even
// on an unknown path.
Response Api::Route(const Request& request, const Sessions::Session& session, Caller caller) {
  const std::string& method = request.method;
  // A bearer is exempt: a browser does not add that token to requests by itself as it does a
  // cookie.
  if (IsWrite(method) && caller == Caller::kSession) {
    // A cookie goes with every request the browser makes, whoever's page
    // asks: a write must also carry the session's second secret, which only
    // the page learns, and come from the page's own origin.
    const std::string host = request.Header("host");
    // The Origin header holds scheme, host and any port, but no path, so it can be compared whole
    // with the Host header behind the right scheme.
    const std::string origin = std::string(request.tls ? "https://" : "http://") + host;
    if (!SameSecret(request.Header("x-zeb-csrf"), session.csrf) || host.empty() ||
        request.Header("origin") != origin) {
      return ErrorResponse(403, "a write through the page's session needs the page's X-Zeb-CSRF header and its own origin",
                           zebcli::kUsage);
    }
  }
  // "/api/v1" is shorter than the prefix, and substr would throw for a start beyond its end; it
  // gets an empty path and ends as 404.
  const std::string path = request.path.size() > sizeof kApi - 1 ? request.path.substr(sizeof kApi - 1) : "";
  std::string head;
  std::string rest;
  bool has_rest = false;
  Split(path, &head, &rest, &has_rest);

  // Where GET is allowed, HEAD is too; other methods must match exactly.
  const auto only = [&](const char* allowed) -> bool { return method == allowed || (std::string(allowed) == "GET" && method == "HEAD"); };
  const auto refuse_write = [&]() -> bool { return IsWrite(method) && views_->read_only(); };
  const auto read_only = [&]() {
    Response response = ErrorResponse(405, "the server serves the board for reading only (--read-only)", zebcli::kUsage);
    response.Set("Allow", "GET");
    return response;
  };

  if (head == "session" && !has_rest) {
    if (!only("GET")) return MethodNotAllowed("GET");
    const std::optional<int16_t> with = views_->ChattingWith();
    // Only a session caller is given the CSRF secret, which its page must send back with each
    // write; a bearer gets null and needs none.
    return JsonResponse(200, {{"csrf", caller == Caller::kSession ? Json(session.csrf) : Json(nullptr)},
                              {"readOnly", views_->read_only()},
                              {"node", views_->node() > 0 ? Json(views_->node()) : Json(nullptr)},
                              {"chatWith", with ? Json(*with) : Json(nullptr)}});
  }
  if (head == "fields" && !has_rest) {
    if (!only("GET")) return MethodNotAllowed("GET");
    return Document(views_->Fields());
  }
  if (head == "who" && !has_rest) {
    if (!only("GET")) return MethodNotAllowed("GET");
    return Document(views_->Who());
  }
  if (head == "locks" && !has_rest) {
    if (!only("GET")) return MethodNotAllowed("GET");
    return Document(views_->Locks());
  }
  if (head == "check" && !has_rest) {
    if (!only("GET")) return MethodNotAllowed("GET");
    return Document(views_->Check());
  }
  if (head == "users" && !has_rest) {
    if (!only("GET")) return MethodNotAllowed("GET");
    // The pointer is null when there is no q, which leaves the view to tell a plain list from a
    // search.
    return Document(views_->Users(request.Query("q")));
  }
  if (head == "users" && !rest.empty()) {
    if (only("GET")) return Document(views_->User(rest));
    if (method != "PATCH") return MethodNotAllowed("GET, PATCH");
    // The read-only test comes before the body is looked at, so a server for reading only refuses
    // a PATCH whatever it contains.
    if (refuse_write()) return read_only();
    if (!JsonBody(request)) return NotJson();
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
    // catches along with valid JSON that is no object, such as [1].
    const Json fields = Json::parse(request.body, nullptr, false);
    if (fields.is_discarded() || !fields.is_object()) {
      return ErrorResponse(400, "the body must be a JSON object of fields and values ({\"SecurityLevel\": 100})",
                           zebcli::kBadValue);
    }
    return Document(views_->Edit(rest, fields));
  }
  if (head == "waiting" && !rest.empty()) {
    if (!only("GET")) return MethodNotAllowed("GET");
    return Document(views_->Waiting(rest));
  }
  if (head == "msgs" && !has_rest) {
    if (!only("GET")) return MethodNotAllowed("GET");
    const std::string* conference = request.Query("conference");
    if (conference == nullptr) return ErrorResponse(400, "give the conference: msgs?conference=N", zebcli::kUsage);
    return Document(views_->Msgs(*conference, request.Query("to"), request.Query("from")));
  }
  if (head == "chat" && !has_rest) {
    if (method != "DELETE") return MethodNotAllowed("DELETE");
    if (refuse_write()) return read_only();
    views_->EndChat();
    // The answer is the same whether or not a chat was going on, so ending one twice does no harm.
    return JsonResponse(200, {{"chatWith", nullptr}});
  }
  if (head == "chat" && !rest.empty()) {
    if (method != "POST") return MethodNotAllowed("POST");
    if (refuse_write()) return read_only();
    if (!JsonBody(request)) return NotJson();
    int64_t node = 0;
    if (!zebcli::ParseInteger(rest, 1, 32767, &node)) {
      return ErrorResponse(400, "'" + rest + "' is not a node number (1 to 32767)", zebcli::kBadValue);
    }
    const Json body = Json::parse(request.body, nullptr, false);
    // The order matters: contains must hold before body["text"] is read, because on a const value
    // a missing key is undefined behaviour.
    if (body.is_discarded() || !body.is_object() || !body.contains("text") || !body["text"].is_string()) {
      return ErrorResponse(400, "the body must be {\"text\": \"...\"}", zebcli::kBadValue);
    }
    // ParseInteger has kept the number within 1 to 32767, so it fits.
    return Document(views_->Chat(static_cast<int16_t>(node), body["text"].get<std::string>()));
  }
  if (head == "events" && !has_rest) {
    if (!only("GET")) return MethodNotAllowed("GET");
    Response response;
    // The response carries only the flag and headers, and no body; whoever sends it has to supply
    // the events.
    response.event_stream = true;
    response.content_type = "text/event-stream";
    response.Set("Cache-Control", "no-store");
    // Asks a reverse proxy that knows this header not to hold events back in a buffer.
    response.Set("X-Accel-Buffering", "no");
    return response;
  }
  // Also the end for a known head with the wrong shape, such as "who/1" or "waiting" without a
  // user.
  return ErrorResponse(404, "no such path of the API: " + request.path, zebcli::kUsage);
}

}  // namespace zebserve
