// The POSIX layer's streams: every stream is a glibc fopencookie stream over
// a descriptor the layer owns, so the layer sees every close, including a
// caller's plain fclose: the cookie's close callback forgets the open,
// closes the descriptor (dropping its locks) and tells the library through
// the StreamGoneHook. Also the registry of the layer's opens, by stream and
// by inode.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "posix_layer.h"

namespace zeb::platform::posix {
namespace {

// A child made with fork (without exec) inherits the descriptors but not the
// classic locks, and its new opens conflict with the parent's through the
// kernel like any other process's: it must not count the inherited opens as
// its own siblings.
void LockStateForFork() { GetState().mutex.lock(); }
void UnlockStateInParent() { GetState().mutex.unlock(); }
void ResetStateInChild() {
  State& state = GetState();
  state.inodes.clear();
  ForgetNameWatchInChild(state);
  state.mutex.unlock();
}

}  // namespace

// Never destroyed: stdio may close streams during exit, after static
// destructors would have run.
State& GetState() {
  static State* state = [] {
    auto* created = new State;
    ::pthread_atfork(LockStateForFork, UnlockStateInParent, ResetStateInChild);
    return created;
  }();
  return *state;
}

void Unregister(State& state, OpenRecord* rec) {
  auto it = state.inodes.find(rec->inode);
  if (it == state.inodes.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), rec), list.end());
  if (list.empty()) state.inodes.erase(it);
}

ssize_t CookieRead(void* cookie, char* buffer, std::size_t size) {
  auto* rec = static_cast<OpenRecord*>(cookie);
  if (RefuseLost(rec)) return -1;
  for (;;) {
    const ssize_t n = ::read(rec->fd, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) {
      NoteFailure(rec, errno);
      return -1;
    }
  }
}

// Writes all of buffer; returns what was written (short on error: stdio
// treats any short count as an error, and a negative value is not allowed).
ssize_t CookieWrite(void* cookie, const char* buffer, std::size_t size) {
  auto* rec = static_cast<OpenRecord*>(cookie);
  if (RefuseLost(rec)) return 0;
  std::size_t allowed = size;
  if (rec->regular) {
    off_t position;
    if (rec->append) {
      struct stat st;
      position = ::fstat(rec->fd, &st) == 0 ? st.st_size : 0;
    } else {
      position = ::lseek(rec->fd, 0, SEEK_CUR);
      if (position < 0) position = 0;
    }
    const uint64_t room =
        static_cast<uint64_t>(position) >= kMaxFileSize ? 0 : kMaxFileSize - static_cast<uint64_t>(position);
    if (room < allowed) allowed = static_cast<std::size_t>(room);
  }
  std::size_t done = 0;
  while (done < allowed) {
    const ssize_t n = ::write(rec->fd, buffer + done, allowed - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      NoteFailure(rec, n < 0 ? errno : EIO);
      errno = rec->last_errno;
      return static_cast<ssize_t>(done);
    }
  }
  if (done < size) {
    rec->last_errno = EFBIG;
    errno = EFBIG;
  }
  return static_cast<ssize_t>(done);
}

int CookieSeek(void* cookie, off64_t* position, int whence) {
  auto* rec = static_cast<OpenRecord*>(cookie);
  const off_t result = ::lseek(rec->fd, static_cast<off_t>(*position), whence);
  if (result < 0) {
    rec->last_errno = errno;
    return -1;
  }
  *position = result;
  return 0;
}

int CookieClose(void* cookie) {
  auto* rec = static_cast<OpenRecord*>(cookie);
  const int saved = errno;
  State& state = GetState();
  std::FILE* stream = rec->stream;
  int rc;
  int close_errno;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ForgetStream(state, stream);
    Unregister(state, rec);
    rc = CloseDescriptor(state, rec->fd, rec->inode);
    close_errno = errno;
  }
  delete rec;
  const StreamGoneHook hook = GetStreamGoneHook();
  if (hook != nullptr && stream != nullptr) hook(stream);
  if (rc != 0) {
    errno = close_errno;
    return EOF;
  }
  errno = saved;
  return 0;
}

std::size_t OpenStreamCountForTesting() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.streams.size();
}

}  // namespace zeb::platform::posix
