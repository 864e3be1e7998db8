#!/usr/bin/env bash
# Builds zeb and runs every test: first a Release build (build/), then the
# same under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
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

main() {
  cd "$REPO_ROOT"
  ensure_packages "${BUILD_PACKAGES[@]}"
  release_stage
  sanitizer_stage
  log "all stages passed"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  main "$@"
fi
