// Case-blind lookups in host directories, with listings kept in step through
// inotify (posix_directory_cache.h).
//
// Why a kept listing is exact: the watch on a directory is set up before the
// directory is read, and every change to its entries queues an event on the
// watch (IN_CREATE, IN_DELETE, IN_MOVED_FROM, IN_MOVED_TO, with the entry's
// name) inside the system call that makes the change. Before a listing is
// used, every queued event is applied to it in order, so for each name the
// last event decides, and a name without events is as the listing read it:
// the listing then is the directory as it is. A queue that overflowed
// (IN_Q_OVERFLOW) or a watch that ended (the directory removed, its file
// system unmounted) drops the listings concerned. Listings are found by the
// directory's device and inode, looked up afresh at every call, so a path
// whose directory was renamed away or replaced finds the new directory.
//
// The directory's change time alone would not do: file systems stamp changes
// with a clock of a few milliseconds' grain, and two changes within one tick
// (another node's create just after a listing was read) leave the same stamp.
#include "posix_directory_cache.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ascii.h"

namespace zeb::platform::posix {
namespace {

std::atomic<std::size_t> g_listings{0};
std::atomic<std::size_t> g_directory_looks{0};

std::string Upper(const char* name, std::size_t length) {
  std::string upper(name, length);
  for (char& c : upper) c = UpperAscii(c);
  return upper;
}

const char* ListingPath(const std::string& directory) { return directory.empty() ? "." : directory.c_str(); }

// The choice among spellings: the name as asked when it is one of them,
// else the strcmp-smallest.
bool Choose(const std::vector<std::string>& spellings, const std::string& name, std::string* found) {
  const std::string* best = nullptr;
  for (const std::string& s : spellings) {
    if (s == name) {
      *found = s;
      return true;
    }
    if (best == nullptr || std::strcmp(s.c_str(), best->c_str()) < 0) best = &s;
  }
  if (best == nullptr) return false;
  *found = *best;
  return true;
}

// Reads an open directory to its end, giving each name but . and .. to `take`.
template <typename Take>
void ReadAll(DIR* d, Take take) {
  ++g_listings;
  while (const struct dirent* entry = ::readdir(d)) {
    const char* n = entry->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    take(n);
  }
}

// One pass over the directory, nothing kept.
CaseBlindLookup ListOnce(DIR* d, const std::string& name, std::string* found) {
  const std::string wanted = Upper(name.data(), name.size());
  std::vector<std::string> spellings;
  ReadAll(d, [&](const char* n) {
    if (std::strlen(n) == wanted.size() && Upper(n, wanted.size()) == wanted) spellings.emplace_back(n);
  });
  return Choose(spellings, name, found) ? CaseBlindLookup::kFound : CaseBlindLookup::kMissing;
}

CaseBlindLookup ListOnce(const std::string& directory, const std::string& name, std::string* found) {
  DIR* d = ::opendir(ListingPath(directory));
  if (d == nullptr) return CaseBlindLookup::kMissing;
  const CaseBlindLookup result = ListOnce(d, name, found);
  ::closedir(d);
  return result;
}

#ifdef __linux__

// File systems whose every change to a directory passes through this
// machine's kernel, and so reaches inotify. Network, cluster and FUSE file
// systems are changed by other machines or by a daemon behind the kernel's
// back; overlay directories by changes to their layers; they are listed at
// every lookup.
bool ChangesAllSeenHere(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0xEF53ul:      // ext2, ext3, ext4
    case 0x58465342ul:  // xfs
    case 0x9123683Eul:  // btrfs
    case 0x01021994ul:  // tmpfs
    case 0x858458F6ul:  // ramfs
    case 0xF2F52010ul:  // f2fs
    case 0x52654973ul:  // reiserfs
    case 0x3153464Aul:  // jfs
    case 0x2FC12FC1ul:  // zfs
    case 0xCA451A4Eul:  // bcachefs
      return true;
    default:
      return false;
  }
}

// IN_MOVE_SELF: the listing stays right, but what was found through it at
// its old place is not.
// Nothing that inotify reports of a directory's entries as well as of the
// directory (IN_ATTRIB, IN_MODIFY, IN_ACCESS, IN_OPEN, IN_CLOSE_*): with
// one of those watched, Linux sends every read and write of every file in
// the directory, by any process on the machine, through its
// parent-notification path, which takes and drops a reference to the
// directory each time (a record read from the page cache costs a third
// more). So a listing outlives a change of the directory's permissions: it
// still names what the directory holds (it follows every entry made,
// removed or renamed), and an open of a name found through it still meets
// the directory's new permissions.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// What a route (below) watches in each directory on a path: the entries
// made, removed or renamed there, one of which may be the path's next name.
// Added to whatever a listing of the same directory watches, never in
// place of it.
constexpr uint32_t kRouteMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

// Directories whose listings are kept at once; the one used least recently
// makes room. A board's lookups fall in a handful of directories.
constexpr std::size_t kMaxListings = 32;
// Directories remembered for their spellings; all are forgotten when full.
constexpr std::size_t kMaxRemembered = 64;
// Paths whose directory is known without a look at the path (routes).
constexpr std::size_t kMaxRoutes = 64;

struct Listing {
  int watch = -1;
  uint64_t used = 0;
  uint64_t made = 0;   // the change count when it was read
  uint64_t moved = 0;  // ... when the directory itself was last moved
  // By the name in capitals: every spelling of it in the directory, and
  // the change count when a spelling of it last came or went.
  std::unordered_map<std::string, std::vector<std::string>> names;
  std::unordered_map<std::string, uint64_t> changed;

