#!/usr/bin/env python3
"""Service-discovery peers inside a namespace lab (see lab.py):

  - avahi-daemon responders publishing static DNS-SD services, one per
    single-device namespace;
  - dnsmasq serving a unicast DNS-SD domain to the workstation's resolver;
  - a D-Bus system bus and an avahi-daemon in the workstation, so that
    avahi-browse can be run there as a reference browser;
  - a small DNS wire codec and an mDNS query helper, shared with
    hostile_responder.py and used to check the peers without the scanner.

Every daemon runs under `ip netns exec <lab namespace>` and, through `unshare
-m`, in a mount namespace of its own: a private tmpfs on /run and bind mounts
of its own /etc/avahi files, so nothing of the host's configuration or runtime
state is read or written. Each wrapper refuses to start in the host's network
namespace. Working files live in /tmp/tdl-peers-<prefix>, removed by cleanup().
"""

import collections
import ipaddress
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab as labmod  # noqa: E402

MDNS_GROUP = "224.0.0.251"
MDNS_PORT = 5353
HERE = os.path.dirname(os.path.abspath(__file__))
START_TIMEOUT = 20.0


class PeerError(RuntimeError):
    pass


def workdir(prefix):
    return f"/tmp/tdl-peers-{prefix}"


# ----------------------------------------------------------------------------
# DNS wire format, just enough to build answers and read them back


TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_AAAA, TYPE_SRV = 1, 12, 16, 28, 33
CLASS_IN = 1
CACHE_FLUSH = 0x8000
QU_BIT = 0x8000


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        if not raw or len(raw) > 63:
            raise ValueError(f"bad label in {name!r}")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def rr(name, rtype, rdata, ttl=120, cls=CLASS_IN):
    """One resource record; name is text (encoded here) or ready wire bytes."""
    owner = name if isinstance(name, bytes) else encode_name(name)
    return owner + struct.pack("!HHIH", rtype, cls, ttl, len(rdata)) + rdata


def txt_rdata(items):
    out = b""
    for item in items:
        raw = item.encode()
        out += bytes([len(raw)]) + raw
    return out or b"\0"


def rr_a(owner, ip, ttl=120):
    return rr(owner, TYPE_A, ipaddress.IPv4Address(ip).packed, ttl, CLASS_IN | CACHE_FLUSH)


def rr_aaaa(owner, ip, ttl=120):
    return rr(owner, TYPE_AAAA, ipaddress.IPv6Address(ip).packed, ttl, CLASS_IN | CACHE_FLUSH)


def response(records, msg_id=0, questions=b"", qdcount=0, counts=None):
    """A response datagram; counts overrides (answers, authority, additional)."""
    an, ns, ar = counts or (len(records), 0, 0)
    return struct.pack("!HHHHHH", msg_id, 0x8400, qdcount, an, ns, ar) + questions + b"".join(records)


def query(name, qtype, unicast=True, msg_id=0):
    q = encode_name(name) + struct.pack("!HH", qtype, (QU_BIT if unicast else 0) | CLASS_IN)
    return struct.pack("!HHHHHH", msg_id, 0, 1, 0, 0, 0) + q


def read_name(buf, off):
    labels, jumped, end, seen = [], False, None, set()
    while True:
        if off >= len(buf) or off in seen:
            raise ValueError("bad name")
        seen.add(off)
        b = buf[off]
        if b & 0xC0 == 0xC0:
            if off + 1 >= len(buf):
                raise ValueError("bad pointer")
            if not jumped:
                end, jumped = off + 2, True
            off = ((b & 0x3F) << 8) | buf[off + 1]
        elif b & 0xC0:
            raise ValueError("bad label type")
        elif b == 0:
            return (".".join(labels) + "." if labels else "."), (end if jumped else off + 1)
        else:
            if off + 1 + b > len(buf):
                raise ValueError("truncated label")
            labels.append(buf[off + 1 : off + 1 + b].decode("utf-8", "replace"))
            off += 1 + b


