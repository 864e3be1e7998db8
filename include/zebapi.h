// zebapi.h - typed, lock-safe access to a multi-node board's shared data files.
//
// Every data file of the board is a sequence of fixed-size little-endian
// records that the nodes of the board (this library's programs, DOS programs
// on other machines or under an emulator) read and write at the same time.
// This header is the library's whole public interface:
//
//   - shared record files: share detection, share-aware open, locked record
//     transfers and the record-file template DATAFILE;
//   - shared text streams and the buffered text reader;
//   - the library context: the two directories, the area counts, the error
//     routine, the fifteen global file objects, ZebInitialize and
//     ZebOpenNode (a door's start, with errors returned);
//   - the record layouts of every file and one wrapper class per file, with
//     the name indexes, message headers, counters, chat rings and set-up;
//   - the bit-field, text and copy helpers;
//   - the console, the index rebuild and the creation of a new board;
//   - running as the owner of a board (ZebActAsOwnerOf), for programs that
//     are run as root.
//
// Conventions that hold throughout:
//   - A record number is a 32-bit signed value; record 1 is the first record
//     and record n starts at byte (n - 1) * record size.
//   - Text fields are fixed-width char arrays holding a NUL-terminated string;
//     the width includes the NUL. A field read from a file may lack its NUL
//     (a damaged or foreign file); the library itself never reads past a
//     field's width, and callers should bound their reads the same way.
//   - Paths are DOS paths of at most 80 characters: backslashes, an optional
//     drive letter (mapped on POSIX through the environment variable
//     ZEB_DRIVE_X, see docs/platform.md), or plain host paths.
//   - One thread per process. The concurrency is between processes, one per
//     node; nothing here is thread-safe.
//   - Every open and every lock refused by another process is retried
//     through ZebDelayRoutine (1000 ms) for 60 attempts per call (record
//     transfers, index operations and counters then go on waiting);
//     ZebWaitLimit bounds every wait, ZebLastWait says what is waited for.
//   - The bool results of record transfers (Read, Write, their compounds,
//     LockRecord, putch) say whether the record moved; they are
//     [[nodiscard]], so that a transfer that did not happen is not taken for
//     one that did.
//
// Caveats: what every door author must know.
//   - Calls wait. An open or a lock that another node refuses is tried again
//     after each refusal, 60 times (fsopen, fsread, fswrite, LockRecord, the
//     text streams and the reader) or for as long as it takes (DATAFILE::Read
//     and Write, the name indexes, the counters). With the library's own
//     ZebDelayRoutine each wait ends as soon as the holder lets go (it waits
//     on the OS's queue for the lock), else after 1000 ms; a routine of the
//     program's own is called instead and then the lock is tried again. A
//     program that must never hang sets ZebWaitLimit; ZebLastWait says what
//     it waits for.
//   - A transfer locks its record for the transfer only. A read-modify-write
//     that no other node may interleave holds the record: LockRecord, Read,
//     change, Write, UnlockRecord. Hold one record at a time per object, and
//     briefly: every other node waits meanwhile. A hold lives as long as the
//     object's stream: closing the object, or fclose of its File, drops it.
//     Reads share a record with other zeb programs' reads, never with a
//     writer or a hold.
//   - One board per process, one thread. The directories, IsShare and the
//     fifteen global objects belong to the process; nothing here is
//     thread-safe, and a child made by fork opens its own files.
//   - DOS nodes are not queued. They lock by DOS's rules: refused at once
//     while zeb holds a record (and zeb never holds one longer than a
//     transfer or a hold). Under DOSBox-X a DOS lock of 64 KiB or more is
//     not what it asks for, and a DOS program that closes a second handle of
//     a file loses its locks (docs/platform.md).
//   - Locks are advisory on POSIX. A program that takes none (an editor, cp,
//     a script with flock) is not kept out. A file that such a program
//     replaces by a rename, or removes, while the library has it open is
//     noticed at the next write: it is opened afresh by its path, or the
//     write fails, never reported as made.
//   - A board shared between machines needs a network file system whose
//     locks reach the server and which serves the files from no cache of its
//     own (docs/deployment.md; ZebCheckMount tells the known bad settings).
#ifndef ZEBAPI_H_
#define ZEBAPI_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

// ZEB_VERSION_MAJOR, _MINOR, _PATCH, _STRING and _NUMBER of this library.
#include "zeb_version.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "zebapi.h maps the board's little-endian records straight onto structs: little-endian hosts only"
#endif

// Everything declared from here to the end of the header is the library's
// interface, and the only part of it that a shared build of the library
// exports (it is built with hidden visibility). Marking the whole region,
// rather than each declaration, keeps every declaration added to this header
// exported without a marker that could be forgotten. Programs that include
// the header see the same visibility, so their references bind to the
// library's definitions also when they are built with hidden visibility.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC visibility push(default)
#endif

// ===========================================================================
// Shared record files
// ===========================================================================

// 1 while byte-range locks are taken around every record transfer; 0 until
// ZebCheckForShareExe (called by ZebInitialize) has found that they work.
extern int16_t IsShare;

// DOS sharing modes for fsopen.
constexpr int kZebDenyAll = 0x10;    // no other open may read or write
constexpr int kZebDenyWrite = 0x20;  // other opens may only read
constexpr int kZebDenyRead = 0x30;   // other opens may only write
constexpr int kZebDenyNone = 0x40;   // no restriction (every record file)

// The wait between two attempts of a refused open or lock: 1000 ms, or
// that second in parts under ZebWaitBursts. While this points at the
// library's own routine (the default), a lock's wait is made on the
// system's queue for the lock instead, so that it ends as soon as the
// holder lets go (and lasts no longer than the delay), and an open's wait
// in short growing pauses with the open tried after each. A program (or a
// test) may point it at its own routine, for instance one that keeps a user
// interface alive while another node holds a record: every wait then calls
// it, with 1000 (or the part), and the lock or open is tried again when it
// returns.
extern void (*ZebDelayRoutine)(unsigned milliseconds);

// The most refused attempts that one wait of the library may take before
// the call gives up; 0 (the default) keeps the waits described with each
// call: 60 attempts for fsopen, fsread, fswrite, LockRecord, the text
// streams and the reader, and no end for DATAFILE::Read and Write, the name
// index operations and the waiting-message counters, which wait for as long
// as another node holds what they need. A wait is the run of refused
// attempts at one lock, or at one open, inside one call. A limit never
// makes a wait longer than it is without one: with 60, every wait ends
// after at most a minute, and a call that would wait without end fails as
// it fails on an error (Read and Write give false with nothing transferred,
// Search, Insert and Replace 0, a counter update is not made). ZebLastWait
// then says what was waited for.
extern int32_t ZebWaitLimit;

// How often a byte-range lock that another process holds is tried again
// within each retry delay, for a program that would rather meet a busy
// node's free moments than its locks: 0 (the default) keeps the waits
// described with each call, one lock call and then ZebDelayRoutine(1000).
// N from 1 to 1000 (more counts as 1000): every attempt is a burst of 64
// lock calls made one after the other, and the delay after a refused
// attempt is spent in N parts of 1000 / N ms each (waited as
// ZebDelayRoutine says), with such a burst after each part but the last. A wait so lasts as long as without
// bursts and counts the same attempts (60 a minute, ZebWaitLimit,
// ZebWait::Attempts), but a record that another node locks again and again
// with short free moments in between (a DOS door updating it in a loop,
// free a few per cent of the time) is had within a second or two, where one
// try a second keeps meeting the lock. The cost is CPU time: N bursts a
// second while a wait lasts. Opens refused by a sharing mode wait as
// described with fsopen.
extern int32_t ZebWaitBursts;

// What the library waits for, or last waited for. Filled in just before
// each call of ZebDelayRoutine (so that a routine of the program can say
// what it waits for) and kept afterwards.
struct ZebWait {
  // The file: a record file's FileName, or the path given to fsopen; cut to
  // fit, NUL-terminated; "" for a stream the library did not open.
  char Path[256];
  // The record, 1 for the first, when the lock is that of one record of a
  // record file (a transfer, LockRecord, a slot of a name index, a counter);
  // 0 for any other range and for an open.
  int32_t Record;
  // The byte range asked for; Offset and Length 0 for an open refused by
  // another program's sharing mode.
  uint32_t Offset;
  uint32_t Length;
  // The refused attempts of this wait so far (1 at its first delay).
  int32_t Attempts;
  // 1 once the call has given up on this wait (after its 60 attempts, or at
  // ZebWaitLimit), 0 while it waits and once it got what it waited for.
  int16_t GaveUp;
};
// A program may clear it (ZebLastWait = ZebWait()) to tell a later wait
// from an earlier one.
extern ZebWait ZebLastWait;

// Looks for working byte-range locks and sharing modes on the file system
// that holds the board, sets IsShare to 1 when they work and to 0 otherwise,
// and returns that value. The board is node 1's MWORK directory (under
// ZebNode1sMainDirectory); while that does not exist, node 1's main
// directory, then ZebNodesMainDirectory; with none of them set or there,
// the machine's temporary directory. On POSIX the probe makes a scratch
// file there (ZBnnnnn.TMP), which it unlinks at once and closes; a
// directory where no file may be made is passed over like a missing one.
// On a file system without working locks (a network mount without lock
// support) IsShare is 0: records are transferred without locks, as DOS does
// without its file-sharing service, and 'zeb check' says so. On Windows the
// answer is always 1.
int16_t ZebCheckForShareExe();

// A setting of the file system under a board that is known to lose updates
// when several machines share the board (see ZebCheckMount). Every text is
// NUL-terminated, cut to fit when longer.
struct ZebMountWarning {
  char MountPoint[256];  // where that file system is mounted (a host path)
  char FileSystem[32];   // its type as the OS names it: "fuse.glusterfs", "nfs4", "cifs", ...
  char Option[48];       // the setting to change: "direct-io-mode", "performance.write-behind", "nobrl", ...
  char Text[384];        // one line for a sysop: what goes wrong, and what to set instead
};

// Looks up the file system that holds `directory` (a DOS path, its drive
// letter mapped as for fsopen, or a host path) in the operating system's
// mount table and checks it against the settings known to lose updates on
// a board shared between machines: GlusterFS mounted without
// direct-io-mode=enable, or its volume with performance.write-behind or
// performance.quick-read on or client.strict-locks off (read from the
// client's own .meta directory on the mount); NFS with nolock or
// local_lock=posix/all; SMB with nobrl or cache=loose; sshfs. Stores up to
// `count` warnings in `warnings` (null when count is 0) and returns how many
// there are, which may be more than count: 0 for a local disk, a setting
// not known to lose updates, or a system without a mount table (Windows);
// -1 when the directory does not exist. Reads, never writes.
// docs/deployment.md explains each warning.
int16_t ZebCheckMount(const char* directory, ZebMountWarning* warnings, int16_t count);

// Joins a directory and a file name into `buffer`: the directory unchanged,
// then a backslash unless the directory already ends in one (an empty
// directory gives a leading backslash), then the name. Returns buffer. The
// caller's buffer must hold the result; the library itself builds its paths
// without this limit and refuses those over 80 characters when it opens them.
char* ZebMakePathName(char* buffer, const char* directory, const char* name);

// 1 when the path names an existing file or directory, else 0.
int16_t ZebFileExist(const char* path);

// 1 when both paths name the same existing file or directory, whatever the
// spelling (letter case, a drive letter or a host path, "..") and also
// through hard and symbolic links; 0 otherwise, also when either does not
// exist. Looks, never changes.
int16_t ZebSameFile(const char* path_a, const char* path_b);

// When `path` starts with a drive letter ("C:...") that this system cannot
// place (on POSIX: no environment variable ZEB_DRIVE_C maps it, or it is
// empty; on Windows: no drive has that letter), stores one sentence for a
// person saying so and what to set into buffer (at most size - 1
// characters, always NUL-terminated when size > 0) and returns true. False,
// with buffer "", for a path without a drive letter and one whose drive is
// placed. The sentence for Z: also says that Windows builds under Wine
// write such paths (Wine's drive Z: is /).
bool ZebDriveHint(const char* path, char* buffer, std::size_t size);

// `path` as a message shows it to a person, who may paste it into a shell
// or at a DOS prompt: a DOS path (one that starts with a drive letter) as a
// DOS path, with backslashes; any other as the host names it: on POSIX with
// "/" between the names and each name that exists spelled as on disk (the
// library finds names in any letter case, and keeps FileName in capitals),
// the names past the first missing one as given; on Windows with
// backslashes. Into buffer (at most size - 1 characters, NUL-terminated);
// false, with buffer "" (when size > 0), when it does not fit or path is
// null. Looks, never changes.
bool ZebDisplayPath(const char* path, char* buffer, std::size_t size);

// The longest main directories whose every path fits DOS's 80 characters:
// node 1's holds MWORK\NETWORK.DAT, a node's NWORK\EVENTS.DAT. One trailing
// backslash does not count (ZebMakePathName adds none after it).
constexpr std::size_t kZebMaxNode1sDirectory = 62;
constexpr std::size_t kZebMaxNodesDirectory = 63;

// When `directory` is too long to be node 1's main directory (`node1`
// true) or a node's (false), stores the end of a sentence for a person
// ("DIR has 70 characters, too many for the paths under a node's main
// directory (NWORK\EVENTS.DAT the longest) to fit DOS's 80: it may have at
// most 63 (64 with a trailing backslash)") into message (at most size - 1
// characters, NUL-terminated) and returns true; false, with message "",
// when it fits. ZebOpenNode and the zeb command refuse such directories.
bool ZebDirectoryTooLong(const char* directory, bool node1, char* message, std::size_t size);

// The length in bytes of an open stream's file, found by seeking to the end
// and back; the stream's position is unchanged. -1 when the stream cannot
// seek; lengths above 2^31 - 1 are reported as 2^31 - 1.
int32_t ZebFileLength(std::FILE* stream);

// Opens `path` as fopen does with `mode` ("rb", "r+b", "wb", "w+b", ... and
// C11's exclusive "w+bx", which also never follows a link in the file's
// place), in the DOS sharing mode `share`. A "p" after a "w" or "a" mode is
// this library's own: a file that the open creates lets in no users but
// its owner and group, whatever the umask allows (POSIX 0660 before the
// umask; ignored on Windows), for files that hold passwords. An open that
// another program's open refuses (a sharing violation), or that fails for a
// passing reason (no free handle, an I/O error), is retried: 60 attempts,
// ZebDelayRoutine(1000) after each failure, the last one included (fewer
// under ZebWaitLimit). Returns null at once, with errno as fopen sets it,
// for what waiting cannot change: ENOENT when the file or a directory on its
// path does not exist (and the mode does not create it); EACCES, EPERM or
// EROFS when the file's permissions or a read-only file system refuse the
// access the mode asks for; EISDIR (POSIX; EACCES on Windows) when the path
// is a directory; EEXIST for "x" and an existing file; EINVAL for a mode
// that can never work. Otherwise null after the last refusal. A stream that
// this returns may be closed with fclose; the library notices.
std::FILE* fsopen(const char* path, const char* mode, int share);

// fread and fwrite at the stream's position, with the bytes they move locked
// while IsShare is 1: the range [position, position + size * count) is locked
// without waiting, a refusal is retried 60 times with ZebDelayRoutine(1000)
// after each, and after the 60th refusal 0 is returned with nothing moved.
// fswrite flushes the stream before it unlocks, and reports 0 when that
// flush fails. No lock is taken while IsShare is 0 or when size * count is 0,
// nor for a range that a DATAFILE::LockRecord of the same stream holds.
// An unlock that the OS refuses is tried once more; if it still fails, the
// lock stays as long as the stream is open (the stream is the caller's and
// is never closed here). On a DATAFILE's File the object clears it at its
// next transfer or UnlockRecord that leaves it holding nothing (see Read).
// A stream whose file system reports that it has lost its locks (a network
// file system cut off from its server, see DATAFILE::Read) gives 0 from
// then on, without transferring anything: close it and open it again.
// Return the number of whole items transferred.
unsigned fsread(void* buffer, unsigned size, unsigned count, std::FILE* stream);
unsigned fswrite(const void* buffer, unsigned size, unsigned count, std::FILE* stream);

// ===========================================================================
// Shared text streams
// ===========================================================================
// fgetc, fputc, fgets, fputs and fprintf for a stream of a text file that
// other nodes read and write too (bulletins, logs, menus). The stream is
// normally one from fsopen; these functions neither open nor close it.
//
// Each call first measures the file's length by seeking to the end and back
// (the position is kept, read-ahead is discarded, pending output is written),
// then, while IsShare is 1 and the length is above 0, locks the whole file as
// it is at the call, [0, length): a refusal is retried 60 times with
// ZebDelayRoutine(1000) after each. Bytes appended by the call lie beyond
// the lock. The writers flush the stream before they unlock, so the bytes are
// in the file before another node may lock them; a failed flush is reported
// as the call's error result.
//
// When the lock cannot be had (refused for all 60 attempts, a null stream,
// or a stream the library cannot lock, such as one opened with plain fopen
// while IsShare is 1) the stream operation is not performed at all: nothing
// is read, written or moved, and the call gives the lock-failure result named
// below. Otherwise it gives what the standard function gives. A stream that
// cannot seek (a pipe, a terminal) is used without a lock.

// As fgetc: the byte read (0 to 255), or -1 at the end of the file or on an
// error. -1 when the lock cannot be had.
int fsgetc(std::FILE* stream);

// As fputc: the character written (as unsigned char), or -1 on an error.
// -1 when the lock cannot be had.
int fsputc(int character, std::FILE* stream);

// As fgets: reads at most n - 1 bytes, up to and including a line end, into
// buffer and NUL-terminates them; returns buffer, or null at the end of the
// file (nothing read) or on an error. Null, with the buffer untouched, when
// the lock cannot be had.
char* fsgets(char* buffer, int n, std::FILE* stream);

// As fputs: non-negative on success, -1 on an error. -1 when the lock cannot
// be had.
int fsputs(const char* text, std::FILE* stream);

#if defined(__GNUC__) || defined(__clang__)
#define ZEB_PRINTF_LIKE(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#else
#define ZEB_PRINTF_LIKE(format_index, first_argument)
#endif

// As fprintf: the number of bytes written, or a negative value on an error.
// -1 when the lock cannot be had.
int fsprintf(std::FILE* stream, const char* format, ...) ZEB_PRINTF_LIKE(2, 3);

// Reads a NUL-terminated string: bytes up to and including the next NUL byte,
// but at most n of them, into buffer (which must hold n + 1 bytes). Stops
// early at the end of the file or on a read error; the end-of-file value is
// never stored as a character. The buffer always ends up holding a
// NUL-terminated string (buffer[0] is set to NUL before anything else).
// Returns a pointer to the NUL that ends it: buffer + the number of
// characters stored. The stream is left just behind the NUL byte read, or
// behind the n-th character. When the lock cannot be had: buffer, holding "",
// with the stream untouched. A null buffer gives null and reads nothing.
char* fsgetstring(char* buffer, unsigned n, std::FILE* stream);

