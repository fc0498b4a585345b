#!/usr/bin/env python3
"""Post-link step of the kernel image, in place:
- refuses an image that would need global constructors (a freestanding
  kernel has no runtime that could run them before their objects are used);
- sorts the exception table by instruction address, keeping each entry's
  self-relative encoding valid, so that the fault handlers can search it
  with a binary search from the first instruction on."""
import struct
import subprocess
import sys


def sections(data):
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
    hdrs = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = hdrs[shstrndx]
    out = {}
    for h in hdrs:
        name_off = strtab[4] + h[0]
        name = data[name_off:data.index(b"\0", name_off)].decode()
        out[name] = h   # (name, type, flags, addr, offset, size, ...)
    return out


def sort_extable(data):
    sec = sections(data).get("__ex_table")
    if not sec or sec[5] == 0:
        return
    addr, off, size = sec[3], sec[4], sec[5]
    if size % 8:
        sys.exit(f"__ex_table size {size} is not a multiple of 8")
    entries = []
    for i in range(size // 8):
        insn, fixup = struct.unpack_from("<ii", data, off + 8 * i)
        entries.append(((addr + 8 * i + insn) & 0xffffffff, (addr + 8 * i + 4 + fixup) & 0xffffffff))
    entries.sort(key=lambda e: e[0])
    for i, (insn, fixup) in enumerate(entries):
        rel_i = (insn - (addr + 8 * i) + 2**31) % 2**32 - 2**31
        rel_f = (fixup - (addr + 8 * i + 4) + 2**31) % 2**32 - 2**31
        struct.pack_into("<ii", data, off + 8 * i, rel_i, rel_f)


def main():
    path = sys.argv[1]
    syms = subprocess.run(["nm", path], capture_output=True, text=True, check=True).stdout
    marks = {}
    for line in syms.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in ("__init_array_start", "__init_array_end"):
            marks[parts[2]] = int(parts[0], 16)
    bad = [l for l in syms.splitlines() if "_GLOBAL__sub_I" in l]
    if len(marks) != 2:
        sys.exit(f"{path}: init-array markers missing")
    if marks["__init_array_start"] != marks["__init_array_end"] or bad:
        sys.exit(f"{path}: global constructors are not allowed:\n" + "\n".join(bad))
    data = bytearray(open(path, "rb").read())
    sort_extable(data)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
