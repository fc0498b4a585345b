#!/usr/bin/env python3
"""Host-side UDP responders for a guest on QEMU's user-mode network, whose
gateway 10.0.2.2 stands for the host's loopback: the guest's datagrams to
10.0.2.2:PORT arrive here from 127.0.0.1.

  echo  every datagram goes back to its sender as it came.
  dns   a query in the DNS wire format (one question, class IN) for
        DNS_NAME is answered with one A record, DNS_ADDR; the same name
        with another type gets an answer without records; any other name
        gets "no such name". A datagram that is no well-formed query gets
        no answer and counts as bad.

  http  the TCP tests' file server (tools/hosttcp.py): GET /big (10 MiB)
        and /big.sha256; a request for another path counts as bad.

Run as a program, "hostresponders.py [ADDR]", it binds them all to ADDR
(127.0.0.1; "::" takes both families, as inside the middle box's
namespace), prints "ports ECHO DNS HTTP", serves
until its standard input closes, then prints its tally and
"hostresponders: verdict ok" or "hostresponders: verdict bad ..." and exits
0 or 1.
"""
import os
import select
import socket
import struct
import sys

import hosttcp

DNS_NAME = "host.tovra.test"
DNS_ADDR = bytes([192, 0, 2, 53])
DNS_TTL = 300
TYPE_A, CLASS_IN = 1, 1
RCODE_NXDOMAIN = 3
HEADER_LEN = 12
MAX_NAME = 255
MAX_LABEL = 63


class BadQuery(Exception):
    pass


def parse_query(data):
    """(id, flags, name, qtype, question bytes) of a query with one
    question; BadQuery when the datagram is none."""
    if len(data) < HEADER_LEN:
        raise BadQuery(f"{len(data)} bytes: shorter than a header")
    qid, flags, qd, an, ns, _ar = struct.unpack(">HHHHHH", data[:HEADER_LEN])
    if flags & 0x8000:
        raise BadQuery("a response, not a query")
    if (flags >> 11) & 0xF:
        raise BadQuery(f"opcode {(flags >> 11) & 0xF}")
    if qd != 1 or an or ns:
        raise BadQuery(f"{qd} questions, {an} answers, {ns} name servers")
    at, labels, length = HEADER_LEN, [], 0
    while True:
        if at >= len(data):
            raise BadQuery("name runs past the datagram")
        n = data[at]
        if n & 0xC0:
            raise BadQuery("compressed or reserved label in a question")
        at += 1
        if n == 0:
            break
        if at + n > len(data):
            raise BadQuery("label runs past the datagram")
        length += n + 1
        if length > MAX_NAME:
            raise BadQuery("name longer than 255 bytes")
        labels.append(data[at:at + n])
        at += n
    if at + 4 > len(data):
        raise BadQuery("question without its type and class")
    qtype, qclass = struct.unpack(">HH", data[at:at + 4])
    if qclass != CLASS_IN:
        raise BadQuery(f"class {qclass}")
    try:
        name = ".".join(label.decode("ascii") for label in labels)
    except UnicodeDecodeError:
        raise BadQuery("name is not ASCII")
    return qid, flags, name, qtype, data[HEADER_LEN:at + 4]


def dns_answer(data):
    """The reply to one datagram; BadQuery for a malformed one."""
    qid, flags, name, qtype, question = parse_query(data)
    known = name.lower() == DNS_NAME
    records = []
    if known and qtype == TYPE_A:
        # The name by a pointer to the question's.
        records.append(struct.pack(">HHHIH", 0xC000 | HEADER_LEN, TYPE_A, CLASS_IN, DNS_TTL,
                                   len(DNS_ADDR)) + DNS_ADDR)
    # A response, authoritative, recursion desired as asked, available.
    rflags = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | (0 if known else RCODE_NXDOMAIN)
    return struct.pack(">HHHHHH", qid, rflags, 1, len(records), 0, 0) + question + b"".join(records)


class Responders:
    def __init__(self):
        self.echoed = 0
        self.answered = 0
        self.faults = []

    def echo(self, data):
        self.echoed += 1
        return data

    def dns(self, data):
        try:
            out = dns_answer(data)
        except BadQuery as e:
            self.faults.append(f"dns: {e}")
            return None
        self.answered += 1
        return out

    def verdict(self):
        lines = [f"hostresponders: {self.echoed} echoed, {self.answered} queries answered, "
                 f"{len(self.faults)} bad"]
        lines += [f"hostresponders: fault: {f}" for f in self.faults[:10]]
        lines.append(f"hostresponders: verdict bad {self.faults[0]}" if self.faults
                     else "hostresponders: verdict ok")
        return lines


def serve(socks, stop_fd):
    """socks: {socket: handler}; answers until stop_fd is readable (closed)."""
    while True:
        ready, _, _ = select.select(list(socks) + [stop_fd], [], [])
        for s in ready:
            if s == stop_fd:
                if not os.read(stop_fd, 4096):
                    return
                continue
            data, peer = s.recvfrom(1 << 16)
            out = socks[s](data)
            if out is not None:
                s.sendto(out, peer)


def bound(addr):
    s = socket.socket(hosttcp.family(addr), socket.SOCK_DGRAM)
    if s.family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind((addr, 0))
    return s


def main(argv):
    addr = argv[1] if len(argv) > 1 else "127.0.0.1"
    r = Responders()
    echo, dns = bound(addr), bound(addr)
    http = hosttcp.HttpServer(addr)
    print(f"ports {echo.getsockname()[1]} {dns.getsockname()[1]} {http.port}", flush=True)
    serve({echo: r.echo, dns: r.dns}, sys.stdin.fileno())
    http.stop()
    http_lines, http_faults = http.report()
    r.faults += http_faults
    print("\n".join(http_lines + r.verdict()), flush=True)
    return 1 if r.faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
