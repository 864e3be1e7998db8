#!/usr/bin/env bash
# The multi-machine stage: one board on GlusterFS, reached by nodes on two
# client machines.
#
#   bash scripts/gluster_stage.sh [BUILD-DIR]     (default: build/; as root)
#
# Starts a private GlusterFS server (glusterd, without systemd) in a network
# namespace of its own, with /var/run/gluster and /var/log/glusterfs private
# to it, and one volume on a brick directory under BUILD-DIR/gluster/. Each
# client machine is another network namespace, linked to the server's by a
# veth pair whose addresses exist only inside them; in each, the FUSE client
# mounts the volume twice: coherently (direct-io-mode=enable, the volume
# with the db-workload options and client.strict-locks on), and with the
# defaults (cached). The mounts are seen by every process of this machine;
# only the clients' traffic goes over the links. Then, from BUILD-DIR:
#
#   1. tests/multi_machine_test: nodes on both machines at once (rankit,
#      posts, index entries and renames, chat, appends, a locked counter)
#      lose nothing; the same counters on the cached mounts do lose; eight
#      nodes starting together wait for no retry; the mount check; a cut of
#      machine A's link while it holds a record lock;
#   2. tools/zeb-soak with its nodes split over the two machines;
#   3. bench/mount_bench on the two mounts (figures only, no verdict);
#   4. client.strict-locks off, the clients mounted again, and the cut tests
#      that describe that setting.
#
# Everything it started is ended and unmounted on the way out, whatever
# failed (a trap). Without root, /dev/fuse or the GlusterFS programs it says
# so in one line and ends with 0, unless CI is set: then that is a failure.
#
# GLUSTER_SOAK_SECONDS (default 30) bounds the soak, GLUSTER_BENCH_ROUNDS
# (default 9) sets the benchmark's rounds. The whole stage takes about 75 s
# on a 15-core machine.
set -euo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$(cd "${1:-$REPO_ROOT/build}" && pwd)"
SOAK_SECONDS="${GLUSTER_SOAK_SECONDS:-30}"
BENCH_ROUNDS="${GLUSTER_BENCH_ROUNDS:-9}"
W="$BUILD_DIR/gluster"
VOLUME=zebboard

# Names and addresses private to this run: namespaces and links carry the
# process id, and the addresses exist only inside the namespaces.
TAG="$$"
NS_SERVER="zebgl-s-$TAG"
NS_A="zebgl-a-$TAG"
NS_B="zebgl-b-$TAG"
LINK_A="zga$TAG"      # in NS_A; its peer zgsa$TAG is in NS_SERVER
LINK_B="zgb$TAG"
SERVER_IP=10.213.0.1  # on the server's loopback device: the brick's host
A_IP=10.213.1.2
A_GW=10.213.1.1
B_IP=10.213.2.2
B_GW=10.213.2.1

STARTED=$SECONDS
MOUNTS=()

say() { printf '\n==> gluster: %s\n' "$*"; }

skip_or_fail() {
  if [[ -n "${CI:-}" ]]; then
    echo "gluster stage: $* (CI is set: the stage must run)" >&2
    exit 1
  fi
  echo "gluster stage skipped: $*"
  exit 0
}

# --- What the stage needs -------------------------------------------------------

[[ "$(id -u)" == 0 ]] || skip_or_fail "needs root (network namespaces, FUSE mounts)"
for tool in glusterd gluster glusterfs ip nsenter unshare mountpoint; do
  command -v "$tool" >/dev/null 2>&1 || skip_or_fail "$tool is not installed"
done
if [[ ! -c /dev/fuse ]]; then
  modprobe fuse 2>/dev/null || true
  [[ -c /dev/fuse ]] || skip_or_fail "/dev/fuse is missing"
fi
for program in tests/multi_machine_test tools/zeb-soak; do
  [[ -x "$BUILD_DIR/$program" ]] || { echo "gluster stage: $BUILD_DIR/$program is not built" >&2; exit 1; }
done

GLUSTER=(gluster --mode=script --glusterd-sock="$W/run/glusterd.socket" --log-file="$W/logs/cli.log")

# --- Teardown, whatever happens ---------------------------------------------------

kill_pidfile() {
  local file="$1" pid
  [[ -f "$file" ]] || return 0
  pid="$(cat "$file" 2>/dev/null || true)"
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
}

unmount_all() {
  local mount
  for mount in "${MOUNTS[@]}"; do
    if mountpoint -q "$W/$mount" 2>/dev/null; then
      umount "$W/$mount" 2>/dev/null || umount -l "$W/$mount" 2>/dev/null || true
    fi
    kill_pidfile "$W/run/client-$mount.pid"
  done
  MOUNTS=()
}

