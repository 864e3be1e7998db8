#!/usr/bin/env bash
# Shows zeb and rankit at work: `zeb init` makes a two-node board, `zeb
# adduser` adds three users, `zeb door` puts user 3 on node 2's door, and
# rankit raises that user's security level to 255; `zeb user` shows the
# user before and after, and `zeb check` looks the board over.
#
#   bash scripts/demo.sh [BOARD-DIR]
#
# BOARD-DIR defaults to a new temporary directory (kept afterwards so the
# files can be looked at); it must not hold a board yet. Builds only rankit
# and zeb, in build-demo/ (or $ZEB_DEMO_BUILD_DIR).
set -euo pipefail

# ensure_packages, log, REPO_ROOT, JOBS
# shellcheck source=scripts/test.sh
source "$(dirname "${BASH_SOURCE[0]}")/test.sh"

BUILD_DIR="${ZEB_DEMO_BUILD_DIR:-$REPO_ROOT/build-demo}"
NEW_LEVEL=255

# Runs a command, showing it first (arguments with blanks in quotes).
show() {
  local shown="" arg
  for arg in "$@"; do
    [[ "$arg" == *" "* ]] && arg="\"$arg\""
    shown+=" $arg"
  done
  printf '  $%s\n' "$shown" | sed "s|$BUILD_DIR/tools/||; s|$BUILD_DIR/command/||"
  "$@" 2>&1 | sed 's/^/    /'
  return "${PIPESTATUS[0]}"
}

# The lines of `zeb user` that the demo is about.
user_summary() {
  "$ZEB" user "$1" "$2" | grep -E '^(RecordNumber|Name|Alias|SecurityLevel) ' | sed 's/^/    /'
}

main() {
  ensure_packages cmake g++ make

  log "building rankit and zeb (Release, $BUILD_DIR)"
  cmake -S "$REPO_ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
    -DZEB_BUILD_TESTS=OFF -DZEB_BUILD_BENCH=OFF -DZEB_BUILD_TOOLS=ON >/dev/null
  cmake --build "$BUILD_DIR" -j"$JOBS" --target rankit zeb-cli >/dev/null
  ZEB="$BUILD_DIR/tools/zeb"
  local rankit="$BUILD_DIR/command/rankit"

  local board="${1:-}"
  if [[ -z "$board" ]]; then
    board="$(mktemp -d /tmp/zeb-demo.XXXXXX)"
  fi
  mkdir -p "$board"
  board="$(cd "$board" && pwd)"
  local node1="$board/node1" node2="$board/node2"

  log "a new board"
  show "$ZEB" init "$board" --nodes 2 --conferences 2

  log "three users (Alice's password comes on standard input, never on the command line)"
  show "$ZEB" adduser "$node1" "Joe Sysop" --level 100
  printf 'wonderland\n' | show "$ZEB" adduser "$node1" "Alice Smith" --alias Ally --password-prompt
  show "$ZEB" adduser "$node1" "Bob Jones" --alias Bobby
  show "$ZEB" users "$node1"

  log "Bob calls in on node 2 and opens a door"
  show "$ZEB" door "$node2" bobby

  log "before"
  user_summary "$node2" 3

  log "rankit $node2 $NEW_LEVEL"
  local rc=0 output
  output="$("$rankit" "$node2" "$NEW_LEVEL" 2>&1)" || rc=$?
  if [[ -n "$output" ]]; then
    echo "  rankit said: $output"
  else
    echo "  rankit printed nothing (it is silent when it succeeds)"
  fi
  echo "  exit code: $rc"

  log "after"
  user_summary "$node2" 3

  log "the board's bookkeeping"
  show "$ZEB" check "$node2" || true

  local after
  after="$("$ZEB" user "$node2" 3 --json | sed -n 's/^  "SecurityLevel": \(-\{0,1\}[0-9]*\),$/\1/p')"
  echo
  if [[ "$rc" == 0 && "$after" == "$NEW_LEVEL" ]]; then
    echo "Bob Jones (user 3) now has security level $after. The board is in $board"
  else
    echo "rankit did not set the level (exit code $rc, level $after). The board is in $board" >&2
    exit 1
  fi
}

main "$@"
