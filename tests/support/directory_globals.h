// The library's directory globals (ZebNode1sMainDirectory,
// ZebNodesMainDirectory) are fixed char[81] fields, as the board's set-up
// program keeps them. And the shared files the library keeps open, and
// (POSIX) the variables through which it places drive letters.
#ifndef ZEB_TESTS_SUPPORT_DIRECTORY_GLOBALS_H_
#define ZEB_TESTS_SUPPORT_DIRECTORY_GLOBALS_H_

#include <string>

namespace zeb::test {

// Stores `value` in a directory global: its characters, then zeros to the
// end. A value of 81 characters fills the global with no NUL at all, as a
// DOS program may leave it. Throws std::length_error for a longer value
// (gtest reports that as a failure of the calling test).
void SetDirectory(char (&global)[81], const std::string& value);

// Closes what ZebCreateBoard and ZebInitialize leave open (the two indexes,
// USERS.DAT and its spam files); Windows removes no open file, so a board's
// directory goes only after this.
void CloseSharedFiles();

#ifndef _WIN32
// Sets the environment variable `name` (ZEB_DRIVE_C, ...) to `value`, or
// removes it for null. Windows places drive letters itself.
void SetVariable(const char* name, const char* value);
#endif

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_DIRECTORY_GLOBALS_H_
