// The platform layer: everything the library needs from the operating system's
// file services, behind one narrow interface. Exactly one implementation is
// built per OS (posix_platform.cc, win32_platform.cc); no other code of the
// library includes OS headers or calls open/fcntl/pread or their Win32
// counterparts. The layer knows nothing of the library above it: it includes
// no header of the library's and calls nothing of it, but for the one hook
// that tells whoever set it that a stream has gone (SetStreamGoneHook).
//
// Streams are stdio FILE* streams, because the library's public interface
// hands them to callers (fsopen, ZebOpenMnnnnTxt). The platform creates them,
// keeps what it needs about each one (descriptor, sharing state) and is told
// when one goes away, whoever closes it.
//
// Nothing here waits for another process unless it says so: a refused open
// or lock comes back at once as Error::kBusy. The retry policy (60 attempts,
// 1000 ms apart) lives in the library above; WaitForLock is the one call
// that waits, for as long as it is told, on the OS's queue for a lock.
#ifndef ZEB_LIB_PLATFORM_PLATFORM_H_
#define ZEB_LIB_PLATFORM_PLATFORM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zeb::platform {

// The categories the library acts on. Each implementation has one function
// that maps its OS error codes onto these.
enum class Error {
  kNone = 0,
  kBusy,      // sharing violation, or a byte range another open has locked: retry later
  kNotFound,  // the file, or a directory on its path, does not exist (ENOENT): never retried
  kExists,    // an exclusive create ("x" in the mode) met an existing file (EEXIST)
  kAccess,    // permission denied by the file system (not by another open)
  kNoSpace,   // the disk or a quota is full
  kTooLarge,  // the file would exceed a size limit (RLIMIT_FSIZE, 2 GiB offsets)
  kInvalid,   // the request itself is bad: path too long, unknown mode, bad stream
  kIo,        // anything else the OS reported
  // The file system says this open has lost its locks, or can no longer
  // tell whether it holds them: a network file system whose server dropped
  // them (GlusterFS with client.strict-locks on: EBADFD), whose link to the
  // server is down (ENOTCONN) or whose handle the server no longer knows
  // (ESTALE). The layer then refuses every further call on the stream with
  // this category, even once the file system would serve it again without
  // the locks: only a fresh open, with its own locks, is safe.
  kLockLost,
  // The OS offers nothing to answer the request with (a lock table on
  // Windows): no retry or other path will help.
  kUnsupported,
  // The open's file no longer has the name it was opened by: it was
  // removed, or another file was renamed into its place (a sysop's "cp F
  // F.TMP && mv F.TMP F"). What is written through the open reaches no
  // program that opens the path from now on: only a fresh open of the
  // path does.
  kReplaced,
};

// How a lock shares its range with other opens.
enum class LockKind {
  // Keeps every other open out of the range: a write lock where the
  // descriptor may write, a read lock where it may only read (docs/platform.md).
  kExclusive,
  // The lock of a read that changes nothing: exclusive as above when the
  // range is free, which costs one lock call; when other opens of this
  // layer hold it for reads of their own, shared with them, so that readers
  // do not wait for each other. Never shared with a write lock, nor with a
  // lock of a program outside the layer that the layer can see (a DOS node's
  // read lock: one hidden behind another open's shared lock is not seen).
  kRead,
};

// How a locked transfer (ReadLocked, WriteLocked) locks its bytes.
enum class TransferLock {
  kNone,       // not at all: the caller holds them already, or takes no locks
  kExclusive,  // for the transfer alone, as Lock
  kRead,       // for the transfer alone, as LockForRead
};

// The errno that goes with each category, as a DOS C library would set it
// (a sharing violation is EACCES, which ported door code retries on; kIo is
// EIO; kLockLost is EBADFD where the C library has it, else EIO). For layers
// and wrappers that report an Error without an errno of their own, so that
// callers looking at errno after a failure see a consistent pair.
int ErrnoFor(Error error);

// The category's name ("kBusy", ...), for test output.
const char* ErrorName(Error error);

// What the category means, in a few lower-case words ("permission denied",
// "in use by another program"), for messages to people.
const char* ErrorText(Error error);

// The one map of errno values (from the OS or the C runtime) onto the
// categories, for both layers. `lock_call` says the error came from a lock
// request, where EAGAIN and EACCES mean that another open holds the range
// (kBusy) rather than a permission problem.
Error ErrorFromErrno(int error, bool lock_call = false);

