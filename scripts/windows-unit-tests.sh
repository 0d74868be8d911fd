#!/usr/bin/env bash
# Runs the Windows build's unit tests under wine in a namespace of their own that has
# nothing but loopback, so no test can reach the machine's network.
#
#   windows-unit-tests.sh BUILD_DIR [CTEST_ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
ns=${TDL_UNIT_NS:-tdlw-unit}  # another name lets two trees run their tests at once
if [ "$(id -u)" -ne 0 ]; then
  echo "windows-unit-tests: needs root for its network namespace" >&2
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
ip netns exec "$ns" ctest --test-dir "$build" --output-on-failure "$@"