// ===========================================================================
// Buffered text reader
// ===========================================================================
// A read-only reader of DOS text files that other nodes may be using. The
// file is fetched in windows of at most 30720 bytes into a 32000-byte heap
// buffer, each window locked as fsread locks it (exactly its bytes, while
// IsShare is 1, a refusal retried 60 times) and read at its own offset in one
// transfer. The reader:
//   - turns CR LF, and any run of CRs ended by an LF, into a single LF; a CR
//     not followed (after further CRs) by an LF comes back as 13, one per
//     call, wherever window boundaries fall;
//   - ends the text at the first Ctrl-Z (26): nothing behind it is returned;
//   - sees the file as long as it was at bopen: later appends are not read,
//     and a window that runs past a shortened end reads as the end.
// At most 20 readers are open at once in a process. The reader never seeks:
// nothing else may use or move its stream. The library's exit handler closes
// readers' streams with the other library streams but frees no reader.

// The control block of one open reader. Read the fields, never change them.
struct BFILE {
  std::FILE* Stream;      // the file, opened "rb", deny-none
  unsigned char* Buffer;  // 32000 bytes; a window uses at most the first 30720
  unsigned char* Cursor;  // the next byte of the window to take (set by the first fetch)
  int16_t BytesLeft;      // bytes of the current window not yet taken (0 to 30720)
  int32_t BytesFetched;   // bytes of the file read into Buffer so far, windows added up
  int32_t FileLength;     // the file's length at bopen
  // CRs of one run already taken from the windows but not yet returned: the
  // byte that follows the run (at Cursor, or in the next window) decides
  // whether they fold into an LF or come back one by one as 13.
  int32_t PendingCRs;
  // The first Ctrl-Z in the current window, or null when it has none.
  unsigned char* TextEnd;
};

// Opens `path` for reading (fsopen "rb", deny-none, so a refused open is
// retried 60 times and a missing file gives null at once). Returns the new
// reader, or null when 20 readers are already open (nothing is opened then),
// when memory runs out, when the file cannot be opened or its length cannot
// be measured; whatever was allocated or opened is released again. Prints
// nothing.
BFILE* bopen(const char* path);

// Closes the reader's stream and frees its buffer and control block; its
// table entry becomes free for the next bopen. A null pointer, or a reader
// that is not open (already closed by bclose or bcloseall), is ignored.
void bclose(BFILE* reader);

// Closes every open reader, in the order they hold their table entries.
void bcloseall();

// The next character, 0 to 255, or -1 at the end of the text (the end of the
// file as it was at bopen, or a Ctrl-Z). A window that cannot be read (its
// lock refused for 60 attempts, or fewer bytes than asked) also gives -1 but
// leaves the reader as it was, so a later call tries that window again.
// -1 for a null reader.
int bgetc(BFILE* reader);

// As fgets over bgetc: stores characters while fewer than n - 1 are stored,
// stopping after an LF (which is stored) or at the end; then a NUL. Returns
// buffer, or null when the end came before any character (the buffer is then
// untouched). With n = 1 nothing is read and buffer receives "". Null, with
// nothing read or stored, when n is below 1 or the reader or buffer is null.
char* bgets(char* buffer, int n, BFILE* reader);

// ===========================================================================
// Library context: globals and the error routine
// ===========================================================================

// This node's main directory and node 1's main directory (at most 80
// characters each, with or without a trailing backslash; empty is the root of
// the current drive). The program sets them before it opens any file.
extern char ZebNodesMainDirectory[81];
extern char ZebNode1sMainDirectory[81];

// Record counts of MWORK\MCONF.DAT and MWORK\FAREA.DAT, set by ZebInitialize.
extern int16_t ZebNumberOfMessageAreas;
extern int16_t ZebNumberOfFileAreas;

// Called with "Unable to open: %s" and the path in capitals when a record
// file can be neither opened nor created (control characters of the path,
// which a board file may have named, shown as '?'). The default routine prints the
// formatted text to standard output without a line end and ends the program
// with exit code 1 (exit handlers and static teardown run). A program may
// install its own; when that returns, the object stays closed and its reads
// and writes do nothing.
extern void (*ZebErrorRoutine)(const char* format, ...);

// The library's start-up, called once after both directories are set:
// share detection (IsShare), record 1 of SYSDAT1.DAT read into
// ZebSysDat1_Dat (the buffer stays zero when the file has no record 1), the
// conference and file-area counts taken from MCONF.DAT and FAREA.DAT, and
// USERS.DAT, USERS.SPM, USERS.SPF, USERS.IDX and ALIAS.IDX opened and left
// open. Missing files are created empty, inside a board only (see
// ZebIsBoardDirectory). Registers the exit handler, which
// closes every stream the library opened and still has open (never the
// standard streams, never one twice).
void ZebInitialize();

// Results of ZebOpenNode.
constexpr int16_t kZebNodeOpened = 0;
constexpr int16_t kZebNodeNotFound = 1;  // no such directory (or its drive letter is not placed),
                                         // no directory given, or one too long for the paths
                                         // under it (over kZebMaxNodesDirectory characters)
constexpr int16_t kZebNodeNotANode = 2;  // the directory holds no SYSDAT2.DAT, or one without a record 1
constexpr int16_t kZebNodeNoBoard = 3;   // SYSDAT2.DAT names a node 1 directory that does not exist,
                                         // one without SYSDAT1.DAT (with a record 1) or MWORK, or
                                         // one over kZebMaxNode1sDirectory characters
constexpr int16_t kZebNodeFailed = 4;    // a file could not be opened or read (permissions, I/O),
                                         // also one of the shared files ZebInitialize opens

// Opens the node whose main directory is `node_directory` (a DOS or host
// path) for a program beside the board, such as a door, in place of
// setting the two directories and calling ZebInitialize itself. First,
// without creating or changing any file and without calling ZebErrorRoutine:
// both directories must leave room for every path under them within DOS's
// 80 characters (ZebDirectoryTooLong; the message says how long they may
// be), and the directory must exist and hold SYSDAT2.DAT with a record 1, whose
// Node1sMainDirectory must name an existing directory holding SYSDAT1.DAT
// with a record 1 and MWORK. Then it sets ZebNodesMainDirectory and
// ZebNode1sMainDirectory, leaves the SYSDAT2.DAT record in ZebSysDat2_Dat's
// buffer (as OpenReadClose would) and calls ZebInitialize, during which a
// file that can be neither opened nor created is reported here instead of
// through ZebErrorRoutine (which is the program's again afterwards). So a
// directory that is not a node of a board gets no files made in it, and the
// program is not ended. kZebNodeOpened on success, with message ""; otherwise
// the kind, with one line in message (at most size - 1 characters; null or
// 0 for none) naming what is missing and, where it helps, what to do: the
// ZEB_DRIVE_X variable to set for a drive letter that is not placed, the
// node directories of a board's directory given in place of a node's. Until
// the checks pass nothing is set or opened; after a kZebNodeFailed from
// ZebInitialize the directories are set, and the files that could be
// opened are open as ZebInitialize leaves them.
int16_t ZebOpenNode(const char* node_directory, char* message, std::size_t size);

// Whether `directory` (a DOS or host path; empty is the root) is a board's
// node 1 main directory: it holds SYSDAT1.DAT with a whole record 1 and an
// MWORK directory. The library creates a missing file of the file set only
// in such a directory, as ZebNode1sMainDirectory (the shared files, MWORK's
// included), or in a node directory of that board, as ZebNodesMainDirectory
// (one whose SYSDAT2.DAT has a record 1 naming that same node 1 directory):
// the set-up operations (SYSDAT1_DAT::Initialize and the others) and
// ZebCreateBoard excepted, which create on purpose. Elsewhere a file that
// is missing is not created: the open fails as one that can be neither
// opened nor created (ZebErrorRoutine, errno ENOENT). A directory that a
// board file names (SYSDAT2.DAT's Node1sMainDirectory, "/etc" or empty) so
// gets nothing made in it. When the result is false and `why` is given
// (size > 0), one line in it says why ("/etc has no SYSDAT1.DAT"), with
// control characters shown as '?'. Reads, never creates or writes.
bool ZebIsBoardDirectory(const char* directory, char* why, std::size_t size);

// ===========================================================================
// Running as the board's owner
// ===========================================================================
// A sysop who runs a program of the library as root (from cron, a root
// shell) on a board that belongs to another user must not use that board's
// files as root: root may write anywhere, so a board user who replaces a
// board file with a link to a file of root's would have root write into
// that file, and every file root creates would be root's, closing the board
// to its own user. The zeb command and rankit therefore run, before they
// open, create or follow anything of a board, as the user who owns the
// board's directories, with that user's groups: the kernel then allows
// exactly what that user may do, and what they create belongs to that user.
// A board owned by root is run as root. Windows has no identity for which
// the system checks nothing (an administrator's program still meets each
// file's ACL): there nothing changes and every call gives kZebOwnerActing.

// Results of ZebActAsOwnerOf.
constexpr int16_t kZebOwnerActing = 0;    // the process acts as the directory's owner, or was never root
constexpr int16_t kZebOwnerNotFound = 1;  // the directory does not exist (or cannot be looked at):
                                          // nothing is changed or decided
constexpr int16_t kZebOwnerMismatch = 2;  // it belongs to another user than the one the process acts as
constexpr int16_t kZebOwnerFailed = 3;    // the owner's identity could not be taken: stop at once

// The first call in a process that runs with root's identity decides it:
// `directory` (a DOS or host path, followed through a link) is looked at,
// and when it belongs to another user than root the process takes that
// user's identity for the rest of its run (user, primary group and
// supplementary groups, as the user database gives them; a user it has no
// entry for gets the directory's group and none besides), after which root
// cannot be taken back; a directory that belongs to root leaves the process
// root. Every later call checks that `directory` belongs to the same user:
// call it first with the node directory given on the command line (before
// anything in it is read), and then with node 1's directory once a board
// file has named it, so that a board file never picks the identity, nor
// leads a process that stayed root into another user's board. In a process
// that did not run as root at its first call, nothing is looked at and
// every call gives kZebOwnerActing: the kernel checks such a process's
// every access anyway. One line in `message` (at most size - 1 characters;
// null or 0 for none) says what failed, naming the directory and both
// users; "" for kZebOwnerActing. kZebOwnerFailed also when the owner, once
// taken, may not reach the directory (a directory above it, such as /root,
// lets that user not in). After kZebOwnerFailed the identity may be
// changed in part: the program must stop.
int16_t ZebActAsOwnerOf(const char* directory, char* message, std::size_t size);

// 1 when users who are neither the owner of the file `path` nor in its
// group may read it (POSIX permission bits; ACLs are not looked at): a
// USERS.DAT that holds every user's password in the clear should not let
// them (the library creates USERS.DAT and SYSDAT1.DAT, which holds the
// system password, with no access for them, whatever the umask allows:
// 0660 before the umask). 0 when they may not, -1 when the file cannot be
// looked at. Always 0 on Windows, whose files take their ACLs from their
// directory. `host_path` (null or size 0 for none) gets the file's path on
// this machine, as a command that mends it takes it (a drive letter's
// ZEB_DRIVE_X directory in its place); "" when there is none.
int16_t ZebReadableByOthers(const char* path, char* host_path = nullptr, std::size_t size = 0);

// ===========================================================================
// Bit fields
// ===========================================================================
// Bit n of a flag array lives in byte n / 8 under the mask 1 << (n % 8).
// Negative bit numbers are ignored.

// Clears every bit from `first` to bytes * 8 - 1; nothing when first >= bytes * 8.
void ZeroBits(unsigned char* bits, int16_t first, int16_t bytes);
// Sets `bytes` bytes from p on to zero.
void ZeroField(void* p, int16_t bytes);
void SetBit(unsigned char* bits, int16_t n);
void ResetBit(unsigned char* bits, int16_t n);
// Nonzero when bit n is set, 0 when clear.
int16_t GetBit(const unsigned char* bits, int16_t n);
// Sets bit n when value is nonzero, clears it when value is 0.
void ModifyBit(unsigned char* bits, int16_t n, int16_t value);

// Stores `text` into a fixed-width text field: at most width - 1 characters,
// always NUL-terminated, the rest of the field zero-filled (so that nothing
// of an older, longer value stays behind the NUL). A null text stores "".
void ZebStoreText(char* field, std::size_t width, const char* text);

// ===========================================================================
// File copy
// ===========================================================================

// Copies the file `source` to `target`, which is created, or truncated and
// overwritten. Both are opened deny-write through fsopen (other nodes may
// read them meanwhile, none may write them; a refused open is retried 60
// times). The copy moves 61440-byte blocks, each read as one transfer and
// written as one, locked on each side as fsread and fswrite lock them
// (exactly the block's bytes while IsShare is 1, a refusal retried 60 times).
// After the last block the target is flushed and then given the source's
// last-write stamp, exactly as the file system keeps it. Returns true when
// the target is a whole copy bearing the source's stamp; false otherwise,
// leaving behind:
//   - source missing, or a directory, or refused by its permissions: returns
//     at once; no target is created;
//   - a source longer than 2^31 - 1 bytes (the longest file the board's
//     32-bit offsets reach, and the longest the library writes): nothing is
//     copied and no target is created or truncated;
//   - source or target refused for 60 attempts by other programs' sharing
//     modes, or the target refused at once (a directory, its permissions):
//     whatever was opened is closed; no target is created or truncated;
//   - a target that is the source file itself (the same path, another
//     spelling or case of it, a hard or symbolic link): returns at once with
//     nothing opened and the file intact;
//   - a block that cannot be read or written (its lock refused for 60
//     attempts, a full disk, a file-size limit, an I/O error), or a stamp
//     that cannot be read or set: both files are closed, the source is
//     intact, and the target keeps the blocks written before the failure
//     and bears the current date and time.
// A process-wide file-size limit (RLIMIT_FSIZE on POSIX) ends the process
// with SIGXFSZ unless the program ignores that signal; a program that wants
// the limit reported as a failed copy must ignore SIGXFSZ.
bool ZebCopyFile(const char* source, const char* target);

// ===========================================================================
// Text helpers
// ===========================================================================
// Each changes a NUL-terminated string in place and returns the pointer it
// was given (null gives null).

// Removes one LF (10) at the end of the string: a CR before it stays, and of
// two LFs only the last goes. An empty string stays as it is.
char* ZebStripNewline(char* text);

// Removes trailing and then leading spaces (32 only: tabs and other control
// characters stay). The text is moved down so that it keeps its start.
char* ZebStripSpaces(char* text);

// Puts the words into initial capitals: the first character of each word is
// upper-cased and the rest lower-cased. Only the space separates words, and
// only the ASCII letters change; a digit, punctuation or a byte from 128 up
// still counts as a word's first character ("1st street" -> "1st Street").
char* ZebInitialCaps(char* text);

// Shows every control character as '?', for text from a board file or a
// command line (a path, a name) that is to reach a terminal, where an escape
// sequence in it would move the cursor, clear the screen or retitle the
// window: bytes 0x00 to 0x1F and 0x7F, and each C1 control as UTF-8 writes
// it (0xC2 followed by 0x80 to 0x9F) as one '?'. Every other byte stays.
char* ZebShowControls(char* text);

// The board's one case rule, for names in the indexes, DOS file names and
// every other comparison that ignores case: only the ASCII letters fold,
// never the code page's accented ones.
constexpr char ZebUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ZebLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// 1 when the first `length` bytes of a and b are equal but for the case of
// the ASCII letters (ZebUpperAscii), else 0.
int16_t ZebSameAscii(const char* a, const char* b, std::size_t length);

// ===========================================================================
// The record-file template
// ===========================================================================

namespace zeb::detail {
// The non-template work behind DATAFILE, shared by every record type.
struct DataFileRef {
  int16_t* open_close_flag;
  std::FILE** file;
  char* file_name;  // 81 bytes
  void* owner;      // the DATAFILE object
};
void DataFileOpen(const DataFileRef& ref, const char* path);
void DataFileClose(const DataFileRef& ref);
bool DataFileRead(const DataFileRef& ref, int32_t n, void* data, std::size_t size);
bool DataFileWrite(const DataFileRef& ref, int32_t n, const void* data, std::size_t size);
int32_t DataFileLength(const DataFileRef& ref, std::size_t size);
bool DataFileLockRecord(const DataFileRef& ref, int32_t n, std::size_t size);
void DataFileUnlockRecord(const DataFileRef& ref, int32_t n, std::size_t size);
}  // namespace zeb::detail

// 0 (the default): DATAFILE::Open opens its file for update and creates it
// when it is missing, as described there. 1: every DATAFILE::Open from then
// on (the wrappers' Open, ZebInitialize's, a reopen after a failed transfer)
// opens its file for reading only ("rb", deny-none) and never creates it,
// for programs that only read a board, which may then be one whose files
// they may only read: a file that is missing leaves the object closed, with
// errno ENOENT and no call of ZebErrorRoutine (its Length is 0, its reads
// give false); one that cannot be opened for reading either calls
// ZebErrorRoutine as an update open does. Writes of an object opened this
// way give false without touching the file. Locks are taken as for any
// stream: where the file may also be written, as write locks, which keep
// every other node out of the record as they read it; where it may only
// be read, as read locks (docs/platform.md). Objects already open stay as
// they are until they are opened again.
extern int16_t ZebReadOnly;

// One file of records of type T. Public data, in this order: OpenCloseFlag
// (1 while open), File (the stream, meaningful while open), FileName (the path
// last opened, in capitals, kept after Close and used to reopen) and Data (the
// record buffer). Not copyable: the object owns its stream.
template <typename T>
class DATAFILE {
  static_assert(std::is_trivially_copyable<T>::value, "records are plain bytes");

 public:
  int16_t OpenCloseFlag;
  std::FILE* File;
  char FileName[81];
  T Data;

  // Marks the object closed; touches no file.
  DATAFILE() : OpenCloseFlag(0), File(nullptr), FileName(), Data() {}
  // Closes the file if it is open.
  ~DATAFILE() { Close(); }
  DATAFILE(const DATAFILE&) = delete;
  DATAFILE& operator=(const DATAFILE&) = delete;

  // Closes the object if open, stores the path in capitals in FileName, and
  // opens the file for update ("r+b", deny-none), or creates it empty when it
  // does not exist. An existing file is never truncated. When neither works
  // (or the path is over 80 characters) calls ZebErrorRoutine with
  // "Unable to open: %s" and the path, with errno saying why (as fsopen
  // leaves it: EACCES, EROFS, EISDIR, ENOENT for a missing directory, or
  // EACCES after a minute of another program's sharing violations); if that
  // returns, the object is closed. An open refused by the file's permissions
  // or a read-only file system is not retried: the routine is called at
  // once. While ZebReadOnly is 1 the file is opened for reading only (see
  // there).
  void Open(const char* path) { zeb::detail::DataFileOpen(Ref(), path); }

  // Closes the file if open; nothing when closed. A caller that fcloses File
  // itself leaves the object closed as well (OpenCloseFlag 0, File null), so
  // the object never reaches whatever file a later open gets that stream's
  // address; the exit handler's closes leave it closed the same way. (On
  // Windows a caller's own fclose is only noticed at the library's next open
  // or close of a stream: until then the object's transfers fail.)
  void Close() { zeb::detail::DataFileClose(Ref()); }

