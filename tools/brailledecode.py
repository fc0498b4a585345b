#!/usr/bin/env python3
"""Decodes the braille console's packets from the bytes its serial port
sent: STX '>' then 40 cells, a checksum and STX, where a value 1 to 5 is
sent as 0x01 and the value | 0x40; the checksum is the XOR of '>' and the
cells. Prints one line per packet (the cells as text) and exits 1 at the
first malformed packet.

Usage: brailledecode.py FILE"""
import sys

STX, SOH, WIDTH = 0x02, 0x01, 40


class Malformed(Exception):
    pass


def decode(data):
    """The packets' cells, each a list of 40 values; Malformed for bytes
    that are no packet (a cut last packet included)."""
    packets, i = [], 0

    def value():
        nonlocal i
        if i >= len(data):
            raise Malformed(f"cut short at byte {i}")
        v = data[i]
        i += 1
        if v != SOH:
            if 1 <= v <= 5:
                raise Malformed(f"unescaped {v:#x} at byte {i - 1}")
            return v
        if i >= len(data):
            raise Malformed(f"cut short after an escape at byte {i - 1}")
        e = data[i]
        i += 1
        if not 0x41 <= e <= 0x45 and e != 0x40:
            raise Malformed(f"bad escape {e:#x} at byte {i - 1}")
        return e & ~0x40

    while i < len(data):
        start = i
        if data[i:i + 2] != bytes([STX, ord(">")]):
            raise Malformed(f"no packet start at byte {i}")
        i += 2
        cells = [value() for _ in range(WIDTH)]
        csum = value()
        want = ord(">")
        for c in cells:
            want ^= c
        if csum != want:
            raise Malformed(f"checksum {csum:#x}, expected {want:#x} in the packet at byte {start}")
        if i >= len(data) or data[i] != STX:
            raise Malformed(f"no packet end at byte {i}")
        i += 1
        packets.append(cells)
    return packets


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        for cells in decode(data):
            print("".join(chr(c) for c in cells))
    except Malformed as e:
        print(f"brailledecode: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
