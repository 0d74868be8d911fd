#!/usr/bin/env python3
"""Names a lab device gives when asked directly: a NetBIOS node status answer on UDP
137 (--netbios IP=NAME) and a link-local multicast name resolution PTR answer on UDP
5355 (--llmnr IP=NAME), each bound to the device's own address. Answers only the
questions for the address it is bound to; everything else is ignored. Prints "ready"
once every socket is bound. Refuses to start in the host's network namespace."""

import argparse
import os
import selectors
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdns_peers  # noqa: E402

NBSTAT, PTR, IN = 0x21, 12, 1


def read_name(data, at):
    """(labels, offset after the name) of an uncompressed name at `at`."""
    labels = []
    while True:
        n = data[at]
        at += 1
        if n == 0:
            return labels, at
        labels.append(data[at:at + n])
        at += n


def node_status(query, name):
    ident, flags, qd = struct.unpack("!HHH", query[:6])
    labels, end = read_name(query, 12)
    qtype, _ = struct.unpack("!HH", query[end:end + 4])
    if flags & 0x8000 or qd != 1 or qtype != NBSTAT:
        return None
    entries = [
        (name, 0x00, 0x0400),  # the workstation name
        ("WORKGROUP", 0x00, 0x8400),  # a group, listed after it
        (name, 0x20, 0x0400),  # the file service
    ]
    table = bytes([len(entries)])
    for text, suffix, flags in entries:
        table += text.encode().ljust(15, b" ") + bytes([suffix]) + struct.pack("!H", flags)
    table += bytes(46)  # statistics; a zero unit ID, as Samba writes it
    rr = bytes([32]) + b"".join(labels) + b"\x00" + struct.pack("!HHIH", NBSTAT, IN, 0, len(table)) + table
    return struct.pack("!HHHHHH", ident, 0x8400, 0, 1, 0, 0) + rr


def ptr_answer(query, ip, name):
    ident, flags, qd = struct.unpack("!HHH", query[:6])
    labels, end = read_name(query, 12)
    qtype, _ = struct.unpack("!HH", query[end:end + 4])
    wanted = ".".join(reversed(ip.split("."))) + ".in-addr.arpa"
    if flags & 0x8000 or qd != 1 or qtype != PTR or b".".join(labels).decode(errors="replace").lower() != wanted:
        return None
    target = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00"
    answer = b"\xc0\x0c" + struct.pack("!HHIH", PTR, IN, 30, len(target)) + target
    return struct.pack("!HHHHHH", ident, 0x8000, 1, 1, 0, 0) + query[12:end + 4] + answer


def pairs(values):
    return [tuple(v.split("=", 1)) for v in values]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--netbios", action="append", default=[], metavar="IP=NAME")
    ap.add_argument("--llmnr", action="append", default=[], metavar="IP=NAME")
    args = ap.parse_args()
    if not mdns_peers.in_expected_netns():
        sys.exit("name_responder: not inside a lab namespace")
    sel = selectors.DefaultSelector()
    for port, answer, items in ((137, node_status, pairs(args.netbios)), (5355, None, pairs(args.llmnr))):
        for ip, name in items:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((ip, port))
            reply = (lambda q, n=name: node_status(q, n)) if answer else (lambda q, i=ip, n=name: ptr_answer(q, i, n))
            sel.register(s, selectors.EVENT_READ, reply)
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            query, peer = key.fileobj.recvfrom(1500)
            try:
                reply = key.data(query)
            except (IndexError, struct.error):
                reply = None
            if reply:
                key.fileobj.sendto(reply, peer)


if __name__ == "__main__":
    main()
