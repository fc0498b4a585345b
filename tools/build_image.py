#!/usr/bin/env python3
"""Joins the real-mode setup and the kernel's loadable bytes into a bootable
image in the layout of the x86 boot protocol, and patches the header fields
that depend on the sizes: setup_sects, syssize and init_size (the memory
the kernel occupies from its load address up to `_end`, brk area included)."""
import struct
import sys

KERNEL_PHYS = 0x1000000


def elf_symbol(path, name):
    """Value of a symbol in the kernel ELF's symbol table."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        sys.exit(f"{path}: not a 32-bit ELF file")
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    for sh in sections:
        if sh[1] != 2:                  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        for off in range(sh[4], sh[4] + sh[5], 16):
            st_name, st_value = struct.unpack_from("<II", data, off)
            end = data.index(b"\0", strtab[4] + st_name)
            if data[strtab[4] + st_name:end] == name.encode():
                return st_value
    sys.exit(f"{path}: no symbol {name}")


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: build_image.py SETUP.bin KERNEL.bin KERNEL.elf OUT")
    setup = bytearray(open(sys.argv[1], "rb").read())
    kernel = bytearray(open(sys.argv[2], "rb").read())
    # The memory the kernel occupies once running: the image, its bss and
    # the brk area the boot head builds its page tables in, up to _end.
    mem_end = elf_symbol(sys.argv[3], "_end") - elf_symbol(sys.argv[3], "_text") + KERNEL_PHYS

    if len(setup) < 0x400 or setup[0x202:0x206] != b"HdrS":
        sys.exit("setup: header signature missing at 0x202")
    setup += bytes(-len(setup) % 512)
    sects = len(setup) // 512 - 1
    if sects < 1 or sects > 63:
        sys.exit(f"setup: {sects} sectors is out of range")
    kernel += bytes(-len(kernel) % 16)

    setup[0x1F1] = sects
    struct.pack_into("<I", setup, 0x1F4, len(kernel) // 16)
    struct.pack_into("<I", setup, 0x260, max(mem_end - KERNEL_PHYS, len(kernel)))
    with open(sys.argv[4], "wb") as f:
        f.write(setup)
        f.write(kernel)


if __name__ == "__main__":
    main()
