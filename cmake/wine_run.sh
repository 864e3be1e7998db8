#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest (the Windows build's
# CMAKE_CROSSCOMPILING_EMULATOR): wine_run.sh WINE PROGRAM [ARG...].
#
# Wine now and then loses a new process while it is being set up: the
# loader exits non-zero within a few milliseconds, before any of the
# program ran, and says nothing (seen about once in a few hundred starts
# of a busy parallel ctest run). The test programs' own child starts retry
# the same loss (tests/support/child_win32.cc). Here a run that failed
# with no output at all, on either stream, is such a loss, and is started
# again, at most twice, saying so on stderr. A program that ran prints
# something first: every test case prints its "[ RUN      ]" line, and
# flushes it, before its body runs.
set -u
stdout_file="$(mktemp)"
stderr_file="$(mktemp)"
trap 'rm -f "$stdout_file" "$stderr_file"' EXIT
status=0
for attempt in 1 2 3; do
  "$@" >"$stdout_file" 2>"$stderr_file"
  status=$?
  if ((status == 0)) || [[ -s "$stdout_file" || -s "$stderr_file" ]]; then
    break
  fi
  if ((attempt < 3)); then
    echo "wine_run.sh: $2 ended at once with exit $status and no output (a start Wine lost); starting it again" >&2
  fi
done
cat "$stdout_file"
cat "$stderr_file" >&2
exit "$status"
