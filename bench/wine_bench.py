#!/usr/bin/env python3
"""The Windows helper under wine beside the Linux helper, in the same labs and the
same runs (alternating): the streaming sweep of the sparse /24 and the default
mDNS browse. Recall must be 100% for both; the time ratios are printed with no
target, since wine's timing is not Windows'.

  python3 bench/wine_bench.py --scanner build/scanner/scanner \
      --scanner-exe build-windows/scanner/scanner.exe [--runs 3]

Every packet stays in the lab; the .exe runs through scripts/wine-run.sh, with a
wineserver of the lab's workstation namespace.
Exits 0 when recall is complete for both, 1 otherwise, 2 when it cannot run here.
"""

import argparse
import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "lab"))
sys.path.insert(0, here)
import lab as labmod  # noqa: E402
import lab_sweep_bench as sweep  # noqa: E402
import mdns_browse_bench as browse  # noqa: E402
import mdns_peers as peers  # noqa: E402

SWEEP_PREFIX = "tdlwb"
BROWSE_PREFIX = "tdlwm"


def ms(x):
    return "n/a" if x is None else f"{x * 1000:.0f} ms"


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def sweeps(helpers, runs):
    """{name: [(wall, first, correct)]} of the streaming sweep of the sparse /24."""
    lab = labmod.up(SWEEP_PREFIX, sweep.SPARSE_DEVICES, 0)
    out = {name: [] for name in helpers}
    try:
        want = {d["ip"]: d["mac"].upper() for d in lab.devices_on("lab0")}
        for h in helpers.values():
            h.start(lab)
        for _ in range(runs):
            for name, h in helpers.items():
                wall, first, correct, wrong = sweep.stream_sweep(lab, h, want)
                if wrong:
                    print(f"bench: {name}: wrong MAC or stray device at {wrong[:5]}", file=sys.stderr)
                out[name].append((wall, first, correct - len(wrong)))
    finally:
        lab.down()
    return out


def browses(helpers, runs):
    """{name: [(instances found, time to the last, wall)]} of the default browse."""
    plan = browse.responder_plan()
    want = {s.name for _, svcs in plan.values() for s in svcs}
    started = []
    lab = labmod.up(BROWSE_PREFIX, devices=browse.RESPONDERS, devices_b=0, singles=browse.RESPONDERS)
    out = {name: [] for name in helpers}
    try:
        daemons = [peers.start_avahi(lab, ip, host, svcs) for ip, (host, svcs) in plan.items()]
        started += daemons
        peers.wait_avahi(daemons, timeout=60)
        for h in helpers.values():
            h.start(lab)
        for _ in range(runs):
            for name, h in helpers.items():
                names, last, run = browse.scanner_browse(lab, h, ["--interface", "lab0", "--no-arp"])
                out[name].append((len(names & want), last, run.times[-1]))
                time.sleep(browse.PAUSE_S)
    finally:
        peers.stop_all(started)
        lab.down()
        peers.cleanup(BROWSE_PREFIX)
    return out, len(want)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scanner", required=True)
    ap.add_argument("--scanner-exe", required=True)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    native, exe = os.path.realpath(args.scanner), os.path.realpath(args.scanner_exe)
    if not os.access(native, os.X_OK) or not os.path.isfile(exe):
        print(f"bench: need both helpers: {native}, {exe}", file=sys.stderr)
        return 2
    reason = labmod.capability()
    if reason:
        print(f"bench: skipped: {reason}", file=sys.stderr)
        return 2
    missing = peers.missing_tools("avahi-daemon", "wine")
    if missing:
        print(f"bench: skipped: not installed: {', '.join(missing)}", file=sys.stderr)
        return 2
    helpers = {"linux": labmod.Helper(native, wrapper=""), "wine": labmod.Helper(exe, wrapper="")}

    swept = sweeps(helpers, args.runs)
    browsed, instances = browses(helpers, args.runs)

    rows, ok = [], True
    for name in helpers:
        runs = swept[name]
        correct = [c for _, _, c in runs]
        full = all(c == sweep.SPARSE_DEVICES for c in correct)
        ok &= full
        rows += [
            (f"{name}: sparse /24 stream, median of {args.runs}", ms(med([w for w, _, _ in runs])),
             "runs " + " ".join(ms(w) for w, _, _ in runs)),
            (f"{name}: first device line after", ms(med([f for _, f, _ in runs])), "median"),
            (f"{name}: sweep recall (right MAC)", f"{min(correct)}..{max(correct)} of {sweep.SPARSE_DEVICES}",
             "PASS" if full else "FAIL"),
        ]
    for name in helpers:
        runs = browsed[name]
        found = [n for n, _, _ in runs]
        full = all(n == instances for n in found)
        ok &= full
        rows += [
            (f"{name}: default browse recall", f"{min(found)}..{max(found)} of {instances}", "PASS" if full else "FAIL"),
            (f"{name}: browse time to last instance, median", ms(med([t for _, t, _ in runs])),
             "wall " + ms(med([w for _, _, w in runs]))),
        ]

    def ratio(a, b):
        return f"{a / b:.2f}" if a and b else "n/a"

    rows += [
        ("wine / linux: sweep wall", ratio(med([w for w, _, _ in swept["wine"]]), med([w for w, _, _ in swept["linux"]])),
         "no target"),
        ("wine / linux: browse time to last instance",
         ratio(med([t for _, t, _ in browsed["wine"]]), med([t for _, t, _ in browsed["linux"]])), "no target"),
        ("wine / linux: browse wall", ratio(med([w for _, _, w in browsed["wine"]]), med([w for _, _, w in browsed["linux"]])),
         "no target"),
    ]
    width = max(len(r[0]) for r in rows)
    vwidth = max(len(r[1]) for r in rows)
    for name, value, note in rows:
        print(f"{name:<{width}}  {value:<{vwidth}}  {note}".rstrip())
    print("overall:", "PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