  // Reads record n into Data, or writes Data as record n, locking the
  // record's bytes for the transfer while IsShare is 1. A lock that another
  // node holds is waited out: 60 attempts a minute, then the file is reopened
  // and waited on again, for as long as it takes (unless ZebWaitLimit ends
  // the wait: false, with nothing transferred). Returns true once the
  // record is transferred. Returns false at once, with Data and the file
  // unchanged and the object left open, when the transfer can never succeed:
  // the object is closed, n is below 1 or its offset lies beyond 2^31, a read
  // of a record not wholly inside the file, a full disk, a file-size limit or
  // an I/O error that persists after one reopen. errno then says why: 0 for
  // a read of a record not wholly inside the file (nothing failed), EBADF
  // for a closed object, EINVAL for a record number out of range, EACCES for
  // a lock that ZebWaitLimit gave up on, ENOLCK when no lock can be had, and
  // otherwise the system's error category (EIO, ENOSPC, EFBIG, ...).
  // A write past the end extends
  // the file (a gap before the record reads as zeros). A write that would
  // extend the file and fails part-way (a disk that fills up in the middle of
  // the record) is taken back under the record's lock: the file is cut back
  // to its old length, and bytes of a cut-off last record that it overwrote
  // are put back, so the file is exactly as before. (When another node has
  // written past the record meanwhile, the file is not cut; the record's
  // bytes beyond the old end are zeroed instead. When the OS refuses the cut
  // too, the written part stays.) An overwrite of bytes inside the file that
  // fails part-way cannot be taken back: the record is left torn, the first
  // part new. A full disk cannot cut such a write short on ordinary file
  // systems (its blocks exist already); an I/O error or a crash can. Only a
  // record that ends beyond the length the object last saw is treated as an
  // extension, so a file that another program shortens meanwhile loses this
  // for the records past its new end.
  //
  // An unlock that the OS refuses after a transfer (or in UnlockRecord) is
  // tried once more. If it still fails and the object holds no LockRecord,
  // the file is opened afresh and the old stream closed, which drops every
  // lock of that open, so no lock outlives the call; File is then a new
  // stream (as after any reopen). While a LockRecord is held a reopen would
  // drop it, so the stuck lock stays until the call that releases the last
  // hold; when the file cannot be opened at that moment, the old stream and
  // its lock stay until a later try (or Close).
  //
  // A network file system may drop the locks of an open: GlusterFS does
  // when a client's link is cut for longer than the server's timeout,
  // and NFS when the server loses its state. When the file system says so
  // (GlusterFS: EBADFD, ENOTCONN; NFS: ESTALE), the open is of no more use:
  // a transfer that holds nothing opens the file afresh and is made there,
  // once, under a new lock (false when that fails too). While a LockRecord
  // is held on the object, the hold is lost with the open and another node
  // may have changed the record since it was read: every Read and Write
  // then returns false without touching the file, and LockRecord returns
  // false, until the holder's UnlockRecord (or Close), which gives the
  // object its fresh open. Redo the whole read-modify-write after that. (A
  // file system that drops the locks without a word cannot be caught: see
  // docs/deployment.md.)
  [[nodiscard]] bool Read(int32_t n) { return zeb::detail::DataFileRead(Ref(), n, &Data, sizeof(T)); }
  [[nodiscard]] bool Write(int32_t n) { return zeb::detail::DataFileWrite(Ref(), n, &Data, sizeof(T)); }

  // The number of whole records in the file; 0 when closed. Leaves the
  // stream's position where it was.
  int32_t Length() { return zeb::detail::DataFileLength(Ref(), sizeof(T)); }

  // Appends Data as a new record after the last whole record.
  [[nodiscard]] bool Add() { return Write(Length() + 1); }

  // Sets every byte of Data to zero.
  void ClearIt() { Data = T(); }

  // Holds the lock on record n's bytes from now until UnlockRecord(n), Close
  // or the end of the process, so that a read-modify-write of the record is
  // not interleaved with another node's. Reads and writes of the record in
  // between reuse the held lock. Waits like a transfer (60 attempts with
  // ZebDelayRoutine(1000)); returns false when it is still refused then, when
  // the object is closed or n is below 1, and true once held. While IsShare is
  // 0 nothing is locked and the result is true. Holds are not counted: a
  // second LockRecord of the same record is a no-op, and the first
  // UnlockRecord releases it. Hold one record at a time per object and
  // release it soon: other nodes wait while it is held. A hold whose lock
  // the file system has dropped fails every transfer until it is released
  // (see Read).
  [[nodiscard]] bool LockRecord(int32_t n) { return zeb::detail::DataFileLockRecord(Ref(), n, sizeof(T)); }
  void UnlockRecord(int32_t n) { zeb::detail::DataFileUnlockRecord(Ref(), n, sizeof(T)); }

 private:
  zeb::detail::DataFileRef Ref() { return zeb::detail::DataFileRef{&OpenCloseFlag, &File, FileName, this}; }
};

// ===========================================================================
// Record layouts
// ===========================================================================
// Packed, little-endian; int16_t is the DOS int, int32_t the DOS long.

#pragma pack(push, 1)

// SYSDAT1.DAT in node 1's main directory, record 1: the board's configuration.
struct SYSDAT1DATA {
  unsigned char LeadingBytes[81];  // unnamed; carried through unchanged
  char BoardName[41];
  char SysopName[61];
  char DefaultArchiveExtension[4];
  char SystemPassword[16];
  char VirusCheckerCommandLine[81];
  char ZIPCompressCommandLine[81];
  char ZIPUnCompressCommandLine[81];
  char ARJCompressCommandLine[81];
  char ARJUnCompressCommandLine[81];
  char LZHCompressCommandLine[81];
  char LZHUnCompressCommandLine[81];
  char ARCCompressCommandLine[81];
  char ARCUnCompressCommandLine[81];
  char PAKCompressCommandLine[81];
  char PAKUnCompressCommandLine[81];
  char SDNCompressCommandLine[81];
  char SDNUnCompressCommandLine[81];
  char RARCompressCommandLine[81];
  char RARUnCompressCommandLine[81];
  char BoardStartDate[9];
  int16_t TotalNodes;
  int16_t CallsToday;
  int16_t MessagesToday;
  int16_t UploadsToday;
  int16_t DownloadsToday;
  int16_t DefaultDailyTimeLimit;
  int16_t DefaultDailyLogons;
  int16_t DefaultTimePerLogon;
  int16_t MinimumSysopSecurityLevel;
  int16_t NewUserSecurityLevel;
  int16_t NewUserTimeLimit;
  int16_t UploadTimeCompensationRatio;
  int16_t MinimumFileAttachmentSecurityLev;
  int16_t MinimumAtVariableSecurityLevel;
  int16_t FastLogonSecurityLevel;
  int32_t TotalCalls;
  unsigned char BitFields[10];  // bits 0-18 the board's options, 19-79 spare (zero)
  unsigned char ReservedDataArea[2625];
};

// SYSDAT2.DAT in each node's main directory, record 1.
struct SYSDAT2DATA {
  char Node1sMainDirectory[81];
  unsigned char ReservedDataArea[175];
};

// NODE.DAT in each node's main directory, record 1.
struct NODEDATA {
  char InitializationString[81];
  char ErrorCorrectingConnectionMessage[5];
  char ATZString[16];
  char ATAString[16];
  char ATH0String[16];
  char ATH1String[16];
  char DateOfLastCall[9];
  int16_t NodeNumber;
  int16_t SerialPort;
  int16_t DelayBeforeATA;
  int16_t NumberOfRings;
  int16_t NodeSecurityLevel;
  int16_t MaximumKeyboardIdleTime;
  int16_t NonStandardIRQNumber;
  int16_t DelayAfterCONNECT;
  int32_t MaximumBaudRate;
  unsigned char BitFields[10];  // bits 0-10 the node's options, 11-79 spare (zero)
  unsigned char ReservedDataArea[3907];
};

// NWORK\DOORS.TMP in each node's main directory, record 1: the door record of
// the caller on that node.
struct DOORSTMPDATA {
  int16_t TimeLeftAtLogon;
  int16_t CurrentFileArea;
  int16_t CurrentMessageConference;
  int16_t FrontEndTime;
  int16_t WhereTheDoorWasCalledFrom;
  int16_t LanguageNumber;
  int16_t NumberOfFilesFlagged;
  int16_t TimeInDOORSYS;
  int32_t UserRecordNumber;  // the caller's record in MWORK\USERS.DAT
  int32_t BaudRate;
  int32_t FrontEndBaudRate;
  int32_t TimeWhenUserLoggedOn;
  unsigned char BitFields[10];  // the eleven door flags on bits 0-10
};

// MWORK\USERS.DAT, record n for user n.
struct USERSDATA {
  char Name[61];
  char Alias[61];
  char Password[16];
  char StreetAddress1[41];
  char StreetAddress2[41];
  char City[31];
  char State[31];
  char Country[31];
  char ZipCode[11];
  char PhoneNumber[31];
  char Birthday[9];
  char DateOfFirstCall[9];
  char DateOfLastFileCheck[9];
  char SubscriptionExpirationDate[9];
  char DateAndTimeOfLastCall[15];
  int16_t ExpertMode;
  int16_t SecurityLevel;
  int16_t NumberOfCalls;
  int16_t TimeLeftForToday;
  int16_t LastMessageConference;
  int16_t LastFileArea;
  int16_t DefaultProtocol;
  int16_t NumberOfCallsToday;
  int16_t QWKNetworkNode;
  int16_t DefaultEditor;
  int16_t InitialChatStatus;
  int16_t NumberOfFilesDownloadedToday;
  int16_t ArchiveUsedInQWK;
  int32_t NumberOfFilesUploaded;
  int32_t NumberOfFilesDownloaded;
  int32_t NumberOfKBytesUploaded;
  int32_t NumberOfKBytesDownloaded;
  int32_t NumberOfMessagesPosted;
  int32_t NumberOfBytesDownloadedToday;
  unsigned char NetworkFlags[2];  // one bit per network
  unsigned char BitFields[10];    // the ten user flags on bits 0-9, 10-79 spare (zero)
  unsigned char ReservedDataArea[556];
};

// MWORK\USERS.IDX and MWORK\ALIAS.IDX: one slot of the on-disk hash table.
struct USERSINDEX {
  char Name[61];  // empty marks an empty slot
  int32_t RecordNumber;
};

// MWORK\USERS.SPM: one record per user and conference.
struct USERSSUPMESSAGES {
  int32_t LastMessageRead;
  int32_t LastWaitingMessageRead;
  int16_t WaitingMessageCounter;
  int16_t QueuedConference;
  unsigned char BitFields[1];  // bits 0-1 flags, 2-7 spare (zero)
};

// MWORK\USERS.SPF: one-byte records of flags.
struct USERSSUPFILES {
  unsigned char BitFields[1];
};

// MWORK\MCONF.DAT, record n for message conference n.
struct MCONFDATA {
  char Name[41];
  int16_t ReadSecurityLevel;
  int16_t PostSecurityLevel;
  int16_t CullerNumberOfDaysToSave;
  int32_t HighestMessageNumber;
  unsigned char NetworkFlags[2];
  unsigned char BitFields[10];
  unsigned char ReservedDataArea[961];
};

// MWORK\FAREA.DAT, one record per file area.
struct FAREADATA {
  char Name[41];
  char FileAreaPath[81];
  char FileAreaUploadPath[81];
  char FileAreaFileList[81];
  char FileAreaUploadList[81];
  char FileAreaIndexFile[81];
  char AdditionalFileAreaPaths[10][81];
  int16_t SecurityLevel;
  int16_t ViewSecurityLevel;
  int16_t SortType;
  unsigned char BitFields[10];
  unsigned char ReservedDataArea[2824];
};

// MWORK\NETWORK.DAT, one record per network.
struct NETWORKDATA {
  char Name[41];
  unsigned char ReservedDataArea[215];
};

// A node's events file in NWORK (EVENTS.DAT by default), one record per event.
struct EVENTSDATA {
  char Time[6];
  char File[13];
  int16_t Day;
  unsigned char BitFields[1];
  unsigned char ReservedDataArea[234];
};

// MWORK\Mnnnn.HDR, one header per message, in ascending order of Number.
struct MHDRDATA {
  char From[61];
  char To[61];
  char Subject[61];
  char NameOfAttachedFile[81];
  char DateAndTime[15];
  int16_t NetMailFromZone;
  int16_t NetMailFromNet;
  int16_t NetMailFromNode;
  int16_t NetMailFromPoint;
  int16_t NetMailToZone;
  int16_t NetMailToNet;
  int16_t NetMailToNode;
  int16_t NetMailToPoint;
  int32_t OffsetIntoTextFile;
  int32_t MessageLength;
  int32_t Number;
  int32_t NumberOfMessageThisRepliesTo;
  int32_t FromHash;
  int32_t ToHash;
  unsigned char BitFields[10];
  unsigned char ReservedDataArea[695];
};

// MWORK\WHOSON.DAT, record n for node n, with the node's chat ring.
struct WHOSONDATA {
  char Name[61];
  unsigned char ChatBuffer[1024];
  int16_t ChatStatus;
  int16_t NodeChattingWith;
  int16_t Head;  // where the next character is put
  int16_t Tail;  // the next character to be taken
  unsigned char ReservedDataArea[3003];
};

#pragma pack(pop)

// The layouts are file formats shared with the board's other programs.
#define ZEB_LAYOUT(T, field, offset) static_assert(offsetof(T, field) == (offset), #T "." #field)
static_assert(sizeof(SYSDAT1DATA) == 4096, "SYSDAT1DATA");
ZEB_LAYOUT(SYSDAT1DATA, BoardName, 81);
ZEB_LAYOUT(SYSDAT1DATA, SysopName, 122);
ZEB_LAYOUT(SYSDAT1DATA, DefaultArchiveExtension, 183);
ZEB_LAYOUT(SYSDAT1DATA, SystemPassword, 187);
ZEB_LAYOUT(SYSDAT1DATA, VirusCheckerCommandLine, 203);
ZEB_LAYOUT(SYSDAT1DATA, ZIPCompressCommandLine, 284);
ZEB_LAYOUT(SYSDAT1DATA, ZIPUnCompressCommandLine, 365);
ZEB_LAYOUT(SYSDAT1DATA, ARJCompressCommandLine, 446);
ZEB_LAYOUT(SYSDAT1DATA, ARJUnCompressCommandLine, 527);
ZEB_LAYOUT(SYSDAT1DATA, LZHCompressCommandLine, 608);
ZEB_LAYOUT(SYSDAT1DATA, LZHUnCompressCommandLine, 689);
ZEB_LAYOUT(SYSDAT1DATA, ARCCompressCommandLine, 770);
ZEB_LAYOUT(SYSDAT1DATA, ARCUnCompressCommandLine, 851);
ZEB_LAYOUT(SYSDAT1DATA, PAKCompressCommandLine, 932);
ZEB_LAYOUT(SYSDAT1DATA, PAKUnCompressCommandLine, 1013);
ZEB_LAYOUT(SYSDAT1DATA, SDNCompressCommandLine, 1094);
ZEB_LAYOUT(SYSDAT1DATA, SDNUnCompressCommandLine, 1175);
ZEB_LAYOUT(SYSDAT1DATA, RARCompressCommandLine, 1256);
ZEB_LAYOUT(SYSDAT1DATA, RARUnCompressCommandLine, 1337);
ZEB_LAYOUT(SYSDAT1DATA, BoardStartDate, 1418);
ZEB_LAYOUT(SYSDAT1DATA, TotalNodes, 1427);
ZEB_LAYOUT(SYSDAT1DATA, CallsToday, 1429);
ZEB_LAYOUT(SYSDAT1DATA, MessagesToday, 1431);
ZEB_LAYOUT(SYSDAT1DATA, UploadsToday, 1433);
ZEB_LAYOUT(SYSDAT1DATA, DownloadsToday, 1435);
ZEB_LAYOUT(SYSDAT1DATA, DefaultDailyTimeLimit, 1437);
ZEB_LAYOUT(SYSDAT1DATA, DefaultDailyLogons, 1439);
ZEB_LAYOUT(SYSDAT1DATA, DefaultTimePerLogon, 1441);
ZEB_LAYOUT(SYSDAT1DATA, MinimumSysopSecurityLevel, 1443);
ZEB_LAYOUT(SYSDAT1DATA, NewUserSecurityLevel, 1445);
ZEB_LAYOUT(SYSDAT1DATA, NewUserTimeLimit, 1447);
ZEB_LAYOUT(SYSDAT1DATA, UploadTimeCompensationRatio, 1449);
ZEB_LAYOUT(SYSDAT1DATA, MinimumFileAttachmentSecurityLev, 1451);
ZEB_LAYOUT(SYSDAT1DATA, MinimumAtVariableSecurityLevel, 1453);
ZEB_LAYOUT(SYSDAT1DATA, FastLogonSecurityLevel, 1455);
ZEB_LAYOUT(SYSDAT1DATA, TotalCalls, 1457);
ZEB_LAYOUT(SYSDAT1DATA, BitFields, 1461);
ZEB_LAYOUT(SYSDAT1DATA, ReservedDataArea, 1471);

static_assert(sizeof(SYSDAT2DATA) == 256, "SYSDAT2DATA");
ZEB_LAYOUT(SYSDAT2DATA, ReservedDataArea, 81);

static_assert(sizeof(NODEDATA) == 4096, "NODEDATA");
ZEB_LAYOUT(NODEDATA, ErrorCorrectingConnectionMessage, 81);
ZEB_LAYOUT(NODEDATA, ATZString, 86);
ZEB_LAYOUT(NODEDATA, ATAString, 102);
ZEB_LAYOUT(NODEDATA, ATH0String, 118);
ZEB_LAYOUT(NODEDATA, ATH1String, 134);
ZEB_LAYOUT(NODEDATA, DateOfLastCall, 150);
ZEB_LAYOUT(NODEDATA, NodeNumber, 159);
ZEB_LAYOUT(NODEDATA, SerialPort, 161);
ZEB_LAYOUT(NODEDATA, DelayBeforeATA, 163);
ZEB_LAYOUT(NODEDATA, NumberOfRings, 165);
ZEB_LAYOUT(NODEDATA, NodeSecurityLevel, 167);
ZEB_LAYOUT(NODEDATA, MaximumKeyboardIdleTime, 169);
ZEB_LAYOUT(NODEDATA, NonStandardIRQNumber, 171);
ZEB_LAYOUT(NODEDATA, DelayAfterCONNECT, 173);
ZEB_LAYOUT(NODEDATA, MaximumBaudRate, 175);
ZEB_LAYOUT(NODEDATA, BitFields, 179);
ZEB_LAYOUT(NODEDATA, ReservedDataArea, 189);

static_assert(sizeof(DOORSTMPDATA) == 42, "DOORSTMPDATA");
ZEB_LAYOUT(DOORSTMPDATA, CurrentFileArea, 2);
ZEB_LAYOUT(DOORSTMPDATA, CurrentMessageConference, 4);
ZEB_LAYOUT(DOORSTMPDATA, FrontEndTime, 6);
ZEB_LAYOUT(DOORSTMPDATA, WhereTheDoorWasCalledFrom, 8);
ZEB_LAYOUT(DOORSTMPDATA, LanguageNumber, 10);
ZEB_LAYOUT(DOORSTMPDATA, NumberOfFilesFlagged, 12);
ZEB_LAYOUT(DOORSTMPDATA, TimeInDOORSYS, 14);
ZEB_LAYOUT(DOORSTMPDATA, UserRecordNumber, 16);
ZEB_LAYOUT(DOORSTMPDATA, BaudRate, 20);
ZEB_LAYOUT(DOORSTMPDATA, FrontEndBaudRate, 24);
ZEB_LAYOUT(DOORSTMPDATA, TimeWhenUserLoggedOn, 28);
ZEB_LAYOUT(DOORSTMPDATA, BitFields, 32);

