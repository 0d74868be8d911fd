#!/usr/bin/env python3
"""A private lab network built from network namespaces, for running the scanner
against real kernel ARP, TCP and bridging without touching the host's network.

Layout (prefix P, default "tdl"):

  P-sw          switch: one bridge per lab network (br0 for lab0, br1 for lab1)
  P-ws          workstation: lo, lab0 (198.18.1.1/24) and optionally lab1
                (198.18.2.1/24), each a veth whose peer is a port of that
                network's bridge; no default route. lab0 may be given a wider
                range instead (up(network="198.18.4.0/22"): 198.18.4.1/22,
                devices spread over its /24s)
  P-a-h0..      device hosts: one veth uplink to the bridge and up to 50 macvlan
                devices on it, each with its own MAC and address
  P-a-d10 ..    single devices: one namespace per device (eth0), for devices
                that will run their own servers (mDNS responders, DNS server)

Every link is created with `ip -n <lab namespace>`, so no interface, route or
neighbour ever exists in the root namespace. Addresses come from the
benchmarking range 198.18.0.0/15 only.

Usable as a module (up(), down(), Lab) and as a command:
  lab.py up [--prefix tdl] [--devices 200] [--devices-b 3] [--singles 2]
            [--mac IP=MAC]... [--nameserver IP] [--default-route lab0]
            [--network 198.18.4.0/22]
  lab.py down [--prefix tdl]
  lab.py exec --prefix tdl [--device IP | --ns NAME] -- CMD...
  lab.py flush [--prefix tdl]
  lab.py verify [--prefix tdl]    (connects to every device from the workstation)
"""

import argparse
import ipaddress
import json
import ntpath
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

DEFAULT_PREFIX = "tdl"
# (workstation interface, network, bridge)
NETWORKS = (
    ("lab0", ipaddress.ip_network("198.18.1.0/24"), "br0"),
    ("lab1", ipaddress.ip_network("198.18.2.0/24"), "br1"),
)
# A further range on lab0's bridge, for a workstation address listed under a label.
ALIAS_NETWORK = ipaddress.ip_network("198.18.3.0/24")
WORKSTATION_HOST = 1
FIRST_DEVICE_HOST = 10
MAX_DEVICES_PER_NETWORK = 254 - FIRST_DEVICE_HOST + 1  # per /24 of a network
LAB_RANGE = ipaddress.ip_network("198.18.0.0/15")
DEVICES_PER_HOST = 50
DEFAULT_SINGLES = 2
CMD_TIMEOUT = 30.0
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# Windows programs run only through this wrapper; it keeps a wine prefix per lab
# namespace under WINE_ROOT, with that namespace's own wineserver.
WINE_RUN = os.path.join(REPO, "scripts", "wine-run.sh")
WINE_ROOT = os.environ.get("TDL_WINE_ROOT", "/tmp/tdl-wine")
# wine's DNS client answers every PTR query with DNS_ERROR_BAD_PACKET (9502), even one
# a Linux resolver reads fine (measured with a DnsQuery_W probe against the lab's dnsmasq), so
# under wine the standard browse and the browse domains find nothing; the Windows resolver
# code is covered with a faked DNS table in resolver_windows_test.
WINE_NO_PTR = "wine's DnsQuery fails every PTR query (DNS_ERROR_BAD_PACKET)"
# What /proc/PID/exe names for a process that runs a Windows program.
WINE_LOADERS = ("wine", "wine64", "wine-preloader", "wine64-preloader")
# Broadcast ARP reaches every macvlan through the lower device's queue; the
# default (1000) can drop requests when a sweep has hundreds in flight.
MACVLAN_BCQUEUELEN = 10000


class LabError(RuntimeError):
    pass


def _run(argv, *, input=None, timeout=CMD_TIMEOUT, check=True):
    try:
        proc = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as exc:
        raise LabError(f"timed out after {timeout}s: {' '.join(argv)}") from exc
    except FileNotFoundError as exc:
        raise LabError(f"not found: {argv[0]}") from exc
    if check and proc.returncode != 0:
        raise LabError(f"{' '.join(argv)} failed ({proc.returncode}): {proc.stderr.strip()}")
    return proc


def _batch(lines, ns=None, timeout=CMD_TIMEOUT, force=False):
    argv = ["ip"]
    if ns:
        argv += ["-n", ns]
    if force:
        argv.append("-force")
    argv += ["-batch", "-"]
    return _run(argv, input="\n".join(lines) + "\n", timeout=timeout, check=not force)


def mac_for(ip):
    """Locally administered unicast MAC derived from the last three octets of ip,
    so a wrong IP/MAC pairing is obvious at a glance."""
    o = ipaddress.ip_address(ip).packed
    return "02:54:44:%02x:%02x:%02x" % (o[1], o[2], o[3])


# ----------------------------------------------------------------------------
# Namespace housekeeping


def list_namespaces(prefix):
    out = _run(["ip", "netns", "list"], timeout=10).stdout
    names = [line.split()[0] for line in out.splitlines() if line.strip()]
    return sorted(n for n in names if n.startswith(prefix + "-"))


def _own_lineage():
    pids = set()
    pid = os.getpid()
    while pid > 1 and pid not in pids:
        pids.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return pids


