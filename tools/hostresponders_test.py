#!/usr/bin/env python3
"""The host responders of the user-mode network: the DNS-style answers,
the queries refused as malformed, the verdict, and one exchange with each
over the loopback as the program serves them."""
import os
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostresponders as hr  # noqa: E402


def name(text):
    return b"".join(bytes([len(p)]) + p.encode() for p in text.split(".")) + b"\0"


def query(qname, qtype=1, qid=0x1234, flags=0x0100, counts=(1, 0, 0, 0), qclass=1):
    return struct.pack(">HH4H", qid, flags, *counts) + name(qname) + struct.pack(">HH", qtype, qclass)


class Answers(unittest.TestCase):
    def test_the_record(self):
        q = query(hr.DNS_NAME)
        a = hr.dns_answer(q)
        qid, flags, qd, an, ns, ar = struct.unpack(">HH4H", a[:12])
        self.assertEqual((qid, qd, an, ns, ar), (0x1234, 1, 1, 0, 0))
        self.assertEqual(flags & 0x8000, 0x8000, "a response")
        self.assertEqual(flags & 0x0100, 0x0100, "recursion desired, copied")
        self.assertEqual(flags & 0xF, 0)
        self.assertEqual(a[12:len(q)], q[12:], "the question comes back")
        ptr, rtype, rclass, ttl, rdlen = struct.unpack(">HHHIH", a[len(q):len(q) + 12])
        self.assertEqual((ptr, rtype, rclass, ttl, rdlen), (0xC00C, 1, 1, hr.DNS_TTL, 4))
        self.assertEqual(a[len(q) + 12:], hr.DNS_ADDR)

    def test_other_questions(self):
        cases = [
            ("another type of the name: no records", query(hr.DNS_NAME, qtype=28), 0, 0),
            ("the name in capitals", query(hr.DNS_NAME.upper()), 0, 1),
            ("another name: no such name", query("other.tovra.test"), 3, 0),
        ]
        for what, q, rcode, answers in cases:
            with self.subTest(what):
                a = hr.dns_answer(q)
                flags, an = struct.unpack(">H2xH", a[2:8])
                self.assertEqual((flags & 0xF, an), (rcode, answers))

    def test_malformed(self):
        good = query(hr.DNS_NAME)
        cases = [
            ("empty", b""),
            ("11 bytes", good[:11]),
            ("a response", query(hr.DNS_NAME, flags=0x8100)),
            ("opcode 2", query(hr.DNS_NAME, flags=0x1000)),
            ("two questions", query(hr.DNS_NAME, counts=(2, 0, 0, 0))),
            ("an answer in a query", query(hr.DNS_NAME, counts=(1, 1, 0, 0))),
            ("name cut short", good[:20]),
            ("label past the end", good[:12] + b"\x30abc"),
            ("compressed name", good[:12] + b"\xc0\x0c" + struct.pack(">HH", 1, 1)),
            ("no type and class", good[:-4]),
            ("class 3", query(hr.DNS_NAME, qclass=3)),
            ("name over 255 bytes", struct.pack(">HH4H", 1, 0, 1, 0, 0, 0) +
             (b"\x3f" + b"a" * 63) * 5 + b"\0" + struct.pack(">HH", 1, 1)),
            ("name not ASCII", struct.pack(">HH4H", 1, 0, 1, 0, 0, 0) + b"\x02\xff\xfe\0" +
             struct.pack(">HH", 1, 1)),
        ]
        for what, q in cases:
            with self.subTest(what):
                r = hr.Responders()
                self.assertIsNone(r.dns(q))
                self.assertEqual(len(r.faults), 1)
                self.assertTrue(r.verdict()[-1].startswith("hostresponders: verdict bad dns: "))

    def test_verdict_ok(self):
        r = hr.Responders()
        self.assertEqual(r.echo(b"x"), b"x")
        self.assertIsNotNone(r.dns(query(hr.DNS_NAME)))
        self.assertEqual(r.verdict(), ["hostresponders: 1 echoed, 1 queries answered, 0 bad",
                                       "hostresponders: verdict ok"])


class Program(unittest.TestCase):
    def test_serves_until_its_input_closes(self):
        p = subprocess.Popen([sys.executable, hr.__file__], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        try:
            words = p.stdout.readline().split()
            self.assertEqual(words[0], "ports")
            echo, dns = int(words[1]), int(words[2])
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(30)
                s.sendto(b"ping", ("127.0.0.1", echo))
                self.assertEqual(s.recvfrom(100)[0], b"ping")
                s.sendto(query(hr.DNS_NAME), ("127.0.0.1", dns))
                self.assertTrue(s.recvfrom(512)[0].endswith(hr.DNS_ADDR))
                s.sendto(b"junk", ("127.0.0.1", dns))
            out, _ = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 1)
        self.assertIn("hostresponders: verdict bad dns: 4 bytes: shorter than a header", out)

    def test_both_families_on_the_wildcard(self):
        p = subprocess.Popen([sys.executable, hr.__file__, "::"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        try:
            echo, _dns, http = (int(w) for w in p.stdout.readline().split()[1:4])
            big = bytes(range(256)) * 40    # the guest's fragmented datagram
            for fam, host in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
                with self.subTest(host=host), socket.socket(fam, socket.SOCK_DGRAM) as s:
                    s.settimeout(30)
                    s.sendto(big, (host, echo))
                    self.assertEqual(s.recvfrom(1 << 16)[0], big)
                    n, digest, _ = hr.hosttcp.fetch_http(http, "/big.sha256", host=host)
                    self.assertEqual(n, 65)
            out, _ = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("hostresponders: 2 echoed, 0 queries answered, 0 bad", out)


if __name__ == "__main__":
    unittest.main()
