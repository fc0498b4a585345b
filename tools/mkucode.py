#!/usr/bin/env python3
"""Writes the test archive's early microcode files, fabricated, with filler
data (the emulator ignores the update write).

Intel (GenuineIntel.bin): well-formed patches with correct checksums for
the emulator's pentium3 (signature 0x673, platform flag 1): an older and a
newer one, one for another stepping of the model and one for another model.

AMD (AuthenticAMD.bin): two appended containers. The first lists only a
family 15h processor; the second lists the emulator's phenom (signature
0x100f23, equivalence id 0x1023) and another family 10h stepping, with
patches for the phenom below, above and well above the level the emulator
reports (0x01000065), and one for the other stepping.

Usage: mkucode.py intel|amd OUT"""
import struct
import sys

PATCHES = [(0x673, 1, 3), (0x673, 1, 9), (0x672, 1, 5), (0x681, 1, 7)]
DATA = 64

AMD_MAGIC = 0x00414D44
AMD_PATCH = 96
AMD_CONTAINERS = [
    ([(0x600f12, 0x6012)], [(0x6012, 0x0600063e)]),
    ([(0x100f42, 0x1041), (0x100f23, 0x1023)],
     [(0x1023, 0x01000060), (0x1023, 0x01000070), (0x1041, 0x010000d9), (0x1023, 0x01000068)]),
]


def patch(sig, pf, rev):
    words = [1, rev, 0x12172026, sig, 0, 1, pf, DATA, 48 + DATA, 0, 0, 0]
    words += [(0x5a5a0000 + i + rev) & 0xffffffff for i in range(DATA // 4)]
    words[4] = (-sum(words)) & 0xffffffff
    return struct.pack("<%dI" % len(words), *words)


def amd_container(table, patches):
    entries = b"".join(struct.pack("<IIIHH", sig, 0, 0, eq, 0) for sig, eq in table)
    entries += struct.pack("<IIIHH", 0, 0, 0, 0, 0)
    out = struct.pack("<III", AMD_MAGIC, 0, len(entries)) + entries
    for eq, patch_id in patches:
        # data_code, patch_id, ..., processor_rev_id at 24; filler after the header.
        hdr = struct.pack("<IIHBBIIIHBBB3x", 0x20261217, patch_id, 0, 0, 0, 0, 0, 0, eq, 0, 0, 0)
        body = hdr + bytes((patch_id + i) & 0xff for i in range(AMD_PATCH - len(hdr)))
        out += struct.pack("<II", 1, len(body)) + body
    return out


def main():
    vendor, out = sys.argv[1], sys.argv[2]
    with open(out, "wb") as f:
        if vendor == "intel":
            for p in PATCHES:
                f.write(patch(*p))
        else:
            for table, patches in AMD_CONTAINERS:
                f.write(amd_container(table, patches))


if __name__ == "__main__":
    main()
