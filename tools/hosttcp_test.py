#!/usr/bin/env python3
"""Host tests of the host side of the TCP tests (hosttcp.py): the test
file, HTTP response splitting, the telnet command filter, and a session
with a small telnet server that negotiates first."""
import os
import socket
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


if __name__ == "__main__":
    unittest.main()
