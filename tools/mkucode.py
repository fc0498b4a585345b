#!/usr/bin/env python3
"""Writes the test archive's early microcode file: fabricated Intel patches
(well-formed, with correct checksums) for the emulator's pentium3
(signature 0x673, platform flag 1): an older and a newer one, one for
another stepping of the model and one for another model. Their data is
filler: the emulator ignores the update write.

Usage: mkucode.py OUT"""
import struct
import sys

PATCHES = [(0x673, 1, 3), (0x673, 1, 9), (0x672, 1, 5), (0x681, 1, 7)]
DATA = 64


def patch(sig, pf, rev):
    words = [1, rev, 0x12172026, sig, 0, 1, pf, DATA, 48 + DATA, 0, 0, 0]
    words += [(0x5a5a0000 + i + rev) & 0xffffffff for i in range(DATA // 4)]
    words[4] = (-sum(words)) & 0xffffffff
    return struct.pack("<%dI" % len(words), *words)


def main():
    with open(sys.argv[1], "wb") as f:
        for p in PATCHES:
            f.write(patch(*p))


if __name__ == "__main__":
    main()