  void Add(const char* name, std::size_t length, uint64_t change) {
    const std::string upper = Upper(name, length);
    std::vector<std::string>& spellings = names[upper];
    if (change != 0) changed[upper] = change;
    for (const std::string& s : spellings) {
      if (s.size() == length && std::memcmp(s.data(), name, length) == 0) return;
    }
    spellings.emplace_back(name, length);
  }

  void Remove(const char* name, std::size_t length, uint64_t change) {
    const std::string upper = Upper(name, length);
    changed[upper] = change;
    auto it = names.find(upper);
    if (it == names.end()) return;
    std::vector<std::string>& spellings = it->second;
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (spellings[i].size() == length && std::memcmp(spellings[i].data(), name, length) == 0) {
        spellings.erase(spellings.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (spellings.empty()) names.erase(it);
  }

  // The change count when the answer for the name (in capitals) last changed.
  uint64_t ChangedAt(const std::string& upper) const {
    auto it = changed.find(upper);
    const uint64_t name_change = it == changed.end() ? 0 : it->second;
    return std::max({made, moved, name_change});
  }

  CaseBlindLookup Find(const std::string& upper, const std::string& name, std::string* found) const {
    auto spellings = names.find(upper);
    if (spellings == names.end()) return CaseBlindLookup::kMissing;
    return Choose(spellings->second, name, found) ? CaseBlindLookup::kFound : CaseBlindLookup::kMissing;
  }
};

struct DirectoryKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const DirectoryKey& other) const { return dev != other.dev ? dev < other.dev : ino < other.ino; }
  bool operator==(const DirectoryKey& other) const { return dev == other.dev && ino == other.ino; }
};

// A lookup a remembered spelling was found through: the listing, the name
// looked for (in capitals) and the change count at the time. It holds while
// no spelling of that name came or went there since, and the listing is the
// one that was read then.
struct Dependency {
  DirectoryKey key;
  std::string upper;
  uint64_t change;
};
using Dependencies = std::vector<Dependency>;

struct Remembered {
  std::string host;
  DirectoryKey key{};
  Dependencies through;
};

// What the lookups of the resolution in progress were answered from. Per
// thread, so that resolutions on two threads never mix their listings.
struct Resolution {
  bool noting = false;
  bool unkept = false;  // a lookup was answered by a listing not kept
  Dependencies through;
};
thread_local Resolution t_resolution;

// A host directory path known to lead to the directory `key` without a
// look at it: every directory from "/" down to it is watched, and while no
// entry along the way was made, removed or renamed under the name the path
// goes through (nor a directory of it moved or removed), the path leads
// where it led when the route was made. The change count stands in for the
// path's stat at every lookup. (A file system mounted or unmounted over a
// directory of the path sends no notification: a route does not see that.)
struct Route {
  DirectoryKey key;
  uint64_t id = 0;  // tells this route from an earlier one of the same path
};

class Cache {
 public:
  CaseBlindLookup Find(const std::string& directory, const std::string& name, std::string* found) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!enabled_ || unavailable_) {
      struct stat st;
      if (::stat(ListingPath(directory), &st) != 0 || !S_ISDIR(st.st_mode)) return CaseBlindLookup::kNoDirectory;
      return Unkept(ListOnce(directory, name, found));
    }
    Drain();
    DirectoryKey key{};
    if (!KeyOf(directory, &key)) return CaseBlindLookup::kNoDirectory;
    const std::string upper = Upper(name.data(), name.size());
    auto it = by_directory_.find(key);
    if (it != by_directory_.end()) {
      Listing& listing = *it->second;
      listing.used = ++clock_;
      Note(key, upper);
      return listing.Find(upper, name, found);
    }
    return ListAndKeep(directory, key, upper, name, found);
  }

  // A lookup that only a kept listing reached by its route answers, with
  // no look at the file system but the queue's.
  CaseBlindLookup FindKept(const std::string& directory, const std::string& name, std::string* found) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!enabled_ || unavailable_ || routes_.find(directory) == routes_.end()) return CaseBlindLookup::kUnknown;
    Drain();
    auto route = routes_.find(directory);
    if (route == routes_.end()) return CaseBlindLookup::kUnknown;
    auto listing = by_directory_.find(route->second.key);
    if (listing == by_directory_.end()) return CaseBlindLookup::kUnknown;
    listing->second->used = ++clock_;
    const std::string upper = Upper(name.data(), name.size());
    Note(route->second.key, upper);
    return listing->second->Find(upper, name, found);
  }

  void Remember(const std::string& given, const std::string& host) {
    std::lock_guard<std::mutex> hold(mutex_);
    Resolution& r = t_resolution;
    if (!enabled_ || !r.noting || r.unkept || r.through.empty()) return;
    DirectoryKey key{};
    if (!KeyOf(host, &key)) return;
    if (remembered_.size() >= kMaxRemembered) remembered_.clear();
    remembered_[given] = Remembered{host, key, r.through};
  }

  CaseBlindLookup FindInRemembered(const std::string& given, const std::string& name, std::string* path) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!enabled_) return CaseBlindLookup::kUnknown;
    // Queued changes first: an overflow among them forgets everything
    // remembered, which must not happen under the entry being used. (Only
    // for a directory that is remembered: changes forget entries and never
    // add one, so a path that is not remembered stays so, and its changes
    // wait for the next lookup that uses a listing.)
    auto it = remembered_.find(given);
    if (it == remembered_.end()) return CaseBlindLookup::kUnknown;
    const uint64_t drops = drops_;
    Drain();
    // Only an overflow, which drops everything, takes entries away here.
    if (drops_ != drops) return CaseBlindLookup::kUnknown;
    const Remembered& r = it->second;
    bool valid = true;
    for (const Dependency& d : r.through) {
      auto listing = by_directory_.find(d.key);
      if (listing == by_directory_.end() || listing->second->ChangedAt(d.upper) > d.change) valid = false;
    }
    DirectoryKey key{};
    if (valid && (!KeyOf(r.host, &key) || !(key == r.key))) valid = false;
    if (!valid) {
      remembered_.erase(it);
      return CaseBlindLookup::kUnknown;
    }
    const std::string upper = Upper(name.data(), name.size());
    auto listing = by_directory_.find(r.key);
    CaseBlindLookup result;
    std::string found;
    if (listing != by_directory_.end()) {
      listing->second->used = ++clock_;
      result = listing->second->Find(upper, name, &found);
    } else {
      result = ListAndKeep(r.host, r.key, upper, name, &found);
    }
    // Into the caller's string, whose room a caller that resolves often
    // keeps from call to call.
    const std::string& file = result == CaseBlindLookup::kFound ? found : name;
    path->assign(r.host);
    if (path->empty() || path->back() != '/') path->push_back('/');
    path->append(file);
    return result;
  }

  std::size_t RouteLinks() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::size_t links = 0;
    for (const auto& [watch, list] : route_watches_) links += list.size();
    return links;
  }

  void SetEnabled(bool enabled) {
    std::lock_guard<std::mutex> hold(mutex_);
    DropAll();
    enabled_ = enabled;
  }

  // fork() without exec: the child shares the parent's inotify queue, and
  // events it read would be lost to the parent. It starts without one.
  void LockForFork() { mutex_.lock(); }
  void UnlockInParent() { mutex_.unlock(); }
  void ResetInChild() {
    ForgetEverything();
    unavailable_ = false;
    mutex_.unlock();
  }

 private:
  static CaseBlindLookup Unkept(CaseBlindLookup result) {
    if (t_resolution.noting) t_resolution.unkept = true;
    return result;
  }

  void Note(const DirectoryKey& key, const std::string& upper) {
    if (t_resolution.noting) t_resolution.through.push_back(Dependency{key, upper, changes_});
  }

  // The directory `path` leads to: from its route when it has one, else
  // from a look at it (and a route is made for the next time). False when
  // it is no directory.
  bool KeyOf(const std::string& path, DirectoryKey* key) {
    auto route = routes_.find(path);
    if (route != routes_.end()) {
      *key = route->second.key;
      return true;
    }
    struct stat st;
    ++g_directory_looks;
    if (::stat(ListingPath(path), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    *key = DirectoryKey{st.st_dev, st.st_ino};
    MakeRoute(path, *key, st);
    return true;
  }

  // Watches every directory from "/" down to `path` (an absolute path of
  // plain names, whose directory was just found to be `key`), and keeps
  // the route when all of them could be watched and the path still leads
  // to `key` afterwards: a change made before a watch was in place would
  // show in that last look, and one made after it is queued. Only for a
  // directory on a file system whose changes all pass through this kernel.
  void MakeRoute(const std::string& path, const DirectoryKey& key, const struct stat& st) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/' || routes_.size() >= kMaxRoutes) return;
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0 || !ChangesAllSeenHere(static_cast<long>(fs.f_type)) || !OpenQueue()) return;
    std::vector<std::pair<int, std::string>> links;  // each directory's watch, and the name the path goes on with
    std::string prefix = "/";
    int watch = ::inotify_add_watch(inotify_, "/", kRouteMask);
    for (std::size_t at = 1; watch >= 0 && at <= path.size();) {
      std::size_t next = path.find('/', at);
      if (next == std::string::npos) next = path.size();
      const std::string component = path.substr(at, next - at);
      if (component.empty() || component == "." || component == "..") return;
      links.emplace_back(watch, component);
      prefix = path.substr(0, next);
      watch = ::inotify_add_watch(inotify_, prefix.c_str(), kRouteMask);
      at = next + 1;
    }
    if (watch < 0) return;
    links.emplace_back(watch, std::string());
    struct stat again;
    if (::stat(path.c_str(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) return;
    const uint64_t id = ++route_ids_;
    routes_[path] = Route{key, id};
    for (const auto& [w, component] : links) {
      std::vector<RouteLink>& list = route_watches_[w];
      // A quiet directory ("/") sends no event that would drop the links of
      // routes gone since: they go here, once they outnumber the routes.
      if (list.size() > 2 * routes_.size() + 8) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [this](const RouteLink& l) {
                                    auto r = routes_.find(l.path);
                                    return r == routes_.end() || r->second.id != l.id;
                                  }),
                   list.end());
      }
      list.push_back(RouteLink{path, component, id});
    }
  }

  CaseBlindLookup ListAndKeep(const std::string& directory, const DirectoryKey& key, const std::string& upper,
                              const std::string& name, std::string* found) {
    DIR* d = ::opendir(ListingPath(directory));
    if (d == nullptr) return Unkept(CaseBlindLookup::kMissing);
    struct stat st;
    struct statfs fs;
    const int fd = ::dirfd(d);
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0 || !ChangesAllSeenHere(static_cast<long>(fs.f_type)) ||
        !OpenQueue()) {
      const CaseBlindLookup result = ListOnce(d, name, found);
      ::closedir(d);
      return Unkept(result);
    }
    // The path may lead elsewhere since it was looked at: then this listing
    // answers, but is not kept under the key of another directory.
    const DirectoryKey opened{st.st_dev, st.st_ino};
    if (!(opened == key)) {
      const CaseBlindLookup result = ListOnce(d, name, found);
      ::closedir(d);
      return Unkept(result);
    }
    // The watch goes on the very directory opened (its descriptor, through
    // /proc), not on the path, which another process may point elsewhere
    // meanwhile. Without /proc nothing is kept.
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    const int watch = ::inotify_add_watch(inotify_, proc_path, kWatchMask);
    if (watch < 0) {
      const CaseBlindLookup result = ListOnce(d, name, found);
      ::closedir(d);
      return Unkept(result);
    }
    // A watch number already in use is the same inode's: its old listing
    // (not found by the inode above, so stale) goes.
    if (auto old = by_watch_.find(watch); old != by_watch_.end()) Forget(old->second, false);
    if (by_directory_.size() >= kMaxListings) EvictOldest();

    auto listing = std::make_unique<Listing>();
    listing->watch = watch;
    listing->used = ++clock_;
    listing->made = ++changes_;
    ReadAll(d, [&](const char* n) { listing->Add(n, std::strlen(n), 0); });
    ::closedir(d);
    const Listing& kept = *listing;
    by_watch_[watch] = key;
    by_directory_[key] = std::move(listing);
    Note(key, upper);
    return kept.Find(upper, name, found);
  }

  bool OpenQueue() {
    if (inotify_ >= 0) return true;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // No queue to be had (the user's limit of inotify instances): list every time.
    if (inotify_ < 0) unavailable_ = true;
    return inotify_ >= 0;
  }

  // Applies every queued event to the listings and the routes.
  void Drain() {
    if (inotify_ < 0) return;
    // Room for at least one event of the longest name; the loop takes the rest.
    alignas(struct inotify_event) char buffer[4096];
    constexpr ssize_t kLongestEvent = static_cast<ssize_t>(sizeof(struct inotify_event) + NAME_MAX + 1);
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // EAGAIN: the queue is empty. Anything else leaves the queue in an
        // unknown state: nothing kept can be trusted any more.
        if (n < 0 && errno != EAGAIN) DropAll();
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        Apply(*event);
        if (inotify_ < 0) return;  // an overflow dropped everything
      }
      // A read gives every queued event that fits: with room left for
      // another, the queue was empty (a change made since is seen next time).
      if (n <= static_cast<ssize_t>(sizeof buffer) - kLongestEvent) return;
    }
  }

  void Apply(const struct inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      DropAll();
      return;
    }
    ApplyToRoutes(event);
    auto by_watch = by_watch_.find(event.wd);
    if (by_watch == by_watch_.end()) return;
    if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
      Forget(by_watch->second, (event.mask & IN_IGNORED) == 0);
      return;
    }
    auto listing = by_directory_.find(by_watch->second);
    if (listing == by_directory_.end()) return;
    Listing& l = *listing->second;
    if ((event.mask & IN_MOVE_SELF) != 0) l.moved = ++changes_;
    if (event.len == 0) return;
    const std::size_t length = ::strnlen(event.name, event.len);
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) l.Add(event.name, length, ++changes_);
    if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) l.Remove(event.name, length, ++changes_);
  }

  // A route goes when an entry along it changes under the name it goes
  // through, or one of its directories is moved, removed or no longer
  // watched.
  // The links of routes that went meanwhile are dropped on the way, so that
  // a watch's list holds only routes that are kept, and a watch that no
  // route and no listing needs any more is removed.
  void ApplyToRoutes(const struct inotify_event& event) {
    auto watched = route_watches_.find(event.wd);
    if (watched == route_watches_.end()) return;
    const bool self = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
    const std::size_t length = event.len == 0 ? 0 : ::strnlen(event.name, event.len);
    std::vector<RouteLink>& links = watched->second;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < links.size(); ++i) {
      RouteLink& link = links[i];
      auto route = routes_.find(link.path);
      if (route == routes_.end() || route->second.id != link.id) continue;  // gone
      const bool hit = self || (length != 0 && link.component.size() == length &&
                                std::memcmp(link.component.data(), event.name, length) == 0);
      if (hit) {
        routes_.erase(route);
        continue;
      }
      if (kept != i) links[kept] = std::move(link);
      ++kept;
    }
    links.resize(kept);
    if ((event.mask & IN_IGNORED) != 0) {
      route_watches_.erase(watched);
    } else if (links.empty()) {
      route_watches_.erase(watched);
      if (by_watch_.find(event.wd) == by_watch_.end()) ::inotify_rm_watch(inotify_, event.wd);
    }
  }

  void Forget(const DirectoryKey& key, bool remove_watch) {
    auto it = by_directory_.find(key);
    if (it == by_directory_.end()) return;
    const int watch = it->second->watch;
    // A route through the same directory shares the watch: it stays.
    if (remove_watch && inotify_ >= 0 && route_watches_.find(watch) == route_watches_.end()) {
      ::inotify_rm_watch(inotify_, watch);
    }
    by_watch_.erase(watch);
    by_directory_.erase(it);
  }

  void EvictOldest() {
    auto oldest = by_directory_.begin();
    for (auto it = by_directory_.begin(); it != by_directory_.end(); ++it) {
      if (it->second->used < oldest->second->used) oldest = it;
    }
    if (oldest != by_directory_.end()) Forget(oldest->first, true);
  }

  // Everything kept goes, and the queue with every watch on it.
  void DropAll() {
    ++drops_;
    ForgetEverything();
  }
  void ForgetEverything() {
    by_directory_.clear();
    by_watch_.clear();
    remembered_.clear();
    routes_.clear();
    route_watches_.clear();
    if (inotify_ >= 0) ::close(inotify_);
    inotify_ = -1;
  }

  std::mutex mutex_;
  bool enabled_ = true;
  bool unavailable_ = false;
  int inotify_ = -1;
  uint64_t clock_ = 0;
  uint64_t changes_ = 0;
  uint64_t drops_ = 0;
  std::map<DirectoryKey, std::unique_ptr<Listing>> by_directory_;
  std::map<int, DirectoryKey> by_watch_;
  std::unordered_map<std::string, Remembered> remembered_;
  std::unordered_map<std::string, Route> routes_;
  // By watch: the routes through that directory, each with the name it
  // goes on with there ("" for the route's own directory).
  struct RouteLink {
    std::string path;
    std::string component;
    uint64_t id;
  };
  std::unordered_map<int, std::vector<RouteLink>> route_watches_;
  uint64_t route_ids_ = 0;
};

