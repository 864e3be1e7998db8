#!/usr/bin/env bash
# Runs an installed zeb and rankit (the build's, a package's in /usr/bin, or
# the Windows zip's under Wine) and checks that they are this version and do
# their work: zeb --version names the version; rankit, which has no version
# option, answers --version as any wrong argument count, with its usage and
# exit code 1; and on a board made by zeb, rankit sets the door user's level.
#
#   check_programs.sh ZEB RANKIT VERSION [RUNNER]
#
# RUNNER (wine) runs both programs; the board's path is then given to them as
# a Windows path (Wine's Z: is the host's root). Exit code 0 when all holds.
set -uo pipefail

if (($# < 3 || $# > 4)); then
  echo "usage: check_programs.sh ZEB RANKIT VERSION [RUNNER]" >&2
  exit 2
fi
zeb=$1 rankit=$2 version=$3 runner=${4:-}
failures=0

fail() {
  echo "check_programs: FAILED: $*" >&2
  failures=$((failures + 1))
}

# run PROGRAM ARGS...: sets out (stdout without CRs, as Windows programs write
# CR LF) and rc.
run() {
  local raw
  if [[ -n $runner ]]; then
    raw=$("$runner" "$@" 2>/dev/null)
  else
    raw=$("$@" 2>/dev/null)
  fi
  rc=$?
  out=${raw//$'\r'/}
}

run "$zeb" --version
[[ $rc == 0 && $out == "zeb $version" ]] || fail "zeb --version: exit $rc, '$out' (want 'zeb $version')"

usage=$'Incorrect # of command line parameters\nUsage: RANKIT  DRIVE:PATH-TO-NODES-MAIN-DIR  NewSecurityLevel'
run "$rankit" --version
[[ $rc == 1 && $out == "$usage" ]] || fail "rankit --version: exit $rc, '$out' (want the usage and 1)"
run "$rankit"
[[ $rc == 1 && $out == "$usage" ]] || fail "rankit without arguments: exit $rc, '$out'"

# A short lower-case directory: every board path must fit DOS's 80 characters.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zebchk.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
if [[ -n $runner ]]; then
  board="Z:${scratch//\//\\}\\bbs"
  node2="$board\\node2"
else
  board="$scratch/bbs"
  node2="$board/node2"
fi

run "$zeb" init "$board" --nodes 2
[[ $rc == 0 ]] || fail "zeb init: exit $rc: $out"
run "$zeb" adduser "$node2" "Check User" --level 10
[[ $rc == 0 ]] || fail "zeb adduser: exit $rc: $out"
run "$zeb" door "$node2" 1
[[ $rc == 0 ]] || fail "zeb door: exit $rc: $out"
run "$rankit" "$node2" 255
[[ $rc == 0 && -z $out ]] || fail "rankit NODE-DIR 255: exit $rc, '$out' (want 0 and no output)"
run "$zeb" user "$node2" 1 --json
[[ $rc == 0 && $out == *'"SecurityLevel": 255,'* ]] ||
  fail "after rankit the user's SecurityLevel is not 255: exit $rc: $out"

if ((failures > 0)); then
  echo "check_programs: $failures check(s) failed ($zeb, $rankit)" >&2
  exit 1
fi
echo "check_programs: ok ($zeb, $rankit, version $version)"
