#!/usr/bin/env python3
"""The mark check: which forms it refuses (only an issue number, #N, names a
mark) and that it finds a bad mark anywhere in a tree."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_marks  # noqa: E402

W = "FIX" + "ME"     # the mark word, in pieces so that this file passes the check
T = "TO" + "DO"
class Forms(unittest.TestCase):
    # (line, file name, number of faults)
    CASES = [
        ("// %s(#33): the block layer." % W, "a.cpp", 0),
        ("// %s(#1) and %s(#70) and %s(#75)" % (W, W, W), "a.cpp", 0),
        ("/* %s(#73): the rules. */" % W, "a.S", 0),
        ("// %s(tracing): an area name, no longer a mark" % W, "a.cpp", 1),
        ("/* %s(security-modules): nor this */" % W, "a.S", 1),
        ("// %s(#N): placeholder" % W, "a.cpp", 1),
        ("// %s(#0): no such issue" % W, "a.cpp", 1),
        ("// %s(#033): leading zero" % W, "a.cpp", 1),
        ("// %s(33): no hash" % W, "a.cpp", 1),
        ("// %s(tracing issue): the old free form" % W, "a.cpp", 1),
        ("// %s(Tracing): case matters" % W, "a.cpp", 1),
        ("// %s(block layer issue): a synonym" % W, "a.cpp", 1),
        ("// %s(): empty" % W, "a.cpp", 1),
        ("// %s(#33) fine, %s(audit) not" % (W, W), "a.cpp", 1),
        ("// %s(#33 #34): one issue per mark" % W, "a.cpp", 1),
        ("// %s(reclaim" % W, "a.cpp", 1),          # split over two lines
        ("// %s: a bare mark" % W, "a.cpp", 1),
        ("# %s the rest" % W, "a.py", 1),
        ("// %s: later" % T, "a.cpp", 1),
        ("| `%s(#70)` | in the docs |" % W, "d.md", 0),
        ("| `%s(tracing)` | an area in the docs |" % W, "d.md", 1),
        ("the %s word in prose, and %s" % (W, T), "d.md", 0),
        ("`%s(tracing issue)` in the docs too" % W, "d.md", 1),
        ("LIST_HEAD(todo); char s[] = \"XXXXXX\";", "a.cpp", 0),
        ("FIXMEX(x) and PREFIXME(y)", "a.cpp", 0),
    ]

    def test_table(self):
        for line, name, want in self.CASES:
            with self.subTest(line=line):
                got = check_marks.check_text(name, "x\n" + line + "\n")
                self.assertEqual(len(got), want, got)
                for f in got:
                    self.assertTrue(f.startswith(name + ":2: "), f)


class Tree(unittest.TestCase):
    def write(self, root, rel, text, binary=False):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if binary else "w") as fh:
            fh.write(text)

    def test_a_bad_mark_anywhere_but_build_trees(self):
        with tempfile.TemporaryDirectory() as root:
            self.write(root, "docs/conventions.md", "Marks are %s(#66).\n" % W)
            self.write(root, "kernel/good.cpp", "// %s(#34): swap.\n" % W)
            self.write(root, "tools/testdata/blob.bin", b"\xff\xfe" + W.encode() + b"(x)", True)
            self.write(root, "build/gen.cpp", "// %s(whatever)\n" % W)
            self.write(root, "build-x/gen.cpp", "// %s(whatever)\n" % W)
            self.assertEqual(check_marks.check_tree(root), [])
            self.write(root, "mm/deep/bad.h", "int a;\n// %s(swap issue): x\n" % W)
            self.assertEqual(check_marks.check_tree(root),
                             ["mm/deep/bad.h:2: %s(swap issue): a mark names an issue, #N" % W])


if __name__ == "__main__":
    unittest.main()
