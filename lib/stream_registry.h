// The streams the library opened: one record per open stream with all the
// library knows of it (who owns it, its path, the length it is known to
// have, whether a lock stuck on it or the file system dropped its locks,
// and the ranges held on it across calls), found by one lookup, and the
// one reopen of a stream in place that record files and the ranges held on
// them share.
//
// The platform tells the registry when a stream goes away (the library's
// close or a caller's fclose); the registry then marks the owner closed
// through the places the owner gave it (a DATAFILE's OpenCloseFlag and
// File, a reader's Stream), so that nothing closes or uses it again.
#ifndef ZEB_LIB_STREAM_REGISTRY_H_
#define ZEB_LIB_STREAM_REGISTRY_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zebapi.h"

namespace zeb::detail {

// A range held across calls (DATAFILE::LockRecord, an index's gate or
// slots): locked once and reused by every transfer inside it until dropped.
struct HeldRange {
  uint32_t offset;
  uint32_t length;
  uint64_t end() const { return uint64_t{offset} + length; }
};

struct StreamRecord {
  std::FILE* stream = nullptr;
  std::string path;  // as fsopen was given it, for ZebLastWait and reopens

  // The owner, when there is one: what is cleared when the stream goes
  // (its flag to 0, its stream pointer to null), so that the owner counts
  // as closed whoever closed the stream.
  void* owner = nullptr;
  int16_t* open_flag = nullptr;
  std::FILE** stream_slot = nullptr;
  // A DATAFILE object's stream, which can be reopened in place (Reopen).
  bool record_file = false;
  bool read_only = false;  // opened "rb" (ZebReadOnly), and reopened so

  // The least length, in bytes, the file is known to have: 0 until set.
  // Record files do not shrink under the library (a write that it takes
  // back only returns a file to a length it had), so a record that ends
  // within it is overwritten in place, and only a write past it must
  // measure the file.
  uint32_t known_length = 0;
  // An unlock failed twice: the lock lasts as long as this open.
  bool stuck = false;
  // The file system reported that this open lost its locks
  // (platform::Error::kLockLost). Its held ranges are held no more, though
  // they stay listed until their holders drop them, so that transfers
  // inside them keep failing rather than run unlocked. No lock is taken on
  // it again, and a record file gets a fresh open once nothing is held on
  // it.
  bool lost = false;
  std::vector<HeldRange> held;
};

// The record of a stream the library opened, or null. One lookup; the
// stream used last is answered without one.
StreamRecord* FindStream(std::FILE* stream);

// Registers a stream fsopen returned; `path` is what it was opened with.
StreamRecord& RegisterStream(std::FILE* stream, const char* path);

// The owner of a registered stream: `open_flag` (may be null) goes to 0
// and `*stream_slot` to null when the stream goes away.
void SetStreamOwner(std::FILE* stream, void* owner, int16_t* open_flag, std::FILE** stream_slot);
// The same for a DATAFILE object's stream, which can be reopened in place;
// `read_only`: the object opened it "rb" (ZebReadOnly), and so reopens it.
void SetStreamDataFile(std::FILE* stream, const DataFileRef& ref, bool read_only);
bool IsStreamOwnedBy(std::FILE* stream, const void* owner);

// True when any range is held across calls on the stream.
bool HasHeldRanges(std::FILE* stream);

// Gives the record file that owns `rec` a fresh open of its path in place
// of the stream, when nothing is held on it across calls (closing the
// stream would drop that hold behind its holder's back): the new open comes
// first, in the mode of the old one and deny-none, never creating the file;
// then the owner's File points to it and the old stream is closed, which
// drops every lock of that open. True when the stream was replaced (`rec`
// is gone then). False, with everything as it was, when there is nothing to
// replace or the path cannot be opened at this moment; errno says why.
bool Reopen(StreamRecord* rec);

// Closes every registered stream (the exit handler); their owners end up
// marked closed.
void CloseAllLibraryStreams();

}  // namespace zeb::detail

#endif  // ZEB_LIB_STREAM_REGISTRY_H_