static_assert(sizeof(USERSDATA) == 1024, "USERSDATA");
ZEB_LAYOUT(USERSDATA, Alias, 61);
ZEB_LAYOUT(USERSDATA, Password, 122);
ZEB_LAYOUT(USERSDATA, StreetAddress1, 138);
ZEB_LAYOUT(USERSDATA, StreetAddress2, 179);
ZEB_LAYOUT(USERSDATA, City, 220);
ZEB_LAYOUT(USERSDATA, State, 251);
ZEB_LAYOUT(USERSDATA, Country, 282);
ZEB_LAYOUT(USERSDATA, ZipCode, 313);
ZEB_LAYOUT(USERSDATA, PhoneNumber, 324);
ZEB_LAYOUT(USERSDATA, Birthday, 355);
ZEB_LAYOUT(USERSDATA, DateOfFirstCall, 364);
ZEB_LAYOUT(USERSDATA, DateOfLastFileCheck, 373);
ZEB_LAYOUT(USERSDATA, SubscriptionExpirationDate, 382);
ZEB_LAYOUT(USERSDATA, DateAndTimeOfLastCall, 391);
ZEB_LAYOUT(USERSDATA, ExpertMode, 406);
ZEB_LAYOUT(USERSDATA, SecurityLevel, 408);
ZEB_LAYOUT(USERSDATA, NumberOfCalls, 410);
ZEB_LAYOUT(USERSDATA, TimeLeftForToday, 412);
ZEB_LAYOUT(USERSDATA, LastMessageConference, 414);
ZEB_LAYOUT(USERSDATA, LastFileArea, 416);
ZEB_LAYOUT(USERSDATA, DefaultProtocol, 418);
ZEB_LAYOUT(USERSDATA, NumberOfCallsToday, 420);
ZEB_LAYOUT(USERSDATA, QWKNetworkNode, 422);
ZEB_LAYOUT(USERSDATA, DefaultEditor, 424);
ZEB_LAYOUT(USERSDATA, InitialChatStatus, 426);
ZEB_LAYOUT(USERSDATA, NumberOfFilesDownloadedToday, 428);
ZEB_LAYOUT(USERSDATA, ArchiveUsedInQWK, 430);
ZEB_LAYOUT(USERSDATA, NumberOfFilesUploaded, 432);
ZEB_LAYOUT(USERSDATA, NumberOfFilesDownloaded, 436);
ZEB_LAYOUT(USERSDATA, NumberOfKBytesUploaded, 440);
ZEB_LAYOUT(USERSDATA, NumberOfKBytesDownloaded, 444);
ZEB_LAYOUT(USERSDATA, NumberOfMessagesPosted, 448);
ZEB_LAYOUT(USERSDATA, NumberOfBytesDownloadedToday, 452);
ZEB_LAYOUT(USERSDATA, NetworkFlags, 456);
ZEB_LAYOUT(USERSDATA, BitFields, 458);
ZEB_LAYOUT(USERSDATA, ReservedDataArea, 468);

static_assert(sizeof(USERSINDEX) == 65, "USERSINDEX");
ZEB_LAYOUT(USERSINDEX, RecordNumber, 61);

static_assert(sizeof(USERSSUPMESSAGES) == 13, "USERSSUPMESSAGES");
ZEB_LAYOUT(USERSSUPMESSAGES, LastWaitingMessageRead, 4);
ZEB_LAYOUT(USERSSUPMESSAGES, WaitingMessageCounter, 8);
ZEB_LAYOUT(USERSSUPMESSAGES, QueuedConference, 10);
ZEB_LAYOUT(USERSSUPMESSAGES, BitFields, 12);

static_assert(sizeof(USERSSUPFILES) == 1, "USERSSUPFILES");

static_assert(sizeof(MCONFDATA) == 1024, "MCONFDATA");
ZEB_LAYOUT(MCONFDATA, ReadSecurityLevel, 41);
ZEB_LAYOUT(MCONFDATA, PostSecurityLevel, 43);
ZEB_LAYOUT(MCONFDATA, CullerNumberOfDaysToSave, 45);
ZEB_LAYOUT(MCONFDATA, HighestMessageNumber, 47);
ZEB_LAYOUT(MCONFDATA, NetworkFlags, 51);
ZEB_LAYOUT(MCONFDATA, BitFields, 53);
ZEB_LAYOUT(MCONFDATA, ReservedDataArea, 63);

static_assert(sizeof(FAREADATA) == 4096, "FAREADATA");
ZEB_LAYOUT(FAREADATA, FileAreaPath, 41);
ZEB_LAYOUT(FAREADATA, FileAreaUploadPath, 122);
ZEB_LAYOUT(FAREADATA, FileAreaFileList, 203);
ZEB_LAYOUT(FAREADATA, FileAreaUploadList, 284);
ZEB_LAYOUT(FAREADATA, FileAreaIndexFile, 365);
ZEB_LAYOUT(FAREADATA, AdditionalFileAreaPaths, 446);
ZEB_LAYOUT(FAREADATA, SecurityLevel, 1256);
ZEB_LAYOUT(FAREADATA, ViewSecurityLevel, 1258);
ZEB_LAYOUT(FAREADATA, SortType, 1260);
ZEB_LAYOUT(FAREADATA, BitFields, 1262);
ZEB_LAYOUT(FAREADATA, ReservedDataArea, 1272);

static_assert(sizeof(NETWORKDATA) == 256, "NETWORKDATA");
ZEB_LAYOUT(NETWORKDATA, ReservedDataArea, 41);

static_assert(sizeof(EVENTSDATA) == 256, "EVENTSDATA");
ZEB_LAYOUT(EVENTSDATA, File, 6);
ZEB_LAYOUT(EVENTSDATA, Day, 19);
ZEB_LAYOUT(EVENTSDATA, BitFields, 21);
ZEB_LAYOUT(EVENTSDATA, ReservedDataArea, 22);

static_assert(sizeof(MHDRDATA) == 1024, "MHDRDATA");
ZEB_LAYOUT(MHDRDATA, To, 61);
ZEB_LAYOUT(MHDRDATA, Subject, 122);
ZEB_LAYOUT(MHDRDATA, NameOfAttachedFile, 183);
ZEB_LAYOUT(MHDRDATA, DateAndTime, 264);
ZEB_LAYOUT(MHDRDATA, NetMailFromZone, 279);
ZEB_LAYOUT(MHDRDATA, NetMailFromNet, 281);
ZEB_LAYOUT(MHDRDATA, NetMailFromNode, 283);
ZEB_LAYOUT(MHDRDATA, NetMailFromPoint, 285);
ZEB_LAYOUT(MHDRDATA, NetMailToZone, 287);
ZEB_LAYOUT(MHDRDATA, NetMailToNet, 289);
ZEB_LAYOUT(MHDRDATA, NetMailToNode, 291);
ZEB_LAYOUT(MHDRDATA, NetMailToPoint, 293);
ZEB_LAYOUT(MHDRDATA, OffsetIntoTextFile, 295);
ZEB_LAYOUT(MHDRDATA, MessageLength, 299);
ZEB_LAYOUT(MHDRDATA, Number, 303);
ZEB_LAYOUT(MHDRDATA, NumberOfMessageThisRepliesTo, 307);
ZEB_LAYOUT(MHDRDATA, FromHash, 311);
ZEB_LAYOUT(MHDRDATA, ToHash, 315);
ZEB_LAYOUT(MHDRDATA, BitFields, 319);
ZEB_LAYOUT(MHDRDATA, ReservedDataArea, 329);

static_assert(sizeof(WHOSONDATA) == 4096, "WHOSONDATA");
ZEB_LAYOUT(WHOSONDATA, ChatBuffer, 61);
ZEB_LAYOUT(WHOSONDATA, ChatStatus, 1085);
ZEB_LAYOUT(WHOSONDATA, NodeChattingWith, 1087);
ZEB_LAYOUT(WHOSONDATA, Head, 1089);
ZEB_LAYOUT(WHOSONDATA, Tail, 1091);
ZEB_LAYOUT(WHOSONDATA, ReservedDataArea, 1093);
#undef ZEB_LAYOUT

// ===========================================================================
// Wrapper classes, one per file
// ===========================================================================
// Each holds exactly one DATAFILE over its record and nothing else; its Open
// builds the file's path from the right base directory. Getters give what the
// record buffer holds; setters change only the buffer, never the file. Reads
// and writes return what DATAFILE::Read/Write return.

// Accessors for one record field (int16_t, int32_t, text, flag bit).
#define ZEB_INT_FIELD(member, Field)                  \
  int16_t Field() const { return member.Data.Field; } \
  void Field(int16_t value) { member.Data.Field = value; }
#define ZEB_LONG_FIELD(member, Field)                 \
  int32_t Field() const { return member.Data.Field; } \
  void Field(int32_t value) { member.Data.Field = value; }
#define ZEB_TEXT_FIELD(member, Field)                     \
  char* Field() { return member.Data.Field; }             \
  const char* Field() const { return member.Data.Field; } \
  void Field(const char* text) { ZebStoreText(member.Data.Field, sizeof member.Data.Field, text); }
#define ZEB_FLAG(member, Field, bit)                                   \
  int16_t Field() const { return GetBit(member.Data.BitFields, bit); } \
  void Field(int16_t value) { ModifyBit(member.Data.BitFields, bit, value); }

// SYSDAT1.DAT in node 1's main directory (one record).
class SYSDAT1_DAT {
 public:
  DATAFILE<SYSDAT1DATA> SysDat1_Dat;

  // Opens ZebNode1sMainDirectory\SYSDAT1.DAT.
  void Open();
  void Close() { SysDat1_Dat.Close(); }
  [[nodiscard]] bool Read() { return SysDat1_Dat.Read(1); }
  // Clears the spare bits 19-79 of BitFields and ReservedDataArea, then
  // writes the buffer as record 1.
  [[nodiscard]] bool Write();
  // clang-format off
  [[nodiscard]] bool OpenRead() { Open(); return Read(); }
  [[nodiscard]] bool WriteClose() { bool ok = Write(); Close(); return ok; }
  [[nodiscard]] bool OpenReadClose() { bool ok = OpenRead(); Close(); return ok; }
  [[nodiscard]] bool OpenWriteClose() { Open(); return WriteClose(); }
  // clang-format on
  void ClearIt() { SysDat1_Dat.ClearIt(); }

  // Creates a new board's SYSDAT1.DAT in ZebNode1sMainDirectory with the
  // default system record ("Unnamed BBS", "Joe Sysop", the archive command
  // lines, TotalNodes 0, options 0, 3 and 4 set, ...), unless the path exists
  // already: then nothing is opened or written and the object is untouched.
  // A creating call leaves the object closed with Data holding the record
  // as written. When another program creates and fills the file between the
  // test and the open, its record is kept. Returns true when this call wrote
  // the record, false otherwise (also when the file could not be opened and
  // a replacement ZebErrorRoutine returned).
  bool Initialize();

  ZEB_TEXT_FIELD(SysDat1_Dat, BoardName)
  ZEB_TEXT_FIELD(SysDat1_Dat, SysopName)
  ZEB_TEXT_FIELD(SysDat1_Dat, DefaultArchiveExtension)
  ZEB_TEXT_FIELD(SysDat1_Dat, SystemPassword)
  ZEB_TEXT_FIELD(SysDat1_Dat, VirusCheckerCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, ZIPCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, ZIPUnCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, ARJCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, ARJUnCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, LZHCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, LZHUnCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, ARCCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, ARCUnCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, PAKCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, PAKUnCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, SDNCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, SDNUnCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, RARCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, RARUnCompressCommandLine)
  ZEB_TEXT_FIELD(SysDat1_Dat, BoardStartDate)
  ZEB_INT_FIELD(SysDat1_Dat, TotalNodes)
  ZEB_INT_FIELD(SysDat1_Dat, CallsToday)
  ZEB_INT_FIELD(SysDat1_Dat, MessagesToday)
  ZEB_INT_FIELD(SysDat1_Dat, UploadsToday)
  ZEB_INT_FIELD(SysDat1_Dat, DownloadsToday)
  ZEB_INT_FIELD(SysDat1_Dat, DefaultDailyTimeLimit)
  ZEB_INT_FIELD(SysDat1_Dat, DefaultDailyLogons)
  ZEB_INT_FIELD(SysDat1_Dat, DefaultTimePerLogon)
  ZEB_INT_FIELD(SysDat1_Dat, MinimumSysopSecurityLevel)
  ZEB_INT_FIELD(SysDat1_Dat, NewUserSecurityLevel)
  ZEB_INT_FIELD(SysDat1_Dat, NewUserTimeLimit)
  ZEB_INT_FIELD(SysDat1_Dat, UploadTimeCompensationRatio)
  ZEB_INT_FIELD(SysDat1_Dat, MinimumFileAttachmentSecurityLev)
  ZEB_INT_FIELD(SysDat1_Dat, MinimumAtVariableSecurityLevel)
  ZEB_INT_FIELD(SysDat1_Dat, FastLogonSecurityLevel)
  ZEB_LONG_FIELD(SysDat1_Dat, TotalCalls)

  // The board's 19 option flags, bits 0 to 18 of BitFields. Other bit
  // numbers read as 0 and set nothing (bits 19-79 are spare, written as 0).
  int16_t Option(int16_t n) const { return (n >= 0 && n < 19) ? GetBit(SysDat1_Dat.Data.BitFields, n) : 0; }
  void Option(int16_t n, int16_t value) {
    if (n >= 0 && n < 19) ModifyBit(SysDat1_Dat.Data.BitFields, n, value);
  }
};

// SYSDAT2.DAT in this node's main directory (one record).
class SYSDAT2_DAT {
 public:
  DATAFILE<SYSDAT2DATA> SysDat2_Dat;

  // Opens ZebNodesMainDirectory\SYSDAT2.DAT.
  void Open();
  void Close() { SysDat2_Dat.Close(); }
  // Reads record 1.
  [[nodiscard]] bool Read() { return SysDat2_Dat.Read(1); }
  // Zeroes ReservedDataArea, then writes the buffer as record 1.
  [[nodiscard]] bool Write();
  // clang-format off
  [[nodiscard]] bool OpenRead() { Open(); return Read(); }
  [[nodiscard]] bool WriteClose() { bool ok = Write(); Close(); return ok; }
  [[nodiscard]] bool OpenReadClose() { bool ok = OpenRead(); Close(); return ok; }
  [[nodiscard]] bool OpenWriteClose() { Open(); return WriteClose(); }
  // clang-format on
  void ClearIt() { SysDat2_Dat.ClearIt(); }
  // Creates this node's SYSDAT2.DAT in ZebNodesMainDirectory, naming as node
  // 1's main directory ZebNodesMainDirectory followed by one backslash
  // (always appended, so C:\NODE\ gives C:\NODE\\), unless the path exists
  // already: then nothing is opened or written and the object is untouched.
  // A directory of more than 79 characters leaves no room for the backslash
  // in Node1sMainDirectory: it is refused, nothing is opened or written.
  // A creating call leaves the object closed with Data holding the record
  // as written. Returns true when this call wrote the record.
  bool Initialize();
  ZEB_TEXT_FIELD(SysDat2_Dat, Node1sMainDirectory)
};

// NODE.DAT in this node's main directory (one record).
class NODE_DAT {
 public:
  DATAFILE<NODEDATA> Node_Dat;

  // Opens ZebNodesMainDirectory\NODE.DAT.
  void Open();
  void Close() { Node_Dat.Close(); }
  [[nodiscard]] bool Read() { return Node_Dat.Read(1); }
  // Clears the spare bits 11-79 of BitFields and ReservedDataArea, then
  // writes the buffer as record 1.
  [[nodiscard]] bool Write();
  // clang-format off
  [[nodiscard]] bool OpenRead() { Open(); return Read(); }
  [[nodiscard]] bool WriteClose() { bool ok = Write(); Close(); return ok; }
  [[nodiscard]] bool OpenReadClose() { bool ok = OpenRead(); Close(); return ok; }
  [[nodiscard]] bool OpenWriteClose() { Open(); return WriteClose(); }
  // clang-format on
  void ClearIt() { Node_Dat.ClearIt(); }

  // Creates this node's NODE.DAT in ZebNodesMainDirectory with the default
  // node record (modem strings, serial port 1, 2400 baud, option 5 set, ...)
  // and numbers the node: TotalNodes of record 1 of SYSDAT1.DAT (in
  // ZebNode1sMainDirectory, through the global ZebSysDat1_Dat) is raised by
  // one and becomes NodeNumber. When NODE.DAT exists already nothing is
  // opened or written and the object is untouched.
  //
  // The system record stays locked from the read of TotalNodes until
  // NODE.DAT is written, so nodes set up at the same moment on any node of
  // the board get different numbers. SYSDAT1.DAT stays open meanwhile and
  // is closed afterwards (whether or not it was open before), leaving the
  // rewritten system record in ZebSysDat1_Dat's Data; the rewrite keeps every
  // field as read except TotalNodes, the spare bits 19-79 and the reserved
  // area, which go as zeros.
  //
  // Nothing is created or written when SYSDAT1.DAT is missing or has no
  // record 1, when its record stays locked by another program for the whole
  // minute of retries, when its TotalNodes lies outside 0 to 32766 (a damaged
  // record: no valid number follows), or when the raised count cannot be
  // written. Once the
  // count is written the number is used: if NODE.DAT then cannot be opened
  // (ZebErrorRoutine; a replacement that returns), the count stays raised.
  // Returns true when this call created NODE.DAT; the object is then closed
  // with Data holding the record as written.
  bool Initialize();

  ZEB_TEXT_FIELD(Node_Dat, InitializationString)
  ZEB_TEXT_FIELD(Node_Dat, ErrorCorrectingConnectionMessage)
  ZEB_TEXT_FIELD(Node_Dat, ATZString)
  ZEB_TEXT_FIELD(Node_Dat, ATAString)
  ZEB_TEXT_FIELD(Node_Dat, ATH0String)
  ZEB_TEXT_FIELD(Node_Dat, ATH1String)
  ZEB_TEXT_FIELD(Node_Dat, DateOfLastCall)
  ZEB_INT_FIELD(Node_Dat, NodeNumber)
  ZEB_INT_FIELD(Node_Dat, SerialPort)
  ZEB_INT_FIELD(Node_Dat, DelayBeforeATA)
  ZEB_INT_FIELD(Node_Dat, NumberOfRings)
  ZEB_INT_FIELD(Node_Dat, NodeSecurityLevel)
  ZEB_INT_FIELD(Node_Dat, MaximumKeyboardIdleTime)
  ZEB_INT_FIELD(Node_Dat, NonStandardIRQNumber)
  ZEB_INT_FIELD(Node_Dat, DelayAfterCONNECT)
  ZEB_LONG_FIELD(Node_Dat, MaximumBaudRate)

