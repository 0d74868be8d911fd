#!/usr/bin/env python3
"""The scanner against a namespace lab: 200 live devices on lab0 (198.18.1.0/24)
and 3 on lab1 (198.18.2.0/24), real kernel ARP and TCP. Every scanner run
happens inside the lab's workstation namespace, which has no link out.

Needs root; skips when network namespaces cannot be made. The scanner binary
comes from $SCANNER (set by CMake), else build/scanner/scanner; a scanner.exe
runs under wine in a lab of its own (prefix tdltw; lab.Helper).
"""

import ipaddress
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab as labmod  # noqa: E402

PREFIX = os.environ.get("TDL_LAB_PREFIX", "tdlt")  # another prefix runs a second copy beside CI's
DEVICES_A = 200
DEVICES_B = 3
RUN_TIMEOUT = 30.0
SWEEP = ["--interface", "lab0", "--active-probe", "--no-mdns"]
NEIGHBOURS = ["--interface", "lab0", "--neighbour-discovery", "--no-mdns", "--no-arp"]
# The helper watches this long after its last neighbour question for late answers.
NEIGHBOUR_SETTLE = 3.5

LAB = None
SCANNER = None


def setUpModule():
    global LAB, SCANNER, PREFIX
    SCANNER = labmod.helper_from_env()
    labmod.require_lab()
    PREFIX = SCANNER.lab_prefix(PREFIX)
    unittest.addModuleCleanup(labmod.down, PREFIX)
    LAB = labmod.up(PREFIX, DEVICES_A, DEVICES_B)
    SCANNER.start(LAB)


def tearDownModule():
    if LAB is not None:
        LAB.down()


# ----------------------------------------------------------------------------
# Running the scanner inside the workstation


class Run:
    def __init__(self, rc, stdout, stderr, records=None, times=None):
        self.rc, self.stdout, self.stderr = rc, stdout, stderr
        self.records = records or []
        self.times = times or []  # seconds after start at which each record arrived

    def devices(self):
        return [r["device"] for r in self.records if r.get("type") == "device"]

    def final_by_key(self):
        out = {}
        for d in self.devices():
            out[f"{d['interfaceName']}|{d['mac']}"] = d
        return out

    def final_by_ip(self):
        return {d["ip"]: d for d in self.final_by_key().values()}


def prepare(seeds=()):
    """Empty the workstation's neighbour table, then plant (ip, mac, ifname) entries."""
    LAB.flush()
    if seeds:
        LAB.seed_neigh(seeds)


def run_scanner(args, timeout=RUN_TIMEOUT):
    p = LAB.ws_run(SCANNER.command(*args), timeout=timeout)
    return Run(p.returncode, p.stdout, p.stderr)


def run_stream(args, timeout=RUN_TIMEOUT):
    """Run `scanner stream`, timestamping each line as it arrives."""
    with tempfile.TemporaryFile() as err:
        t0 = time.monotonic()
        proc = LAB.popen(None, SCANNER.command("stream", *args), stdout=subprocess.PIPE, stderr=err, bufsize=0)
        fd = proc.stdout.fileno()
        buf, raw, records, times = b"", b"", [], []
        deadline = t0 + timeout
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"stream {args} still running after {timeout}s")
                ready, _, _ = select.select([fd], [], [], left)
                if not ready:
                    continue
                chunk = os.read(fd, 65536)
                now = time.monotonic() - t0
                if not chunk:
                    break
                raw += chunk
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if not line.strip():
                        continue
                    try:
                        records.append(json.loads(line))
                    except ValueError:
                        raise AssertionError(f"stream line is not JSON: {line[:200]!r}")
                    times.append(now)
            rc = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        if buf.strip():
            raise AssertionError(f"stream ended with an unterminated line: {buf[:200]!r}")
        err.seek(0)
        return Run(rc, raw.decode(), err.read().decode(errors="replace"), records, times)


def expected_interfaces():
    return [{"name": i["name"], "ip": i["ip"], "cidr": i["cidr"]} for i in LAB.interfaces]


