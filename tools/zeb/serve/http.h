// A request and its response as the server's API sees them, whatever
// carries them: the HTTP library's adapter (http_server.cc) fills a
// Request and sends the Response; the tests call the API with them
// directly.
#ifndef ZEB_TOOLS_ZEB_SERVE_HTTP_H_
#define ZEB_TOOLS_ZEB_SERVE_HTTP_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zebserve {

struct Request {
  std::string method;  // "GET", "PATCH", ...
  std::string path;    // decoded, without the query
  std::multimap<std::string, std::string> query;  // decoded
  std::map<std::string, std::string> headers;     // names in lower case
  std::string body;
  bool tls = false;  // came over TLS

  // The header's value, "" when it is missing.
  const std::string& Header(const std::string& lower_name) const;
  // The first value of the query parameter, or null.
  const std::string* Query(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // GET /api/v1/events, authorised: the adapter streams events in place of
  // a body (events.h).
  bool event_stream = false;

  void Set(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
  // The header's value as set, "" when it is not.
  std::string Get(const std::string& name) const;
};

}  // namespace zebserve

#endif  // ZEB_TOOLS_ZEB_SERVE_HTTP_H_
