#!/usr/bin/env python3
"""An mDNS responder for what avahi will not send: answers split over several
datagrams, answers given only to follow-up questions, malformed datagrams and
floods. Runs inside a lab device namespace (started with `ip netns exec`, see
mdns_peers.launcher_env) and refuses to run anywhere else.

  hostile_responder.py --ip 198.18.1.15            the scenario set below
  hostile_responder.py --ip 198.18.1.17 --flood 3000 --flood-unresolved 1000
  hostile_responder.py --ip 198.18.1.18 --bloat 4
  hostile_responder.py --ip 198.18.1.19 --crowd 64

Scenario set, on every browse question for _http._tcp.local.:
  - SPLIT: PTR, SRV and TXT to the querier; the A record for the SRV target
    follows 250 ms later in its own datagram to the group, and an A question
    for that host is never answered;
  - ASKED: PTR only; SRV, TXT and A come only as answers to those questions;
  - RAGGED: a TXT record whose second string claims more bytes than are left
    (a bad record: the instance resolves without attributes);
  - SURVIVOR: a complete answer in a datagram that also holds a PTR record
    whose target is a compression loop (only that record is unreadable);
  - WIDE: an A record 16 bytes long (no IPv4 address), also as the answer to
    A questions, so the host never resolves;
  - LONG_NAME: an instance name over 255 bytes whose host never resolves;
  - POISON: datagrams that cannot be read at all (compression loop in an owner
    name, RDATA past the end, a record count past the end, a label type byte,
    a pointer past the end, an 11-byte packet), each also carrying a complete
    answer for an instance that must therefore never show up.
Every datagram goes both to the querier (unicast) and, for the unsolicited
ones, to the group, so both of a browser's sockets see them.

Flood mode: on the first browse question, N complete instances (maker names,
distinct MACs, addresses spread over 198.18.1.30-89) and M instances announced only
by PTR, sent to the group in paced bursts; nothing else is answered.

Crowd mode: every browse question is answered with N complete instances on the
responder's own address, each with a host name of its own (one of them holding a
control character), several to a datagram; nothing else is answered.

Bloat mode: every browse question is answered with N complete instances on the
responder's own address, one datagram each, every one with a TXT record of 60 KB
of control bytes (which JSON writes as six bytes each); nothing else is answered.
"""

import argparse
import heapq
import ipaddress
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdns_peers as m  # noqa: E402

BROWSE = "_http._tcp.local."
MAX_DATAGRAM = 1400
SPLIT_DELAY = 0.25

# (instance, host, ipv4, port, txt strings)
SPLIT = ("Tesk S10 Split Sensor (02-7b-3d-5a-00-01)", "split-sensor.local.", "198.18.1.201", 8080, ("path=/split", "model=S10"))
ASKED = ("Asked Only Panel", "asked-panel.local.", "198.18.1.202", 8081, ("path=/asked",))
RAGGED = ("Ragged Txt Lamp", "ragged-lamp.local.", "198.18.1.203", 80, ("path=/ragged",))
SURVIVOR = ("Loop Survivor Clock", "survivor-clock.local.", "198.18.1.204", 80, ("path=/clock",))
WIDE = ("Wide A Box", "wide-a-box.local.", None, 80, ())
LONG_NAME = (".".join(c * 60 for c in "LMNO"), "long-name-host.local.", None, 80, ())
POISON = ("Poison Loop", "Poison Rdata", "Poison Count", "Poison Label", "Poison Pointer")
POISON_IP = "198.18.1.209"


def fqdn(instance):
    return f"{instance}.{BROWSE}"


def name_bytes(name):
    """Wire form of a name whose labels may hold dots (split only at the
    browse suffix), for instance names made of free text."""
    if name.endswith("." + BROWSE):
        head = name[: -len(BROWSE) - 1]
        return bytes([len(head.encode())]) + head.encode() + m.encode_name(BROWSE)
    return m.encode_name(name)


