#!/usr/bin/env python3
"""How soon a find shows the whole picture: `tesk-device-locator --serve` runs in a
namespace lab's workstation, and a find started with the page's own settings of a fresh
install (taken from the page's code under node, not copied here) runs for a minute.

  python3 bench/first_look_bench.py --app build/app/tesk-device-locator [--seconds 60] [--scenario A|B|all]

Scenarios (lab.first_look_lab / lab.first_look_wide_lab):
  A  198.18.1.0/24: 60 live devices, 193 addresses without a host; 12 of the maker's
     devices with identity pages (3 answer after 1.5 s), 3 devices announcing
     themselves by mDNS, the rest answering ARP only. Run twice: the maker's
     identity rules on (the page's default), then off.
  B  198.18.4.0/22 (workstation 198.18.4.1/22): 800 live devices over its four /24s,
     every 20th the maker's, four with slow pages. Rules on.

Each find is a run of its own (the application restarted, the neighbour tables of the
workstation and of every device flushed) and is stopped after --seconds. Figures, from the StartUnifiedScan call:
the first "devices" event; the moment every device the list should show is listed
with its own MAC (every live device; with the rules on the list shows only the
devices the rules keep, the maker's, so those); the moment every maker device shows
its model; how many of those devices still lack their MAC 10 s in; how many devices
the application knew before the rules' filter (the "diagnostic" event's
rawDeviceCount); nmap's connect scan of the same range in the same lab; and what the
workstation sent on its lab interface in the window (ARP requests, TCP SYNs, UDP
datagrams), counted from a packet socket in its namespace, with the most ARP
requests in any one second.

Targets: A every device with its MAC <= 3 s, every model <= 4 s, none without its MAC
at 10 s, at most 417 SYNs and 958 ARP requests a minute, and no second in which more
addresses are newly asked than the neighbour-discovery rate the settings send (at most
100 under Office Safe Mode; the system's own retries of an unanswered address, two a
second apart, are shown beside it); B every device with its MAC <= 12 s, every model <= 14 s. A shorter
--seconds scales the packet targets.

Exits 0 when every target passes, 1 otherwise, 2 when it cannot run here.
"""

import argparse
import json
import os
import queue
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "lab"))
import lab as labmod  # noqa: E402
import mdns_peers as peers  # noqa: E402
import test_app_lab  # noqa: E402
from lab_sweep_bench import timed  # noqa: E402  (same directory)

PREFIX_A, PREFIX_B = "tdlf", "tdlf2"
MISSING_AT_S = 10.0
TARGETS = {
    # arp_peak: no more addresses newly asked in a second than the neighbour-discovery rate
    # the settings send (the system asks an unanswered one twice more on its own).
    "A": {"mac_s": 3.0, "model_s": 4.0, "missing_at_10s": 0, "syn": 417, "arp": 958, "arp_peak": True},
    "B": {"mac_s": 12.0, "model_s": 14.0},
}
OFFICE_SAFE_MAX_ARP_RATE = 100

# The page's own find, run under node with a stand-in backend: a fresh install's
# settings (nothing stored) as the page loads them at start-up, lab0 as the only
# interface, and the arguments the page's bridge passes to StartUnifiedScan; once as
# the page starts and once with the identity rules switched off in its drawer.
PAGE_FIND = r"""
import { pathToFileURL } from "node:url";
const dir = process.argv[1];
const load = (name) => import(pathToFileURL(`${dir}/${name}`).href);
const { CHOICE_FIELDS, loadStoredDeveloperScanSettings } = await load("scan-settings.js");
const { createPageState } = await load("page-state.js");
const { createScannerAPI } = await load("scanner-api.js");
const { createFindFlow } = await load("find-flow.js");
const nothingStored = { getItem: () => null, setItem: () => {}, removeItem: () => {} };

async function pageFind(adjust) {
  const state = createPageState();
  const stored = loadStoredDeveloperScanSettings(nothingStored);
  state.settings = stored.settings;
  state.scanCompletionDisplay = stored.scanCompletionDisplay;
  adjust(state);
  let sent = null;
  const answers = {
    GetInterfaces: () => Promise.resolve({ interfaces: [{ name: "lab0", ip: "198.18.1.1", cidr: "198.18.1.0/24" }], devices: [] }),
    StartUnifiedScan: (options) => { sent = options; return Promise.resolve(1); },
  };
  const backend = new Proxy({}, { get: (_, name) => (...args) => (answers[name] ? answers[name](...args) : Promise.resolve(null)) });
  const api = createScannerAPI({ backend: () => backend, runtime: () => ({ on: () => {} }) });
  const flow = createFindFlow({ state, api });
  await flow.loadInterfaces(0);
  await flow.findDevices();
  for (let i = 0; i < 20 && sent === null; i++) await new Promise((resolve) => setTimeout(resolve, 10));
  if (sent === null) throw new Error("the page's find sent no StartUnifiedScan");
  return sent;
}

const rules = CHOICE_FIELDS.find((field) => field.id === "teskIdentityRulesEnabled");
const on = await pageFind(() => {});
const off = await pageFind((state) => rules.apply(state, false));
console.log(JSON.stringify({ on, off }));
process.exit(0);
"""

