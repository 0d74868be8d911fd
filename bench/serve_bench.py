#!/usr/bin/env python3
"""How soon `tesk-device-locator --serve` answers a call while other local clients hold
its connections: 200 open event streams and a few connections that send a header line
every few seconds without a token.

  python3 bench/serve_bench.py --app build/app/tesk-device-locator [--streams 200] [--slow 6]

Everything stays on loopback (nothing leaves the machine; no scan is started: the call
is GetAppInfo). The application runs with a fresh HOME so no user state is touched.

Figures: the time for a call to be answered with nothing else open; the time for a call
to be answered while the streams are open (target under 1 s; a call not answered within
--timeout counts as failed); how many of the streams the server opened; and whether an
event reaches the open streams (the page's own "ui:open-settings" is not sent from
here, so this is the ": connected" line each stream starts with; streams the server
closed to keep only its newest are counted apart).

Exits 0 when the target passes, 1 otherwise, 2 when it cannot run here.
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time


def start_app(app, home):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([app, "--serve"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    line = proc.stdout.readline().strip()
    m = re.match(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32})", line)
    if not m:
        proc.kill()
        raise RuntimeError(f"unexpected first line: {line!r}")
    return proc, int(m.group(1)), m.group(2)


def timed_call(port, token, timeout):
    """Seconds until POST /api/call/GetAppInfo is answered, or None past the timeout."""
    body = b"[]"
    request = (f"POST /api/call/GetAppInfo HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Locator-Token: {token}\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(max(0.1, timeout - (time.monotonic() - start)))
            s.sendall(request + body)
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                reply += chunk
        return time.monotonic() - start if reply.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


def open_stream(port, token):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET /api/events?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    s.setblocking(False)
    return s


def slow_headers(port, stop):
    """A connection without a token that sends one header line every 3 s, reconnecting when cut."""
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET / HTTP/1.1\r\n")
                while not stop.wait(3):
                    s.sendall(b"X-Slow: 1\r\n")
        except OSError:
            stop.wait(0.2)


def stream_states(streams, seconds):
    """Per stream: 'open' (started and still open at the end), 'closed' (started, then
    closed: the server keeps only its newest streams), 'refused' or 'waiting'."""
    data = [b""] * len(streams)
    eof = [False] * len(streams)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for i, s in enumerate(streams):
            if eof[i]:
                continue
            try:
                chunk = s.recv(65536)
                if chunk:
                    data[i] += chunk
                else:
                    eof[i] = True
            except BlockingIOError:
                pass
            except OSError:
                eof[i] = True
        time.sleep(0.05)
    states = []
    for d, e in zip(data, eof):
        if d.startswith(b"HTTP/1.1 ") and not d.startswith(b"HTTP/1.1 200"):
            states.append("refused")
        elif b": connected" in d:
            states.append("closed" if e else "open")
        else:
            states.append("waiting")
    return states


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--streams", type=int, default=200)
    ap.add_argument("--slow", type=int, default=6)
    ap.add_argument("--timeout", type=float, default=15.0)
    args = ap.parse_args()
    if not os.access(args.app, os.X_OK):
        print(f"serve_bench: {args.app} is not built", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory() as home:
        proc, port, token = start_app(args.app, home)
        stop = threading.Event()
        streams = []
        slow = []
        try:
            timed_call(port, token, args.timeout)  # warm up
            idle = timed_call(port, token, args.timeout)
            for _ in range(args.slow):
                t = threading.Thread(target=slow_headers, args=(port, stop), daemon=True)
                t.start()
                slow.append(t)
            for _ in range(args.streams):
                streams.append(open_stream(port, token))
            time.sleep(1.0)
            busy = [timed_call(port, token, args.timeout) for _ in range(3)]
            # Past the head timeouts, the slow connections have been cut at least once.
            time.sleep(4.0)
            busy.append(timed_call(port, token, args.timeout))
            states = stream_states(streams, 2.0)
        finally:
            stop.set()
            for s in streams:
                s.close()
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()

    def show(t):
        return f"{t * 1000:.1f} ms" if t is not None else f"not answered within {args.timeout:.0f} s"

    worst = None if any(t is None for t in busy) else max(busy)
    print(f"time for a call to be answered, nothing else open: {show(idle)}")
    print(f"time for a call to be answered while {args.streams} event streams are open "
          f"(+{args.slow} slow-header connections), worst of {len(busy)}: {show(worst)}  (target < 1 s)")
    counts = {k: states.count(k) for k in ("open", "refused", "closed", "waiting")}
    print("event streams: " + ", ".join(f"{n} {k}" for k, n in counts.items()))
    ok = worst is not None and worst < 1.0
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
