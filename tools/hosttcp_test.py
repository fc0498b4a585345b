#!/usr/bin/env python3
"""Host tests of the host side of the TCP tests (hosttcp.py): the test
file, HTTP response splitting, the telnet command filter, a session
with a small telnet server that negotiates first, and the SYN flood's
frames."""
import os
import socket
import struct
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hosttcp  # noqa: E402


class Files(unittest.TestCase):
    def test_the_file_is_the_same_on_every_run(self):
        a, da = hosttcp.big_file()
        b, db = hosttcp.big_file()
        self.assertEqual(len(a), 10 << 20)
        self.assertEqual((a[:64], da), (b[:64], db))
        self.assertGreater(len(set(a[:4096])), 200)

    def test_http_responses(self):
        cases = [
            (b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", (200, b"abc"), None),
            (b"HTTP/1.1 404 Not Found\r\n\r\n", (404, b""), None),
            (b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabc", None, "Content-Length 5, 3 bytes"),
            (b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", None, "no end of the header"),
            (b"SSH-2.0 hello\r\n\r\n", None, "bad status line"),
        ]
        for raw, want, fault in cases:
            with self.subTest(raw=raw[:20]):
                if fault:
                    with self.assertRaisesRegex(ValueError, fault):
                        hosttcp.split_http(raw)
                else:
                    self.assertEqual(hosttcp.split_http(raw), want)

    def test_served_over_http(self):
        srv = hosttcp.HttpServer()
        try:
            n, digest, _ = hosttcp.fetch_http(srv.port, "/big")
            self.assertEqual((n, digest), (10 << 20, srv.digest))
            n, _, _ = hosttcp.fetch_http(srv.port, "/big.sha256")
            self.assertEqual(n, 65)
            with self.assertRaisesRegex(ValueError, "status 404"):
                hosttcp.fetch_http(srv.port, "/other")
        finally:
            srv.stop()
        lines, faults = srv.report()
        self.assertEqual(faults, ["http: no such file /other"])
        self.assertIn("hostresponders: http: 2 files served", lines)


IAC, DO, WILL, WONT, DONT, SB, SE = 255, 253, 251, 252, 254, 250, 240


class Telnet(unittest.TestCase):
    def test_filter(self):
        cases = [
            (b"plain", b"plain", b""),
            (bytes([IAC, DO, 1]) + b"a", b"a", bytes([IAC, WONT, 1])),
            (bytes([IAC, WILL, 3, IAC, IAC]) + b"b", bytes([IAC]) + b"b", bytes([IAC, DONT, 3])),
            (bytes([IAC, SB, 24, 1, 2, IAC, SE]) + b"c", b"c", b""),
        ]
        for data, text, replies in cases:
            with self.subTest(data=data):
                self.assertEqual(hosttcp.telnet_filter(data, {}), (text, replies))
        # A command cut between two reads is finished by the second.
        state = {}
        self.assertEqual(hosttcp.telnet_filter(bytes([IAC, DO]), state), (b"", b""))
        self.assertEqual(hosttcp.telnet_filter(bytes([1]) + b"x", state), (b"x", bytes([IAC, WONT, 1])))

    def serve(self, srv, answer):
        c, _ = srv.accept()
        with c:
            c.sendall(bytes([IAC, DO, 24, IAC, WILL, 1]) + b"~ # ")
            got = b""
            while b"\r\n" not in got:
                b = c.recv(100)
                if not b:
                    return
                got += b
            self.negotiated = got.startswith(bytes([IAC, WONT, 24, IAC, DONT, 1]))
            if answer:
                c.sendall(b"\r\n" + answer + b"\r\n~ # ")
            c.recv(100)

    def test_session(self):
        for answer, ok in ((b"tel45net", True), (b"something else", False)):
            with self.subTest(answer=answer), socket.socket() as srv:
                srv.bind(("127.0.0.1", 0))
                srv.listen(1)
                t = threading.Thread(target=self.serve, args=(srv, answer), daemon=True)
                t.start()
                failed = hosttcp.telnet_shell(srv.getsockname()[1], "echo tel$((20+25))net", "tel45net",
                                              timeout=5)
                t.join(10)
                self.assertTrue(self.negotiated)
                self.assertEqual(failed is None, ok, failed)


class Flood(unittest.TestCase):
    GUEST = "fd00:6d62::15"

    def parse(self, frame):
        """(dst MAC, src, dst, TCP header and options) of a frame, after
        checking its Ethernet and IPv6 headers and its checksum."""
        self.assertEqual(frame[12:14], b"\x86\xdd")
        ip6, tcp = frame[14:54], frame[54:]
        self.assertEqual(ip6[0] >> 4, 6)
        plen, nxt, _hops = struct.unpack("!HBB", ip6[4:8])
        self.assertEqual((plen, nxt), (len(tcp), socket.IPPROTO_TCP))
        pseudo = ip6[8:40] + struct.pack("!IxxxB", len(tcp), socket.IPPROTO_TCP)
        self.assertEqual(hosttcp.checksum(pseudo + tcp), 0, "TCP checksum")
        return (frame[:6], socket.inet_ntop(socket.AF_INET6, ip6[8:24]),
                socket.inet_ntop(socket.AF_INET6, ip6[24:40]), tcp)

    def test_a_flood_is_bounded_varied_and_well_formed(self):
        frames = []
        mac = bytes.fromhex("525400123456")
        self.assertEqual(hosttcp.syn_flood(self.GUEST, 8082, 50, mac, gap=0, send=frames.append), 50)
        self.assertEqual(len(frames), 50)
        ports, seqs = set(), set()
        for f in frames:
            dst_mac, src, dst, tcp = self.parse(f)
            sport, dport, seq, ack, off, flags = struct.unpack("!HHIIBB", tcp[:14])
            self.assertEqual((dst_mac, src, dst, dport), (mac, hosttcp.FLOOD_SOURCE6, self.GUEST, 8082))
            self.assertEqual((ack, flags, off >> 4), (0, 0x02, 6))
            self.assertEqual(tcp[20:24], b"\x02\x04\x04\xc4")  # MSS 1220
            ports.add(sport)
            seqs.add(seq)
        self.assertEqual((len(ports), len(seqs)), (50, 50))
        for bad in (0, -1, hosttcp.FLOOD_MAX + 1):
            with self.subTest(count=bad), self.assertRaises(ValueError):
                hosttcp.syn_flood(self.GUEST, 8082, bad, mac, gap=0, send=frames.append)

    def test_the_flood_goes_on_while_the_host_connects(self):
        # The connection starts midway and lasts past the nominal count:
        # the flood must cover it, within its bound.
        log = []
        release = threading.Event()
        sent_at_read = []

        def read():
            sent_at_read.append(len(log))
            release.wait(10)
            return 8, "d"

        def send(frame):
            log.append(frame)
            if len(log) == 30:
                release.set()

        def flood(*args, **kw):
            return hosttcp.syn_flood(*args, gap=0.001, send=send, **kw)

        sent, r = hosttcp.flood_and_read(self.GUEST, 8082, 20, flood=flood, read=read)
        self.assertEqual(r, (8, "d"))
        self.assertEqual(sent_at_read, [10])
        self.assertGreaterEqual(sent, 30)
        self.assertEqual(sent, len(log))

        # A connection that outlasts the bound: the flood stops there.
        log.clear()
        done = threading.Event()

        def capped(*args, **kw):
            n = hosttcp.syn_flood(*args, gap=0, send=log.append, **kw)
            done.set()
            return n

        sent, _ = hosttcp.flood_and_read(self.GUEST, 8082, 20, flood=capped,
                                         read=lambda: (done.wait(30), (0, ""))[1])
        self.assertEqual((sent, len(log)), (hosttcp.FLOOD_MAX, hosttcp.FLOOD_MAX))

    def test_a_bad_count_is_a_failed_job(self):
        for arg in ("x", "0", "5000+read"):
            with self.subTest(arg=arg):
                reply, line = hosttcp.run_job("flood", self.GUEST, 8082, arg)
                self.assertEqual(reply, "flood-failed")
                self.assertIn("host-tcp flood 8082:", line)

    def test_odd_lengths_are_summed_as_padded(self):
        self.assertEqual(hosttcp.checksum(b"\x01"), hosttcp.checksum(b"\x01\x00"))
        self.assertEqual(hosttcp.checksum(b"\xff\xff" * 3), 0)


if __name__ == "__main__":
    unittest.main()