def full_answer(instance, host, ip, port, txt, with_a=True):
    owner = name_bytes(fqdn(instance))
    recs = [
        m.rr(BROWSE, m.TYPE_PTR, owner, 4500),
        m.rr(owner, m.TYPE_SRV, struct.pack("!HHH", 0, 0, port) + m.encode_name(host), 120, m.CLASS_IN | m.CACHE_FLUSH),
        m.rr(owner, m.TYPE_TXT, m.txt_rdata(txt), 4500, m.CLASS_IN | m.CACHE_FLUSH),
    ]
    if with_a and ip:
        recs.append(m.rr_a(host, ip))
    return recs


def poison_datagrams():
    """Datagrams a reader must drop whole; each carries a complete answer for a
    Poison instance ahead of the defect."""
    out = []
    for i, name in enumerate(POISON):
        good = full_answer(name, f"poison-{i}.local.", POISON_IP, 80, ("poison=1",))
        body = m.response(good)[12:]
        count = len(good) + 1
        if name == "Poison Loop":
            off = 12 + len(body)
            bad = bytes([0xC0 | (off >> 8), off & 0xFF]) + struct.pack("!HHIH", m.TYPE_A, 1, 120, 4) + bytes(4)
        elif name == "Poison Rdata":
            bad = m.encode_name("poison-rdata.local.") + struct.pack("!HHIH", m.TYPE_A, 1, 120, 200) + bytes(4)
        elif name == "Poison Count":
            bad = m.encode_name("cut.local.") + struct.pack("!HHH", m.TYPE_A, 1, 0)  # stops mid-header
        elif name == "Poison Label":
            bad = b"\x7fbad\x00" + struct.pack("!HHIH", m.TYPE_A, 1, 120, 4) + bytes(4)
        else:  # Poison Pointer: a pointer past the end of the datagram
            bad = b"\xff\xff" + struct.pack("!HHIH", m.TYPE_A, 1, 120, 4) + bytes(4)
        out.append(struct.pack("!HHHHHH", 0, 0x8400, 0, count, 0, 0) + body + bad)
    out.append(b"\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00")  # 11 bytes
    return out


def survivor_datagram():
    """A complete answer plus one PTR whose target is a pointer to itself."""
    recs = full_answer(*SURVIVOR)
    head = m.response(recs)
    owner = m.encode_name(BROWSE)
    rdata_at = len(head) + len(owner) + 10
    loop_ptr = owner + struct.pack("!HHIH", m.TYPE_PTR, 1, 4500, 2) + bytes([0xC0 | (rdata_at >> 8), rdata_at & 0xFF])
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(recs) + 1, 0, 0) + head[12:] + loop_ptr


def ragged_datagram():
    instance, host, ip, port, _ = RAGGED
    owner = name_bytes(fqdn(instance))
    txt = b"\x0cpath=/ragged" + b"\x40only-a-few-bytes"  # second length runs past the end
    recs = [
        m.rr(BROWSE, m.TYPE_PTR, owner, 4500),
        m.rr(owner, m.TYPE_SRV, struct.pack("!HHH", 0, 0, port) + m.encode_name(host), 120),
        m.rr(owner, m.TYPE_TXT, txt, 4500),
        m.rr_a(host, ip),
    ]
    return m.response(recs)


def wide_a(host):
    return m.rr(host, m.TYPE_A, bytes(16), 120)


def long_name_datagram():
    instance, host, _, port, _ = LONG_NAME
    labels = instance.split(".")
    owner = b"".join(bytes([len(x)]) + x.encode() for x in labels) + m.encode_name(BROWSE)
    recs = [
        m.rr(BROWSE, m.TYPE_PTR, owner, 4500),
        m.rr(owner, m.TYPE_SRV, struct.pack("!HHH", 0, 0, port) + m.encode_name(host), 120),
    ]
    return m.response(recs)


def pack(records, limit=MAX_DATAGRAM):
    """Group records into datagrams of at most limit bytes."""
    out, cur, size = [], [], 12
    for r in records:
        if cur and size + len(r) > limit:
            out.append(m.response(cur))
            cur, size = [], 12
        cur.append(r)
        size += len(r)
    if cur:
        out.append(m.response(cur))
    return out


BLOAT_HOST = "bloat-box.local."
BLOAT_TXT_STRINGS = 240  # of 255 bytes each: 61,440 bytes of TXT data


