#!/usr/bin/env python3
"""Malformed module files made from a good one, for the loader's refusals.

    mkbadmodules.py GOOD.ko OUTDIR GUESTDIR

writes OUTDIR/NAME.ko for every case, OUTDIR/specs.txt (tools/mkinitramfs.py
specs that put them and the list under GUESTDIR) and OUTDIR/cases.txt, one
line a case:
"NAME ERRNO MESSAGE", where ERRNO is the error init_module must return and
MESSAGE (may be "-") a text the kernel log must then hold. The host tests
and the guest's module program read the same list.
"""
import os
import struct
import sys

ENOENT, ENOEXEC, EINVAL = 2, 8, 22


class Ko:
    def __init__(self, data):
        self.d = bytearray(data)
        (self.shoff,) = struct.unpack_from("<I", self.d, 32)
        self.shnum, self.shstrndx = struct.unpack_from("<HH", self.d, 48)

    def sh(self, i):
        return list(struct.unpack_from("<IIIIIIIIII", self.d, self.shoff + 40 * i))

    def set_sh(self, i, fields):
        struct.pack_into("<IIIIIIIIII", self.d, self.shoff + 40 * i, *fields)

    def name(self, i):
        strsec = self.sh(self.shstrndx)
        off = strsec[4] + self.sh(i)[0]
        return self.d[off:self.d.index(b"\0", off)].decode()

    def find(self, name):
        return next(i for i in range(self.shnum) if self.name(i) == name)

    def first_of_type(self, t):
        return next(i for i in range(self.shnum) if self.sh(i)[1] == t)

    def symbols(self):
        s = self.sh(self.first_of_type(2))
        strtab = self.sh(s[6])
        for off in range(s[4], s[4] + s[5], 16):
            name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", self.d, off)
            yield off, self.d[strtab[4] + name:self.d.index(b"\0", strtab[4] + name)].decode(), shndx