// `path`, a host path, made absolute against the working directory and
// with "." and ".." taken out; no file is looked at. False when the
// working directory cannot be had.
bool AbsoluteHostPath(const std::string& path, std::string* absolute);

// The drive letter, in capitals, that `path` starts with ("C:..."), when this
// system cannot say where that drive is: on POSIX no ZEB_DRIVE_X variable
// maps it (or it is empty), on Windows no drive has that letter. 0 for a
// path without a drive letter and for a mapped drive. Looks at no file.
char UnmappedDrive(const char* path);

// True when `path` (a DOS or host path, as Platform::Open takes it) names an
// existing directory, through a symbolic link too. Looks, never waits.
bool IsDirectory(const char* path);

// The variable that maps a drive letter on this system ("ZEB_DRIVE_C" on
// POSIX), or "" where drive letters are the system's own (Windows).
std::string DriveVariable(char letter);

// The DOS path that names `host`, an absolute host path, on a drive that a
// ZEB_DRIVE_X variable maps to a directory holding it (POSIX): "C:\BBS\NODE1"
// for /srv/dos/BBS/NODE1 under ZEB_DRIVE_C=/srv/dos, the names as `host`
// spells them; the drive whose directory holds it most closely when
// several do. *letter gets the drive letter. False when no mapped
// directory holds it, and always on Windows, whose paths are DOS paths.
// Compares the names as spelled (a mapped directory reached through a
// link is not seen); looks at no file.
bool DosPathOfHostPath(const std::string& host, std::string* dos, char* letter);

// `path` as messages show it, so that a person can paste it: a path with a
// drive letter as a DOS path (backslashes between the names); any other as
// the host names it: on POSIX with "/" between the names and every name
// that exists spelled as on disk (found in any letter case, as opens find
// it), the names past the first missing one as given; on Windows with
// backslashes. "" for null. Looks, never changes.
std::string PathAsNamed(const char* path);

// DOS sharing modes, as the DOS open call takes them.
enum ShareMode : int {
  kShareCompat = 0x00,     // treated as deny-none
  kShareDenyAll = 0x10,    // deny read and write to every other open
  kShareDenyWrite = 0x20,  // others may open for reading only
  kShareDenyRead = 0x30,   // others may open for writing only
  kShareDenyNone = 0x40,   // no restriction
};

// A file's last-write date and time, precise enough to be set back exactly
// (POSIX keeps the nanoseconds of st_mtim).
struct FileStamp {
  int64_t seconds = 0;      // since 1970-01-01 UTC
  int32_t nanoseconds = 0;  // 0 to 999,999,999
};

// A setting of the file system under a board that is known to lose updates
// (or to let a program write without its lock) when several machines share
// the board; see CheckMount.
struct MountWarning {
  std::string mount_point;  // where that file system is mounted
  std::string file_system;  // its type as the OS names it ("fuse.glusterfs", "nfs4", "cifs")
  std::string option;       // the setting to change ("direct-io-mode", "nobrl", ...)
  std::string text;         // one line for a sysop: what goes wrong, what to set instead
};

// One process that holds a lock of the OS's lock table (TableLock).
struct LockHolder {
  long pid = 0;
  // The descriptor through which it has the lock's open (open-file-
  // description locks); -1 for a classic lock, which the process owns.
  int fd = -1;
  // Its program's name (Linux: /proc/PID/comm, or the executable's name
  // where comm is cut to 15 characters); "" when it cannot be read.
  std::string program;
  // What it is doing, as the OS says: 'R' running, 'S' sleeping, 'D' in an
  // uninterruptible wait (a file system), 'T' stopped by a signal, 't'
  // stopped by a debugger, 'Z' ended but not reaped; '?' unknown.
  char state = '?';
};

// The value of TableLock::end for a lock that runs to the end of every
// offset (a POSIX lock of length 0, a DOS lock DOSBox-X made one).
inline constexpr uint64_t kLockToEnd = UINT64_MAX;

// One byte-range lock of the OS's lock table (ReadLockTable).
struct TableLock {
  std::size_t file = 0;  // index of its file in ReadLockTable's list
  uint64_t start = 0;    // first byte
  uint64_t end = 0;      // one past the last byte, or kLockToEnd
  bool write = false;    // exclusive; false: shared (a read lock)
  // Owned by one open of the file (Linux's open-file-description locks,
  // which zeb takes); false: owned by a process (classic fcntl locks,
  // which DOSBox-X, Wine's server and most scripts take).
  bool open_file_description = false;
  // Who holds it: for a classic lock its process; for an open-file-
  // description lock every process that has that open (one, or several
  // after a fork or a descriptor passed on), each once. Empty when the OS
  // shows none: another user's process, whose descriptors only root sees.
  std::vector<LockHolder> holders;
};

