#!/usr/bin/env bash
# Long fuzz runs of the discovery record parser, the relay's frame parser and a node's handling
# of frames from its relay, outside the test suite: libFuzzer (clang, with address and
# undefined-behaviour checks), coverage-guided, starting from the targets' own seeds.
#   SECONDS_EACH=600 core/p2p/net/fuzz/fuzz_long.sh [record|relay|node]...
# Without clang's libFuzzer it runs the deterministic driver of the test build instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${DJT_BUILD_DIR:-$here/build}
seconds=${SECONDS_EACH:-300}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(record relay node)
out=$build/fuzz-long
mkdir -p "$out"

driver_of() {
  case $1 in
    record) echo "$build/core/p2p/net/djt_record_fuzz" ;;
    relay) echo "$build/relay/djt_relay_frame_fuzz" ;;
    node) echo "$build/core/p2p/net/djt_node_relay_fuzz" ;;
  esac
}
sources_of() {
  local net=$here/core/p2p/net platform="$here/core/platform/bytes.cpp $here/core/platform/host_port.cpp"
  case $1 in
    record) echo "$net/fuzz/record_fuzz.cpp $net/record.cpp $net/identity.cpp $platform" ;;
    relay) echo "$here/relay/fuzz/frame_fuzz.cpp $here/relay/relay_server.cpp $net/udp_batch.cpp $net/record.cpp $net/identity.cpp $platform" ;;
    node) echo "$net/fuzz/node_relay_fuzz.cpp $net/endpoint.cpp $net/address_validation.cpp $net/dialling.cpp $net/endpoint_handles.cpp $net/path_mtu.cpp $net/relay_session.cpp $net/connection.cpp $net/udp_batch.cpp $net/tls_identity.cpp $net/record.cpp $net/identity.cpp $platform" ;;
  esac
}
libs_of() {
  case $1 in
    node) echo "nettle hogweed gnutls libngtcp2 libngtcp2_crypto_gnutls" ;;
    *) echo "nettle hogweed" ;;
  esac
}

for t in "${targets[@]}"; do
  driver=$(driver_of "$t")
  [ -n "$driver" ] || { echo "unknown target $t (record, relay, node)" >&2; exit 2; }
  [ -x "$driver" ] || { echo "build $(basename "$driver") first (./scripts/build $(basename "$driver"))" >&2; exit 1; }
  corpus=$out/$t-corpus
  mkdir -p "$corpus"
  "$driver" --write-seeds "$corpus"
  if command -v clang++ >/dev/null && clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a | grep -q /; then
    bin=$out/$t-libfuzzer
    echo "== $t: building with libFuzzer"
    # The function-type check is left out: clang 14 cannot emit it for coroutines ("Cannot
    # represent a difference across sections").
    # shellcheck disable=SC2046
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize=function -pthread \
      -DBOOST_ASIO_HAS_CO_AWAIT -DBOOST_ASIO_NO_DEPRECATED -include utility \
      -I "$here/core" -I "$here" -I "$build/generated" $(sources_of "$t") \
      $(pkg-config --cflags --libs $(libs_of "$t")) -o "$bin"
    echo "== $t: libFuzzer for ${seconds}s (findings in $out)"
    (cd "$out" && "$bin" -max_total_time="$seconds" -max_len=65535 -print_final_stats=1 "$corpus")
  else
    echo "== $t: no libFuzzer here; deterministic driver for ${seconds}s"
    "$driver" --seconds "$seconds" --seed "$(date +%s)"
  fi
done
