// The mount table and the settings of network file systems that lose a
// board's updates. Which settings those are was measured with GlusterFS 10.3
// (two clients, four processes taking turns at one locked counter) and is
// otherwise what the file systems document about their locks and caches;
// docs/deployment.md gives the figures and the settings to use instead.
#include "posix_mounts.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "posix_path.h"
#include "posix_test_hooks.h"

namespace zeb::platform::posix {
namespace {

// mountinfo escapes a space, tab, newline and backslash in a path as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  // Output already decoded is never scanned again, so an escaped backslash followed by digits
  // stays literal: \134040 becomes the four characters \040, not a space.
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so that the value fits in one byte (\377 is 255). A backslash
    // without three such digits after it, as at the end of the field, is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Appends without clearing, because ParseMountInfo calls it twice on one list. Empty items, as in
// "rw,,sync", are dropped.
void SplitOptions(const std::string& text, std::vector<std::string>* options) {
  std::stringstream list(text);
  std::string option;
  while (std::getline(list, option, ',')) {
    if (!option.empty()) options->push_back(option);
  }
}

// Compares whole options, so a flag written with a value ("name=value") is not found here;
// OptionValue handles those.
bool HasOption(const MountEntry& mount, const std::string& option) {
  for (const std::string& o : mount.options) {
    if (o == option) return true;
  }
  return false;
}

// The value of "name=value" among the options, or "" when it is not there.
std::string OptionValue(const MountEntry& mount, const std::string& name) {
  // The "=" belongs to the prefix so that a longer name with the same beginning does not match.
  // The first match wins, which puts the mount's own options ahead of the super block's.
  const std::string prefix = name + "=";
  for (const std::string& o : mount.options) {
    if (o.compare(0, prefix.size(), prefix) == 0) return o.substr(prefix.size());
  }
  return "";
}

// The volume of a GlusterFS mount's source ("server:volume", "server:/volume").
std::string VolumeOf(const MountEntry& mount) {
  // Without a colon rfind returns npos, and npos + 1 wraps to 0, so the whole source is kept.
  // "server:/volume" leaves "/volume", whose slash the loop below removes.
  std::string volume = mount.source.substr(mount.source.rfind(':') + 1);
  while (!volume.empty() && volume.front() == '/') volume.erase(0, 1);
  // The result is pasted into the gluster commands of the warnings, so an empty name gets a
  // visible placeholder.
  return volume.empty() ? "VOLUME" : volume;
}

// One translator of a GlusterFS client's graph, as its volfile lists it.
struct Translator {
  std::string type;
  std::vector<std::pair<std::string, std::string>> options;
};

// Reads the volfile line by line, by its first word. Type and option lines count only between
// "volume" and "end-volume"; lines with other keywords are ignored.
std::vector<Translator> ParseVolfile(const std::string& text) {
  std::vector<Translator> graph;
  std::istringstream lines(text);
  std::string line;
  Translator* current = nullptr;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "volume") {
      graph.emplace_back();
      // Growing the vector may move its elements, so the pointer is taken anew after each
      // emplace_back; an older one must not be used past that point.
      current = &graph.back();
    } else if (keyword == "end-volume") {
      current = nullptr;
    } else if (current != nullptr && keyword == "type") {
      words >> current->type;
    } else if (current != nullptr && keyword == "option") {
      std::string key;
      std::string value;
      words >> key >> value;
      current->options.emplace_back(key, value);
    }
  }
  return graph;
}