// One entry of a directory (ListDirectory).
struct DirectoryEntry {
  std::string name;
  bool directory = false;  // a directory (through a symbolic link too); else a file or anything else
  // The entry's file serial number as the listing gives it (POSIX d_ino),
  // for ReadLockTable; 0 where the system gives none (Windows).
  uint64_t inode = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // True when byte-range locks and sharing modes work on this system. Probed
  // once; does not touch any board file.
  virtual bool ShareInstalled() = 0;

  // Whether byte-range locks work on the file system that holds `directory`
  // (a DOS or host path of an existing directory), where the board's files
  // lie: a network mount may have no lock support though the machine's own
  // file systems do. On success sets *works and returns kNone. kNotFound
  // when the directory does not exist, kAccess when the layer cannot try it
  // there (it may not create a file in it); *works is then untouched. The
  // POSIX layer probes a scratch file that it creates there, unlinks at once
  // and closes, so nothing stays behind. The Windows layer, which cannot
  // tell one file system's locks from another's, answers as ShareInstalled
  // for any existing directory.
  virtual Error ShareInstalledIn(const char* directory, bool* works) = 0;

  // Opens `path` (a DOS path with an optional drive letter and backslashes,
  // or a host path) as a binary stdio stream. `mode` is an fopen mode
  // ("rb", "r+b", "wb", "w+b", "ab", "a+b"), optionally with C11's "x" after
  // a "w" mode ("w+bx": create, fail with kExists when the file exists, never
  // truncate) and with zeb's "p" after a "w" or "a" mode ("w+bxp": a file
  // the open creates lets in no users but its owner and group, 0660 before
  // the umask on POSIX; Windows ignores it); `share` a ShareMode. The sharing
  // check happens before any truncation, so a refused "wb" open leaves the
  // file as it was. On success stores the stream in *stream and returns kNone;
  // otherwise *stream is null and the result says why (kBusy for a sharing
  // violation, kNotFound when the file or a directory is missing and the mode
  // does not create, or the directory is missing when it does). Sets errno to
  // the matching value as well, so that fsopen behaves like fopen.
  virtual Error Open(const char* path, const char* mode, int share, std::FILE** stream) = 0;

  // Closes a stream that Open returned: flushes it, drops its locks and its
  // sharing state. The stream is gone afterwards even when the result is an
  // error (a failed flush of buffered data).
  virtual Error Close(std::FILE* stream) = 0;

  // Locks [offset, offset + length) of the stream's file for this open only,
  // without waiting. A range that another open (in this process or another)
  // has locked, or that overlaps a classic fcntl lock of another program,
  // gives kBusy. length 0 locks nothing and succeeds. Ranges are clipped
  // below the bytes the layer reserves for sharing state.
  virtual Error Lock(std::FILE* stream, uint32_t offset, uint32_t length) = 0;

  // Releases [offset, offset + length) of this open's locks. Parts of the
  // range that were not locked are ignored.
  virtual Error Unlock(std::FILE* stream, uint32_t offset, uint32_t length) = 0;

  // Lock with LockKind::kRead: for a read that changes nothing, shared with
  // other opens' read locks of this layer (see LockKind), without waiting.
  // The range must hold no lock of this open already (a read lock would
  // take the place of a write lock there). The default takes Lock's
  // exclusive lock.
  virtual Error LockForRead(std::FILE* stream, uint32_t offset, uint32_t length);

  // Lock (kExclusive) or LockForRead (kRead), waiting up to `milliseconds`
  // for another open to let go: the OS's own queue of waiting locks where
  // it has one (POSIX: an open-file-description lock wait cut short by a
  // timer), so that whoever waits longest tends to get the range first and
  // nobody waits longer than the holder keeps it. kNone once locked; kBusy
  // when the time ran out with the range still held; other errors as Lock.
  // Waiting takes no lock of the range in the meantime: a DOS node trying it
  // is refused only while the range is really locked. The default sleeps
  // the time and then tries once.
  virtual Error WaitForLock(std::FILE* stream, uint32_t offset, uint32_t length, LockKind kind, unsigned milliseconds);