  // The node's 11 option flags, bits 0 to 10 of BitFields. Other bit
  // numbers read as 0 and set nothing (bits 11-79 are spare, written as 0).
  int16_t Option(int16_t n) const { return (n >= 0 && n < 11) ? GetBit(Node_Dat.Data.BitFields, n) : 0; }
  void Option(int16_t n, int16_t value) {
    if (n >= 0 && n < 11) ModifyBit(Node_Dat.Data.BitFields, n, value);
  }
};

// MWORK\USERS.DAT under node 1's main directory. Users are addressed by an
// unsigned 16-bit record number (1 to 65535), widened without sign.
class USERS_DAT {
 public:
  DATAFILE<USERSDATA> Users_Dat;

  // Opens ZebNode1sMainDirectory\MWORK\USERS.DAT.
  void Open();
  void Close() { Users_Dat.Close(); }
  [[nodiscard]] bool Read(uint16_t n) { return Users_Dat.Read(static_cast<int32_t>(n)); }
  // Clears bits 10-79 of BitFields and the 556 bytes of ReservedDataArea in
  // the buffer, then writes it as record n.
  [[nodiscard]] bool Write(uint16_t n);
  // The number of whole records (users) in the file.
  int32_t Length() { return Users_Dat.Length(); }
  // clang-format off
  [[nodiscard]] bool OpenRead(uint16_t n) { Open(); return Read(n); }
  [[nodiscard]] bool WriteClose(uint16_t n) { bool ok = Write(n); Close(); return ok; }
  [[nodiscard]] bool OpenReadClose(uint16_t n) { bool ok = OpenRead(n); Close(); return ok; }
  [[nodiscard]] bool OpenWriteClose(uint16_t n) { Open(); return WriteClose(n); }
  // clang-format on
  void ClearIt() { Users_Dat.ClearIt(); }

  ZEB_TEXT_FIELD(Users_Dat, Name)
  ZEB_TEXT_FIELD(Users_Dat, Alias)
  ZEB_TEXT_FIELD(Users_Dat, Password)
  ZEB_TEXT_FIELD(Users_Dat, StreetAddress1)
  ZEB_TEXT_FIELD(Users_Dat, StreetAddress2)
  ZEB_TEXT_FIELD(Users_Dat, City)
  ZEB_TEXT_FIELD(Users_Dat, State)
  ZEB_TEXT_FIELD(Users_Dat, Country)
  ZEB_TEXT_FIELD(Users_Dat, ZipCode)
  ZEB_TEXT_FIELD(Users_Dat, PhoneNumber)
  ZEB_TEXT_FIELD(Users_Dat, Birthday)
  ZEB_TEXT_FIELD(Users_Dat, DateOfFirstCall)
  ZEB_TEXT_FIELD(Users_Dat, DateOfLastFileCheck)
  ZEB_TEXT_FIELD(Users_Dat, SubscriptionExpirationDate)
  ZEB_TEXT_FIELD(Users_Dat, DateAndTimeOfLastCall)
  ZEB_INT_FIELD(Users_Dat, ExpertMode)
  ZEB_INT_FIELD(Users_Dat, SecurityLevel)
  ZEB_INT_FIELD(Users_Dat, NumberOfCalls)
  ZEB_INT_FIELD(Users_Dat, TimeLeftForToday)
  ZEB_INT_FIELD(Users_Dat, LastMessageConference)
  ZEB_INT_FIELD(Users_Dat, LastFileArea)
  ZEB_INT_FIELD(Users_Dat, DefaultProtocol)
  ZEB_INT_FIELD(Users_Dat, NumberOfCallsToday)
  ZEB_INT_FIELD(Users_Dat, DefaultEditor)
  ZEB_INT_FIELD(Users_Dat, InitialChatStatus)
  ZEB_INT_FIELD(Users_Dat, NumberOfFilesDownloadedToday)
  ZEB_INT_FIELD(Users_Dat, ArchiveUsedInQWK)
  ZEB_LONG_FIELD(Users_Dat, NumberOfFilesUploaded)
  ZEB_LONG_FIELD(Users_Dat, NumberOfFilesDownloaded)
  ZEB_LONG_FIELD(Users_Dat, NumberOfKBytesUploaded)
  ZEB_LONG_FIELD(Users_Dat, NumberOfKBytesDownloaded)
  ZEB_LONG_FIELD(Users_Dat, NumberOfMessagesPosted)
  ZEB_LONG_FIELD(Users_Dat, NumberOfBytesDownloadedToday)

  // NetworkFlags holds one bit per network: network n (1 to 16, the record
  // number in NETWORK.DAT) is bit n - 1. Other numbers read as 0 and set
  // nothing.
  unsigned char* NetworkPtr() { return Users_Dat.Data.NetworkFlags; }
  int16_t Network(int16_t network) const {
    return (network >= 1 && network <= 16) ? GetBit(Users_Dat.Data.NetworkFlags, network - 1) : 0;
  }
  void Network(int16_t network, int16_t value) {
    if (network >= 1 && network <= 16) ModifyBit(Users_Dat.Data.NetworkFlags, network - 1, value);
  }

  ZEB_FLAG(Users_Dat, LockedOut, 0)
  ZEB_FLAG(Users_Dat, MarkedForDeletion, 1)
  ZEB_FLAG(Users_Dat, IncludeLOGON1InQWK, 2)
  ZEB_FLAG(Users_Dat, IncludeGOODBYEInQWK, 3)
  ZEB_FLAG(Users_Dat, IncludeBulletinsInQWK, 4)
  ZEB_FLAG(Users_Dat, IncludeNewFilesInQWK, 5)
  ZEB_FLAG(Users_Dat, IncludeNewsletterInQWK, 6)
  ZEB_FLAG(Users_Dat, CheckWaitingMessages, 7)
  ZEB_FLAG(Users_Dat, GoodbyeAfterUpload, 8)
  ZEB_FLAG(Users_Dat, AttachedFilesInQWK, 9)
};

// MWORK\USERS.IDX or MWORK\ALIAS.IDX: the on-disk hash table of names.
class USERS_IDX {
 public:
  DATAFILE<USERSINDEX> Users_Idx;

  // 0 opens ZebNode1sMainDirectory\MWORK\USERS.IDX, 1 MWORK\ALIAS.IDX; any
  // other value does nothing (the object keeps its state).
  void Open(int16_t which);
  void Close() { Users_Idx.Close(); }

  // The table's format, probe rule and locking are described in the section
  // "User name index and waiting-message counters" below.

  // The slot (1 to 65521) of the first entry met on the name's probe run
  // whose name equals `name` (a to z equal to A to Z, every other byte
  // exact, same length); 0 when the run reaches an empty slot first, after
  // one whole pass over a full table, for a null name, on a closed object,
  // or when a slot cannot be read. The empty name is never found. Leaves in
  // Users_Idx.Data the slot that ended the search (the entry found, or the
  // empty slot, whose RecordNumber the caller reads). Takes no gate: apart
  // from a slot that another program is reading or writing at that moment,
  // it waits only for a stretch of slots that a Replace is rewriting.
  int32_t Search(const char* name);

  // Writes `name` with the low 16 bits of `record` (the upper 16 bits of the
  // field zero) into the first empty slot of the name's probe run and
  // returns that slot. A name already present is not looked for: it gets a
  // second entry further along its run. The empty name starts at slot 1 and
  // leaves the slot empty (only its RecordNumber is written). A table that
  // is missing or shorter than 65521 slots is first completed with empty
  // slots (existing slots untouched). Returns 0 and writes no entry for a
  // null name or one over 60 characters, on a closed object, when the table
  // is full, or when a slot cannot be read or written. The slot gets its
  // Name[0] last, so a write that fails part-way leaves it empty, and the
  // slot's old bytes are then written back (when even that fails, the slot
  // still reads as empty but may keep the rest of the entry). Holds the index
  // gate for the whole call (other nodes' Inserts and Replaces wait).
  int32_t Insert(const char* name, int32_t record);

  // Renames an entry: finds old_name as Search does and gives its record
  // number to new_name. Where new_name's probe run reaches the old entry's
  // slot before any empty slot (a change of letter case, or any name with
  // the same first slot), the slot is rewritten in place. Otherwise
  // new_name goes into the first empty slot of its run, and then the old
  // slot is blanked with the entries behind it moved back so that every
  // entry stays findable. An empty new_name deletes the entry: the old slot
  // is blanked with the entries behind it moved back, and the record number
  // is left (as Insert of the empty name leaves it) in the first empty slot
  // from slot 1, whose number is returned. Returns the slot that holds
  // new_name afterwards;
  // 0 when old_name is absent, either name is null, new_name is over 60
  // characters, the object is closed, or a slot cannot be read, locked or
  // written; the index is then as it was: a failure after new_name went in
  // undoes every move, last first, and blanks new_name's slot again (it was
  // empty). Slot writes are ordered so that a write cut short is put back
  // and never leaves a name with another's record number (docs/index.md).
  // What a failure that lasts (every later write refused) can still leave:
  // both names, with the same record number, and 0, when new_name's slot
  // cannot be blanked; new_name's slot, empty, with the rest of its entry;
  // or, when a step of the moves can be neither finished nor undone, the
  // new slot as the result with one entry moved back left in two slots, or
  // with the old slot holding a mark that matches no name; a slot rewritten
  // in place and cut short, part of each name (same record number). Holds
  // the index gate for the whole call. A search by another node at any
  // moment finds old_name or new_name (or both, just before the old slot
  // goes), never neither, and never misses an entry that is being moved
  // back.
  int32_t Replace(const char* old_name, const char* new_name);
};

// MWORK\USERS.SPM: one record per user and conference, each user's block
// of ZebNumberOfMessageAreas records in conference order. Call after
// ZebInitialize (which opens the file for ZebUsers_Spm and sets the count).
class USERS_SPM {
 public:
  DATAFILE<USERSSUPMESSAGES> Users_Spm;

  // Opens ZebNode1sMainDirectory\MWORK\USERS.SPM.
  void Open();
  void Close() { Users_Spm.Close(); }

  // The record number of user `user`'s record for `conference`:
  // (uint16_t)(user - 1) * ZebNumberOfMessageAreas + conference, the board's
  // rule, in which user - 1 is taken in 16 unsigned bits (so user 0 stands
  // for user 65536, the block after user 65535's). 0, which is no record,
  // for a conference outside 1 to ZebNumberOfMessageAreas: it would address
  // another user's block.
  static int32_t RecordNumber(uint16_t user, int16_t conference) {
    if (conference < 1 || conference > ZebNumberOfMessageAreas) return 0;
    return static_cast<int32_t>(static_cast<uint16_t>(user - 1)) * ZebNumberOfMessageAreas + conference;
  }

  // Reads user's record for conference into Data, as DATAFILE::Read reads
  // (locked, waiting out other nodes). False, with Data unchanged, when
  // RecordNumber is 0, when the record lies beyond the end of the file (a
  // USERS.SPM shorter than its users need), or the object is closed.
  [[nodiscard]] bool Read(uint16_t user, int16_t conference) {
    const int32_t n = RecordNumber(user, conference);
    return n != 0 && Users_Spm.Read(n);
  }
  // Clears the spare bits 2 to 7 of BitFields, then writes Data as user's
  // record for conference (a record past the end extends the file, a gap
  // reading as zeros). False, with nothing written, when RecordNumber is 0;
  // otherwise as DATAFILE::Write. For a read-modify-write that no other
  // node may interleave, hold Users_Spm.LockRecord(RecordNumber(...)) from
  // the read to the write, as the library's counter updates do.
  [[nodiscard]] bool Write(uint16_t user, int16_t conference);
  // The number of whole records in the file.
  int32_t Length() { return Users_Spm.Length(); }
  void ClearIt() { Users_Spm.ClearIt(); }

  ZEB_LONG_FIELD(Users_Spm, LastMessageRead)
  ZEB_LONG_FIELD(Users_Spm, LastWaitingMessageRead)
  ZEB_INT_FIELD(Users_Spm, WaitingMessageCounter)
  ZEB_INT_FIELD(Users_Spm, QueuedConference)

  // Bits 0 and 1 of BitFields, the record's two flags (the board gives them
  // their meaning). Other numbers read as 0 and set nothing.
  int16_t Flag(int16_t n) const { return (n >= 0 && n < 2) ? GetBit(Users_Spm.Data.BitFields, n) : 0; }
  void Flag(int16_t n, int16_t value) {
    if (n >= 0 && n < 2) ModifyBit(Users_Spm.Data.BitFields, n, value);
  }
};

// MWORK\USERS.SPF: one-byte records of flags.
class USERS_SPF {
 public:
  DATAFILE<USERSSUPFILES> Users_Spf;

  void Open();
  void Close() { Users_Spf.Close(); }
};

// MWORK\MCONF.DAT: record n is message conference n (1 to
// ZebNumberOfMessageAreas); n also names the conference's Mnnnn.HDR/.TXT.
class MCONF_DAT {
 public:
  DATAFILE<MCONFDATA> Mconf_Dat;

  // Opens ZebNode1sMainDirectory\MWORK\MCONF.DAT.
  void Open();
  void Close() { Mconf_Dat.Close(); }
  // Reads record n (conference n).
  [[nodiscard]] bool Read(int32_t n) { return Mconf_Dat.Read(n); }
  // Zeroes ReservedDataArea (the flags have no spare bits the library
  // knows of, so BitFields and NetworkFlags go as set), then writes the
  // buffer as record n; a record past the end extends the file.
  [[nodiscard]] bool Write(int32_t n);
  // The number of whole records (conferences) in the file.
  int32_t Length() { return Mconf_Dat.Length(); }
  // clang-format off
  [[nodiscard]] bool OpenRead(int32_t n) { Open(); return Read(n); }
  [[nodiscard]] bool WriteClose(int32_t n) { bool ok = Write(n); Close(); return ok; }
  [[nodiscard]] bool OpenReadClose(int32_t n) { bool ok = OpenRead(n); Close(); return ok; }
  [[nodiscard]] bool OpenWriteClose(int32_t n) { Open(); return WriteClose(n); }
  // clang-format on
  void ClearIt() { Mconf_Dat.ClearIt(); }

  ZEB_TEXT_FIELD(Mconf_Dat, Name)
  ZEB_INT_FIELD(Mconf_Dat, ReadSecurityLevel)
  ZEB_INT_FIELD(Mconf_Dat, PostSecurityLevel)
  ZEB_INT_FIELD(Mconf_Dat, CullerNumberOfDaysToSave)
  ZEB_LONG_FIELD(Mconf_Dat, HighestMessageNumber)

  // NetworkFlags: network n (1 to 16, the record number in NETWORK.DAT) is
  // bit n - 1, as in USERS_DAT. Other numbers read as 0 and set nothing.
  unsigned char* NetworkPtr() { return Mconf_Dat.Data.NetworkFlags; }
  int16_t Network(int16_t network) const {
    return (network >= 1 && network <= 16) ? GetBit(Mconf_Dat.Data.NetworkFlags, network - 1) : 0;
  }
  void Network(int16_t network, int16_t value) {
    if (network >= 1 && network <= 16) ModifyBit(Mconf_Dat.Data.NetworkFlags, network - 1, value);
  }

  // Bit n (0 to 79) of BitFields; the board gives the bits their meaning.
  // Other numbers read as 0 and set nothing.
  int16_t Flag(int16_t n) const { return (n >= 0 && n < 80) ? GetBit(Mconf_Dat.Data.BitFields, n) : 0; }
  void Flag(int16_t n, int16_t value) {
    if (n >= 0 && n < 80) ModifyBit(Mconf_Dat.Data.BitFields, n, value);
  }
};

// MWORK\NETWORK.DAT: one record per network; network n is record n.
class NETWORK_DAT {
 public:
  DATAFILE<NETWORKDATA> Network_Dat;

  // Opens ZebNode1sMainDirectory\MWORK\NETWORK.DAT.
  void Open();
  void Close() { Network_Dat.Close(); }
  // Reads record n.
  [[nodiscard]] bool Read(int32_t n) { return Network_Dat.Read(n); }
  // Zeroes ReservedDataArea, then writes the buffer as record n.
  [[nodiscard]] bool Write(int32_t n);
  // The number of whole records (networks) in the file.
  int32_t Length() { return Network_Dat.Length(); }
  // clang-format off
  [[nodiscard]] bool OpenRead(int32_t n) { Open(); return Read(n); }
  [[nodiscard]] bool WriteClose(int32_t n) { bool ok = Write(n); Close(); return ok; }
  [[nodiscard]] bool OpenReadClose(int32_t n) { bool ok = OpenRead(n); Close(); return ok; }
  [[nodiscard]] bool OpenWriteClose(int32_t n) { Open(); return WriteClose(n); }
  // clang-format on
  void ClearIt() { Network_Dat.ClearIt(); }

  ZEB_TEXT_FIELD(Network_Dat, Name)
};

// MWORK\Mnnnn.HDR: one conference's message headers, one record per
// message in ascending order of Number. A header file holds at most 32767
// records: record numbers pass as 16-bit values.
class MNNNN_HDR {
 public:
  DATAFILE<MHDRDATA> Mnnnn_Hdr;

  // Opens ZebNode1sMainDirectory\MWORK\Mnnnn.HDR, nnnn the conference number
  // formatted with "%04d" (7 gives M0007.HDR, 12345 gives M12345.HDR).
  void Open(int16_t conference);
  void Close() { Mnnnn_Hdr.Close(); }
  // Reads record n.
  [[nodiscard]] bool Read(int32_t n) { return Mnnnn_Hdr.Read(n); }
  // Zeroes ReservedDataArea (all 80 bits of BitFields go as set), then
  // writes the buffer as record n.
  [[nodiscard]] bool Write(int32_t n);
  // The number of whole records (messages) in the file.
  int32_t Length() { return Mnnnn_Hdr.Length(); }
  [[nodiscard]] bool OpenRead(int16_t conference, int32_t n) {
    Open(conference);
    return Read(n);
  }
  // clang-format off
  [[nodiscard]] bool WriteClose(int32_t n) { bool ok = Write(n); Close(); return ok; }
  [[nodiscard]] bool OpenReadClose(int16_t conference, int32_t n) { bool ok = OpenRead(conference, n); Close(); return ok; }
  // clang-format on
  [[nodiscard]] bool OpenWriteClose(int16_t conference, int32_t n) {
    Open(conference);
    return WriteClose(n);
  }
  void ClearIt() { Mnnnn_Hdr.ClearIt(); }

  // The searches bisect records 1 to n, n the record count when the search
  // starts (at most 32767), reading each probe into Data with a locked
  // record read; they never open, close or write the file. On a closed
  // object or an empty file they read nothing and return -1. Records that
  // another node appends during a search are not seen by it; when the file
  // shrinks under a search, the first record read that fails ends the
  // search with -1. Data holds the last record read (the one found, on
  // success), or what it held before when nothing could be read.
  //
  // The record number of a record whose Number equals `number` (whichever of
  // several equal ones the bisection meets first), or -1.
  int16_t Search(int32_t number);
  // The record number of the first record whose Number is `number` or
  // higher, or -1. In an ordered file this costs the bisection plus at most
  // two reads.
  int16_t GetNext(int32_t number);
  // The record number of the first record whose Number is `number` or higher
  // and whose ToHash equals `hash`, or -1. After the bisection the records
  // are scanned one by one up to the last.
  int16_t GetYourNext(int32_t hash, int32_t number);

