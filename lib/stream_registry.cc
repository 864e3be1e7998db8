// The registry of the streams the library opened (stream_registry.h).
#include "stream_registry.h"

#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zeb::detail {
namespace {

// Never destroyed: DATAFILE objects close their streams from static
// destructors, and stdio flushes (and so closes through the platform) after
// all static destruction; both must still find it. Records are nodes of
// the map, so a pointer to one stays good until its stream is forgotten.
struct Registry {
  std::unordered_map<std::FILE*, StreamRecord> streams;
  std::FILE* last_stream = nullptr;
  StreamRecord* last_record = nullptr;
};

Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

// The platform's word that a stream has gone: its record goes, and an owner
// that still has it is marked closed, because the next fopen may get the
// same address for another file. (A caller's own fclose of an object's
// stream ends here; the object's Close then finds it closed already.)
void ForgetStream(std::FILE* stream) {
  Registry& registry = TheRegistry();
  auto it = registry.streams.find(stream);
  if (it == registry.streams.end()) return;
  const StreamRecord gone = std::move(it->second);
  registry.streams.erase(it);
  if (registry.last_stream == stream) {
    registry.last_stream = nullptr;
    registry.last_record = nullptr;
  }
  if (gone.stream_slot != nullptr && *gone.stream_slot == stream) {
    *gone.stream_slot = nullptr;
    if (gone.open_flag != nullptr) *gone.open_flag = 0;
  }
}

void EnsureHookInstalled() {
  static bool installed = false;
  if (!installed) {
    platform::SetStreamGoneHook(&ForgetStream);
    installed = true;
  }
}

}  // namespace

StreamRecord* FindStream(std::FILE* stream) {
  Registry& registry = TheRegistry();
  if (stream == registry.last_stream) return registry.last_record;
  auto it = registry.streams.find(stream);
  if (it == registry.streams.end()) return nullptr;
  registry.last_stream = stream;
  registry.last_record = &it->second;
  return &it->second;
}

StreamRecord& RegisterStream(std::FILE* stream, const char* path) {
  EnsureHookInstalled();
  Registry& registry = TheRegistry();
  StreamRecord entry;
  entry.stream = stream;
  if (path != nullptr) entry.path = path;
  StreamRecord& rec = registry.streams[stream] = std::move(entry);
  if (registry.last_stream == stream) registry.last_record = &rec;
  return rec;
}

void SetStreamOwner(std::FILE* stream, void* owner, int16_t* open_flag, std::FILE** stream_slot) {
  StreamRecord* rec = FindStream(stream);
  if (rec == nullptr) return;
  rec->owner = owner;
  rec->open_flag = open_flag;
  rec->stream_slot = stream_slot;
}

void SetStreamDataFile(std::FILE* stream, const DataFileRef& ref, bool read_only) {
  StreamRecord* rec = FindStream(stream);
  if (rec == nullptr) return;
  rec->owner = ref.owner;
  rec->open_flag = ref.open_close_flag;
  rec->stream_slot = ref.file;
  rec->record_file = true;
  rec->read_only = read_only;
}

bool IsStreamOwnedBy(std::FILE* stream, const void* owner) {
  const StreamRecord* rec = FindStream(stream);
  return rec != nullptr && rec->owner == owner;
}

bool HasHeldRanges(std::FILE* stream) {
  const StreamRecord* rec = FindStream(stream);
  return rec != nullptr && !rec->held.empty();
}

bool Reopen(StreamRecord* rec) {
  if (rec == nullptr || !rec->record_file || !rec->held.empty()) return false;
  if (rec->open_flag == nullptr || *rec->open_flag == 0 || rec->stream_slot == nullptr ||
      *rec->stream_slot != rec->stream) {
    return false;
  }
  platform::Platform& os = platform::Current();
  std::FILE* fresh = nullptr;
  if (os.Open(rec->path.c_str(), rec->read_only ? "rb" : "r+b", platform::kShareDenyNone, &fresh) !=
          platform::Error::kNone ||
      fresh == nullptr) {
    return false;
  }
  // As DataFileOpen leaves its streams (see there).
  std::setvbuf(fresh, nullptr, _IONBF, 0);
  std::FILE* const old = rec->stream;
  StreamRecord& next = RegisterStream(fresh, rec->path.c_str());
  next.owner = rec->owner;
  next.open_flag = rec->open_flag;
  next.stream_slot = rec->stream_slot;
  next.record_file = true;
  next.read_only = rec->read_only;
  // The old stream no longer leads to the owner: its close must not mark
  // the owner closed, new stream and all.
  rec->owner = nullptr;
  rec->open_flag = nullptr;
  rec->stream_slot = nullptr;
  rec->record_file = false;
  *next.stream_slot = fresh;
  os.Close(old);
  return true;
}

void CloseAllLibraryStreams() {
  // Closing removes entries (through the platform's hook), so work on a copy.
  std::vector<std::FILE*> open;
  for (const auto& entry : TheRegistry().streams) open.push_back(entry.first);
  for (std::FILE* stream : open) {
    StreamRecord* rec = FindStream(stream);
    if (rec == nullptr) continue;
    // The owner's own close, which leaves it closed before the stream goes.
    if (rec->stream_slot != nullptr && *rec->stream_slot == stream) {
      *rec->stream_slot = nullptr;
      if (rec->open_flag != nullptr) *rec->open_flag = 0;
    }
    platform::Current().Close(stream);
  }
}

}  // namespace zeb::detail
