"""The braille packet decoder against packets built by hand, and damaged ones."""
import unittest

import brailledecode


def packet(cells):
    out, csum = [0x02, ord(">")], ord(">")
    for c in list(cells) + [None]:
        v = csum if c is None else c
        if c is not None:
            csum ^= c
        out += [0x01, v | 0x40] if 1 <= v <= 5 or (c is None and v == 0) else [v]
    return bytes(out + [0x02])


class DecodeTest(unittest.TestCase):
    def test_packets_and_escapes(self):
        a = [ord("h"), 3] + [0x20] * 38
        b = [0x3f] * 40
        got = brailledecode.decode(packet(a) + packet(b))
        self.assertEqual(got, [a, b])

    def test_damage_is_refused(self):
        good = packet([ord("x")] * 40)
        for bad in (good[:-1], good[1:], good[:5] + b"\x03" + good[6:],
                    good[:-2] + bytes([good[-2] ^ 1]) + good[-1:], good + b"\x02"):
            with self.assertRaises(brailledecode.Malformed):
                brailledecode.decode(bad)


if __name__ == "__main__":
    unittest.main()