  ZEB_TEXT_FIELD(Mnnnn_Hdr, From)
  ZEB_TEXT_FIELD(Mnnnn_Hdr, To)
  ZEB_TEXT_FIELD(Mnnnn_Hdr, Subject)
  ZEB_TEXT_FIELD(Mnnnn_Hdr, NameOfAttachedFile)
  ZEB_TEXT_FIELD(Mnnnn_Hdr, DateAndTime)
  ZEB_INT_FIELD(Mnnnn_Hdr, NetMailFromZone)
  ZEB_INT_FIELD(Mnnnn_Hdr, NetMailFromNet)
  ZEB_INT_FIELD(Mnnnn_Hdr, NetMailFromNode)
  ZEB_INT_FIELD(Mnnnn_Hdr, NetMailFromPoint)
  ZEB_INT_FIELD(Mnnnn_Hdr, NetMailToZone)
  ZEB_INT_FIELD(Mnnnn_Hdr, NetMailToNet)
  ZEB_INT_FIELD(Mnnnn_Hdr, NetMailToNode)
  ZEB_INT_FIELD(Mnnnn_Hdr, NetMailToPoint)
  ZEB_LONG_FIELD(Mnnnn_Hdr, OffsetIntoTextFile)
  ZEB_LONG_FIELD(Mnnnn_Hdr, MessageLength)
  ZEB_LONG_FIELD(Mnnnn_Hdr, Number)
  ZEB_LONG_FIELD(Mnnnn_Hdr, NumberOfMessageThisRepliesTo)
  ZEB_LONG_FIELD(Mnnnn_Hdr, FromHash)
  ZEB_LONG_FIELD(Mnnnn_Hdr, ToHash)

  // Bit n (0 to 79) of BitFields; the board gives the bits their meaning.
  // Other numbers read as 0 and set nothing.
  int16_t Flag(int16_t n) const { return (n >= 0 && n < 80) ? GetBit(Mnnnn_Hdr.Data.BitFields, n) : 0; }
  void Flag(int16_t n, int16_t value) {
    if (n >= 0 && n < 80) ModifyBit(Mnnnn_Hdr.Data.BitFields, n, value);
  }
};

// ---------------------------------------------------------------------------
// Message headers: the text file beside a conference's header file
// ---------------------------------------------------------------------------

// Opens ZebNode1sMainDirectory\MWORK\Mnnnn.<extension> (nnnn as for
// MNNNN_HDR::Open; a null extension is "TXT") for update ("r+b", deny-none,
// with fsopen's retries), or creates it empty when it does not exist (only
// in a board's node 1 directory: see ZebIsBoardDirectory); an
// existing file is never truncated. The path is used as built, not
// upper-cased or stored. Returns the stream (binary, buffered, at offset
// 0), which the caller owns and closes (fclose is fine; streams still open
// at exit are closed then). When the file can be neither opened nor
// created, or the path is over 80 characters, calls ZebErrorRoutine with
// "Unable to open: %s" and the path and returns null if that returns.
std::FILE* ZebOpenMnnnnTxt(int16_t conference, const char* extension = "TXT");

// MWORK\FAREA.DAT: file area n is record n (1 to ZebNumberOfFileAreas).
class FAREA_DAT {
 public:
  DATAFILE<FAREADATA> Farea_Dat;

  // Opens ZebNode1sMainDirectory\MWORK\FAREA.DAT.
  void Open();
  void Close() { Farea_Dat.Close(); }
  // Reads record n (file area n).
  [[nodiscard]] bool Read(int32_t n) { return Farea_Dat.Read(n); }
  // Zeroes ReservedDataArea (all 80 bits of BitFields go as set), then
  // writes the buffer as record n.
  [[nodiscard]] bool Write(int32_t n);
  // The number of whole records (file areas) in the file.
  int32_t Length() { return Farea_Dat.Length(); }
  // clang-format off
  [[nodiscard]] bool OpenRead(int32_t n) { Open(); return Read(n); }
  [[nodiscard]] bool WriteClose(int32_t n) { bool ok = Write(n); Close(); return ok; }
  [[nodiscard]] bool OpenReadClose(int32_t n) { bool ok = OpenRead(n); Close(); return ok; }
  [[nodiscard]] bool OpenWriteClose(int32_t n) { Open(); return WriteClose(n); }
  // clang-format on
  void ClearIt() { Farea_Dat.ClearIt(); }

  ZEB_TEXT_FIELD(Farea_Dat, Name)
  ZEB_TEXT_FIELD(Farea_Dat, FileAreaPath)
  ZEB_TEXT_FIELD(Farea_Dat, FileAreaUploadPath)
  ZEB_TEXT_FIELD(Farea_Dat, FileAreaFileList)
  ZEB_TEXT_FIELD(Farea_Dat, FileAreaUploadList)
  ZEB_TEXT_FIELD(Farea_Dat, FileAreaIndexFile)
  // The further directory i (0 to 9) of the area; null for another i, and
  // the setter then stores nothing.
  char* AdditionalFileAreaPaths(int16_t i) {
    return (i >= 0 && i < 10) ? Farea_Dat.Data.AdditionalFileAreaPaths[i] : nullptr;
  }
  const char* AdditionalFileAreaPaths(int16_t i) const {
    return (i >= 0 && i < 10) ? Farea_Dat.Data.AdditionalFileAreaPaths[i] : nullptr;
  }
  void AdditionalFileAreaPaths(int16_t i, const char* text) {
    if (i >= 0 && i < 10) {
      ZebStoreText(Farea_Dat.Data.AdditionalFileAreaPaths[i], sizeof Farea_Dat.Data.AdditionalFileAreaPaths[i], text);
    }
  }
  ZEB_INT_FIELD(Farea_Dat, SecurityLevel)
  ZEB_INT_FIELD(Farea_Dat, ViewSecurityLevel)
  ZEB_INT_FIELD(Farea_Dat, SortType)

  // Bit n (0 to 79) of BitFields; the board gives the bits their meaning.
  // Other numbers read as 0 and set nothing.
  int16_t Flag(int16_t n) const { return (n >= 0 && n < 80) ? GetBit(Farea_Dat.Data.BitFields, n) : 0; }
  void Flag(int16_t n, int16_t value) {
    if (n >= 0 && n < 80) ModifyBit(Farea_Dat.Data.BitFields, n, value);
  }
};

// NWORK\DOORS.TMP in this node's main directory (one record).
class DOORS_TMP {
 public:
  DATAFILE<DOORSTMPDATA> Doors_Tmp;

  // Opens ZebNodesMainDirectory\NWORK\DOORS.TMP.
  void Open();
  void Close() { Doors_Tmp.Close(); }
  // Reads record 1.
  [[nodiscard]] bool Read() { return Doors_Tmp.Read(1); }
  // Writes the buffer as record 1 unchanged: the board owns the bits above
  // the eleven named flags, so they are kept as read.
  [[nodiscard]] bool Write() { return Doors_Tmp.Write(1); }
  // clang-format off
  [[nodiscard]] bool OpenRead() { Open(); return Read(); }
  [[nodiscard]] bool WriteClose() { bool ok = Write(); Close(); return ok; }
  [[nodiscard]] bool OpenReadClose() { bool ok = OpenRead(); Close(); return ok; }
  [[nodiscard]] bool OpenWriteClose() { Open(); return WriteClose(); }
  // clang-format on
  void ClearIt() { Doors_Tmp.ClearIt(); }

  ZEB_INT_FIELD(Doors_Tmp, TimeLeftAtLogon)
  ZEB_INT_FIELD(Doors_Tmp, CurrentFileArea)
  ZEB_INT_FIELD(Doors_Tmp, CurrentMessageConference)
  ZEB_INT_FIELD(Doors_Tmp, FrontEndTime)
  ZEB_INT_FIELD(Doors_Tmp, WhereTheDoorWasCalledFrom)
  ZEB_INT_FIELD(Doors_Tmp, LanguageNumber)
  ZEB_INT_FIELD(Doors_Tmp, NumberOfFilesFlagged)
  ZEB_INT_FIELD(Doors_Tmp, TimeInDOORSYS)
  ZEB_LONG_FIELD(Doors_Tmp, UserRecordNumber)
  ZEB_LONG_FIELD(Doors_Tmp, BaudRate)
  ZEB_LONG_FIELD(Doors_Tmp, FrontEndBaudRate)
  ZEB_LONG_FIELD(Doors_Tmp, TimeWhenUserLoggedOn)

  // UserRecordNumber as the 16-bit user number that USERS_DAT, USERS_SPM and
  // the indexes take: 0, which is no user, when it lies outside 1 to 65535
  // (a damaged door record; its low 16 bits would name some other user).
  uint16_t UserNumber() const {
    const int32_t n = Doors_Tmp.Data.UserRecordNumber;
    return (n >= 1 && n <= 65535) ? static_cast<uint16_t>(n) : 0;
  }

  ZEB_FLAG(Doors_Tmp, ANSI, 0)
  ZEB_FLAG(Doors_Tmp, FrontEnd, 1)
  ZEB_FLAG(Doors_Tmp, FrontEndHangUp, 2)
  ZEB_FLAG(Doors_Tmp, UserWindow, 3)
  ZEB_FLAG(Doors_Tmp, ChatRequested, 4)
  ZEB_FLAG(Doors_Tmp, EventPending, 5)
  ZEB_FLAG(Doors_Tmp, GoodbyeFromDoor, 6)
  ZEB_FLAG(Doors_Tmp, ForceBoardDownAfterCall, 7)
  ZEB_FLAG(Doors_Tmp, RIPscrip, 8)
  ZEB_FLAG(Doors_Tmp, DOORSYS, 9)
  ZEB_FLAG(Doors_Tmp, ErrorCorrectingConnection, 10)
};

// MWORK\WHOSON.DAT: record n is node n, with its chat ring.
//
// The ring of a record: the waiting characters are ChatBuffer[Tail],
// ChatBuffer[Tail + 1], ... up to but not including ChatBuffer[Head], the
// index running on from 1023 to 0; Head == Tail is an empty ring. A ring
// holds at most 1023 waiting characters. The chat operations work on the
// ring of the record whose number (the node number) they are given and on
// no other; all ring state is in the file.
//
// Each of getch, putch and puts holds the record's lock from its read to its
// write (the file stays open meanwhile), so a writer and a reader on two
// nodes never undo each other's change; kbhit is one locked read. A record
// that does not exist (node below 1, or past the end of the file: the
// library never adds records) is neither read nor written. A record whose
// Head or Tail lies outside 0 to 1023 reads as an empty ring; the next
// putch or puts on it starts the ring afresh at index 0. Every write of a
// chat operation carries the whole record back as read, except that
// ReservedDataArea goes as zeros. Nothing happens on a closed object.
class WHOSON_DAT {
 public:
  DATAFILE<WHOSONDATA> Whoson_Dat;

  // Opens ZebNode1sMainDirectory\MWORK\WHOSON.DAT.
  void Open();
  void Close() { Whoson_Dat.Close(); }
  // Reads record n (node n).
  [[nodiscard]] bool Read(int32_t n) { return Whoson_Dat.Read(n); }
  // Zeroes ReservedDataArea, then writes the buffer as record n. The write
  // carries the ring as it is in the buffer: to change Name or ChatStatus
  // while the node chats, hold Whoson_Dat.LockRecord(n) from the Read to the
  // Write, or a character moved meanwhile is undone.
  [[nodiscard]] bool Write(int32_t n);
  // The number of whole records (nodes) in the file.
  int32_t Length() { return Whoson_Dat.Length(); }
  // clang-format off
  [[nodiscard]] bool OpenRead(int32_t n) { Open(); return Read(n); }
  [[nodiscard]] bool WriteClose(int32_t n) { bool ok = Write(n); Close(); return ok; }
  [[nodiscard]] bool OpenReadClose(int32_t n) { bool ok = OpenRead(n); Close(); return ok; }
  [[nodiscard]] bool OpenWriteClose(int32_t n) { Open(); return WriteClose(n); }
  // clang-format on
  void ClearIt() { Whoson_Dat.ClearIt(); }

  ZEB_TEXT_FIELD(Whoson_Dat, Name)
  ZEB_INT_FIELD(Whoson_Dat, ChatStatus)
  ZEB_INT_FIELD(Whoson_Dat, NodeChattingWith)
  ZEB_INT_FIELD(Whoson_Dat, Head)
  ZEB_INT_FIELD(Whoson_Dat, Tail)

  // 1 when a character waits in node's ring, else 0 (also for a record that
  // does not exist or a damaged ring). Reads the record into Data.
  int16_t kbhit(int16_t node);
  // Takes the next character of node's ring and writes the record back:
  // the character as 0 to 255. -1 when none waits (the record is then not
  // written), when the record does not exist, when another program keeps
  // the record locked for the whole minute of retries, or when the write
  // back fails (the character then stays waiting).
  int16_t getch(int16_t node);
  // Appends the low 8 bits of ch to node's ring (any byte, 0 included) and
  // writes the record back. True when the character is stored. False, with
  // nothing written, when the ring already holds 1023 characters (a full
  // ring keeps every waiting character; the caller may try again once the
  // reader has taken some), when the record does not exist, when its lock
  // is refused for the whole minute of retries, or when the write fails.
  [[nodiscard]] bool putch(int16_t node, int16_t ch);
  // Appends the bytes of text before its NUL to node's ring, with one read
  // and one write of the record. Returns the number of bytes stored, from
  // the first: fewer than the text has when the ring fills up (the rest is
  // not stored; send text + result again later), 0 when nothing could be
  // stored or written (no record, lock refused, failed write). An empty or
  // null text rewrites the record with only ReservedDataArea zeroed.
  int16_t puts(int16_t node, const char* text);
};

// A node's events file, NWORK\<name> under this node's main directory: one
// record per event, in no order the library relies on.
class EVENTS_DAT {
 public:
  DATAFILE<EVENTSDATA> Events_Dat;

  // Opens ZebNodesMainDirectory\NWORK\<name>; the name is used unchanged
  // (relative to NWORK; the whole path at most 80 characters).
  void Open(const char* name = "EVENTS.DAT");
  void Close() { Events_Dat.Close(); }
  // Reads record n (event n).
  [[nodiscard]] bool Read(int32_t n) { return Events_Dat.Read(n); }
  // Zeroes ReservedDataArea (all 8 bits of BitFields go as set), then
  // writes the buffer as record n.
  [[nodiscard]] bool Write(int32_t n);
  // The number of whole records (events) in the file.
  int32_t Length() { return Events_Dat.Length(); }
  [[nodiscard]] bool OpenRead(int32_t n, const char* name = "EVENTS.DAT") {
    Open(name);
    return Read(n);
  }
  // clang-format off
  [[nodiscard]] bool WriteClose(int32_t n) { bool ok = Write(n); Close(); return ok; }
  // clang-format on
  [[nodiscard]] bool OpenReadClose(int32_t n, const char* name = "EVENTS.DAT") {
    bool ok = OpenRead(n, name);
    Close();
    return ok;
  }
  [[nodiscard]] bool OpenWriteClose(int32_t n, const char* name = "EVENTS.DAT") {
    Open(name);
    return WriteClose(n);
  }
  void ClearIt() { Events_Dat.ClearIt(); }

  ZEB_TEXT_FIELD(Events_Dat, Time)
  ZEB_TEXT_FIELD(Events_Dat, File)
  ZEB_INT_FIELD(Events_Dat, Day)

  // Bit n (0 to 7) of BitFields; the board gives the bits their meaning.
  // Other numbers read as 0 and set nothing.
  int16_t Flag(int16_t n) const { return (n >= 0 && n < 8) ? GetBit(Events_Dat.Data.BitFields, n) : 0; }
  void Flag(int16_t n, int16_t value) {
    if (n >= 0 && n < 8) ModifyBit(Events_Dat.Data.BitFields, n, value);
  }
};

#undef ZEB_INT_FIELD
#undef ZEB_LONG_FIELD
#undef ZEB_TEXT_FIELD
#undef ZEB_FLAG

// ===========================================================================
// User name index and waiting-message counters
// ===========================================================================
// MWORK\USERS.IDX (users' names) and MWORK\ALIAS.IDX (their aliases) are hash
// tables on disk: kZebIndexSlots slots of one USERSINDEX record each, slot n
// being record n. A slot whose Name is empty is an empty slot. A name lives
// on its probe run: its first slot is ZebHashIt(name) + 1, then each next
// slot, slot 1 after slot 65521, up to the first empty slot; a run that
// meets no empty slot ends after one pass over the table. A negative hash h
// starts at slot h + 65537 when that is at most 65521, else at slot 1: the
// board's DOS programs count slot numbers in 16 unsigned bits and run from
// record (h + 1) mod 65536 through records 65522 to 65535 and 0, which lie
// outside the table; skipping those keeps their order inside it.
//
// A probe run is read in blocks of slots (16, then twice as many each time,
// up to 1024), each block one transfer under one lock of its slots while
// IsShare is 1; where another program holds a slot of a block, only the
// slot needed next is taken. A search locks the next block of its run
// before it lets go of the one it holds, so whoever holds every slot of a
// stretch knows that no search is inside it; Replace holds the stretch it
// rewrites that way. Insert and
// Replace are serialised between this library's programs by the index gate:
// a lock on the byte at kZebIndexGateOffset of the index file, held for the
// whole call (beyond every record a 16-bit slot number reaches; never
// written, and a lock does not grow the file). Search takes no gate. A slot
// beyond the end of a short or missing file reads as empty, without a read;
// the first Insert (or a Replace that finds its name) completes the file to
// 65521 slots first. A lock that another node holds is waited out as long
// as it takes (60 attempts through ZebDelayRoutine, then again); an
// operation gives up only on a lock that can never be had, or when
// ZebWaitLimit ends the wait (ZebLookUpUser tells that from an absent name,
// ZebSearchIndices cannot). A slot lock the
// caller holds (DATAFILE::LockRecord) is used and left held. The board's DOS
// programs take no gate: docs/index.md says what they can and cannot race.

// Slots in a name index file, and the offset of its gate byte.
constexpr int32_t kZebIndexSlots = 65521;
constexpr uint32_t kZebIndexGateOffset = 65536u * 65u;

// The name hash: h = 0, then for each byte b up to the NUL,
// h = (h * 256 + v) % 65521 with C's remainder (its sign is that of
// h * 256 + v), where v is b - 32 for the letters a to z, -1 for the byte
// 0xFF and b for every other byte (0x80 to 0xFE are not folded). Gives 0 to
// 65520, or -65520 to -1 once a 0xFF meets h = 0 (a negative h stays
// negative). "" gives 0; "abc" and "ABC" give 17938; null gives 0.
int32_t ZebHashIt(const char* name);

// The user record number of `name`: ZebUsers_Idx is searched first, then
// ZebAlias_Idx, and the low 16 bits of the first entry found are returned,
// so a string that is one user's name and another's alias gives the first
// user. 0xFFFF when the name is in neither (always for "" and null).
uint16_t ZebSearchIndices(const char* name);

// What ZebLookUpUser found.
constexpr int16_t kZebUserFound = 0;       // the record holds the name: act on that user
constexpr int16_t kZebUserAbsent = 1;      // in neither index (always for "" and null)
constexpr int16_t kZebUserStale = 2;       // the index entry met first names a record that does
                                           // not exist or holds another name (alias): the index
                                           // is out of step with USERS.DAT (ZebRebuildIndexes)
