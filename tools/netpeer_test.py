#!/usr/bin/env python3
"""The host frame peer: the frames it sends on request, its byte-by-byte
check of the guest's data frames, its tally, and one exchange over its
UDP socket as QEMU's back end would make it."""
import os
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer as np  # noqa: E402


def ctrl(cmd, tag, rest=b""):
    return (np.PEER_MAC + np.GUEST_MAC + struct.pack(">H", np.CTRL_TYPE) + np.MAGIC + cmd +
            struct.pack(">H", tag) + rest)


def send_req(tag, kind, count, length):
    return ctrl(b"S", tag, struct.pack(">BBHH", kind, 0, count, length))


def guest_frame(seq, length):
    """A data frame as the guest's card puts it on the wire (padded to 60)."""
    f = bytearray(np.PEER_MAC + np.GUEST_MAC + struct.pack(">HIH", np.DATA_TYPE, seq, length))
    f += bytes(np.pattern(seq, i) for i in range(np.HEADER_LEN, length))
    return bytes(f) + bytes(max(0, np.MIN_FRAME - len(f)))


def answer(frames):
    (a,) = frames
    tag, good, bad = struct.unpack(">HII", a[19:29])
    return tag, good, bad, a[29:].decode()


class Requests(unittest.TestCase):
    def test_kinds(self):
        p = np.Peer()
        cases = [  # kind, length, destination, frame length, EtherType
            (0, 60, np.GUEST_MAC, 60, np.DATA_TYPE),
            (1, 1514, np.BROADCAST, 1514, np.DATA_TYPE),
            (2, 100, np.MCAST_MAC, 100, np.DATA_TYPE),
            (3, 64, np.FOREIGN_MAC, 64, np.DATA_TYPE),
            (0, 1600, np.GUEST_MAC, 1600, np.DATA_TYPE),
            (4, 60, np.GUEST_MAC, 60, 1500),
            (5, 14000, np.GUEST_MAC, 14000, np.DATA_TYPE),
        ]
        for kind, length, dst, size, ethertype in cases:
            with self.subTest(kind=kind, length=length):
                frames = p.handle(send_req(7, kind, 3, length))
                self.assertEqual(len(frames), 3)
                for n, f in enumerate(frames):
                    self.assertEqual(len(f), size)
                    self.assertEqual(f[:12], dst + np.PEER_MAC)
                    self.assertEqual(struct.unpack(">H", f[12:14])[0], ethertype)
                    if kind == 5:
                        self.assertEqual(f[14:], bytes(size - 14))
                    elif kind != 4:
                        self.assertEqual(struct.unpack(">IH", f[14:20]), ((7 << 16) | n, size))
                        self.assertEqual(f[20:], bytes(np.pattern((7 << 16) | n, i)
                                                       for i in range(20, size)))

    def test_truncated_frame_is_cut(self):
        (f,) = np.Peer().handle(send_req(1, 0, 1, 10))
        self.assertEqual(f, np.GUEST_MAC + np.PEER_MAC[:4])

    def test_garbage_requests_answer_nothing(self):
        p = np.Peer()
        for frame in (b"", b"short", ctrl(b"S", 1, b"\x09\x00\x00\x01\x00\x3c"),
                      ctrl(b"S", 1, b"\x00"), ctrl(b"X", 1),
                      np.PEER_MAC + np.GUEST_MAC + b"\x08\x00" + bytes(46)):
            self.assertEqual(p.handle(frame), [])
        self.assertEqual(p.ignored, 6)


class Checks(unittest.TestCase):
    def test_good_frames_counted(self):
        p = np.Peer()
        for seq, length in ((1, 20), (2, 59), (3, 60), (4, 61), (5, 1514)):
            self.assertEqual(p.handle(guest_frame(seq, length)), [])
        self.assertEqual(answer(p.handle(ctrl(b"Q", 9))), (9, 5, 0, ""))
        self.assertEqual(p.verdict()[-1], "netpeer: verdict ok")

    def test_every_fault_is_seen(self):
        good = guest_frame(0x10002, 100)
        cases = [  # name, frame, fault text
            ("payload byte", good[:50] + bytes([good[50] ^ 1]) + good[51:], "byte 50"),
            ("last byte", good[:-1] + bytes([good[-1] ^ 0x80]), "byte 99"),
            ("short", good[:99], "99 bytes, expected 100"),
            ("long", good + b"\0", "101 bytes, expected 100"),
            ("padding", guest_frame(3, 30)[:59] + b"\x01", "byte 59"),
            ("unpadded", guest_frame(3, 30)[:30], "30 bytes, expected 60"),
            ("destination", np.BROADCAST + good[6:], "destination"),
            ("source", good[:6] + np.FOREIGN_MAC + good[12:], "source"),
            ("runt", good[:16], "shorter than its header"),
        ]
        for name, frame, text in cases:
            with self.subTest(name):
                p = np.Peer()
                p.handle(frame)
                tag, good_n, bad_n, fault = answer(p.handle(ctrl(b"Q", 1)))
                self.assertEqual((good_n, bad_n), (0, 1))
                self.assertIn(text, fault)
                self.assertTrue(p.verdict()[-1].startswith("netpeer: verdict bad"))


