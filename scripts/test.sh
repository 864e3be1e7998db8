#!/usr/bin/env bash
# Builds zeb and runs every test: first a Release build (build/) and zeb
# serve's page in Chromium (build/browser/), then the
# shared library with the checks of its install (build-shared/), then the
# Debian package, checked and (as root) installed and removed (build-deb/),
# then the Windows build under Wine with the Linux/Wine interop tests
# (build-win/) and the Windows zip, its programs run under Wine,
# then the DOS tests with DOS programs in DOSBox-X (build/),
# then the Python module's tests with pytest against an install of it (build/),
# then a board on GlusterFS reached from two client machines (network
# namespaces, scripts/gluster_stage.sh),
# then the same under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/),
# then the libFuzzer harnesses for a bounded time each (build-fuzz/, Clang),
# then the multi-node soak,
# then every bench in short rounds, ending with one table of every ratio.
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

# Debian packages the build and the tests need (python3: the lock view's
# tests hold a lock with a script's fcntl.lockf; python3-dev and
# pybind11-dev: the Python module; cpp-httplib and OpenSSL: zeb serve).
BUILD_PACKAGES=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev nlohmann-json3-dev tmux pkg-config bash-completion python3
  python3-dev pybind11-dev libcpp-httplib-dev libssl-dev)
# The Debian package stage: dpkg-shlibdeps computes the package's dependencies.
DEB_PACKAGES=(dpkg-dev file)

# The Python stage: Debian's pytest runs the module's tests.
PYTHON_PACKAGES=(python3-pytest)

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
# groff renders the manual pages as text for the Windows zip.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 googletest groff-base)

# The DOS stage: nasm assembles the DOS test programs; DOSBox-X runs them
# (found by find_dosbox). Its tests end within DOS_STAGE_SECONDS altogether.
DOS_PACKAGES=(nasm)
DOS_STAGE_SECONDS="${ZEB_DOS_STAGE_SECONDS:-900}"

# The bench stage: rounds of every library / floor pair (short runs: --quick).
BENCH_ROUNDS="${ZEB_BENCH_ROUNDS:-3}"

# The browser stage: Debian's Chromium, and Node.js with npm for
# playwright-core, which comes from the npm registry as
# tests/browser/package-lock.json pins it and never fetches a browser.
BROWSER_PACKAGES=(chromium nodejs npm)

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
  shift
  log "test $dir"
  ctest --test-dir "$REPO_ROOT/$dir" --output-on-failure -j"$JOBS" "$@"
}

release_stage() {
  configure_and_build build Release -DZEB_BUILD_TESTS=ON -DZEB_WERROR=ON
  # The DOS tests (built when nasm is there already) wait for the DOS stage,
  # which first makes sure DOSBox-X can start.
  run_tests build -LE dos
}

