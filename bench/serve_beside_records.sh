#!/usr/bin/env bash
# The record benchmark (datafile_bench: DATAFILE reads and writes beside raw
# pread/pwrite) alone, then beside a busy zeb serve (serve_load: 100 event
# streams, two clients asking as fast as they can, a node renaming its
# caller every 10 ms), so that what the server costs the board's own nodes
# shows in the same build and on the same machine.
#
#   bash bench/serve_beside_records.sh [BUILD-DIR] [ROUNDS]
set -euo pipefail
build="${1:-build}"
rounds="${2:-5}"
for program in bench/datafile_bench bench/serve_load tools/zeb; do
  [[ -x "$build/$program" ]] || { echo "serve_beside_records: no $build/$program (build with benches)" >&2; exit 1; }
done
summary() { sed -n '/^library \/ raw/,$p'; }

echo "== the record benchmark alone"
"$build/bench/datafile_bench" --rounds="$rounds" 2>/dev/null | summary

echo "== the record benchmark beside a busy zeb serve"
# Long enough for the whole benchmark; ended when it is done.
ZEB="$build/tools/zeb" "$build/bench/serve_load" --streams=100 --seconds=600 &
load=$!
sleep 3
"$build/bench/datafile_bench" --rounds="$rounds" 2>/dev/null | summary
kill -INT "$load" 2>/dev/null || true
wait "$load" 2>/dev/null || true
