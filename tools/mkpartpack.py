#!/usr/bin/env python3
"""Packs the partition-table test images of tools/mkpartimg.py into one
small file for the test archive: the images are mostly zeros, so only their
non-zero sectors travel. The in-kernel disk suite writes each image onto a
test disk of the image's size and compares what the kernel finds with what
the tool reported.

Format (little-endian): the magic b"TPACK001", then per image
    u32 name length, name bytes,
    u64 image size in 512-byte sectors,
    u32 expect length, expect text (mkpartimg.py's NAME.expect),
    u32 number of runs, then per run u64 first sector, u32 sector count and
    the sectors' bytes.
Usage: mkpartpack.py IMAGEDIR OUTFILE"""
import os
import struct
import sys


def runs(data):
    """The runs of non-zero 512-byte sectors: (first sector, bytes)."""
    out = []
    n = len(data) // 512
    zero = bytes(512)
    i = 0
    while i < n:
        if data[i * 512:(i + 1) * 512] == zero:
            i += 1
            continue
        j = i
        while j < n and data[j * 512:(j + 1) * 512] != zero:
            j += 1
        out.append((i, data[i * 512:j * 512]))
        i = j
    return out


def main():
    src, dst = sys.argv[1], sys.argv[2]
    names = sorted(f[:-4] for f in os.listdir(src) if f.endswith(".img"))
    if not names:
        sys.exit("mkpartpack: no images in " + src)
    blob = bytearray(b"TPACK001")
    for name in names:
        with open(os.path.join(src, name + ".img"), "rb") as f:
            data = f.read()
        with open(os.path.join(src, name + ".expect"), "rb") as f:
            expect = f.read()
        rs = runs(data)
        blob += struct.pack("<I", len(name)) + name.encode()
        blob += struct.pack("<Q", len(data) // 512)
        blob += struct.pack("<I", len(expect)) + expect
        blob += struct.pack("<I", len(rs))
        for first, b in rs:
            blob += struct.pack("<QI", first, len(b) // 512) + b
    tmp = dst + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob)
    os.replace(tmp, dst)


if __name__ == "__main__":
    main()