def expected_macs(network, ips=None):
    """{ip: upper-case MAC} of the live devices of network (restricted to ips)."""
    out = {d["ip"]: d["mac"].upper() for d in LAB.devices_on(network)}
    return out if ips is None else {ip: out[ip] for ip in ips if ip in out}


def hosts(cidr):
    net = ipaddress.ip_network(cidr, strict=False)
    if net.prefixlen >= 31:
        return [str(a) for a in net]
    return [str(a) for a in net.hosts()]


# Entries the workstation's table may hold that a lab0 scan must never report:
# network and broadcast addresses, the workstation's own address, a broadcast
# MAC, an incomplete entry, and an in-range address seen on the other interface.
POISON = [
    ("198.18.1.0", "02:54:44:77:00:00", "lab0"),
    ("198.18.1.255", "02:54:44:77:00:ff", "lab0"),
    ("198.18.1.1", "02:54:44:77:00:01", "lab0"),
    ("198.18.1.240", "ff:ff:ff:ff:ff:ff", "lab0"),
    ("198.18.1.241", None, "lab0"),
    ("198.18.1.230", "02:54:44:77:00:e6", "lab1"),
]


def lab1_entries():
    return [(d["ip"], d["mac"], "lab1") for d in LAB.devices_on("lab1")]


class Checks:
    def assertDeviceRecords(self, run, network, cidr, want):
        """run's final records are exactly `want` ({ip: MAC}), as seen on network/cidr."""
        final = run.final_by_ip()
        self.assertEqual(sorted(final), sorted(want), "reported addresses")
        for ip, d in final.items():
            with self.subTest(ip=ip):
                self.assertEqual(d["mac"], want[ip])
                self.assertEqual(d["oui"], want[ip][:8])
                self.assertEqual(d["interfaceName"], network)
                self.assertEqual(d["subnet"], cidr)
                self.assertEqual(d["source"], "local_arp")
                self.assertEqual(d["sources"], ["local_arp"])
                self.assertEqual(d["vendor"], "Unknown")
                self.assertEqual(d["confidence"], "high")
                self.assertEqual(d["status"], "complete")
                self.assertNotIn("services", d)
                if "hostnames" in d:
                    self.assertTrue(d["hostnames"], "hostnames must be omitted when empty")

    def assertStreamFraming(self, run):
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertGreaterEqual(len(run.records), 2, run.stdout)
        first, last = run.records[0], run.records[-1]
        self.assertEqual(first, {"type": "interfaces", "interfaces": expected_interfaces()})
        self.assertEqual([r.get("type") for r in run.records[1:-1]], ["device"] * (len(run.records) - 2))
        n = len(run.final_by_key())
        self.assertEqual(last, {"type": "done", "count": n} if n else {"type": "done"})


class InterfacesTest(unittest.TestCase):
    def test_lists_exactly_the_lab_interfaces(self):
        run = run_scanner(["interfaces"])
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertEqual(json.loads(run.stdout), {"interfaces": expected_interfaces(), "devices": []})
        self.assertIn('\n  "interfaces"', run.stdout, "document should be indented")