# Packet socket constants (linux/if_ether.h, linux/if_packet.h, asm/socket.h).
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SOL_PACKET = 263
PACKET_STATISTICS = 6
SO_RCVBUFFORCE = 33
SO_TIMESTAMPNS = 35


def page_finds(node):
    """{"on": payload, "off": payload}: what the page sends with StartUnifiedScan."""
    p = subprocess.run(
        [node, "--input-type=module", "-e", PAGE_FIND, os.path.join(REPO, "frontend")], capture_output=True, text=True, timeout=60
    )
    if p.returncode != 0:
        raise RuntimeError(f"the page's find did not run under node: {p.stderr.strip()}")
    finds = json.loads(p.stdout)
    for payload in finds.values():
        payload["interfaceNames"], payload["targetRange"] = ["lab0"], ""
    return finds


class TimedQueue(queue.Queue):
    """The application's events, each with the moment it was read off the stream."""

    def put(self, item, block=True, timeout=None):
        super().put((time.monotonic(), item), block, timeout)


class PacketCounter:
    """Frames the workstation sends on its lab interfaces, from packet sockets opened
    inside its namespace; kernel receive times, so the counting thread's own delays
    do not bunch them."""

    def __init__(self, ns, ifnames):
        opener = test_app_lab.NetnsExecutor(ns)
        try:
            self.socks = opener.submit(lambda: [self._open(n) for n in ifnames]).result(timeout=10)
        finally:
            opener.shutdown()
        self.arp, self.syn, self.udp = [], [], []  # wall-clock send times
        self.arp_targets = []  # (send time, address asked) of each ARP request
        self.drops = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    @staticmethod
    def _open(ifname):
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.bind((ifname, ETH_P_ALL))
        s.setblocking(False)
        return s

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            ready, _, _ = select.select(self.socks, [], [], 0.2)
            for s in ready:
                while True:
                    try:
                        data, anc, _, addr = s.recvmsg(128, socket.CMSG_SPACE(16))
                    except BlockingIOError:
                        break
                    if addr[2] != PACKET_OUTGOING:
                        continue
                    when = time.time()
                    for level, kind, raw in anc:
                        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(raw) >= 16:
                            sec, nsec = struct.unpack("qq", raw[:16])
                            when = sec + nsec / 1e9
                    self._classify(data, when)

    def _classify(self, data, when):
        if len(data) < 14:
            return
        ethertype = int.from_bytes(data[12:14], "big")
        if ethertype == 0x0806 and data[20:22] == b"\x00\x01":
            self.arp.append(when)
            if len(data) >= 42:
                self.arp_targets.append((when, bytes(data[38:42])))
        elif ethertype == 0x0800 and len(data) >= 34:
            ihl = (data[14] & 0x0F) * 4
            proto = data[23]
            if proto == 6 and len(data) >= 14 + ihl + 14:
                flags = data[14 + ihl + 13]
                if flags & 0x02 and not flags & 0x10:
                    self.syn.append(when)
            elif proto == 17:
                self.udp.append(when)

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        for s in self.socks:
            self.drops += struct.unpack("II", s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))[1]
            s.close()
        self.socks = []


def window(times, start, seconds):
    return sorted(t - start for t in times if 0 <= t - start < seconds)


