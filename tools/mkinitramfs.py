#!/usr/bin/env python3
"""Packs files into a cpio archive in the "070701" (newc) format for the
initial RAM file system.

  mkinitramfs.py OUT.cpio SPEC...
SPEC is one of
  dir:/path                     a directory (mode 0755)
  file:/path=SOURCE[:MODE]      a file with the contents of SOURCE (octal MODE,
                                default 0755 for ELF programs, else 0644)
  symlink:/path=TARGET          a symbolic link
  nod:/path=c:MAJOR:MINOR       a character device (mode 0600)
  @FILE                         the specs in FILE, one a line
The archive is reproducible: fixed times and owners, inodes in order.
"""
import os
import stat
import sys


def header(ino, mode, nlink, size, major, minor, name):
    namez = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, nlink, 0, size, 0, 0, major, minor, len(namez), 0]
    h = b"070701" + b"".join(b"%08X" % f for f in fields)
    h += namez
    return h + bytes(-len(h) % 4)


def entry(ino, mode, name, data=b"", major=0, minor=0):
    nlink = 2 if stat.S_ISDIR(mode) else 1
    out = header(ino, mode, nlink, len(data), major, minor, name)
    return out + data + bytes(-len(data) % 4)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = bytearray()
    ino = 1
    specs = []
    for spec in sys.argv[2:]:
        if spec.startswith("@"):
            with open(spec[1:]) as f:
                specs += [l.strip() for l in f if l.strip()]
        else:
            specs.append(spec)
    for spec in specs:
        kind, _, rest = spec.partition(":")
        if kind == "dir":
            out += entry(ino, stat.S_IFDIR | 0o755, rest.lstrip("/"))
        elif kind == "file":
            path, _, src = rest.partition("=")
            src, _, mode = src.partition(":")
            data = open(src, "rb").read()
            perm = int(mode, 8) if mode else (0o755 if data[:4] == b"\x7fELF" else 0o644)
            out += entry(ino, stat.S_IFREG | perm, path.lstrip("/"), data)
        elif kind == "symlink":
            path, _, target = rest.partition("=")
            out += entry(ino, stat.S_IFLNK | 0o777, path.lstrip("/"), target.encode())
        elif kind == "nod":
            path, _, dev = rest.partition("=")
            t, major, minor = dev.split(":")
            if t != "c":
                sys.exit(f"{spec}: only character devices")
            out += entry(ino, stat.S_IFCHR | 0o600, path.lstrip("/"), b"", int(major), int(minor))
        else:
            sys.exit(f"unknown entry {spec!r}")
        ino += 1
    out += entry(0, 0, "TRAILER!!!")
    out += bytes(-len(out) % 512)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
