#!/usr/bin/env python3
"""Writes a small expansion-ROM image for an emulated PCI device: two images
in a chain, an x86 one of 512 bytes whose init entry returns at once (the
firmware calls it) and a second one of 1 KiB marked last. The file is
1536 bytes, so the ROM BAR the emulator gives it (2 KiB) is larger than the
chain, which is what the kernel's size walk must find.

Usage: mkpcirom.py OUTPUT [VENDOR DEVICE]
"""
import struct
import sys


def image(units, vendor, device, code_type, last):
    size = units * 512
    img = bytearray(size)
    img[0:2] = b"\x55\xaa"
    img[2] = units                      # length for the firmware, 512-byte units
    img[3] = 0xcb                       # init entry: far return
    struct.pack_into("<H", img, 0x18, 0x1c)
    pcir = struct.pack("<4sHHHHBBBBHHBBH", b"PCIR", vendor, device, 0, 0x18, 0,
                       0x00, 0x00, 0xff,   # class code: device without a class
                       units, 0, code_type, 0x80 if last else 0, 0)
    img[0x1c:0x1c + len(pcir)] = pcir
    img[-1] = (-sum(img[:-1])) & 0xff   # byte sum 0
    return bytes(img)


def main():
    out = sys.argv[1]
    vendor = int(sys.argv[2], 16) if len(sys.argv) > 2 else 0x1b36
    device = int(sys.argv[3], 16) if len(sys.argv) > 3 else 0x0005
    data = image(1, vendor, device, 0, False) + image(2, vendor, device, 3, True)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