// Appends to `out` one warning for each setting found wrong. The FUSE bridge's state tells about
// direct I/O, the translator graph about the volume's options.
void GlusterHazards(const MountEntry& mount, const FileReader& read, std::vector<MountWarning>* out) {
  const std::string volume = VolumeOf(mount);
  auto warn = [&](const std::string& option, const std::string& text) {
    out->push_back(MountWarning{mount.mount_point, mount.file_system, option, text});
  };
  // The client's own settings: the FUSE bridge's state, and the graph of
  // translators it runs (performance translators are there only when on).
  std::string fuse_state;
  std::string volfile;
  // Both files are needed for a judgement. If either cannot be read, a single warning asks for a
  // check by hand, and no separate finding is reported.
  if (!read(mount.mount_point + "/.meta/root/private", &fuse_state) ||
      !read(mount.mount_point + "/.meta/graphs/active/volfile", &volfile)) {
    warn(".meta", "the GlusterFS client's settings cannot be read from " + mount.mount_point +
                      "/.meta: check by hand that it is mounted with direct-io-mode=enable and that volume " + volume +
                      " has performance.write-behind and performance.quick-read off and "
                      "client.strict-locks on");
    return;
  }
  if (fuse_state.find("direct_io_mode = 1") == std::string::npos) {
    warn("direct-io-mode",
         "mounted without direct-io-mode=enable: this client reads its own cached copy of the board's files "
         "and loses other machines' updates; mount it with -o direct-io-mode=enable");
  }
  const std::vector<Translator> graph = ParseVolfile(volfile);
  bool write_behind = false;
  bool quick_read = false;
  // Starts true and is ANDed over the graph's protocol/client translators, so a single one without
  // strict locks is enough for the warning.
  bool strict_locks = true;
  bool have_client = false;
  for (const Translator& t : graph) {
    if (t.type == "performance/write-behind") write_behind = true;
    if (t.type == "performance/quick-read") quick_read = true;
    if (t.type == "protocol/client") {
      have_client = true;
      // A translator that does not list strict-locks counts as off; if it is listed twice, the
      // last value holds.
      bool on = false;
      for (const auto& [key, value] : t.options) {
        if (key == "strict-locks") on = value == "on" || value == "yes" || value == "true" || value == "enable";
      }
      strict_locks = strict_locks && on;
    }
  }
  if (write_behind) {
    warn("performance.write-behind",
         "volume " + volume +
             " has performance.write-behind on: a record can reach the server after its lock "
             "is let go, and another machine's update of it is lost; gluster volume set " +
             volume + " group db-workload (or performance.write-behind off)");
  }
  if (quick_read) {
    warn("performance.quick-read", "volume " + volume +
                                       " has performance.quick-read on: clients serve small files from their own "
                                       "cache; gluster volume set " +
                                       volume + " group db-workload (or performance.quick-read off)");
  }
  if (have_client && !strict_locks) {
    warn("client.strict-locks",
         "volume " + volume +
             " has client.strict-locks off: after a network cut longer than the server's timeout "
             "this client goes on writing without the locks the server dropped; gluster volume set " +
             volume + " client.strict-locks on");
  }
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    const std::vector<std::string> fields{std::istream_iterator<std::string>(words),
                                          std::istream_iterator<std::string>()};
    // id, parent, major:minor, root, mount point, options, optional fields,
    // "-", type, source, super block options.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // The optional fields vary in number, so the type is found by the "-" that ends them, searched
    // from index 6. With none, "-" is field 6, the type 7 and the source 8. A line without "-"
    // leaves dash at fields.size() and is skipped here.
    if (fields.size() < 6 || dash + 2 >= fields.size()) continue;
    MountEntry entry;
    // Unescaped only after the line is split into words; doing it earlier would break a path with
    // a space into two fields.
    entry.mount_point = Unescape(fields[4]);
    entry.file_system = fields[dash + 1];
    entry.source = Unescape(fields[dash + 2]);
    SplitOptions(fields[5], &entry.options);
    // The super block options may be absent; when present they follow the mount's own in the same
    // list, so lookups cover both.
    if (dash + 3 < fields.size()) SplitOptions(fields[dash + 3], &entry.options);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

const MountEntry* MountOf(const std::vector<MountEntry>& mounts, const std::string& path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    const std::string& point = m.mount_point;
    // The character after the prefix must be a slash: "/data" holds "/data/x" but not "/database".
    // "/" is exempt because it already ends in its slash.
    const bool holds = path == point || (path.compare(0, point.size(), point) == 0 &&
                                         (point == "/" || (path.size() > point.size() && path[point.size()] == '/')));
    // With >= a later entry of equal length replaces the earlier one, so the mount on top wins.
    // The pointer leads into `mounts` and is valid only while that vector is unchanged.
    if (holds && (best == nullptr || point.size() >= best->mount_point.size())) best = &m;
  }
  return best;
}