// Never destroyed: lookups may run from exit handlers.
Cache& GetCache() {
  static Cache* cache = [] {
    auto* created = new Cache;
    ::pthread_atfork([] { GetCache().LockForFork(); }, [] { GetCache().UnlockInParent(); },
                     [] { GetCache().ResetInChild(); });
    return created;
  }();
  return *cache;
}

#endif  // __linux__

}  // namespace

CaseBlindLookup FindCaseBlind(const std::string& directory, const std::string& name, std::string* found) {
#ifdef __linux__
  return GetCache().Find(directory, name, found);
#else
  struct stat st;
  if (::stat(ListingPath(directory), &st) != 0 || !S_ISDIR(st.st_mode)) return CaseBlindLookup::kNoDirectory;
  return ListOnce(directory, name, found);
#endif
}

#ifdef __linux__

CaseBlindLookup FindInKeptListing(const std::string& directory, const std::string& name, std::string* found) {
  return GetCache().FindKept(directory, name, found);
}

void BeginResolution() {
  t_resolution.noting = true;
  t_resolution.unkept = false;
  t_resolution.through.clear();
}

void EndResolution() {
  t_resolution.noting = false;
  t_resolution.through.clear();
}

void RememberDirectory(const std::string& given, const std::string& host) { GetCache().Remember(given, host); }

CaseBlindLookup FindInRemembered(const std::string& given, const std::string& name, std::string* path) {
  return GetCache().FindInRemembered(given, name, path);
}

void SetDirectoryCacheForTesting(bool enabled) { GetCache().SetEnabled(enabled); }

std::size_t RouteLinksForTesting() { return GetCache().RouteLinks(); }

#else  // Elsewhere nothing is kept between lookups: each lists the directory.

CaseBlindLookup FindInKeptListing(const std::string&, const std::string&, std::string*) {
  return CaseBlindLookup::kUnknown;
}
void BeginResolution() {}
void EndResolution() {}
void RememberDirectory(const std::string&, const std::string&) {}
CaseBlindLookup FindInRemembered(const std::string&, const std::string&, std::string*) {
  return CaseBlindLookup::kUnknown;
}
void SetDirectoryCacheForTesting(bool) {}
std::size_t RouteLinksForTesting() { return 0; }

#endif  // __linux__

std::size_t DirectoryListingsForTesting() { return g_listings.load(); }

std::size_t DirectoryLooksForTesting() { return g_directory_looks.load(); }

}  // namespace zeb::platform::posix
