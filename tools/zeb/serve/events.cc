// The event hub and the board's watcher (events.h).
#include "events.h"

#include <algorithm>
#include <chrono>

#include "board.h"
#include "zebapi.h"

namespace zebserve {

std::string Event::Wire() const {
  return "id: " + std::to_string(id) + "\nevent: " + name + "\ndata: " + data + "\n\n";
}

std::string OneLine(const Json& document) {
  const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // JSON lets DEL through unescaped; zeb escapes it like the other
    // control characters (and a raw line end would end the event's line).
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

// --- EventHub ---------------------------------------------------------------

std::optional<Event> EventHub::Subscriber::Next(int timeout_ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  arrived_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty() || closed_) return std::nullopt;
  Event event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

bool EventHub::Subscriber::closed() {
  std::lock_guard<std::mutex> hold(mutex_);
  return closed_;
}

std::shared_ptr<EventHub::Subscriber> EventHub::Subscribe(std::size_t limit) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (shut_down_ || subscribers_.size() >= limit) return nullptr;
  auto subscriber = std::make_shared<Subscriber>();
  subscribers_.push_back(subscriber);
  changed_.notify_all();
  return subscriber;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard<std::mutex> hold(mutex_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
  changed_.notify_all();
}

std::size_t EventHub::Count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return subscribers_.size();
}

bool EventHub::WaitForSubscriber(int timeout_ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                           [&] { return shut_down_ || !subscribers_.empty(); });
}

void EventHub::Deliver(Subscriber& to, const Event& event) {
  std::lock_guard<std::mutex> hold(to.mutex_);
  if (to.closed_) return;
  if (to.queue_.size() >= kQueueLimit) {
    to.closed_ = true;  // too far behind: its stream ends
    to.queue_.clear();
  } else {
    to.queue_.push_back(event);
  }
  to.arrived_.notify_all();
}

void EventHub::Publish(const std::string& name, const Json& document) {
  const std::string data = OneLine(document);
  std::lock_guard<std::mutex> hold(mutex_);
  const Event event{next_id_++, name, data};
  for (const auto& subscriber : subscribers_) Deliver(*subscriber, event);
}

void EventHub::Send(const std::shared_ptr<Subscriber>& to, const std::string& name, const Json& document) {
  const std::string data = OneLine(document);
  std::lock_guard<std::mutex> hold(mutex_);
  Deliver(*to, Event{next_id_++, name, data});
}

void EventHub::Shutdown() {
  std::lock_guard<std::mutex> hold(mutex_);
  shut_down_ = true;
  for (const auto& subscriber : subscribers_) {
    std::lock_guard<std::mutex> hold_subscriber(subscriber->mutex_);
    subscriber->closed_ = true;
    subscriber->arrived_.notify_all();
  }
  changed_.notify_all();
}

bool EventHub::shut_down() {
  std::lock_guard<std::mutex> hold(mutex_);
  return shut_down_;
}

// --- Watcher ----------------------------------------------------------------

struct Watcher::State {
  ZebFileWatch* watch = nullptr;
  ZebFileStamp whoson{};
  ZebFileStamp sysdat1{};
  ZebFileStamp users{};
  bool stamped = false;    // the stamps above are from the last look
  bool recheck = false;    // look at the who view again at the next tick
  Json who;                // the last published documents (null: none yet)
  Json locks;
  std::chrono::steady_clock::time_point locks_read{};
  bool have_table = false;  // the lock table's stamp below is known
  uint64_t table = 0;
  std::vector<uint64_t> files;  // the identities of the board's files, as of the last full read
};

namespace {

constexpr std::size_t kWhoson = 0;
constexpr std::size_t kSysdat1 = 1;
constexpr std::size_t kUsersDat = 2;

bool Differs(const ZebFileStamp& a, const ZebFileStamp& b) { return !ZebSameStamp(a, b); }

}  // namespace

Watcher::Watcher(BoardViews* views, EventHub* hub) : views_(views), hub_(hub), state_(std::make_unique<State>()) {
  const zebcli::BoardInfo& board = views_->board();
  paths_ = {zebcli::JoinBoardPath(board.node1_dir, "MWORK\\WHOSON.DAT"),
            zebcli::JoinBoardPath(board.node1_dir, "SYSDAT1.DAT"),
            zebcli::JoinBoardPath(board.node1_dir, "MWORK\\USERS.DAT")};
}

Watcher::~Watcher() {
  Stop();
  ZebEndWatch(state_->watch);
}

void Watcher::Start(std::string* why) {
  std::vector<const char*> paths;
  for (const std::string& p : paths_) paths.push_back(p.c_str());
  char message[512] = "";
  state_->watch = ZebWatchFiles(paths.data(), static_cast<int32_t>(paths.size()), message, sizeof message);
  *why = message;
  thread_ = std::thread([this] { Run(); });
}