teardown() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  unmount_all
  if [[ -S "$W/run/glusterd.socket" ]]; then
    timeout 30 "${GLUSTER[@]}" volume stop "$VOLUME" force >/dev/null 2>&1
    timeout 30 "${GLUSTER[@]}" volume delete "$VOLUME" >/dev/null 2>&1
  fi
  kill_pidfile "$W/run/glusterd.pid"
  local file
  for file in "$W"/run/vols/*/*.pid; do kill_pidfile "$file"; done
  # Whatever else runs in the server's namespace was started by this stage.
  if ip netns list 2>/dev/null | grep -q "^$NS_SERVER\b"; then
    local pid
    for pid in $(ip netns pids "$NS_SERVER" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    sleep 1
    for pid in $(ip netns pids "$NS_SERVER" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  fi
  local ns
  for ns in "$NS_A" "$NS_B" "$NS_SERVER"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$W/brick" "$W/state" "$W/run" "$W"/mnt-*
  if ((status != 0)); then
    echo "gluster stage failed; the server's and clients' logs are in $W/logs" >&2
  else
    rm -rf "$W"
  fi
  printf '==> gluster: stage took %d s\n' $((SECONDS - STARTED))
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT TERM
trap 'echo "gluster stage: line $LINENO failed: $BASH_COMMAND" >&2' ERR

# --- The machines -----------------------------------------------------------------

rm -rf "$W"
mkdir -p "$W/state" "$W/logs" "$W/run" "$W/brick"

say "network namespaces $NS_SERVER, $NS_A, $NS_B"
ip netns add "$NS_SERVER"
ip netns add "$NS_A"
ip netns add "$NS_B"
ip link add "$LINK_A" type veth peer name "zgsa$TAG"
ip link add "$LINK_B" type veth peer name "zgsb$TAG"
ip link set "$LINK_A" netns "$NS_A"
ip link set "zgsa$TAG" netns "$NS_SERVER"
ip link set "$LINK_B" netns "$NS_B"
ip link set "zgsb$TAG" netns "$NS_SERVER"
for ns in "$NS_SERVER" "$NS_A" "$NS_B"; do ip -n "$ns" link set lo up; done
ip -n "$NS_SERVER" addr add "$SERVER_IP/32" dev lo
ip -n "$NS_SERVER" addr add "$A_GW/24" dev "zgsa$TAG"
ip -n "$NS_SERVER" addr add "$B_GW/24" dev "zgsb$TAG"
ip -n "$NS_SERVER" link set "zgsa$TAG" up
ip -n "$NS_SERVER" link set "zgsb$TAG" up
ip -n "$NS_A" addr add "$A_IP/24" dev "$LINK_A"
ip -n "$NS_A" link set "$LINK_A" up
ip -n "$NS_A" route add "$SERVER_IP/32" via "$A_GW"
ip -n "$NS_B" addr add "$B_IP/24" dev "$LINK_B"
ip -n "$NS_B" link set "$LINK_B" up
ip -n "$NS_B" route add "$SERVER_IP/32" via "$B_GW"

# Cutting machine A's link takes its route with it; restoring puts both back.
CUT_A="ip -n $NS_A link set $LINK_A down"
RESTORE_A="ip -n $NS_A link set $LINK_A up && ip -n $NS_A route replace $SERVER_IP/32 via $A_GW"

say "glusterd and volume $VOLUME on $SERVER_IP:$W/brick"
cp -a /var/lib/glusterd/. "$W/state/" 2>/dev/null || true
sed -e "s#/var/lib/glusterd#$W/state#" \
    -e "s#^\(\s*option transport-type socket\)#\1\n    option run-directory $W/run\n    option glusterd-sockfile $W/run/glusterd.socket#" \
    /etc/glusterfs/glusterd.vol >"$W/glusterd.vol"
grep -q glusterd-sockfile "$W/glusterd.vol" || { echo "gluster stage: cannot adapt glusterd.vol" >&2; exit 1; }
# glusterd and its brick keep sockets and logs under /var/run/gluster and
# /var/log/glusterfs: in a mount namespace of their own those are ours.
ip netns exec "$NS_SERVER" unshare --mount --propagation private sh -c "
  mount -t tmpfs zebgl /var/run/gluster &&
  mount --bind '$W/logs' /var/log/glusterfs &&
  exec glusterd -f '$W/glusterd.vol' -p '$W/run/glusterd.pid' -l '$W/logs/glusterd.log'"
for _ in $(seq 1 100); do
  "${GLUSTER[@]}" volume list >/dev/null 2>&1 && break
  sleep 0.2
done
"${GLUSTER[@]}" volume create "$VOLUME" "$SERVER_IP:$W/brick" force >/dev/null
# Coherent clients: no write-behind, quick-read or other client caches
# (docs/deployment.md). A client that the server has cut off fails every
# call of its descriptors that held locks instead of going on without them
# (strict locks); the server drops a cut-off client's locks after 3 s, not
# 42, and a client gives up waiting on the server after 2 s.
"${GLUSTER[@]}" volume set "$VOLUME" group db-workload >/dev/null
"${GLUSTER[@]}" volume set "$VOLUME" client.strict-locks on >/dev/null
"${GLUSTER[@]}" volume set "$VOLUME" network.ping-timeout 2 >/dev/null
"${GLUSTER[@]}" volume set "$VOLUME" server.tcp-user-timeout 3 >/dev/null
"${GLUSTER[@]}" volume start "$VOLUME" >/dev/null

# mount_client NAME NAMESPACE [glusterfs options...]
mount_client() {
  local name="$1" ns="$2"
  shift 2
  mkdir -p "$W/$name"
  nsenter --net="/var/run/netns/$ns" glusterfs --volfile-server="$SERVER_IP" --volfile-id="$VOLUME" "$@" \
    -l "$W/logs/client-$name.log" -p "$W/run/client-$name.pid" "$W/$name"
  MOUNTS+=("$name")
  local _
  for _ in $(seq 1 100); do
    mountpoint -q "$W/$name" && stat "$W/$name/." >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "gluster stage: the client $name did not come up" >&2
  return 1
}

mount_coherent_clients() {
  mount_client mnt-a "$NS_A" --direct-io-mode=enable
  mount_client mnt-b "$NS_B" --direct-io-mode=enable
}

say "clients: machine A ($NS_A) and machine B ($NS_B), each coherent and cached"
mount_coherent_clients
mount_client mnt-ca "$NS_A"
mount_client mnt-cb "$NS_B"

# run_checked NAME COMMAND...: runs a gtest program, shows its output, and
# fails when it fails or skips anything.
run_checked() {
  local name="$1" out status=0
  shift
  out="$(timeout 900 "$@" 2>&1)" || status=$?
  printf '%s\n' "$out"
  if ((status != 0)); then
    echo "gluster stage: $name failed" >&2
    return 1
  fi
  if grep -q '^\[  SKIPPED \]' <<<"$out"; then
    echo "gluster stage: $name skipped tests" >&2
    return 1
  fi
}

export ZEB_MOUNT_A="$W/mnt-a" ZEB_MOUNT_B="$W/mnt-b"
export ZEB_CACHED_MOUNT_A="$W/mnt-ca" ZEB_CACHED_MOUNT_B="$W/mnt-cb"
export ZEB_CUT_LINK_A="$CUT_A" ZEB_RESTORE_LINK_A="$RESTORE_A"

say "multi-machine tests (client.strict-locks on)"
ZEB_STRICT_LOCKS=on run_checked multi_machine_test \
  "$BUILD_DIR/tests/multi_machine_test" --gtest_filter='-*WithoutStrictLocks*'

say "soak: 8 nodes for ${SOAK_SECONDS}s, odd ones on machine A, even ones on machine B"
timeout $((SOAK_SECONDS + 300)) "$BUILD_DIR/tools/zeb-soak" --nodes 8 --seconds "$SOAK_SECONDS" \
  --mounts "$W/mnt-a,$W/mnt-b"

if [[ -x "$BUILD_DIR/bench/mount_bench" ]]; then
  say "benchmarks on the mounts"
  ZEB_BENCH_MOUNT_A="$W/mnt-a" ZEB_BENCH_MOUNT_B="$W/mnt-b" timeout 300 \
    "$BUILD_DIR/bench/mount_bench" --rounds="$BENCH_ROUNDS"
fi

say "client.strict-locks off, the coherent clients mounted again"
"${GLUSTER[@]}" volume set "$VOLUME" client.strict-locks off >/dev/null
for mount in mnt-a mnt-b; do
  umount "$W/$mount"
  kill_pidfile "$W/run/client-$mount.pid"
done
MOUNTS=(mnt-ca mnt-cb)
mount_coherent_clients
ZEB_STRICT_LOCKS=off run_checked multi_machine_test \
  "$BUILD_DIR/tests/multi_machine_test" --gtest_filter='*WithoutStrictLocks*'

say "passed"
