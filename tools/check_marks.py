#!/usr/bin/env python3
"""Refuses marks for later work that are not in the canonical form.

A mark names in parentheses either `#N` (the number of the issue that plans
the work) or one area of the table in the section "Marks for later work" of
docs/architecture.md. That table is the only source of area names: the check
needs no issue tracker. In code (every file but Markdown) the mark word
without parentheses and the other usual to-do words are refused too, so that
every later-work note carries a findable name.

Usage: check_marks.py [--root DIR]   (exit status 1 with one line per fault)"""
import argparse
import os
import re
import sys

# Spelled in two pieces so that this file does not match itself.
WORD = "FIX" + "ME"
MARK = re.compile(r"\b" + WORD + r"\(([^()\n]*)\)")
OPEN = re.compile(r"\b" + WORD + r"\(")
BARE = re.compile(r"\b" + WORD + r"\b(?!\()")
OTHER = re.compile(r"\b" + "TO" + "DO" + r"\b")
ISSUE = re.compile(r"#[1-9][0-9]*")
AREA = re.compile(r"[a-z][a-z0-9]*(-[a-z0-9]+)*")
SECTION = "## Marks for later work"
SKIP_DIRS = {".git", "__pycache__"}


def area_names(doc_text):
    """The area names of the table in the marks section, in order."""
    start = doc_text.find("\n" + SECTION + "\n")
    if start < 0:
        raise ValueError("docs/architecture.md has no section '%s'" % SECTION)
    body = doc_text[start + len(SECTION) + 2:]
    end = body.find("\n## ")
    if end >= 0:
        body = body[:end]
    names = []
    for line in body.split("\n"):
        m = re.match(r"\|\s*`([^`]*)`\s*\|", line)
        if m:
            names.append(m.group(1))
    return names


def check_areas(names):
    faults = []
    if not names:
        faults.append("the marks section lists no area")
    for n in names:
        if not AREA.fullmatch(n):
            faults.append("area name %r is not a short lower-case name" % n)
    for n in sorted({n for n in names if names.count(n) > 1}):
        faults.append("area name %r is listed twice" % n)
    return faults


def check_text(path, text, areas):
    """Faults of one file, as 'path:line: text'."""
    faults = []
    code = not path.endswith(".md")
    if WORD not in text and not (code and OTHER.search(text)):
        return faults
    for no, line in enumerate(text.split("\n"), 1):
        good = 0
        for m in MARK.finditer(line):
            name = m.group(1)
            if ISSUE.fullmatch(name) or name in areas:
                good += 1
            else:
                faults.append("%s:%d: %s(%s): neither #N nor an area of docs/architecture.md"
                              % (path, no, WORD, name))
        if len(OPEN.findall(line)) > len(MARK.findall(line)):
            faults.append("%s:%d: a %s( mark must close on its line" % (path, no, WORD))
        if code and BARE.search(line):
            faults.append("%s:%d: %s without (#N) or (area)" % (path, no, WORD))
        if code and OTHER.search(line):
            faults.append("%s:%d: a later-work note is a %s(#N) or %s(area) mark"
                          % (path, no, WORD, WORD))
    return faults


def source_files(root):
    for dirpath, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for f in sorted(files):
            yield os.path.join(dirpath, f)


def check_tree(root):
    with open(os.path.join(root, "docs", "architecture.md"), encoding="utf-8") as fh:
        names = area_names(fh.read())
    faults = check_areas(names)
    areas = set(names)
    for path in source_files(root):
        try:
            with open(path, encoding="utf-8") as fh:
                text = fh.read()
        except (UnicodeDecodeError, OSError):
            continue    # binary test data
        faults += check_text(os.path.relpath(path, root), text, areas)
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = ap.parse_args()
    try:
        faults = check_tree(args.root)
    except ValueError as e:
        faults = [str(e)]
    for f in faults:
        print(f)
    if faults:
        print("check_marks: %d fault(s); see docs/architecture.md, Marks for later work" % len(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
