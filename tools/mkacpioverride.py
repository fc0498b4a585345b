#!/usr/bin/env python3
"""Writes an initial RAM disk whose leading archive carries ACPI tables
under kernel/firmware/acpi/, followed by another archive (the system's).

  mkacpioverride.py OUT.cpio BASE.cpio

The tables, in archive order:
  bad.aml    an SSDT whose bytes do not sum to zero (refused)
  short.aml  20 bytes, shorter than a table header (refused)
  hpet1.aml  QEMU's HPET (OEM "BOCHS ", table ID "BXPC    ") with OEM
             revision 0x1234: it replaces the firmware's
  ssdt.aml   an SSDT no firmware table matches (kept, never used)
  hpet2.aml  the same HPET with OEM revision 0x5678: the first one wins
"""
import os
import stat
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mkinitramfs import entry  # noqa: E402


def table(sig, oem_id, table_id, oem_rev, body, bad_sum=False):
    length = 36 + len(body)
    h = struct.pack("<4sIBB6s8sI4sI", sig, length, 1, 0, oem_id, table_id, oem_rev, b"TOVR", 1)
    t = bytearray(h + body)
    t[9] = (-sum(t)) & 0xFF
    if bad_sum:
        t[9] ^= 0x01
    return bytes(t)


def hpet(rev):
    # Event timer block ID, the register block (system memory at
    # 0xfed00000, as QEMU gives it), HPET number 0, minimum tick 0, no page protection.
    body = struct.pack("<IBBBBQBHB", 0x8086A201, 0, 0, 0, 0, 0xFED00000, 0, 0, 0)
    return table(b"HPET", b"BOCHS ", b"BXPC    ", rev, body)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    files = [
        ("bad.aml", table(b"SSDT", b"TOVRA ", b"BADSUM  ", 1, b"", bad_sum=True)),
        ("short.aml", b"SSDT" + bytes(16)),
        ("hpet1.aml", hpet(0x1234)),
        ("ssdt.aml", table(b"SSDT", b"TOVRA ", b"OVERRIDE", 1, b"")),
        ("hpet2.aml", hpet(0x5678)),
    ]
    out = bytearray()
    ino = 1
    for d in ("kernel", "kernel/firmware", "kernel/firmware/acpi"):
        out += entry(ino, stat.S_IFDIR | 0o755, d)
        ino += 1
    for name, data in files:
        out += entry(ino, stat.S_IFREG | 0o644, "kernel/firmware/acpi/" + name, data)
        ino += 1
    out += entry(0, 0, "TRAILER!!!")
    out += bytes(-len(out) % 512)
    with open(sys.argv[2], "rb") as f:
        out += f.read()
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
