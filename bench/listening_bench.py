#!/usr/bin/env python3
"""What a find costs while it only listens: `tesk-device-locator --serve` runs a
find in a namespace lab of 60 devices (four of them announcing web services with
avahi), and once the first pass is over this measures, for a minute of listening
passes, the processor time of the application and of every helper it ran.

  python3 bench/listening_bench.py --app build/app/tesk-device-locator [--seconds 60]

Prints CPU seconds per minute of listening, split into the application's own
time and its helpers' (the helpers are the application's children: their time
is counted when they are reaped), the helper runs per minute, the processor time
per helper run and the share of one core. Target: at most 1 % of one core, app
and helpers together. Exits 0 when it holds, 1 when not, 2 when it cannot run
here.
"""

import argparse
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab"))
import lab as labmod  # noqa: E402
import mdns_peers as peers  # noqa: E402
import test_app_lab  # noqa: E402
from mdns_peers import Service  # noqa: E402

PREFIX = "tdlq"
DEVICES = 60
TARGET_SHARE = 0.01
ANNOUNCERS = {
    "198.18.1.10": ("lobby", [Service("Tesk 4711 Lobby", port=80, txt=("model=4711",))]),
    "198.18.1.11": ("hall", [Service("Tesk 4712 Hall", port=80, txt=("model=4712",))]),
    "198.18.1.12": ("office-printer", [Service("Office Printer", port=80)]),
    "198.18.1.13": ("nas", [Service("Storage", port=443, txt=("path=/",))]),
}
# The page's own defaults: what a user's find listens with.
SETTINGS = {}
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, reaped children's) processor seconds of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / TICKS, (cutime + cstime) / TICKS


class ChildCounter(threading.Thread):
    """Counts the distinct child processes (helper runs) of a process by polling."""

    def __init__(self, app):
        super().__init__(daemon=True)
        self.app, self.seen, self.stop = app, set(), threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.seen.update(self.app.helpers())
            time.sleep(0.02)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--seconds", type=float, default=60.0)
    args = ap.parse_args()
    try:
        labmod.require_lab()
    except Exception as e:  # noqa: BLE001
        print(f"skipped: {e}")
        return 2
    missing = peers.missing_tools("avahi-daemon")
    if missing:
        print(f"skipped: not installed: {', '.join(missing)}")
        return 2
    lab = labmod.up(PREFIX, devices=DEVICES, singles=len(ANNOUNCERS))
    tmp = tempfile.mkdtemp(prefix="tdl-listen-bench-")
    daemons, app = [], None
    try:
        daemons = [peers.start_avahi(lab, ip, host, services) for ip, (host, services) in ANNOUNCERS.items()]
        peers.wait_avahi(daemons)
        app = test_app_lab.AppServer(lab, labmod.Helper(os.path.abspath(args.app), wrapper=""), tmp)
        scan_id = app.call("StartUnifiedScan", {"interfaceNames": [], "targetRange": "", "settings": SETTINGS})
        # The second "interfaces" event opens the first listening pass.
        passes = 0
        while passes < 2:
            event, _ = app.wait_for(lambda e: e.get("scanId") == scan_id and e.get("type") in ("interfaces", "error"), timeout=180)
            if event["type"] == "error":
                raise RuntimeError(event.get("error"))
            passes += 1
        counter = ChildCounter(app)
        own0, kids0 = cpu_seconds(app.proc.pid)
        counter.start()
        t0 = time.monotonic()
        events = app.drain(args.seconds)
        wall = time.monotonic() - t0
        own1, kids1 = cpu_seconds(app.proc.pid)
        counter.stop.set()
        counter.join()
        mine = [e for e in events if e.get("scanId") == scan_id]
        if any(e["type"] == "error" for e in mine):
            raise RuntimeError(f"the find failed: {[e for e in mine if e['type'] == 'error']}")
        lists = [e for e in mine if e["type"] == "devices"]
        found = len(lists[-1]["devices"]) if lists else 0
    finally:
        if app:
            app.close()
        peers.stop_all(daemons)
        labmod.down(PREFIX)
        peers.cleanup(PREFIX)
        shutil.rmtree(tmp, ignore_errors=True)

    per_minute = 60.0 / wall
    own, kids = (own1 - own0) * per_minute, (kids1 - kids0) * per_minute
    runs = len(counter.seen) * per_minute
    share = (own + kids) / 60.0
    listening_passes = sum(1 for e in mine if e["type"] == "interfaces") * per_minute
    rows = [
        ("listening, measured", f"{wall:.0f} s", f"{found} devices listed"),
        ("listening passes per minute", f"{listening_passes:.1f}", ""),
        ("helper runs per minute", f"{runs:.0f}", ""),
        ("application CPU per minute", f"{own:.2f} s", ""),
        ("helpers' CPU per minute", f"{kids:.2f} s", f"{kids * 1000 / runs:.1f} ms per run" if runs else ""),
        ("app and helpers, share of one core", f"{share * 100:.2f} %", f"{'PASS' if share <= TARGET_SHARE else 'FAIL'} (<= {TARGET_SHARE * 100:.0f} %)"),
    ]
    for name, value, note in rows:
        print(f"{name:<50} {value:>10}   {note}")
    return 0 if share <= TARGET_SHARE else 1


if __name__ == "__main__":
    sys.exit(main())
