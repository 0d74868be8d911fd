#!/usr/bin/env python3
"""Sweep benchmark in a namespace lab: the scanner's active /24 sweep against
nmap's connect scan of the same network, and the scanner's peak memory on a /16.

  python3 bench/lab_sweep_bench.py --scanner build/scanner/scanner [--runs 5]

Every probe stays inside the lab's workstation namespace (no link out).
Exits 0 when every target passes, 1 otherwise, 2 when a lab cannot be built.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab"))
import lab as labmod  # noqa: E402

PREFIX = "tdlb"
DEVICES = 200
PORTS = 2  # scanner default 80,443, same as nmap's -p below
TIMEOUT_MS = 250
PAUSE_MS = 150
RUN_TIMEOUT = 60.0
MIB = 1024 * 1024

TARGET_VS_NMAP = 0.6
TARGET_VS_FLOOR = 1.3
TARGET_RSS_MIB = 32


def timed(argv, timeout=RUN_TIMEOUT):
    """Run argv; return (wall seconds, returncode, stdout, stderr, peak RSS bytes).
    The child is reaped with wait4 so its own rusage is kept; `ip netns exec`
    execs the command in place, so that rusage is the command's."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, stdout=out, stderr=err)
        reaped = {}
        waiter = threading.Thread(target=lambda: reaped.update(r=os.wait4(proc.pid, 0)), daemon=True)
        waiter.start()
        waiter.join(timeout)
        wall = time.monotonic() - t0
        if "r" not in reaped:
            proc.kill()
            waiter.join(10)
            proc.returncode = -9
            raise RuntimeError(f"timed out after {timeout}s: {' '.join(argv)}")
        _, status, usage = reaped["r"]
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text_out = out.read().decode(errors="replace")
        text_err = err.read().decode(errors="replace")
    return wall, proc.returncode, text_out, text_err, usage.ru_maxrss * 1024  # Linux: KiB


def check_exec_in_place(lab):
    """`ip netns exec` must replace itself with the command, or the rusage we read
    would not be the scanner's: the command must see our child's pid as its own,
    and a command that touches 64 MiB must show about that much."""
    ns = ["ip", "netns", "exec", lab.ws]
    p = subprocess.Popen([*ns, "/bin/sh", "-c", "echo $$"], stdout=subprocess.PIPE)
    out, _ = p.communicate(timeout=10)
    same_pid = out.strip().decode() == str(p.pid)
    code = "b = bytearray(64 << 20)\nfor i in range(0, len(b), 4096): b[i] = 1"
    _, rc, _, _, rss = timed([*ns, sys.executable, "-c", code])
    rss_ok = rc == 0 and 64 * MIB <= rss <= 96 * MIB
    return same_pid and rss_ok, f"same pid {same_pid}, 64 MiB child shows {rss / MIB:.1f} MiB"


def scanner_sweep(lab, scanner, want):
    lab.flush()
    args = [scanner, "scan", "--interface", "lab0", "--active-probe", "--no-mdns",
            "--concurrency", "128", "--timeout-ms", str(TIMEOUT_MS)]
    wall, rc, out, err, rss = timed(["ip", "netns", "exec", lab.ws, *args])
    if rc != 0:
        raise RuntimeError(f"scanner exited {rc}: {err.strip()}")
    found = {d["ip"]: d["mac"] for d in json.loads(out)["devices"]}
    correct = sum(1 for ip, mac in want.items() if found.get(ip) == mac)
    wrong = sorted(ip for ip in found if found[ip] != want.get(ip))
    return wall, correct, wrong, rss


def nmap_sweep(lab):
    lab.flush()
    argv = ["nmap", "--unprivileged", "-sT", "-Pn", "-n", "-p", "80,443", "198.18.1.0/24"]
    wall, rc, out, err, _ = timed(["ip", "netns", "exec", lab.ws, *argv], timeout=300)
    if rc != 0:
        raise RuntimeError(f"nmap exited {rc}: {err.strip()}")
    return wall


def memory_sweep(lab, scanner):
    lab.flush()
    args = [scanner, "scan", "--interface", "lab0", "--active-probe", "--no-mdns",
            "--prefix-length", "16", "--timeout-ms", "20", "--concurrency", "256"]
    wall, rc, out, err, rss = timed(["ip", "netns", "exec", lab.ws, *args], timeout=180)
    if rc != 0:
        raise RuntimeError(f"scanner /16 sweep exited {rc}: {err.strip()}")
    return wall, rss, len(json.loads(out)["devices"])


