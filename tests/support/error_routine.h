// A stand-in for the library's error routine (ZebErrorRoutine) that keeps
// what it is given and returns, as a door's own routine does, so that a
// test or a harness can look at every message afterwards.
//
//   ScopedErrorRoutine errors;                // installed, nothing kept yet
//   ...operation under test...
//   ASSERT_EQ(KeptErrors().size(), 1u);
//   EXPECT_EQ(KeptErrors()[0].message, "Unable to open: C:\\BBS\\USERS.DAT");
//
// The kept calls live until the process ends: a child that ends through
// exit() can still report them from an exit handler.
#ifndef ZEB_TESTS_SUPPORT_ERROR_ROUTINE_H_
#define ZEB_TESTS_SUPPORT_ERROR_ROUTINE_H_

#include <cstdarg>
#include <string>
#include <vector>

namespace zeb::test {

struct ErrorCall {
  std::string format;   // what the library passed
  std::string message;  // the text it makes, of any length
  int error = 0;        // errno as the library left it for the routine
};

// The routine: keeps the call in KeptErrors() and returns.
void KeepingErrorRoutine(const char* format, ...);

// Every call kept since the start or the last ClearKeptErrors, in order.
std::vector<ErrorCall>& KeptErrors();
std::vector<std::string> KeptErrorMessages();
void ClearKeptErrors();

// The text vsnprintf makes of `format` and `args`, whatever its length.
std::string FormatMessage(const char* format, std::va_list args);

// Installs KeepingErrorRoutine with nothing kept, for its lifetime, and
// puts back the routine that was installed before.
class ScopedErrorRoutine {
 public:
  ScopedErrorRoutine();
  ~ScopedErrorRoutine();
  ScopedErrorRoutine(const ScopedErrorRoutine&) = delete;
  ScopedErrorRoutine& operator=(const ScopedErrorRoutine&) = delete;

 private:
  void (*previous_)(const char*, ...);
};

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_ERROR_ROUTINE_H_