def peak_per_second(offsets):
    """The most events in any one second (a sliding window, not clock-aligned)."""
    best, j = 0, 0
    for i, t in enumerate(offsets):
        while t - offsets[j] >= 1.0:
            j += 1
        best = max(best, i - j + 1)
    return best


# The system asks an unanswered address again twice, a second apart: a request for an
# address not asked in this long before is a new question, one the finder made.
RETRY_SPAN_S = 3.5


def questions(arp_targets, start, seconds):
    """Offsets of the ARP requests that asked an address anew (not the system's retries)."""
    last, out = {}, []
    for when, target in sorted(arp_targets):
        if target not in last or when - last[target] > RETRY_SPAN_S:
            if 0 <= when - start < seconds:
                out.append(when - start)
        last[target] = when
    return out


def nmap_sweep(lab, cidr):
    """Wall time and open ports of nmap's connect scan, as lab_sweep_bench runs it."""
    lab.flush_all()
    r = timed(["ip", "netns", "exec", lab.ws, "nmap", "--unprivileged", "-sT", "-Pn", "-n", "-p", "80,443", cidr], timeout=300)
    if r.rc != 0:
        raise RuntimeError(f"nmap exited {r.rc}: {r.err.strip()}")
    return r.wall, len(re.findall(r"^\d+/tcp\s+open\b", r.out, re.M))


def neighbours_with_mac(lab):
    return sum(1 for e in lab.neigh() if e.get("lladdr") and not {"FAILED", "INCOMPLETE"} & set(e.get("state", [])))


def run_find(look, app, cache, payload, seconds):
    """One find of `seconds`; returns its figures."""
    lab = look.lab
    rules_on = payload["settings"].get("teskIdentityRulesEnabled") is True
    wanted = {ip: m["mac"] for ip, m in look.makers.items()} if rules_on else {d["ip"]: d["mac"] for d in lab.devices}
    models = {ip: m["model"] for ip, m in look.makers.items()}
    # The devices' tables too: their probes back would refill the workstation's.
    lab.flush_all()
    server = test_app_lab.AppServer(lab, app, cache)
    counter = None
    try:
        server.events = TimedQueue()
        counter = PacketCounter(lab.ws, [i["name"] for i in lab.interfaces]).start()
        t0, wall0 = time.monotonic(), time.time()
        scan_id = server.call("StartUnifiedScan", payload)
        out = {"rules_on": rules_on, "wanted": len(wanted), "makers": len(models), "first": None, "mac_s": None, "model_s": None,
               "missing_mac": len(wanted), "missing_model": len(models),
               "missing_mac_ips": list(wanted), "missing_model_ips": list(models), "missing_at_10s": len(wanted), "raw": 0, "raw_s": None}
        while True:
            left = t0 + seconds - time.monotonic()
            if left <= 0:
                break
            try:
                at, event = server.events.get(timeout=min(left, 0.5))
            except queue.Empty:
                if server.proc.poll() is not None:
                    raise RuntimeError(f"the application ended ({server.proc.returncode}): {''.join(server.stderr[-20:])}")
                continue
            t = at - t0
            if event.get("scanId") != scan_id:
                continue
            kind = event.get("type")
            if kind == "error":
                raise RuntimeError(f"the find failed: {event.get('error')}")
            if kind == "diagnostic":
                out["raw"] = event.get("summary", {}).get("rawDeviceCount", 0)
                if out["raw_s"] is None and out["raw"] >= len(lab.devices):
                    out["raw_s"] = t
            if kind != "devices":
                continue
            rows = event.get("devices", [])
            if out["first"] is None:
                out["first"] = (t, len(rows))
            macs, products = {}, {}
            for d in rows:
                macs.setdefault(d.get("ip"), set()).add((d.get("mac") or "").lower())
                products.setdefault(d.get("ip"), set()).add(d.get("product"))
            out["missing_mac_ips"] = [ip for ip, mac in wanted.items() if mac not in macs.get(ip, ())]
            out["missing_model_ips"] = [ip for ip, model in models.items() if model not in products.get(ip, ())]
            out["missing_mac"], out["missing_model"] = len(out["missing_mac_ips"]), len(out["missing_model_ips"])
            if t <= MISSING_AT_S:
                out["missing_at_10s"] = out["missing_mac"]
            if out["mac_s"] is None and out["missing_mac"] == 0:
                out["mac_s"] = t
            if out["model_s"] is None and out["missing_model"] == 0:
                out["model_s"] = t
        server.call("StopStreamingScan")
    finally:
        if counter:
            counter.stop()
        server.close()
    arp = window(counter.arp, wall0, seconds)
    out.update(
        seconds=seconds,
        arp=len(arp),
        arp_peak=peak_per_second(arp),
        question_peak=peak_per_second(questions(counter.arp_targets, wall0, seconds)),
        syn=len(window(counter.syn, wall0, seconds)),
        udp=len(window(counter.udp, wall0, seconds)),
        drops=counter.drops,
        neighbours=neighbours_with_mac(lab),
    )
    if seconds < MISSING_AT_S:
        out["missing_at_10s"] = None
    return out


