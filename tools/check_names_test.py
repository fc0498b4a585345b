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
        # The rename test looks for the design name in a source tree; give it
        # one with the helpers' namespace and without the missing names.
        os.makedirs(os.path.join(self.dir, "tree", "lib"))
        with open(os.path.join(self.dir, "tree", "lib", "x.cpp"), "w") as f:
            f.write("namespace helpers {}\n")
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

    def test_finds_mangled_and_shortened_names_only(self):
        bad, stale = check_names.check(self.image, DESIGN, [], os.path.join(self.dir, "tree"))
        self.assertEqual(sorted(bad), ["isolate_pcp_pages", "kmap_lock", "memblock_add_region",
                                       "pcpu_lock_word"])
        self.assertIn("add_region", bad["memblock_add_region"])
        self.assertEqual(stale, [])

    def test_pending_names_are_tolerated_until_fixed(self):
        bad, stale = check_names.check(self.image, DESIGN, ["kmap_lock", "cont_add"],
                                       os.path.join(self.dir, "tree"))
        self.assertNotIn("kmap_lock", bad)
        self.assertEqual(stale, ["cont_add"])


if __name__ == "__main__":
    unittest.main()
