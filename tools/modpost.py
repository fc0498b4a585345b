#!/usr/bin/env python3
"""The last step of a module's build: reads the module's linked objects and
the kernel image (and the export lists of the modules it uses), and writes
the module's descriptor source: the "__versions" records of every symbol it
imports, its ".modinfo" (version magic, dependencies, the in-tree mark) and
the descriptor itself. Also writes the module's own export list.

    modpost.py --kernel IMAGE --name NAME --object NAME.o --out NAME.mod.cpp
               --symvers-out NAME.symvers [--symvers-in OTHER.symvers ...]

A symvers file holds one line per export: "0xCRC NAME MODULE".
"""
import argparse
import hashlib
import struct
import sys


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1:
            raise SystemExit(f"{path}: not a 32-bit ELF file")
        (self.type, _, _, _, _, self.shoff, _, _, _, _, shentsize, shnum, shstrndx) = \
            struct.unpack_from("<HHIIIIIHHHHHH", d, 16)
        self.sections = [struct.unpack_from("<IIIIIIIIII", d, self.shoff + i * shentsize)
                         for i in range(shnum)]
        strsec = self.sections[shstrndx]
        self.names = [self.cstr(strsec[4] + s[0]) for s in self.sections]
        self.symbols = []
        for s in self.sections:
            if s[1] != 2:           # SHT_SYMTAB
                continue
            strtab = self.sections[s[6]]
            for off in range(s[4], s[4] + s[5], 16):
                name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", d, off)
                self.symbols.append((self.cstr(strtab[4] + name), value, info >> 4, shndx))

    def cstr(self, off):
        return self.data[off:self.data.index(b"\0", off)].decode()

    def word_at_symbol(self, value, shndx):
        """The 4-byte word a defined symbol names."""
        sec = self.sections[shndx]
        # An image's symbols hold addresses, an object's offsets in their section.
        off = sec[4] + (value - sec[3] if self.type == 2 else value)
        return struct.unpack_from("<I", self.data, off)[0]

    def exports(self):
        """{name: crc} of the __kcrctab_NAME symbols."""
        out = {}
        for name, value, bind, shndx in self.symbols:
            if name.startswith("__kcrctab_") and 0 < shndx < 0xff00:
                out[name[len("__kcrctab_"):]] = self.word_at_symbol(value, shndx)
        return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--object", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--symvers-out", required=True)
    ap.add_argument("--symvers-in", action="append", default=[])
    ap.add_argument("--staging", action="store_true")
    args = ap.parse_args()

    known = {name: (crc, None) for name, crc in Elf(args.kernel).exports().items()}
    for path in args.symvers_in:
        with open(path) as f:
            for line in f:
                crc, name, owner = line.split()
                known[name] = (int(crc, 16), owner)

    obj = Elf(args.object)
    defined = {n for n, v, b, shndx in obj.symbols if shndx != 0 and b != 0}
    imports, depends, missing = [], [], []
    for name, value, bind, shndx in obj.symbols:
        if shndx != 0 or not name or bind == 0 or name == "__this_module":
            continue
        if name in known:
            crc, owner = known[name]
            imports.append((name, crc))
            if owner and owner not in depends:
                depends.append(owner)
        elif bind != 2:             # a weak import may stay unresolved
            missing.append(name)
    if missing:
        sys.exit(f"modpost: {args.name}: undefined symbols: {', '.join(sorted(missing))}")

    with open(args.object, "rb") as f:
        srcversion = hashlib.md5(f.read()).hexdigest()[:24].upper()
    lines = [
        "// Written by tools/modpost.py.",
        "#include <tovra/module.h>",
        "#include <tovra/vermagic.h>",
        "",
        'MODULE_INFO(vermagic, VERMAGIC_STRING);',
        'MODULE_INFO(intree, "Y");',
        f'MODULE_INFO(depends, "{",".join(depends)}");',
        f'MODULE_INFO(srcversion, "{srcversion}");',
    ]
    if args.staging:
        lines.append('MODULE_INFO(staging, "Y");')
    fields = [f'.name = "{args.name}"']
    if "init_module" in defined:
        lines.append('extern "C" int init_module(void);')
        fields.append(".init = init_module")
    if "cleanup_module" in defined:
        lines.append('extern "C" void cleanup_module(void);')
        fields.append(".exit = cleanup_module")
    lines += [
        "",
        'extern "C" struct module __this_module;',
        'struct module __this_module __section(".gnu.linkonce.this_module") = {',
        "    " + ", ".join(fields) + ",",
        "};",
        "",
        "static const struct modversion_info ____versions[] __used __section(\"__versions\")",
        "    __aligned(4) = {",
        '    { __module_layout_crc(), "module_layout" },',
    ]
    lines += [f'    {{ {crc:#010x}, "{name}" }},' for name, crc in sorted(imports)]
    lines += ["};", ""]
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    with open(args.symvers_out, "w") as f:
        for name, crc in sorted(obj.exports().items()):
            f.write(f"{crc:#010x} {name} {args.name}\n")


if __name__ == "__main__":
    main()
