#!/usr/bin/env python3
"""Writes the initramfs specs (tools/mkinitramfs.py) of a directory tree
taken from an unpacked distribution tree: its directories and files at the
paths they have in the tree, in sorted order, without compiled caches.

  tree_specs.py ROOT OUT TOP [+PATH | -PATH]...
TOP is a directory inside ROOT ("/usr/lib/python3.11"); each PATH is one
inside TOP, given relative to it, that is left out (-) or taken again (+)
inside a part left out. The longest PATH that holds a file decides. A
directory left out whose parts are taken comes along empty but for them.
A PATH that does not exist fails the build: the tree changed.
"""
import os
import sys


def decide(rel, rules):
    """Whether rel (relative to TOP, "" for TOP) is taken."""
    best, keep = -1, True
    for path, take in rules:
        if (rel == path or rel.startswith(path + "/")) and len(path) > best:
            best, keep = len(path), take
    return keep


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    root, out, top = sys.argv[1], sys.argv[2], sys.argv[3].rstrip("/")
    rules = []
    for arg in sys.argv[4:]:
        if arg[:1] not in "+-":
            sys.exit("tree_specs: %s: give +PATH or -PATH" % arg)
        path = arg[1:].strip("/")
        if not os.path.lexists(os.path.join(root + top, path)):
            sys.exit("tree_specs: %s%s/%s is missing" % (root, top, path))
        rules.append((path, arg[0] == "+"))
    # A directory is needed where it is taken or holds something taken.
    taken_below = [p for p, take in rules if take]
    specs = []
    base = root + top
    if not os.path.isdir(base):
        sys.exit("tree_specs: %s is missing" % base)
    for d, dirs, files in os.walk(base):
        dirs[:] = sorted(x for x in dirs if x != "__pycache__")
        rel = os.path.relpath(d, base)
        rel = "" if rel == "." else rel
        if not decide(rel, rules) and not any(
                p == rel or p.startswith(rel + "/") for p in taken_below):
            dirs[:] = []
            continue
        specs.append("dir:%s/%s" % (top, rel) if rel else "dir:%s" % top)
        for f in sorted(files):
            frel = os.path.join(rel, f) if rel else f
            if not decide(frel, rules):
                continue
            src = os.path.join(d, f)
            if os.path.islink(src):
                specs.append("symlink:%s/%s=%s" % (top, frel, os.readlink(src)))
            else:
                specs.append("file:%s/%s=%s" % (top, frel, src))
    with open(out, "w") as fh:
        fh.write("".join(s + "\n" for s in specs))


if __name__ == "__main__":
    main()