  // One positioned transfer of [offset, offset + length) under a lock of
  // its own bytes, in one call: locks them as `lock` says without waiting,
  // moves the bytes as ReadAt / WriteAt, and lets go of the lock, trying the
  // unlock a second time when the first fails. *locked gets the lock's
  // result: kBusy when another open holds part of the range, or why it
  // cannot be locked; nothing is moved then (*done 0). *unlock gets the
  // unlock's result (kNone when nothing was locked): an error means that
  // the lock stays with the open. WriteLocked with `check_name` first makes
  // sure that the file still has its name (StillNamed) and moves nothing,
  // giving kReplaced, when it has not. The result is the first failure: the
  // lock's, the name's, or the transfer's. The defaults make those calls
  // one by one.
  virtual Error ReadLocked(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done,
                           TransferLock lock, Error* locked, Error* unlock);
  virtual Error WriteLocked(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                            std::size_t* done, TransferLock lock, bool check_name, Error* locked, Error* unlock);

  // kNone while the stream's file still has the name it was opened by (or
  // another of its names); kReplaced when it has none left: it was removed,
  // or another file renamed into its place. The Windows layer gives kNone:
  // a file open there can be neither removed nor replaced.
  virtual Error StillNamed(std::FILE* stream) = 0;

  // The length in bytes of the stream's file, in *length. The stream's
  // pending output is written first and its read-ahead discarded (the next
  // read sees the file as it is); its position is kept. A stream the layer
  // did not open (a caller's fopen) is measured by seeking to its end and
  // back. kInvalid for a stream that cannot be measured (a pipe, a
  // terminal); *length is then untouched.
  virtual Error Length(std::FILE* stream, uint64_t* length) = 0;

  // Stream-position transfers, as fread/fwrite/fflush, reported as counts of
  // whole items and a category for the failure (kNone at end of file).
  virtual std::size_t Read(void* buffer, std::size_t size, std::size_t count, std::FILE* stream, Error* error) = 0;
  virtual std::size_t Write(const void* buffer, std::size_t size, std::size_t count, std::FILE* stream,
                            Error* error) = 0;
  virtual Error Flush(std::FILE* stream) = 0;

  // Positioned transfers on the stream's file that neither use nor move the
  // stream's position or buffer. *done receives the number of bytes moved; a
  // read that meets the end of the file returns kNone with *done short.
  virtual Error ReadAt(std::FILE* stream, uint64_t offset, void* buffer, std::size_t length, std::size_t* done) = 0;
  virtual Error WriteAt(std::FILE* stream, uint64_t offset, const void* buffer, std::size_t length,
                        std::size_t* done) = 0;

  // Sets the length of the stream's file to `length` bytes: bytes beyond it
  // are cut off, and a file shorter than that is extended with zeros. The
  // stream's pending output is written first (it would land after the cut
  // and lengthen the file again) and its read-ahead is discarded; its
  // position is kept, even when it now lies past the end. Locks are not
  // looked at: the caller holds what it needs. kInvalid for a stream that
  // may not write or is not a regular file, kTooLarge for a length beyond
  // what the layer allows, otherwise the category of the OS's refusal; the
  // length is then unchanged.
  virtual Error Truncate(std::FILE* stream, uint64_t length) = 0;

  // True when `path` names an existing file or directory.
  virtual bool Exists(const char* path) = 0;

  // True when both paths name the same existing file (hard links, other
  // spellings and case included); false when either does not exist.
  virtual bool SameFile(const char* path_a, const char* path_b) = 0;

  // The last-write stamp of an open stream's file, and setting it.
  virtual Error GetStamp(std::FILE* stream, FileStamp* stamp) = 0;
  virtual Error SetStamp(std::FILE* stream, const FileStamp& stamp) = 0;

  // Looks up the file system that holds `path` (an existing file or
  // directory, DOS or host path) in the OS's mount table and puts into
  // *warnings each of its settings known to lose updates on a board shared
  // between machines; none for a local disk. kNotFound when the path does
  // not exist (*warnings is then empty). Reads, never writes. The Windows
  // layer has no mount table to read and finds nothing.
  virtual Error CheckMount(const char* path, std::vector<MountWarning>* warnings) = 0;

