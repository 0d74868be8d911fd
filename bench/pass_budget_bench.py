#!/usr/bin/env python3
"""How much hostile peers delay the end of a find's first pass: `tesk-device-locator
--serve` runs in a namespace lab's workstation and a find runs until its second pass
starts, once with a quiet lab and once with

  - 50 browse domains that the workstation's search domain advertises and whose
    questions are never answered (dnsmasq forwards them to a server that reads them
    and stays silent), and
  - one device whose identity page never answers in time (identity_server.py
    --delay-ms 60000).

  python3 bench/pass_budget_bench.py --app build/app/tesk-device-locator [--prefix tdlpb] [--runs 2]

  lab0 198.18.1.0/24: .10 dnsmasq for lab.test (the search domain), .11 the silent
                      DNS server, .12 the slow identity page, .13 a maker device
                      whose page answers at once, .14-.17 devices that answer ARP only

The first pass ends kPassPauseMS (750 ms) before the find's second "interfaces" event;
figures are from the StartUnifiedScan call, the best of --runs finds per lab. Target:
the first pass with the hostile peers ends within 5 s of its end without them, and the
maker device is identified in both.

Exits 0 when the target passes, 1 otherwise, 2 when it cannot run here.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "lab"))
import lab as labmod  # noqa: E402
import mdns_peers as peers  # noqa: E402
import test_app_lab  # noqa: E402

DNS_IP, SILENT_IP, SLOW_IP, MAKER_IP = "198.18.1.10", "198.18.1.11", "198.18.1.12", "198.18.1.13"
MAKER_MAC = "02:7b:3d:12:01:0d"
MAKER_PAGE = {"MAC": MAKER_MAC, "prodname": "4711 Stair Sensor", "Hostname": "stair-sensor"}
SLOW_PAGE = {"MAC": "02:7b:3d:12:01:0c", "prodname": "4716 Slow Panel"}
NEVER_DOMAINS = 50
PASS_PAUSE_S = 0.75
TARGET_S = 5.0
# The diagnostics that show the hostile peers were met and cut short.
BUDGET_NOTES = {"browse_domains_left", "wide_area_budget_spent", "identity_budget_spent"}
SETTINGS = {
    "teskIdentityRulesEnabled": False,
    "mdnsDiscoveryWaitSeconds": 1,
    "advancedDnsSd": {"serviceTypes": ["_http._tcp"], "timeoutMs": 800},
}

# Reads DNS questions on port 53 and never answers; refuses the host's namespace.
SILENT_DNS = r"""
import socket, sys
sys.path.insert(0, sys.argv[2])
import mdns_peers
if not mdns_peers.in_expected_netns():
    sys.exit("silent dns: not inside a lab namespace")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    s.recv(4096)
"""


def start_server(lab, ip, argv):
    proc = lab.popen(ip, argv, stdout=subprocess.PIPE, text=True, env=peers.launcher_env(lab._ns_of(ip)))
    if proc.stdout.readline().strip() != "ready":
        proc.kill()
        raise RuntimeError(f"server on {ip} did not start")
    return proc


def identity_server(lab, ip, page, *extra):
    script = os.path.join(REPO, "tests", "lab", "identity_server.py")
    return start_server(lab, ip, [sys.executable, script, "--ip", ip, "--port", "80", "--page", json.dumps(page), *extra])


def first_pass(app, lab):
    """Seconds from StartUnifiedScan to the end of the first pass, and the maker device's product."""
    lab.flush_all()
    started = time.monotonic()
    scan_id = app.call("StartUnifiedScan", {"interfaceNames": ["lab0"], "targetRange": "", "settings": SETTINGS})
    passes, product = [], [None]

    notes = set()

    def second_pass(e):
        if e.get("scanId") != scan_id:
            return False
        if e.get("type") == "serviceDiscoveryDiagnostic":
            d = e.get("diagnostic")
            d = json.loads(d) if isinstance(d, str) else (d or {})
            notes.update(x for x in (d.get("reason"), d.get("outcome")) if x in BUDGET_NOTES)
        if e.get("type") == "devices":
            found = test_app_lab.devices_by_ip(e)
            product[0] = found.get(MAKER_IP, {}).get("product") or product[0]
        if e.get("type") == "interfaces":
            passes.append(time.monotonic())
        return len(passes) == 2

    try:
        app.wait_for(second_pass, timeout=600)
    finally:
        app.call("StopStreamingScan")
        app.drain(1.0)
    return passes[1] - started - PASS_PAUSE_S, product[0], notes


