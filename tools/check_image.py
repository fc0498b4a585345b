#!/usr/bin/env python3
"""Post-link step of the kernel image, in place:
- refuses an image that would need global constructors (a freestanding
  kernel has no runtime that could run them before their objects are used);
- sorts the exception table by instruction address, keeping each entry's
  self-relative encoding valid, so that the fault handlers can search it
  with a binary search from the first instruction on;
- checks the notes the hypervisor's domain builder reads (owner "Xen"):
  each one present once, with the value the paravirtual start needs, the
  entry and hypercall page at their symbols."""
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


# Note type -> expected description: bytes, or a symbol whose 32-bit
# address it holds.
XEN_NOTES = {
    6: b"tovra\0",                      # guest OS
    7: b"2.6\0",                        # guest version
    5: b"xen-3.0\0",                    # hypervisor interface version
    3: struct.pack("<I", 0xC0000000),   # virtual base
    4: struct.pack("<I", 0),            # physical-address offset
    1: "startup_xen",                   # entry
    2: "hypercall_page",                # hypercall page
    10: b"!writable_page_tables|pae_pgdir_above_4gb\0",
    17: struct.pack("<I", 0x00000801),  # supported features
    9: b"yes\0",                        # PAE mode
    8: b"generic\0",                    # loader
    13: struct.pack("<QQ", 1, 1),       # L1 MFN valid: mask, value
    14: struct.pack("<I", 1),           # suspend cancel
    12: struct.pack("<I", 0xF5800000),  # hypervisor start
}


def parse_notes(blob):
    """(owner, type, description) of each 4-byte aligned note; None when a
    note runs past the end."""
    out, off = [], 0
    while off < len(blob):
        if off + 12 > len(blob):
            return None
        namesz, descsz, ntype = struct.unpack_from("<III", blob, off)
        name_off = off + 12
        desc_off = name_off + (namesz + 3) // 4 * 4
        end = desc_off + (descsz + 3) // 4 * 4
        if end > len(blob):
            return None
        owner = blob[name_off:name_off + namesz].rstrip(b"\0").decode(errors="replace")
        out.append((owner, ntype, bytes(blob[desc_off:desc_off + descsz])))
        off = end
    return out


def xen_note_errors(blob, symbols):
    """What is wrong with the image's Xen notes (an empty list: nothing)."""
    notes = parse_notes(blob)
    if notes is None:
        return ["the notes run past their section"]
    errors, seen = [], {}
    for owner, ntype, desc in notes:
        if owner != "Xen":
            continue
        if ntype in seen:
            errors.append(f"Xen note {ntype} appears twice")
        seen[ntype] = desc
    for ntype, want in XEN_NOTES.items():
        if ntype not in seen:
            errors.append(f"Xen note {ntype} is missing")
            continue
        if isinstance(want, str):
            if want not in symbols:
                errors.append(f"Xen note {ntype}: no symbol {want}")
                continue
            want_bytes = struct.pack("<I", symbols[want])
        else:
            want_bytes = want
        if seen[ntype] != want_bytes:
            errors.append(f"Xen note {ntype} holds {seen[ntype].hex()}, not {want_bytes.hex()}")
    if symbols.get("hypercall_page", 0) % 4096:
        errors.append("hypercall_page is not page-aligned")
    return errors


def check_xen_notes(path, data, syms):
    sec = sections(data).get(".notes")
    if not sec:
        sys.exit(f"{path}: no .notes section")
    symbols = {}
    for line in syms.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in ("startup_xen", "hypercall_page"):
            symbols[parts[2]] = int(parts[0], 16)
    errors = xen_note_errors(data[sec[4]:sec[4] + sec[5]], symbols)
    if errors:
        sys.exit(f"{path}: " + "; ".join(errors))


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
    check_xen_notes(path, data, syms)
    sort_extable(data)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
