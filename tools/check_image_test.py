#!/usr/bin/env python3
"""The image checker's view of the Xen notes: a complete set passes, and
each kind of damage is named."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_image  # noqa: E402

SYMS = {"startup_xen": 0xC1000100, "hypercall_page": 0xC1002000}


def note(ntype, desc, owner=b"Xen\0"):
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    return struct.pack("<III", len(owner), len(desc), ntype) + pad(owner) + pad(desc)


def good_notes(skip=None, replace=None):
    out = b""
    for ntype, want in check_image.XEN_NOTES.items():
        if ntype == skip:
            continue
        desc = struct.pack("<I", SYMS[want]) if isinstance(want, str) else want
        if replace and ntype in replace:
            desc = replace[ntype]
        out += note(ntype, desc)
    return out


class XenNotes(unittest.TestCase):
    def test_complete_set_passes(self):
        # Another owner's note with a clashing type is ignored.
        blob = note(1, b"x", owner=b"GNU\0") + good_notes()
        self.assertEqual(check_image.xen_note_errors(blob, SYMS), [])

    def test_damage_is_named(self):
        cases = [
            (good_notes(skip=1), "note 1 is missing"),
            (good_notes(replace={6: b"other\0"}), "note 6 holds"),
            (good_notes(replace={2: struct.pack("<I", 0xC1003000)}), "note 2 holds"),
            (good_notes(replace={13: struct.pack("<QQ", 1, 0)}), "note 13 holds"),
            (good_notes() + note(9, b"yes\0"), "note 9 appears twice"),
            (good_notes()[:-3], "run past"),
        ]
        for blob, words in cases:
            errors = check_image.xen_note_errors(blob, SYMS)
            self.assertTrue(any(words in e for e in errors), (words, errors))

    def test_hypercall_page_alignment(self):
        syms = dict(SYMS, hypercall_page=0xC1002010)
        blob = good_notes(replace={2: struct.pack("<I", 0xC1002010)})
        self.assertIn("hypercall_page is not page-aligned", check_image.xen_note_errors(blob, syms))


if __name__ == "__main__":
    unittest.main()
