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
pages=
pages_pid=
cleanup() {
  if [ -n "$pages_pid" ]; then kill "$pages_pid" 2>/dev/null || true; wait "$pages_pid" 2>/dev/null || true; fi
  if [ -n "$pages" ]; then rm -rf "$pages"; fi
  if ip netns list | grep -qw "$ns"; then ip netns exec "$ns" "$here/wine-run.sh" --stop || true; fi
  ip netns del "$ns" 2>/dev/null || true
}
cleanup
pages=$(mktemp -d)
ip netns add "$ns"
trap cleanup EXIT
ip -n "$ns" link set lo up
# The HTTPS pages the fetch tests read: the Windows build's httplib has no TLS server.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=device \
  -keyout "$pages/key.pem" -out "$pages/cert.pem" >/dev/null 2>&1
ip netns exec "$ns" python3 "$here/../app/tests/tls_page_server.py" "$pages/cert.pem" "$pages/key.pem" "$pages/port" &
pages_pid=$!
for _ in $(seq 100); do
  [ -s "$pages/port" ] && break
  kill -0 "$pages_pid" 2>/dev/null || { echo "windows-unit-tests: the TLS page server did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$pages/port" ] || { echo "windows-unit-tests: the TLS page server did not start" >&2; exit 1; }
TDL_TLS_PAGE_PORT=$(cat "$pages/port") ip netns exec "$ns" ctest --test-dir "$build" --output-on-failure "$@"
