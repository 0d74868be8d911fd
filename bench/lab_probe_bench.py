#!/usr/bin/env python3
"""The application's TCP range probe in a namespace lab, driven through
`tesk-device-locator --serve` in the lab's workstation:

  - a /24 (200 live devices with closed ports, the rest absent) at ports 80,443,
    timeout 250 ms, concurrency 256, 10,000 requests per second, against nmap's
    connect scan of the same range in the same run and against the probe's own
    floor (ports x timeout for the slowest address);
  - the same /24 at concurrency 16 and 16 requests per second against the
    planned duration the probe announces.

  python3 bench/lab_probe_bench.py --app build/app/tesk-device-locator [--runs 5]

The time of a probe runs from the StartUnifiedScan call to its progress event
with tcpProbeComplete. Exits 0 when every target passes, 1 otherwise, 2 when it
cannot run here.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab"))
import lab as labmod  # noqa: E402
import test_app_lab  # noqa: E402
from lab_sweep_bench import nmap_sweep  # noqa: E402  (same directory)

PREFIX = "tdlp"
RANGE = "198.18.1.0/24"
FAST = {"ports": [80, 443], "timeoutMs": 250, "concurrency": 256, "requestsPerSecond": 10000}
PACED = {"ports": [80, 443], "timeoutMs": 250, "concurrency": 16, "requestsPerSecond": 16}
TARGET_VS_NMAP, TARGET_VS_FLOOR, TARGET_VS_PLAN = 0.6, 1.3, 1.1


def probe(app, profile):
    """(seconds until tcpProbeComplete, planned ms) of one range probe."""
    settings = dict(test_app_lab.SETTINGS, rangeProbePasses=1, **profile)
    t0 = time.monotonic()
    scan_id = app.call("StartUnifiedScan", {"interfaceNames": ["lab0"], "targetRange": RANGE, "settings": settings})
    planned = None
    while True:
        event, _ = app.wait_for(lambda e: e.get("scanId") == scan_id and e.get("type") == "progress", timeout=120)
        planned = planned or event["progress"].get("plannedDurationMs")
        if event["progress"].get("tcpProbeComplete"):
            wall = time.monotonic() - t0
            break
    app.call("StopStreamingScan")
    app.drain(0.5)
    return wall, planned


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    try:
        labmod.require_lab()
    except Exception as e:  # noqa: BLE001
        print(f"skipped: {e}")
        return 2
    lab = labmod.up(PREFIX, devices=200)
    tmp = tempfile.mkdtemp(prefix="tdl-probe-bench-")
    app = None
    try:
        app = test_app_lab.AppServer(lab, labmod.Helper(os.path.abspath(args.app), wrapper=""), tmp)
        fast, nmap = [], []
        for _ in range(args.runs):
            lab.flush()
            fast.append(probe(app, FAST)[0])
            lab.flush()
            nmap.append(nmap_sweep(lab))
        paced, planned = probe(app, PACED)
    finally:
        if app:
            app.close()
        labmod.down(PREFIX)
        shutil.rmtree(tmp, ignore_errors=True)

    floor = len(FAST["ports"]) * FAST["timeoutMs"] / 1000
    med, nmed = statistics.median(fast), statistics.median(nmap)
    rows = [
        (f"range probe /24 (256, 10,000/s), median of {args.runs}", f"{med * 1000:.0f} ms", " ".join(f"{w * 1000:.0f}" for w in fast)),
        (f"nmap -sT /24, median of {args.runs}", f"{nmed * 1000:.0f} ms", " ".join(f"{w * 1000:.0f}" for w in nmap)),
        ("probe / nmap", f"{med / nmed:.2f}", f"{'PASS' if med / nmed <= TARGET_VS_NMAP else 'FAIL'} (<= {TARGET_VS_NMAP})"),
        ("probe / floor (2 x 250 ms)", f"{med / floor:.2f}", f"{'PASS' if med / floor <= TARGET_VS_FLOOR else 'FAIL'} (<= {TARGET_VS_FLOOR})"),
        ("paced probe /24 (16, 16/s)", f"{paced * 1000:.0f} ms", f"planned {planned} ms"),
        ("paced / planned", f"{paced * 1000 / planned:.2f}", f"{'PASS' if paced * 1000 <= planned * TARGET_VS_PLAN else 'FAIL'} (<= {TARGET_VS_PLAN})"),
    ]
    for name, value, note in rows:
        print(f"{name:<50} {value:>10}   {note}")
    return 0 if all("FAIL" not in r[2] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
