// The keeping error routine and its store.
#include "support/error_routine.h"

#include <cerrno>
#include <cstdio>

#include <zebapi.h>

namespace zeb::test {

std::vector<ErrorCall>& KeptErrors() {
  // Never destroyed: exit handlers that report the messages run after the
  // static destructors of objects made before them.
  static auto* kept = new std::vector<ErrorCall>();
  return *kept;
}

std::vector<std::string> KeptErrorMessages() {
  std::vector<std::string> messages;
  for (const ErrorCall& call : KeptErrors()) messages.push_back(call.message);
  return messages;
}

void ClearKeptErrors() { KeptErrors().clear(); }

std::string FormatMessage(const char* format, std::va_list args) {
  std::va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  std::string message(needed > 0 ? static_cast<std::size_t>(needed) : 0, '\0');
  std::vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);
  return message;
}

void KeepingErrorRoutine(const char* format, ...) {
  const int error = errno;
  std::va_list args;
  va_start(args, format);
  KeptErrors().push_back(ErrorCall{format, FormatMessage(format, args), error});
  va_end(args);
}

ScopedErrorRoutine::ScopedErrorRoutine() : previous_(ZebErrorRoutine) {
  ClearKeptErrors();
  ZebErrorRoutine = &KeepingErrorRoutine;
}

ScopedErrorRoutine::~ScopedErrorRoutine() { ZebErrorRoutine = previous_; }

}  // namespace zeb::test
