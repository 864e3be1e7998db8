// Access token and browser sessions (sessions.h).
#include "sessions.h"

namespace zebserve {

bool SameSecret(const std::string& a, const std::string& b) {
  // Every byte of the longer one is looked at, whatever the other holds.
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths count as a difference from the start: a missing byte is read as 0 below, so
  // "a" and "a" followed by a zero byte would otherwise match.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Bits are only ever added, so one mismatch lasts to the end without leaving the loop early.
    difference = static_cast<unsigned char>(difference | (x ^ y));
  }
  return difference == 0;
}

bool TokenFromFile(const std::string& contents, std::string* token, std::string* why) {
  std::string line = contents.substr(0, contents.find('\n'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  std::size_t first = 0;
  while (first < line.size() && blank(line[first])) ++first;
  line.erase(0, first);
  // Read as unsigned, a byte from 0x80 up is refused by the upper bound; a blank inside the token
  // is refused too.
  for (unsigned char c : line) {
    if (c <= 0x20 || c >= 0x7F) {
      *why = "the token holds characters other than printable ASCII";
      return false;
    }
  }
  if (line.size() < kMinTokenLength) {
    *why = "the token has " + std::to_string(line.size()) + " characters; it needs at least " +
           std::to_string(kMinTokenLength);
    return false;
  }
  *token = line;
  return true;
}

Sessions::Sessions(std::string token, RandomSource random) : token_(std::move(token)), random_(std::move(random)) {}

bool Sessions::Open(Session* session) {
  Session fresh{random_(32), random_(32)};
  if (fresh.id.empty() || fresh.csrf.empty()) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  // Making room before adding keeps the count at kMaxSessions: the 65th session pushes out the
  // first opened, however recently Find returned it.
  if (sessions_.size() >= kMaxSessions) sessions_.pop_front();
  sessions_.push_back(fresh);
  *session = fresh;
  return true;
}

bool Sessions::Find(const std::string& id, Session* session) const {
  if (id.empty()) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  bool found = false;
  // Each one compared whole, so that the time says nothing of a near miss.
  for (const Session& s : sessions_) {
    // SameSecret stands first so that && cannot skip it once a match is found.
    if (SameSecret(id, s.id) && !found) {
      *session = s;
      found = true;
    }
  }
  return found;
}

// Walks the pieces between semicolons: in "a=1; b=2" the first is 0 to 3, the next starts at 4,
// skips the space and gives "2" for b.
std::string CookieValue(const std::string& header, const std::string& name) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::size_t begin = at;
    while (begin < end && header[begin] == ' ') ++begin;
    const std::size_t equals = header.find('=', begin);
    // Without equals < end, a piece lacking '=' would borrow the one of a later cookie.
    if (equals != std::string::npos && equals < end && header.compare(begin, equals - begin, name) == 0) {
      return header.substr(equals + 1, end - equals - 1);
    }
    at = end + 1;
  }
  return "";
}

}  // namespace zebserve
