#!/usr/bin/env bash
# The Windows build's benchmarks under wine: the device-list emission, identity and MAC
# vendor benchmarks, and the helper client's round trip and stop time with scanner.exe.
# They run in a namespace of their own that has nothing but loopback ("interfaces" only
# lists it).
#
#   windows-bench.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
ns=tdlw-bench
if [ "$(id -u)" -ne 0 ]; then
  echo "windows-bench: needs root for its network namespace" >&2
  exit 1
fi
cleanup() {
  if ip netns list | grep -qw "$ns"; then ip netns exec "$ns" "$here/wine-run.sh" --stop || true; fi
  ip netns del "$ns" 2>/dev/null || true
}
cleanup
ip netns add "$ns"
trap cleanup EXIT
ip -n "$ns" link set lo up
run() { ip netns exec "$ns" "$here/wine-run.sh" "$@"; }
run "$build/bench/bench_evidence.exe"
run "$build/bench/bench_scanner_client.exe" "$build/scanner/scanner.exe"
run "$build/bench/bench_identity.exe"
run "$build/bench/bench_vendor.exe"
