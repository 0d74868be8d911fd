#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/corpus: realistic mDNS responses for _http._tcp.local.

Each seed is a sequence of datagrams, each prefixed by its big-endian 16-bit length,
the layout dns_datagram_fuzz.cpp reads. Run from anywhere: python3 fuzz/make_seeds.py
"""
import os
import struct

PTR, TXT, A, AAAA, SRV = 12, 16, 1, 28, 33
IN, FLUSH = 1, 0x8001  # cache-flush bit set on unique records, as responders do
SERVICE = "_http._tcp.local."


class Datagram:
    """One DNS message with name compression, like a real responder writes."""

    def __init__(self, flags=0x8400, questions=()):
        self.body = bytearray()
        self.names = {}
        self.counts = [len(questions), 0, 0, 0]
        self.flags = flags
        for name, qtype in questions:
            self.name(name)
            self.body += struct.pack(">HH", qtype, IN)

    def offset(self):
        return 12 + len(self.body)

    def name(self, name, out=None):
        out = self.body if out is None else out
        labels = [l for l in name.split(".") if l]
        for i in range(len(labels)):
            suffix = ".".join(labels[i:]) + "."
            if suffix in self.names:
                out += struct.pack(">H", 0xC000 | self.names[suffix])
                return
            if out is self.body:
                self.names[suffix] = self.offset()
            raw = labels[i].encode()
            out += bytes([len(raw)]) + raw
        out += b"\0"

    def record(self, section, name, rtype, rdata_fn, rclass=IN, ttl=4500):
        self.name(name)
        self.body += struct.pack(">HHI", rtype, rclass, ttl)
        at = len(self.body)
        self.body += b"\0\0"
        start = self.offset()
        rdata_fn(start)
        length = self.offset() - start
        self.body[at : at + 2] = struct.pack(">H", length)
        self.counts[section] += 1

    def ptr(self, name, target, section=1):
        self.record(section, name, PTR, lambda _: self.name(target))

    def srv(self, name, host, port, section=1):
        def rdata(_):
            self.body += struct.pack(">HHH", 0, 0, port)
            self.name(host)

        self.record(section, name, SRV, rdata, FLUSH, 120)

    def txt(self, name, entries, section=1):
        def rdata(_):
            for e in entries:
                self.body += bytes([len(e)]) + e

        self.record(section, name, TXT, rdata, FLUSH)

    def a(self, name, ip, section=3):
        packed = bytes(int(x) for x in ip.split("."))
        self.record(section, name, A, lambda _: self.body.extend(packed), FLUSH, 120)

    def aaaa(self, name, packed, section=3):
        self.record(section, name, AAAA, lambda _: self.body.extend(packed), FLUSH, 120)

    def bytes(self):
        return struct.pack(">HHHHHH", 0, self.flags, *self.counts) + bytes(self.body)


def frame(*datagrams):
    out = bytearray()
    for d in datagrams:
        raw = d if isinstance(d, (bytes, bytearray)) else d.bytes()
        out += struct.pack(">H", len(raw)) + raw
    return bytes(out)


V6 = bytes.fromhex("fe80000000000000021122fffe334455")
V4_MAPPED = bytes(10) + b"\xff\xff" + bytes([192, 168, 1, 51])


def full_response():
    inst = "Office Printer." + SERVICE
    d = Datagram()
    d.ptr(SERVICE, inst)
    d.srv(inst, "printer-1.local.", 80, section=3)
    d.txt(inst, [b"txtvers=1", b"path=/", b"product=(LaserJet)", b"note"], section=3)
    d.a("printer-1.local.", "192.168.1.50")
    d.aaaa("printer-1.local.", V6)
    return frame(d)


def spread_over_datagrams():
    inst = "Kitchen Display." + SERVICE
    d1 = Datagram()
    d1.ptr(SERVICE, inst)
    d2 = Datagram()
    d2.srv(inst, "kitchen.local.", 8080)
    d2.txt(inst, [b"path=/ui", b"=nokey", b""])
    d3 = Datagram()
    d3.aaaa("kitchen.local.", V4_MAPPED)
    d4 = Datagram()
    d4.a("KITCHEN.local.", "192.168.1.52")
    return frame(d1, d2, d3, d4)


def unicast_reply_with_question():
    # A reply to a unicast-response question echoes the question, as some responders do.
    inst = "NAS." + SERVICE
    d = Datagram(questions=[(inst, SRV)])
    d.srv(inst, "nas.local.", 5000)
    d.a("nas.local.", "10.0.0.7", section=1)
    return frame(d)


def two_instances_one_host():
    d = Datagram()
    for name in ("Camera A", "Camera B"):
        inst = name + "." + SERVICE
        d.ptr(SERVICE, inst)
        d.srv(inst, "cam.local.", 80, section=3)
    d.a("cam.local.", "172.16.0.9")
    return frame(d, Datagram(flags=0))  # and an empty query datagram


def hostile_names():
    # A pointer loop, then a record whose SRV target pointer runs off the end.
    loop = bytearray(struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0))
    loop += b"\xc0\x0c" + struct.pack(">HHIH", PTR, IN, 10, 2) + b"\xc0\x0c"
    d = Datagram()
    inst = "Broken." + SERVICE
    d.ptr(SERVICE, inst)
    d.srv(inst, "x.local.", 1)
    cut = d.bytes()[:-3]
    return frame(bytes(loop), cut)


SEEDS = {
    "full_response": full_response,
    "spread_over_datagrams": spread_over_datagrams,
    "unicast_reply_with_question": unicast_reply_with_question,
    "two_instances_one_host": two_instances_one_host,
    "hostile_names": hostile_names,
}

if __name__ == "__main__":
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out_dir, exist_ok=True)
    for name, fn in SEEDS.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(fn())
