#!/usr/bin/env python3
"""The self-test table and its vectors: the table is in strictly ascending
byte order (it is searched by bisection), the vector header is what the
checked generator writes, the generator's checks refuse a changed byte, and
its layout check refuses chunks that overlap or leave their page."""
import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HERE, "testdata"))
import testmgr_vectors as tv  # noqa: E402


def table_names(text):
    body = text[text.index("alg_test_descs[] = {"):]
    body = body[:body.index("\n};\n")]
    return re.findall(r'\.alg = "([^"]+)"', body)


def flip(b):
    return bytes([b[0] ^ 1]) + b[1:]


class TableOrder(unittest.TestCase):
    def test_rows_ascend_strictly(self):
        with open(os.path.join(ROOT, "crypto", "testmgr.cpp")) as f:
            names = table_names(f.read())
        self.assertEqual(len(names), 142)
        for a, b in zip(names, names[1:]):
            self.assertLess(a.encode(), b.encode(), "%r before %r" % (a, b))

    def test_reader_sees_a_swap(self):
        text = '.alg = "b" },\n    { .alg = "a" },\n'
        names = table_names("alg_test_descs[] = {\n" + text + "\n};\n")
        self.assertEqual(names, ["b", "a"])


class Vectors(unittest.TestCase):
    def test_header_is_the_generators_output(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "kat.h")
            sys.argv = ["testmgr_vectors.py", out]
            tv.main()
            with open(out) as f:
                fresh = f.read()
        with open(os.path.join(ROOT, "crypto", "testmgr_kat.h")) as f:
            self.assertEqual(f.read(), fresh, "run tools/testdata/testmgr_vectors.py")

    def test_checks_refuse_a_changed_byte(self):
        for name, vecs in tv.HASH.items():
            key, msg, digest, _ = vecs[0]
            self.assertTrue(tv.check_hash(name, key, msg, digest), name)
            self.assertFalse(tv.check_hash(name, key, msg, flip(digest)), name)
        for name, vecs in tv.CIPHER.items():
            key, iv, pt, ct, _ = vecs[0]
            self.assertFalse(tv.check_cipher(name, key, iv, pt, flip(ct)), name)
        for name, vecs in tv.AEAD.items():
            key, iv, assoc, pt, ct, _, _ = vecs[0]
            self.assertFalse(tv.check_aead(name, key, iv, assoc, pt, flip(ct)), name)
        v, key, dt, result, loops = tv.CPRNG["ansi_cprng"][0]
        self.assertNotEqual(tv.x931_aes(flip(v), key, dt, loops), result)

    def test_own_ripemd_agrees_with_the_host(self):
        # The 160-bit version shares every table with the others.
        import hashlib
        for msg in (b"", b"abc", bytes(range(256)) * 3):
            self.assertEqual(tv.rmd(msg, 160), hashlib.new("ripemd160", msg).digest())

    def test_own_modes_agree_with_the_host(self):
        self.assertTrue(tv.modes_agree_with_host())
        # A counter that does not carry, or a tweak doubled the other way,
        # no longer matches: the wrap at the all-ones counter is in the check.
        aes = tv.host_block(tv.algorithms.AES(tv.K_2B7E))
        one = tv.h("ffffffffffffffffffffffffffffffff")
        self.assertNotEqual(tv.ctr_mode(aes, 16, one, bytes(32))[16:], aes(bytes(16)[:15] + b"\x01"))
        self.assertEqual(tv.ctr_mode(aes, 16, one, bytes(32))[16:], aes(bytes(16)))

    def test_own_lrw_agrees_with_the_library(self):
        self.assertTrue(tv.lrw_agrees_with_library())
        # The third block of the carrying vector has index 0x10_00000000:
        # the library gives it there, and a counter that kept to the low
        # word (0x0f_00000000) would not.
        key = tv.K_2B7E + tv.K_TWEAK
        ct = tv.CIPHER["lrw(aes)"][1][3]
        at = tv.h("00000000000000000000001000000000")
        low = tv.h("00000000000000000000000f00000000")
        self.assertEqual(tv.ltc_lrw("aes", key, at, tv.SP_MSG[32:48]), ct[32:48])
        self.assertNotEqual(tv.ltc_lrw("aes", key, low, tv.SP_MSG[32:48]), ct[32:48])

    def test_authenc_key_layout(self):
        key = tv.authenc_key(b"A" * 20, b"E" * 16)
        self.assertEqual(key[:8], bytes([8, 0, 1, 0, 0, 0, 0, 16]))
        self.assertEqual(tv.authenc_split(key), (b"A" * 20, b"E" * 16))
        self.assertEqual(tv.authenc_split(key[:7] + b"\xff" + key[8:]), (None, None))

    def test_layout_check(self):
        # Chunk 2 lies at offset 1 of the page chunk 0 starts at offset 32 of.
        self.assertTrue(tv.layout_ok([15, 16, 17, 16], 1))
        self.assertTrue(tv.layout_ok([20, 33, 30], 1))
        self.assertFalse(tv.layout_ok([20, 33, 31], 1))
        self.assertFalse(tv.layout_ok([4065], 0))


if __name__ == "__main__":
    unittest.main()