def bloat_instances(n):
    return [f"Bloat Box {i}" for i in range(1, n + 1)]


def bloat_datagrams(n, ip):
    control = bytes(1 + i % 31 for i in range(250))
    txt = b"".join(bytes([255]) + b"k%03d=" % k + control for k in range(BLOAT_TXT_STRINGS))
    out = []
    for instance in bloat_instances(n):
        owner = name_bytes(fqdn(instance))
        recs = [
            m.rr(BROWSE, m.TYPE_PTR, owner, 4500),
            m.rr(owner, m.TYPE_SRV, struct.pack("!HHH", 0, 0, 80) + m.encode_name(BLOAT_HOST), 120, m.CLASS_IN | m.CACHE_FLUSH),
            m.rr(owner, m.TYPE_TXT, txt, 4500, m.CLASS_IN | m.CACHE_FLUSH),
            m.rr_a(BLOAT_HOST, ip),
        ]
        out.append(m.response(recs))
    return out


CROWD_CONTROL_HOST = "crowd-bell\x07.local."  # a BEL inside a label


def crowd_instances(n):
    return [f"Crowd Box {i:02d}" for i in range(n)]


def crowd_datagrams(n, ip):
    groups = []
    for i, instance in enumerate(crowd_instances(n)):
        host = CROWD_CONTROL_HOST if i == 1 else f"crowd-{i:02d}.local."
        groups.append(b"".join(full_answer(instance, host, ip, 80, (f"n={i}",))))
    out, cur = [], []
    for blob in groups:
        if cur and sum(map(len, cur)) + len(blob) + 12 > MAX_DATAGRAM:
            out.append(struct.pack("!HHHHHH", 0, 0x8400, 0, 4 * len(cur), 0, 0) + b"".join(cur))
            cur = []
        cur.append(blob)
    if cur:
        out.append(struct.pack("!HHHHHH", 0, 0x8400, 0, 4 * len(cur), 0, 0) + b"".join(cur))
    return out


def flood_datagrams(n, unresolved):
    complete, ptr_only = [], []
    for i in range(n):
        mac = f"02-7b-3d-f0-{i >> 8:02x}-{i & 0xFF:02x}"
        host = f"flood-{i:04d}.local."
        ip = str(ipaddress.IPv4Address("198.18.1.30") + i % 60)  # clear of the other peers' addresses
        recs = full_answer(f"Tesk F1 Flood {i:04d} ({mac})", host, ip, 80, (f"n={i}",))
        recs.append(m.rr_aaaa(host, f"fd54:4c41::f:{i:x}"))  # no AAAA follow-ups for these
        complete.append(b"".join(recs))
    for i in range(unresolved):
        ptr_only.append(m.rr(BROWSE, m.TYPE_PTR, name_bytes(fqdn(f"Flood Ghost {i:04d}")), 4500))
    # full_answer() groups are kept whole so each instance arrives in one datagram
    out, cur, size, count = [], [], 12, 0
    for blob in complete:
        if cur and size + len(blob) > MAX_DATAGRAM:
            out.append(struct.pack("!HHHHHH", 0, 0x8400, 0, count, 0, 0) + b"".join(cur))
            cur, size, count = [], 12, 0
        cur.append(blob)
        size += len(blob)
        count += 5
    if cur:
        out.append(struct.pack("!HHHHHH", 0, 0x8400, 0, count, 0, 0) + b"".join(cur))
    return out + pack(ptr_only)