class SweepTest(Checks, unittest.TestCase):
    """A full /24 sweep of lab0 with a neighbour table salted with entries that
    must be filtered out, as a stream and as a scan."""

    @classmethod
    def setUpClass(cls):
        seeds = POISON + lab1_entries()
        prepare(seeds)
        cls.stream = run_stream(SWEEP)
        prepare(seeds)
        cls.scan = run_scanner(["scan", *SWEEP])

    def test_stream_framing(self):
        self.assertStreamFraming(self.stream)

    def test_every_device_reported_with_its_own_mac(self):
        self.assertDeviceRecords(self.stream, "lab0", "198.18.1.0/24", expected_macs("lab0"))

    def test_devices_stream_during_probe_and_again_after(self):
        devices = [(t, r["device"]) for t, r in zip(self.stream.times, self.stream.records) if r.get("type") == "device"]
        self.assertTrue(devices)
        done_at = self.stream.times[-1]
        # Absent addresses hold the probe for 2 x 250 ms, then comes the 150 ms
        # pause: every device, found by the probe within milliseconds, must show
        # up while the probe still runs, not only from the ARP phase at the end.
        first_at = {}
        for t, d in devices:
            first_at.setdefault(d["ip"], t)
        late = sorted(ip for ip, t in first_at.items() if t >= done_at - 0.3)
        self.assertEqual(late, [], f"devices first reported only at the end (done at {done_at:.2f} s)")
        seen = {}
        for _, d in devices:
            seen[d["ip"]] = seen.get(d["ip"], 0) + 1
        once = sorted(ip for ip, n in seen.items() if n < 2)
        self.assertEqual(once, [], "devices not emitted again by the ARP phase")

    def test_scan_matches_stream(self):
        self.assertEqual(self.scan.rc, 0, self.scan.stderr)
        doc = json.loads(self.scan.stdout)
        self.assertEqual(doc["interfaces"], expected_interfaces())
        scanned = {f"{d['interfaceName']}|{d['mac']}": d for d in doc["devices"]}
        self.assertEqual(len(scanned), len(doc["devices"]), "scan lists a device twice")
        self.assertEqual(scanned, self.stream.final_by_key())


class AllInterfacesTest(Checks, unittest.TestCase):
    def test_all_sweeps_each_interface_on_its_own_network(self):
        prepare()
        run = run_stream(["--all", "--active-probe", "--no-mdns"])
        self.assertStreamFraming(run)
        by_net = {}
        for d in run.devices():
            by_net.setdefault(d["interfaceName"], {})[d["ip"]] = d
        self.assertEqual(sorted(by_net), ["lab0", "lab1"])
        for itf in LAB.interfaces:
            name = itf["name"]
            only = Run(0, "", "", [{"type": "device", "device": d} for d in by_net[name].values()])
            self.assertDeviceRecords(only, name, itf["cidr"], expected_macs(name))


class AliasTest(Checks, unittest.TestCase):
    """A second workstation address, listed under its label lab0:1, on another range
    behind lab0's bridge: the neighbour table files its neighbours under lab0.

    Address labels are Linux's own: wine leaves a labelled address out of the
    adapter's list. Under wine the address gets no label, so it must be listed as
    a second entry of lab0; the sweep by label is not run there."""

    ARGS = ["--interface", "lab0:1", "--active-probe", "--no-mdns"]

    @classmethod
    def setUpClass(cls):
        cls.alias = LAB.add_alias("lab0" if SCANNER.wine else "lab0:1")
        cls.addClassCleanup(LAB.remove_alias, cls.alias)
        cls.want = {ip: mac.upper() for ip, mac in cls.alias["devices"].items()}

    def test_interfaces_list_the_label(self):
        listed = json.loads(run_scanner(["interfaces"]).stdout)["interfaces"]
        entry = {k: self.alias[k] for k in ("name", "ip", "cidr")}
        self.assertEqual(listed, sorted([*expected_interfaces(), entry], key=lambda i: (i["name"], i["ip"])))

    def test_labelled_address_reports_its_neighbours(self):
        if SCANNER.wine:
            self.skipTest("address labels are Linux's; no Windows adapter lists one")
        # With the ARP phase, and with the sweep's own lookups alone.
        for extra in ([], ["--no-arp"]):
            with self.subTest(args=extra):
                prepare()
                run = run_stream([*self.ARGS, *extra])
                self.assertEqual(run.rc, 0, run.stderr)
                self.assertEqual(run.records[-1], {"type": "done", "count": len(self.want)})
                self.assertDeviceRecords(run, "lab0:1", self.alias["cidr"], self.want)
        prepare()
        scan = run_scanner(["scan", *self.ARGS])
        self.assertEqual(scan.rc, 0, scan.stderr)
        found = Run(0, "", "", [{"type": "device", "device": d} for d in json.loads(scan.stdout)["devices"]])
        self.assertDeviceRecords(found, "lab0:1", self.alias["cidr"], self.want)


