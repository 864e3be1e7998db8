#!/usr/bin/env bash
# Shows rankit at work on a sample two-node board: the door on node 2 has
# user 3 on line; rankit raises that user's security level to 255.
#
#   bash scripts/demo.sh [BOARD-DIR]
#
# BOARD-DIR defaults to a new temporary directory (kept afterwards so the
# files can be looked at). Builds only rankit and zeb-sample-board, in
# build-demo/.
set -euo pipefail

# ensure_packages, log, REPO_ROOT, JOBS
# shellcheck source=scripts/test.sh
source "$(dirname "${BASH_SOURCE[0]}")/test.sh"

BUILD_DIR="$REPO_ROOT/build-demo"
NEW_LEVEL=255
USER_RECORD_SIZE=1024
SECURITY_LEVEL_OFFSET=408

# int16 and int32 of the little-endian records, read with od.
read_int16() { od -An -t d2 --endian=little -j "$2" -N 2 "$1" | tr -d ' '; }
read_int32() { od -An -t d4 --endian=little -j "$2" -N 4 "$1" | tr -d ' '; }
# A NUL-terminated text field.
read_text() { dd if="$1" bs=1 skip="$2" count="$3" 2>/dev/null | tr -d '\000'; }

show_users() {
  local users="$1" count n base
  count=$(( $(stat -c %s "$users") / USER_RECORD_SIZE ))
  printf '  %-4s %-14s %s\n' "user" "name" "security level"
  for ((n = 1; n <= count; n++)); do
    base=$(( (n - 1) * USER_RECORD_SIZE ))
    printf '  %-4s %-14s %s\n' "$n" "$(read_text "$users" "$base" 61)" \
      "$(read_int16 "$users" $((base + SECURITY_LEVEL_OFFSET)))"
  done
}

main() {
  ensure_packages cmake g++ make

  log "building rankit and zeb-sample-board (Release, $BUILD_DIR)"
  cmake -S "$REPO_ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
    -DZEB_BUILD_TESTS=OFF -DZEB_BUILD_BENCH=OFF -DZEB_BUILD_TOOLS=ON >/dev/null
  cmake --build "$BUILD_DIR" -j"$JOBS" --target rankit zeb-sample-board >/dev/null

  local board="${1:-}"
  if [[ -z "$board" ]]; then
    board="$(mktemp -d /tmp/zeb-demo.XXXXXX)"
  fi
  mkdir -p "$board"
  board="$(cd "$board" && pwd)"

  log "creating a sample board"
  "$BUILD_DIR/tools/zeb-sample-board" "$board"

  local users="$board/node1/MWORK/USERS.DAT"
  local doors="$board/node2/NWORK/DOORS.TMP"
  local user
  user="$(read_int32 "$doors" 16)"
  local level_at=$(( (user - 1) * USER_RECORD_SIZE + SECURITY_LEVEL_OFFSET ))

  log "before"
  echo "  node 2's door (NWORK/DOORS.TMP) has user $user on line"
  show_users "$users"

  log "rankit $board/node2 $NEW_LEVEL"
  local rc=0 output
  output="$("$BUILD_DIR/command/rankit" "$board/node2" "$NEW_LEVEL" 2>&1)" || rc=$?
  if [[ -n "$output" ]]; then
    echo "  rankit said: $output"
  else
    echo "  rankit printed nothing (it is silent when it succeeds)"
  fi
  echo "  exit code: $rc"

  log "after"
  show_users "$users"
  echo "  node1/MWORK now holds (the library creates missing shared files empty):"
  find "$board/node1/MWORK" -maxdepth 1 -type f -printf '    %-10f %6s bytes\n' | sort

  local after
  after="$(read_int16 "$users" "$level_at")"
  echo
  if [[ "$rc" == 0 && "$after" == "$NEW_LEVEL" ]]; then
    echo "User $user now has security level $after. The board is in $board"
  else
    echo "rankit did not set the level (exit code $rc, level $after). The board is in $board" >&2
    exit 1
  fi
}

main "$@"
