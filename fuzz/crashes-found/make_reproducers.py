#!/usr/bin/env python3
"""Regenerates the slow inputs described in README.md next to this file.

Both are in the fuzz input layout (datagrams with a big-endian 16-bit length prefix).
  python3 fuzz/crashes-found/make_reproducers.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = b"\x05_http\x04_tcp\x05local\x00"  # at offset 12, the target of every c0 0c
PTR, A, SRV, IN = 12, 1, 33, 1


def header(answers):
    return struct.pack(">HHHHHH", 0, 0x8400, 0, answers, 0, 0)


def framed(datagrams):
    return b"".join(struct.pack(">H", len(d)) + d for d in datagrams)


def ptr_records(size=65507):
    # One datagram of PTR records for the browsed name: 14 bytes each, ~4700 of them.
    first = SERVICE + struct.pack(">HHIH", PTR, IN, 4500, 2) + b"\xc0\x0c"
    rec = b"\xc0\x0c" + struct.pack(">HHIH", PTR, IN, 4500, 2) + b"\xc0\x0c"
    n = (size - 12 - len(first)) // len(rec)
    return framed([header(1 + n) + first + rec * n])


def full_session(tiny=100):
    # ~260 KB of SRV records fill the session to its 10000-instance cap (all on one
    # host, which an A record resolves); then tiny empty responses follow.
    datagrams, k = [], 0
    while k < 10000:
        body = SERVICE + struct.pack(">HHIH", A, IN, 120, 4) + bytes([10, 0, 0, 1])
        n = 0
        while len(body) + 40 < 65000 and k < 10000:
            label = b"i%05d" % k
            body += bytes([len(label)]) + label + b"\xc0\x0c"
            body += struct.pack(">HHIH", SRV, IN, 120, 8) + struct.pack(">HHH", 0, 0, 80) + b"\xc0\x0c"
            n, k = n + 1, k + 1
        datagrams.append(header(n + 1) + body)
    datagrams += [header(0)] * tiny
    return framed(datagrams)


def dotted_instance_label():
    # A legal instance label with a dot in it: "Foo v1.5" under _http._tcp.local.
    label = b"Foo v1.5"
    rdata = bytes([len(label)]) + label + b"\xc0\x0c"
    return framed([header(1) + SERVICE + struct.pack(">HHIH", PTR, IN, 4500, len(rdata)) + rdata])


if __name__ == "__main__":
    for name, fn in {
        "slow_ptr_records_64k": ptr_records,
        "slow_full_session": full_session,
        "dotted_instance_label": dotted_instance_label,
    }.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(fn())