def parse(buf):
    """(header dict, [questions (name, qtype, qclass)], [records dict]); raises ValueError."""
    if len(buf) < 12:
        raise ValueError("short")
    msg_id, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", buf[:12])
    off, questions, records = 12, [], []
    for _ in range(qd):
        name, off = read_name(buf, off)
        if off + 4 > len(buf):
            raise ValueError("truncated question")
        qtype, qclass = struct.unpack("!HH", buf[off : off + 4])
        questions.append((name, qtype, qclass))
        off += 4
    for _ in range(an + ns + ar):
        name, off = read_name(buf, off)
        if off + 10 > len(buf):
            raise ValueError("truncated record")
        rtype, rclass, ttl, rdlen = struct.unpack("!HHIH", buf[off : off + 10])
        off += 10
        if off + rdlen > len(buf):
            raise ValueError("truncated rdata")
        rd = buf[off : off + rdlen]
        rec = {"name": name, "type": rtype, "ttl": ttl}
        if rtype == TYPE_A and rdlen == 4:
            rec["ip"] = str(ipaddress.IPv4Address(rd))
        elif rtype == TYPE_AAAA and rdlen == 16:
            rec["ipv6"] = str(ipaddress.IPv6Address(rd))
        elif rtype == TYPE_PTR:
            rec["target"] = read_name(buf, off)[0]
        elif rtype == TYPE_SRV and rdlen >= 7:
            rec["port"] = struct.unpack("!H", rd[4:6])[0]
            rec["target"] = read_name(buf, off + 6)[0]
        elif rtype == TYPE_TXT:
            txt, i = [], 0
            while i < len(rd):
                n = rd[i]
                txt.append(rd[i + 1 : i + 1 + n].decode("utf-8", "replace"))
                i += 1 + n
            rec["txt"] = txt
        records.append(rec)
        off += rdlen
    return {"id": msg_id, "flags": flags}, questions, records


def launcher_env(ns, **extra):
    """Environment for a process started in lab namespace ns: it carries the
    launcher's own network namespace and the expected one, so the process can
    check where it landed before sending anything."""
    return dict(os.environ, TDL_HOST_NETNS=os.readlink("/proc/self/ns/net"), TDL_EXPECT_NS=ns, **extra)


def in_expected_netns():
    """True only when this process runs in the lab namespace its launcher
    named, which is not the launcher's own (see launcher_env)."""
    host, expect = os.environ.get("TDL_HOST_NETNS"), os.environ.get("TDL_EXPECT_NS")
    if not host or not expect or os.readlink("/proc/self/ns/net") == host:
        return False
    try:
        got = subprocess.run(["ip", "netns", "identify", str(os.getpid())], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return got.stdout.split() == [expect]


# ----------------------------------------------------------------------------
# Processes


# Shell prelude of every daemon wrapper: refuse the host's network namespace,
# then give the daemon a private /run (the mount namespace is ours alone).
_GUARD = r"""
set -e
here="$(readlink /proc/self/ns/net)"
if [ -z "$TDL_HOST_NETNS" ] || [ -z "$here" ] || [ "$here" = "$TDL_HOST_NETNS" ]; then
  echo "refusing to start in the launcher's network namespace" >&2; exit 97
fi
[ "$(ip netns identify $$)" = "$TDL_EXPECT_NS" ] || { echo "not in lab namespace $TDL_EXPECT_NS" >&2; exit 97; }
mount -t tmpfs -o mode=0755 peer-run /run
"""


class Peer:
    """One daemon started in a lab namespace; its stderr goes to log."""

    def __init__(self, kind, ns, proc, log, work, info=None):
        self.kind, self.ns, self.proc, self.log, self.work = kind, ns, proc, log, work
        self.info = info or {}

    @property
    def pid(self):
        return self.proc.pid

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def alive(self):
        return self.proc.poll() is None

    def stop(self, grace=2.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)

    def __repr__(self):
        return f"<{self.kind} {self.ns} pid {self.proc.pid}>"


def _spawn(lab, ns, kind, script, work, env=None, info=None):
    if ns not in labmod._all_namespaces(lab.desc) or ns == lab.switch:
        raise PeerError(f"{ns} is not a lab host namespace")
    log = os.path.join(work, f"{kind}.log")
    full_env = launcher_env(ns, **(env or {}))
    with open(log, "wb") as logf:
        proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "unshare", "-m", "--propagation", "private", "sh", "-c", _GUARD + script],
            stdin=subprocess.DEVNULL,
            stdout=logf,
            stderr=subprocess.STDOUT,
            env=full_env,
            start_new_session=True,
        )
    return Peer(kind, ns, proc, log, work, info)


