#!/usr/bin/python3
"""A tiny DNS server for the test names: UDP on port 53, A records read from a file in hosts format
(re-read when it changes, so that names can be added while it runs), an empty answer for other
record types of a known name and NXDOMAIN for every other name. Every query is appended to a log as
one JSON line."""
import argparse
import json
import os
import socket
import struct
import time

TYPE_A = 1
CLASS_IN = 1
NOERROR, FORMERR, NXDOMAIN, NOTIMP = 0, 1, 3, 4


class Records:
    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.addresses = {}

    def lookup(self, name):
        try:
            stat = os.stat(self.path)
            stamp = (stat.st_mtime_ns, stat.st_size)
        except OSError:
            stamp = None
        if stamp != self.stamp:
            self.stamp = stamp
            self.addresses = {}
            if stamp is not None:
                with open(self.path, encoding="utf-8") as f:
                    for line in f:
                        fields = line.split("#", 1)[0].split()
                        for host in fields[1:]:
                            self.addresses.setdefault(host.lower().rstrip("."), []).append(fields[0])
        return self.addresses.get(name)


def parse_question(packet):
    """(name, type, class, end offset) of the first question."""
    labels = []
    offset = 12
    while True:
        length = packet[offset]
        offset += 1
        if length == 0:
            break
        if length & 0xC0:
            raise ValueError("compressed name in a question")
        labels.append(packet[offset:offset + length].decode("ascii").lower())
        offset += length
    qtype, qclass = struct.unpack_from("!HH", packet, offset)
    return ".".join(labels), qtype, qclass, offset + 4


def answer(packet, records):
    """The reply to one query, and what to log about it."""
    query_id, flags, qdcount = struct.unpack_from("!HHH", packet, 0)
    opcode = (flags >> 11) & 0xF
    reply_flags = 0x8000 | (opcode << 11) | 0x0400 | (flags & 0x0100) | 0x0080  # QR, AA, RD copied, RA
    if opcode != 0 or qdcount != 1:
        return struct.pack("!HHHHHH", query_id, reply_flags | NOTIMP, 0, 0, 0, 0), {"rcode": NOTIMP}
    name, qtype, qclass, end = parse_question(packet)
    question = packet[12:end]
    addresses = records.lookup(name)
    entry = {"name": name, "type": qtype}
    if addresses is None:
        entry["rcode"] = NXDOMAIN
        return struct.pack("!HHHHHH", query_id, reply_flags | NXDOMAIN, 1, 0, 0, 0) + question, entry
    answers = b""
    count = 0
    if qtype == TYPE_A and qclass == CLASS_IN:
        for address in addresses:
            # The name as a pointer to the question's; a short time to live, as nothing here is lasting.
            answers += struct.pack("!HHHIH", 0xC00C, TYPE_A, CLASS_IN, 1, 4) + socket.inet_aton(address)
            count += 1
    entry.update(rcode=NOERROR, answers=addresses if count else [])
    return struct.pack("!HHHHHH", query_id, reply_flags | NOERROR, 1, count, 0, 0) + question + answers, entry


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--records", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()

    records = Records(args.records)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    with open(args.ready, "w", encoding="utf-8") as ready:
        ready.write("ready\n")
    while True:
        packet, peer = sock.recvfrom(4096)
        try:
            reply, entry = answer(packet, records)
        except (ValueError, IndexError, struct.error, UnicodeDecodeError):
            if len(packet) < 2:
                continue
            reply, entry = packet[:2] + struct.pack("!HHHHH", 0x8000 | FORMERR, 0, 0, 0, 0), {"rcode": FORMERR}
        sock.sendto(reply, peer)
        with open(args.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"time": time.time(), **entry}) + "\n")


if __name__ == "__main__":
    main()
