#!/usr/bin/env python3
"""Host tests of the middle box (netmiddlebox.py): its decisions follow the
seed and the rates, never invent or lose a frame they did not mean to, and
the relay moves frames both ways between a UDP socket and a tap stand-in
(a datagram socket pair)."""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netmiddlebox as mb  # noqa: E402


def run(imp, n):
    out = []
    for i in range(n):
        out += imp.decide(i)
    return out + imp.flush()


class Decisions(unittest.TestCase):
    def test_the_seed_decides(self):
        a = run(mb.Impairment(0.1, 0.1, 0.1, 7), 2000)
        b = run(mb.Impairment(0.1, 0.1, 0.1, 7), 2000)
        c = run(mb.Impairment(0.1, 0.1, 0.1, 8), 2000)
        self.assertEqual(a, b)
        self.assertNotEqual(a, c)

    def test_rates_and_what_each_frame_becomes(self):
        cases = [  # loss, reorder, dup
            (0, 0, 0), (0.05, 0, 0), (0, 0.05, 0), (0, 0, 0.05), (0.02, 0.03, 0.01), (0.3, 0.3, 0.3),
        ]
        n = 20000
        for loss, reorder, dup in cases:
            with self.subTest(loss=loss, reorder=reorder, dup=dup):
                imp = mb.Impairment(loss, reorder, dup, 45)
                out = run(imp, n)
                c = imp.counts
                self.assertEqual(sum(c.values()), n)
                for name, rate in (("lost", loss), ("duplicated", dup)):
                    self.assertLessEqual(abs(c[name] - rate * n), 0.02 * n + 50, name)
                # A frame is held back only when none is: the frame after a
                # held one is never held.
                self.assertLessEqual(c["reordered"], reorder * n + 0.02 * n + 50)
                self.assertGreaterEqual(c["reordered"], reorder * (1 - reorder) * n - 0.02 * n - 50)
                seen = {}
                for f in out:
                    seen[f] = seen.get(f, 0) + 1
                self.assertEqual(len(out), n - c["lost"] + c["duplicated"])
                self.assertTrue(all(v <= 2 for v in seen.values()))
                self.assertEqual(sum(1 for v in seen.values() if v == 2), c["duplicated"])
                self.assertEqual(n - len(seen), c["lost"])
                # Without reordering the order is kept; with it a frame is
                # late by at most a few places.
                firsts = list(dict.fromkeys(out))
                if not reorder:
                    self.assertEqual(firsts, sorted(firsts))
                else:
                    self.assertNotEqual(firsts, sorted(firsts))
                    moved = max(abs(i - sorted(firsts).index(f)) for i, f in enumerate(firsts[:2000]))
                    self.assertLessEqual(moved, 50)

    def test_a_held_frame_goes_after_the_next(self):
        imp = mb.Impairment(0, 0.999, 0, 1)
        self.assertEqual(imp.decide("a"), [])
        # One frame held at a time: the next passes, the held one after it.
        self.assertEqual(imp.decide("b"), ["b", "a"])
        self.assertEqual(imp.decide("c"), [])
        self.assertEqual(imp.flush(), ["c"])
        self.assertEqual(imp.flush(), [])

    def test_the_tcp_scope_spares_every_other_frame(self):
        def frame(kind, proto, n, length=80):
            f = bytearray(length)
            f[12:14] = kind.to_bytes(2, "big")
            f[14 + (9 if kind == mb.ETH_IPV4 else 6)] = proto
            f[-1] = n % 256
            f[-2] = n // 256
            return bytes(f)
        kinds = [(mb.ETH_IPV4, 6), (mb.ETH_IPV6, 6), (mb.ETH_IPV4, 17), (mb.ETH_IPV6, 58),
                 (mb.ETH_IPV6, 44), (0x0806, 6)]
        frames = [frame(*kinds[i % len(kinds)], i) for i in range(3000)]
        # Too short to hold the header it names: no TCP.
        frames += [frame(mb.ETH_IPV6, 6, 9999, length=14 + 39), b"\x00" * 13]
        imp = mb.Impairment(0.2, 0.2, 0.2, 3, mb.is_tcp)
        out = []
        for f in frames:
            out += imp.decide(f)
        out += imp.flush()
        tcp = [f for f in frames if mb.is_tcp(f)]
        other = [f for f in frames if not mb.is_tcp(f)]
        self.assertEqual(len(tcp), 1000)
        self.assertEqual([f for f in out if not mb.is_tcp(f)], other)
        self.assertEqual(imp.counts["spared"], len(other))
        self.assertGreater(imp.counts["lost"], 100)
        # The segments see the decisions they would see alone.
        alone = []
        ref = mb.Impairment(0.2, 0.2, 0.2, 3)
        for f in tcp:
            alone += ref.decide(f)
        alone += ref.flush()
        self.assertEqual([f for f in out if mb.is_tcp(f)], alone)

    def test_bad_rates(self):
        for args in ((1.0, 0, 0), (0, -0.1, 0), (0, 0, 2)):
            with self.subTest(args=args), self.assertRaises(ValueError):
                mb.Impairment(*args, 1)