constexpr int16_t kZebUserUnreadable = 3;  // the record could not be read, or an index slot or the
                                           // record stayed locked for ZebWaitLimit (Slot 0: the
                                           // search), or the users object is closed

// The index entry behind a look-up.
struct ZebUserLookup {
  uint16_t User;  // the record number the entry names
  int16_t Which;  // 0: found in ZebUsers_Idx (a name), 1: in ZebAlias_Idx (an alias)
  int32_t Slot;   // the entry's slot in that index
  int32_t Users;  // the records of USERS.DAT at the look-up
};

// ZebSearchIndices with the record checked: finds `name` as ZebSearchIndices
// does (ZebUsers_Idx first, then ZebAlias_Idx; the first entry met), reads
// the record the entry names into `users` (null: ZebUsers_Dat, which must be
// open on the board's USERS.DAT, as after ZebInitialize; a program's own
// USERS_DAT object keeps ZebUsers_Dat's buffer as it is) and gives
// kZebUserFound only when that record's Name (for an entry of ZebUsers_Idx)
// or Alias (of ZebAlias_Idx) equals `name` as the index compares names (a
// to z equal to A to Z, every other byte exact). An entry that does not
// hold gives kZebUserStale, without looking further in the other index:
// the user it was meant for may be hidden behind it. `found` (may be null)
// says which entry was met, for every result but kZebUserAbsent. Writes
// nothing.
int16_t ZebLookUpUser(const char* name, USERS_DAT* users, ZebUserLookup* found);

// Reads users first to first + count - 1 of USERS.DAT (ZebUsers_Dat, open
// as after ZebInitialize) into records[0] to records[count - 1], in blocks
// of 64 records, each block one transfer under one lock of its records
// (waited for as the index operations wait, ZebWaitLimit included; where
// another program holds a record of a block, its records are read one by
// one, each waited for on its own). For reading many users at once: a
// listing of every user costs a few reads instead of one locked read per
// user. Gives the number of whole records read: count, or fewer when the
// file ends first, a record stays locked or a read fails (ZebLastWait
// tells a wait that ran out); 0 for first below 1, a count below 1, a null
// array or a closed file. ZebUsers_Dat's buffer is left as it was.
int32_t ZebReadUsers(int32_t first, int32_t count, USERSDATA* records);

// Results of ZebAddUser.
constexpr int16_t kZebAddDone = 0;
constexpr int16_t kZebAddTaken = 1;    // the name or alias is already a user's name or alias
constexpr int16_t kZebAddStale = 2;    // an index entry for it does not hold (kZebUserStale):
                                       // rebuild the indexes first
constexpr int16_t kZebAddBadName = 3;  // no record, an empty name, a name or alias without a
                                       // NUL within its field
constexpr int16_t kZebAddFull = 4;     // USERS.DAT holds 65534 users already
constexpr int16_t kZebAddLocked = 5;   // a gate (waited for as long as Insert waits for it, or
                                       // ZebWaitLimit) or the first record past the end of
                                       // USERS.DAT (60 attempts) stayed locked
constexpr int16_t kZebAddFailed = 6;   // a file could not be read or written, or the files are
                                       // not open

// What ZebAddUser reports.
struct ZebAddUserReport {
  // The user's record number once the record is written (also when a later
  // step failed: the user is then added, with what Message says is missing).
  uint16_t User;
  // For kZebAddTaken and kZebAddStale: 0 when the name met the entry, 1
  // when the alias did, and the entry met.
  int16_t Conflict;
  ZebUserLookup Found;
  // One line saying what failed; "" on success. It names no text of the
  // record (those are in the board's code page, a program shows them its
  // own way).
  char Message[256];
};

// Adds a user: `record` is appended to USERS.DAT as USERS_DAT::Write writes
// it (spare bits and ReservedDataArea cleared), the user's block of
// USERS.SPM is written with one zero record per conference (records
// (u - 1) * ZebNumberOfMessageAreas + 1 to u * ZebNumberOfMessageAreas, over
// any that a user cut from USERS.DAT left there), and the Name goes into
// ZebUsers_Idx and a non-empty Alias into ZebAlias_Idx with
// USERS_IDX::Insert. Refused first, with nothing written, when the name or
// the alias is already any user's name or alias (found in either index by
// ZebLookUpUser) or meets an entry that does not hold. The check, the
// append and both entries are made under one hold of both index gates
// (USERS.IDX's first, as ZebRebuildIndexes takes them), so that two
// programs of this library adding one name at once give one user and one
// kZebAddTaken; the board's DOS programs take no gate. Two programs
// appending at once never take the same record (the first record past the
// end is held while it is taken). Call after ZebInitialize. Returns
// kZebAddDone, or what failed; `report` (may be null) gets the record
// number and a message. The record as written stays in ZebUsers_Dat's
// buffer.
int16_t ZebAddUser(const USERSDATA* record, ZebAddUserReport* report);

// The waiting-message counters in MWORK\USERS.SPM: one USERSSUPMESSAGES per
// user and conference; user u's record for conference k is record
// (uint16_t)(u - 1) * ZebNumberOfMessageAreas + k. A conference outside 1
// to ZebNumberOfMessageAreas would address another user's block, so no
// counter is touched for it (the sender's posted count still is).
// Users are found with ZebSearchIndices; a name in neither index is skipped
// without a word. Each update holds its record's lock (DATAFILE::LockRecord)
// from its read to its write, so updates that nodes make at once all count
// (a lock the caller already holds on the record is used and left held),
// waiting for it as long as another node holds it, or until ZebWaitLimit
// ends the wait (the update is then not made).
// A record that does not exist (beyond the end of USERS.SPM or USERS.DAT,
// or numbered below 1) is skipped: nothing is ever written past the end of
// either file. Every USERS.SPM record written has bits 2 to 7 of BitFields
// cleared (bits 0 and 1 and the other fields stay as read). Call after
// ZebInitialize; the last records read or written stay in ZebUsers_Dat's
// and ZebUsers_Spm's buffers, and every file stays open.

// A message posted from `from` to `to` in `conference`: the sender's
// NumberOfMessagesPosted + 1 (it stays at 2^31 - 1), written back as
// USERS_DAT::Write does, and the recipient's WaitingMessageCounter + 1 (it
// stays at 32767; a negative counter is not raised to 0). Each is done even
// when the other user is not found, and both when they are the same user.
void ZebUpdateFromAndTo(const char* from, const char* to, int16_t conference);

// The user's WaitingMessageCounter in `conference` becomes counter +
// adjustment, summed without 16-bit wrap and then bounded to 0..32767 (a
// negative counter is so treated too: -4 + 2 gives 0). An adjustment of 0
// still rewrites the record, clearing bits 2 to 7.
void ZebAdjustWaitingMessages(const char* name, int16_t conference, int16_t adjustment);

// The same adjustment for every user 1 to n, n being the number of records
// in USERS.DAT (at most 65536: beyond that, u - 1 no longer fits the 16
// bits of the addressing and would name earlier users' records again),
// whatever the user records hold: only the file's length is taken, no user
// record is read. One locked read and one write per user.
void ZebAdjustAllWaitingMessages(int16_t conference, int16_t adjustment);

// Gives USERS.SPM a record for every user of USERS.DAT in every conference:
// zero bytes from its end up to the end of record users * N (N being
// ZebNumberOfMessageAreas), written under one lock of that range after the
// length is measured again. Existing records are left as they are, and a
// cut-off last record keeps its bytes and is completed with zeros; a longer
// file is not shortened. Returns the number of whole records it holds
// more than before (0 when it held enough), or -1, with the file as it was,
// when the files are not open, the range stays locked, the file would pass
// 2^31 - 1 bytes or the zeros cannot be written. The counter operations
// above never lengthen the file (they skip records past its end); this call
// is the one way the library does.
int32_t ZebExtendUsersSpm();

// ===========================================================================
// Console
// ===========================================================================
// The terminal that a door or tool runs on, through its standard streams:
// output in UTF-8 that a Windows console shows as such, a line typed without
// echo, and single keys. What the calls change in the terminal's settings
// comes back when they end, at exit(), and when a signal (POSIX: SIGTERM,
// SIGHUP, SIGINT, SIGQUIT; Windows: Ctrl-Break, closing the window, logoff)
// ends the program.

// The standard streams, as the console calls name them.
constexpr int kZebConsoleIn = 0;
constexpr int kZebConsoleOut = 1;
constexpr int kZebConsoleErr = 2;

// 1 when the standard stream is a terminal (on Windows a console; files,
// pipes and NUL are not), else 0.
int16_t ZebIsConsole(int stream);

// Writes `length` bytes of UTF-8 text to standard output (kZebConsoleOut)
// or standard error (kZebConsoleErr) and flushes the stream. A Windows
// console gets the text as Unicode, so that it shows the same characters
// whatever its code page; anywhere else the bytes go out as they are. False
// when not all of it was written, and for kZebConsoleIn.
bool ZebConsoleWrite(int stream, const char* utf8, std::size_t length);

// Reads one line. When standard input is a terminal: turns echo off (on
// POSIX dropping what was typed before), then prints `prompt` on standard
// error, reads (on Windows as UTF-8 whatever the console's code page),
// restores the terminal and ends the prompt's line.
// Otherwise reads the next line of standard input without a prompt, byte
// by byte, so that nothing after the line is taken from a pipe. The line
// end (LF, CR LF) is not stored. Stores at most size - 1 bytes and a NUL in
// buffer (the rest of a longer line is read and dropped) and returns the
// line's whole length; -1 at the end of input before any character, or on
// a read error (buffer then holds "").
int32_t ZebConsoleReadSecret(const char* prompt, char* buffer, std::size_t size);

// Standard input as single keys: no line editing, no echo, and the keys
// that would end the program (Ctrl-C, Ctrl-\, Ctrl-Z) arrive as bytes.
// Output is unchanged (a "\n" written still starts a new line); on Windows
// the console shows UTF-8 output meanwhile. The ending signals above no
// longer end the program by themselves but make ZebConsoleEndRequested
// true, so that the caller's loop can end cleanly. False when standard
// input is not a terminal or cannot be switched (nothing is changed then).
bool ZebConsoleKeysBegin();

// Back to the settings ZebConsoleKeysBegin found; nothing when not begun.
void ZebConsoleKeysEnd();

// Waits up to `timeout_ms` (negative: without end) for keys and reads those
// that are there, as UTF-8 bytes, into buffer: the number of bytes read (0
// when none came in time, or a signal came), -1 at the end of input or on
// an error. On POSIX the bytes are what the terminal sends: an arrow or
// function key comes as an escape sequence in one read, the Esc key alone
// as the byte 27 at the end of a read. On Windows keys without a character
// (arrows, function keys) give none, and the Esc key gives the byte 27, which
// always ends what the call returns (the keys after it come at the next).
int ZebConsoleReadKeys(unsigned char* buffer, int size, int timeout_ms);

// True once an ending signal has arrived since ZebConsoleKeysBegin.
bool ZebConsoleEndRequested();

// ===========================================================================
// Rebuilding the name indexes
// ===========================================================================

// What ZebRebuildIndexes reports. The caller sets the first three members
// (each may be null) before the call; the call sets the rest.
struct ZebRebuildReport {
  // After each user record: `done` of `total` records walked.
  void (*Progress)(void* context, int32_t done, int32_t total);
  // A name (`which` 0, USERS.IDX) or alias (1, ALIAS.IDX) that could not be
  // entered: longer than 60 characters, or the table is full.
  void (*Refused)(void* context, uint16_t user, int16_t which, const char* name);
  void* Context;

  int32_t Users;     // records of USERS.DAT walked: at most 65534
  int32_t Names;     // entries made in USERS.IDX
  int32_t Aliases;   // entries made in ALIAS.IDX
  int32_t Refusals;  // names and aliases that could not be entered
  // On failure one line saying what failed, naming the file; "" otherwise.
  char Message[256];
};

// Rebuilds MWORK\USERS.IDX and MWORK\ALIAS.IDX of the board that
// ZebInitialize opened from USERS.DAT: every user with a name gets an entry
// in the name table, every user with an alias one in the alias table, in
// order of record number (of two users with the same name the first is
// found), placed by USERS_IDX::Insert's rule; entries of users whose records
// are gone, or who have other names now, are left out. The tables are
// rewritten in place, in the files that ZebUsers_Idx and ZebAlias_Idx (and
// every other node) have open, so that every program sees the rebuilt
// tables without opening them again: each is built whole in memory, its
// image written to a side copy (MWORK\USERS.NEW, MWORK\ALIAS.NEW), and then
// the bytes that change are written into the file under a lock of all of
// its slots, which no search of this library or slot probe of a DOS
// program can pass, so that every search sees the old table or the new one;
// a file longer than its table is then cut to the table's length.
// USERS.DAT is read in blocks of records, each under one lock of them.
// The index gates are held from the first user read to the last write
// (60 attempts each), so that no Insert or Replace of this library (nor a
// ZebAddUser) falls between the old table and the new one; users that a
// program taking no gate appended meanwhile are read again once a table is
// locked, and go in too. The side copies are removed at the end: one that
// is left tells of a rebuild cut off (a crash, a kill) while a table may
// have been written in part; a second rebuild writes the table whole again.
// Works the same while other programs have the tables open (Windows too).
//
// True when both tables are rewritten (Refusals may be above 0: the other
// users are entered all the same). False with Message set when a gate or a
// table stays locked, USERS.DAT or an index is not open, a record of
// USERS.DAT cannot be read or a table or side copy cannot be written; the
// tables are then as they were (USERS.IDX rebuilt when only ALIAS.IDX
// failed), and no side copy is left, except when a table write failed
// part-way and could not be undone: its side copy then stays, and Message
// says so. False too when both tables are rebuilt but a side copy cannot be
// removed. ZebUsers_Idx and ZebAlias_Idx stay open on the same files; the
// last user read stays in ZebUsers_Dat's buffer.
bool ZebRebuildIndexes(ZebRebuildReport* report);

// ===========================================================================
// Checking the name indexes
// ===========================================================================

// What ZebCheckIndexes found wrong (ZebIndexProblem::Kind).
constexpr int16_t kZebIndexWrongSize = 1;     // the file holds Slots whole slots, not kZebIndexSlots
constexpr int16_t kZebIndexNoSuchUser = 2;    // the entry in Slot names user Record, who does not exist
constexpr int16_t kZebIndexWrongUser = 3;     // the entry in Slot names user Record, whose name (alias,
                                              // for ALIAS.IDX) is Actual
constexpr int16_t kZebIndexMissing = 4;       // user User's name (alias) Entry is not found
constexpr int16_t kZebIndexFoundAsOther = 5;  // user User's name (alias) Entry is found, in Slot, as user
                                              // Record, who has another
constexpr int16_t kZebIndexDuplicate = 6;     // the same, but user Record has the same name (alias): of
                                              // two users of one name, the first is found

// One problem: every number that does not apply is 0.
struct ZebIndexProblem {
  int16_t Which;  // 0: USERS.IDX (users' names), 1: ALIAS.IDX (their aliases)
  int16_t Kind;
  int32_t Slot;
  int32_t User;
  int32_t Record;  // the record number the entry names (kZebIndexNoSuchUser: all 32 bits)
  int32_t Slots;
  // The entry's name, or the user's name (alias); Actual: user Record's.
  // Each as the 61-byte field holds it, up to its NUL, with a NUL added.
  char Entry[62];
  char Actual[62];
};

// What ZebCheckIndexes reports. The caller sets the first two members (each
// may be null) before the call; the call sets the rest.
struct ZebIndexCheck {
  // Each problem found, in order: USERS.IDX's, then ALIAS.IDX's; in each,
  // the size, then the entries by slot, then the users by record number.
  void (*Problem)(void* context, const ZebIndexProblem* problem);
  void* Context;

  int32_t Users;     // records of USERS.DAT checked: at most 65534
  int32_t Problems;  // problems given to Problem
  // What the look that is reported saw of the files a ZebAddUser extends:
  // the whole records of USERS.DAT (not capped), and USERS.SPM's length in
  // bytes (-1 when it is not open).
  int32_t Records;
  int32_t SpmBytes;
  // 1 when a first look found problems and they were looked for again
  // under both index gates (the problems given are those of that look).
  int16_t Gated;
  // On failure one line saying what failed, naming the file; "" otherwise.
  char Message[256];
};

// Checks both name indexes of the board that ZebInitialize opened against
// USERS.DAT: each table holds kZebIndexSlots slots; every entry names an
// existing user who has that name (ALIAS.IDX: alias); every user with a
// name (alias) is found under it (by USERS_IDX::Search's rule), as that
// user. USERS.DAT is read in blocks of records, each block in one transfer
// under one lock of its records; each table is read whole in one transfer
// under one lock of all its slots (the lock ZebRebuildIndexes writes
// under: searches and DOS nodes' probes wait for it for the moment of the
// read); every lookup is made in memory. When that first look finds any
// problem, or a USERS.SPM other than one record per user and conference
// (ZebNumberOfMessageAreas), the check is made once more, as a whole,
// under both index gates (USERS.IDX's first, as ZebAddUser takes them),
// and only what that look finds is reported: an Insert, Replace,
// ZebAddUser or rebuild of this library that was half done at the first
// look is done before the second, so nothing is reported that it was about
// to make true. (The board's DOS
// programs take no gate.) Writes nothing; ZebUsers_Dat's buffer is left as
// it was. A file that is not open counts as empty (a board opened only to
// be read, whose file is missing). True when the check ran (Problems may be
// above 0). False, with Message set and no problem given, when a gate, a
// block or a table stays locked (ZebWaitLimit; ZebLastWait says which), or
// a file cannot be read (errno then holds the system's reason).
bool ZebCheckIndexes(ZebIndexCheck* check);

// ===========================================================================
// Setting up a new board
// ===========================================================================

// The longest main directory of a node that ZebCreateBoard makes: node 1's
// must leave room for "\MWORK\NETWORK.DAT" within DOS's 80 characters.
constexpr std::size_t kZebMaxNodeDirectory = kZebMaxNode1sDirectory;

// Results of ZebCreateBoard.
constexpr int16_t kZebBoardCreated = 0;
constexpr int16_t kZebBoardNotFound = 1;     // the board's directory cannot be found on this machine
constexpr int16_t kZebBoardExists = 2;       // a node directory exists already, BOARD is a file,
                                             // or another program set up nodes meanwhile
constexpr int16_t kZebBoardBadArgument = 3;  // nodes or conferences out of range, a node
                                             // directory longer than kZebMaxNodeDirectory, or
                                             // one whose path holds characters outside ASCII
constexpr int16_t kZebBoardFailed = 4;       // a directory or file could not be made or written

// The main directory that ZebCreateBoard gives node `node` of a board in
// `board`, as the board's files name it, into buffer (at most size - 1
// characters, always NUL-terminated when size > 0): the board's directory
// in the form its files name it by, without separators at the end, then
// "\nodeK" (DOS) or "/nodeK" (host). That form is a DOS path given as such
// (one with a backslash or a drive letter); a host path made absolute,
// and, when it lies in the directory that a ZEB_DRIVE_X variable maps and
// every name under that directory is a DOS name (at most eight characters,
// a dot and three), the DOS path on that drive (/srv/dos/bbs under
// ZEB_DRIVE_C=/srv/dos is C:\bbs): DOS nodes can use no host path (the
// drive that holds it most closely when several do; none on Windows, whose
// paths are DOS paths). False when it does not fit the buffer.
bool ZebBoardNodeDirectory(const char* board, int16_t node, char* buffer, std::size_t size);

