#!/usr/bin/env python3
"""The C-name check against a small object with every kind of offender."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_names  # noqa: E402

SOURCE = r"""
namespace helpers { int isolate_pcp_pages(int x) { return x + 1; } }
namespace { int pcpu_lock_word; }
static int kmap_lock;                         // mangled although static
extern "C" { static int cont_add(int x) { return x * 2; } int good_var; }
extern "C" int good_fn(int x) { return x; }
static int __attribute__((noinline)) add_region(int x) { return x - 1; }
struct reader { int get(); };                 // a class member: exempt
int reader::get() { return 3; }
int f(int x) { static int buf; buf += x; return buf; }   // a local: exempt
int use(int x)
{
    reader r;
    kmap_lock += x;
    pcpu_lock_word += x;
    return helpers::isolate_pcp_pages(x) + cont_add(x) + add_region(x) + r.get() + f(x);
}
"""

DESIGN = ["isolate_pcp_pages", "pcpu_lock_word", "kmap_lock", "cont_add", "good_var",
          "good_fn", "get", "buf", "memblock_add_region", "memblock_add", "memblock_remove",
          "memblock_free_x", "memblock_reserve_x"]


@unittest.skipUnless(shutil.which("c++") and shutil.which("nm"), "needs a compiler and nm")
class CheckNamesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        src = os.path.join(self.dir, "t.cpp")
        with open(src, "w") as f:
            f.write(SOURCE)
        self.obj = os.path.join(self.dir, "t.o")
        subprocess.run(["c++", "-O2", "-c", src, "-o", self.obj], check=True)
        # The kernel's tree: the object's source, and none of the missing
        # names.
        self.tree = os.path.join(self.dir, "tree")
        os.makedirs(os.path.join(self.tree, "lib"))
        self.add_source("lib/t.cpp", SOURCE)
        # Present design names with the memblock prefix make it a subsystem's.
        extra = os.path.join(self.dir, "extra.cpp")
        with open(extra, "w") as f:
            f.write('extern "C" { int memblock_add; int memblock_remove; int memblock_free_x;'
                    ' int memblock_reserve_x; }\n')
        self.obj2 = os.path.join(self.dir, "extra.o")
        subprocess.run(["c++", "-c", extra, "-o", self.obj2], check=True)
        self.image = os.path.join(self.dir, "image.o")
        subprocess.run(["ld", "-r", self.obj, self.obj2, "-o", self.image], check=True)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def add_source(self, name, text):
        with open(os.path.join(self.tree, name), "w") as f:
            f.write(text)

    def check(self, design, pending=()):
        return check_names.check(self.image, design, pending, self.tree)

    def test_finds_mangled_and_shortened_names_only(self):
        bad, stale = self.check(DESIGN)
        self.assertEqual(sorted(bad), ["isolate_pcp_pages", "kmap_lock", "memblock_add_region",
                                       "pcpu_lock_word"])
        self.assertIn("add_region", bad["memblock_add_region"])
        self.assertEqual(stale, [])

    def test_pending_names_are_tolerated_until_fixed(self):
        bad, stale = self.check(DESIGN, ["kmap_lock", "cont_add"])
        self.assertNotIn("kmap_lock", bad)
        self.assertEqual(stale, ["cont_add"])


    def test_a_missing_name_needs_a_mark(self):
        # Neither the image nor the code has it: renamed beyond recognition
        # or never written. A plain comment that names it explains nothing.
        self.add_source("lib/gone.cpp", "// vanished_helper used to do this.\n")
        bad, _ = self.check(DESIGN + ["vanished_helper"])
        self.assertIn("vanished_helper", bad)
        self.assertIn("missing", bad["vanished_helper"])
        # A mark in the tree explains it, also inside a run of comment
        # lines or a block comment.
        for text in ("// FIXME(#45): vanished_helper comes later.\n",
                     "// FIXME(#70): the event goes here, and\n// vanished_helper with it.\n",
                     "/* FIXME(#45):\n * vanished_helper */\n"):
            with self.subTest(text=text):
                self.add_source("lib/gone.cpp", text)
                bad, _ = self.check(DESIGN + ["vanished_helper"])
                self.assertNotIn("vanished_helper", bad)
        # So does an entry of the pending list, until the name appears.
        self.add_source("lib/gone.cpp", "\n")
        bad, stale = self.check(DESIGN + ["vanished_helper"], {"vanished_helper": "#34",
                                                              "good_fn": "#34"})
        self.assertNotIn("vanished_helper", bad)
        self.assertEqual(stale, ["good_fn"])

    def test_a_name_the_code_spells_needs_no_symbol(self):
        # Inlined everywhere, a macro or a constant: the code has it. Text in
        # strings does not count.
        self.add_source("lib/inl.h", 'static inline int inline_only(void) { return 1; }\n'
                        'const char *msg = "quoted_only";\n')
        bad, _ = self.check(DESIGN + ["inline_only", "quoted_only"])
        self.assertNotIn("inline_only", bad)
        self.assertIn("quoted_only", bad)

    def test_modules_count_with_the_image_by_their_own_symbols(self):
        # A driver built only as a module: its definitions are checked like
        # the image's; what it imports is not its own.
        src = os.path.join(self.dir, "mod.cpp")
        with open(src, "w") as f:
            f.write('extern "C" int imported_only(int);\n'
                    'static int mod_mangled;\n'
                    'extern "C" int mod_good(int x) { mod_mangled += x; return imported_only(x); }\n')
        mod = os.path.join(self.dir, "mod.ko")
        subprocess.run(["c++", "-O2", "-c", src, "-o", mod], check=True)
        names = DESIGN + ["mod_mangled", "imported_only", "mod_good"]
        bad, _ = self.check(names)
        self.assertEqual({n: bad[n].split(":")[0] for n in names[-3:]},
                         {"mod_mangled": "missing", "imported_only": "missing",
                          "mod_good": "missing"})
        bad, _ = check_names.check(self.image, names, (), self.tree, [mod])
        self.assertIn("mangled", bad["mod_mangled"])
        self.assertIn("missing", bad["imported_only"])
        self.assertNotIn("mod_good", bad)

    def test_pending_lines_carry_a_mark_and_a_reason(self):
        path = os.path.join(self.dir, "pending.txt")
        with open(path, "w") as f:
            f.write("# comment\n\nok_issue #34 comes with reclaim\nok_other #70 an event\n"
                    "no_mark\nno_reason #34\nbad_mark Reclaim later\nan_area tracing an event\n"
                    "no_issue #0 never\nno_hash 34 later\n")
        pending, errors = check_names.read_pending(path)
        self.assertEqual(pending, {"ok_issue": "#34", "ok_other": "#70"})
        self.assertEqual([e.split(":")[1] for e in errors], ["5", "6", "7", "8", "9", "10"])


if __name__ == "__main__":
    unittest.main()
