#!/usr/bin/env python3
"""Sweep benchmark in a namespace lab: the scanner's active /24 sweep against
nmap's connect scan of the same network, and the scanner's peak memory on a /16;
then, in a sparse lab (60 live devices, the rest of the /24 absent), the
streaming sweep against its floor and against nmap.

  python3 bench/lab_sweep_bench.py --scanner build/scanner/scanner [--runs 5]

Every probe stays inside the lab's workstation namespace (no link out).
Exits 0 when every target passes, 1 otherwise, 2 when it cannot run here.
"""

import argparse
import collections
import json
import math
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
SPARSE_DEVICES = 60
HOSTS = 253  # the usable addresses of the /24 but the workstation's own
PORTS = 2  # the scanner's default 80,443, the same as nmap's -p below
TIMEOUT_MS = 250
CONCURRENCY = 128
PAUSE_MS = 150
RUN_TIMEOUT = 60.0
MIB = 1024 * 1024

TARGET_VS_NMAP = 0.6
TARGET_VS_FLOOR = 1.3
TARGET_RSS_MIB = 32
TARGET_SPARSE_VS_FLOOR = 1.15
TARGET_SPARSE_VS_NMAP = 0.5

Timed = collections.namedtuple("Timed", "wall rc out err maxrss hwm")


def _vm_hwm(pid, exe):
    """VmHWM in bytes of pid while it runs exe, else None."""
    try:
        if os.readlink(f"/proc/{pid}/exe") != exe:
            return None
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return None


def timed(argv, timeout=RUN_TIMEOUT, watch_exe=None):
    """Run argv, reaping it with wait4 to keep its rusage.

    maxrss is wait4's ru_maxrss. `ip netns exec` execs the command in place, so
    it is the command's, but Linux also folds in the memory of the process that
    spawned it (this script) at exec time: it is an upper bound with this
    script's own size as floor. hwm is the command's own peak (VmHWM), sampled
    every few ms while the process runs watch_exe; only growth in its last
    moments can be missed."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, stdout=out, stderr=err)
        reaped = {}
        waiter = threading.Thread(target=lambda: reaped.update(r=os.wait4(proc.pid, 0)), daemon=True)
        waiter.start()
        hwm = None
        deadline = t0 + timeout
        while waiter.is_alive() and time.monotonic() < deadline:
            if watch_exe:
                hwm = _vm_hwm(proc.pid, watch_exe) or hwm
                waiter.join(0.005)
            else:
                waiter.join(deadline - time.monotonic())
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
        return Timed(
            wall,
            proc.returncode,
            out.read().decode(errors="replace"),
            err.read().decode(errors="replace"),
            usage.ru_maxrss * 1024,  # Linux reports KiB
            hwm,
        )


def check_exec_in_place(lab):
    """The rusage is the scanner's only if `ip netns exec` replaces itself with
    it: the command must see our child's pid as its own, and a command touching
    64 MiB must show about that much. Also returns the floor: what a command
    that allocates nothing shows."""
    ns = ["ip", "netns", "exec", lab.ws]
    p = subprocess.Popen([*ns, "/bin/sh", "-c", "echo $$"], stdout=subprocess.PIPE)
    out, _ = p.communicate(timeout=10)
    same_pid = out.strip().decode() == str(p.pid)
    code = "b = bytearray(64 << 20)\nfor i in range(0, len(b), 4096): b[i] = 1"
    big = timed([*ns, sys.executable, "-c", code])
    floor = timed([*ns, "/bin/true"]).maxrss
    ok = same_pid and big.rc == 0 and 64 * MIB <= big.maxrss <= 96 * MIB
    return ok, floor, f"same pid {same_pid}, 64 MiB child -> {big.maxrss / MIB:.1f} MiB"


def sweep_floor(live):
    """Seconds a sweep cannot beat: each absent address holds a probe slot for one
    timed-out connect per port, CONCURRENCY slots at a time, then the pause."""
    rounds = math.ceil((HOSTS - live) / CONCURRENCY)
    return rounds * PORTS * TIMEOUT_MS / 1000 + PAUSE_MS / 1000


def scan_argv(lab, scanner, *extra, command="scan"):
    """scanner: the helper's path, or a lab.Helper (a .exe runs under wine)."""
    helper = labmod.Helper(scanner) if isinstance(scanner, str) else scanner
    return ["ip", "netns", "exec", lab.ws, *helper.command(command, "--interface", "lab0", "--active-probe", "--no-mdns", *extra)]


def recall(want, found):
    """Devices reported with their own MAC, and addresses reported wrongly."""
    correct = sum(1 for ip, mac in want.items() if found.get(ip) == mac)
    return correct, sorted(ip for ip in found if found[ip] != want.get(ip))


