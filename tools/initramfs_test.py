"""Round trip of the archive writer and checker on a small fixture."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_initramfs  # noqa: E402
import seedinitrd  # noqa: E402


class InitramfsTest(unittest.TestCase):
    def build(self, *specs):
        out = os.path.join(self.tmp.name, "a.cpio")
        subprocess.run([sys.executable, os.path.join(HERE, "mkinitramfs.py"), out, *specs], check=True)
        return open(out, "rb").read()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.tmp.name, "f")
        with open(self.src, "wb") as f:
            f.write(b"abcde")

    def tearDown(self):
        self.tmp.cleanup()

    def test_entries_round_trip(self):
        data = self.build("dir:/bin", f"file:/bin/f={self.src}", "symlink:/l=bin/f", "nod:/dev/c=c:5:1")
        self.assertEqual(len(data) % 512, 0)
        entries = check_initramfs.parse(data)
        self.assertEqual(entries["bin/f"], (0o100644, b"abcde"))
        self.assertEqual(entries["l"][1], b"bin/f")
        self.assertEqual(entries["dev/c"][0], 0o020600)
        self.assertEqual(entries["bin"][0], 0o040755)

    def test_corrupt_archives_are_refused(self):
        data = self.build(f"file:/f={self.src}")
        with self.assertRaises(ValueError):
            check_initramfs.parse(b"070702" + data[6:])
        with self.assertRaises(ValueError):
            check_initramfs.parse(data[:120])

    def test_non_elf_program_is_reported(self):
        self.assertIn("not a 32-bit", check_initramfs.check_program("x", b"#!/bin/sh\n"))

    def test_seed_follows_each_archive_on_a_4_byte_boundary(self):
        first = self.build(f"file:/f={self.src}")
        odd = os.path.join(self.tmp.name, "odd.gz")
        with open(odd, "wb") as f:
            f.write(b"\x1f\x8b" + b"z" * 5)      # a compressed archive ends anywhere
        outs = []
        for n in range(2):
            out = os.path.join(self.tmp.name, f"seeded{n}")
            seedinitrd.write_seeded(out, [os.path.join(self.tmp.name, "a.cpio"), odd])
            self.assertEqual(os.stat(out).st_mode & 0o777, 0o600)
            data = open(out, "rb").read()
            self.assertEqual(data[:len(first)], first)
            at = len(first)
            self.assertEqual(data[at:at + 7], b"\x1f\x8b" + b"z" * 5)
            self.assertEqual(data[at + 7:at + 8], b"\0")
            entries = check_initramfs.parse(data[at + 8:])
            mode, seed = entries[seedinitrd.SEED_PATH]
            self.assertEqual(mode, 0o100600)
            self.assertEqual(len(seed), seedinitrd.SEED_BYTES)
            self.assertEqual(entries["var/lib"][0], 0o040755)
            outs.append(seed)
        self.assertNotEqual(outs[0], outs[1], "every boot gets a seed of its own")


if __name__ == "__main__":
    unittest.main()