def verdict(ok):
    return "PASS" if ok else "FAIL"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scanner", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--skip-nmap", action="store_true", help="scanner figures only")
    args = ap.parse_args()
    scanner = os.path.abspath(args.scanner)
    if not os.access(scanner, os.X_OK):
        print(f"bench: no scanner at {scanner}", file=sys.stderr)
        return 2
    reason = labmod.capability()
    if reason:
        print(f"bench: skipped: {reason}", file=sys.stderr)
        return 2

    t0 = time.monotonic()
    lab = labmod.up(PREFIX, DEVICES, 0)
    t_up = time.monotonic() - t0
    try:
        want = {d["ip"]: d["mac"].upper() for d in lab.devices_on("lab0")}
        exec_ok, exec_note = check_exec_in_place(lab)

        scan_walls, scan_correct, scan_rss, nmap_walls = [], [], [], []
        for _ in range(args.runs):
            wall, correct, wrong, rss = scanner_sweep(lab, scanner, want)
            if wrong:
                print(f"bench: wrong MAC or stray device for {wrong[:5]}", file=sys.stderr)
            scan_walls.append(wall)
            scan_correct.append(correct)
            scan_rss.append(rss)
            if not args.skip_nmap:
                nmap_walls.append(nmap_sweep(lab))
        mem_wall, mem_rss, mem_found = memory_sweep(lab, scanner)
    finally:
        t1 = time.monotonic()
        lab.down()
        t_down = time.monotonic() - t1

    floor = PORTS * TIMEOUT_MS / 1000 + PAUSE_MS / 1000
    scan_med = statistics.median(scan_walls)
    found_ok = all(c == DEVICES for c in scan_correct)
    rows = [
        ("lab up / down", f"{t_up:.2f} s / {t_down:.2f} s", ""),
        ("rusage check", exec_note, verdict(exec_ok)),
        (f"scanner /24 median of {args.runs}", f"{scan_med * 1000:.0f} ms",
         f"runs {' '.join(f'{w * 1000:.0f}' for w in scan_walls)} ms"),
        ("devices found, correct MAC", f"{min(scan_correct)}..{max(scan_correct)} of {DEVICES}", verdict(found_ok)),
        ("sweep floor", f"{floor * 1000:.0f} ms", f"{PORTS} ports x {TIMEOUT_MS} ms + {PAUSE_MS} ms"),
        ("scanner / floor", f"{scan_med / floor:.2f}", f"{verdict(scan_med / floor <= TARGET_VS_FLOOR)} (<= {TARGET_VS_FLOOR})"),
    ]
    results = [found_ok, scan_med / floor <= TARGET_VS_FLOOR, exec_ok]
    if nmap_walls:
        nmap_med = statistics.median(nmap_walls)
        ratio = scan_med / nmap_med
        rows += [
            (f"nmap -sT /24 median of {args.runs}", f"{nmap_med * 1000:.0f} ms",
             f"runs {' '.join(f'{w * 1000:.0f}' for w in nmap_walls)} ms"),
            ("scanner / nmap", f"{ratio:.2f}", f"{verdict(ratio <= TARGET_VS_NMAP)} (<= {TARGET_VS_NMAP})"),
        ]
        results.append(ratio <= TARGET_VS_NMAP)
    rss_mib = mem_rss / MIB if mem_rss else float("nan")
    rows += [
        ("scanner /24 peak RSS", f"{max(r or 0 for r in scan_rss) / MIB:.1f} MiB", ""),
        ("scanner /16 sweep wall", f"{mem_wall:.2f} s", f"{mem_found} devices reported"),
        ("scanner /16 peak RSS", f"{rss_mib:.1f} MiB", f"{verdict(rss_mib < TARGET_RSS_MIB)} (< {TARGET_RSS_MIB} MiB)"),
    ]
    results.append(rss_mib < TARGET_RSS_MIB)
    width = max(len(r[0]) for r in rows)
    vwidth = max(len(r[1]) for r in rows)
    for name, value, note in rows:
        print(f"{name:<{width}}  {value:<{vwidth}}  {note}".rstrip())
    print("overall:", verdict(all(results)))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