def verdict(ok, target):
    return f"{'PASS' if ok else 'FAIL'} ({target})"


def block(title, r, nmap, targets, arp_rate, live):
    """Rows of one scenario and whether each target held."""

    def moment(t, missing, of):
        return f"{t:.2f} s" if t is not None else f"never ({missing} of {of} missing)"

    def timed_target(name, t, missing):
        limit = targets.get(name)
        note, ok = "", []
        if limit is not None:
            ok = [t is not None and t <= limit]
            note = verdict(ok[0], f"<= {limit:g} s")
        if t is None:
            note += f"{'; ' if note else ''}missing {', '.join(missing[:4])}{', ...' if len(missing) > 4 else ''}"
        return note, ok

    shown = f"the {r['wanted']} the rules keep" if r["rules_on"] else f"all {r['wanted']} live"
    rows, results = [], []
    first = f"{r['first'][0]:.2f} s" if r["first"] else "never"
    rows.append(('first "devices" event', first, f"{r['first'][1]} rows" if r["first"] else ""))
    note, ok = timed_target("mac_s", r["mac_s"], r["missing_mac_ips"])
    rows.append((f"every device listed with its MAC ({shown})", moment(r["mac_s"], r["missing_mac"], r["wanted"]), note))
    results += ok
    note, ok = timed_target("model_s", r["model_s"], r["missing_model_ips"])
    rows.append((f"every maker device shows its model ({r['makers']})", moment(r["model_s"], r["missing_model"], r["makers"]), note))
    results += ok
    at10 = r["missing_at_10s"]
    note = ""
    if "missing_at_10s" in targets and at10 is not None:
        ok = at10 <= targets["missing_at_10s"]
        note = verdict(ok, f"<= {targets['missing_at_10s']}")
        results.append(ok)
    rows.append((f"of those, without their MAC {MISSING_AT_S:g} s in", "n/a" if at10 is None else f"{at10} of {r['wanted']}", note))
    rows.append(("devices the application knew, before any filter", f"{r['raw']} of {live}", f"all at {r['raw_s']:.2f} s" if r["raw_s"] is not None else ""))
    rows.append(("workstation neighbours with a MAC at the end", f"{r['neighbours']}", f"{live} live"))
    rows.append(("nmap -sT -Pn -p 80,443, same range", f"{nmap[0]:.2f} s", f"{nmap[1]} open ports"))
    secs = f"{r['seconds']:g} s"
    for name, key in (("ARP requests", "arp"), ("TCP SYNs", "syn"), ("UDP datagrams", "udp")):
        note = ""
        if key in targets:
            scaled = targets[key] * r["seconds"] / 60
            ok = r[key] <= scaled
            note = verdict(ok, f"<= {scaled:.0f}")
            results.append(ok)
        rows.append((f"{name} sent in the first {secs}", f"{r[key]}", note))
    if arp_rate is None:
        note = "the settings name no neighbour-discovery rate"
    elif targets.get("arp_peak"):
        ok = r["question_peak"] <= arp_rate
        note = verdict(ok, f"<= {arp_rate}")
        results.append(ok)
    else:
        note = f"the settings' rate: {arp_rate}"
    rows.append(("most addresses newly asked (ARP) in any one second", f"{r['question_peak']}", note))
    rows.append(("most ARP requests in any one second, the system's retries too", f"{r['arp_peak']}", ""))
    if r["drops"]:
        rows.append(("frames the packet socket dropped", f"{r['drops']}", "the counts above are low by up to that"))
    print(title)
    for name, value, note in rows:
        print(f"  {name:<58} {value:>24}   {note}")
    print()
    return results