def measure(app, lab, runs):
    best, products, notes = None, set(), set()
    for _ in range(runs):
        took, product, seen = first_pass(app, lab)
        products.add(product)
        notes |= seen
        best = took if best is None else min(best, took)
    return best, products, notes


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--app", default=os.path.join(REPO, "build", "app", "tesk-device-locator"))
    ap.add_argument("--prefix", default=os.environ.get("TDL_LAB_PREFIX", "tdlpb"), help="lab namespace prefix")
    ap.add_argument("--runs", type=int, default=2, help="finds per lab; the best counts")
    args = ap.parse_args()
    reason = labmod.capability()
    if reason:
        print(f"pass_budget_bench: {reason}", file=sys.stderr)
        return 2
    missing = peers.missing_tools("dnsmasq")
    if missing or not os.access(args.app, os.X_OK):
        print(f"pass_budget_bench: missing {missing or args.app}", file=sys.stderr)
        return 2

    app_helper = labmod.Helper(args.app, "")
    prefix = app_helper.lab_prefix(args.prefix)
    lab = labmod.up(prefix, devices=5, devices_b=1, singles=3, macs={MAKER_IP: MAKER_MAC}, nameserver=DNS_IP, search="lab.test", default_route="lab0")
    tmp = tempfile.mkdtemp(prefix="tdl-pass-budget-")
    procs, dns, app = [], [], None
    try:
        procs.append(identity_server(lab, MAKER_IP, MAKER_PAGE))
        procs.append(start_server(lab, SILENT_IP, [sys.executable, "-c", SILENT_DNS, SILENT_IP, os.path.join(REPO, "tests", "lab")]))
        app_helper.start(lab, "--help")
        app = test_app_lab.AppServer(lab, app_helper, tmp)

        dns.append(peers.start_dnsmasq(lab, DNS_IP, "lab.test", [], []))
        quiet, quiet_products, _ = measure(app, lab, args.runs)
        peers.stop_all(dns)
        dns.clear()

        never = [f"ptr-record=b._dns-sd._udp.lab.test,n{i:02d}.never.test" for i in range(NEVER_DOMAINS)]
        dns.append(peers.start_dnsmasq(lab, DNS_IP, "lab.test", [], [], extra=[*never, f"server=/never.test/{SILENT_IP}"]))
        procs.append(identity_server(lab, SLOW_IP, SLOW_PAGE, "--delay-ms", "60000"))
        hostile, hostile_products, notes = measure(app, lab, args.runs)
    finally:
        if app:
            app.close()
        for p in procs:
            p.kill()
            p.wait()
        peers.stop_all(dns)
        labmod.down(prefix)
        peers.cleanup(prefix)
        shutil.rmtree(tmp, ignore_errors=True)

    delay = hostile - quiet
    identified = quiet_products == {"4711"} and hostile_products == {"4711"}
    ok = delay <= TARGET_S and identified and notes == BUDGET_NOTES
    print(f"first pass end, quiet lab: {quiet:.2f} s")
    print(f"first pass end with {NEVER_DOMAINS} never-answering browse domains and one never-answering page: {hostile:.2f} s")
    print(f"delay: {delay:+.2f} s (target <= {TARGET_S:.0f} s) {'PASS' if delay <= TARGET_S else 'FAIL'}")
    print(f"maker device identified in every find: {'yes' if identified else f'no ({quiet_products}, {hostile_products})'}")
    print(f"budget diagnostics of the hostile finds: {', '.join(sorted(notes)) or 'none'} (expected: {', '.join(sorted(BUDGET_NOTES))})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
