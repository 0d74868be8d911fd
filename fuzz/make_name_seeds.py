#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/name_corpus: name answers as devices send them.

Each seed is one datagram, the layout name_answer_fuzz.cpp reads: NetBIOS node status
answers (a small table, the largest table), LLMNR PTR answers (a plain target, one
compressed into the question, a "no such name"), hostile ones (a forward compression
pointer, a name running past its record) and a resolver's name text.
Run from anywhere: python3 fuzz/make_name_seeds.py
"""
import os
import struct

NBSTAT, PTR, IN = 0x21, 12, 1
ID = 0x4A21


def header(flags, qd, an):
    return struct.pack(">HHHHHH", ID, flags, qd, an, 0, 0)


def labels(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def node_status(names, stats=bytes([0x02, 0x7B, 0x3D, 0, 0, 0x12]) + bytes(40)):
    wildcard = b"\x20CK" + b"A" * 30 + b"\0"
    data = bytes([len(names)])
    for name, suffix, flags in names:
        data += name.encode().ljust(15) + bytes([suffix]) + struct.pack(">H", flags)
    data += stats
    return header(0x8400, 0, 1) + wildcard + struct.pack(">HHIH", NBSTAT, IN, 0, len(data)) + data


def ptr_answer(target, flags=0x8000, length=None, after=b""):
    question = labels("20.1.18.198.in-addr.arpa") + struct.pack(">HH", PTR, IN)
    n = len(target) if length is None else length
    record = b"\xC0\x0C" + struct.pack(">HHIH", PTR, IN, 30, n) + target
    return header(flags, 1, 1) + question + record + after


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "name_corpus")
    os.makedirs(out, exist_ok=True)
    plain = ptr_answer(b"")
    seeds = {
        "nbstat_small": node_status([("WORKGROUP", 0x00, 0x8400), ("FILESRV", 0x20, 0x0400),
                                     ("FILESRV", 0x00, 0x0400)]),
        "nbstat_largest": node_status([("SHARE", 0x20, 0x0400)] * 254 + [("BIGTABLE", 0x00, 0x0400)]),
        "llmnr_ptr": ptr_answer(labels("winbox.lab")),
        "llmnr_ptr_into_question": ptr_answer(b"\x03pc1\xC0\x0F"),
        "llmnr_no_such_name": header(0x8003, 1, 0) + labels("20.1.18.198.in-addr.arpa") + struct.pack(">HH", PTR, IN),
        "llmnr_forward_pointer": ptr_answer(bytes([0xC0, len(plain) + 2]), length=2, after=labels("evil")),
        "llmnr_name_past_record": ptr_answer(b"\x04e", length=2, after=b"vil\0"),
        "resolver_text": b"printer-2.office.example.",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
