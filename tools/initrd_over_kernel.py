#!/usr/bin/env python3
"""Writes the disk of the test that boots with the initial RAM disk over the
kernel's end: an empty archive (its trailer alone) padded with a pattern in
its second half. The loader puts it at the top of usable RAM, which the
runner ends GAP KiB past the kernel's extent rounded up to 64 KiB
(ktest_runner.py --memory-kib-over-kernel GAP); to cover the kernel's end it
must be longer than the distance from there, and to be moved below 16 MiB it
must fit above the loaded image (the runner refuses a boot where it does not).
Both follow the image, so its size is worked out from the image at each
build."""
import struct
import sys


def main():
    image, out, gap = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 10
    with open(image, "rb") as f:
        init_size = struct.unpack_from("<I", f.read(0x264), 0x260)[0]
    slack = -init_size % (64 << 10) + gap
    n = (slack + (32 << 10) + 4095) & ~4095
    name = b"TRAILER!!!\0"
    h = (b"070701" + b"00000000" * 4 + b"00000001" + b"00000000" * 6 +
         b"%08X" % len(name) + b"00000000")
    a = h + name
    a += bytes(-len(a) % 4)
    # The boot suite checks the pattern from the same offset.
    k = (n // 2) & ~4095
    pattern = bytes((i * 131 + 7) & 255 for i in range(n))
    open(out, "wb").write(a + bytes(k - len(a)) + pattern[k:n])


if __name__ == "__main__":
    main()
