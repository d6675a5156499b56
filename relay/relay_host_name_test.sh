#!/usr/bin/env bash
# The relay's address as a host name. tarsels-relay resolves --listen and refuses a name that
# does not resolve; a node resolves the name again when its relay session is lost, so that a
# relay that moved to another address is found. That last part changes what the name resolves
# to with a private hosts file in a mount namespace; it is skipped (exit 77) where none can be
# made, after the first parts have run.
#   relay_host_name_test.sh BIN_DIR
set -euo pipefail
bin=$1
work=${3:-}

if [ "${2:-}" = inside ]; then
  # In a private mount namespace: the name djt-relay.test answers from $work/hosts.
  mount --bind "$work/hosts" /etc/hosts
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
  "$bin/tarsels-relay" --listen 127.0.0.1:0 2>"$work/a.log" &
  pids+=($!)
  pid_a=$!
  for _ in $(seq 50); do grep -q listening "$work/a.log" && break; sleep 0.1; done
  port=$(sed -n 's/.*listening on udp 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/a.log")
  [ -n "$port" ] || { echo "first relay did not start: $(cat "$work/a.log")"; exit 1; }
  "$bin/tarsels-relay" --listen "127.0.0.2:$port" 2>"$work/b.log" &
  pids+=($!)

  mkfifo "$work/in"
  # The relay given the way the program gets it: the environment.
  DJT_P2P_RELAY="djt-relay.test:$port" "$bin/djt-net-probe" serve --keep-alive-ms 300 \
    <"$work/in" >"$work/serve.out" 2>"$work/serve.err" &
  pids+=($!)
  exec 9>"$work/in"
  for _ in $(seq 100); do grep -q '^ready' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready' "$work/serve.out" || { echo "node never reached the relay by name: $(cat "$work/serve.err")"; exit 1; }
  id=$(awk '/^node/{print $2}' "$work/serve.out")

  send_via_b() {
    "$bin/djt-net-probe" send --relay "127.0.0.2:$port" --to "$id" --bytes 100000 --timeout-ms 2000 \
      >"$work/send.out" 2>&1
  }
  if send_via_b; then
    echo "the second relay knew the node before it moved; the test would prove nothing"
    exit 1
  fi

  # The relay moves: the old address goes silent and the name now names the new one (written
  # in place: the bind mount follows the file, not its name).
  kill "$pid_a"
  printf '127.0.0.2 djt-relay.test\n' >"$work/hosts"
  deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    if send_via_b; then
      echo "node found the relay at its new address"
      exit 0
    fi
    sleep 0.5
  done
  echo "node never re-registered at the relay's new address: $(cat "$work/send.out")"
  exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A name is resolved, preferring IPv4 as nodes do.
"$bin/tarsels-relay" --listen localhost:0 2>"$work/relay.log" &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/relay.log" && break; sleep 0.1; done
grep -q 'listening on udp 127\.0\.0\.1:' "$work/relay.log" ||
  { echo "relay did not listen on localhost: $(cat "$work/relay.log")"; exit 1; }

# A name that does not resolve is a clear error and exit code 2; so is a malformed address.
for bad in no-such-relay.invalid:3340 localhost localhost:99999 :3340; do
  rc=0
  "$bin/tarsels-relay" --listen "$bad" 2>"$work/bad.log" || rc=$?
  [ "$rc" -eq 2 ] || { echo "--listen $bad: exit $rc, want 2"; exit 1; }
  grep -q "tarsels-relay: .*$bad" "$work/bad.log" || { echo "--listen $bad: unclear error: $(cat "$work/bad.log")"; exit 1; }
done
grep -q 'cannot resolve listen address' <("$bin/tarsels-relay" --listen no-such-relay.invalid:3340 2>&1 || true) ||
  { echo "unresolvable name not reported as such"; exit 1; }

printf '127.0.0.1 djt-relay.test\n' >"$work/hosts"
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP: no mount namespace here to give the relay's name another address"
  exit 77
fi
unshare --mount --propagation private "$0" "$bin" inside "$work"
