#!/usr/bin/env python3
"""Joins the real-mode setup and the kernel's loadable bytes into a bootable
image in the layout of the x86 boot protocol, and patches the header fields
that depend on the sizes: setup_sects, syssize and init_size."""
import struct
import sys

KERNEL_PHYS = 0x1000000


def elf_mem_end(path):
    """Highest physical address any loadable segment of the kernel ELF uses."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        sys.exit(f"{path}: not a 32-bit ELF file")
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    end = 0
    for i in range(phnum):
        p_type, _, _, p_paddr, _, p_memsz = struct.unpack_from("<IIIIII", data, phoff + i * phentsize)
        if p_type == 1 and p_memsz:
            end = max(end, p_paddr + p_memsz)
    return end


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: build_image.py SETUP.bin KERNEL.bin KERNEL.elf OUT")
    setup = bytearray(open(sys.argv[1], "rb").read())
    kernel = bytearray(open(sys.argv[2], "rb").read())
    mem_end = elf_mem_end(sys.argv[3])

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