class ExcludeTest(Checks, unittest.TestCase):
    def test_excluded_devices_are_never_probed(self):
        excluded = ["198.18.1.20", "198.18.1.150"]
        prepare()
        # Without the ARP phase: it reports whatever the neighbour table holds (exclusion
        # only keeps an address from being probed), and a device's late traffic from
        # earlier tests can put an excluded address back after the flush (seen under wine
        # on a busy machine). So an address is reported only when the sweep probed it.
        run = run_stream([*SWEEP, "--no-arp", "--exclude-ips", " 198.18.1.20, junk ,198.18.1.150 "])
        self.assertStreamFraming(run)
        want = {ip: mac for ip, mac in expected_macs("lab0").items() if ip not in excluded}
        self.assertDeviceRecords(run, "lab0", "198.18.1.0/24", want)


class RangeOverrideTest(Checks, unittest.TestCase):
    # (target ip, prefix length, CIDR the scan must use)
    CASES = [
        ("198.18.1.21", 30, "198.18.1.20/30"),
        ("198.18.1.50", 32, "198.18.1.50/32"),
        ("198.18.1.210", 28, "198.18.1.208/28"),  # .208 is live but the network address
        (None, 28, "198.18.1.0/28"),  # around the workstation's own address; .15 is live but broadcast
        ("198.18.1.243", 29, "198.18.1.240/29"),  # nothing alive
        ("198.18.1.100", 0, "198.18.1.0/24"),  # 0: the interface's own prefix
    ]

    def test_probe_and_report_only_the_override_range(self):
        for target, plen, cidr in self.CASES:
            with self.subTest(target=target, prefix=plen):
                net = ipaddress.ip_network(cidr, strict=False)
                in_range = hosts(cidr)
                # Live devices just outside the usable range, already known to the
                # workstation: they must be filtered out, not just left unprobed.
                edge = [net.network_address - 1, net.network_address, net.broadcast_address, net.broadcast_address + 1]
                macs = {d["ip"]: d["mac"] for d in LAB.devices}
                seeds = [(str(a), macs[str(a)], "lab0") for a in edge if str(a) in macs and str(a) not in in_range]
                prepare(seeds)
                args = [*SWEEP, "--prefix-length", str(plen)]
                if target:
                    args += ["--target-ip", target]
                run = run_stream(args)
                self.assertStreamFraming(run)
                self.assertDeviceRecords(run, "lab0", cidr, expected_macs("lab0", in_range))


class RateLimitTest(unittest.TestCase):
    RANGE = ("198.18.1.100", 29)  # hosts .97-.102, all live
    RPS = 5

    def first_seen(self, run):
        out = {}
        for t, r in zip(run.times, run.records):
            if r.get("type") == "device":
                out.setdefault(r["device"]["ip"], t)
        return sorted(out.values())

    def test_requests_per_second_spaces_probes(self):
        target, plen = self.RANGE
        args = [*SWEEP, "--target-ip", target, "--prefix-length", str(plen), "--requests-per-second"]
        n = len(hosts(f"{target}/{plen}"))

        prepare()
        limited = run_stream([*args, str(self.RPS)])
        self.assertEqual(limited.rc, 0, limited.stderr)
        seen = self.first_seen(limited)
        self.assertEqual(len(seen), n, limited.stdout)
        period = 1.0 / self.RPS
        start = limited.times[0]  # the interfaces line comes right before probing
        self.assertLess(seen[0] - start, 0.5 * period, "first probe should start at once")
        # Device k can show up no earlier than its probe slot k periods after the
        # first. Measured against the first device rather than the previous one,
        # so a device answering late does not make the next gap look short.
        offsets = [round(t - seen[0], 3) for t in seen]
        early = [(k, off) for k, off in enumerate(offsets) if off < (k - 0.25) * period]
        self.assertEqual(early, [], f"devices ahead of {self.RPS}/s pacing: offsets {offsets}")
        self.assertGreaterEqual(seen[-1] - seen[0], (n - 1) * period * 0.95)

        prepare()
        free = run_stream([*args, "0"])
        self.assertEqual(free.rc, 0, free.stderr)
        self.assertEqual(len(self.first_seen(free)), n)
        self.assertLess(free.times[-1] - free.times[0], 0.6 * (n - 1) * period, "0 should mean unlimited")