def arp_rate_of(settings):
    rate = settings.get("neighbourDiscoveryRate")
    if not isinstance(rate, int) or isinstance(rate, bool):
        return None
    return min(rate, OFFICE_SAFE_MAX_ARP_RATE) if settings.get("officeSafeMode") is True else rate


def arp_table_room(live):
    """A warning when the kernel's neighbour table (shared by every namespace: the
    workstation's entries and each device's entry for it) may not hold the lab."""
    try:
        with open("/proc/sys/net/ipv4/neigh/default/gc_thresh2") as f:
            soft = int(f.read())
    except (OSError, ValueError):
        return None
    need = 2 * live + 256
    return None if soft >= need else f"net.ipv4.neigh.default.gc_thresh2 is {soft}, below the {need} entries this lab may hold"


def scenario(name, make, prefix, app, cache, finds, seconds):
    look = make(prefix)
    results = []
    try:
        warning = arp_table_room(len(look.live))
        if warning:
            print(f"bench: {warning}", file=sys.stderr)
        checked = look.verify()
        if checked["problems"]:
            raise RuntimeError(f"lab {prefix} is not sound: {checked['problems'][:5]}")
        d = look.describe()
        slow = ", ".join(look.slow)
        layout = (f"{d['cidr']}, workstation {d['workstation']}: {d['live']} live, {d['absent']} absent, "
                  f"{len(look.makers)} maker, {len(look.slow)} slow ({slow}), {len(look.announced)} announced")
        for label, payload in finds:
            title = f"{name}, identity rules {label} ({layout})"
            try:
                r = run_find(look, app, cache, payload, seconds)
            except RuntimeError as e:  # a find that fails fails its targets; the next one still runs
                print(f"{title}\n  FAIL: {str(e).splitlines()[0]}\n")
                results.append(False)
                continue
            nmap = nmap_sweep(look.lab, d["cidr"])
            results += block(title, r, nmap, TARGETS[name], arp_rate_of(payload["settings"]), len(look.live))
    finally:
        look.close()
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--app", required=True)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--scenario", choices=("A", "B", "all"), default="all")
    args = ap.parse_args()
    try:
        labmod.require_lab()
    except Exception as e:  # noqa: BLE001
        print(f"skipped: {e}")
        return 2
    missing = peers.missing_tools("avahi-daemon", "unshare", "nmap", "node")
    if missing:
        print(f"skipped: not installed: {', '.join(missing)}")
        return 2
    if not os.access(args.app, os.X_OK):
        print(f"skipped: no application at {args.app}")
        return 2
    finds = page_finds(shutil.which("node"))
    settings = finds["on"]["settings"]
    rate = arp_rate_of(settings)
    capped = f" ({rate} under Office Safe Mode)" if rate is not None and rate != settings.get("neighbourDiscoveryRate") else ""
    print(f"page settings: Office Safe Mode {'on' if settings.get('officeSafeMode') else 'off'}, ports {settings.get('ports')}, "
          f"identity rules {'on' if settings.get('teskIdentityRulesEnabled') else 'off'}, "
          f"neighbour-discovery rate {settings.get('neighbourDiscoveryRate', 'not sent')}{capped}")
    print()
    app = labmod.Helper(os.path.abspath(args.app), wrapper="")
    cache = tempfile.mkdtemp(prefix="tdl-first-look-")
    t0 = time.monotonic()
    results = []
    try:
        if args.scenario in ("A", "all"):
            results += scenario("A", labmod.first_look_lab, PREFIX_A, app, cache, [("on", finds["on"]), ("off", finds["off"])], args.seconds)
        if args.scenario in ("B", "all"):
            results += scenario("B", labmod.first_look_wide_lab, PREFIX_B, app, cache, [("on", finds["on"])], args.seconds)
    finally:
        shutil.rmtree(cache, ignore_errors=True)
    print(f"benchmark took {time.monotonic() - t0:.0f} s")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