  // Reads the OS's table of byte-range locks and puts into *locks those on
  // the files `paths` (DOS or host paths, as Open takes them), ordered by
  // file, then by start; files that do not exist have none. `inodes` may
  // give, for each path, the serial number its directory's listing gave
  // (DirectoryEntry::inode; 0, or a shorter list, for none): such a file is
  // known by it and its directory, and looked at itself only when it holds
  // a lock, so that a directory of thousands of files costs no call per
  // file. *sizes gets each file's length in bytes; -1 for one that does not
  // exist, and for one given with its serial number that holds no lock.
  // The table is read once, so it shows one moment; a lock taken or let go
  // while its holders are looked up may come without holders. Reads, never
  // locks or writes. kNone; kUnsupported where the OS keeps no table that
  // can be read (Windows), kNotFound where it would but has none (Linux
  // without /proc), kAccess or kIo when it cannot be read; *locks is then
  // empty.
  virtual Error ReadLockTable(const std::vector<std::string>& paths, const std::vector<uint64_t>& inodes,
                              std::vector<TableLock>* locks, std::vector<int64_t>* sizes) = 0;

  // The entries of the directory `path` (DOS or host path) without "." and
  // "..", in byte order of their names. kNotFound when it does not exist or
  // is not a directory, kAccess when it may not be read.
  virtual Error ListDirectory(const char* path, std::vector<DirectoryEntry>* entries) = 0;

  // Sleeps for the given number of milliseconds.
  virtual void Sleep(unsigned milliseconds) = 0;

  // The host path that `path` resolves to as Open would use it for an
  // existing file (for messages, tools and tests). kNotFound when a drive
  // letter is not mapped.
  virtual Error HostPath(const char* path, std::string* host_path) = 0;

  // The three calls below take DOS or host paths as Open does and do not
  // wait for another process: what another open prevents comes back at once.

  // Creates the directory `path` and every missing directory above it, each
  // with no access for users outside its owner and group (POSIX: 0770
  // before the umask; Windows: the ACL its parent passes on). kNone also
  // when it exists already as a directory; kExists when it, or a directory
  // on its way, exists as something else; kNotFound when a drive letter is
  // not mapped. On failure the directories made before the one that failed
  // stay.
  virtual Error MakeDirectory(const char* path) = 0;

  // Puts the file `from` in the place of `to` in one step, so that an open
  // of `to` finds either the old or the new file, never neither: `to` then
  // names what `from` named and `from` is gone. Opens of the old `to` keep
  // reading the old file. kNotFound when `from` does not exist or a drive
  // letter is not mapped; kBusy when the OS replaces no file that is open
  // (Windows) and `to` is open, in this process or another: a caller that
  // has `to` open itself may close it and call again. Both files stay as
  // they were on failure.
  virtual Error ReplaceFile(const char* from, const char* to) = 0;

  // Removes the file `path`. kNotFound when there is no such file; kBusy
  // when the OS removes no file that is open (Windows) and it is open. The
  // file stays on failure.
  virtual Error RemoveFile(const char* path) = 0;

  // Creates the file `path` new and empty and closes it again, for a new
  // board's files that nobody holds open yet: no sharing state is taken,
  // since the file is not open when the call returns. kExists when a file
  // of that name exists already (on POSIX in any letter case, as Open
  // finds names), kNotFound when its directory is missing or a drive
  // letter is not mapped, else the category of the OS's refusal; nothing
  // is made then.
  virtual Error CreateEmptyFile(const char* path) = 0;
};

// Called with every stream that goes away, whether the library closed it
// through Platform::Close or a caller closed it with fclose. The library uses
// it to forget the stream, so that nothing is closed twice.
using StreamGoneHook = void (*)(std::FILE* stream);
void SetStreamGoneHook(StreamGoneHook hook);
StreamGoneHook GetStreamGoneHook();

// The platform in use: the OS implementation unless a test has installed a
// wrapper (fault injection). Install returns the previous one; passing null
// restores the OS implementation. The installed object must outlive its use.
Platform& Native();
Platform* Install(Platform* platform);
namespace installed {
extern std::atomic<Platform*> g_platform;  // Install's, or null for Native
}  // namespace installed
// Inline: every call of the library on a file starts here.
inline Platform& Current() {
  Platform* platform = installed::g_platform.load(std::memory_order_acquire);
  return platform != nullptr ? *platform : Native();
}

}  // namespace zeb::platform

#endif  // ZEB_LIB_PLATFORM_PLATFORM_H_