class Responder:
    def __init__(self, ip, flood=0, flood_unresolved=0, bloat=0, crowd=0):
        self.ip = ip
        self.crowd = crowd_datagrams(crowd, ip) if crowd else []
        self.flood = flood
        self.flood_unresolved = flood_unresolved
        self.bloat = bloat_datagrams(bloat, ip) if bloat else []
        self.flooded = False
        self.timers = []  # heap of (due, seq, datagram, destination)
        self.seq = 0
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        s.bind(("0.0.0.0", m.MDNS_PORT))
        mreq = socket.inet_aton(m.MDNS_GROUP) + socket.inet_aton(ip)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        self.sock = s
        self.group = (m.MDNS_GROUP, m.MDNS_PORT)

    def send(self, data, dest):
        try:
            self.sock.sendto(data, dest)
        except OSError as exc:
            print(f"send to {dest} failed: {exc}", file=sys.stderr)

    def later(self, delay, data, dest):
        self.seq += 1
        heapq.heappush(self.timers, (time.monotonic() + delay, self.seq, data, dest))

    def on_browse(self, src):
        if self.bloat or self.crowd:
            for d in self.bloat or self.crowd:
                self.send(d, src)
            return
        if self.flood or self.flood_unresolved:
            if not self.flooded:
                self.flooded = True
                for k, d in enumerate(flood_datagrams(self.flood, self.flood_unresolved)):
                    self.send(d, self.group)
                    if k % 16 == 15:
                        time.sleep(0.002)  # paced: a burst, not a lost cause
            return
        split = full_answer(*SPLIT, with_a=False)
        asked = [m.rr(BROWSE, m.TYPE_PTR, name_bytes(fqdn(ASKED[0])), 4500)]
        wide = full_answer(*WIDE) + [wide_a(WIDE[1])]
        self.send(m.response(split + asked + wide), src)
        self.later(SPLIT_DELAY, m.response([m.rr_a(SPLIT[1], SPLIT[2])]), self.group)
        for d in [ragged_datagram(), survivor_datagram(), long_name_datagram(), *poison_datagrams()]:
            self.send(d, src)
            self.send(d, self.group)

    def on_question(self, name, qtype, src, reply_to):
        key = name.lower()
        if key == BROWSE.lower() and qtype in (m.TYPE_PTR, 255):
            self.on_browse(reply_to)
            return
        if self.flood or self.flood_unresolved or self.bloat or self.crowd:
            return
        instance, host, ip, port, txt = ASKED
        answer = None
        if key == fqdn(instance).lower() and qtype == m.TYPE_SRV:
            answer = m.rr(name_bytes(fqdn(instance)), m.TYPE_SRV, struct.pack("!HHH", 0, 0, port) + m.encode_name(host), 120)
        elif key == fqdn(instance).lower() and qtype == m.TYPE_TXT:
            answer = m.rr(name_bytes(fqdn(instance)), m.TYPE_TXT, m.txt_rdata(txt), 4500)
        elif key == host.lower() and qtype == m.TYPE_A:
            answer = m.rr_a(host, ip)
        elif key == WIDE[1].lower() and qtype == m.TYPE_A:
            answer = wide_a(WIDE[1])
        if answer:
            self.send(m.response([answer]), reply_to)

    def serve(self):
        while True:
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            ready, _, _ = select.select([self.sock], [], [], timeout)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, data, dest = heapq.heappop(self.timers)
                self.send(data, dest)
            if not ready:
                continue
            data, src = self.sock.recvfrom(65536)
            if src[0] == self.ip or len(data) < 12 or struct.unpack("!H", data[2:4])[0] & 0x8000:
                continue  # our own or a response
            try:
                _, questions, _ = m.parse(data)
            except ValueError:
                continue
            for name, qtype, qclass in questions:
                # Unicast when asked (QU bit) or when the querier is not on 5353.
                unicast = bool(qclass & m.QU_BIT) or src[1] != m.MDNS_PORT
                self.on_question(name, qtype, src, src if unicast else self.group)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ip", required=True, help="this device's own address (lab interface)")
    ap.add_argument("--flood", type=int, default=0, help="complete instances to flood with")
    ap.add_argument("--flood-unresolved", type=int, default=0, help="PTR-only instances to flood with")
    ap.add_argument("--bloat", type=int, default=0, help="instances with 60 KB TXT records of control bytes")
    ap.add_argument("--crowd", type=int, default=0, help="instances on this address, each with its own host name")
    args = ap.parse_args(argv)
    if not m.in_expected_netns():
        print("hostile_responder: not inside the lab namespace it was started for; refusing", file=sys.stderr)
        return 97
    r = Responder(args.ip, args.flood, args.flood_unresolved, args.bloat, args.crowd)
    print("ready", flush=True)
    try:
        r.serve()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