def cases(good):
    ko = Ko(good)
    out = []

    def case(name, errno, message, data):
        out.append((name, errno, message, bytes(data)))

    def variant(fn):
        k = Ko(good)
        fn(k)
        return k.d

    case("short-header", ENOEXEC, "-", good[:51])
    case("truncated", ENOEXEC, "-", good[:len(good) // 2])
    case("shoff-past-end", ENOEXEC, "-",
         variant(lambda k: struct.pack_into("<I", k.d, 32, len(good))))
    case("shnum-past-end", ENOEXEC, "-",
         variant(lambda k: struct.pack_into("<H", k.d, 48, k.shnum + 2)))

    text = ko.find(".text")
    data = ko.find(".data")

    def section_past_end(k):
        f = k.sh(text)
        f[5] = len(good)
        k.set_sh(text, f)
    case("section-past-end", ENOEXEC, f"Module len {len(good)} truncated", variant(section_past_end))

    def overlap(k):
        f = k.sh(data)
        f[4] = k.sh(text)[4]
        k.set_sh(data, f)
    case("overlapping-sections", ENOEXEC, "overlaps another part of the file", variant(overlap))

    def misalign(k):
        f = k.sh(text)
        f[8] = 3
        k.set_sh(text, f)
    case("misaligned-section", ENOEXEC, f"section {text} has alignment 3", variant(misalign))

    reltext = ko.find(".rel.text")

    def rel_entry(k, fn):
        off = k.sh(reltext)[4]
        r_offset, r_info = struct.unpack_from("<II", k.d, off)
        struct.pack_into("<II", k.d, off, *fn(r_offset, r_info))
    case("reloc-symbol-out-of-range", ENOEXEC, "relocation 0 of section",
         variant(lambda k: rel_entry(k, lambda o, i: (o, (0xfffff << 8) | (i & 0xff)))))
    case("reloc-offset-out-of-range", ENOEXEC, "relocation 0 of section",
         variant(lambda k: rel_entry(k, lambda o, i: (0x7ffffff0, i))))
    case("reloc-unknown-type", ENOEXEC, "Unknown relocation: 0",
         variant(lambda k: rel_entry(k, lambda o, i: (o, i & ~0xff))))

    # Aimed at the symbol table, which only the loader places.
    def rel_into_symtab(k):
        f = k.sh(reltext)
        f[7] = k.first_of_type(2)
        k.set_sh(reltext, f)
        rel_entry(k, lambda o, i: (0x7ffffff0, i))
    case("reloc-into-symbols", ENOEXEC, "relocation 0 of section", variant(rel_into_symtab))

    # In range, at the name of symbol 1: the tables would be read after the
    # rewrite, with the names and sections checked before it.
    def rel_rewrites_symbols(k):
        f = k.sh(reltext)
        f[7] = k.first_of_type(2)
        k.set_sh(reltext, f)
        rel_entry(k, lambda o, i: (16, i))
    case("reloc-rewrites-symbols", ENOEXEC, "relocates the symbol table",
         variant(rel_rewrites_symbols))

    # The symbol names read from the descriptor, which then would go to the
    # init region with them.
    def strings_in_descriptor(k):
        symtab = k.first_of_type(2)
        f = k.sh(symtab)
        f[6] = k.find(".gnu.linkonce.this_module")
        k.set_sh(symtab, f)
        for off in range(f[4], f[4] + f[5], 16):
            struct.pack_into("<I", k.d, off, 0)
    case("strings-in-descriptor", ENOEXEC, "-", variant(strings_in_descriptor))

    def rela(k):
        f = k.sh(reltext)
        f[1] = 4
        k.set_sh(reltext, f)
    case("rela-section", ENOEXEC, "-", variant(rela))

    def modinfo_replace(k, old, new):
        s = k.sh(k.find(".modinfo"))
        i = k.d.index(old, s[4], s[4] + s[5])
        k.d[i:i + len(old)] = new
    case("wrong-vermagic", ENOEXEC, "version magic",
         variant(lambda k: modinfo_replace(k, b"preempt", b"preemXt")))

    def versions_crc(k, symbol):
        s = k.sh(k.find("__versions"))
        for off in range(s[4], s[4] + s[5], 64):
            if k.d[off + 4:off + 64].split(b"\0")[0] == symbol:
                crc = struct.unpack_from("<I", k.d, off)[0]
                struct.pack_into("<I", k.d, off, crc ^ 0x5a5a5a5a)
                return
        raise SystemExit(f"no version of {symbol}")
    case("wrong-checksum", EINVAL, "disagrees about version of symbol printk",
         variant(lambda k: versions_crc(k, b"printk")))
    case("wrong-layout-checksum", ENOEXEC, "disagrees about version of symbol module_layout",
         variant(lambda k: versions_crc(k, b"module_layout")))

    def rename_import(k):
        for off, name, shndx in k.symbols():
            if name == "sprintf" and shndx == 0:
                strtab = k.sh(k.sh(k.first_of_type(2))[6])
                (st_name,) = struct.unpack_from("<I", k.d, off)
                k.d[strtab[4] + st_name + 6] = ord("X")
                return
        raise SystemExit("no sprintf import")
    case("missing-symbol", ENOENT, "Unknown symbol sprintX", variant(rename_import))

    def no_symtab(k):
        i = k.first_of_type(2)
        f = k.sh(i)
        f[1] = 1
        k.set_sh(i, f)
    case("no-symbols", ENOEXEC, "module has no symbols (stripped?)", variant(no_symtab))

    def no_descriptor(k):
        i = k.find(".gnu.linkonce.this_module")
        strsec = k.sh(k.shstrndx)
        k.d[strsec[4] + k.sh(i)[0]] = ord("X")
    case("no-descriptor", ENOEXEC, "No module found in object", variant(no_descriptor))

    def symbol_shndx(k, value):
        for off, name, shndx in k.symbols():
            if name == "modtest_a_value":
                struct.pack_into("<H", k.d, off + 14, value)
                return
        raise SystemExit("no modtest_a_value")
    case("symbol-section-out-of-range", ENOEXEC, "out of range",
         variant(lambda k: symbol_shndx(k, k.shnum + 5)))
    case("common-symbol", ENOEXEC, "please compile with -fno-common",
         variant(lambda k: symbol_shndx(k, 0xfff2)))

    # Loaded while the good file is loaded: the same export under another
    # module name.
    def other_name(k):
        s = k.sh(k.find(".gnu.linkonce.this_module"))
        i = k.d.index(b"modtest_a\0", s[4], s[4] + s[5])
        k.d[i + 8] = ord("z")
    case("duplicate-export", ENOEXEC, "modtest_z: exports duplicate symbol modtest_a_value (owned by modtest_a)",
         variant(other_name))
    return out


def main():
    good_path, outdir, guestdir = sys.argv[1:4]
    with open(good_path, "rb") as f:
        good = f.read()
    os.makedirs(outdir, exist_ok=True)
    lines, specs = [], [f"dir:{guestdir}\n"]
    for name, errno, message, data in cases(good):
        path = os.path.join(outdir, name + ".ko")
        with open(path, "wb") as f:
            f.write(data)
        lines.append(f"{name} {errno} {message}\n")
        specs.append(f"file:{guestdir}/{name}.ko={os.path.abspath(path)}:0644\n")
    with open(os.path.join(outdir, "cases.txt"), "w") as f:
        f.writelines(lines)
    specs.append(f"file:{guestdir}/cases.txt={os.path.abspath(os.path.join(outdir, 'cases.txt'))}:0644\n")
    with open(os.path.join(outdir, "specs.txt"), "w") as f:
        f.writelines(specs)


if __name__ == "__main__":
    main()