# Runs inside the workstation: the time of the first ARP request the workstation sends
# for each address on an interface, until its standard input closes.
_ARP_REQUESTS_SCRIPT = r"""
import json, select, socket, sys, time
ifname, own = sys.argv[1], socket.inet_aton(sys.argv[2])
# Every protocol: the kernel hands a tap frames it sends only when it asks for all.
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
s.bind((ifname, 0))
print("ready", flush=True)
first = {}
while True:
    ready, _, _ = select.select([s, sys.stdin], [], [])
    if sys.stdin in ready:
        break
    frame = s.recv(2048)
    now = time.monotonic()
    # Ethernet, then ARP: operation 1 (request), sender address ours.
    if len(frame) >= 42 and frame[12:14] == b"\x08\x06" and frame[20:22] == b"\x00\x01" and frame[28:32] == own:
        first.setdefault(socket.inet_ntoa(frame[38:42]), now)
print(json.dumps(first))
"""


class ArpRequests:
    """The workstation's first ARP request per address on lab0 while the block runs."""

    def __enter__(self):
        itf = next(i for i in LAB.interfaces if i["name"] == "lab0")
        self.proc = LAB.popen(
            None,
            [sys.executable, "-c", _ARP_REQUESTS_SCRIPT, "lab0", itf["ip"]],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError("ARP capture did not start")
        return self

    def __exit__(self, *exc):
        out, _ = self.proc.communicate("", timeout=10)
        self.first = json.loads(out.strip().splitlines()[-1])


class NeighbourDiscoveryTest(Checks, unittest.TestCase):
    """Every address of lab0's range asked once with a datagram, each neighbour reported
    as the workstation's neighbour table gets it. A few high addresses are resolved
    before the run, so the table holds them first."""

    EARLY = ["198.18.1.205", "198.18.1.206", "198.18.1.207", "198.18.1.208", "198.18.1.209"]
    RATE = 400

    @classmethod
    def setUpClass(cls):
        # Every table emptied: a device still holding an entry for the workstation probes
        # it back within seconds, and the workstation's table would refill in its own order.
        LAB.flush_all()
        LAB.connect_all(cls.EARLY)
        cls.stream = run_stream([*NEIGHBOURS, "--neighbour-rate", str(cls.RATE)])
        cls.asked = [ip for ip in hosts("198.18.1.0/24") if ip != "198.18.1.1"]

    def reported(self):
        return [(t, r["device"]) for t, r in zip(self.stream.times, self.stream.records) if r.get("type") == "device"]

    def test_every_live_device_reported_once_with_its_mac(self):
        self.assertStreamFraming(self.stream)
        self.assertDeviceRecords(self.stream, "lab0", "198.18.1.0/24", expected_macs("lab0"))
        ips = [d["ip"] for _, d in self.reported()]
        self.assertEqual(len(ips), len(set(ips)), "a neighbour reported twice")

    def test_reports_follow_the_table_not_address_order(self):
        order = [d["ip"] for _, d in self.reported()]
        # A device's own late traffic may still put it in the table as early; in address
        # order the early ones would come last of all.
        for ip in self.EARLY:
            with self.subTest(ip=ip):
                self.assertIn(ip, order)
                before = [o for o in order[: order.index(ip)] if o not in self.EARLY]
                self.assertLessEqual(len(before), 10, f"{ip} reported after {before}")

    def test_run_ends_in_bounded_time(self):
        took = self.stream.times[-1] - self.stream.times[0]
        bound = len(self.asked) / self.RATE + NEIGHBOUR_SETTLE + 1.5
        self.assertLess(took, bound, f"done {took:.2f} s after the interfaces line")

    def test_a_wider_range_asks_only_the_link(self):
        # 198.18.0.0/22 holds lab1's network too: its devices must not be asked from lab0.
        LAB.flush_all()
        run = run_stream([*NEIGHBOURS, "--prefix-length", "22", "--target-ip", "198.18.1.1", "--neighbour-rate", "1000"])
        self.assertStreamFraming(run)
        self.assertDeviceRecords(run, "lab0", "198.18.0.0/22", expected_macs("lab0"))
        # Only a question makes an entry for an address nobody has: live devices may
        # appear by their own traffic.
        live = {d["ip"] for d in LAB.devices_on("lab1")}
        asked = [e["dst"] for e in LAB.neigh() if e["dev"] == "lab1" and e["dst"] not in live]
        self.assertEqual(asked, [], "lab1's addresses were asked")

    def test_rate_spaces_questions(self):
        rate = 100
        LAB.flush_all()  # no device probes its way back into the table during the run
        with ArpRequests() as requests:
            run = run_stream([*NEIGHBOURS, "--neighbour-rate", str(rate)])
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertDeviceRecords(run, "lab0", "198.18.1.0/24", expected_macs("lab0"))
        took = run.times[-1] - run.times[0]
        self.assertGreaterEqual(took, (len(self.asked) - 1) / rate, f"done {took:.2f} s after the interfaces line")
        # Question k goes out no sooner than k periods after the first; an address the
        # table already held (a device's own traffic) is asked without an ARP request.
        period = 1.0 / rate
        sent = {ip: t for ip, t in requests.first.items() if ip in self.asked}
        self.assertGreater(len(sent), len(self.asked) - 20, f"ARP requests seen: {len(sent)}")
        start = sent[self.asked[0]]
        early = [(ip, round(sent[ip] - start, 3)) for k, ip in enumerate(self.asked) if ip in sent and sent[ip] - start < (k - 0.25) * period]
        self.assertEqual(early, [], f"questions ahead of {rate}/s")
        spread = max(sent.values()) - start
        self.assertGreaterEqual(spread, (len(self.asked) - 1) * period * 0.95)


class BadInputTest(unittest.TestCase):
    def test_unknown_interface_fails_after_listing_interfaces(self):
        prepare()
        run = run_stream(["--interface", "nosuch", "--active-probe", "--no-mdns"])
        self.assertEqual(run.rc, 1)
        self.assertIn("no matching interfaces found", run.stderr)
        self.assertEqual(run.records, [{"type": "interfaces", "interfaces": expected_interfaces()}])
        scan = run_scanner(["scan", "--interface", "nosuch", "--active-probe", "--no-mdns"])
        self.assertEqual(scan.rc, 1)
        self.assertIn("no matching interfaces found", scan.stderr)

    def test_usage_errors_start_no_scan(self):
        cases = [
            ["scan", "--interface", "lab0", "--all", "--no-mdns"],
            ["stream", "--active-probe", "--no-mdns"],
            ["scan", "--interface", "lab0", "--timeout-ms", "soon", "--no-mdns"],
        ]
        for args in cases:
            with self.subTest(args=args):
                # Counted, not read off the neighbour table: devices that still close
                # connections of earlier tests ask for the workstation's address and
                # so appear in its table without anything being sent to them.
                opened = LAB.tcp_active_opens()
                run = run_scanner(args)
                self.assertEqual(run.rc, 2, run.stderr)
                self.assertTrue(run.stderr.strip(), "usage error without a message")
                self.assertNotIn('"device"', run.stdout)
                self.assertEqual(LAB.tcp_active_opens(), opened, "connections attempted")


def _on_sigterm(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        unittest.main()
    finally:
        if LAB is not None:
            labmod.down(PREFIX)