def scanner_sweep(lab, scanner, want):
    lab.flush()
    r = timed(scan_argv(lab, scanner, "--concurrency", str(CONCURRENCY), "--timeout-ms", str(TIMEOUT_MS)), watch_exe=scanner)
    if r.rc != 0:
        raise RuntimeError(f"scanner exited {r.rc}: {r.err.strip()}")
    found = {d["ip"]: d["mac"] for d in json.loads(r.out)["devices"]}
    return (r, *recall(want, found))


def stream_sweep(lab, scanner, want):
    """`scanner stream` of the /24: (wall seconds, first device line after seconds,
    devices with their own MAC, wrong addresses)."""
    lab.flush()
    argv = scan_argv(lab, scanner, "--concurrency", str(CONCURRENCY), "--timeout-ms", str(TIMEOUT_MS), command="stream")
    with tempfile.TemporaryFile() as err:
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, text=True)
        watchdog = threading.Timer(RUN_TIMEOUT, proc.kill)
        watchdog.start()
        first, found = None, {}
        try:
            for line in proc.stdout:
                rec = json.loads(line)
                if rec.get("type") == "device":
                    first = first if first is not None else time.monotonic() - t0
                    found[rec["device"]["ip"]] = rec["device"]["mac"]
            rc = proc.wait()
        finally:
            watchdog.cancel()
        wall = time.monotonic() - t0
        if rc != 0:
            err.seek(0)
            raise RuntimeError(f"scanner stream exited {rc}: {err.read().decode(errors='replace').strip()}")
    return (wall, first, *recall(want, found))


def nmap_sweep(lab):
    lab.flush()
    argv = ["nmap", "--unprivileged", "-sT", "-Pn", "-n", "-p", "80,443", "198.18.1.0/24"]
    r = timed(["ip", "netns", "exec", lab.ws, *argv], timeout=300)
    if r.rc != 0:
        raise RuntimeError(f"nmap exited {r.rc}: {r.err.strip()}")
    return r.wall


def memory_sweep(lab, scanner):
    # Only 198.18.1.0/24 of the /16 is on a link; the rest fails at once for
    # want of a route, so this mostly measures the cost of walking 65534 addresses.
    lab.flush()
    argv = scan_argv(lab, scanner, "--prefix-length", "16", "--timeout-ms", "20", "--concurrency", "256")
    r = timed(argv, timeout=180, watch_exe=scanner)
    if r.rc != 0:
        raise RuntimeError(f"scanner /16 sweep exited {r.rc}: {r.err.strip()}")
    return r, len(json.loads(r.out)["devices"])


def verdict(ok):
    return "PASS" if ok else "FAIL"


def mib(n):
    return f"{n / MIB:.1f} MiB" if n else "n/a"


