#!/usr/bin/env python3
"""Service-discovery benchmark in a namespace lab: the scanner's default mDNS
browse against avahi-browse on the same 100 instances, and the scanner's
unicast DNS-SD browse of a lab domain.

  python3 bench/mdns_browse_bench.py --scanner build/scanner/scanner [--runs 5]

Lab: 50 avahi-daemon responders on lab0, one per device namespace, each with
two _http._tcp instances (one maker name, one plain name; all hosts IPv4),
and dnsmasq serving 24 SRV records under lab.test. The reference browser is
`avahi-browse --resolve --terminate --parsable _http._tcp`, talking over a
private D-Bus system bus to an avahi-daemon in the workstation namespace that
is restarted before every run (cold cache). Its clock starts when
avahi-browse starts, after the daemon has finished starting up; the
scanner's clock starts with its process. Every packet stays in the lab.

Exits 0 when every target passes, 1 otherwise, 2 when it cannot run here.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab"))
import lab as labmod  # noqa: E402
import mdns_peers as peers  # noqa: E402
from mdns_peers import Service  # noqa: E402

PREFIX = "tdlmb"
RESPONDERS = 50
DNS_IP = "198.18.1.60"  # the device after the responders
DNS_DOMAIN = "lab.test"
DNS_SERVICES = 24
RUN_TIMEOUT = 60.0
PAUSE_S = 1.2  # responders multicast a record at most once a second


def responder_plan():
    """{device ip: (host name, [Service, Service])}."""
    plan = {}
    for i in range(RESPONDERS):
        ip = f"198.18.1.{10 + i}"
        mac = f"02-7b-3d-b0-00-{i:02x}"
        plan[ip] = (
            f"bench-{i:02d}",
            [
                Service(f"Tesk B{i % 4 + 1} Bench Unit {i:02d} ({mac})", port=80, txt=(f"unit={i}", "path=/")),
                Service(f"Bench Printer {i:02d}", port=631, txt=("rp=ipp/print",)),
            ],
        )
    return plan


def dns_records():
    hosts = [(f"node-{i:02d}.{DNS_DOMAIN}", f"198.18.1.{100 + i}") for i in range(DNS_SERVICES)]
    srv = [(h, 8000 + i) for i, (h, _) in enumerate(hosts)]
    return srv, hosts


def scanner_browse(lab, scanner, args):
    run = peers.stream_scanner(lab, scanner, args, timeout=RUN_TIMEOUT)
    if run.rc != 0:
        raise RuntimeError(f"scanner exited {run.rc}: {run.stderr.strip()}")
    names, first = set(), {}
    for t, r in zip(run.times, run.records):
        if r.get("type") != "device":
            continue
        for s in r["device"].get("services", []):
            if s.get("ip"):
                names.add(s["name"])
                first.setdefault(s["name"], t)
    return names, (max(first.values()) if first else None), run


def avahi_browse(lab, bus):
    daemon = peers.start_avahi(lab, None, "bench-ws", ifname="lab0", dbus_address=bus)
    try:
        peers.wait_avahi([daemon])
        time.sleep(0.2)  # let the daemon claim its bus name
        lines, rc, err = peers.avahi_browse(lab, bus, timeout=RUN_TIMEOUT)
        if rc != 0:
            raise RuntimeError(f"avahi-browse exited {rc}: {err.strip()}")
    finally:
        daemon.stop()
    resolved = peers.parse_browse(lines)
    last = max((t for t, _, _, _ in resolved.values()), default=None)
    wall = lines[-1][0] if lines else None
    return set(resolved), last, wall


def fmt_ms(x):
    return "n/a" if x is None else f"{x * 1000:.0f} ms"


def verdict(ok):
    return "PASS" if ok else "FAIL"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scanner", required=True)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    scanner = os.path.realpath(args.scanner)
    if not os.access(scanner, os.X_OK):
        print(f"bench: no scanner at {scanner}", file=sys.stderr)
        return 2
    reason = labmod.capability()
    if reason:
        print(f"bench: skipped: {reason}", file=sys.stderr)
        return 2
    missing = peers.missing_tools("avahi-daemon", "avahi-browse", "dbus-daemon", "dnsmasq", "unshare")
    if missing:
        print(f"bench: skipped: not installed: {', '.join(missing)}", file=sys.stderr)
        return 2

    plan = responder_plan()
    want = {s.name for _, svcs in plan.values() for s in svcs}
    srv, hosts = dns_records()
    want_dns = {h for h, _ in srv}
    started = []
    t0 = time.monotonic()
    lab = labmod.up(PREFIX, devices=RESPONDERS + 1, devices_b=0, singles=RESPONDERS + 1, nameserver=DNS_IP, default_route="lab0")
    try:
        t_lab = time.monotonic() - t0
        daemons = [peers.start_avahi(lab, ip, host, svcs) for ip, (host, svcs) in plan.items()]
        started += daemons
        started.append(peers.start_dnsmasq(lab, DNS_IP, DNS_DOMAIN, srv, hosts, ("path=/",)))
        peers.wait_avahi(daemons, timeout=60)
        dbus, bus = peers.start_dbus(lab)
        started.append(dbus)
        t_ready = time.monotonic() - t0

        scan, scan_walls, ref, uni = [], [], [], []
        for _ in range(args.runs):
            names, last, run = scanner_browse(lab, scanner, ["--interface", "lab0", "--no-arp"])
            scan.append((len(names & want), last))
            scan_walls.append(run.times[-1])
            time.sleep(PAUSE_S)
            names, last, wall = avahi_browse(lab, bus)
            ref.append((len(names & want), last, wall))
            time.sleep(PAUSE_S)
            names, last, run = scanner_browse(lab, scanner, ["--interface", "lab0", "--no-arp", "--service-domain", DNS_DOMAIN])
            uni.append((len(names & want_dns), last, run.times[-1]))
    finally:
        t1 = time.monotonic()
        peers.stop_all(started)
        lab.down()
        peers.cleanup(PREFIX)
        t_down = time.monotonic() - t1

    n, n_dns = len(want), len(want_dns)

    def med(xs):
        xs = [x for x in xs if x is not None]
        return statistics.median(xs) if xs else None

    scan_recall = min(c for c, _ in scan) / n
    ref_recall = min(c for c, _, _ in ref) / n
    scan_last, ref_last = med([t for _, t in scan]), med([t for _, t, _ in ref])
    uni_recall = min(c for c, _, _ in uni) / n_dns
    faster = scan_last is not None and ref_last is not None and scan_last <= ref_last
    rows = [
        ("lab up / peers ready / down", f"{t_lab:.2f} s / {t_ready:.2f} s / {t_down:.2f} s", f"{RESPONDERS} avahi responders, {n} instances"),
        (f"scanner recall (worst of {args.runs})", f"{scan_recall:.0%}", f"{verdict(scan_recall == 1)} runs " + " ".join(str(c) for c, _ in scan)),
        ("scanner time to last device, median", fmt_ms(scan_last), "runs " + " ".join(fmt_ms(t) for _, t in scan)),
        ("scanner wall (browses its full 1.5 s)", fmt_ms(med(scan_walls)), ""),
        (f"avahi-browse recall (worst of {args.runs})", f"{ref_recall:.0%}", "runs " + " ".join(str(c) for c, _, _ in ref)),
        ("avahi-browse time to last resolve, median", fmt_ms(ref_last), "runs " + " ".join(fmt_ms(t) for _, t, _ in ref)),
        ("avahi-browse wall (--terminate), median", fmt_ms(med([w for _, _, w in ref])), ""),
        ("scanner vs avahi-browse", f"{scan_last / ref_last:.2f}" if scan_last and ref_last else "n/a", f"{verdict(faster)} (<= 1.00)"),
        (f"unicast {DNS_DOMAIN} recall (worst of {args.runs})", f"{uni_recall:.0%}", f"{verdict(uni_recall == 1)} of {n_dns} SRV records"),
        ("unicast time to last device, median", fmt_ms(med([t for _, t, _ in uni])), "wall " + fmt_ms(med([w for _, _, w in uni]))),
    ]
    width = max(len(r[0]) for r in rows)
    vwidth = max(len(r[1]) for r in rows)
    for name, value, note in rows:
        print(f"{name:<{width}}  {value:<{vwidth}}  {note}".rstrip())
    ok = scan_recall == 1 and faster and uni_recall == 1
    print("overall:", verdict(ok))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