def _kill_pids(pids, grace=1.0):
    pids = set(pids) - _own_lineage()
    for sig in (signal.SIGTERM, signal.SIGKILL):
        alive = set()
        for pid in pids:
            try:
                os.kill(pid, sig)
                alive.add(pid)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while alive and time.monotonic() < deadline:
            alive = {p for p in alive if os.path.exists(f"/proc/{p}")}
            if alive:
                time.sleep(0.02)
        pids = alive
        if not pids:
            return


# `ip netns exec NS` bind-mounts /etc/netns/NS/* over /etc/*, which is how the
# workstation gets a resolver of its own without touching the host's.
NETNS_ETC = "/etc/netns"


def _write_resolv_conf(ns, nameserver, search=None):
    ipaddress.ip_address(nameserver)
    d = os.path.join(NETNS_ETC, ns)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "resolv.conf"), "w") as f:
        f.write(f"nameserver {nameserver}\n" + (f"search {search}\n" if search else "") + "options timeout:1 attempts:2\n")


def _remove_netns_etc(prefix):
    d = os.path.join(NETNS_ETC, f"{prefix}-ws")
    try:
        for name in os.listdir(d):
            os.unlink(os.path.join(d, name))
        os.rmdir(d)
    except FileNotFoundError:
        pass
    try:
        os.rmdir(NETNS_ETC)  # only when nothing else lives there
    except OSError:
        pass


def _stop_wine(names):
    """End the wineserver (and so every wine process) of each namespace that has a
    wine prefix. Wine processes hang when their namespace goes first."""
    for ns in names:
        if os.path.isdir(os.path.join(WINE_ROOT, ns)):
            try:
                _run(["ip", "netns", "exec", ns, WINE_RUN, "--stop"], timeout=20, check=False)
            except LabError:
                pass  # whatever is left is killed with the namespace's other processes


def down(prefix=DEFAULT_PREFIX):
    """Delete every namespace named '<prefix>-*', killing what runs inside first.
    Safe to call when nothing is there."""
    _remove_netns_etc(prefix)
    names = list_namespaces(prefix)
    if not names:
        return []
    _stop_wine(names)
    out = _batch([f"netns pids {n}" for n in names], force=True, timeout=20).stdout
    _kill_pids(int(tok) for tok in out.split() if tok.isdigit())
    _batch([f"netns del {n}" for n in names], force=True, timeout=60)
    left = list_namespaces(prefix)
    if left:
        raise LabError(f"could not delete namespaces: {', '.join(left)}")
    return names


def capability(prefix="tdlcap"):
    """None when this process can build labs, otherwise why not."""
    if os.geteuid() != 0:
        return "lab needs root (network namespaces)"
    ns = f"{prefix}-{os.getpid()}"
    try:
        _run(["ip", "netns", "add", ns], timeout=10)
    except LabError as exc:
        return f"cannot create network namespaces: {exc}"
    try:
        _batch(
            [
                "link add brx type bridge",
                "link add vx type veth peer name vy",
                "link add link vx name mx type macvlan mode bridge",
            ],
            ns=ns,
            timeout=10,
        )
    except LabError as exc:
        return f"kernel lacks bridge/veth/macvlan support: {exc}"
    finally:
        try:
            _run(["ip", "netns", "del", ns], timeout=10, check=False)
        except LabError:
            pass
    return None


def require_lab():
    """Raise unittest.SkipTest when labs cannot be built here."""
    reason = capability()
    if reason:
        import unittest

        raise unittest.SkipTest(f"skipped: {reason}")


# ----------------------------------------------------------------------------
# Building


def _networks(network=None):
    """The lab's (interface, network, bridge) triples: NETWORKS, with lab0 on `network`
    instead when one is given (a range of several /24s, say)."""
    if network is None:
        return NETWORKS
    net = ipaddress.ip_network(network)
    if not net.subnet_of(LAB_RANGE) or net.prefixlen > 24:
        raise LabError(f"lab0 network {net}: must be a /24 or wider inside {LAB_RANGE}")
    for other in (*(n for _, n, _ in NETWORKS[1:]), ALIAS_NETWORK):
        if net.overlaps(other):
            raise LabError(f"lab0 network {net} overlaps {other}")
    return ((NETWORKS[0][0], net, NETWORKS[0][2]), *NETWORKS[1:])


