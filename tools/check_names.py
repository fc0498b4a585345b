#!/usr/bin/env python3
"""Post-link check of the kernel's C names.

Every function and variable that the design names keeps C linkage and
exactly that name, so that symbol tables, call traces, module linking and
tracing show it. tools/c_names.txt lists the design names of the subsystems
built so far. The image is refused when
- a symbol is C++-mangled although its name is a design name (a static
  variable, a namespace member or a function outside `extern "C"`); locals
  of a function and members of classes are exempt;
- a design name is missing from the image and from the sources while a helper
  carries a shortened or re-prefixed form of it (`add_region` for
  `memblock_add_region`, `update_range` for `__e820_update_range`).
tools/c_names_pending.txt lists offenders whose fix is under way elsewhere;
they are tolerated, and an entry that no longer offends must be removed.

Usage: check_names.py IMAGE [--names FILE] [--pending FILE]"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# Compiler-made copies of a function keep its name with a suffix.
CLONE = re.compile(r"\.(cold|part\.\d+|constprop\.\d+|isra\.\d+|lto_priv\.\d+|\d+)$")


def read_list(path):
    out = []
    if not os.path.exists(path):
        return out
    for line in open(path):
        line = line.split("#", 1)[0].strip()
        if line:
            out.append(line.split()[0])
    return out


def symbols(image):
    nm = subprocess.run(["nm", image], capture_output=True, text=True, check=True).stdout
    raw = [l.split()[-1] for l in nm.splitlines() if len(l.split()) >= 2]
    dem = subprocess.run(["c++filt"], input="\n".join(raw), capture_output=True, text=True,
                         check=True).stdout.split("\n")
    return list(zip(raw, dem))


def unqualified(demangled, namespaces):
    """The entity's own name, or None for a local of a function or a member
    of a class (a class is a scope that is not one of the namespaces)."""
    d = demangled.replace("(anonymous namespace)", "@anon")
    d = re.sub(r" \[clone [^\]]*\]", "", d)
    if re.search(r"\)( const)?::", d) or d.startswith(("vtable", "typeinfo", "guard variable")):
        return None
    d = re.sub(r"\(.*$", "", d)
    while "<" in d:
        d2 = re.sub(r"<[^<>]*>", "", d)
        if d2 == d:
            break
        d = d2
    scopes = d.strip().split("::")
    if len(scopes) > 1 and scopes[-2].split()[-1] not in namespaces:
        return None
    return scopes[-1].strip()


def scan_sources(root):
    """Every identifier of the kernel sources, and the names of namespaces."""
    idents, namespaces = set(), {"@anon"}
    for top in ("arch", "include", "init", "kernel", "lib", "mm"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if f.endswith((".cpp", ".h", ".S", ".lds")):
                    with open(os.path.join(dirpath, f), errors="replace") as fh:
                        text = fh.read()
                    idents.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text))
                    namespaces.update(re.findall(r"\bnamespace\s+([A-Za-z_][A-Za-z0-9_]*)", text))
    return idents, namespaces


def check(image, names, pending, root):
    design = set(names)
    known, namespaces = scan_sources(root)
    present = set()
    mangled = {}          # design name -> demangled symbols
    helpers = set()       # names of functions that are not design names
    for raw, dem in symbols(image):
        if raw.startswith("_ZZ"):
            continue          # a local of a function
        if raw.startswith("_Z"):
            name = unqualified(dem, namespaces)
            if name is None:
                continue
            present.add(name)
            if name in design:
                mangled.setdefault(name, set()).add(dem)
            elif "(" in dem:
                helpers.add(name)
        else:
            name = CLONE.sub("", raw)
            present.add(name)
            if name not in design:
                helpers.add(name)
    problems = {}
    for name, dems in mangled.items():
        problems[name] = "mangled: " + "; ".join(sorted(dems))
    # A design function that the compiler inlined everywhere has no symbol;
    # it still stands in the sources under its name.
    absent = [n for n in design if n not in present]
    absent = [n for n in absent if n not in known]
    # Prefixes that several present design names share name a subsystem
    # (memblock_, pcpu_, radix_tree_): a helper that dropped one is renamed.
    prefix_uses = {}
    for n in design & present:
        parts = n.strip("_").split("_")
        for i in range(1, len(parts)):
            p = "_".join(parts[:i])
            prefix_uses[p] = prefix_uses.get(p, 0) + 1
    for h in sorted(helpers):
        if "_" not in h.strip("_"):
            continue
        for n in absent:
            if n != h and n.lstrip("_") == h.lstrip("_"):
                problems[n] = f"missing, while the helper '{h}' carries it with other underscores"
            elif n.endswith("_" + h) and prefix_uses.get(n[:-len(h) - 1].strip("_"), 0) >= 3:
                problems[n] = f"missing, while the helper '{h}' carries it without its prefix"
    stale = [p for p in pending if p not in problems]
    bad = {n: why for n, why in problems.items() if n not in pending}
    return bad, stale


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--names", default=os.path.join(HERE, "c_names.txt"))
    ap.add_argument("--pending", default=os.path.join(HERE, "c_names_pending.txt"))
    ap.add_argument("--source", default=os.path.dirname(HERE), help="tree for the rename test")
    args = ap.parse_args()
    bad, stale = check(args.image, read_list(args.names), read_list(args.pending),
                       args.source)
    msgs = [f"  {n}: {why}" for n, why in sorted(bad.items())]
    msgs += [f"  {n}: no longer offends; remove it from {os.path.basename(args.pending)}"
             for n in sorted(stale)]
    if msgs:
        sys.exit(f"{args.image}: design names without their exact C name "
                 "(keep them in an extern \"C\" block under that name):\n" + "\n".join(msgs))


if __name__ == "__main__":
    main()
