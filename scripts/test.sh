#!/usr/bin/env bash
# Builds zeb and runs every test: first a Release build (build/), then the
# Windows build under Wine with the Linux/Wine interop tests (build-win/),
# then a board on GlusterFS reached from two client machines (network
# namespaces, scripts/gluster_stage.sh),
# then the same under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/),
# then the libFuzzer harnesses for a bounded time each (build-fuzz/, Clang),
# then the multi-node soak.
# Installs missing build packages first when run as root on Debian.
#
#   bash scripts/test.sh
#
# Each stage is a function; main() lists them in order. Any failure stops
# the run with a non-zero exit code.
#
# This file can also be sourced (scripts/demo.sh does) to reuse
# ensure_packages and the build helpers without running the tests.
set -euo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

# Debian packages the build and the tests need.
BUILD_PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev tmux)

# The fuzz stage's compiler: libFuzzer comes with Clang's runtime libraries.
FUZZ_PACKAGES=(clang libclang-rt-dev)
# Each harness in fuzz/ runs this long (seconds); longer runs: docs/reliability.md.
FUZZ_SECONDS="${ZEB_FUZZ_SECONDS:-30}"
FUZZERS=(board_fuzzer reader_fuzzer path_fuzzer)
# The multi-node soak: this many node processes for this long (seconds).
SOAK_NODES="${ZEB_SOAK_NODES:-8}"
SOAK_SECONDS="${ZEB_SOAK_SECONDS:-60}"

# The Windows stage: the cross compiler, Wine to run what it builds, and
# GoogleTest's sources to build the test framework for Windows.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 googletest)

# The GlusterFS stage: the server and the FUSE client, ip for the network
# namespaces, nsenter, unshare and mountpoint.
GLUSTER_PACKAGES=(glusterfs-server glusterfs-client iproute2 util-linux)
# Its soak across the two client machines runs this long (seconds).
GLUSTER_SOAK_SECONDS="${ZEB_GLUSTER_SOAK_SECONDS:-30}"

APT_UPDATED=0

log() {
  printf '\n==> %s\n' "$*"
}

package_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'
}

