#!/usr/bin/env python3
"""Boots the test image under a given -cpu model with the suite `cpuid`,
reads the raw CPUID leaves the guest prints ("CPUID-RAW") and the record the
kernel made of them ("CPUID-RECORD"), decodes the leaves itself and compares.

The decoding here is written from the processor's documented leaf layouts
and the identification rules, not from the kernel's code: the vendor,
family, model, stepping, CLFLUSH size, capability words, cache size and TLB
sizes must come out the same.

    cpuid_check.py --image tovra-test.img --cpu coreduo [--cache-kb 16384]

--cache-kb also checks the cache size against the figure the emulated model
is known to have. Exit 0 when everything matches, 1 otherwise.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ktest_runner  # noqa: E402

VENDORS = {"GenuineIntel": 0, "CyrixInstead": 1, "AuthenticAMD": 2, "UMC UMC UMC": 3,
           "CentaurHauls": 5, "GenuineTMx86": 7, "TransmetaCPU": 7, "Geode by NSC": 8}
INTEL, AMD, CENTAUR, TRANSMETA = 0, 2, 5, 7

# CPUID 2 cache descriptors the emulated models report: (level kind, KB).
# An unknown descriptor fails the check instead of being skipped silently.
CACHE_DESC = {0x2c: ("l1d", 32), 0x30: ("l1i", 32), 0x7d: ("l2", 2048), 0x4d: ("l3", 16384),
              0x0a: ("l1d", 8), 0x06: ("l1i", 8), 0x43: ("l2", 512), 0x49: ("l3", 4096)}
TLB_DESC = {}       # none of the emulated models reports a TLB descriptor


def bit(v, n):
    return (v >> n) & 1


class Leaves:
    def __init__(self, raw):
        self.raw = raw

    def get(self, leaf, sub=0):
        return self.raw.get((leaf, sub), (0, 0, 0, 0))

    def has(self, leaf, sub=0):
        return (leaf, sub) in self.raw


def decode(lv, microcode=0):
    """What the record must hold, from the raw leaves (and the microcode
    revision, which comes from a model-specific register)."""
    out = {}
    a0, b0, c0, d0 = lv.get(0)
    level = a0
    vendor_id = b"".join(x.to_bytes(4, "little") for x in (b0, d0, c0)).decode("latin-1")
    out["vendor_id"] = vendor_id
    vendor = VENDORS.get(vendor_id, 255)
    out["vendor"] = vendor
    a1, b1, c1, d1 = lv.get(1)
    fam = (a1 >> 8) & 0xf
    model = (a1 >> 4) & 0xf
    if fam == 0xf:
        fam += (a1 >> 20) & 0xff
    if fam >= 6:
        model |= ((a1 >> 16) & 0xf) << 4
    step = a1 & 0xf
    out.update(family=fam, model=model, stepping=step, level=level)
    out["clflush"] = ((b1 >> 8) & 0xff) * 8 if bit(d1, 19) else 32
    xlevel = lv.get(0x80000000)[0]
    out["xlevel"] = xlevel
    has_ext = (xlevel & 0xffff0000) == 0x80000000
    # Address widths: the address-size leaf's, else 36 bits physical (what
    # PAE gives) and 32 virtual; a physical width below 32 is no width.
    phys, virt = 36, 32
    if has_ext and xlevel >= 0x80000008:
        a8 = lv.get(0x80000008)[0]
        virt = (a8 >> 8) & 0xff
        if a8 & 0xff >= 32:
            phys = a8 & 0xff
    # Family 15 model 3 steppings 3 and 4 report a wrong width.
    if vendor == INTEL and fam == 0xf and model == 3 and step in (3, 4):
        phys = 36
    out.update(phys_bits=phys, virt_bits=virt)

    w = [0] * 11
    w[0], w[4] = d1, c1
    if level >= 7:
        w[9] = lv.get(7)[1]
    if has_ext and xlevel >= 0x80000001:
        _, _, c, d = lv.get(0x80000001)
        w[1], w[6] = d, c

    # Word 7/8: the scattered bits, present when their range reaches them.
    def in_range(leaf):
        top = xlevel if leaf & 0x80000000 else level
        return leaf <= top <= (leaf | 0xffff)
    scattered = [(7, 7, 6, 0, 0, 0), (7, 0, 6, 0, 0, 1), (7, 1, 6, 0, 0, 2), (7, 5, 6, 0, 0, 4),
                 (7, 6, 6, 0, 0, 6), (3, 28, 6, 0, 2, 0), (7, 3, 6, 0, 2, 3), (7, 4, 0xd, 1, 0, 0),
                 (7, 8, 0x80000007, 0, 3, 7), (7, 2, 0x80000007, 0, 3, 9),
                 (7, 9, 0x80000007, 0, 3, 11)]
    for n, b in enumerate([0, 1, 2, 3, 4, 5, 6, 7, 10, 12]):
        scattered.append((8, 5 + n, 0x8000000a, 0, 3, b))
    for word, wb, leaf, sub, reg, rb in scattered:      # reg: 0 eax 2 ecx 3 edx
        if in_range(leaf) and bit(lv.get(leaf, sub)[reg], rb):
            w[word] |= 1 << wb

    # Features whose leaf the processor does not report are unusable.
    if bit(w[4], 3) and level < 5:
        w[4] &= ~(1 << 3)
    if bit(w[4], 18) and level < 9:
        w[4] &= ~(1 << 18)
    if bit(w[4], 26) and level < 0xd:
        w[4] &= ~(1 << 26)

    # Eager FPU switching: on with XSAVEOPT, or for extended states that
    # need it (the bound registers, XSAVE leaf bits 3 and 4).
    if bit(w[4], 26) and (bit(w[7], 4) or lv.get(0xd)[0] & 0x18):
        w[3] |= 1 << 29
    # The serial number is switched off.
    w[0] &= ~(1 << 18)
    w[3] |= 1 << 21                 # always
    sse2 = bit(w[0], 26)
    if vendor == INTEL:
        if fam == 6 and model < 15:
            w[0] &= ~(1 << 16)      # pat
        if (fam << 8 | model << 4 | step) < 0x633:
            w[0] &= ~(1 << 11)      # sep
        if (fam == 0xf and model >= 3) or (fam == 6 and model >= 0xe):
            w[3] |= 1 << 8          # constant_tsc
        if fam == 6:
            w[3] |= 1 << 6          # p3
        # Large pages of early Atom steppings need a microcode fix.
        if fam == 6 and model == 0x1c and step <= 2 and microcode < 0x20e:
            w[0] &= ~(1 << 3)
        if fam == 6 and model in (29, 46, 47) and bit(w[0], 19):
            w[3] |= 1 << 25         # clflush_monitor
        if fam == 6 and model in (0x27, 0x35):
            w[3] |= 1 << 30         # nonstop_tsc_s3
        if fam == 15:
            w[3] |= 1 << 7
        if sse2:
            w[3] |= 1 << 18         # lfence_rdtsc
        if level > 9:
            a = lv.get(0xa)[0]
            if (a & 0xff) and ((a >> 8) & 0xff) > 1:
                w[3] |= 1 << 11
        if level >= 0xb and lv.get(0xb)[1] and ((lv.get(0xb)[2] >> 8) & 0xff) == 1:
            w[3] |= 1 << 22         # xtopology
    elif vendor == AMD:
        w[0] &= ~(1 << 31)
        if fam < 6:
            w[0] &= ~(1 << 7)       # mce
        else:
            w[3] |= 1 << 10         # fxsave_leak
        if fam == 6:
            w[3] |= 1 << 5          # k7
        if fam >= 0xf:
            w[3] |= 1 << 4
        if sse2:
            w[3] |= 1 << 17         # mfence_rdtsc
        if fam > 0x11:
            w[7] |= 1 << 1          # arat
        if fam == 5 and (model in (9, 13) or (model == 8 and step >= 8)):
            w[3] |= 1 << 1          # k6_mtrr
    elif vendor == TRANSMETA:
        tm = lv.get(0x80860000)[0]
        if (tm & 0xffff0000) == 0x80860000 and tm >= 0x80860001:
            w[2] = lv.get(0x80860001)[3]
        w[3] |= 1 << 8              # constant_tsc
    elif vendor == CENTAUR:
        w[0] &= ~(1 << 31)
        if fam == 5:
            w[3] |= 1 << 3          # centaur_mcr
        if fam == 6:
            if lv.get(0xc0000000)[0] >= 0xc0000001:
                w[5] = lv.get(0xc0000001)[3]
            if 6 <= model <= 13:
                w[0] |= 1 << 8      # cx8
            if 6 <= model <= 8:
                w[1] |= 1 << 31     # 3dnow
            if model >= 0xf:
                w[3] |= 1 << 8 | 1 << 16
    out["caps"] = w

    # Cache size in KB.
    size = -1
    if vendor == INTEL:
        sums = {"l1i": 0, "l1d": 0, "l2": 0, "l3": 0}
        leaves4 = 0
        if level > 3:
            while lv.has(4, leaves4) and lv.get(4, leaves4)[0] & 0x1f:
                a, b, c, _ = lv.get(4, leaves4)
                kb = (c + 1) * ((b & 0xfff) + 1) * (((b >> 12) & 0x3ff) + 1) * ((b >> 22) + 1) // 1024
                kind = {(1, 1): "l1d", (1, 2): "l1i", (2, 3): "l2", (3, 3): "l3"}.get(((a >> 5) & 7, a & 0x1f))
                if kind:
                    sums[kind] = kb
                leaves4 += 1
        if leaves4 == 0 and level > 1:
            regs = list(lv.get(2))
            for i, r in enumerate(regs):
                if r & 0x80000000:
                    continue
                for k in range(1 if i == 0 else 0, 4):
                    desc = (r >> (8 * k)) & 0xff
                    if not desc:
                        continue
                    if desc not in CACHE_DESC:
                        raise SystemExit(f"cpuid_check: unknown CPUID 2 descriptor {desc:#x}")
                    kind, kb = CACHE_DESC[desc]
                    sums[kind] += kb
        size = sums["l3"] or sums["l2"] or (sums["l1i"] + sums["l1d"])
    elif (vendor in (AMD, TRANSMETA) or (vendor == CENTAUR and fam == 6)) and has_ext:
        if xlevel >= 0x80000005:
            _, _, c, d = lv.get(0x80000005)
            size = (c >> 24) + (d >> 24)
        if xlevel >= 0x80000006:
            l2 = lv.get(0x80000006)[2] >> 16
            if vendor == AMD and fam == 6 and model == 3 and step == 0:
                l2 = 64
            if vendor == AMD and fam == 6 and model == 4 and step in (0, 1):
                l2 = 256
            # The C3 models 7 and 8 report the size shifted by 8 bits.
            if vendor == CENTAUR and model in (7, 8):
                l2 >>= 8
            if vendor == CENTAUR and model == 9 and step == 1 and l2 == 65:
                l2 = 64
            if l2:
                size = l2
    out["cache_size"] = size

    # Cache leaves and the ID of the last-level cache (the APIC ID without
    # the bits of the threads sharing it; 0xff: not known).
    apicid = (b1 >> 24) & 0xff
    leaves, llc = 0, 0xff
    if vendor == INTEL and level > 3:
        while lv.has(4, leaves) and lv.get(4, leaves)[0] & 0x1f:
            a = lv.get(4, leaves)[0]
            if (a >> 5) & 7 >= 2:
                threads = ((a >> 14) & 0xfff) + 1
                llc = apicid & ~((1 << (threads - 1).bit_length()) - 1)
            leaves += 1
    elif vendor == AMD and has_ext and xlevel >= 0x80000006:
        leaves = 4 if (lv.get(0x80000006)[3] >> 12) & 0xf else 3
        if xlevel >= 0x80000008:
            ecx8 = lv.get(0x80000008)[2]
            cores = (ecx8 & 0xff) + 1
            bits = (ecx8 >> 12) & 0xf or (cores - 1).bit_length()
            llc = apicid >> bits
    out["cache_leaves"] = leaves
    out["llc_id"] = llc

    # Last-level TLB sizes and the range-flush shift.
    tlb = [0] * 7
    shift = -1
    if vendor == INTEL:
        if level >= 2:
            for i, r in enumerate(lv.get(2)):
                if r & 0x80000000:
                    continue
                for k in range(1 if i == 0 else 0, 4):
                    desc = (r >> (8 * k)) & 0xff
                    if desc and desc not in CACHE_DESC and desc not in TLB_DESC:
                        raise SystemExit(f"cpuid_check: unknown CPUID 2 descriptor {desc:#x}")
            shift = {0x60f: -1, 0x616: -1, 0x617: -1, 0x61d: -1, 0x63a: 2}.get((fam << 8) + model, 6)
    elif vendor == AMD and fam >= 0xf:
        raise SystemExit("cpuid_check: no AMD family 0xf+ model is decoded here yet")
    out["tlb"] = tlb
    out["shift"] = shift
    return out


def parse(lines):
    raw, rec = {}, {}
    for l in lines:
        m = re.search(r"CPUID-RAW ([0-9a-f]{8})\.([0-9a-f]+) ([0-9a-f]{8}) ([0-9a-f]{8}) "
                      r"([0-9a-f]{8}) ([0-9a-f]{8})$", l)
        if m:
            raw[(int(m.group(1), 16), int(m.group(2), 16))] = tuple(int(m.group(i), 16) for i in range(3, 7))
            continue
        m = re.search(r"CPUID-RECORD (.*)$", l)
        if not m:
            continue
        body = m.group(1)
        if body.startswith("caps="):
            rec["caps"] = [int(x, 16) for x in body[5:].split()]
        elif body.startswith("tlb="):
            t = re.match(r"tlb=([\d ]+) shift=(-?\d+)", body)
            rec["tlb"] = [int(x) for x in t.group(1).split()]
            rec["shift"] = int(t.group(2))
        else:
            for k, v in re.findall(r"(\w+)=(\S+)", body):
                rec[k] = v
    return raw, rec


def compare(want, rec, cache_kb=None):
    errors = []

    def check(name, got, exp):
        if got != exp:
            errors.append(f"{name}: kernel {got}, decoded {exp}")
    check("vendor_id", rec.get("vendor_id"), want["vendor_id"])
    for k in ("vendor", "family", "model", "stepping", "level", "clflush", "cache_size",
              "cache_leaves", "llc_id", "phys_bits", "virt_bits"):
        check(k, int(rec.get(k, "-999")), want[k])
    check("xlevel", int(rec.get("xlevel", "0"), 16), want["xlevel"])
    caps = rec.get("caps", [])
    for i, exp in enumerate(want["caps"]):
        got = caps[i] if i < len(caps) else None
        if got != exp:
            errors.append(f"capability word {i}: kernel {got:#010x}, decoded {exp:#010x}"
                          if got is not None else f"capability word {i} missing")
    check("tlb sizes", rec.get("tlb"), want["tlb"])
    check("tlb_flushall_shift", rec.get("shift"), want["shift"])
    if cache_kb is not None:
        check("cache size of the model", int(rec.get("cache_size", "-999")), cache_kb)
    return errors


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", required=True)
    ap.add_argument("--cpu", required=True)
    ap.add_argument("--cache-kb", type=int)
    ap.add_argument("--memory", type=int, default=128)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    args = ["--image", a.image, "--suites", "cpuid", "--memory", str(a.memory),
            "--timeout", str(a.timeout), "--qemu-arg=-cpu", f"--qemu-arg={a.cpu}"]
    if a.verbose:
        args.append("--verbose")
    r = ktest_runner.parser().parse_args(args)
    code, reason, lines = ktest_runner.run(r)
    if code != ktest_runner.EXIT_PASS:
        print("\n".join(lines[-60:]))
        print(f"cpuid-check: FAIL: the suite did not pass: {reason} [cpu={a.cpu}]")
        sys.exit(1)
    raw, rec = parse(lines)
    if (0, 0) not in raw or "caps" not in rec:
        print(f"cpuid-check: FAIL: no CPUID report in the output [cpu={a.cpu}]")
        sys.exit(1)
    errors = compare(decode(Leaves(raw), int(rec.get("microcode", "0"), 16)), rec, a.cache_kb)
    for e in errors:
        print(f"cpuid-check: {e}")
    if errors:
        print(f"cpuid-check: FAIL: {len(errors)} mismatches [cpu={a.cpu}]")
        sys.exit(1)
    print(f"cpuid-check: PASS the record matches the leaves [cpu={a.cpu}]")


if __name__ == "__main__":
    main()
