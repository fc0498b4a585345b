#!/usr/bin/env python3
"""Post-link check of the kernel's C names.

Every function and variable that the design names keeps C linkage and
exactly that name, so that symbol tables, call traces, module linking and
tracing show it. tools/c_names.txt lists the design names of the subsystems
built so far. The image is refused when
- a symbol is C++-mangled although its name is a design name (a static
  variable, a namespace member or a function outside `extern "C"`); locals
  of a function and members of classes are exempt;
- a design name is missing: no symbol of the image carries it, the kernel's
  code (comments and strings aside) never spells it (an inline function, a
  macro, a constant), and nothing explains its absence. A comment with a
  mark for later work (docs/conventions.md) that names it explains it, and
  so does a line of tools/c_names_pending.txt. When a helper carries a shortened or
  re-prefixed form of the missing name (`add_region` for
  `memblock_add_region`), the report names that helper.
tools/c_names_pending.txt lists the names that stay missing or mangled for
now, one per line with its mark (`#N`, the open issue that builds or fixes
it) and a reason; an entry that no longer offends must be removed.

Drivers built as modules only are checked with the image: their files
follow it on the command line.

Usage: check_names.py IMAGE [MODULE.ko ...] [--names FILE] [--pending FILE] [--source TREE]"""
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


MARK = re.compile(r"^#[1-9][0-9]*$")


def read_pending(path):
    """({name: mark} of the pending list, [faulty lines]): a line wants a
    mark, the number of an issue, and a reason."""
    out, errors = {}, []
    if not os.path.exists(path):
        return out, errors
    for no, line in enumerate(open(path), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        words = line.split()
        if len(words) < 3 or not MARK.match(words[1]):
            errors.append(f"{os.path.basename(path)}:{no}: wants 'NAME #N reason'")
            continue
        out[words[0]] = words[1]
    return out, errors


def symbols(image):
    """(raw, demangled) of the symbols the file defines (a module's imports
    are not its own)."""
    nm = subprocess.run(["nm", image], capture_output=True, text=True, check=True).stdout
    raw = [l.split()[-1] for l in nm.splitlines()
           if len(l.split()) >= 2 and l.split()[-2] not in ("U", "w")]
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


KERNEL_TOPS = ("arch", "include", "init", "kernel", "lib", "mm", "drivers", "fs", "block", "net",
               "security", "crypto", "ipc")
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# Spelled in two pieces so that the marks check does not take it for a mark.
MARK_OPEN = "FIX" + "ME("
# Comments (a run of // lines is one), string and character literals.
LEXEME = re.compile(r"(?P<line>//[^\n]*(?:\n[ \t]*//[^\n]*)*)|(?P<block>/\*.*?\*/)"
                    r"|(?P<str>\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*')", re.S)


def split_source(text):
    """(code without comments and literals, [comments])"""
    comments = []

    def drop(m):
        if m.group("str"):
            return " "
        comments.append(m.group(0))
        return " "
    return LEXEME.sub(drop, text), comments


def scan_sources(root):
    """The identifiers of the kernel's code, the names of namespaces, and
    the identifiers that comments with a mark for later work name (marked)."""
    idents, namespaces, marked = set(), {"@anon"}, set()
    for top in KERNEL_TOPS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if not f.endswith((".cpp", ".h", ".S", ".lds")):
                    continue
                with open(os.path.join(dirpath, f), errors="replace") as fh:
                    code, comments = split_source(fh.read())
                for c in comments:
                    if MARK_OPEN in c:
                        marked.update(IDENT.findall(c))
                # Tests and benchmarks may spell a name without the kernel
                # having it.
                if f.endswith(("_test.cpp", "_ktest.cpp", "_kbench.cpp")):
                    continue
                idents.update(IDENT.findall(code))
                namespaces.update(re.findall(r"\bnamespace\s+([A-Za-z_][A-Za-z0-9_]*)", code))
    return idents, namespaces, marked


def check(image, names, pending, root, modules=()):
    """({name: why} of the offenders not pending, [pending names that no
    longer offend]). pending is a list or a {name: mark} of tolerated names;
    the modules' symbols count as the image's."""
    design = set(names)
    code, namespaces, marked = scan_sources(root)
    present = set()
    mangled = {}          # design name -> demangled symbols
    c_linked = set()      # names that some symbol carries unmangled
    helpers = set()       # names of functions that are not design names
    for raw, dem in [sym for f in (image, *modules) for sym in symbols(f)]:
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
            c_linked.add(name)
            if name not in design:
                helpers.add(name)
    problems = {}
    for name, dems in mangled.items():
        # A file-local helper of a test may share a design name that the
        # kernel itself carries with C linkage.
        if name not in c_linked:
            problems[name] = "mangled: " + "; ".join(sorted(dems))
    # A design function that the compiler inlined everywhere has no symbol;
    # it still stands in the code under its name.
    absent = sorted(n for n in design if n not in present and n not in code)
    for n in absent:
        if n not in marked:
            problems[n] = "missing: no symbol, not in the code, and no mark for later work names it"
    # Prefixes that several present design names share name a subsystem
    # (memblock_, pcpu_, radix_tree_): a helper that dropped one is renamed.
    prefix_uses = {}
    for n in design & present:
        parts = n.strip("_").split("_")
        for i in range(1, len(parts)):
            p = "_".join(parts[:i])
            prefix_uses[p] = prefix_uses.get(p, 0) + 1
    # Looked up per absent name: helpers times absent names is too many pairs.
    by_bare = {}
    for h in sorted(helpers):
        if "_" in h.strip("_"):
            by_bare.setdefault(h.lstrip("_"), []).append(h)
    for n in absent:
        for h in by_bare.get(n.lstrip("_"), ()):
            if h != n:
                problems[n] = f"missing, while the helper '{h}' carries it with other underscores"
        for k in range(len(n)):
            h = n[k + 1:]
            if n[k] != "_" or h not in helpers or "_" not in h.strip("_"):
                continue
            if prefix_uses.get(n[:k].strip("_"), 0) >= 3:
                problems[n] = f"missing, while the helper '{h}' carries it without its prefix"
    stale = sorted(p for p in pending if p not in problems)
    bad = {n: why for n, why in problems.items() if n not in pending}
    return bad, stale


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("modules", nargs="*", help="module files built from the kernel's code")
    ap.add_argument("--names", default=os.path.join(HERE, "c_names.txt"))
    ap.add_argument("--pending", default=os.path.join(HERE, "c_names_pending.txt"))
    ap.add_argument("--source", default=os.path.dirname(HERE), help="the kernel's tree")
    args = ap.parse_args()
    pending, errors = read_pending(args.pending)
    bad, stale = check(args.image, read_list(args.names), pending, args.source, args.modules)
    msgs = [f"  {e}" for e in errors]
    msgs += [f"  {n}: {why}" for n, why in sorted(bad.items())]
    msgs += [f"  {n}: no longer offends; remove it from {os.path.basename(args.pending)}"
             for n in stale]
    if msgs:
        sys.exit(f"{args.image}: design names without their exact C name (keep them in an "
                 "extern \"C\" block under that name, or mark what is not built yet):\n"
                 + "\n".join(msgs))


if __name__ == "__main__":
    main()