void Watcher::Welcome(const std::shared_ptr<EventHub::Subscriber>& subscriber) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The views as last published are the current ones while streams are
    // open; after a time without any, the next look publishes them afresh.
    if (!state_->who.is_null()) hub_->Send(subscriber, "who", state_->who);
    if (!state_->locks.is_null()) hub_->Send(subscriber, "locks", state_->locks);
  }
  ZebWakeWatch(state_->watch);
}

void Watcher::Stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  ZebWakeWatch(state_->watch);
  if (thread_.joinable()) thread_.join();
}

void Watcher::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_) return;
    }
    if (hub_->shut_down()) return;
    if (hub_->Count() == 0) {
      // Nobody looks: a chat with nobody to read it ends, and what was last
      // seen is forgotten, so that the next stream starts from the board.
      if (views_->ChattingWith()) views_->EndChat();
      {
        std::lock_guard<std::mutex> hold(mutex_);
        state_->who = nullptr;
        state_->locks = nullptr;
        state_->stamped = false;
      }
      hub_->WaitForSubscriber(1000);
      continue;
    }
    uint32_t notified = 0;
    if (state_->stamped) {
      if (state_->watch != nullptr) {
        if (ZebWaitForChange(state_->watch, kPollMilliseconds, &notified) == kZebWatchFailed) {
          ZebEndWatch(state_->watch);
          state_->watch = nullptr;
        }
      } else {
        std::unique_lock<std::mutex> hold(mutex_);
        std::condition_variable sleep;
        sleep.wait_for(hold, std::chrono::milliseconds(kPollMilliseconds));
      }
    }
    Look(!state_->stamped, notified);
  }
}

void Watcher::Look(bool everything, uint32_t notified) {
  State& s = *state_;
  ZebFileStamp stamps[3];
  for (std::size_t i = 0; i < 3; ++i) ZebStampFile(paths_[i].c_str(), &stamps[i]);
  // A change the system reported counts whatever the stamps say: two
  // writes within one tick of the file system's clock leave one stamp.
  const auto told = [notified](std::size_t file) { return (notified >> file & 1) != 0; };
  const bool whoson_changed = !s.stamped || told(kWhoson) || Differs(stamps[kWhoson], s.whoson);
  const bool who_changed = whoson_changed || told(kSysdat1) || Differs(stamps[kSysdat1], s.sysdat1);
  const bool users_changed = s.stamped && (told(kUsersDat) || Differs(stamps[kUsersDat], s.users));
  s.whoson = stamps[kWhoson];
  s.sysdat1 = stamps[kSysdat1];
  s.users = stamps[kUsersDat];
  s.stamped = true;

  if (whoson_changed) views_->TakeChat();
  // Where only the stamps tell (no notification), a second write within the
  // same tick of the clock would go unseen: after a change the view is read
  // once more at the next look.
  if (who_changed || s.recheck || everything) {
    Outcome who = views_->Who();
    std::lock_guard<std::mutex> hold(mutex_);
    if (who.ok() && who.document != s.who) {
      s.who = who.document;
      hub_->Publish("who", s.who);
    }
  }
  s.recheck = who_changed;

  if (users_changed) {
    const int64_t records = static_cast<int64_t>(s.users.Size / sizeof(USERSDATA));
    hub_->Publish("users", {{"RecordCount", records}});
  }

  // The lock view is read again when the lock table changed (its stamp is
  // cheap, the view is not: it looks at every process's descriptors), and
  // every kLockRefreshMilliseconds for what the table does not show (a
  // holder stopped, another process sharing a lock's open).
  const auto now = std::chrono::steady_clock::now();
  uint64_t table = 0;
  // Only the locks on the board's files count: other programs of the
  // machine take and release locks all the time.
  const bool have_table =
      !s.files.empty() && ZebLockTableStamp(s.files.data(), static_cast<int32_t>(s.files.size()), &table) != 0;
  const bool table_changed = !have_table || !s.have_table || table != s.table;
  s.have_table = have_table;
  s.table = table;
  if (everything || table_changed || now - s.locks_read >= std::chrono::milliseconds(kLockRefreshMilliseconds)) {
    s.locks_read = now;
    s.files = views_->BoardFileIdentities();
    if (ZebLockTableStamp(s.files.data(), static_cast<int32_t>(s.files.size()), &s.table) == 0 || s.files.empty()) {
      s.have_table = false;
    }
    Outcome locks = views_->Locks();
    std::lock_guard<std::mutex> hold(mutex_);
    if (locks.ok() && locks.document != s.locks) {
      s.locks = locks.document;
      hub_->Publish("locks", s.locks);
    }
  }
}

}  // namespace zebserve
