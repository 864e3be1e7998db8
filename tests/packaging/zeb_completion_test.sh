#!/usr/bin/env bash
# Loads the bash completion of zeb (packaging/zeb.bash) into bash and checks
# what it offers for a table of command lines, against the given zeb: once
# with bash-completion loaded, as an installed completion runs, and once
# sourced on its own.
#
#   zeb_completion_test.sh ZEB COMPLETION-SCRIPT [--load]
#
# --load: with bash-completion, the completion is not sourced but loaded by
# bash-completion itself, as on the first Tab for zeb, which checks that an
# installed one is where bash-completion looks.
#
# Exit code 0 when every case holds, 77 (skipped) when bash-completion is not
# installed and CI is not set.
set -uo pipefail

if (($# < 2 || $# > 3)) || [[ $# == 3 && $3 != --load ]]; then
  echo "usage: zeb_completion_test.sh ZEB COMPLETION-SCRIPT [--load]" >&2
  exit 2
fi
zeb=$1 script=$2 load=${3:-}
bash_completion=${ZEB_BASH_COMPLETION:-/usr/share/bash-completion/bash_completion}

# Each mode runs in a bash of its own, this script again.
mode=${ZEB_COMPLETION_TEST_MODE:-}
if [[ -z $mode ]]; then
  if [[ ! -r $bash_completion ]]; then
    if [[ -n ${CI:-} ]]; then
      echo "zeb_completion_test: $bash_completion is missing (package bash-completion)" >&2
      exit 1
    fi
    echo "zeb_completion_test: SKIPPED: $bash_completion is missing (package bash-completion)"
    exit 77
  fi
  status=0
  ZEB_COMPLETION_TEST_MODE=bash-completion bash "$0" "$@" || status=1
  ZEB_COMPLETION_TEST_MODE=plain bash "$0" "$@" || status=1
  exit $status
fi

if [[ $mode == bash-completion ]]; then
  # shellcheck disable=SC1090
  source "$bash_completion"
  if [[ $load == --load ]]; then
    # bash-completion's loader of a command's completion (2.12 renamed it).
    if declare -F _comp_load >/dev/null; then
      _comp_load zeb
    else
      __load_completion zeb
    fi
  else
    # shellcheck disable=SC1090
    source "$script"
  fi
else
  # shellcheck disable=SC1090
  source "$script"
fi
if [[ $(complete -p zeb 2>/dev/null) != *"-F _zeb"* ]]; then
  echo "zeb_completion_test ($mode): no completion function _zeb registered for zeb" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zebcomp.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/boardA" "$scratch/bo space"
: >"$scratch/boardfile"

failures=0

# offered WORD...: what the completion offers for the command line "zeb
# WORD...", the last word being the one under the cursor, sorted, one per
# line. The words reach the function as bash splits them: ':' and '=' are
# words of their own, joined to their neighbours in COMP_LINE.
offered() {
  local -a comp_words=("$zeb")
  local line=$zeb word part
  for word in "$@"; do
    line+=" $word"
    # Split at ':' and '=', keeping them as words.
    while [[ $word =~ ^([^:=]*)([:=])(.*)$ ]]; do
      part=${BASH_REMATCH[1]}
      [[ -n $part ]] && comp_words+=("$part")
      comp_words+=("${BASH_REMATCH[2]}")
      word=${BASH_REMATCH[3]}
    done
    comp_words+=("$word")
  done
  COMP_WORDS=("${comp_words[@]}")
  COMP_CWORD=$((${#comp_words[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _zeb zeb "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# expect "WANT" WORD...: WANT is the sorted offer, one word per line.
expect() {
  local want=$1 got
  shift
  got=$(offered "$@")
  if [[ $got != "$want" ]]; then
    echo "FAILED ($mode): zeb $*|" >&2
    echo "  want: ${want//$'\n'/ }" >&2
    echo "  got:  ${got//$'\n'/ }" >&2
    failures=$((failures + 1))
  fi
}

lines() { (($# == 0)) || printf '%s\n' "$@" | LC_ALL=C sort; }

# The subcommands, as the usage lists them.
documented=$("$zeb" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {exit}' |
  LC_ALL=C sort)
[[ -n $documented ]] || { echo "zeb --help lists no subcommands" >&2; exit 1; }

expect "$documented" ""
expect "$(lines user users)" us
expect "$(lines --version)" --v
expect "$(lines --help --version)" -
expect "" nosuch ""

# Options, from each subcommand's help.
expect "$(lines --from --help --json --to)" msgs "$scratch" 1 --
expect "$(lines --alias --force --help --level --password-prompt)" adduser "$scratch" "New User" --
expect "$(lines --node)" chat "$scratch" --no
expect "$(lines --force --help)" set "$scratch" -

# NODE-DIR and BOARD: directories only, also after options and their values.
dirs=$(lines "$scratch/bo space" "$scratch/boardA")
expect "$dirs" users "$scratch/bo"
expect "$dirs" users --json "$scratch/bo"
expect "$dirs" init --nodes 3 "$scratch/bo"
expect "$dirs" init --nodes=3 "$scratch/bo"
expect "" init --nodes "$scratch/bo"
expect "" init --nodes=
expect "" users "$scratch/boardA" "$scratch/bo"

# The fields of zeb set, letter case ignored; only those zeb set changes.
expect "SecurityLevel" set "$scratch" 1 secu
expect "$(lines Network1 Network10 Network11 Network12 Network13 Network14 Network15 Network16)" \
  set "$scratch" 1 Network1
expect "$(lines NumberOfCalls NumberOfCallsToday)" set "$scratch" 1 numberofc
for unsettable in Password Name Alias QWKNetworkNode NetworkFlags; do
  expect "" set "$scratch" 1 "$unsettable"
done
expect "SecurityLevel" set -- "$scratch" 1 Secu
expect "" set "$scratch" Secu
expect "" set "$scratch" 1 SecurityLevel ""
expect "" msgs "$scratch" 1 Secu
if [[ $mode == bash-completion ]]; then
  expect "SecurityLevel" set 'C:\BBS\NODE2' 1 Secu
fi

# Every field offered is one that zeb set takes: a wrong field is refused
# (exit code 5) before the board is looked at (exit code 3 for this one).
all_fields=$(offered set "$scratch" 1 "")
[[ -n $all_fields ]] || { echo "FAILED ($mode): no fields offered for zeb set" >&2; failures=$((failures + 1)); }
for field in $all_fields; do
  "$zeb" set "$scratch/none" 1 "$field" 0 >/dev/null 2>&1
  rc=$?
  if [[ $rc != 3 ]]; then
    echo "FAILED ($mode): zeb set refuses the offered field $field (exit $rc)" >&2
    failures=$((failures + 1))
  fi
done

if ((failures > 0)); then
  echo "zeb_completion_test ($mode): $failures case(s) failed" >&2
  exit 1
fi
echo "zeb_completion_test ($mode): ok"