sanitizer_stage() {
  # Benches are built (and so compile-checked) by the Release stage already.
  # -g1: line tables, enough for the sanitizers' stack traces (file and
  # line of each frame), without the full debug information that made this
  # the longest build (on two cores 9.7 min instead of 12.6).
  configure_and_build build-asan RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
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

# start_wine: Wine's server (kept running) and its services for WINEPREFIX,
# before parallel tests: a test that would otherwise start them waits for the
# whole start-up, and under load that alone can take it past its timeout.
# The prefix directory must exist first: wineserver will not start in a
# missing one, and on a fresh build-win/ nothing has made it yet. Nor will
# `wineserver -p` start beside a server that still runs for the prefix (it
# exits 2): the build's test listing starts one that lingers a few seconds
# after its last program. The prefix is the build's own, so any such server
# is ended first.
start_wine() {
  mkdir -p "$WINEPREFIX"
  wineserver -k 2>/dev/null || true
  wineserver -w
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1 || true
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
  log "start wine"
  start_wine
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

# browser_stage: zeb serve's page (tests/browser/page_test.mjs) in Debian's
# Chromium, driven by playwright-core, against the zeb of the Release build
# (build/, so release_stage first): the callers shown and a change of
# WHOSON.DAT without a reload, a user edited from the form, markup in board
# text shown as text, the refusal without the token and of another site's
# write, a phone's width and the keyboard, a chat; then a screenshot
# (build/browser/serve-page.png) and the time a write to WHOSON.DAT takes
# to show on the page. Chromium, Node.js and npm are installed when missing
# (as root); without them, or without the npm registry, the stage is
# skipped in one line, unless CI is set. About 15 s.
browser_stage() {
  local missing=() tool
  command -v chromium >/dev/null 2>&1 || missing+=(chromium)
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  # Checked as commands: a Node.js of another origin than Debian's brings
  # its own npm, which Debian's npm package would conflict with.
  ((${#missing[@]} == 0)) || ensure_packages "${missing[@]}"
  for tool in chromium node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      if [[ -n "${CI:-}" ]]; then
        echo "browser_stage: $tool is missing (Debian: apt install ${BROWSER_PACKAGES[*]})" >&2
        return 1
      fi
      log "browser: skipped, $tool is missing (as root the stage installs ${BROWSER_PACKAGES[*]})"
      return 0
    fi
  done
  local out="$REPO_ROOT/build/browser" work="$REPO_ROOT/build/browser/run"
  mkdir -p "$work"
  cp "$REPO_ROOT/tests/browser/package.json" "$REPO_ROOT/tests/browser/package-lock.json" \
    "$REPO_ROOT/tests/browser/page_test.mjs" "$work/"
  log "browser: playwright-core from the npm registry (no browser download)"
  if ! (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --prefer-offline); then
    if [[ -n "${CI:-}" ]]; then
      echo "browser_stage: npm ci of tests/browser failed" >&2
      return 1
    fi
    log "browser: skipped, playwright-core could not be had from the npm registry"
    return 0
  fi
  log "browser: zeb serve's page in $(chromium --version 2>/dev/null | head -1)"
  (cd "$work" && ZEB="$REPO_ROOT/build/tools/zeb" CHROMIUM="$(command -v chromium)" ZEB_BROWSER_OUT="$out" \
    node --test --test-concurrency=1 page_test.mjs)
  if [[ ! -s "$out/serve-page.png" ]]; then
    echo "browser_stage: no screenshot in $out" >&2
    return 1
  fi
}

# find_dosbox: prints the DOSBox-X program to use and returns 0; returns 1
# (printing nothing) when there is none, 2 (with the reason on stderr) when
# the one named or found cannot be used. Looks at ZEB_DOSBOX_X (the program,
# or the directory that holds it), then at the project's copy in
# ../shared/tools/dosbox-x/ beside the repository (running its setup.sh,
# which installs the libraries it needs, when root), then at dosbox-x on
# PATH.
find_dosbox() {
  local program="" shared="$REPO_ROOT/../shared/tools/dosbox-x"
  if [[ -n "${ZEB_DOSBOX_X:-}" ]]; then
    program="$ZEB_DOSBOX_X"
    [[ -d "$program" ]] && program="$program/dosbox-x"
    if [[ ! -x "$program" || -d "$program" ]]; then
      echo "dos_stage: ZEB_DOSBOX_X=$ZEB_DOSBOX_X names no DOSBox-X program" >&2
      return 2
    fi
  elif [[ -x "$shared/dosbox-x" ]]; then
    program="$(cd "$shared" && pwd)/dosbox-x"
    if [[ "$(id -u)" == 0 && -f "$shared/setup.sh" ]] && ! bash "$shared/setup.sh" >&2; then
      echo "dos_stage: $shared/setup.sh failed" >&2
      return 2
    fi
  elif command -v dosbox-x >/dev/null 2>&1; then
    program="$(command -v dosbox-x)"
  else
    return 1
  fi
  # DOSBox-X prints its version on stderr and exits 1.
  local version
  version="$(timeout 60 "$program" --version 2>&1 || true)"
  if [[ "$version" != *"DOSBox-X version"* ]]; then
    echo "dos_stage: DOSBox-X at $program does not start: $(tail -3 <<<"$version" | tr '\n' ' ')" >&2
    return 2
  fi
  printf '%s\n' "$program"
}

# dos_stage: the DOS tests of the Release build (build/, so release_stage
# first; label "dos" in ctest), with DOS programs in DOSBox-X against the
# same files as zeb programs, side by side. With the Windows build in
# build-win/ (windows_stage first) and Wine, the cases with Wine-run nodes
# run too. Outside CI a missing DOSBox-X skips the stage in one line; when
# CI is set the stage must run, and a skipped DOS test fails it.
dos_stage() {
  ensure_packages "${DOS_PACKAGES[@]}"
  local dosbox rc=0
  dosbox="$(find_dosbox)" || rc=$?
  if ((rc == 1)); then
    if [[ -n "${CI:-}" ]]; then
      echo "dos_stage: DOSBox-X not found (set ZEB_DOSBOX_X to the dosbox-x program, or put dosbox-x on PATH)" >&2
      return 1
    fi
    log "dos: skipped, DOSBox-X not found (set ZEB_DOSBOX_X=/path/to/dosbox-x, or install dosbox-x)"
    return 0
  fi
  ((rc == 0)) || return 1
  log "dos: DOSBox-X $dosbox"
  # Configured again so that a nasm installed just now is found.
  configure_and_build build Release -DZEB_BUILD_TESTS=ON -DZEB_WERROR=ON
  if [[ ! -x "$REPO_ROOT/build/tests/dos/dos_record_lock_test" ]]; then
    echo "dos_stage: the DOS tests were not built (is nasm installed?)" >&2
    return 1
  fi
  local dos_env=(ZEB_DOSBOX_X="$dosbox") wine_started=0
  if [[ -f "$REPO_ROOT/build-win/tests/interop_helper.exe" ]] && command -v wine >/dev/null 2>&1; then
    dos_env+=(ZEB_WINDOWS_BUILD_DIR="$REPO_ROOT/build-win"
          WINEPREFIX="${ZEB_WINEPREFIX:-$REPO_ROOT/build-win/wineprefix}" WINEDEBUG=-all)
    # As in windows_stage: Wine started before the parallel tests.
    (export "${dos_env[@]}" && start_wine)
    wine_started=1
  fi
  log "test build (DOS tests, at most ${DOS_STAGE_SECONDS}s)"
  local out status=0
  out="$(env "${dos_env[@]}" timeout --kill-after=10 "$DOS_STAGE_SECONDS" \
    ctest --test-dir "$REPO_ROOT/build" -L dos --output-on-failure -j"$JOBS" 2>&1)" || status=$?
  printf '%s\n' "$out"
  ((wine_started == 0)) || env "${dos_env[@]}" wineserver -k || true
  if ((status == 124 || status == 137)); then
    echo "dos_stage: the DOS tests did not end within ${DOS_STAGE_SECONDS}s" >&2
    return 1
  fi
  ((status == 0)) || return 1
  if [[ -n "${CI:-}" ]] && grep -q '^The following tests did not run:' <<<"$out"; then
    echo "dos_stage: DOS tests skipped" >&2
    return 1
  fi
}

# python_stage: the Python module's tests (python/tests/, Debian's pytest)
# against an install of the Release build's python component (build/, so
# release_stage first; after dos_stage, the DOS door's case runs in
# DOSBox-X too, else it skips saying so). The install goes to
# build/python-stage, and the tests check that the module they import is
# that one. When the build has no module (no python3-dev or pybind11-dev)
# the stage says so and passes, unless CI is set.
python_stage() {
  ensure_packages "${PYTHON_PACKAGES[@]}"
  local cache="$REPO_ROOT/build/CMakeCache.txt"
  if ! grep -q '^ZEB_PYTHON:BOOL=ON$' "$cache"; then
    if [[ -n "${CI:-}" ]]; then
      echo "python_stage: the Release build has no Python module (ZEB_PYTHON is off)" >&2
      return 1
    fi
    log "python: skipped, the Release build has no Python module (needs python3-dev and pybind11-dev)"
    return 0
  fi
  local python stage dir dosbox rc=0
  python="$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$cache")"
  stage="$REPO_ROOT/build/python-stage"
  log "install build's python component into $stage"
  rm -rf "$stage"
  cmake --install "$REPO_ROOT/build" --component python --prefix "$stage"
  dir="$stage/$(sed -n 's/^ZEB_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$cache")"
  if ! compgen -G "$dir/zeb.*.so" >/dev/null; then
    echo "python_stage: the install has no module in $dir" >&2
    return 1
  fi
  dosbox="$(find_dosbox 2>/dev/null)" || rc=$?
  ((rc == 0)) || dosbox=""
  log "pytest python/tests ($python)"
  (cd "$REPO_ROOT/python/tests" &&
    env PYTHONPATH="$dir" ZEB_TEST_MODULE_DIR="$dir" ZEB_TEST_PROGRAMS="$REPO_ROOT/build/python/tests/programs.json" \
      ${dosbox:+ZEB_DOSBOX_X="$dosbox"} PYTHONDONTWRITEBYTECODE=1 \
      "$python" -m pytest -q -rs -p no:cacheprovider .)
}

# project_version DIR: the project's version, as configured in build DIR.
project_version() {
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$REPO_ROOT/$1/CMakeCache.txt"
}

# shared_stage: the shared library (build-shared/, BUILD_SHARED_LIBS=ON),
# built with rankit only, and its checks: an install of it serves programs
# built with find_package(zeb) and with pkg-config, which load libzeb.so,
# and libzeb.so exports exactly the library's interface.
shared_stage() {
  configure_and_build build-shared Release -DBUILD_SHARED_LIBS=ON -DZEB_WERROR=ON \
    -DZEB_BUILD_TESTS=OFF -DZEB_BUILD_BENCH=OFF -DZEB_BUILD_TOOLS=OFF -DZEB_BUILD_INSTALL_TESTS=ON
  local listed test
  listed="$(ctest --test-dir "$REPO_ROOT/build-shared" -N)"
  for test in install_consumer pkgconfig_consumer shared_library_exports; do
    if ! grep -q ": $test\$" <<<"$listed"; then
      echo "shared_stage: the test $test is missing" >&2
      return 1
    fi
  done
  run_tests build-shared
}

# dpkg_waiting DPKG-ARGS...: dpkg, waiting (up to 15 minutes) while another
# package manager holds its lock.
dpkg_waiting() {
  local out attempt
  for ((attempt = 0; attempt < 180; attempt++)); do
    if out="$(dpkg "$@" 2>&1)"; then
      printf '%s\n' "$out"
      return 0
    fi
    [[ "$out" == *"locked by another process"* ]] || break
    sleep 5
  done
  printf '%s\n' "$out" >&2
  return 1
}

# deb_stage: the Debian packages, from a build for /usr (build-deb/) with
# `cpack -G DEB`. The listing of zeb must hold the programs, the library,
# header, CMake and pkg-config files, compressed manual pages, the completion
# and the documents, all under /usr, and not the Python module; its
# dependencies are dpkg-shlibdeps' (libc6 and libstdc++6 at least). That of
# python3-zeb (made when the build has the module) must hold the module and
# docs/python.md and nothing else. As root zeb is then installed with dpkg -i:
# rankit and zeb run from /usr/bin (tests/packaging/check_programs.sh), the
# completion works from where bash-completion finds it, a program builds
# with pkg-config against it; python3-zeb likewise: `import zeb` works from
# it with the system's Python; and dpkg -r must leave none of their files
# behind.
deb_stage() {
  ensure_packages "${DEB_PACKAGES[@]}"
  configure_and_build build-deb Release -DCMAKE_INSTALL_PREFIX=/usr -DZEB_WERROR=ON \
    -DZEB_BUILD_TESTS=OFF -DZEB_BUILD_BENCH=OFF -DZEB_BUILD_INSTALL_TESTS=OFF
  log "package build-deb (DEB)"
  rm -f "$REPO_ROOT"/build-deb/*.deb "$REPO_ROOT"/build-deb/*.deb.sha256
  (cd "$REPO_ROOT/build-deb" && cpack -G DEB)
  local version arch multiarch deb
  version="$(project_version build-deb)"
  arch="$(dpkg --print-architecture)"
  multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
  deb="$REPO_ROOT/build-deb/zeb_${version}_${arch}.deb"
  [[ -f "$deb" ]] || { echo "deb_stage: no $deb" >&2; return 1; }

  log "contents of $(basename "$deb")"
  local listing paths path problems=0
  listing="$(dpkg-deb --contents "$deb")"
  printf '%s\n' "$listing"
  paths="$(awk '{print $6}' <<<"$listing")"
  for path in ./usr/bin/rankit ./usr/bin/zeb ./usr/include/zebapi.h \
    "./usr/lib/$multiarch/libzeb.a" "./usr/lib/$multiarch/pkgconfig/zeb.pc" \
    "./usr/lib/$multiarch/cmake/zeb/zebConfig.cmake" "./usr/lib/$multiarch/cmake/zeb/zebConfigVersion.cmake" \
    "./usr/lib/$multiarch/cmake/zeb/zebTargets.cmake" ./usr/share/man/man1/rankit.1.gz \
    ./usr/share/man/man1/zeb.1.gz ./usr/share/bash-completion/completions/zeb ./usr/share/doc/zeb/README.md \
    "./usr/lib/systemd/system/zeb-serve@.service"; do
    grep -qxF "$path" <<<"$paths" || { echo "deb_stage: the package lacks $path" >&2; problems=1; }
  done
  if grep -v '^\./usr/' <<<"$paths" | grep -qvx '\./'; then
    echo "deb_stage: the package has files outside /usr" >&2
    problems=1
  fi
  local field
  field="$(dpkg-deb --field "$deb" Version)"
  [[ "$field" == "$version" ]] || { echo "deb_stage: Version is '$field', not $version" >&2; problems=1; }
  field="$(dpkg-deb --field "$deb" Depends)"
  echo "Depends: $field"
  [[ "$field" == *"libc6 "* && "$field" == *"libstdc++6 "* ]] ||
    { echo "deb_stage: Depends does not name libc6 and libstdc++6 with versions" >&2; problems=1; }
  # zeb serve's HTTP library and OpenSSL, found by dpkg-shlibdeps.
  [[ "$field" == *"libcpp-httplib"* && "$field" == *"libssl"* ]] ||
    { echo "deb_stage: Depends does not name the HTTP library and OpenSSL of zeb serve" >&2; problems=1; }
  if grep -q 'dist-packages' <<<"$paths"; then
    echo "deb_stage: the zeb package holds the Python module (it belongs to python3-zeb)" >&2
    problems=1
  fi
  ((problems == 0)) || return 1

  # python3-zeb, from the same run, when the build has the module.
  local pydeb=""
  if grep -q '^ZEB_PYTHON:BOOL=ON$' "$REPO_ROOT/build-deb/CMakeCache.txt"; then
    pydeb="$REPO_ROOT/build-deb/python3-zeb_${version}_${arch}.deb"
    deb_python_listing_check "$pydeb" "$version" || return 1
  elif [[ -n "${CI:-}" ]]; then
    echo "deb_stage: the build has no Python module, so no python3-zeb (ZEB_PYTHON is off)" >&2
    return 1
  else
    log "deb: no python3-zeb (the build has no Python module: it needs python3-dev and pybind11-dev)"
  fi

  if [[ "$(id -u)" != 0 ]]; then
    if [[ -n "${CI:-}" ]]; then
      echo "deb_stage: CI is set but not root: cannot check dpkg -i and dpkg -r" >&2
      return 1
    fi
    log "deb: not root, so dpkg -i / dpkg -r of the packages are not checked"
    return 0
  fi
  deb_install_check "$deb" "$version" "$multiarch" || return 1
  [[ -z "$pydeb" ]] || deb_python_install_check "$pydeb"
}

# deb_serve_check: the installed zeb serve on a board of its own answers its
# page and, with the token it printed, its API; SIGTERM ends it with exit
# code 0. The installed systemd unit is verified where systemd-analyze is.
deb_serve_check() {
  log "zeb serve from /usr/bin"
  local board out pid line failed=0
  board="$(mktemp -d /tmp/zebserve.XXXXXX)"
  out="$board/out"
  /usr/bin/zeb init "$board/board" --nodes 2 >/dev/null || { rm -rf "$board"; return 1; }
  /usr/bin/zeb serve "$board/board/node1" --listen 127.0.0.1:0 >"$out" 2>"$board/err" &
  pid=$!
  for _ in $(seq 100); do
    line="$(head -1 "$out" 2>/dev/null)"
    [[ -n "$line" ]] && break
    sleep 0.1
  done
  if ! python3 - "$line" <<'PY'
import json, sys, urllib.request
address = sys.argv[1]
base, token = address.split("?token=")
page = urllib.request.urlopen(base).read().decode()
assert "<title>zeb serve</title>" in page, page[:200]
request = urllib.request.Request(base + "api/v1/who", headers={"Authorization": "Bearer " + token})
who = json.load(urllib.request.urlopen(request))
assert who["TotalNodes"] == 2, who
PY
  then
    echo "deb_stage: the installed zeb serve does not answer as it should (first line: '$line')" >&2
    cat "$board/err" >&2
    failed=1
  fi
  kill -TERM "$pid" 2>/dev/null || true
  local rc=0
  wait "$pid" || rc=$?
  ((rc == 0)) || { echo "deb_stage: zeb serve ended with $rc on SIGTERM" >&2; failed=1; }
  rm -rf "$board"
  if command -v systemd-analyze >/dev/null 2>&1; then
    # The instance's user must exist: root's stands for the board's owner.
    if ! systemd-analyze verify /usr/lib/systemd/system/zeb-serve@root.service; then
      echo "deb_stage: systemd-analyze finds fault with zeb-serve@.service" >&2
      failed=1
    fi
  fi
  return "$failed"
}

# The module's path in python3-zeb: Debian's place for the system's
# packages, with the extension suffix of the Python it was built for.
python_module_path() {
  local python
  python="$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$REPO_ROOT/build-deb/CMakeCache.txt")"
  printf '/usr/lib/python3/dist-packages/zeb%s\n' \
    "$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
}

# deb_python_listing_check DEB VERSION: python3-zeb holds the module and its
# document under /usr and nothing else, and depends on the Python it was
# built for and on the C and C++ runtimes.
deb_python_listing_check() {
  local deb="$1" version="$2"
  [[ -f "$deb" ]] || { echo "deb_stage: no $deb" >&2; return 1; }
  log "contents of $(basename "$deb")"
  local listing paths path field problems=0
  listing="$(dpkg-deb --contents "$deb")"
  printf '%s\n' "$listing"
  paths="$(awk '{print $6}' <<<"$listing" | grep -v '/$')"
  local expected
  expected="$(printf '%s\n' ".$(python_module_path)" ./usr/share/doc/python3-zeb/python.md | LC_ALL=C sort)"
  if [[ "$(LC_ALL=C sort <<<"$paths")" != "$expected" ]]; then
    echo "deb_stage: python3-zeb holds other files than:" >&2
    printf '%s\n' "$expected" >&2
    problems=1
  fi
  field="$(dpkg-deb --field "$deb" Package)"
  [[ "$field" == python3-zeb ]] || { echo "deb_stage: Package is '$field'" >&2; problems=1; }
  field="$(dpkg-deb --field "$deb" Version)"
  [[ "$field" == "$version" ]] || { echo "deb_stage: python3-zeb's Version is '$field', not $version" >&2; problems=1; }
  field="$(dpkg-deb --field "$deb" Depends)"
  echo "Depends: $field"
  [[ "$field" == *"python3 (>= "*"python3 (<< "* && "$field" == *"libc6 "* && "$field" == *"libstdc++6 "* ]] ||
    { echo "deb_stage: python3-zeb's Depends does not name its Python and the runtimes" >&2; problems=1; }
  ((problems == 0))
}

# deb_files_before_install PACKAGE DEB: prints the files DEB installs, and
# fails when PACKAGE is installed already or one of them exists (then what
# the package leaves behind could not be told).
deb_files_before_install() {
  local name="$1" deb="$2" status files file
  status="$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)"
  if [[ -n "$status" && "$status" != *not-installed ]]; then
    echo "deb_stage: a $name package is installed already ($status); not touching it" >&2
    return 1
  fi
  files="$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\.||')"
  for file in $files; do
    if [[ -e "$file" ]]; then
      echo "deb_stage: $file exists before the install; cannot tell what the package leaves" >&2
      return 1
    fi
  done
  printf '%s\n' "$files"
}

# deb_installed PACKAGE: dpkg says it is installed.
deb_installed() {
  local status
  status="$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || { echo "deb_stage: after dpkg -i: '$status'" >&2; return 1; }
}

# deb_remove_leaving_nothing PACKAGE PATH...: dpkg -r, then none of the
# paths (its files, and directories of its own) may be left.
deb_remove_leaving_nothing() {
  local name="$1" status path failed=0
  shift
  log "dpkg -r $name"
  dpkg_waiting -r "$name" || return 1
  status="$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)"
  if [[ -n "$status" && "$status" != *not-installed ]]; then
    echo "deb_stage: after dpkg -r: '$status'" >&2
    failed=1
  fi
  for path in "$@"; do
    if [[ -e "$path" ]]; then
      echo "deb_stage: $path is left after dpkg -r" >&2
      failed=1
    fi
  done
  return "$failed"
}

# deb_python_install_check DEB: installs python3-zeb, imports zeb from it
# with the system's Python (outside the source tree, nothing else on its
# path) and uses it on a scratch board, removes the package and checks that
# nothing of it is left. The package is removed even when a check fails.
deb_python_install_check() {
  local deb="$1" files module
  files="$(deb_files_before_install python3-zeb "$deb")" || return 1
  module="$(python_module_path)"

  log "dpkg -i $(basename "$deb")"
  dpkg_waiting -i "$deb" || return 1
  local failed=0 board
  deb_installed python3-zeb || failed=1
  log "python3 -c 'import zeb' from the package"
  board="$(mktemp -d /tmp/zebpy.XXXXXX)"
  if ! (cd / && env -u PYTHONPATH /usr/bin/python3 -I -c '
import sys, zeb
assert zeb.__file__ == sys.argv[1], zeb.__file__
nodes = zeb.create_board(sys.argv[2] + "/board", nodes=2)
with zeb.open_node(nodes[1]) as node:
    node.add_user("Packaged Python", "pw")
    with node.update_user("packaged python") as user:
        user.security_level = 77
    assert node.user(1).security_level == 77
    assert node.who().total_nodes == 2
print("zeb", zeb.__version__, "from", zeb.__file__)
' "$module" "$board"); then
    echo "deb_stage: the installed module does not work" >&2
    failed=1
  fi
  rm -rf "$board"

  # shellcheck disable=SC2086
  deb_remove_leaving_nothing python3-zeb $files /usr/share/doc/python3-zeb \
    /usr/lib/python3/dist-packages/__pycache__/zeb* || failed=1
  ((failed == 0)) && echo "deb_stage: python3-zeb installed, imported, used and removed cleanly"
  return "$failed"
}

# deb_install_check DEB VERSION MULTIARCH: installs the package, checks what
# it installed, removes it, and checks that nothing of it is left. The
# package is removed even when a check fails.
deb_install_check() {
  local deb="$1" version="$2" multiarch="$3"
  local files
  files="$(deb_files_before_install zeb "$deb")" || return 1

  log "dpkg -i $(basename "$deb")"
  dpkg_waiting -i "$deb" || return 1
  local failed=0
  deb_installed zeb || failed=1
  bash "$REPO_ROOT/tests/packaging/check_programs.sh" /usr/bin/zeb /usr/bin/rankit "$version" || failed=1
  bash "$REPO_ROOT/tests/packaging/zeb_completion_test.sh" /usr/bin/zeb \
    /usr/share/bash-completion/completions/zeb --load || failed=1
  deb_serve_check || failed=1
  log "a program built with pkg-config against the package"
  local consumer="$REPO_ROOT/build-deb/pkgconfig_consumer" board
  # shellcheck disable=SC2046
  if c++ $(pkg-config --cflags zeb) "$REPO_ROOT/tests/consumer/main.cc" -o "$consumer" $(pkg-config --libs zeb); then
    board="$(mktemp -d /tmp/zebdeb.XXXXXX)"
    "$consumer" "$board/board" || failed=1
    rm -rf "$board"
  else
    failed=1
  fi

  # shellcheck disable=SC2086
  deb_remove_leaving_nothing zeb $files /usr/share/doc/zeb "/usr/lib/$multiarch/cmake/zeb" || failed=1
  ((failed == 0)) && echo "deb_stage: installed, used and removed cleanly"
  return "$failed"
}

# windows_zip_stage: the Windows zip of the Windows build (build-win/, so
# windows_stage first), `cpack -G ZIP`: it must hold exactly the two
# programs, README.txt and the text manuals (CR LF lines), and the programs
# unpacked from it must run under Wine (tests/packaging/check_programs.sh).
windows_zip_stage() {
  ensure_packages "${WINDOWS_PACKAGES[@]}"
  export WINEPREFIX="${ZEB_WINEPREFIX:-$REPO_ROOT/build-win/wineprefix}"
  export WINEDEBUG=-all
  local version zip top unpacked
  version="$(project_version build-win)"
  top="zeb-${version}-win64"
  zip="$REPO_ROOT/build-win/$top.zip"
  log "package build-win (ZIP)"
  rm -f "$zip"
  (cd "$REPO_ROOT/build-win" && cpack -G ZIP)
  unpacked="$REPO_ROOT/build-win/zip-check"
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  (cd "$unpacked" && cmake -E tar xf "$zip")
  local listing expected
  listing="$(cd "$unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
  printf '%s\n' "$listing"
  expected="$(printf '%s\n' "$top/README.txt" "$top/bin/rankit.exe" "$top/bin/zeb.exe" \
    "$top/doc/rankit.txt" "$top/doc/zeb.txt" | LC_ALL=C sort)"
  if [[ "$listing" != "$expected" ]]; then
    echo "windows_zip_stage: the zip holds other files than:" >&2
    printf '%s\n' "$expected" >&2
    return 1
  fi
  local text file
  for text in README.txt doc/rankit.txt doc/zeb.txt; do
    file="$unpacked/$top/$text"
    if [[ ! -s "$file" || "$(grep -c $'\r$' "$file")" != "$(wc -l <"$file")" ]]; then
      echo "windows_zip_stage: $text is empty or has lines without CR LF" >&2
      return 1
    fi
  done
  grep -q "zeb $version" "$unpacked/$top/doc/rankit.txt" ||
    { echo "windows_zip_stage: doc/rankit.txt does not name zeb $version" >&2; return 1; }
  log "the zip's programs under Wine"
  start_wine
  local rc=0
  bash "$REPO_ROOT/tests/packaging/check_programs.sh" "$unpacked/$top/bin/zeb.exe" \
    "$unpacked/$top/bin/rankit.exe" "$version" wine || rc=$?
  wineserver -k || true
  return "$rc"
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

# print_ratio_table FILE: the lines that the benches appended to FILE
# (bench/paired_rounds.h: bench, pair, library side and its median in us,
# floor side and its median, ratio, rounds, goal, verdict) as one table.
print_ratio_table() {
  awk -F'\t' '
    function shown(us) {
      if (us >= 100000) return sprintf("%.0f ms", us / 1000)
      if (us >= 1000) return sprintf("%.2f ms", us / 1000)
      return sprintf("%.3f us", us)
    }
    BEGIN {
      printf "%-18s %-40s %-26s %-26s %8s  %s\n", "bench", "pair", "library (median)", "floor (median)", "ratio", "goal"
    }
    NF >= 10 {
      goal = $9 == "" ? "" : $9 " " $10
      printf "%-18s %-40s %-26s %-26s %8.3f  %s\n", $1, $2, $3 " " shown($4), $5 " " shown($6), $7, goal
    }
    NF == 2 { printf "%-18s %s\n", $1, $2 }
  ' "$1"
}

# bench_stage: every bench of the Release build (build/, so release_stage
# first) in short runs (--quick, BENCH_ROUNDS rounds), then ONE table of
# every library / floor pair of all of them: both sides' medians, the ratio,
# the goal and whether it was reached. The goals are measured, never
# enforced: a missed goal, and a bench that fails, are shown in the table
# and do not fail the stage. Each bench's own output is kept in
# build/bench-logs/. About 2 minutes on 2 cores.
bench_stage() {
  local dir="$REPO_ROOT/build/bench" logs="$REPO_ROOT/build/bench-logs" table bench name started
  if ! compgen -G "$dir/*_bench" >/dev/null; then
    log "bench: no benches in $dir (configure with -DZEB_BUILD_BENCH=ON): skipped"
    return 0
  fi
  rm -rf "$logs"
  mkdir -p "$logs"
  table="$logs/ratios.tsv"
  : >"$table"
  for bench in "$dir"/*_bench; do
    name="$(basename "$bench")"
    log "bench $name ($BENCH_ROUNDS short rounds; output in build/bench-logs/$name.log)"
    started=$SECONDS
    local rc=0
    "$bench" --quick --rounds="$BENCH_ROUNDS" --ratio_table="$table" >"$logs/$name.log" 2>&1 || rc=$?
    if ((rc != 0)); then
      printf '%s\t%s\n' "$name" "did not finish (exit code $rc): see build/bench-logs/$name.log" >>"$table"
    fi
    echo "    $((SECONDS - started)) s"
  done
  log "every benchmark ratio: library / floor in the same run, medians of $BENCH_ROUNDS rounds (goals not enforced)"
  print_ratio_table "$table"
}

main() {
  cd "$REPO_ROOT"
  ensure_packages "${BUILD_PACKAGES[@]}"
  release_stage
  browser_stage
  shared_stage
  deb_stage
  windows_stage
  windows_zip_stage
  dos_stage
  python_stage
  gluster_stage
  sanitizer_stage
  fuzz_stage
  soak_stage
  bench_stage
  log "all stages passed"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  main "$@"
fi
