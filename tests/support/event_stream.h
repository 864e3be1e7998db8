// GET /api/v1/events of a running zeb serve, read on a thread of its own as
// the events come, for the tests and benchmarks that follow the stream.
// Header-only, so that only its users link cpp-httplib.
#ifndef ZEB_TESTS_SUPPORT_EVENT_STREAM_H_
#define ZEB_TESTS_SUPPORT_EVENT_STREAM_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace zeb::test {

class EventStream {
 public:
  // Each event's text ("event: NAME\ndata: ...") that `keep` accepts (every
  // one when null) is kept, in order, for Next; every event is counted.
  // `read_timeout` bounds a read that gets nothing, as the server sends a
  // comment now and then.
  EventStream(const std::string& host, int port, const httplib::Headers& headers,
              std::chrono::seconds read_timeout, std::function<bool(const std::string&)> keep = nullptr)
      : client_(host, port), keep_(std::move(keep)) {
    client_.set_read_timeout(read_timeout);
    thread_ = std::thread([this, headers] {
      client_.Get("/api/v1/events", headers, [this](const char* data, std::size_t n) {
        std::lock_guard<std::mutex> hold(mutex_);
        buffer_.append(data, n);
        for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
          std::string event = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          if (!keep_ || keep_(event)) kept_.push_back(std::move(event));
          ++arrived_count_;
        }
        arrived_.notify_all();
        return !stop_;
      });
    });
  }
  ~EventStream() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    client_.stop();
    thread_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next kept event not yet taken, waiting for one until `deadline`;
  // false when none came by then.
  bool Next(std::chrono::steady_clock::time_point deadline, std::string* event) {
    std::unique_lock<std::mutex> hold(mutex_);
    while (kept_.empty()) {
      if (arrived_.wait_until(hold, deadline) == std::cv_status::timeout && kept_.empty()) return false;
    }
    *event = std::move(kept_.front());
    kept_.pop_front();
    return true;
  }

  // The events that have arrived so far, kept or not.
  long long arrived() {
    std::lock_guard<std::mutex> hold(mutex_);
    return arrived_count_;
  }

 private:
  httplib::Client client_;
  std::function<bool(const std::string&)> keep_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string buffer_;
  std::deque<std::string> kept_;
  long long arrived_count_ = 0;
  bool stop_ = false;
};

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_EVENT_STREAM_H_
