#!/usr/bin/env python3
"""Refuses a kernel image that would need global constructors: a freestanding
kernel has no runtime that could run them before their objects are used."""
import subprocess
import sys

out = subprocess.run(["objdump", "-h", sys.argv[1]], capture_output=True, text=True, check=True).stdout
syms = subprocess.run(["nm", sys.argv[1]], capture_output=True, text=True, check=True).stdout
start = end = None
for line in syms.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[2] == "__init_array_start":
        start = int(parts[0], 16)
    if len(parts) == 3 and parts[2] == "__init_array_end":
        end = int(parts[0], 16)
bad = [l for l in syms.splitlines() if "_GLOBAL__sub_I" in l]
if start is None or end is None:
    sys.exit(f"{sys.argv[1]}: init-array markers missing")
if end != start or bad:
    sys.exit(f"{sys.argv[1]}: global constructors are not allowed:\n" + "\n".join(bad))
