#!/usr/bin/env bash
# Throughput of one stream between two nodes on loopback, side by side in one run:
# direct QUIC, QUIC through tarsels-relay, and plain TCP (socat) as the physical reference.
# Prints MiB/s and the CPU seconds per GiB of every process involved.
#   BYTES=1073741824 [PIN=0] core/p2p/net/bench/transport_bench.sh
# Every pair runs with its receiving end on CPU 0 and its sending end on CPU 1 (PIN=0 lets the
# scheduler place them): on this kind of virtual machine, where the two ends land otherwise
# swings a run by a factor of two.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${DJT_BUILD_DIR:-$here/build}
bytes=${BYTES:-1073741824}
probe=$build/bin/djt-net-probe
relay_bin=$build/bin/tarsels-relay
for tool in "$probe" "$relay_bin" socat python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (build djt-net-probe and tarsels-relay)" >&2; exit 1; }
done
pin_rx=() pin_tx=()
if [ "${PIN:-1}" != 0 ] && [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  pin_rx=(taskset -c 0) pin_tx=(taskset -c 1)
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_'"$1"'); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# utime+stime of a process in seconds.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{print ($14+$15)/t}' "/proc/$1/stat" 2>/dev/null || echo 0; }
gib=$(python3 -c "print($bytes/2**30)")

relay_port=$(free_port DGRAM)
"$relay_bin" --listen "127.0.0.1:$relay_port" --rate-mib 0 2>"$work/relay.log" &
relay_pid=$!; pids+=("$relay_pid")
sleep 0.3

# $1: label, remaining: extra serve options. Prints one result line.
quic_run() {
  local label=$1; shift
  mkfifo "$work/in-$label"
  "${pin_rx[@]}" "$probe" serve --threads "${THREADS:-1}" --relay "127.0.0.1:$relay_port" "$@" <"$work/in-$label" >"$work/serve-$label.out" 2>"$work/serve-$label.err" &
  local serve_pid=$!; pids+=("$serve_pid")
  exec {keep}>"$work/in-$label"   # keeps the server's stdin open
  for _ in $(seq 100); do grep -q '^ready' "$work/serve-$label.out" 2>/dev/null && break; sleep 0.1; done
  local id; id=$(awk '/^node/{print $2}' "$work/serve-$label.out")
  [ -n "$id" ] || { echo "$label: server did not start: $(cat "$work/serve-$label.err")" >&2; return 1; }
  local s0 r0 s1 r1 line
  s0=$(cpu_of "$serve_pid"); r0=$(cpu_of "$relay_pid")
  line=$("${pin_tx[@]}" "$probe" send --threads "${THREADS:-1}" --to "$id" --relay "127.0.0.1:$relay_port" --bytes "$bytes")
  s1=$(cpu_of "$serve_pid"); r1=$(cpu_of "$relay_pid")
  exec {keep}>&-
  python3 - "$label" "$line" "$s0" "$s1" "$r0" "$r1" "$gib" "$work/tcp.rate" <<'PY'
import os, sys
label, line, s0, s1, r0, r1, gib, tcp_file = sys.argv[1:]
f = dict(kv.split("=") for kv in line.split())
recv = (float(s1) - float(s0)) / float(gib)
rel = (float(r1) - float(r0)) / float(gib)
share = ""
if os.path.exists(tcp_file):
    share = f" ({100 * float(f['mib_per_s']) / float(open(tcp_file).read()):.0f}% of tcp)"
print(f"{label:<15} {float(f['mib_per_s']):>9.1f} MiB/s{share}  path={f['path']:<6} cpu/GiB: sender {float(f['sender_cpu_s_per_gib']):.2f}s receiver {recv:.2f}s relay {rel:.2f}s")
PY
}

tcp_run() {
  local port; port=$(free_port STREAM)
  /usr/bin/time -f "%U %S" -o "$work/sink.time" \
    "${pin_rx[@]}" socat -b 1048576 -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" OPEN:/dev/null 2>/dev/null &
  local sink=$!
  sleep 0.2
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$work/tcp.time" "${pin_tx[@]}" socat -b 1048576 -u "OPEN:/dev/zero,readbytes=$bytes" "TCP:127.0.0.1:$port"
  wait "$sink" 2>/dev/null || true
  t1=$(date +%s.%N)
  python3 - "$t0" "$t1" "$bytes" "$gib" $(cat "$work/tcp.time") $(cat "$work/sink.time") "$work/tcp.rate" <<'PY'
import sys
t0, t1, n, gib, u, s, ru, rs, rate_file = sys.argv[1:]
secs = float(t1) - float(t0)
g = float(gib)
open(rate_file, "w").write(str(int(n)/2**20/secs))
print(f"{'tcp (socat)':<15} {int(n)/2**20/secs:>9.1f} MiB/s  path=tcp    cpu/GiB: sender {(float(u)+float(s))/g:.2f}s receiver {(float(ru)+float(rs))/g:.2f}s")
PY
}

echo "one stream of $bytes bytes over loopback ($(nproc) cores${pin_rx:+, receiver on CPU 0, sender on CPU 1})"
tcp_run
# One worker thread per node, as each socat end has one; then as the desktop program runs it,
# one worker per core.
THREADS=1 quic_run direct
# The second server publishes only an address where nothing listens: the relay carries it.
THREADS=1 quic_run relayed --advertise "127.0.0.1:$(free_port DGRAM)"
THREADS=$(nproc) quic_run "direct, $(nproc) thr"