// How many node directories of a board made by ZebCreateBoard `directory`
// holds: N when its nodes 1 to N (ZebBoardNodeDirectory) each exist and hold
// SYSDAT2.DAT and node N + 1 does not, 0 when it holds no node 1 (it is not
// such a board's directory). Looks, never changes.
int16_t ZebCountBoardNodes(const char* directory);

// Creates a board of `nodes` nodes (1 to 999) and `conferences` message
// conferences (0 to 9999) in the directory `board`, which is made when
// missing and may hold other files, but no node directory of the new board:
//   node 1's directory: SYSDAT1.DAT (the default system record, TotalNodes
//     nodes), MWORK with USERS.DAT, USERS.SPM, USERS.SPF and FAREA.DAT
//     (empty), MCONF.DAT ("Main", "Conference 2", ...), complete empty
//     USERS.IDX and ALIAS.IDX, WHOSON.DAT (one empty record per node), and
//     an empty Mnnnn.HDR and Mnnnn.TXT per conference;
//   every node K's directory (ZebBoardNodeDirectory): SYSDAT2.DAT naming
//     node 1's directory as ZebBoardNodeDirectory gives it (a DOS path on a
//     mapped drive, or a host path) with a backslash, NODE.DAT with
//     NodeNumber K, and NWORK.
// A board whose directories would be named by characters outside printable
// ASCII is refused (kZebBoardBadArgument): the board's files hold code page
// 437, which neither its DOS nodes nor the library can turn into such a
// host path.
// Every check that could stop it is made before anything is created. On
// failure returns its kind (kZebBoardNotFound to kZebBoardFailed), with one
// line in message (at most size - 1 characters) saying what failed; what
// was created before the failure stays. kZebBoardCreated otherwise, with
// message "" or one line on the paths the board's files hold (DOS paths
// through a ZEB_DRIVE_X, or host paths where a mapped drive holds the
// board under names DOS cannot use). Either
// way ZebNodesMainDirectory and ZebNode1sMainDirectory may have been changed
// (node 1's directory on success) and the shared files of node 1 are open
// as after ZebInitialize once that step was reached.
int16_t ZebCreateBoard(const char* board, int16_t nodes, int16_t conferences, char* message, std::size_t size);

// ZebCreateBoard, telling `progress` (when not null) how far it has come:
// called with `context` after each node is set up and after each
// conference's two files are made, `done` of `total` (nodes + conferences)
// steps. Nothing is called for the checks and directories before them, nor
// after a failure.
int16_t ZebCreateBoard(const char* board, int16_t nodes, int16_t conferences, char* message, std::size_t size,
                       void (*progress)(void* context, int32_t done, int32_t total), void* context);

// Results of ZebRepointBoard.
constexpr int16_t kZebRepointDone = 0;
constexpr int16_t kZebRepointNoBoard = 1;       // the directory is neither node 1's nor a board's
constexpr int16_t kZebRepointInconsistent = 2;  // a SYSDAT2.DAT without record 1, two node
                                                // directories with one NodeNumber, or a SYSDAT2.DAT
                                                // that another program changed meanwhile
constexpr int16_t kZebRepointBadPath = 3;       // node 1's directory too long (kZebMaxNode1sDirectory)
                                                // or not ASCII
constexpr int16_t kZebRepointFailed = 4;        // a SYSDAT2.DAT could not be opened, locked or written

// What ZebRepointBoard found for one node (ZebRepointedNode::State).
constexpr int16_t kZebRepointChanged = 0;     // its SYSDAT2.DAT now names node 1 as it should
constexpr int16_t kZebRepointKept = 1;        // left as it was: it named node 1 so already (or the
                                              // call failed before it)
constexpr int16_t kZebRepointOtherBoard = 2;  // another board's node, left alone

// One node of a board as ZebRepointBoard found it. Texts are NUL-terminated.
struct ZebRepointedNode {
  char Directory[256];   // its main directory, as ZebDisplayPath shows it
  int16_t NodeNumber;    // from its NODE.DAT; 0 when it has none
  char Before[81];       // its Node1sMainDirectory as it was
  char After[81];        // as it is now (Before when unchanged)
  int16_t State;         // kZebRepointChanged, kZebRepointKept, kZebRepointOtherBoard
  char OtherBoard[81];   // for kZebRepointOtherBoard: that board's node 1 directory
};

// Makes every node of a board name its node 1 as ZebCreateBoard would
// (ZebBoardNodeDirectory: a DOS path on a mapped drive, else the host
// path), for a board made with host paths before its DOS nodes came, or
// moved or copied, whose SYSDAT2.DAT files name a node 1 elsewhere.
// `directory` is node 1's main directory (holding SYSDAT1.DAT and MWORK)
// or a board's directory holding node1 (zeb init's BOARD). The nodes are
// node 1 and every directory beside it or inside it that holds a
// SYSDAT2.DAT (BOARD/node2; C:\BBS\NODE2 beside node 1 in C:\BBS), except
// another board's: one that is itself a node 1, or whose SYSDAT2.DAT names
// another node 1 that exists (unless node 1's own names that one too: a
// copied board, whose nodes all name the original's). Everything is looked
// at before anything is written: a SYSDAT2.DAT without record 1 (being
// written, or damaged) or two node directories with the same NodeNumber
// in NODE.DAT (a copied node directory) stop it with nothing changed. Then
// each node that names node 1 otherwise gets its record rewritten under the
// record's lock, held from a read that must find it as it was looked at to
// the write (ReservedDataArea zeroed, as every write of the record); one
// that another program changed meanwhile stops it there. Waits as record
// transfers wait (ZebWaitLimit bounds it); ZebErrorRoutine is not called
// (a file that cannot be opened is kZebRepointFailed). ZebReadOnly must be
// 0. Stores up to `count` nodes in `nodes` (node 1 first) and how many
// there are in *found (either may be null), with one line in message on
// failure (at most size - 1 characters); on kZebRepointFailed and a change
// met part-way, the nodes before the failing one are re-pointed (their
// State says so). Leaves ZebNode1sMainDirectory at node 1's directory and
// IsShare as ZebCheckForShareExe finds it there.
int16_t ZebRepointBoard(const char* directory, ZebRepointedNode* nodes, int16_t count, int16_t* found, char* message,
                        std::size_t size);

// ===========================================================================
// The board's locks
// ===========================================================================
// Who holds which record: the operating system's table of byte-range locks
// (Linux: /proc/locks, and /proc/PID/fdinfo for the process behind a lock
// owned by an open), restricted to the board's files and described in the
// board's terms by the library's own lock layout.

// What the range of a lock covers (ZebBoardLock::Covers).
constexpr int16_t kZebCoversBytes = 0;         // bytes of a file the library has no layout for there
constexpr int16_t kZebCoversRecords = 1;       // records First to Last of a record file
constexpr int16_t kZebCoversSlots = 2;         // slots First to Last of a name index
constexpr int16_t kZebCoversIndexGate = 3;     // a name index's gate: an Insert, Replace or rebuild
constexpr int16_t kZebCoversWholeFile = 4;     // the whole file from byte 0: a text-stream call
constexpr int16_t kZebCoversReaderWindow = 5;  // window First of a buffered reader
constexpr int16_t kZebCoversCopyBlock = 6;     // block First of a ZebCopyFile
constexpr int16_t kZebCoversSharingGate = 7;   // zeb's sharing gate: an open being admitted
constexpr int16_t kZebCoversSharing = 8;       // zeb's sharing bytes: an open and its sharing mode
constexpr int16_t kZebCoversDosSharing = 9;    // DOSBox-X's sharing byte at 2^32: an open's sharing mode

// One process that holds a lock.
struct ZebLockHolder {
  int32_t Pid;
  char Program[64];  // its program's name ("dosbox-x", "rankit", a door's), "" when unknown
  // 'R' running, 'S' sleeping, 'D' waiting on a file system, 'T' stopped,
  // 't' stopped by a debugger, 'Z' ended; '?' unknown.
  char State;
};

// One byte-range lock on a file of the board. Texts are NUL-terminated
// and cut to fit; Meaning holds board text (a user's name) in code page 437.
struct ZebBoardLock {
  // The file: its path relative to the directory that holds node 1's main
  // directory ("node1/MWORK/USERS.DAT", separators as the host writes
  // them), or its whole host path when it lies elsewhere.
  char File[256];
  // What the range covers, in one line: "record 7 (user 7: ANN ONE)",
  // "slots 1200-1203", "the index gate", "zeb sharing bytes: open for
  // reading and writing, deny-none", "DOSBox-X sharing byte: open
  // deny-write", ...
  char Meaning[256];
  uint64_t Start;  // first byte
  uint64_t End;    // one past the last byte; UINT64_MAX: to the end of every offset
  int16_t Covers;  // kZebCoversBytes ... kZebCoversDosSharing
  // Records, slots, windows or blocks First to Last (from 1); 0 when the
  // range covers none. For a lock to the end of every offset Last is 0.
  int32_t First;
  int32_t Last;
  // kZebCoversSharing and kZebCoversDosSharing: the sharing mode the bytes
  // stand for (kZebDenyNone, kZebDenyWrite, kZebDenyRead, kZebDenyAll; the
  // DOSBox-X byte's write lock means deny-read or deny-all and is given as
  // kZebDenyAll); -1 otherwise.
  int16_t Mode;
  // kZebCoversSharing: 1 the open reads, 2 it writes, 3 both; else 0.
  int16_t Access;
  // The Name field of the record or slot covered, when the range covers
  // one record of a file whose records have one (USERS.DAT: the user's
  // name; WHOSON.DAT: the node's caller; an index slot: the name entered
  // there), as the file holds it at the moment (read without a lock);
  // "" otherwise.
  char Name[61];
  int16_t Write;     // 1: an exclusive (write) lock; 0: a shared (read) lock
  int16_t OpenFile;  // 1: owned by an open (Linux's open-file-description
                     // lock, which zeb programs take); 0: owned by a
                     // process (a classic lock: DOSBox-X, Wine, scripts)
  // The processes that hold it: one for a classic lock; for a lock owned by
  // an open every process that shares that open (a forked child, a
  // descriptor passed on), at most 8 stored. 0 when the system shows none
  // (another user's process, whose descriptors only root may look at).
  int16_t HolderCount;
  ZebLockHolder Holders[8];
};

// What ZebListBoardLocks returns instead of a count.
constexpr int32_t kZebLocksUnreadable = -1;   // the lock table or a directory of the board cannot be read
constexpr int32_t kZebLocksUnsupported = -2;  // the system keeps no lock table to read (Windows)

// Reads the operating system's lock table once and describes every
// byte-range lock it holds on the board's files, ordered by file, then by
// start: SYSDAT1.DAT and every file of node 1's MWORK, and of each node
// SYSDAT2.DAT, NODE.DAT and every file of its NWORK. The nodes are
// ZebNode1sMainDirectory, ZebNodesMainDirectory and every directory beside
// node 1's main directory whose SYSDAT2.DAT names node 1's. zeb's sharing
// bytes of one open are given as one lock (their range spans them). Stores
// up to `count` locks (locks may be null when count is 0) and returns how
// many there are, which may be more than count. kZebLocksUnsupported where
// the system keeps no lock table (Windows), kZebLocksUnreadable when it
// cannot be read (Linux without /proc) or node 1's MWORK cannot be listed;
// `message` (at most size - 1 characters, when size > 0) then says what
// and why, and is "" on success. Takes no lock and writes nothing; opens
// the files whose names it shows read-only (deny-none) for a moment, after
// the table is read, and leaves out a name it cannot read at once.
int32_t ZebListBoardLocks(ZebBoardLock* locks, int32_t count, char* message, std::size_t size);

// ===========================================================================
// Watching the board's files; private files
// ===========================================================================
// For a program that stays beside the board (a status server): telling
// that a file changed without reading it, being woken as soon as the system
// sees one change, and a small secret file (an access token) that only its
// owner may read. None of these takes a lock or opens a record file.

// What a file's directory entry says of it. Two stamps of one file differ
// once it has been written (Size, Modified), had its status changed
// (Changed; on Windows the same as Modified) or been replaced by another
// file (Identity). The times are the system's, in nanoseconds, at the file
// system's resolution: two writes within one tick of it can leave the same
// stamp, so a program that acts on a change looks at the file again a
// moment later.
struct ZebFileStamp {
  int16_t Exists;     // 1 when the file is there and could be looked at; else 0 and the rest 0
  uint64_t Size;      // bytes
  int64_t Modified;   // last write
  int64_t Changed;    // last change of the file's status (POSIX ctime)
  uint64_t Identity;  // the file on its file system (device and inode; volume and file index); 0 unknown
};

// Fills *stamp for `path` (a DOS or host path, mapped as every open maps
// it). A missing file, or one that cannot be looked at, gives Exists 0.
void ZebStampFile(const char* path, ZebFileStamp* stamp);

// Whether two stamps describe the same state of a file.
inline bool ZebSameStamp(const ZebFileStamp& a, const ZebFileStamp& b) {
  return a.Exists == b.Exists && a.Size == b.Size && a.Modified == b.Modified && a.Changed == b.Changed &&
         a.Identity == b.Identity;
}

// A watch on a few files (ZebWatchFiles), to wait for a change of one of
// them without looking again and again.
struct ZebFileWatch;

// Starts watching the files at `paths` (count of them; DOS or host paths as
// for ZebStampFile; a file that does not exist yet is watched for its
// creation). On Linux the system reports every write, create, rename and
// removal of those files that this machine makes (inotify on their
// directories), not those that other machines make through a network file
// system; on Windows it reports changes in their directories without
// saying which file, and a write may be reported only when its writer
// flushes or closes the file. So a program compares stamps as well, at an
// interval of its choosing, to see what the watch cannot tell. Null, with
// `message` (at most size - 1 characters, when size > 0) saying why, when
// no directory of the files can be watched; message is "" otherwise. End
// it with ZebEndWatch.
ZebFileWatch* ZebWatchFiles(const char* const* paths, int32_t count, char* message, std::size_t size);

// What ZebWaitForChange returns.
constexpr int16_t kZebWatchTimedOut = 0;  // nothing was seen within the time
constexpr int16_t kZebWatchChanged = 1;   // one of the files may have changed (or the system lost count)
constexpr int16_t kZebWatchWoken = 2;     // ZebWakeWatch was called
constexpr int16_t kZebWatchFailed = -1;   // the watch no longer works: compare stamps instead

// Waits up to timeout_ms (negative: without end) for the system to report
// a change of one of the watched files, or for ZebWakeWatch. With
// kZebWatchChanged, *which (when not null) holds bit i for each file i of
// ZebWatchFiles' list that may have changed (the first 32 are told apart;
// on Windows, which does not say, every bit is set); it is 0 otherwise.
int16_t ZebWaitForChange(ZebFileWatch* watch, int32_t timeout_ms, uint32_t* which = nullptr);

// Makes the ZebWaitForChange that is running (or the next one) return
// kZebWatchWoken. May be called from any thread, also while another waits.
void ZebWakeWatch(ZebFileWatch* watch);

// Ends the watch and frees it; nothing for null. No thread may be waiting on it.
void ZebEndWatch(ZebFileWatch* watch);

// A fingerprint of the system's table of byte-range locks on the files
// whose identities (ZebFileStamp::Identity) are given (count of them; none,
// or null: on every file), which stays the same while no program takes or
// releases a lock on them (on Linux, of /proc/locks; the processes that
// share a lock's open are not part of it): a cheap way to tell that
// ZebListBoardLocks would give what it gave before. 1 with *stamp set; 0
// where the system keeps no lock table to read (Windows) or it cannot be
// read.
int16_t ZebLockTableStamp(const uint64_t* identities, int32_t count, uint64_t* stamp);

// The identities (ZebFileStamp::Identity) of the files whose locks
// ZebListBoardLocks shows, found the same way (the board of
// ZebNode1sMainDirectory and ZebNodesMainDirectory): stores up to `count`
// and returns how many there are (which may be more than count), -1 when
// node 1's main directory cannot be found or listed. Takes no lock, opens
// no file.
int32_t ZebBoardFileIdentities(uint64_t* identities, int32_t count);

// What ZebReadPrivateFile and ZebCreatePrivateFile return.
constexpr int16_t kZebPrivateDone = 0;
constexpr int16_t kZebPrivateMissing = 1;  // there is no such file
constexpr int16_t kZebPrivateExposed = 2;  // not a regular file, a link, a file others besides its
                                           // owner may use, or one of another user than this
                                           // program's (or root)
constexpr int16_t kZebPrivateExists = 3;   // ZebCreatePrivateFile: a file or link of that name exists
constexpr int16_t kZebPrivateFailed = 4;   // it could not be read, created or written, or is too long

// Reads the host file at `path` (no drive letter mapped, no case-blind
// lookup, no symbolic link followed) into buffer, NUL-terminated, when it
// holds at most size - 1 bytes, is a regular file that only its owner may
// read or write (POSIX: no permission bits for group or others; on Windows
// the file system's access lists are not looked at) and belongs to this
// program's user or to root. Otherwise buffer is "" and `message` (at most
// message_size - 1 characters, when message_size > 0) says why, naming the
// file; it is "" on success. Nothing is changed.
int16_t ZebReadPrivateFile(const char* path, char* buffer, std::size_t size, char* message, std::size_t message_size);

// Creates the host file at `path` holding `text`, which only its owner may
// read or write (POSIX: mode 0600; Windows: the access its directory gives
// new files), never touching an existing file or following a link. A file
// that could not be written whole is removed again. `message` as for
// ZebReadPrivateFile.
int16_t ZebCreatePrivateFile(const char* path, const char* text, char* message, std::size_t message_size);

// ===========================================================================
// The fifteen global file objects, in the order of their construction
// (static teardown runs in reverse).
// ===========================================================================
// Each has one record buffer, which the library's own operations use as
// well: ZebUpdateFromAndTo and ZebRebuildIndexes read users into
// ZebUsers_Dat, the counters leave their last record in ZebUsers_Spm. A
// program that keeps a record while it calls them (a door's caller) keeps
// it in an object of its own (USERS_DAT caller; caller.Open(); ...), which
// has its own buffer and its own open of the file.
extern SYSDAT1_DAT ZebSysDat1_Dat;
extern SYSDAT2_DAT ZebSysDat2_Dat;
extern NODE_DAT ZebNode_Dat;
extern USERS_DAT ZebUsers_Dat;
extern USERS_IDX ZebUsers_Idx;
extern USERS_IDX ZebAlias_Idx;
extern USERS_SPM ZebUsers_Spm;
extern USERS_SPF ZebUsers_Spf;
extern MCONF_DAT ZebMconf_Dat;
extern NETWORK_DAT ZebNetwork_Dat;
extern MNNNN_HDR ZebMnnnn_Hdr;
extern FAREA_DAT ZebFarea_Dat;
extern DOORS_TMP ZebDoors_Tmp;
extern WHOSON_DAT ZebWhoson_Dat;
extern EVENTS_DAT ZebEvents_Dat;

#if defined(__GNUC__) || defined(__clang__)
#pragma GCC visibility pop
#endif

#endif  // ZEBAPI_H_