def guest_udp(payload):
    """A datagram as netpoll sends it from 10.0.2.15:6665 to 10.0.2.2:6666."""
    f = (np.PEER_MAC + np.GUEST_MAC + struct.pack(">H", 0x0800) +
         np.udp_datagram(bytes([10, 0, 2, 15]), bytes([10, 0, 2, 2]), 6665, 6666, payload, 7))
    return f + bytes(max(0, np.MIN_FRAME - len(f)))


class Datagrams(unittest.TestCase):
    def test_good_datagrams_are_counted_and_echoed(self):
        for payload in (b"", b"hi", b"x" * 1000):
            with self.subTest(len(payload)):
                p = np.Peer()
                (echo,) = p.handle(guest_udp(payload))
                self.assertEqual(echo[:14], np.GUEST_MAC + np.PEER_MAC + b"\x08\x00")
                ip = echo[14:]
                self.assertEqual(np.csum(ip[:20]), 0)
                self.assertEqual((ip[12:16], ip[16:20]), (bytes([10, 0, 2, 2]), bytes([10, 0, 2, 15])))
                self.assertEqual(struct.unpack(">HH", ip[20:24]), (6666, 6665))
                self.assertEqual(ip[28:], payload)
                self.assertEqual(np.csum(ip[12:20] + struct.pack(">BBH", 0, 17, 8 + len(payload)) +
                                         ip[20:]), 0)
                self.assertEqual(answer(p.handle(ctrl(b"Q", 2)))[1:3], (1, 0))

    def test_damaged_datagrams_are_faults(self):
        good = guest_udp(b"a payload of 30 bytes, no pad")
        cases = [  # name, frame, fault text
            ("ip checksum", good[:24] + bytes([good[24] ^ 1]) + good[25:], "ip header checksum"),
            ("udp checksum", good[:-1] + bytes([good[-1] ^ 1]), "checksum"),
            ("ip length", good[:17] + bytes([good[17] + 1]) + good[18:], "bytes for ip length"),
            ("source", good[:6] + np.FOREIGN_MAC + good[12:], "source"),
            ("padding", guest_udp(b"")[:-1] + b"\x01", "padding"),
        ]
        for name, frame, text in cases:
            with self.subTest(name):
                p = np.Peer()
                self.assertEqual(p.handle(frame), [])
                _, good_n, bad_n, fault = answer(p.handle(ctrl(b"Q", 1)))
                self.assertEqual((good_n, bad_n), (0, 1))
                self.assertIn(text, fault)


class Socket(unittest.TestCase):
    def test_exchange_through_the_program(self):
        peer = subprocess.Popen([sys.executable, np.__file__], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        try:
            port = int(peer.stdout.readline().split()[1])
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(60)
            s.sendto(send_req(2, 0, 2, 70), ("127.0.0.1", port))
            got = [s.recv(1 << 16) for _ in range(2)]
            self.assertEqual(got, np.kind_frames(0, 2, 2, 70))
            s.sendto(guest_frame(5, 64), ("127.0.0.1", port))
            s.sendto(guest_frame(6, 64)[:-1], ("127.0.0.1", port))
            s.sendto(ctrl(b"Q", 3), ("127.0.0.1", port))
            self.assertEqual(answer([s.recv(1 << 16)])[:3], (3, 1, 1))
            s.close()
            out, _ = peer.communicate(timeout=60)
        finally:
            if peer.poll() is None:
                peer.kill()
                peer.wait()
        self.assertEqual(peer.returncode, 1)
        self.assertIn("netpeer: verdict bad seq 0x6: 63 bytes, expected 64", out)


if __name__ == "__main__":
    unittest.main()
