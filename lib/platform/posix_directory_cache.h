// Finding a name in a host directory ignoring ASCII case, for the DOS path
// resolver (posix_path.cc). Listing a directory costs in proportion to its
// size, and a board's MWORK directory holds two files per conference, so a
// new board of thousands of conferences would list it again for every file
// it creates. On local file systems the listing of a directory is therefore
// kept and kept in step with the directory through the kernel's change
// notifications (inotify), which report every entry made, removed or renamed
// there by any process on the machine before the call that made it returns.
// Where those notifications cannot see every change (network and FUSE file
// systems, whose other clients change entries behind the kernel's back),
// and wherever they cannot be had, the directory is listed at every call.
//
// Which directory a path leads to is known without a look at the path
// while every directory from "/" down to it is watched and no entry along
// the way changed under the name the path goes through: a rename, removal
// or replacement of any directory on the path, or of a link on it, is seen
// there (a file system mounted over a directory of the path is not).
//
// On top of the listings, the resolver's answer for a directory whose path
// needed other spellings (C:\BBS\NODE1 for /srv/dos/bbs/node1) is kept while
// every kept listing it was found through stays unchanged and the directory
// is still the same one at the path found, so that the files of a board
// unpacked in lower case are reached without looking at every directory of
// their path each time.
#ifndef ZEB_LIB_PLATFORM_POSIX_DIRECTORY_CACHE_H_
#define ZEB_LIB_PLATFORM_POSIX_DIRECTORY_CACHE_H_

#include <cstddef>
#include <string>

namespace zeb::platform::posix {

enum class CaseBlindLookup {
  kFound,        // *found is the name to use
  kMissing,      // nothing of that name, in any case, or the directory cannot be listed
  kNoDirectory,  // the directory itself is not there (FindCaseBlind only)
  kUnknown,      // nothing is remembered or kept for the directory (FindInRemembered, FindInKeptListing)
};

// Looks in the host directory `directory` ("" is the working directory) for
// entries whose names equal `name` but for the case of ASCII letters, as the
// directory is at the time of the call: an entry that another process made,
// removed or renamed before the call began is seen as it now is. `name`
// itself, when among them, is the answer; otherwise the strcmp-smallest of
// them, so that the same request always finds the same file whatever order
// the file system lists entries in. kMissing when there is none, or when
// the directory cannot be opened for listing; kNoDirectory when
// `directory` does not lead to a directory (nothing is looked for then).
CaseBlindLookup FindCaseBlind(const std::string& directory, const std::string& name, std::string* found);

// FindCaseBlind's answer for `name` in `directory` when it can be had from
// a kept listing whose path is known to lead to it (so without a look at
// the directory or the name: the listing is the directory as it is now);
// kUnknown when there is none (nothing is looked at then).
CaseBlindLookup FindInKeptListing(const std::string& directory, const std::string& name, std::string* found);

// The resolver's bookkeeping for RememberDirectory: BeginResolution starts
// one resolution of a path; every FindCaseBlind after it, up to
// EndResolution, notes the listing it answered from.
void BeginResolution();
void EndResolution();

// Remembers that the directory spelled `given` (a host path of the names as
// the caller gave them) was found at `host` through the listings noted since
// BeginResolution. Nothing is remembered when none was noted (the path
// needed no other spelling) or when one of the lookups could not be
// answered from a kept listing.
void RememberDirectory(const std::string& given, const std::string& host);

// `name` in the directory remembered for `given`, found as FindCaseBlind
// finds it (the name as given when it exists): kFound with *path the host
// path of the file found, or kMissing with *path the host path it would
// have under the name as given. kUnknown, with nothing set, when nothing is
// remembered for `given` or it may have changed: a lookup it was found
// through may answer otherwise now (a spelling of that name came or went,
// or its listing went), or `host` no longer leads to the same directory.
CaseBlindLookup FindInRemembered(const std::string& given, const std::string& name, std::string* path);

// Turns the keeping of listings off (every lookup lists the directory, as
// on a network file system) or back on, dropping what is kept. For tests
// and benchmarks that compare the two.
void SetDirectoryCacheForTesting(bool enabled);

// How many times a directory has been read from start to end so far by
// FindCaseBlind in this process.
std::size_t DirectoryListingsForTesting();

// How many times a kept listing's directory has been looked at by its path
// so far (to learn which directory the path leads to) in this process.
std::size_t DirectoryLooksForTesting();

// How many (directory watched, path through it) pairs the kept paths hold:
// they must not grow with paths that are gone.
std::size_t RouteLinksForTesting();

}  // namespace zeb::platform::posix

#endif  // ZEB_LIB_PLATFORM_POSIX_DIRECTORY_CACHE_H_
