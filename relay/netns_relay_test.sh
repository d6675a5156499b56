#!/usr/bin/env bash
# Two nodes in separate network namespaces that cannot route to each other, both reaching a
# relay in a third: the dial by node id must go through the relay and deliver every byte.
# Skipped (exit 77) where network namespaces cannot be created.
set -euo pipefail
bin=$1
suffix=$$
nsa=djt-a-$suffix nsb=djt-b-$suffix nsr=djt-r-$suffix
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$nsa" "$nsb" "$nsr"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$nsr" 2>"$work/err"; then
  echo "SKIP: cannot create network namespaces here ($(cat "$work/err"))"
  exit 77
fi
ip netns add "$nsa"
ip netns add "$nsb"
ip link add "va$suffix" type veth peer name "ra$suffix"
ip link add "vb$suffix" type veth peer name "rb$suffix"
ip link set "va$suffix" netns "$nsa"
ip link set "ra$suffix" netns "$nsr"
ip link set "vb$suffix" netns "$nsb"
ip link set "rb$suffix" netns "$nsr"
ip -n "$nsa" addr add 10.77.1.2/24 dev "va$suffix"
ip -n "$nsr" addr add 10.77.1.1/24 dev "ra$suffix"
ip -n "$nsb" addr add 10.77.2.2/24 dev "vb$suffix"
ip -n "$nsr" addr add 10.77.2.1/24 dev "rb$suffix"
for ns in "$nsa" "$nsb" "$nsr"; do ip -n "$ns" link set lo up; done
ip -n "$nsa" link set "va$suffix" up
ip -n "$nsb" link set "vb$suffix" up
ip -n "$nsr" link set "ra$suffix" up
ip -n "$nsr" link set "rb$suffix" up
# The relay's namespace does not route between the two links.
ip netns exec "$nsr" sysctl -qw net.ipv4.ip_forward=0

ip netns exec "$nsr" "$bin/tarsels-relay" --listen 0.0.0.0:3340 2>"$work/relay.log" &
pids+=($!)
sleep 0.3
mkfifo "$work/in"
ip netns exec "$nsa" "$bin/djt-net-probe" serve --bind 0.0.0.0 --relay 10.77.1.1:3340 \
  <"$work/in" >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
exec 9>"$work/in"
for _ in $(seq 100); do grep -q '^ready' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
id=$(awk '/^node/{print $2}' "$work/serve.out")
grep -q '^ready' "$work/serve.out" || { echo "listener never reached the relay: $(cat "$work/serve.err")"; exit 1; }

if ip netns exec "$nsb" ping -c1 -W1 10.77.1.2 >/dev/null 2>&1; then
  echo "the two namespaces can reach each other; the test would prove nothing"
  exit 1
fi
line=$(ip netns exec "$nsb" "$bin/djt-net-probe" send --bind 0.0.0.0 --relay 10.77.2.1:3340 \
  --to "$id" --bytes $((16 << 20)))
echo "$line"
case "$line" in
  *path=relay*) echo "ok: delivered through the relay" ;;
  *) echo "expected the relay path"; exit 1 ;;
esac