def _device_ips(ifname, net, count):
    """Addresses of `count` devices on net: on a /24 .10 upward; on a wider network as
    evenly as may be over its /24s, each again from .10 upward, so every /24 of it
    has devices and none lies on a .0 or .255."""
    blocks = list(net.subnets(new_prefix=24)) if net.prefixlen < 24 else [net]
    if count > MAX_DEVICES_PER_NETWORK * len(blocks):
        raise LabError(f"{ifname}: at most {MAX_DEVICES_PER_NETWORK * len(blocks)} devices")
    per_block = [count // len(blocks) + (i < count % len(blocks)) for i in range(len(blocks))]
    return [str(b.network_address + FIRST_DEVICE_HOST + i) for b, n in zip(blocks, per_block) for i in range(n)]


def _plan(prefix, counts, singles, per_host, macs=None, network=None):
    """Pure description of the lab: namespaces, workstation interfaces, devices.
    macs maps a device IP to the MAC it should have instead of the derived one;
    network puts lab0 on that range instead of 198.18.1.0/24."""
    macs = {ip: mac.lower() for ip, mac in (macs or {}).items()}
    ws_ns, sw_ns = f"{prefix}-ws", f"{prefix}-sw"
    desc = {
        "prefix": prefix,
        "namespaces": {"switch": sw_ns, "workstation": ws_ns, "device_hosts": [], "devices": []},
        "workstation": {"namespace": ws_ns, "interfaces": []},
        "networks": [],
        "devices": [],
    }
    for net_index, ((ifname, net, bridge), count) in enumerate(zip(_networks(network), counts)):
        if count <= 0:
            continue
        ips = _device_ips(ifname, net, count)
        tag = "ab"[net_index]
        ws_ip = str(net.network_address + WORKSTATION_HOST)
        desc["workstation"]["interfaces"].append(
            {
                "name": ifname,
                "ip": ws_ip,
                "cidr": str(net),
                "prefix_length": net.prefixlen,
                "mac": mac_for(ws_ip),
                "bridge": bridge,
            }
        )
        desc["networks"].append({"interface": ifname, "cidr": str(net), "bridge": bridge, "devices": count})
        n_single = min(count, singles)
        for i, ip in enumerate(ips):
            # Its last octet on a /24, its place from 10 up on a wider network: interface
            # names and routing tables stay unique within a device host.
            number = FIRST_DEVICE_HOST + i
            if i < n_single:
                host_octet = ipaddress.ip_address(ip).packed[3]
                ns = f"{prefix}-{tag}-d{host_octet}"
                if ns in desc["namespaces"]["devices"]:
                    raise LabError(f"{net}: single devices must lie in its first /24")
                desc["namespaces"]["devices"].append(ns)
                dev = {"kind": "single", "ifname": "eth0", "uplink": f"{tag}-d{host_octet}"}
            else:
                host = (i - n_single) // per_host
                ns = f"{prefix}-{tag}-h{host}"
                if ns not in desc["namespaces"]["device_hosts"]:
                    desc["namespaces"]["device_hosts"].append(ns)
                dev = {"kind": "macvlan", "ifname": f"dev{number}", "uplink": f"{tag}-h{host}"}
            desc["devices"].append(
                {"network": ifname, "namespace": ns, "ip": ip, "mac": macs.get(ip, mac_for(ip)), "table": 1000 + 256 * net_index + number, **dev}
            )
    return desc


def _all_namespaces(desc):
    n = desc["namespaces"]
    return [n["switch"], n["workstation"], *n["device_hosts"], *n["devices"]]


def _sysctl_lines(desc):
    n = desc["namespaces"]
    common = ["net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"]
    no_v6 = ["net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"]
    # Many interfaces share one host namespace: each must answer ARP only for its
    # own address, and announce only its own address as ARP sender.
    arp = ["net.ipv4.conf.all.arp_ignore=1", "net.ipv4.conf.all.arp_announce=2"]
    per_ns = {n["switch"]: common + no_v6, n["workstation"]: common}
    for ns in n["device_hosts"]:
        per_ns[ns] = common + no_v6 + arp
    for ns in n["devices"]:
        per_ns[ns] = common
    return [f"netns exec {ns} sysctl -q -w {' '.join(vals)}" for ns, vals in per_ns.items()]


def _switch_lines(desc):
    ws = desc["namespaces"]["workstation"]
    lines = []
    for itf in desc["workstation"]["interfaces"]:
        br = itf["bridge"]
        port = f"ws-{itf['name']}"
        lines += [
            f"link add {br} type bridge stp_state 0 mcast_snooping 0",
            f"link set {br} up",
            f"link add {port} type veth peer name {itf['name']} address {itf['mac']} netns {ws}",
            f"link set {port} master {br} up",
        ]
    bridges = {itf["name"]: itf["bridge"] for itf in desc["workstation"]["interfaces"]}
    seen = set()
    for dev in desc["devices"]:
        if dev["uplink"] in seen:
            continue
        seen.add(dev["uplink"])
        if dev["kind"] == "single":
            peer = f"eth0 address {dev['mac']}"
        else:
            peer = "up0"
        lines += [
            f"link add {dev['uplink']} type veth peer name {peer} netns {dev['namespace']}",
            f"link set {dev['uplink']} master {bridges[dev['network']]} up",
        ]
    return lines


def _namespace_lines(desc):
    nets = {itf["name"]: itf for itf in desc["workstation"]["interfaces"]}
    ws = desc["namespaces"]["workstation"]
    out = {ws: ["link set lo up"]}
    for itf in desc["workstation"]["interfaces"]:
        out[ws] += [f"addr add {itf['ip']}/{itf['prefix_length']} dev {itf['name']}", f"link set {itf['name']} up"]
    for dev in desc["devices"]:
        lines = out.setdefault(dev["namespace"], ["link set lo up"])
        plen = nets[dev["network"]]["prefix_length"]
        cidr = nets[dev["network"]]["cidr"]
        if dev["kind"] == "single":
            lines += [f"addr add {dev['ip']}/{plen} dev eth0", "link set eth0 up"]
            continue
        if "link set up0 up" not in lines:
            lines.append("link set up0 up")
        name = dev["ifname"]
        lines += [
            f"link add {name} link up0 address {dev['mac']} type macvlan mode bridge bcqueuelen {MACVLAN_BCQUEUELEN}",
            f"addr add {dev['ip']}/{plen} dev {name}",
            f"link set {name} up",
            # Replies leave by the device's own interface, so the workstation
            # never sees one device's address behind another's MAC.
            f"route add {cidr} dev {name} src {dev['ip']} table {dev['table']}",
            f"rule add from {dev['ip']} lookup {dev['table']}",
        ]
    return out


def up(
    prefix=DEFAULT_PREFIX,
    devices=200,
    devices_b=3,
    singles=DEFAULT_SINGLES,
    per_host=DEVICES_PER_HOST,
    macs=None,
    nameserver=None,
    search=None,
    default_route=None,
    network=None,
):
    """Build a fresh lab (removing any leftover one with this prefix); returns a Lab.

    macs: {device ip: mac} for devices that need a particular MAC (e.g. one of
    the maker's). nameserver: a lab address the workstation's resolver should
    use, search its search domain. default_route: a workstation interface to hang a default route on,
    as a real workstation has one (a route only: nothing lies behind it). network: a
    range for lab0 other than 198.18.1.0/24, e.g. "198.18.4.0/22": the workstation
    takes its first address and the devices are spread over its /24s."""
    if devices < 1:
        raise LabError("network A needs at least one device")
    t0 = time.monotonic()
    down(prefix)
    t_clean = time.monotonic()
    desc = _plan(prefix, (devices, devices_b), singles, per_host, macs, network)
    if default_route and default_route not in {i["name"] for i in desc["workstation"]["interfaces"]}:
        raise LabError(f"default route: no workstation interface {default_route!r}")
    try:
        _batch([f"netns add {ns}" for ns in _all_namespaces(desc)] + _sysctl_lines(desc), timeout=60)
        _batch(_switch_lines(desc), ns=desc["namespaces"]["switch"], timeout=60)
        procs = []
        for ns, lines in _namespace_lines(desc).items():
            p = subprocess.Popen(
                ["ip", "-n", ns, "-batch", "-"],
                stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
            )
            procs.append((ns, p, "\n".join(lines) + "\n"))
        errors = []
        for ns, p, text in procs:
            try:
                _, err = p.communicate(text, timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                errors.append(f"{ns}: timed out")
                continue
            if p.returncode != 0:
                errors.append(f"{ns}: {err.strip()}")
        if errors:
            raise LabError("lab setup failed: " + "; ".join(errors))
        if default_route:
            _batch([f"route add default dev {default_route}"], ns=desc["namespaces"]["workstation"], timeout=10)
        if nameserver:
            _write_resolv_conf(desc["namespaces"]["workstation"], nameserver, search)
            desc["workstation"]["nameserver"] = nameserver
    except BaseException:
        down(prefix)
        raise
    desc["timings"] = {"cleanup_s": round(t_clean - t0, 3), "up_s": round(time.monotonic() - t_clean, 3)}
    return Lab(desc)


# ----------------------------------------------------------------------------
# Using a lab


class Lab:
    def __init__(self, desc):
        self.desc = desc
        self.prefix = desc["prefix"]
        self.ws = desc["namespaces"]["workstation"]
        self.switch = desc["namespaces"]["switch"]
        self.interfaces = desc["workstation"]["interfaces"]
        self.devices = desc["devices"]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.down()

    def to_json(self):
        return json.dumps(self.desc, indent=2)

    def down(self):
        return down(self.prefix)

    def devices_on(self, network):
        return [d for d in self.devices if d["network"] == network]

    def device(self, ip):
        for d in self.devices:
            if d["ip"] == ip:
                return d
        raise KeyError(ip)

    def _ns_of(self, target):
        if target is None:
            return self.ws
        if isinstance(target, dict):
            return target["namespace"]
        if target in _all_namespaces(self.desc):
            return target
        return self.device(target)["namespace"]

    def exec(self, target, argv, timeout=CMD_TIMEOUT, **kwargs):
        """Run argv inside a device's namespace (device record or IP), a lab
        namespace name, or the workstation (None). Macvlan devices share their
        host namespace: a server there should bind to the device's own IP."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        return subprocess.run(["ip", "netns", "exec", self._ns_of(target), *argv], timeout=timeout, **kwargs)

    def popen(self, target, argv, **kwargs):
        return subprocess.Popen(["ip", "netns", "exec", self._ns_of(target), *argv], **kwargs)

    def ws_run(self, argv, timeout=CMD_TIMEOUT, **kwargs):
        return self.exec(None, argv, timeout=timeout, **kwargs)

    def flush(self):
        """Empty the workstation's neighbour table (not its permanent entries)."""
        _run(["ip", "-n", self.ws, "neigh", "flush", "all"], timeout=10)

    def flush_all(self):
        """Empty the neighbour tables of every device as well as the workstation's. A
        device whose entry for the workstation awaits confirmation probes it some
        seconds later, and the workstation files the device from that probe alone:
        after traffic, flush() leaves a table that refills by itself."""
        n = self.desc["namespaces"]
        for ns in (*n["device_hosts"], *n["devices"], self.ws):
            _run(["ip", "-n", ns, "neigh", "flush", "all"], timeout=10)

    def tcp_active_opens(self):
        """TCP connections the workstation has started (its kernel's ActiveOpens
        counter): only the workstation's own connect attempts move it, never
        traffic a device starts."""
        out = _run(["ip", "netns", "exec", self.ws, "cat", "/proc/net/snmp"], timeout=10).stdout
        head, values = [line.split()[1:] for line in out.splitlines() if line.startswith("Tcp:")][:2]
        return int(values[head.index("ActiveOpens")])

    def neigh(self):
        """Workstation neighbour entries: [{'dst','dev','lladdr'?,'state':[...]}]."""
        out = _run(["ip", "-n", self.ws, "-j", "neigh", "show"], timeout=10).stdout
        return json.loads(out or "[]")

    def seed_neigh(self, entries):
        """Put (ip, mac|None, ifname) entries into the workstation's neighbour
        table: a MAC makes a STALE (complete) entry, None an INCOMPLETE one."""
        lines = []
        for ip, mac, ifname in entries:
            if mac:
                lines.append(f"neigh replace {ip} lladdr {mac} dev {ifname} nud stale")
            else:
                lines.append(f"neigh replace {ip} dev {ifname} nud incomplete")
        _batch(lines, ns=self.ws, timeout=10)

    def add_alias(self, label="lab0:1", network=ALIAS_NETWORK):
        """Give a workstation interface a secondary address on another range, listed
        under the address label `label` ("<interface>:<suffix>"), and each single device
        of that interface an address on the range too (same last octet): a second
        network behind the same bridge, whose neighbours the workstation files under the
        interface itself. Returns {"name", "ip", "cidr", "devices": {ip: mac}, ...} as
        the scanner should list the address; remove_alias takes it back."""
        ifname = label.split(":", 1)[0]
        net = ipaddress.ip_network(network)
        itf = next(i for i in self.interfaces if i["name"] == ifname)

        def on_range(ip):
            return str(net.network_address + ipaddress.ip_address(ip).packed[3])

        alias = {"name": label, "ip": on_range(itf["ip"]), "cidr": str(net), "devices": {}, "hosts": []}
        for dev in self.devices_on(ifname):
            if dev["kind"] == "single":
                alias["devices"][on_range(dev["ip"])] = dev["mac"]
                alias["hosts"].append((dev["namespace"], dev["ifname"], on_range(dev["ip"])))
        self._alias_addrs(alias, "add")
        return alias

    def remove_alias(self, alias):
        self._alias_addrs(alias, "del")

    def _alias_addrs(self, alias, verb):
        plen = ipaddress.ip_network(alias["cidr"]).prefixlen
        for ns, ifname, ip in alias["hosts"]:
            _batch([f"addr {verb} {ip}/{plen} dev {ifname}"], ns=ns, timeout=10)
        ifname = alias["name"].split(":", 1)[0]
        _batch([f"addr {verb} {alias['ip']}/{plen} dev {ifname} label {alias['name']}"], ns=self.ws, timeout=10)

    def connect_all(self, ips, port=80, timeout=1.0):
        """TCP connect from the workstation to each ip at once; returns
        {ip: 'refused'|'connected'|'timeout'|'error:...'}."""
        out = self.ws_run(
            [sys.executable, "-c", _CONNECT_SCRIPT, json.dumps({"ips": list(ips), "port": port, "timeout": timeout})],
            timeout=timeout + 20,
        )
        if out.returncode != 0:
            raise LabError(f"connect helper failed: {out.stderr.strip()}")
        return json.loads(out.stdout)

    def verify(self, absent=None, timeout=1.0):
        """Check every device answers as itself: TCP connect is refused and the
        workstation then holds each device's own MAC; absent addresses time out.
        Returns a summary dict with a list of problems (empty when all is well)."""
        if absent is None:
            live = {d["ip"] for d in self.devices}
            absent = []
            for itf in self.interfaces:
                net = ipaddress.ip_network(itf["cidr"])
                after = max(ipaddress.ip_address(d["ip"]) for d in self.devices_on(itf["name"])) + 1
                for a in (net.network_address + 2, after, net.broadcast_address - 1):
                    if a < net.broadcast_address and str(a) not in live and str(a) not in absent:
                        absent.append(str(a))
        self.flush()
        t0 = time.monotonic()
        results = self.connect_all([d["ip"] for d in self.devices] + absent, timeout=timeout)
        elapsed = time.monotonic() - t0
        table = {(e["dst"], e["dev"]): e for e in self.neigh()}
        problems = []
        for d in self.devices:
            if results.get(d["ip"]) != "refused":
                problems.append(f"{d['ip']}: connect {results.get(d['ip'])}")
            e = table.get((d["ip"], d["network"]))
            if not e or e.get("lladdr", "").lower() != d["mac"]:
                problems.append(f"{d['ip']}: neighbour {e} expected {d['mac']}")
        for ip in absent:
            if results.get(ip) != "timeout":
                problems.append(f"absent {ip}: connect {results.get(ip)}")
        return {"devices": len(self.devices), "absent": absent, "elapsed_s": round(elapsed, 3), "problems": problems}


# ----------------------------------------------------------------------------
# A first look: the labs a find's first seconds are measured in

MAKER_OUI = "02:7b:3d"
# The maker's models as their pages name them: (model, description).
MAKER_MODELS = (
    ("4711", "Lobby Unit"),
    ("4712", "Annex Panel"),
    ("4713", "Door Station"),
    ("4714", "Base Unit"),
    ("4715", "Gate Unit"),
    ("4716", "Hall Panel"),
)
SLOW_PAGE_MS = 1500
# The /24 lab: 60 live devices (.10-.69), the other 193 addresses without a host. Three
# single devices announce themselves by mDNS; twelve are the maker's, several late in
# the range, and three of those answer their pages slowly.
FIRST_LOOK_DEVICES = 60
FIRST_LOOK_MAKERS = (13, 17, 22, 28, 33, 39, 45, 52, 58, 62, 66, 69)
FIRST_LOOK_SLOW = (33, 62, 69)
FIRST_LOOK_ANNOUNCED = {
    10: ("office-printer", "Office Printer", "_http._tcp", 80),
    11: ("meeting-room", "Meeting Room Display", "_http._tcp", 80),
    12: ("storage", "Storage", "_https._tcp", 443),
}
# The /22 lab: 800 live devices, 200 in each of its /24s; every 20th is the maker's.
WIDE_NETWORK = "198.18.4.0/22"
WIDE_DEVICES = 800
WIDE_MAKER_EVERY = 20
WIDE_SLOW = ("198.18.4.190", "198.18.5.190", "198.18.6.190", "198.18.7.190")


def maker_mac(ip):
    """The maker's MAC for a device: its OUI and the address's last three octets."""
    o = ipaddress.ip_address(ip).packed
    return "%s:%02x:%02x:%02x" % (MAKER_OUI, o[1], o[2], o[3])


class FirstLook:
    """A lab with the maker's identity pages (and for the /24 the mDNS announcers)
    running. lab: the Lab; live: every device address; absent: how many addresses of
    lab0's range but the workstation's have no host; makers: {ip: {"mac", "model",
    "description", "hostname", "slow"}}; slow: the makers whose pages answer after
    slow_ms; announced: {ip: {"host", "service", "type", "port"}}. close() (or leaving a
    with block) stops them all and takes the lab down."""

    def __init__(self, lab, makers, slow_ms, announced):
        self.lab, self.makers, self.slow_ms, self.announced = lab, makers, slow_ms, announced
        self.live = [d["ip"] for d in lab.devices]
        net = ipaddress.ip_network(lab.interfaces[0]["cidr"])
        self.absent = net.num_addresses - 2 - 1 - len(self.live)
        self.slow = [ip for ip, m in makers.items() if m["slow"]]
        self.servers, self.peers = [], []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def describe(self):
        return {
            "cidr": self.lab.interfaces[0]["cidr"],
            "workstation": self.lab.interfaces[0]["ip"],
            "live": len(self.live),
            "absent": self.absent,
            "makers": self.makers,
            "slow": self.slow,
            "slow_ms": self.slow_ms,
            "announced": self.announced,
        }

    def start(self):
        import mdns_peers as peers

        self.peers = [
            peers.start_avahi(self.lab, ip, a["host"], [peers.Service(a["service"], a["type"], a["port"])]) for ip, a in self.announced.items()
        ]
        server = os.path.join(os.path.dirname(os.path.abspath(__file__)), "identity_server.py")
        for ip, m in self.makers.items():
            page = json.dumps({"MAC": m["mac"], "prodname": f"{m['model']} {m['description']}", "Hostname": m["hostname"]})
            argv = [sys.executable, server, "--ip", ip, "--port", "80", "--page", page]
            if m["slow"]:
                argv += ["--delay-ms", str(self.slow_ms)]
            proc = self.lab.popen(ip, argv, stdout=subprocess.PIPE, text=True, env=peers.launcher_env(self.lab._ns_of(ip)))
            self.servers.append((ip, proc))
        for ip, proc in self.servers:
            if proc.stdout.readline().strip() != "ready":
                raise LabError(f"identity page on {ip} did not start")
        peers.wait_avahi(self.peers)
        return self

    def verify(self):
        """lab.verify, where a maker device's page port answers (the others refuse)."""
        summary = self.lab.verify()
        summary["problems"] = [p for p in summary["problems"] if p not in {f"{ip}: connect connected" for ip in self.makers}]
        return summary

    def close(self):
        import mdns_peers as peers

        for _, proc in self.servers:
            proc.kill()
            proc.wait()
        self.servers.clear()
        peers.stop_all(self.peers)
        self.peers.clear()
        self.lab.down()
        peers.cleanup(self.lab.prefix)


def _first_look(prefix, devices, network, singles, maker_ips, slow_ips, announced, slow_ms):
    makers = {}
    for n, ip in enumerate(maker_ips):
        model, description = MAKER_MODELS[n % len(MAKER_MODELS)]
        host = f"{description.lower().replace(' ', '-')}-{ip.replace('.', '-')}"
        makers[ip] = {"mac": maker_mac(ip), "model": model, "description": description, "hostname": host, "slow": ip in slow_ips}
    lab = up(prefix, devices=devices, devices_b=0, singles=singles, macs={ip: m["mac"] for ip, m in makers.items()}, network=network)
    look = FirstLook(lab, makers, slow_ms, announced)
    try:
        return look.start()
    except BaseException:
        look.close()
        raise


def first_look_lab(prefix, slow_ms=SLOW_PAGE_MS):
    """The /24 first-look lab on lab0 (198.18.1.0/24), servers running: see FIRST_LOOK_*.
    Returns a FirstLook; call close()."""
    net = NETWORKS[0][1].network_address

    def ip(host):
        return str(net + host)

    announced = {ip(h): {"host": host, "service": name, "type": kind, "port": port} for h, (host, name, kind, port) in FIRST_LOOK_ANNOUNCED.items()}
    return _first_look(
        prefix, FIRST_LOOK_DEVICES, None, len(announced), [ip(h) for h in FIRST_LOOK_MAKERS], {ip(h) for h in FIRST_LOOK_SLOW}, announced, slow_ms
    )


def first_look_wide_lab(prefix, slow_ms=SLOW_PAGE_MS):
    """The /22 first-look lab: lab0 on WIDE_NETWORK (workstation 198.18.4.1/22), 800
    devices, every 20th the maker's, those on .190 slow. Returns a FirstLook."""
    ips = _device_ips(NETWORKS[0][0], ipaddress.ip_network(WIDE_NETWORK), WIDE_DEVICES)
    return _first_look(prefix, WIDE_DEVICES, WIDE_NETWORK, 0, ips[::WIDE_MAKER_EVERY], set(WIDE_SLOW), {}, slow_ms)


# ----------------------------------------------------------------------------
# The helper under test


class Helper:
    """The helper a suite runs and what goes in front of it on the command line:
    $SCANNER_WRAPPER (a command line), then, for a .exe, always wine-run.sh: no
    wrapper may hand a Windows program a wineserver outside the lab. Under wine a
    suite gets a lab of its own (lab_prefix), so a native and a wine run of one
    suite never share namespaces."""

    def __init__(self, path, wrapper=None):
        self.path = path
        self.wine = path.lower().endswith(".exe")
        if wrapper is None:
            wrapper = os.environ.get("SCANNER_WRAPPER", "")
        self.argv = [*shlex.split(wrapper), *([WINE_RUN] if self.wine else []), path]

    def __repr__(self):
        return " ".join(map(shlex.quote, self.argv))

    def command(self, *args):
        return [*self.argv, *args]

    def lab_prefix(self, prefix):
        return prefix + "w" if self.wine else prefix

    def start(self, lab, *args):
        """Under wine, make the workstation's prefix and start its wineserver and
        wine's own services now, once (a new prefix takes several seconds), so
        that every later run starts in a fraction of a second. args: a run of
        the program that only prints (the helper's `help` by default)."""
        if not self.wine:
            return
        args = args or ("help",)
        p = lab.ws_run(self.command(*args), timeout=180)
        if p.returncode != 0:
            raise LabError(f"{self} {' '.join(args)} failed under wine ({p.returncode}): {p.stderr.strip()}")

    def _runs_helper(self, pid):
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            return False
        if self.wine:
            # wine-run.sh execs wine, and the loader becomes the Windows program.
            return os.path.basename(exe) in WINE_LOADERS
        return exe == os.path.realpath(self.path)

    def pid(self, root):
        """The process, root or below it, that runs the helper (not a wrapper,
        shell or `ip`); None while there is none."""
        todo = [root]
        while todo:
            pid = todo.pop(0)
            if self._runs_helper(pid):
                return pid
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    todo += [int(c) for c in f.read().split()]
            except (OSError, ValueError):
                pass
        return None


def helper_from_env(variable="SCANNER", default=os.path.join(REPO, "build", "scanner", "scanner"), wrapper=None):
    """The program named by $variable (the helper by default), else the default
    build's. Skips when there is neither; fails when $variable names nothing
    runnable (a configured build whose program is missing must not pass as
    skipped)."""
    import unittest

    path = os.environ.get(variable)
    if not path:
        if not os.access(default, os.X_OK):
            raise unittest.SkipTest(f"skipped: no program at {default} (set {variable})")
        return Helper(default, wrapper)
    helper = Helper(path, wrapper)
    if not os.path.isfile(path):
        raise RuntimeError(f"{variable}={path} does not exist")
    if not (helper.wine or os.access(path, os.X_OK)):
        raise RuntimeError(f"{variable}={path} is not an executable")
    if helper.wine and not shutil.which("wine"):
        raise RuntimeError(f"{variable}={path} needs wine, which is not installed")
    return helper


def wine_programs(ns, program):
    """Pids of the wine processes in lab namespace ns that run the Windows program
    named `program` (a file name such as scanner.exe). Wine starts a program's
    children detached from it, so they are found by namespace, not by parent; of a
    process in another namespace nothing is read but which namespace it is in."""
    ns_link = f"net:[{os.stat(os.path.join('/run/netns', ns)).st_ino}]"
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/ns/net") != ns_link:
                continue
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) not in WINE_LOADERS:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0", 1)[0].decode(errors="replace")
        except OSError:
            continue  # ended meanwhile
        # Wine shows the Windows command line, whose program is a Windows path.
        if ntpath.basename(argv0).lower() == program.lower():
            pids.append(int(pid))
    return pids


def process_report(ns):
    """The processes of lab namespace ns, a line each (pid, state, kernel wait channel,
    seconds since start, command line): what a failure shows of a stuck program."""
    ns_link = f"net:[{os.stat(os.path.join('/run/netns', ns)).st_ino}]"
    ticks, uptime = os.sysconf("SC_CLK_TCK"), float(open("/proc/uptime").read().split()[0])
    lines = []
    for pid in sorted(filter(str.isdigit, os.listdir("/proc")), key=int):
        try:
            if os.readlink(f"/proc/{pid}/ns/net") != ns_link:
                continue
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/wchan") as f:
                wchan = f.read().strip() or "-"
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # ended meanwhile
        age = uptime - int(fields[19]) / ticks
        lines.append(f"{pid} {fields[0]} {wchan} {age:.0f}s {argv[:160]}")
    return "\n".join(lines)


# Runs inside the workstation: non-blocking connects to many addresses at once.
_CONNECT_SCRIPT = r"""
import errno, json, selectors, socket, sys, time
a = json.loads(sys.argv[1])
sel = selectors.DefaultSelector()
res = {}
for ip in a["ips"]:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    rc = s.connect_ex((ip, a["port"]))
    if rc in (0, errno.EINPROGRESS):
        sel.register(s, selectors.EVENT_WRITE, ip)
    else:
        res[ip] = "refused" if rc == errno.ECONNREFUSED else "error:" + errno.errorcode.get(rc, str(rc))
        s.close()
deadline = time.monotonic() + a["timeout"]
while sel.get_map():
    left = deadline - time.monotonic()
    if left <= 0:
        break
    for key, _ in sel.select(left):
        s = key.fileobj
        rc = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        res[key.data] = "connected" if rc == 0 else "refused" if rc == errno.ECONNREFUSED else "error:" + errno.errorcode.get(rc, str(rc))
        sel.unregister(s)
        s.close()
for key in list(sel.get_map().values()):
    res[key.data] = "timeout"
    key.fileobj.close()
print(json.dumps(res))
"""


def _discover(prefix):
    """Rebuild enough of a running lab's description to exec in it."""
    names = list_namespaces(prefix)
    if f"{prefix}-ws" not in names:
        raise LabError(f"no lab with prefix {prefix!r} (no {prefix}-ws namespace)")
    return names


def _ns_for_ip(prefix, ip):
    for ns in list_namespaces(prefix):
        addrs = json.loads(_run(["ip", "-n", ns, "-j", "addr", "show"], timeout=10).stdout or "[]")
        for link in addrs:
            for a in link.get("addr_info", []):
                if a.get("local") == ip and ns != f"{prefix}-ws":
                    return ns
    raise LabError(f"no device with ip {ip} in lab {prefix!r}")


def main(argv=None):
    ap = argparse.ArgumentParser(description="Network-namespace lab for the scanner.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p_up = sub.add_parser("up", help="(re)create the lab and print its description as JSON")
    p_up.add_argument("--prefix", default=DEFAULT_PREFIX)
    p_up.add_argument("--devices", type=int, default=200, help="devices on lab0 (198.18.1.0/24)")
    p_up.add_argument("--devices-b", type=int, default=3, help="devices on lab1 (198.18.2.0/24); 0 = no lab1")
    p_up.add_argument("--singles", type=int, default=DEFAULT_SINGLES, help="devices per network in their own namespace")
    p_up.add_argument("--mac", action="append", default=[], metavar="IP=MAC", help="give a device this MAC (repeatable)")
    p_up.add_argument("--nameserver", help="lab address for the workstation's resolv.conf (/etc/netns/<prefix>-ws)")
    p_up.add_argument("--default-route", metavar="IFNAME", help="workstation interface to carry a default route")
    p_up.add_argument("--network", metavar="CIDR", help="lab0 on this range instead (e.g. 198.18.4.0/22)")
    p_down = sub.add_parser("down", help="delete every namespace of the lab")
    p_down.add_argument("--prefix", default=DEFAULT_PREFIX)
    p_flush = sub.add_parser("flush", help="flush the workstation's neighbour table")
    p_flush.add_argument("--prefix", default=DEFAULT_PREFIX)
    p_ver = sub.add_parser("verify", help="connect to every device from the workstation and check MACs")
    p_ver.add_argument("--prefix", default=DEFAULT_PREFIX)
    p_ver.add_argument("--devices", type=int, default=200)
    p_ver.add_argument("--devices-b", type=int, default=3)
    p_ver.add_argument("--singles", type=int, default=DEFAULT_SINGLES)
    p_ver.add_argument("--mac", action="append", default=[], metavar="IP=MAC")
    p_ver.add_argument("--network", metavar="CIDR")
    p_exec = sub.add_parser("exec", help="run a command in the workstation (or --device/--ns)")
    p_exec.add_argument("--prefix", default=DEFAULT_PREFIX)
    g = p_exec.add_mutually_exclusive_group()
    g.add_argument("--device", help="device IP: run in that device's namespace")
    g.add_argument("--ns", help="lab namespace name")
    p_exec.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args(argv)

    try:
        if args.cmd == "up":
            macs = dict(m.split("=", 1) for m in args.mac)
            lab = up(
                args.prefix,
                args.devices,
                args.devices_b,
                args.singles,
                macs=macs,
                nameserver=args.nameserver,
                default_route=args.default_route,
                network=args.network,
            )
            print(lab.to_json())
        elif args.cmd == "down":
            t0 = time.monotonic()
            gone = down(args.prefix)
            print(f"deleted {len(gone)} namespaces in {time.monotonic() - t0:.2f}s", file=sys.stderr)
        elif args.cmd == "flush":
            _discover(args.prefix)
            _run(["ip", "-n", f"{args.prefix}-ws", "neigh", "flush", "all"], timeout=10)
        elif args.cmd == "verify":
            _discover(args.prefix)
            macs = dict(m.split("=", 1) for m in args.mac)
            lab = Lab(_plan(args.prefix, (args.devices, args.devices_b), args.singles, DEVICES_PER_HOST, macs, args.network))
            summary = lab.verify()
            print(json.dumps(summary, indent=2))
            return 1 if summary["problems"] else 0
        elif args.cmd == "exec":
            names = _discover(args.prefix)
            cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
            if not cmd:
                ap.error("exec needs a command after --")
            if args.device:
                ns = _ns_for_ip(args.prefix, args.device)
            elif args.ns:
                ns = args.ns if args.ns in names else f"{args.prefix}-{args.ns}"
                if ns not in names:
                    raise LabError(f"no namespace {args.ns!r} in lab {args.prefix!r}")
            else:
                ns = f"{args.prefix}-ws"
            os.execvp("ip", ["ip", "netns", "exec", ns, *cmd])
    except LabError as exc:
        print(f"lab: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
