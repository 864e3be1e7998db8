// The server's answers: the page's files, the login through ?token=, the
// JSON API v1 and the start of the event stream, each request checked for
// the access token (or a session) first. Knows nothing of sockets: the HTTP
// library's adapter hands it a Request and sends what it returns.
//
//   GET    /                          the page (also GET /?token=T: a session, then / again)
//   GET    /app.js, /app.css          the page's script and style
//   GET    /api/v1/session            {"csrf": ..., "readOnly": ..., "node": ..., "chatWith": ...}
//   GET    /api/v1/fields             the fields zeb set changes
//   GET    /api/v1/who                zeb who --json
//   GET    /api/v1/locks              zeb locks --json
//   GET    /api/v1/users[?q=TEXT]     zeb users --json (only users whose name or alias holds TEXT)
//   GET    /api/v1/users/{N|NAME}     zeb user --json
//   PATCH  /api/v1/users/{N|NAME}     zeb set, every field of the body in one write
//   GET    /api/v1/check              zeb check --json
//   GET    /api/v1/msgs?conference=N[&to=NAME][&from=N]   zeb msgs --json
//   GET    /api/v1/waiting/{N|NAME}   zeb waiting --json
//   POST   /api/v1/chat/{NODE}        {"text": ...}: a line as zeb chat sends it
//   DELETE /api/v1/chat               the chat ends
//   GET    /api/v1/events             Server-Sent Events (events.h)
//
// Errors are {"error": "<zeb's one line>", "exit": N}, with zeb's exit code
// (2 for what zeb has no code of its own for: a refused request).
#ifndef ZEB_TOOLS_ZEB_SERVE_API_H_
#define ZEB_TOOLS_ZEB_SERVE_API_H_

#include <cstddef>
#include <string>

#include "board_views.h"
#include "http.h"
#include "sessions.h"

namespace zebserve {

class Api {
 public:
  // Event streams served at once at most (each holds a connection).
  static constexpr std::size_t kMaxStreams = 200;

  Api(BoardViews* views, Sessions* sessions) : views_(views), sessions_(sessions) {}

  Response Handle(const Request& request);

  // Who asked, once the request is allowed.
  enum class Caller { kNobody, kBearer, kSession };

  // The path as a log line may show it: a token in the query is hidden.
  static std::string LoggedTarget(const Request& request);

 private:
  Response Page(const Request& request);
  Response Login(const Request& request, const std::string& token);
  Response Route(const Request& request, const Sessions::Session& session, Caller caller);
  Response Document(const Outcome& outcome);

  BoardViews* views_;
  Sessions* sessions_;
};

// The status that fits zeb's refusal: 400 bad request or value, 404 not
// found, 409 a stale index entry or a conflict, 423 a lock that stayed
// held, 500 anything else.
int StatusFor(const Outcome& outcome);

// {"error": message, "exit": code} with `status`.
Response ErrorResponse(int status, const std::string& message, int exit_code);

}  // namespace zebserve

#endif  // ZEB_TOOLS_ZEB_SERVE_API_H_
