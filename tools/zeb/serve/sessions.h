// Who may use the server: the holder of its access token, shown either as
// `Authorization: Bearer TOKEN` or through a browser session that opening
// the address with the token began. A session is a cookie (HttpOnly,
// SameSite=Strict) naming it and a second secret of its own, the CSRF
// token, which the page sends with every write in X-Zeb-CSRF. Secrets are
// compared in constant time. Thread-safe.
#ifndef ZEB_TOOLS_ZEB_SERVE_SESSIONS_H_
#define ZEB_TOOLS_ZEB_SERVE_SESSIONS_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace zebserve {

// `n` random bytes from the system's cryptographic generator, as 2n
// lower-case hex digits; "" when the generator fails.
using RandomSource = std::function<std::string(std::size_t n)>;

// Whether a and b are the same text, in a time that depends only on their
// lengths (never on where they first differ).
bool SameSecret(const std::string& a, const std::string& b);

// The access token as --token-file gives it: the file's first line, without
// its line end and surrounding blanks. False, with *why, when that is
// shorter than kMinTokenLength characters or holds characters other than
// printable ASCII.
constexpr std::size_t kMinTokenLength = 22;  // 128 bits as base64, 32 as hex
bool TokenFromFile(const std::string& contents, std::string* token, std::string* why);

class Sessions {
 public:
  // The name of the session cookie.
  static constexpr const char* kCookie = "zeb_session";
  // Sessions kept at most; the oldest goes first.
  static constexpr std::size_t kMaxSessions = 64;

  Sessions(std::string token, RandomSource random);

  const std::string& token() const { return token_; }
  bool TokenMatches(const std::string& candidate) const { return SameSecret(candidate, token_); }

  struct Session {
    std::string id;    // the cookie's value
    std::string csrf;  // what X-Zeb-CSRF must carry
  };
  // A new session; false when the generator fails.
  bool Open(Session* session);
  // The session whose cookie value is `id`; false when there is none.
  bool Find(const std::string& id, Session* session) const;

 private:
  const std::string token_;
  RandomSource random_;
  mutable std::mutex mutex_;
  std::deque<Session> sessions_;
};

// The value of cookie `name` in a Cookie header ("a=1; zeb_session=..."), or "".
std::string CookieValue(const std::string& header, const std::string& name);

}  // namespace zebserve

#endif  // ZEB_TOOLS_ZEB_SERVE_SESSIONS_H_
