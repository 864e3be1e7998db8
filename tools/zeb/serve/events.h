// The server's live views: each open event stream (GET /api/v1/events) is
// a subscriber of the hub, which hands it every event published after it
// subscribed; the watcher publishes one event each time a view of the board
// changes on disk:
//   who    the who document, when WHOSON.DAT or SYSDAT1.DAT changed and the
//          document with it;
//   locks  the locks document, when the lock table's view of the board changed;
//   users  {"RecordCount": N}, when USERS.DAT was written (the page then
//          asks again for what it shows);
//   chat   text of the server's chat with a node (board_views.h).
// How changes are seen: the library's change watch (on Linux every write
// that this machine makes, at once), and the files' stamps compared every
// kPollMilliseconds (writes of other machines to a board on a network file
// system, and a file system that gives no notification); the lock table's
// stamp is compared every kPollMilliseconds too, and the lock view read
// again when it changed, and every kLockRefreshMilliseconds for what the
// table does not show (a holder stopped). While no stream is open the
// watcher does nothing at all.
#ifndef ZEB_TOOLS_ZEB_SERVE_EVENTS_H_
#define ZEB_TOOLS_ZEB_SERVE_EVENTS_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_views.h"

namespace zebserve {

constexpr int kPollMilliseconds = 250;
constexpr int kLockRefreshMilliseconds = 5000;

struct Event {
  uint64_t id = 0;
  std::string name;
  std::string data;  // one line of JSON

  // The event as Server-Sent Events put it on the wire.
  std::string Wire() const;
};

// A JSON document on one line, every control character escaped (DEL too).
std::string OneLine(const Json& document);

class EventHub {
 public:
  // Events kept for a subscriber that does not take them; one that falls
  // this far behind is dropped (its stream ends, and the page connects again).
  static constexpr std::size_t kQueueLimit = 512;

  class Subscriber {
   public:
    // The next event, waiting up to timeout_ms; nothing when none came, when
    // the subscriber was dropped, or when the hub shuts down (closed()).
    std::optional<Event> Next(int timeout_ms);
    bool closed();

   private:
    friend class EventHub;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Event> queue_;
    bool closed_ = false;
  };

  // A new subscriber; null once the hub shuts down or when `limit`
  // subscribers are open already.
  std::shared_ptr<Subscriber> Subscribe(std::size_t limit);
  void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  std::size_t Count();
  // Waits until there is a subscriber or the hub shuts down (true), or
  // timeout_ms went by (false).
  bool WaitForSubscriber(int timeout_ms);

  // To every subscriber.
  void Publish(const std::string& name, const Json& document);
  // To one only (the views a new stream starts with).
  void Send(const std::shared_ptr<Subscriber>& to, const std::string& name, const Json& document);

  // Ends every stream and refuses new ones.
  void Shutdown();
  bool shut_down();

 private:
  void Deliver(Subscriber& to, const Event& event);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  uint64_t next_id_ = 1;
  bool shut_down_ = false;
};

// The thread that watches the board and publishes its views' changes.
class Watcher {
 public:
  Watcher(BoardViews* views, EventHub* hub);
  ~Watcher();  // Stop()
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the thread; *why says when the system gives no change watch (the
  // watcher polls then).
  void Start(std::string* why);
  // A new stream: it gets the current who and locks views at once.
  void Welcome(const std::shared_ptr<EventHub::Subscriber>& subscriber);
  // Ends the thread (after hub->Shutdown(), or on its own).
  void Stop();

 private:
  void Run();
  // `notified`: the bits of the watched files the system reported changed.
  void Look(bool everything, uint32_t notified);

  BoardViews* views_;
  EventHub* hub_;
  std::thread thread_;
  std::mutex mutex_;  // what follows
  bool stopping_ = false;
  std::vector<std::shared_ptr<EventHub::Subscriber>> welcome_;
  // The watched files, their last stamps, the last documents published.
  std::vector<std::string> paths_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zebserve

#endif  // ZEB_TOOLS_ZEB_SERVE_EVENTS_H_
