#!/usr/bin/env python3
"""Checks of the host ESP peer without a guest: what one side seals the
other opens, in both modes and families, and each spoilt kind is refused
for its own reason."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import esppeer  # noqa: E402


def guest_side(peer):
    """A receiver playing the guest: it opens what the peer sends."""
    return esppeer.Receiver(esppeer.SPI_TO_GUEST)


class EspPeerTest(unittest.TestCase):
    def test_round_trip_in_every_mode(self):
        for mode in ("tunnel", "transport"):
            for family in (4, 6):
                with self.subTest(mode=mode, family=family):
                    p = esppeer.Peer(mode, family)
                    g, h = p.inner
                    for size in (0, 1, 13, 14, 15, 16, 1400):
                        packet = esppeer.udp_datagram(family, h, g, 9, 10, os.urandom(size))
                        sealed = p.seal(packet)
                        fam, src, dst, proto, hlen, esp = esppeer.parse_ip(sealed)
                        self.assertEqual((src, dst, proto), (p.outer[1], p.outer[0], esppeer.ESP))
                        self.assertEqual(len(esp[8 + 16:-12]) % 16, 0)
                        nh, inner = guest_side(p).open(esp)
                        if mode == "tunnel":
                            self.assertEqual((nh, inner), (4 if family == 4 else 41, packet))
                        else:
                            self.assertEqual((nh, inner), (esppeer.UDP, packet[hlen:]))

    def test_guest_packets_open_to_the_plain_packet(self):
        p = esppeer.Peer("transport", 4)
        g, h = p.outer
        plain = esppeer.udp_datagram(4, g, h, 5, 6, b"x" * 40)
        esp = esppeer.esp_seal(esppeer.SPI_TO_PEER, 1, plain[20:], esppeer.UDP, bytes(16))
        sealed = esppeer.ip4_header(g, h, esppeer.ESP, len(esp)) + esp
        self.assertEqual(p.open(sealed)[9:], plain[9:])
        self.assertEqual((p.good, p.bad), (1, 0))
        # The same packet again is a replay.
        self.assertIsNone(p.open(sealed))
        self.assertEqual(p.faults, [f"esp from {g}: replay"])

    def test_transport_mode_keeps_the_hop_limit(self):
        # Neighbour discovery between a transport pair's addresses needs 255
        # on arrival, both ways.
        for family in (4, 6):
            with self.subTest(family=family):
                p = esppeer.Peer("transport", family)
                g, h = p.outer
                packet = esppeer.udp_datagram(family, h, g, 9, 10, b"nd")
                packet = esppeer.ip_header(family, h, g, esppeer.UDP, len(packet) - (20 if family == 4 else 40),
                                           255) + packet[20 if family == 4 else 40:]
                self.assertEqual(esppeer.hop_limit(p.seal(packet)), 255)
                hlen = 20 if family == 4 else 40
                esp = esppeer.esp_seal(esppeer.SPI_TO_PEER, 1, packet[hlen:], esppeer.UDP, bytes(16))
                sealed = esppeer.ip_header(family, g, h, esppeer.ESP, len(esp), 255) + esp
                self.assertEqual(esppeer.hop_limit(p.open(sealed)), 255)
                self.assertEqual(esppeer.hop_limit(esppeer.Peer("tunnel", family).seal(packet)), 64)

    def test_each_spoilt_kind_is_refused_for_its_reason(self):
        cases = {"bad-icv": "icv", "truncated": "short", "long-pad": "pad"}
        for spoil, reason in cases.items():
            with self.subTest(spoil=spoil):
                p = esppeer.Peer("tunnel", 4)
                g, h = p.inner
                sealed = p.seal(esppeer.udp_datagram(4, h, g, 1, 2, b"hostile"), spoil=spoil)
                with self.assertRaises(esppeer.EspError) as e:
                    guest_side(p).open(esppeer.parse_ip(sealed)[5])
                self.assertEqual(e.exception.args[0], reason)

    def test_the_window(self):
        r = esppeer.Receiver(esppeer.SPI_TO_GUEST)
        p = esppeer.Peer("tunnel", 6)

        def packet(seq):
            g, h = p.inner
            return esppeer.parse_ip(p.seal(esppeer.udp_datagram(6, h, g, 1, 2, b"w"), seq=seq))[5]
        table = [(0, "window"), (100, None), (36, "window"), (37, None), (37, "replay"), (99, None),
                 (101, None), (37, "window"), (38, None), (38, "replay")]
        for seq, refusal in table:
            with self.subTest(seq=seq):
                if refusal is None:
                    r.open(packet(seq))
                else:
                    with self.assertRaises(esppeer.EspError) as e:
                        r.open(packet(seq))
                    self.assertEqual(e.exception.args[0], refusal)
        with self.assertRaises(esppeer.EspError) as e:
            r.open(struct.pack("!II", 0xDEAD, 5) + bytes(60))
        self.assertEqual(e.exception.args[0], "spi")


if __name__ == "__main__":
    unittest.main()