// Chosen by file system type alone; a type not listed here gives an empty result, as does a listed
// one without a bad setting.
std::vector<MountWarning> MountHazards(const MountEntry& mount, const FileReader& read) {
  std::vector<MountWarning> out;
  auto warn = [&](const std::string& option, const std::string& text) {
    out.push_back(MountWarning{mount.mount_point, mount.file_system, option, text});
  };
  const std::string& type = mount.file_system;
  if (type == "fuse.glusterfs") {
    GlusterHazards(mount, read, &out);
  } else if (type == "nfs" || type == "nfs4") {
    if (HasOption(mount, "nolock")) {
      warn("nolock",
           "NFS mounted with nolock: byte-range locks stay on this machine and other machines' "
           "nodes never see them; mount without nolock (NFSv3 needs rpc.statd and lockd running)");
    }
    // Checked apart from nolock, so one mount can get both warnings. local_lock=flock passes,
    // since it keeps only flock locks local, not byte-range ones.
    const std::string local = OptionValue(mount, "local_lock");
    if (local == "posix" || local == "all") {
      warn("local_lock", "NFS mounted with local_lock=" + local +
                             ": byte-range locks stay on this machine; mount with local_lock=none");
    }
  } else if (type == "cifs" || type == "smb3") {
    if (HasOption(mount, "nobrl")) {
      warn("nobrl",
           "SMB mounted with nobrl: byte-range locks are not sent to the server and other "
           "machines' nodes never see them; mount without nobrl");
    }
    // Only an explicit cache=loose warns; a missing option reads as "" and passes.
    if (OptionValue(mount, "cache") == "loose") {
      warn("cache",
           "SMB mounted with cache=loose: this client reads its own cached copy of the board's "
           "files; mount with cache=none (or cache=strict)");
    }
  } else if (type == "fuse.sshfs") {
    // No option is consulted: every sshfs mount gets this warning.
    warn("sshfs",
         "sshfs has no byte-range locks: locks stay on this machine and other machines' nodes "
         "never see them; share the board over NFSv4, SMB or GlusterFS instead");
  }
  return out;
}

namespace {

bool ReadWholeFile(const std::string& path, std::string* contents) {
  // Read as a stream to its end instead of by size, because files under /proc report a size of 0.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  *contents = text.str();
  return true;
}

}  // namespace

Error CheckMountOfPath(const char* path, std::vector<MountWarning>* warnings) {
  // Cleared first, so that an early return leaves no warnings from a previous call.
  warnings->clear();
  std::string host;
  const Error resolved = ResolveDosPath(path, false, &host);
  if (resolved != Error::kNone) return resolved;
  // MountOf compares text only, so symlinks must be resolved first: a link in the root file system
  // to a board on a network mount would otherwise be matched to "/". With a null buffer realpath
  // allocates the result, which is freed below once copied.
  char* real = ::realpath(host.c_str(), nullptr);
  if (real == nullptr) return errno == ENOENT || errno == ENOTDIR ? Error::kNotFound : ErrorFromErrno(errno, false);
  const std::string absolute = real;
  std::free(real);
  std::string table;
  if (!ReadWholeFile("/proc/self/mountinfo", &table)) return Error::kNone;  // no mount table: nothing known
  const std::vector<MountEntry> mounts = ParseMountInfo(table);
  const MountEntry* mount = MountOf(mounts, absolute);
  // A path that no entry holds leaves the list empty and still returns kNone, so an empty list can
  // also mean that nothing was found out.
  if (mount != nullptr) *warnings = MountHazards(*mount, ReadWholeFile);
  return Error::kNone;
}

}  // namespace zeb::platform::posix
