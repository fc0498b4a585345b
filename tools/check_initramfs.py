#!/usr/bin/env python3
"""Checks an initial RAM file system archive: newc headers all valid, the
"TRAILER!!!" at the end, every expected path present, and every program a
static 32-bit i386 ELF executable.

  check_initramfs.py ARCHIVE PATH...     (PATH: expected program or file)
"""
import stat
import struct
import sys


def parse(data):
    off, entries = 0, {}
    while True:
        if data[off:off + 6] != b"070701":
            raise ValueError(f"bad magic at offset {off}")
        f = [int(data[off + 6 + 8 * i: off + 14 + 8 * i], 16) for i in range(13)]
        mode, size, namesize = f[1], f[6], f[11]
        name = data[off + 110: off + 110 + namesize - 1].decode()
        off += 110 + namesize
        off += -off % 4
        body = data[off: off + size]
        if len(body) != size:
            raise ValueError(f"{name}: truncated")
        off += size
        off += -off % 4
        if name == "TRAILER!!!":
            return entries
        entries[name] = (mode, body)


def check_program(name, body):
    if body[:4] != b"\x7fELF" or body[4] != 1 or body[5] != 1:
        return f"{name}: not a 32-bit little-endian ELF file"
    e_type, e_machine = struct.unpack_from("<HH", body, 16)
    if e_type != 2 or e_machine != 3:
        return f"{name}: not an i386 executable (type {e_type}, machine {e_machine})"
    phoff, = struct.unpack_from("<I", body, 28)
    phentsize, phnum = struct.unpack_from("<HH", body, 42)
    for i in range(phnum):
        if struct.unpack_from("<I", body, phoff + i * phentsize)[0] == 3:
            return f"{name}: dynamically linked (has an interpreter)"
    return None


def main():
    data = open(sys.argv[1], "rb").read()
    try:
        entries = parse(data)
    except ValueError as e:
        sys.exit(f"{sys.argv[1]}: {e}")
    errors = []
    for want in sys.argv[2:]:
        key = want.lstrip("/")
        if key not in entries:
            errors.append(f"missing {want}")
            continue
        mode, body = entries[key]
        if stat.S_ISREG(mode) and mode & 0o111:
            err = check_program(want, body)
            if err:
                errors.append(err)
    if errors:
        sys.exit("\n".join(errors))
    print(f"{sys.argv[1]}: {len(entries)} entries, all {len(sys.argv) - 2} expected ones valid")


if __name__ == "__main__":
    main()