class RelayBothWays(unittest.TestCase):
    def test_frames_cross_both_ways(self):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        qemu = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        qemu.bind(("127.0.0.1", 0))
        qemu.settimeout(10)
        tap_side, host_side = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        host_side.settimeout(10)
        stop_r, stop_w = os.pipe()
        relay = mb.Relay(udp, tap_side.fileno(), mb.Impairment(0, 0, 0, 1), mb.Impairment(0, 0, 0.999, 2))
        t = threading.Thread(target=relay.serve, args=(stop_r,), daemon=True)
        t.start()
        try:
            # A frame from the host side before the guest spoke is lost.
            host_side.send(b"early")
            for _ in range(1000):
                if sum(relay.to_guest.counts.values()):
                    break
                time.sleep(0.01)
            self.assertEqual(sum(relay.to_guest.counts.values()), 1)
            qemu.sendto(b"from-guest", udp.getsockname())
            self.assertEqual(host_side.recv(100), b"from-guest")
            host_side.send(b"from-host")
            # Duplicated towards the guest.
            self.assertEqual(qemu.recv(100), b"from-host")
            self.assertEqual(qemu.recv(100), b"from-host")
        finally:
            os.close(stop_w)
            t.join(10)
            os.close(stop_r)
            for s in (udp, qemu, tap_side, host_side):
                s.close()
        self.assertFalse(t.is_alive())
        # The early frame was duplicated too, towards nobody.
        self.assertEqual(relay.to_guest.counts["duplicated"], 2)
        self.assertEqual(relay.bad, [])


class Pacing(unittest.TestCase):
    def test_spared_frames_reach_the_guest_six_per_window(self):
        class Udp:
            def __init__(self):
                self.sent = []

            def sendto(self, f, addr):
                self.sent.append(f)
        now = [0.0]
        tap_side, host_side = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        with tap_side, host_side:
            udp = Udp()
            relay = mb.Relay(udp, tap_side.fileno(), mb.Impairment(0, 0, 0, 1),
                             mb.Impairment(0.5, 0, 0, 2, lambda f: f.startswith(b"tcp")), lambda: now[0])
            relay.guest = ("guest", 1)
            for i in range(9):
                host_side.send(b"frag%d" % i)
                relay.from_host()
            self.assertEqual(udp.sent, [b"frag%d" % i for i in range(mb.PACE_FRAMES)])
            # Impaired frames are never held for the pace.
            for i in range(40):
                host_side.send(b"tcp%d" % i)
                relay.from_host()
            self.assertGreater(len(udp.sent), mb.PACE_FRAMES + 5)
            # Each later window releases the next few, in order, and no more.
            for window in range(1, 4):
                now[0] = mb.PACE_S * (window - 0.5)
                relay.release()
                now[0] = mb.PACE_S * window
                relay.release()
                frags = [f for f in udp.sent if f.startswith(b"frag")]
                self.assertEqual(frags, [b"frag%d" % i for i in range(min(9, mb.PACE_FRAMES * (window + 1)))])
            self.assertEqual(relay.paced, [])

if __name__ == "__main__":
    unittest.main()