# ensure_packages PACKAGE...: installs those that are missing, as root only.
# Without dpkg (not Debian) or without root it only says what is missing and
# goes on; the build then tells whether anything was really needed.
ensure_packages() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  local missing=() package
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
  done
  ((${#missing[@]} == 0)) && return 0
  if [[ "$(id -u)" != 0 ]]; then
    log "missing packages (not root, not installing): ${missing[*]}"
    return 0
  fi
  log "installing ${missing[*]}"
  if ((APT_UPDATED == 0)); then
    apt-get update
    APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# configure_and_build DIR BUILD-TYPE [CMAKE-ARGS...]
configure_and_build() {
  local dir="$1" type="$2"
  shift 2
  log "configure $dir ($type)"
  cmake -S "$REPO_ROOT" -B "$REPO_ROOT/$dir" -DCMAKE_BUILD_TYPE="$type" "$@"
  log "build $dir"
  cmake --build "$REPO_ROOT/$dir" -j"$JOBS"
}

# run_tests DIR: every registered test; output of failing ones in full.
run_tests() {
  local dir="$1"
  log "test $dir"
  ctest --test-dir "$REPO_ROOT/$dir" --output-on-failure -j"$JOBS"
}

release_stage() {
  configure_and_build build Release -DZEB_BUILD_TESTS=ON -DZEB_WERROR=ON
  run_tests build
}

sanitizer_stage() {
  # Benches are built (and so compile-checked) by the Release stage already.
  configure_and_build build-asan RelWithDebInfo \
    -DZEB_BUILD_TESTS=ON -DZEB_BUILD_BENCH=OFF -DZEB_SANITIZE=ON -DZEB_WERROR=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build-asan
}

# fuzz_stage: the libFuzzer harnesses under ASan and UBSan (build-fuzz/),
# each from the committed seed corpus for FUZZ_SECONDS. A crash, a broken
# invariant, a leak or a hung input makes the harness exit non-zero and so
# fails the run; the input is left in build-fuzz/runs/HARNESS/.
fuzz_stage() {
  ensure_packages "${FUZZ_PACKAGES[@]}"
  configure_and_build build-fuzz RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DZEB_BUILD_FUZZERS=ON -DZEB_SANITIZE=ON -DZEB_WERROR=ON \
    -DZEB_BUILD_TESTS=OFF -DZEB_BUILD_BENCH=OFF -DZEB_BUILD_TOOLS=OFF
  local fuzzer work
  for fuzzer in "${FUZZERS[@]}"; do
    log "fuzz $fuzzer for ${FUZZ_SECONDS}s"
    work="$REPO_ROOT/build-fuzz/runs/$fuzzer"
    rm -rf "$work"
    mkdir -p "$work/corpus"
    # The new inputs go to the scratch corpus; the committed one is only read.
    (cd "$work" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$REPO_ROOT/build-fuzz/fuzz/$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
      -rss_limit_mb=2048 -max_len=32768 -close_fd_mask=3 -print_final_stats=1 \
      corpus "$REPO_ROOT/fuzz/corpus/$fuzzer")
  done
}

# soak_stage: zeb-soak of the Release build: SOAK_NODES node processes on
# one board for SOAK_SECONDS doing real operations at once, then the
# invariants (counters, index entries, chat order, whole lines and records).
# It prints the operation counts and rates and exits non-zero on FAIL.
soak_stage() {
  log "soak: $SOAK_NODES nodes for ${SOAK_SECONDS}s"
  "$REPO_ROOT/build/tools/zeb-soak" --nodes "$SOAK_NODES" --seconds "$SOAK_SECONDS"
}

# windows_stage: the Windows build (build-win/, cmake/mingw-w64.cmake) with
# the tools, and the tests that build for Windows, run under Wine by ctest;
# its install must give bin/rankit.exe and bin/zeb.exe. Then the interop
# tests of the Release build (build/, so release_stage first) run Linux
# nodes against Wine-run ones; here they must not skip.
windows_stage() {
  ensure_packages "${WINDOWS_PACKAGES[@]}"
  export WINEPREFIX="${ZEB_WINEPREFIX:-$REPO_ROOT/build-win/wineprefix}"
  export WINEDEBUG=-all
  configure_and_build build-win Release \
    -DCMAKE_TOOLCHAIN_FILE="$REPO_ROOT/cmake/mingw-w64.cmake" \
    -DZEB_BUILD_TESTS=ON -DZEB_BUILD_BENCH=OFF -DZEB_BUILD_TOOLS=ON
  # Start Wine (its server and services) before the parallel tests: the test
  # that would otherwise start it waits for the whole start-up, and under
  # load that alone can take it past its timeout.
  log "start wine"
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1 || true
  run_tests build-win
  log "install build-win"
  rm -rf "$REPO_ROOT/build-win/stage"
  cmake --install "$REPO_ROOT/build-win" --prefix "$REPO_ROOT/build-win/stage"
  local program
  for program in rankit.exe zeb.exe; do
    if [[ ! -f "$REPO_ROOT/build-win/stage/bin/$program" ]]; then
      echo "windows_stage: the install has no bin/$program" >&2
      return 1
    fi
  done
  log "interop: Linux nodes and Wine-run nodes"
  local out
  out="$(ZEB_WINDOWS_BUILD_DIR="$REPO_ROOT/build-win" "$REPO_ROOT/build/tests/interop_test" 2>&1)" || {
    printf '%s\n' "$out"
    return 1
  }
  printf '%s\n' "$out"
  if grep -q '^\[  SKIPPED \]' <<<"$out"; then
    echo "windows_stage: interop tests skipped" >&2
    return 1
  fi
  # The server kept alive by -p goes with the stage.
  wineserver -k || true
}

# gluster_stage: a private GlusterFS server and two client machines (network
# namespaces), nodes of the Release build (build/, so release_stage first) on
# both at once: no lost update, the same counters losing on cached mounts,
# no retry for nodes starting together, a cut link while a record is held,
# the soak split over the machines, and the mount benchmarks. Everything is
# torn down on the way out. Without root, FUSE or GlusterFS it says so in one
# line and passes, unless CI is set. About 75 s (GLUSTER_SOAK_SECONDS of it
# the soak).
gluster_stage() {
  ensure_packages "${GLUSTER_PACKAGES[@]}"
  log "gluster: a board on two client machines"
  GLUSTER_SOAK_SECONDS="$GLUSTER_SOAK_SECONDS" bash "$REPO_ROOT/scripts/gluster_stage.sh" "$REPO_ROOT/build"
}

main() {
  cd "$REPO_ROOT"
  ensure_packages "${BUILD_PACKAGES[@]}"
  release_stage
  windows_stage
  gluster_stage
  sanitizer_stage
  fuzz_stage
  soak_stage
  log "all stages passed"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  main "$@"
fi
