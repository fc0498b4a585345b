#!/usr/bin/env python3
"""Refuses marks for later work that are not in the canonical form.

A mark names in parentheses `#N`, the number of the issue that plans the
work, and nothing else: an issue finds and retires its own marks with one
grep, and the check needs no issue tracker (docs/conventions.md). In code
(every file but Markdown) the mark word without parentheses and the other
usual to-do words are refused too, so that every later-work note carries a
findable number.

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
SKIP_DIRS = {".git", "__pycache__"}


def check_text(path, text):
    """Faults of one file, as 'path:line: text'."""
    faults = []
    code = not path.endswith(".md")
    if WORD not in text and not (code and OTHER.search(text)):
        return faults
    for no, line in enumerate(text.split("\n"), 1):
        for m in MARK.finditer(line):
            name = m.group(1)
            if not ISSUE.fullmatch(name):
                faults.append("%s:%d: %s(%s): a mark names an issue, #N"
                              % (path, no, WORD, name))
        if len(OPEN.findall(line)) > len(MARK.findall(line)):
            faults.append("%s:%d: a %s( mark must close on its line" % (path, no, WORD))
        if code and BARE.search(line):
            faults.append("%s:%d: %s without (#N)" % (path, no, WORD))
        if code and OTHER.search(line):
            faults.append("%s:%d: a later-work note is a %s(#N) mark" % (path, no, WORD))
    return faults


def source_files(root):
    for dirpath, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for f in sorted(files):
            yield os.path.join(dirpath, f)


def check_tree(root):
    faults = []
    for path in source_files(root):
        try:
            with open(path, encoding="utf-8") as fh:
                text = fh.read()
        except (UnicodeDecodeError, OSError):
            continue    # binary test data
        faults += check_text(os.path.relpath(path, root), text)
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = ap.parse_args()
    faults = check_tree(args.root)
    for f in faults:
        print(f)
    if faults:
        print("check_marks: %d fault(s); see docs/conventions.md, Marks for later work" % len(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