def sparse_sweeps(scanner, runs, skip_nmap):
    """Rows and verdicts of the streaming sweep of a /24 that is mostly absent
    addresses, beside nmap's scan of it in the same lab."""
    lab = labmod.up(PREFIX, SPARSE_DEVICES, 0)
    try:
        want = {d["ip"]: d["mac"].upper() for d in lab.devices_on("lab0")}
        streams, nmap_walls = [], []
        for _ in range(runs):
            wall, first, correct, wrong = stream_sweep(lab, scanner, want)
            if wrong:
                print(f"bench: sparse: wrong MAC or stray device at {wrong[:5]}", file=sys.stderr)
            streams.append((wall, first, correct))
            if not skip_nmap:
                nmap_walls.append(nmap_sweep(lab))
    finally:
        lab.down()

    absent = HOSTS - SPARSE_DEVICES
    floor = sweep_floor(SPARSE_DEVICES)
    walls = [w for w, _, _ in streams]
    correct = [c for _, _, c in streams]
    med = statistics.median(walls)
    firsts = [f for _, f, _ in streams if f is not None]
    found_ok = all(c == SPARSE_DEVICES for c in correct)
    rows = [
        ("sparse lab: live / absent", f"{SPARSE_DEVICES} / {absent}", ""),
        ("sparse sweep floor", f"{floor * 1000:.0f} ms",
         f"ceil({absent} / {CONCURRENCY}) x {PORTS} ports x {TIMEOUT_MS} ms + {PAUSE_MS} ms"),
        (f"scanner stream /24, median of {runs}", f"{med * 1000:.0f} ms", "runs " + " ".join(f"{w * 1000:.0f}" for w in walls)),
        ("first device line after", f"{statistics.median(firsts) * 1000:.0f} ms" if firsts else "n/a", "median"),
        ("recall (right MAC)", f"{min(correct)}..{max(correct)} of {SPARSE_DEVICES}", verdict(found_ok)),
        ("stream / floor", f"{med / floor:.2f}", f"{verdict(med / floor <= TARGET_SPARSE_VS_FLOOR)} (<= {TARGET_SPARSE_VS_FLOOR})"),
    ]
    results = [found_ok, med / floor <= TARGET_SPARSE_VS_FLOOR]
    if nmap_walls:
        nmap_med = statistics.median(nmap_walls)
        ratio = med / nmap_med
        rows += [
            (f"nmap -sT sparse /24, median of {runs}", f"{nmap_med * 1000:.0f} ms", "runs " + " ".join(f"{w * 1000:.0f}" for w in nmap_walls)),
            ("stream / nmap", f"{ratio:.2f}",
             f"{verdict(ratio <= TARGET_SPARSE_VS_NMAP)} (<= {TARGET_SPARSE_VS_NMAP}; the floor alone is {floor / nmap_med:.2f})"),
        ]
        results.append(ratio <= TARGET_SPARSE_VS_NMAP)
    return rows, results


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scanner", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--skip-nmap", action="store_true", help="scanner figures only")
    args = ap.parse_args()
    scanner = os.path.realpath(args.scanner)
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
        exec_ok, rss_floor, exec_note = check_exec_in_place(lab)
        sweeps, nmap_walls = [], []
        for _ in range(args.runs):
            r, correct, wrong = scanner_sweep(lab, scanner, want)
            if wrong:
                print(f"bench: wrong MAC or stray device at {wrong[:5]}", file=sys.stderr)
            sweeps.append((r, correct))
            if not args.skip_nmap:
                nmap_walls.append(nmap_sweep(lab))
        mem, mem_found = memory_sweep(lab, scanner)
    finally:
        t1 = time.monotonic()
        lab.down()
        t_down = time.monotonic() - t1

    sparse_rows, sparse_results = sparse_sweeps(scanner, args.runs, args.skip_nmap)

    floor = sweep_floor(DEVICES)
    walls = [r.wall for r, _ in sweeps]
    correct = [c for _, c in sweeps]
    scan_med = statistics.median(walls)
    found_ok = all(c == DEVICES for c in correct)
    rss_ok = mem.maxrss < TARGET_RSS_MIB * MIB
    rows = [
        ("lab up / down", f"{t_up:.2f} s / {t_down:.2f} s", ""),
        ("rusage via ip netns exec", exec_note, verdict(exec_ok)),
        (f"scanner /24, median of {args.runs}", f"{scan_med * 1000:.0f} ms", "runs " + " ".join(f"{w * 1000:.0f}" for w in walls)),
        ("devices found with right MAC", f"{min(correct)}..{max(correct)} of {DEVICES}", verdict(found_ok)),
        ("sweep floor", f"{floor * 1000:.0f} ms", f"{PORTS} ports x {TIMEOUT_MS} ms + {PAUSE_MS} ms"),
        ("scanner / floor", f"{scan_med / floor:.2f}", f"{verdict(scan_med / floor <= TARGET_VS_FLOOR)} (<= {TARGET_VS_FLOOR})"),
    ]
    results = [exec_ok, found_ok, scan_med / floor <= TARGET_VS_FLOOR, rss_ok]
    if nmap_walls:
        nmap_med = statistics.median(nmap_walls)
        ratio = scan_med / nmap_med
        rows += [
            (f"nmap -sT /24, median of {args.runs}", f"{nmap_med * 1000:.0f} ms", "runs " + " ".join(f"{w * 1000:.0f}" for w in nmap_walls)),
            ("scanner / nmap", f"{ratio:.2f}", f"{verdict(ratio <= TARGET_VS_NMAP)} (<= {TARGET_VS_NMAP})"),
        ]
        results.append(ratio <= TARGET_VS_NMAP)
    rows += [
        ("scanner /24 peak RSS (VmHWM)", mib(max(r.hwm or 0 for r, _ in sweeps)), ""),
        ("scanner /16 sweep wall", f"{mem.wall:.2f} s", f"{mem_found} devices reported"),
        ("scanner /16 peak RSS (VmHWM)", mib(mem.hwm), ""),
        ("scanner /16 ru_maxrss (wait4)", mib(mem.maxrss),
         f"{verdict(rss_ok)} (< {TARGET_RSS_MIB} MiB; floor {mib(rss_floor)} from this script)"),
        *sparse_rows,
    ]
    results += sparse_results
    width = max(len(r[0]) for r in rows)
    vwidth = max(len(r[1]) for r in rows)
    for name, value, note in rows:
        print(f"{name:<{width}}  {value:<{vwidth}}  {note}".rstrip())
    print("overall:", verdict(all(results)))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
