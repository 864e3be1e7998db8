// Failures, exit codes and the words for the library's waits (failure.h).
#include "failure.h"

#include <cstdint>
#include <cstring>

#include "board.h"
#include "zebapi.h"

namespace zebcli {

const std::vector<ExitCodeText>& ExitCodes() {
  static const std::vector<ExitCodeText> codes = {
      {kOk, "done"},
      {kProblems, "problems found (check, reindex)"},
      {kUsage, "bad command line"},
      {kNoBoard, "not a board or node directory"},
      {kNotFound, "no such user/conference/node"},
      {kBadValue, "bad field or value"},
      {kConflict, "name or board exists"},
      {kIoFailure, "a file could not be used"},
  };
  return codes;
}

std::string WaitSubject(const ZebWait& wait) {
  // The library keeps a record file's name in capitals: shown as the
  // system names it, so that it can be pasted.
  const std::string path = wait.Path[0] != '\0' ? PathText(wait.Path) : "a file";
  // Record is tested first, then a Length of 0, which marks a refused open rather than a lock. The
  // byte range must come last: its end is computed with Length - 1, which needs a Length of at
  // least 1.
  if (wait.Record > 0) return "record " + std::to_string(wait.Record) + " of " + path;
  if (wait.Length == 0) return path;
  if (wait.Offset == kZebIndexGateOffset && wait.Length == 1) return "the index gate of " + path;
  // The end is inclusive, so Offset 0 with Length 10 reads "bytes 0 to 9"; the sum is made in 64
  // bits.
  return "bytes " + std::to_string(wait.Offset) + " to " + std::to_string(uint64_t{wait.Offset} + wait.Length - 1) +
         " of " + path;
}

std::string WaitHolder(const ZebWait& wait) {
  return wait.Length == 0 ? "refused by another program's sharing mode" : "locked by another program";
}

std::string TakeWaitFailure() {
  if (ZebLastWait.GaveUp == 0) return "";
  // Built before the reset below, because both the subject and the choice of words read
  // ZebLastWait.
  const std::string text = WaitSubject(ZebLastWait) +
                           (ZebLastWait.Length == 0 ? " is still refused by another program's sharing mode"
                                                    : " stays locked by another program") +
                           " (waited a minute)";
  // A second call now returns "", so a caller that needs GaveUp or Length must read them first, as
  // OnToolError does.
  ZebLastWait = ZebWait();
  return text;
}

Failure IoFailure(const std::string& what) {
  const std::string waited = TakeWaitFailure();
  return waited.empty() ? Failure(kIoFailure, what) : Failure(kIoFailure, what + ": " + waited, FailureCause::kWaited);
}

Failure IoFailure(const std::string& what, int reason) {
  // Taken even when a reason is given: a wait that ran out replaces the errno text and sets
  // kWaited, otherwise the cause stays kOther.
  const std::string waited = TakeWaitFailure();
  if (!waited.empty()) return Failure(kIoFailure, what + ": " + waited, FailureCause::kWaited);
  return Failure(kIoFailure, reason != 0 ? what + ": " + std::strerror(reason) : what);
}

}  // namespace zebcli
