#!/usr/bin/env python3
"""Writes the initramfs specs (tools/mkinitramfs.py) of dynamically linked
programs taken from an unpacked distribution tree: each program, its
program interpreter and every shared library it loads, directly or through
another library, at the paths they have in the tree, with the symbolic links
on the way and the directories that hold them.

  sysroot_specs.py ROOT OUT PROGRAM...
PROGRAM is a path inside ROOT ("/bin/bash"). A library is looked up where
the interpreter looks without a cache: the directories that ROOT's
etc/ld.so.conf.d/*.conf name, then /lib and /usr/lib. A program or library
that is missing fails the build.
"""
import os
import struct
import sys

PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
DT_NEEDED, DT_STRTAB = 1, 5


def elf_deps(data):
    """The interpreter and the DT_NEEDED names of a 32-bit ELF file."""
    if data[:4] != b"\x7fELF":
        return None, []
    if data[4] != 1 or data[5] != 1:
        sys.exit("not a 32-bit little-endian ELF file")
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    loads, dyn, interp = [], None, None
    for i in range(phnum):
        p_type, off, vaddr, _, filesz, _, _, _ = struct.unpack_from("<8I", data, phoff + i * phentsize)
        if p_type == PT_LOAD:
            loads.append((vaddr, off, filesz))
        elif p_type == PT_DYNAMIC:
            dyn = (off, filesz)
        elif p_type == PT_INTERP:
            interp = data[off:off + filesz].rstrip(b"\0").decode()
    if dyn is None:
        return interp, []

    def file_offset(addr):
        for vaddr, off, filesz in loads:
            if vaddr <= addr < vaddr + filesz:
                return addr - vaddr + off
        sys.exit(f"address {addr:#x} outside the loaded segments")

    entries = [struct.unpack_from("<iI", data, dyn[0] + i) for i in range(0, dyn[1], 8)]
    strtab = file_offset(next(v for t, v in entries if t == DT_STRTAB))
    names = []
    for tag, val in entries:
        if tag == DT_NEEDED:
            end = data.index(b"\0", strtab + val)
            names.append(data[strtab + val:end].decode())
    return interp, names


def library_dirs(root):
    """The interpreter's search path in the tree, without its cache."""
    dirs = []
    conf = os.path.join(root, "etc/ld.so.conf.d")
    for name in sorted(os.listdir(conf)) if os.path.isdir(conf) else []:
        if name.endswith(".conf"):
            for line in open(os.path.join(conf, name)):
                line = line.split("#", 1)[0].strip()
                if line.startswith("/"):
                    dirs.append(line.strip("/"))
    return dirs + ["lib", "usr/lib"]


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    root, out = sys.argv[1], sys.argv[2]
    libdirs = library_dirs(root)
    dirs, files, links = set(), {}, {}

    def add_dirs(path):
        parts = path.strip("/").split("/")[:-1]
        for i in range(len(parts)):
            dirs.add("/" + "/".join(parts[:i + 1]))

    def add(path):
        """Adds path with the links on its way; returns the real file's path."""
        while True:
            add_dirs(path)
            host = os.path.join(root, path.lstrip("/"))
            if os.path.islink(host):
                target = os.readlink(host)
                links[path] = target
                path = os.path.normpath(os.path.join(os.path.dirname(path), target))
                continue
            if not os.path.isfile(host):
                sys.exit(f"{path}: missing under {root}")
            files[path] = host
            return path

    pending = [add(p) for p in sys.argv[3:]]
    seen = set()
    while pending:
        path = pending.pop()
        if path in seen:
            continue
        seen.add(path)
        with open(files[path], "rb") as f:
            interp, needed = elf_deps(f.read())
        if interp:
            pending.append(add(interp))
        for name in needed:
            for d in libdirs:
                cand = f"/{d}/{name}"
                if os.path.lexists(os.path.join(root, cand.lstrip("/"))):
                    pending.append(add(cand))
                    break
            else:
                sys.exit(f"{path}: library {name} not found under {root}")
    with open(out, "w") as f:
        for d in sorted(dirs, key=lambda d: (d.count("/"), d)):
            f.write(f"dir:{d}\n")
        for p in sorted(files):
            f.write(f"file:{p}={files[p]}\n")
        for p in sorted(links):
            f.write(f"symlink:{p}={links[p]}\n")


if __name__ == "__main__":
    main()
