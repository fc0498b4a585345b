#!/usr/bin/env python3
"""Instruction starts and lengths of an i386 image as the host disassembler
sees them, for the decoder's host test (arch/x86/lib/insn_test.cpp).

Usage: insn_lengths.py IMAGE OUT

OUT gets one line "ADDRESS LENGTH" (hexadecimal, decimal) per instruction of
every executable section that the disassembler decoded; bytes it could not
decode ("(bad)") are left out."""
import re
import subprocess
import sys

LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{2}(?: [0-9a-f]{2})*)\s*\t(.*)$")


def main():
    image, out = sys.argv[1], sys.argv[2]
    dump = subprocess.run(["objdump", "-d", "-w", image], check=True, capture_output=True,
                          text=True).stdout
    n = 0
    with open(out, "w") as f:
        for line in dump.splitlines():
            m = LINE.match(line)
            if not m or "(bad)" in m.group(3):
                continue
            f.write("%s %d\n" % (m.group(1), len(m.group(2).split())))
            n += 1
    if n == 0:
        sys.exit("insn_lengths.py: no instructions in " + image)


if __name__ == "__main__":
    main()