def _wait_log(peers, done, timeout, what):
    deadline = time.monotonic() + timeout
    pending = list(peers)
    while pending and time.monotonic() < deadline:
        still = []
        for p in pending:
            text = p.log_text()
            if not p.alive():
                raise PeerError(f"{p!r} exited ({p.proc.returncode}) before {what}:\n{text[-2000:]}")
            if not done(p, text):
                still.append(p)
        pending = still
        if pending:
            time.sleep(0.05)
    if pending:
        raise PeerError(f"{what} not seen within {timeout}s: {pending}\n{pending[0].log_text()[-2000:]}")


# ----------------------------------------------------------------------------
# avahi-daemon responders


Service = collections.namedtuple("Service", "name type port txt host", defaults=("_http._tcp", 80, (), None))


def _service_xml(svc):
    host = f"\n    <host-name>{escape(svc.host)}</host-name>" if svc.host else ""
    txt = "".join(f"\n    <txt-record>{escape(t)}</txt-record>" for t in svc.txt)
    return (
        '<?xml version="1.0" standalone="no"?>\n'
        '<!DOCTYPE service-group SYSTEM "avahi-service.dtd">\n'
        "<service-group>\n"
        f"  <name>{escape(svc.name)}</name>\n"
        "  <service>\n"
        f"    <type>{escape(svc.type)}</type>\n"
        f"    <port>{svc.port}</port>{host}{txt}\n"
        "  </service>\n"
        "</service-group>\n"
    )


_AVAHI_CONF = """[server]
host-name={host_name}
domain-name=local
use-ipv4={ipv4}
use-ipv6={ipv6}
allow-interfaces={ifname}
enable-dbus={dbus}
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=yes
publish-addresses={addresses}

[reflector]
enable-reflector=no

[rlimits]
"""

_AVAHI_SCRIPT = r"""
mkdir -p /run/avahi-daemon
mount --bind "$WORK/services" /etc/avahi/services
mount --bind "$WORK/hosts" /etc/avahi/hosts
exec avahi-daemon -f "$WORK/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title
"""


