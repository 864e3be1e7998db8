// What the library's modules share inside besides their locks
// (range_locks.h) and streams (stream_registry.h): the board's limits, text
// fields to and from strings, the name indexes' helpers, and path building
// without fixed buffers (under the node directories too).
#ifndef ZEB_LIB_INTERNAL_H_
#define ZEB_LIB_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "zebapi.h"

namespace zeb::detail {

// The longest path the board's programs handle (DOS's 80 characters).
constexpr std::size_t kMaxPath = 80;

// 0xFFFF is the indexes' "not found", so no user beyond 65534 can be named:
// the most users a board can have.
constexpr int32_t kMaxUsers = 65534;

// A record's text field of `width` bytes (a name, an alias, a directory
// global): up to its NUL, or the whole field when a damaged or foreign
// record, or a global filled to its last byte, has none.
inline std::string FieldText(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

// The whole records of an open record file, as DATAFILE::Length counts
// them, but -1 when the file is closed or its length cannot be measured (an
// I/O error), where Length gives 0: a count that decides where a record is
// written must not take a failure for an empty file.
template <typename T>
int32_t MeasuredRecords(DATAFILE<T>& file) {
  if (file.OpenCloseFlag == 0) return -1;
  const int32_t bytes = ZebFileLength(file.File);
  return bytes < 0 ? -1 : bytes / static_cast<int32_t>(sizeof(T));
}

// --- Name indexes -----------------------------------------------------------

// Holds [offset, offset + length) of an index file as the index operations
// hold their ranges (waiting as long as they wait, ZebWaitLimit included),
// until DropHeldRange. True at once when it is held already.
bool HoldIndexRange(DATAFILE<USERSINDEX>& index, uint32_t offset, uint32_t length);

// Enters `name` with `record` into an index table held in memory (table[s - 1]
// is slot s, kZebIndexSlots of them) by USERS_IDX::Insert's rule: the first
// empty slot of the name's probe run. The slot, or 0 for a null name, one
// over 60 characters, or a full table.
int32_t PlaceInTable(USERSINDEX* table, const char* name, int32_t record);

// Whether a text field of `width` bytes (a record's Name or Alias, read up to
// its NUL or its width) holds `name` as the indexes compare names: a to z
// equal to A to Z, every other byte exact, the same length. Never for "".
bool SameIndexName(const char* field, std::size_t width, const char* name);

// --- Text into fixed buffers -------------------------------------------------

// `text` into a field of N bytes (a directory global, a record's text): cut
// to N - 1 bytes, every byte after it zero.
template <std::size_t N>
void StoreCut(char (&field)[N], const std::string& text) {
  const std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, N - length);
}

// `text` into a caller's message buffer of `size` bytes, cut to fit and
// ended with a NUL; nothing for a null buffer or a size of 0.
inline void SetMessage(char* message, std::size_t size, const std::string& text) {
  if (message == nullptr || size == 0) return;
  const std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(message, text.data(), length);
  message[length] = '\0';
}

// --- Paths ------------------------------------------------------------------

// ZebMakePathName's rule without a fixed buffer: the directory, a backslash
// unless the directory ends in one (an empty directory gets one), the name.
// With `separator` '/' (a host path, as the platform lists them) the same
// with a slash, left out after either separator.
std::string JoinPath(const char* directory, const char* name, char separator = '\\');
inline std::string JoinPath(const std::string& directory, const std::string& name, char separator = '\\') {
  return JoinPath(directory.c_str(), name.c_str(), separator);
}

// JoinPath of this node's (UnderNode) or node 1's (UnderNode1) main
// directory and `name`, a path relative to it such as "MWORK\\USERS.DAT".
std::string UnderNode(const char* name);
std::string UnderNode1(const char* name);

}  // namespace zeb::detail

#endif  // ZEB_LIB_INTERNAL_H_
