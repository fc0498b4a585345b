#!/usr/bin/env python3
"""The symbol-table generator: what it keeps from nm's output, and that the
compressed table expands back to every name."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kallsyms  # noqa: E402

NM = """\
         U undefined_thing
c1000000 T startup_32
c10004c0 T _stext
c10004c0 t early_alias
c10004d0 T first_core
c10004d0 T first_core_alias
c1000500 d some_data
c1000510 r some_rodata
c1000520 W weak_text
c1000600 T _etext
c1002000 T after_etext
c1063000 T _sinittext
c1063010 t init_helper
c1063100 T _einittext
c1064000 T beyond_init
"""


def table_names(table):
    names, tokens = table["names"], table["tokens"]
    out, off = [], 0
    for _ in table["addresses"]:
        text, off = kallsyms.expand(names, off, tokens)
        out.append(text)
    return out, off


class Selection(unittest.TestCase):
    def test_keeps_text_of_core_and_startup_ranges_in_order(self):
        syms = kallsyms.select_symbols(kallsyms.parse_nm(NM.splitlines()))
        self.assertEqual(
            [s.name for s in syms],
            ["_stext", "early_alias", "first_core", "first_core_alias", "weak_text", "_etext",
             "_sinittext", "init_helper", "_einittext"])

    def test_aliases_keep_the_linkers_order_after_sorting(self):
        lines = ["c1000010 T _stext", "c1000030 T b_second", "c1000020 T zed", "c1000020 T abc",
                 "c1000040 T _etext", "c1001000 T _sinittext", "c1001000 T _einittext"]
        syms = kallsyms.select_symbols(kallsyms.parse_nm(lines))
        self.assertEqual([s.name for s in syms][:4], ["_stext", "zed", "abc", "b_second"])

    def test_image_without_bounds_is_refused(self):
        with self.assertRaises(ValueError):
            kallsyms.select_symbols(kallsyms.parse_nm(["c1000000 T foo"]))


class Table(unittest.TestCase):
    def make_symbols(self, n):
        words = ["spin_lock", "mutex", "page", "alloc", "free", "irq", "sched", "x"]
        syms = []
        for i in range(n):
            name = "%s_%s_%d" % (words[i % 8], words[(i * 3) % 8], i)
            syms.append(kallsyms.Symbol(0xc1000000 + 16 * i, "tT"[i % 2], name))
        return syms

    def test_every_entry_expands_to_type_and_name(self):
        syms = self.make_symbols(700)
        table = kallsyms.build_table(syms)
        names, end = table_names(table)
        self.assertEqual(names, [s.type + s.name for s in syms])
        self.assertEqual(end, len(table["names"]))
        self.assertLess(len(table["names"]), sum(len(n) + 1 for n in names) * 2 // 3)

    def test_markers_point_at_every_256th_entry(self):
        table = kallsyms.build_table(self.make_symbols(700))
        offsets, off = [], 0
        for _ in table["addresses"]:
            offsets.append(off)
            off += table["names"][off] + 1
        self.assertEqual(table["markers"], [offsets[0], offsets[256], offsets[512]])

    def test_token_index_locates_each_token(self):
        table = kallsyms.build_table(self.make_symbols(300))
        self.assertEqual(len(table["token_index"]), 256)
        for i, tok in enumerate(table["tokens"]):
            start = table["token_index"][i]
            end = table["token_table"].index(b"\0", start)
            self.assertEqual(table["token_table"][start:end].decode("latin-1"), tok)

    def test_long_names_are_cut_to_the_lookup_buffer(self):
        syms = [kallsyms.Symbol(0xc1000000, "t", "n" * 300)]
        names, _ = table_names(kallsyms.build_table(syms))
        self.assertEqual(names, ["t" + "n" * kallsyms.NAME_MAX])

    def test_recorded_size_is_the_emitted_size(self):
        # The settle check compares the recorded sizes of two rounds.
        widths = {".long": 4, ".short": 2, ".byte": 1}
        for n in (0, 1, 300):
            text = kallsyms.emit_assembly(kallsyms.build_table(self.make_symbols(n)))
            emitted = 0
            for line in text.splitlines():
                parts = line.split(None, 1)
                if parts and parts[0] in widths:
                    emitted += widths[parts[0]] * len(parts[1].split(","))
            self.assertEqual(kallsyms.table_size_line(text), "# size %d" % emitted)

    def test_empty_table(self):
        text = kallsyms.emit_assembly(kallsyms.build_table([]))
        self.assertIn("kallsyms_num_syms:\n\t.long 0\n", text)
        for label in ("kallsyms_addresses", "kallsyms_names", "kallsyms_markers",
                      "kallsyms_token_table", "kallsyms_token_index"):
            self.assertIn("\t.globl %s\n" % label, text)


if __name__ == "__main__":
    unittest.main()