def start_avahi(
    lab, device, host_name, services=(), hosts=(), ipv4=True, ipv6=False, publish_addresses=True, dbus_address=None, ifname=None
):
    """Start avahi-daemon in a device's namespace (a single device, or the
    workstation with device=None). hosts: (address, name) static host entries;
    with publish_addresses=False the daemon leaves its own addresses out, so
    a hosts entry can give its host name only an IPv6 address. Returns a
    Peer; call wait_avahi."""
    ns = lab._ns_of(device)
    if device is not None:
        dev = device if isinstance(device, dict) else lab.device(device)
        if dev["kind"] != "single":
            raise PeerError(f"{dev['ip']} shares its namespace; avahi needs a single device")
        ifname = ifname or dev["ifname"]
    elif not ifname:
        raise PeerError("the workstation daemon needs an interface")
    work = os.path.join(workdir(lab.prefix), f"avahi-{ns}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "services"))
    for i, svc in enumerate(services):
        with open(os.path.join(work, "services", f"s{i:03d}.service"), "w") as f:
            f.write(_service_xml(svc))
    with open(os.path.join(work, "hosts"), "w") as f:
        f.writelines(f"{addr} {name}\n" for addr, name in hosts)
    with open(os.path.join(work, "avahi-daemon.conf"), "w") as f:
        f.write(
            _AVAHI_CONF.format(
                host_name=host_name,
                ipv4="yes" if ipv4 else "no",
                ipv6="yes" if ipv6 else "no",
                ifname=ifname,
                dbus="yes" if dbus_address else "no",
                addresses="yes" if publish_addresses else "no",
            )
        )
    env = {"WORK": work}
    if dbus_address:
        env["DBUS_SYSTEM_BUS_ADDRESS"] = dbus_address
    info = {"host_name": host_name, "services": list(services), "hosts": list(hosts)}
    return _spawn(lab, ns, "avahi", _AVAHI_SCRIPT, work, env, info)


def wait_avahi(peers, timeout=START_TIMEOUT):
    """Until every daemon has finished probing and registered all its services."""

    def done(p, text):
        if "Server startup complete" not in text:
            return False
        return text.count("successfully established") >= len(p.info["services"])

    _wait_log(peers, done, timeout, "avahi registration")


# ----------------------------------------------------------------------------
# dnsmasq: a unicast DNS-SD domain


_DNSMASQ_SCRIPT = r"""
exec dnsmasq --keep-in-foreground --conf-file="$WORK/dnsmasq.conf" --log-facility=-
"""


def _wire_name(labels):
    return "".join(f"{len(b):02x}" + b.hex() for b in (label.encode() for label in labels)) + "00"


def standard_zone(domain, instances, browse_under=(), service_type="_http._tcp"):
    """dnsmasq lines of a standard DNS-SD zone: instances [(instance, host, address,
    port, txt)] listed by PTR at <service_type>.<domain>, each with its SRV, TXT (txt
    strings, none when empty) and its host's A record (none when address is None);
    browse_under: domains whose b._dns-sd._udp and lb._dns-sd._udp name `domain`.
    PTR data is written raw, so instance names keep their case and may hold a dot
    (dnsmasq cannot answer for such a name itself: its SRV lookup finds nothing)."""
    lines = [f"local=/{domain}/"]
    for under in browse_under:
        lines += [f"ptr-record={kind}._dns-sd._udp.{under},{domain}" for kind in ("b", "lb")]
    for instance, host, address, port, txt in instances:
        name = f"{instance}.{service_type}.{domain}"
        lines.append(f"dns-rr={service_type}.{domain},12,{_wire_name([instance, *service_type.split('.'), *domain.split('.')])}")
        if "." not in instance:
            lines.append(f"srv-host={name},{host},{port},0,0")
            if txt:
                lines.append(f"txt-record={name}," + ",".join(json.dumps(t) for t in txt))
        if address:
            lines.append(f"host-record={host},{address}")
    return lines


def start_dnsmasq(lab, device, domain, srv, hosts, txt=(), service_type="_http._tcp", ptr=(), extra=()):
    """dnsmasq on a single device serving `domain`: srv is [(target, port)] for
    <service_type>.<domain>, hosts [(name, address)] (IPv4 or IPv6), txt the
    strings of the TXT record of <service_type>.<domain>, ptr [(IPv4 address, name)]
    reverse records only (no address record for the name); extra: further config
    lines (standard_zone's, say)."""
    dev = device if isinstance(device, dict) else lab.device(device)
    if dev["kind"] != "single":
        raise PeerError("dnsmasq needs a single device")
    ns = dev["namespace"]
    work = os.path.join(workdir(lab.prefix), f"dnsmasq-{ns}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    name = f"{service_type}.{domain}"
    lines = [
        "no-resolv",
        "no-hosts",
        "no-poll",
        "port=53",
        f"listen-address={dev['ip']}",
        "bind-interfaces",
        "user=root",
        "group=root",
        "pid-file=/run/dnsmasq.pid",
        f"local=/{domain}/",
        "log-queries",
    ]
    lines += [f"srv-host={name},{target},{port},0,0" for target, port in srv]
    by_name = collections.OrderedDict()
    for host, addr in hosts:
        by_name.setdefault(host, []).append(addr)
    lines += [f"host-record={host},{','.join(addrs)}" for host, addrs in by_name.items()]
    lines += [f"ptr-record={'.'.join(reversed(addr.split('.')))}.in-addr.arpa,{host}" for addr, host in ptr]
    if txt:
        lines.append(f"txt-record={name}," + ",".join(json.dumps(t) for t in txt))
    lines += extra
    with open(os.path.join(work, "dnsmasq.conf"), "w") as f:
        f.write("\n".join(lines) + "\n")
    info = {"ip": dev["ip"], "domain": domain, "srv": list(srv), "hosts": list(hosts), "txt": list(txt)}
    peer = _spawn(lab, ns, "dnsmasq", _DNSMASQ_SCRIPT, work, {"WORK": work}, info)
    _wait_log([peer], lambda p, t: "started, version" in t, START_TIMEOUT, "dnsmasq start")
    return peer


# ----------------------------------------------------------------------------
# hostile_responder.py


def start_hostile(lab, device, *extra):
    """Start hostile_responder.py on a single device (extra: its flags)."""
    dev = device if isinstance(device, dict) else lab.device(device)
    if dev["kind"] != "single":
        raise PeerError("the responder needs a single device")
    ns = dev["namespace"]
    work = os.path.join(workdir(lab.prefix), f"hostile-{ns}")
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, "hostile.log")
    argv = [sys.executable, os.path.join(HERE, "hostile_responder.py"), "--ip", dev["ip"], *extra]
    with open(log, "wb") as logf:
        proc = lab.popen(dev, argv, stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT, env=launcher_env(ns), start_new_session=True)
    peer = Peer("hostile", ns, proc, log, work, {"ip": dev["ip"], "args": list(extra)})
    _wait_log([peer], lambda p, t: "ready" in t, START_TIMEOUT, "responder start")
    return peer


# ----------------------------------------------------------------------------
# D-Bus system bus in the workstation (for avahi-browse)


_BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_destination="org.freedesktop.DBus"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
  <include ignore_missing="no">/usr/share/dbus-1/system.d/avahi-dbus.conf</include>
</busconfig>
"""

_DBUS_SCRIPT = r"""
mkdir -p /run/dbus
exec dbus-daemon --nofork --nopidfile --nosyslog --config-file="$WORK/bus.conf"
"""


def start_dbus(lab):
    """A private system bus in the workstation; returns (Peer, bus address)."""
    ns = lab.ws
    work = os.path.join(workdir(lab.prefix), f"dbus-{ns}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    sock = os.path.join(work, "bus")
    with open(os.path.join(work, "bus.conf"), "w") as f:
        f.write(_BUS_CONF.format(socket=escape(sock)))
    peer = _spawn(lab, ns, "dbus", _DBUS_SCRIPT, work, {"WORK": work})
    deadline = time.monotonic() + START_TIMEOUT
    while not os.path.exists(sock):
        if not peer.alive() or time.monotonic() > deadline:
            raise PeerError(f"dbus-daemon did not come up:\n{peer.log_text()[-2000:]}")
        time.sleep(0.02)
    return peer, f"unix:path={sock}"


def avahi_browse(lab, bus_address, service_type="_http._tcp", timeout=30.0):
    """Run `avahi-browse --resolve --terminate --parsable` in the workstation
    against the daemon on bus_address; returns ([(seconds, line)], rc, stderr)."""
    import select

    argv = ["env", f"DBUS_SYSTEM_BUS_ADDRESS={bus_address}", "avahi-browse", "--resolve", "--terminate", "--parsable", service_type]
    t0 = time.monotonic()
    proc = lab.popen(None, argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    lines, buf = [], b""
    try:
        while True:
            left = t0 + timeout - time.monotonic()
            if left <= 0:
                raise PeerError(f"avahi-browse still running after {timeout}s")
            ready, _, _ = select.select([proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            now = time.monotonic() - t0
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                lines.append((now, line.decode(errors="replace")))
        rc = proc.wait(timeout=5)
        err = proc.stderr.read().decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    return lines, rc, err


def unescape_avahi(text):
    """avahi-browse --parsable writes special bytes of names as \\DDD."""
    raw = re.sub(rb"\\(\d{3})", lambda m: bytes([int(m.group(1))]), text.encode())
    raw = re.sub(rb"\\(.)", rb"\1", raw)
    return raw.decode(errors="replace")


def parse_browse(lines):
    """Resolved IPv4 entries of avahi-browse output: {name: (seconds, host, ip, port)}."""
    out = {}
    for t, line in lines:
        f = line.split(";")
        if len(f) >= 9 and f[0] == "=" and f[2] == "IPv4":
            out.setdefault(unescape_avahi(f[3]), (t, f[6], f[7], int(f[8])))
    return out


# ----------------------------------------------------------------------------
# mDNS query from inside a lab namespace (checks peers without the scanner)


_QUERY_SCRIPT = r"""
import json, socket, sys, time
sys.path.insert(0, sys.argv[2])
import mdns_peers as m
a = json.loads(sys.argv[1])
if not m.in_expected_netns():
    sys.exit("refusing to send mDNS outside the lab namespace")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((a["source"], 0))
s.settimeout(0.05)
out, end, next_q = [], time.monotonic() + a["seconds"], 0.0
while time.monotonic() < end:
    if time.monotonic() >= next_q:
        s.sendto(m.query(a["name"], a["qtype"]), (m.MDNS_GROUP, m.MDNS_PORT))
        next_q = time.monotonic() + a["every"]
    try:
        data, src = s.recvfrom(65536)
    except socket.timeout:
        continue
    try:
        _, _, recs = m.parse(data)
    except ValueError:
        out.append({"from": src[0], "error": True})
        continue
    out.append({"from": src[0], "records": recs})
print(json.dumps(out))
"""


def mdns_query(lab, name, qtype=TYPE_PTR, seconds=1.0, every=0.35, source=None, target=None):
    """Ask `name` by multicast from the workstation (or a lab namespace `target`)
    with the unicast-response bit and collect the replies sent to our port."""
    source = source or lab.interfaces[0]["ip"]
    args = json.dumps({"name": name, "qtype": qtype, "seconds": seconds, "every": every, "source": source})
    ns = lab._ns_of(target)
    out = lab.exec(target, [sys.executable, "-c", _QUERY_SCRIPT, args, HERE], timeout=seconds + 20, env=launcher_env(ns))
    if out.returncode != 0:
        raise PeerError(f"mdns query failed: {out.stderr.strip()}")
    return json.loads(out.stdout)


# ----------------------------------------------------------------------------
# Running the scanner in the workstation


class StreamRun:
    """One `scanner stream` run: records with their arrival times (seconds
    after start), exit status, stderr, the sampled peak memory (VmHWM) and the
    length of its longest line in bytes, line feed included."""

    def __init__(self, rc, records, times, stderr, hwm, longest_line):
        self.rc, self.records, self.times, self.stderr, self.hwm = rc, records, times, stderr, hwm
        self.longest_line = longest_line

    def of_type(self, kind):
        return [r for r in self.records if r.get("type") == kind]

    def devices(self):
        return [r["device"] for r in self.of_type("device")]

    def diagnostics(self, stage=None):
        out = [r["diagnostic"] for r in self.of_type("serviceDiscoveryDiagnostic")]
        return out if stage is None else [d for d in out if d.get("stage") == stage]

    def final_devices(self):
        """The last record of each device. A device line carries the device as
        merged so far, so a line supersedes the earlier one it matches the way
        the scanner matches devices: same interface and the same MAC, or the
        same IP without a MAC conflict, or a shared host name."""
        out, by_mac, by_ip, by_host = [], {}, {}, {}
        for d in self.devices():
            itf, mac, ip = d.get("interfaceName"), d.get("mac"), d.get("ip")
            at = by_mac.get((itf, mac)) if mac else None
            if at is None and ip in by_ip.get(itf, {}):
                at = by_ip[itf][ip]
                if mac and out[at].get("mac") and out[at]["mac"] != mac:
                    at = None
            if at is None:
                for h in d.get("hostnames") or []:
                    k = by_host.get((itf, h))
                    if k is not None and (not ip or not out[k].get("ip") or out[k]["ip"] == ip):
                        at = k
                        break
            if at is None:
                at = len(out)
                out.append(d)
            out[at] = d
            if mac:
                by_mac[(itf, mac)] = at
            if ip:
                by_ip.setdefault(itf, {})[ip] = at
            for h in d.get("hostnames") or []:
                by_host[(itf, h)] = at
        return out

    def last_device_time(self):
        ts = [t for t, r in zip(self.times, self.records) if r.get("type") == "device"]
        return ts[-1] if ts else None


def _vm_hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return None


def stream_scanner(lab, scanner, args, timeout=30.0, sample_memory=False):
    """Run `scanner stream ARGS` in the workstation, reading lines as they come.
    scanner is a lab.Helper or the helper's path. With sample_memory, VmHWM of
    the process that runs the helper (under wine, the wine process the program
    lives in) is read every few ms."""
    import select
    import tempfile

    if isinstance(scanner, str):
        scanner = labmod.Helper(scanner)
    with tempfile.TemporaryFile() as err:
        t0 = time.monotonic()
        proc = lab.popen(None, scanner.command("stream", *args), stdout=subprocess.PIPE, stderr=err, bufsize=0)
        fd = proc.stdout.fileno()
        buf, records, times, hwm, longest = b"", [], [], None, 0
        deadline = t0 + timeout
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise PeerError(f"scanner stream {args} still running after {timeout}s")
                if sample_memory:
                    pid = scanner.pid(proc.pid)
                    if pid:
                        hwm = max(hwm or 0, _vm_hwm(pid) or 0)
                ready, _, _ = select.select([fd], [], [], min(left, 0.005 if sample_memory else left))
                if not ready:
                    continue
                chunk = os.read(fd, 1 << 20)
                now = time.monotonic() - t0
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    longest = max(longest, len(line) + 1)
                    if line.strip():
                        try:
                            records.append(json.loads(line))
                        except ValueError:
                            raise PeerError(f"stream line is not JSON: {line[:200]!r}")
                        times.append(now)
            rc = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        if buf.strip():
            raise PeerError(f"stream ended with an unterminated line: {buf[:200]!r}")
        err.seek(0)
        return StreamRun(rc, records, times, err.read().decode(errors="replace"), hwm, longest)


def add_address(lab, device, cidr):
    """Give a single device one more address (e.g. IPv6) on its interface."""
    dev = device if isinstance(device, dict) else lab.device(device)
    argv = ["ip", "-n", dev["namespace"], "addr", "add", cidr, "dev", dev["ifname"]]
    if ":" in cidr:
        argv.append("nodad")  # usable at once, no duplicate-detection wait
    labmod._run(argv, timeout=10)


def stop_all(peers):
    for p in reversed(list(peers)):
        try:
            p.stop()
        except Exception:  # noqa: BLE001 - teardown goes on
            pass


def missing_tools(*tools):
    """The tools of this list that are not installed (sbin included)."""
    path = os.environ.get("PATH", "") + os.pathsep + "/usr/sbin:/sbin"
    return [t for t in tools if not shutil.which(t, path=path)]


def cleanup(prefix):
    shutil.rmtree(workdir(prefix), ignore_errors=True)
