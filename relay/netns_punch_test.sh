#!/usr/bin/env bash
# Direct paths between members at home. A provider shares, a downloader dials it by node id and
# downloads BYTES (default 256 MiB) with every byte checked; both reach the relay on an
# "internet" bridge, and each sits either on the bridge with a public address or behind a home
# router (masquerade, stateful forward rule, no port forwarding).
#   netns_punch_test.sh BIN_DIR CASE
#     provider_public         provider public, downloader at home
#     provider_home           provider at home, downloader public
#     provider_home_firewall  provider at home, downloader public behind a stateful firewall
#     both_home               both at home: reports the share only, a direct path may not exist
#     both_home_closed        both at home behind routers that drop unasked input on their outside:
#                             the download must end on a direct path; the share is reported
# Prints the share of the download's bytes the relay carried (an iptables counter in the relay's
# namespace: what the provider's side sent to the relay, headers included), the time to the
# switch and the throughput before and after it, and the provider's router's connection table.
# Skipped (exit 77) where network namespaces cannot be made.
set -euo pipefail
bin=$1
case_name=$2
bytes=${BYTES:-$((256 << 20))}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_topology.sh
. "$here/netns_topology.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  topo_end
  rm -rf "$work"
}
trap cleanup EXIT

rc=0
topo_begin || rc=$?
[ "$rc" = 0 ] || exit "$rc"

relay_ip=198.51.100.1
topo_public relay "$relay_ip"
case $case_name in
  provider_public)
    topo_public provider 198.51.100.10; provider_outside=198.51.100.10
    topo_home downloader 198.51.100.21 2 ;;
  provider_home)
    topo_home provider 198.51.100.11 1; provider_outside=198.51.100.11
    topo_public downloader 198.51.100.20 ;;
  provider_home_firewall)
    topo_home provider 198.51.100.11 1; provider_outside=198.51.100.11
    topo_public downloader 198.51.100.20
    topo_firewall downloader ;;
  both_home)
    topo_home provider 198.51.100.11 1; provider_outside=198.51.100.11
    topo_home downloader 198.51.100.21 2 ;;
  both_home_closed)
    topo_home provider 198.51.100.11 1; provider_outside=198.51.100.11
    topo_home downloader 198.51.100.21 2
    topo_router_closed provider
    topo_router_closed downloader ;;
  *) echo "unknown case $case_name"; exit 2 ;;
esac
nsr=$(topo_ns relay) nsp=$(topo_ns provider) nsd=$(topo_ns downloader)
# Everything the provider's side sends to the relay; the download flows from the provider.
ip netns exec "$nsr" iptables -A INPUT -p udp -s "$provider_outside" --dport 3340

ip netns exec "$nsr" "$bin/tarsels-relay" --listen "$relay_ip:3340" 2>"$work/relay.log" &
pids+=($!)
sleep 0.3
mkfifo "$work/in"
ip netns exec "$nsp" "$bin/djt-net-probe" serve --bind 0.0.0.0 --relay "$relay_ip:3340" \
  <"$work/in" >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
exec 9>"$work/in"
for _ in $(seq 100); do grep -q '^ready' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$work/serve.out" || { echo "provider never reached the relay: $(cat "$work/serve.err")"; exit 1; }
id=$(awk '/^node/{print $2}' "$work/serve.out")

if ! line=$(ip netns exec "$nsd" "$bin/djt-net-probe" fetch --bind 0.0.0.0 --relay "$relay_ip:3340" \
    --to "$id" --bytes "$bytes" 2>"$work/fetch.err"); then
  echo "download failed: $(cat "$work/fetch.err")"
  exit 1
fi
relayed=$(ip netns exec "$nsr" iptables -nvxL INPUT | awk '$0 ~ /udp dpt:3340/ {print $2; exit}')
share=$(awk -v r="$relayed" -v b="$bytes" 'BEGIN {printf "%.1f", 100 * r / b}')
echo "case=$case_name $line"
echo "case=$case_name relay_bytes=$relayed share_through_relay=${share}%"
if [ "$case_name" != provider_public ]; then
  echo "provider's router, flows of the provider (outside port of each in the reply part):"
  ip netns exec "$(topo_ns provider-gw)" conntrack -L -p udp 2>/dev/null | grep 'src=192.168.1.2' || true
fi

case $case_name in
  both_home) echo "ok: the download completed; share through the relay reported above" ;;
  # Both at home the share is reported, not required: how much goes through the relay before
  # the switch depends on how busy the machine is. The punch itself must work.
  both_home_closed)
    if [[ $line == *path=direct* ]]; then
      echo "ok: the download ended on a direct path; share through the relay reported above"
    else
      echo "expected the download to end on a direct path"
      exit 1
    fi ;;
  *)
    if awk -v s="$share" 'BEGIN {exit !(s <= 30)}'; then
      echo "ok: at least 70% of the bytes went direct"
    else
      echo "expected at least 70% of the bytes to go direct"
      exit 1
    fi ;;
esac
