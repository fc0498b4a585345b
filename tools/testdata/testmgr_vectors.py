#!/usr/bin/env python3
"""Known-answer vectors of the self-test table, checked and written out.

Every vector below is the example data its defining document publishes
(the hash and modes standards, the RFCs of each algorithm, the authors'
published tests). Before writing crypto/testmgr_kat.h each one is checked
against an independent implementation on the host: hashlib and hmac, the
`cryptography` package, zlib and liblzo2, Botan, LibTomCrypt and libgcrypt,
or, where the host has none, the small reference implementations in this
file written from the algorithms' descriptions. A vector that does not
reproduce stops the run.

Usage: testmgr_vectors.py [OUTPUT]   (default: crypto/testmgr_kat.h)
"""
import ctypes
import hashlib
import hmac
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM
from cryptography.hazmat.decrepit.ciphers import algorithms as old
from cryptography.hazmat.decrepit.ciphers import modes as oldmodes


def h(s):
    return bytes.fromhex(s.replace(" ", ""))


# ---- the host's other libraries, through their C interfaces ----
# Botan (Serpent, CAST-256, Tiger and their modes), LibTomCrypt (Anubis,
# Khazad, LRW, Tiger) and libgcrypt (Serpent, Tiger), each loaded on first use.
_LIBS = {}


def clib(name):
    if name not in _LIBS:
        _LIBS[name] = ctypes.CDLL(name)
    return _LIBS[name]


def _ok(rc, what):
    if rc != 0:
        raise SystemExit("%s failed: %d" % (what, rc))


def botan_block(name, key):
    lib = clib("libbotan-2.so.19")
    bc = ctypes.c_void_p()
    _ok(lib.botan_block_cipher_init(ctypes.byref(bc), name.encode()), name)
    _ok(lib.botan_block_cipher_set_key(bc, key, ctypes.c_size_t(len(key))), name + " key")
    bs = lib.botan_block_cipher_block_size(bc)

    def enc(block):
        out = ctypes.create_string_buffer(len(block))
        _ok(lib.botan_block_cipher_encrypt_blocks(bc, block, out,
                                                  ctypes.c_size_t(len(block) // bs)), name)
        return out.raw
    return enc


def botan_mode(name, key, iv, data):
    lib = clib("libbotan-2.so.19")
    c = ctypes.c_void_p()
    _ok(lib.botan_cipher_init(ctypes.byref(c), name.encode(), 0), name)
    try:
        _ok(lib.botan_cipher_set_key(c, key, ctypes.c_size_t(len(key))), name + " key")
        _ok(lib.botan_cipher_start(c, iv, ctypes.c_size_t(len(iv))), name + " start")
        out = ctypes.create_string_buffer(len(data) + 64)
        written, used = ctypes.c_size_t(), ctypes.c_size_t()
        _ok(lib.botan_cipher_update(c, 1, out, ctypes.c_size_t(len(out)), ctypes.byref(written),
                                    data, ctypes.c_size_t(len(data)), ctypes.byref(used)), name)
        return out.raw[:written.value]
    finally:
        lib.botan_cipher_destroy(c)


def botan_hash(name, data):
    lib = clib("libbotan-2.so.19")
    hh = ctypes.c_void_p()
    _ok(lib.botan_hash_init(ctypes.byref(hh), name.encode(), 0), name)
    n = ctypes.c_size_t()
    lib.botan_hash_output_length(hh, ctypes.byref(n))
    lib.botan_hash_update(hh, data, ctypes.c_size_t(len(data)))
    out = ctypes.create_string_buffer(n.value)
    lib.botan_hash_final(hh, out)
    lib.botan_hash_destroy(hh)
    return out.raw


def gcrypt():
    lib = clib("libgcrypt.so.20")
    lib.gcry_check_version.restype = ctypes.c_char_p
    if not lib.gcry_check_version(None):
        raise SystemExit("libgcrypt refused to start")
    return lib


def gcrypt_serpent(key, data):
    lib = gcrypt()
    c = ctypes.c_void_p()
    algo = {16: 304, 24: 305, 32: 306}[len(key)]     # SERPENT128/192/256
    _ok(lib.gcry_cipher_open(ctypes.byref(c), algo, 1, 0), "gcry_cipher_open")   # ECB
    try:
        _ok(lib.gcry_cipher_setkey(c, key, ctypes.c_size_t(len(key))), "serpent key")
        out = ctypes.create_string_buffer(len(data))
        _ok(lib.gcry_cipher_encrypt(c, out, ctypes.c_size_t(len(data)), data,
                                    ctypes.c_size_t(len(data))), "serpent")
        return out.raw
    finally:
        lib.gcry_cipher_close(c)


def gcrypt_tiger(data):
    out = ctypes.create_string_buffer(24)
    gcrypt().gcry_md_hash_buffer(306, out, data, ctypes.c_size_t(len(data)))   # TIGER1
    return out.raw


def ltc():
    name = "libtomcrypt.so.1"
    if name in _LIBS:
        return _LIBS[name]
    lib = ctypes.CDLL(name)
    for d in ("aes_desc", "anubis_desc", "khazad_desc", "twofish_desc", "camellia_desc",
              "tiger_desc"):
        reg = lib.register_hash if d == "tiger_desc" else lib.register_cipher
        if reg(ctypes.byref(ctypes.c_char.in_dll(lib, d))) < 0:
            raise SystemExit("libtomcrypt: cannot register " + d)
    _LIBS[name] = lib
    return lib


def ltc_cipher(lib, name):
    idx = lib.find_cipher(name.encode())
    if idx < 0:
        raise SystemExit("libtomcrypt has no " + name)
    return idx


def ltc_ecb(name, key, data):
    lib = ltc()
    st = ctypes.create_string_buffer(1 << 16)
    _ok(lib.ecb_start(ltc_cipher(lib, name), key, len(key), 0, st), name + " key")
    out = ctypes.create_string_buffer(len(data))
    _ok(lib.ecb_encrypt(data, out, ctypes.c_ulong(len(data)), st), name)
    return out.raw


def ltc_lrw(name, key, iv, data):
    # The library takes the tweak key apart: the last 16 bytes of ours.
    lib = ltc()
    st = ctypes.create_string_buffer(1 << 20)
    _ok(lib.lrw_start(ltc_cipher(lib, name), iv, key[:-16], len(key) - 16, key[-16:], 0, st),
        "lrw " + name)
    out = ctypes.create_string_buffer(len(data))
    _ok(lib.lrw_encrypt(data, out, ctypes.c_ulong(len(data)), st), "lrw " + name)
    return out.raw


def ltc_tiger(data):
    lib = ltc()
    out = ctypes.create_string_buffer(24)
    outlen = ctypes.c_ulong(24)
    _ok(lib.hash_memory(lib.find_hash(b"tiger"), data, ctypes.c_ulong(len(data)), out,
                        ctypes.byref(outlen)), "tiger")
    return out.raw


# ---- reference implementations for what the host lacks ----

def crc32c(data, crc=0xFFFFFFFF):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


def crc32c_digest(data, key=None):
    # The digest is the complement of the running value, little-endian;
    # a key presets the running value.
    seed = struct.unpack("<I", key)[0] if key else 0xFFFFFFFF
    return struct.pack("<I", crc32c(data, seed) ^ 0xFFFFFFFF)


def crct10dif(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8BB7) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return struct.pack("<H", crc)


def aes_ecb(key, data):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(data) + e.finalize()


def xcbc_mac(key, msg):
    k1 = aes_ecb(key, b"\x01" * 16)
    k2 = aes_ecb(key, b"\x02" * 16)
    k3 = aes_ecb(key, b"\x03" * 16)
    e = b"\x00" * 16
    blocks = [msg[i:i + 16] for i in range(0, len(msg), 16)] or [b""]
    for blk in blocks[:-1]:
        e = aes_ecb(k1, bytes(a ^ b for a, b in zip(e, blk)))
    last = blocks[-1]
    if len(last) == 16:
        m = bytes(a ^ b for a, b in zip(last, k2))
    else:
        last = last + b"\x80" + b"\x00" * (15 - len(last))
        m = bytes(a ^ b for a, b in zip(last, k3))
    return aes_ecb(k1, bytes(a ^ b for a, b in zip(e, m)))


def x931_aes(v, key, dt, loops):
    # The generator of the ANSI X9.31 appendix with AES: I = E(DT),
    # R = E(I ^ V), V = E(R ^ I), DT incremented as a big-endian number.
    out = None
    for _ in range(loops):
        i = aes_ecb(key, dt)
        out = aes_ecb(key, bytes(a ^ b for a, b in zip(i, v)))
        v = aes_ecb(key, bytes(a ^ b for a, b in zip(out, i)))
        dt = ((int.from_bytes(dt, "big") + 1) % (1 << 128)).to_bytes(16, "big")
    return out


# RIPEMD: the message words, rotations and functions of both lines.
RMD_RL = [list(range(16)),
       [7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8],
       [3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12],
       [1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2],
       [4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13]]
RMD_RR = [[5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12],
       [6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2],
       [15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13],
       [8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14],
       [12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11]]
RMD_SL = [[11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8],
       [7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12],
       [11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5],
       [11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12],
       [9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6]]
RMD_SR = [[8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6],
       [9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11],
       [9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5],
       [15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8],
       [8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11]]
RMD_M32 = 0xFFFFFFFF
RMD_F = [lambda x, y, z: x ^ y ^ z,
         lambda x, y, z: (x & y) | (~x & z),
         lambda x, y, z: (x | ~y) ^ z,
         lambda x, y, z: (x & z) | (y & ~z),
         lambda x, y, z: x ^ (y | ~z)]
RMD_IV = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0,
      0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567, 0x3C2D1E0F]


def rmd_rol(v, c):
    v &= RMD_M32
    return ((v << c) | (v >> (32 - c))) & RMD_M32


def rmd(msg, bits):
    # RIPEMD-128/160: two lines over the same chaining value, combined at
    # the end of a block; RIPEMD-256/320: two chaining values, one per line,
    # exchanging one word after each round.
    n = 4 if bits in (128, 256) else 5      # rounds, and words per line
    kl = [0, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E][:n]
    kr = [0x50A28BE6, 0x5C4DD124, 0x6D703EF3] + ([0] if n == 4 else [0x7A6D76E9, 0])
    double = bits in (256, 320)
    h = RMD_IV[:n] + (RMD_IV[5:5 + n] if double else [])
    swap = [0, 1, 2, 3] if n == 4 else [1, 3, 0, 2, 4]
    m = msg + b"\x80" + b"\x00" * ((55 - len(msg)) % 64) + struct.pack("<Q", len(msg) * 8)

    def step(w, f, x, k, s):
        t = rmd_rol(w[0] + f(w[1], w[2], w[3]) + x + k, s)
        if n == 4:
            return [w[3], t, w[1], w[2]]
        t = (t + w[4]) & RMD_M32
        return [w[4], t, w[1], rmd_rol(w[2], 10), w[3]]

    for off in range(0, len(m), 64):
        x = struct.unpack("<16I", m[off:off + 64])
        left = h[:n]
        right = h[n:] if double else h[:n]
        for rd in range(n):
            for j in range(16):
                left = step(left, RMD_F[rd], x[RMD_RL[rd][j]], kl[rd], RMD_SL[rd][j])
                right = step(right, RMD_F[n - 1 - rd], x[RMD_RR[rd][j]], kr[rd], RMD_SR[rd][j])
            if double:
                w = swap[rd]
                left[w], right[w] = right[w], left[w]
        if double:
            h = [(p + q) & RMD_M32 for p, q in zip(h, left + right)]
        else:
            h = [(h[(i + 1) % n] + left[(i + 2) % n] + right[(i + 3) % n]) & RMD_M32
                 for i in range(n)]
    return struct.pack("<%dI" % len(h), *h)


# Whirlpool: the S-box from its three 4-bit mini-boxes, the circulant
# matrix over GF(2^8) with the polynomial 0x11d, ten rounds.
WP_E = [0x1, 0xB, 0x9, 0xC, 0xD, 0x6, 0xF, 0x3, 0xE, 0x8, 0x7, 0x4, 0xA, 0x2, 0x5, 0x0]
WP_R = [0x7, 0xC, 0xB, 0xD, 0xE, 0x4, 0x9, 0xF, 0x6, 0x3, 0x8, 0xA, 0x2, 0x5, 0x1, 0x0]
WP_EI = [WP_E.index(i) for i in range(16)]


def wp_sbox():
    box = []
    for u in range(256):
        a, b = WP_E[u >> 4], WP_EI[u & 15]
        r = WP_R[a ^ b]
        box.append((WP_E[a ^ r] << 4) | WP_EI[b ^ r])
    return box


WP_S = wp_sbox()


def wp_mul(a, b):
    p = 0
    while b:
        if b & 1:
            p ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11D
        b >>= 1
    return p


WP_C = [1, 1, 4, 1, 8, 5, 2, 9]


def wp_round(state, key):
    # gamma, pi (column j moves down j rows), theta (rows times the
    # circulant matrix), then the key.
    g = [[WP_S[state[i][j]] for j in range(8)] for i in range(8)]
    p = [[g[(i - j) % 8][j] for j in range(8)] for i in range(8)]
    t = [[0] * 8 for _ in range(8)]
    for i in range(8):
        for j in range(8):
            v = 0
            for k in range(8):
                v ^= wp_mul(p[i][k], WP_C[(j - k) % 8])
            t[i][j] = v
    return [[t[i][j] ^ key[i][j] for j in range(8)] for i in range(8)]


def whirlpool(msg):
    bits = len(msg) * 8
    m = msg + b"\x80"
    m += b"\x00" * ((32 - len(m)) % 64) + bits.to_bytes(32, "big")
    h = [[0] * 8 for _ in range(8)]
    for off in range(0, len(m), 64):
        blk = [[m[off + 8 * i + j] for j in range(8)] for i in range(8)]
        k = [row[:] for row in h]
        st = [[blk[i][j] ^ k[i][j] for j in range(8)] for i in range(8)]
        for r in range(1, 11):
            rc = [[WP_S[8 * (r - 1) + j] if i == 0 else 0 for j in range(8)] for i in range(8)]
            k = wp_round(k, rc)
            st = wp_round(st, k)
        h = [[st[i][j] ^ h[i][j] ^ blk[i][j] for j in range(8)] for i in range(8)]
    return bytes(h[i][j] for i in range(8) for j in range(8))


# Twofish: q0 and q1 from their 4-bit tables, the MDS matrix over
# GF(2^8) mod 0x169, the RS matrix mod 0x14d, 16 rounds (encryption only:
# the decryption vectors are the same pairs the other way round).
TF_T = [
    [[8, 1, 7, 13, 6, 15, 3, 2, 0, 11, 5, 9, 14, 12, 10, 4],
     [14, 12, 11, 8, 1, 2, 3, 5, 15, 4, 10, 6, 7, 0, 9, 13],
     [11, 10, 5, 14, 6, 13, 9, 0, 12, 8, 15, 3, 2, 4, 7, 1],
     [13, 7, 15, 4, 1, 2, 6, 14, 9, 11, 3, 0, 8, 5, 12, 10]],
    [[2, 8, 11, 13, 15, 7, 6, 14, 3, 1, 9, 4, 0, 10, 12, 5],
     [1, 14, 2, 11, 4, 12, 3, 7, 6, 13, 10, 5, 15, 9, 0, 8],
     [4, 12, 7, 5, 1, 6, 9, 10, 0, 14, 13, 8, 2, 11, 3, 15],
     [11, 9, 5, 1, 12, 3, 13, 14, 6, 4, 7, 15, 2, 0, 8, 10]],
]
TF_MDS = [[0x01, 0xEF, 0x5B, 0x5B], [0x5B, 0xEF, 0xEF, 0x01],
          [0xEF, 0x5B, 0x01, 0xEF], [0xEF, 0x01, 0xEF, 0x5B]]
TF_RS = [[0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E],
         [0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5],
         [0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19],
         [0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03]]
TF_M32 = 0xFFFFFFFF


def tf_q(t, x):
    def ror4(v):
        return ((v >> 1) | (v << 3)) & 15
    a, b = x >> 4, x & 15
    a, b = t[0][a ^ b], t[1][a ^ ror4(b) ^ ((8 * a) & 15)]
    a, b = t[2][a ^ b], t[3][a ^ ror4(b) ^ ((8 * a) & 15)]
    return 16 * b + a


TF_Q = [[tf_q(TF_T[i], x) for x in range(256)] for i in range(2)]


def tf_gmul(a, b, poly):
    p = 0
    while b:
        if b & 1:
            p ^= a
        a <<= 1
        if a & 0x100:
            a ^= poly
        b >>= 1
    return p


def tf_rol(v, c):
    return ((v << c) | (v >> (32 - c))) & TF_M32


def tf_h(x, key_words):
    q0, q1 = TF_Q
    y = list(struct.pack("<I", x))
    lb = [list(struct.pack("<I", w)) for w in key_words]
    k = len(key_words)
    if k == 4:
        y = [q1[y[0]] ^ lb[3][0], q0[y[1]] ^ lb[3][1], q0[y[2]] ^ lb[3][2], q1[y[3]] ^ lb[3][3]]
    if k >= 3:
        y = [q1[y[0]] ^ lb[2][0], q1[y[1]] ^ lb[2][1], q0[y[2]] ^ lb[2][2], q0[y[3]] ^ lb[2][3]]
    y = [q1[q0[q0[y[0]] ^ lb[1][0]] ^ lb[0][0]], q0[q0[q1[y[1]] ^ lb[1][1]] ^ lb[0][1]],
         q1[q1[q0[y[2]] ^ lb[1][2]] ^ lb[0][2]], q0[q1[q1[y[3]] ^ lb[1][3]] ^ lb[0][3]]]
    z = [0, 0, 0, 0]
    for i in range(4):
        for j in range(4):
            z[i] ^= tf_gmul(TF_MDS[i][j], y[j], 0x169)
    return struct.unpack("<I", bytes(z))[0]


def twofish_encrypt(key, block):
    k = len(key) // 8
    m = struct.unpack("<%dI" % (2 * k), key)
    me, mo = list(m[0::2]), list(m[1::2])
    s = []
    for i in range(k):
        v = [0, 0, 0, 0]
        for r in range(4):
            for c in range(8):
                v[r] ^= tf_gmul(TF_RS[r][c], key[8 * i + c], 0x14D)
        s.append(struct.unpack("<I", bytes(v))[0])
    s.reverse()
    rho = 0x01010101
    sub = []
    for i in range(20):
        a = tf_h((2 * i * rho) & TF_M32, me)
        b = tf_rol(tf_h(((2 * i + 1) * rho) & TF_M32, mo), 8)
        sub += [(a + b) & TF_M32, tf_rol((a + 2 * b) & TF_M32, 9)]
    r = [w ^ sub[i] for i, w in enumerate(struct.unpack("<4I", block))]
    for rnd in range(16):
        t0 = tf_h(r[0], s)
        t1 = tf_h(tf_rol(r[1], 8), s)
        f0 = (t0 + t1 + sub[2 * rnd + 8]) & TF_M32
        f1 = (t0 + 2 * t1 + sub[2 * rnd + 9]) & TF_M32
        r2 = tf_rol(r[2] ^ f0, 31)
        r3 = tf_rol(r[3], 1) ^ f1
        r = [r2, r3, r[0], r[1]]
    out = [r[(i + 2) % 4] ^ sub[i + 4] for i in range(4)]
    return struct.pack("<4I", *out)


class RmdHash:
    """The little the hmac module needs of a hash object."""
    digest_size = 16
    block_size = 64

    def __init__(self, bits, data=b""):
        self.bits, self.data = bits, bytes(data)
        self.digest_size = bits // 8

    def update(self, data):
        self.data += bytes(data)

    def copy(self):
        return RmdHash(self.bits, self.data)

    def digest(self):
        return rmd(self.data, self.bits)


def gf128_mul(x, y):
    # Bit 0 is the most significant bit of the first byte.
    x, y = int.from_bytes(x, "big"), int.from_bytes(y, "big")
    z, v = 0, y
    for i in range(127, -1, -1):
        if (x >> i) & 1:
            z ^= v
        v = (v >> 1) ^ (0xE1 << 120) if v & 1 else v >> 1
    return z.to_bytes(16, "big")


def ghash(hkey, data):
    s = bytes(16)
    for i in range(0, len(data), 16):
        blk = data[i:i + 16].ljust(16, b"\x00")
        s = gf128_mul(bytes(a ^ b for a, b in zip(s, blk)), hkey)
    return s


def salsa20_stream(key, nonce, n):
    def rotl(v, c):
        return ((v << c) | (v >> (32 - c))) & 0xFFFFFFFF

    def qr(x, a, b, c, d):
        x[b] ^= rotl((x[a] + x[d]) & 0xFFFFFFFF, 7)
        x[c] ^= rotl((x[b] + x[a]) & 0xFFFFFFFF, 9)
        x[d] ^= rotl((x[c] + x[b]) & 0xFFFFFFFF, 13)
        x[a] ^= rotl((x[d] + x[c]) & 0xFFFFFFFF, 18)

    if len(key) == 32:
        const, k1, k2 = b"expand 32-byte k", key[:16], key[16:]
    else:
        const, k1, k2 = b"expand 16-byte k", key, key
    c = struct.unpack("<4I", const)
    out = b""
    block = 0
    while len(out) < n:
        st = ([c[0]] + list(struct.unpack("<4I", k1)) + [c[1]] + list(struct.unpack("<2I", nonce)) +
              list(struct.unpack("<2I", struct.pack("<Q", block))) + [c[2]] +
              list(struct.unpack("<4I", k2)) + [c[3]])
        x = st[:]
        for _ in range(10):
            qr(x, 0, 4, 8, 12)
            qr(x, 5, 9, 13, 1)
            qr(x, 10, 14, 2, 6)
            qr(x, 15, 3, 7, 11)
            qr(x, 0, 1, 2, 3)
            qr(x, 5, 6, 7, 4)
            qr(x, 10, 11, 8, 9)
            qr(x, 15, 12, 13, 14)
        out += struct.pack("<16I", *[(a + b) & 0xFFFFFFFF for a, b in zip(x, st)])
        block += 1
    return out[:n]


def cts_cbc_aes(key, iv, pt):
    # Ciphertext stealing over CBC: the last two blocks swapped, the final
    # one cut to the length of the plaintext's last piece.
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    n = len(pt)
    if n <= 16:
        return e.update(pt.ljust(16, b"\x00")) + e.finalize() if n == 16 else None
    tail = n - 16 * ((n - 1) // 16)
    padded = pt + b"\x00" * (16 - tail)
    c = e.update(padded) + e.finalize()
    last, prev = c[-16:], c[-32:-16]
    return c[:-32] + last + prev[:tail]


def md4(msg):
    def f(x, y, z):
        return (x & y) | (~x & z)

    def g(x, y, z):
        return (x & y) | (x & z) | (y & z)

    def hh(x, y, z):
        return x ^ y ^ z

    def rotl(v, c):
        v &= 0xFFFFFFFF
        return ((v << c) | (v >> (32 - c))) & 0xFFFFFFFF

    m = msg + b"\x80" + b"\x00" * ((55 - len(msg)) % 64) + struct.pack("<Q", len(msg) * 8)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(m), 64):
        x = struct.unpack("<16I", m[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in range(16):
            k, s = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, rotl(a + f(b, c, d) + x[k], s), b, c
        for i in range(16):
            k, s = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, rotl(a + g(b, c, d) + x[k] + 0x5A827999, s), b, c
        for i in range(16):
            k = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)[i]
            s = (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, rotl(a + hh(b, c, d) + x[k] + 0x6ED9EBA1, s), b, c
        a, b, c, d = [(p + q) & 0xFFFFFFFF for p, q in zip((a, b, c, d), (aa, bb, cc, dd))]
    return struct.pack("<4I", a, b, c, d)


def michael(key, msg):
    def rotl(v, c):
        return ((v << c) | (v >> (32 - c))) & 0xFFFFFFFF

    def xswap(v):
        return ((v & 0xFF00FF00) >> 8) | ((v & 0x00FF00FF) << 8)

    def block(l, r):
        r ^= rotl(l, 17)
        l = (l + r) & 0xFFFFFFFF
        r ^= xswap(l)
        l = (l + r) & 0xFFFFFFFF
        r ^= rotl(l, 3)
        l = (l + r) & 0xFFFFFFFF
        r ^= rotl(l, 30)   # the same as a right rotation by 2
        l = (l + r) & 0xFFFFFFFF
        return l, r

    l, r = struct.unpack("<2I", key)
    m = msg + b"\x5a" + b"\x00" * 4
    m += b"\x00" * ((-len(m)) % 4)
    for i in range(0, len(m), 4):
        l ^= struct.unpack("<I", m[i:i + 4])[0]
        l, r = block(l, r)
    return struct.pack("<2I", l, r)


# TEA and XTEA from their authors' descriptions: 32 cycles with the
# constant 0x9e3779b9, the block and key read as little-endian words as the
# authors' reference code reads them on this processor (encryption only).
TEA_M = 0xFFFFFFFF


def tea_encrypt(key, block):
    y, z = struct.unpack("<2I", block)
    k = struct.unpack("<4I", key)
    s = 0

    def f(v, a, b):
        return (((v << 4) + a) ^ (v + s) ^ ((v >> 5) + b)) & TEA_M
    for _ in range(32):
        s = (s + 0x9E3779B9) & TEA_M
        y = (y + f(z, k[0], k[1])) & TEA_M
        z = (z + f(y, k[2], k[3])) & TEA_M
    return struct.pack("<2I", y, z)


def xtea_encrypt(key, block):
    y, z = struct.unpack("<2I", block)
    k = struct.unpack("<4I", key)
    s = 0

    def f(v, w):
        return ((((v << 4) ^ (v >> 5)) + v) ^ (s + w)) & TEA_M
    for _ in range(32):
        y = (y + f(z, k[s & 3])) & TEA_M
        s = (s + 0x9E3779B9) & TEA_M
        z = (z + f(y, k[(s >> 11) & 3])) & TEA_M
    return struct.pack("<2I", y, z)


# ---- modes built on a block cipher's single-block encryption ----
# For ciphers whose mode the host lacks: the same composition must give the
# host's own results on AES first (modes_agree_with_host), so a vector it
# computes rests on a checked mode and a checked block cipher.

def host_block(alg):
    def enc(block):
        e = Cipher(alg, modes.ECB()).encryptor()
        return e.update(block) + e.finalize()
    return enc


def ctr_mode(enc, bs, iv, data):
    # The whole block is the counter, incremented as a big-endian number.
    ctr, out = int.from_bytes(iv, "big"), b""
    for i in range(0, len(data), bs):
        ks = enc(ctr.to_bytes(bs, "big"))
        ctr = (ctr + 1) % (1 << (8 * bs))
        out += bytes(a ^ b for a, b in zip(data[i:i + bs], ks))
    return out


def cbc_mode(enc, bs, iv, data):
    out, prev = b"", iv
    for i in range(0, len(data), bs):
        prev = enc(bytes(a ^ b for a, b in zip(data[i:i + bs], prev)))
        out += prev
    return out


def xts_mode(enc1, enc2, iv, data):
    # The tweak is enc2(iv), doubled in GF(2^128) (little-endian, 0x87)
    # after each block; whole blocks only.
    t, out = enc2(iv), b""
    for i in range(0, len(data), 16):
        x = enc1(bytes(a ^ b for a, b in zip(data[i:i + 16], t)))
        out += bytes(a ^ b for a, b in zip(x, t))
        v = int.from_bytes(t, "little") << 1
        if v >> 128:
            v ^= (1 << 128) | 0x87
        t = v.to_bytes(16, "little")
    return out


def lrw_mode(enc, key2, iv, data):
    # The tweak of a block is key2 times its index in GF(2^128), with the
    # bit order of GCM's multiplication; the index starts at the IV (a
    # big-endian number) and counts the blocks. Whole blocks only.
    idx, out = int.from_bytes(iv, "big"), b""
    for i in range(0, len(data), 16):
        t = gf128_mul(key2, idx.to_bytes(16, "big"))
        x = enc(bytes(a ^ b for a, b in zip(data[i:i + 16], t)))
        out += bytes(a ^ b for a, b in zip(x, t))
        idx = (idx + 1) % (1 << 128)
    return out


def lrw_agrees_with_library():
    # LibTomCrypt's LRW reproduces the examples of the LRW draft in its own
    # self-test; the composition above must give its results on AES, with
    # an index that carries over 32 bits. (Where the index wraps at 2^128
    # the library and this composition part, so no vector reaches that.)
    key = K_2B7E + bytes(range(0x40, 0x50))
    aes = host_block(algorithms.AES(key[:16]))
    return ltc().lrw_test() == 0 and all(
        lrw_mode(aes, key[16:], iv, SP_MSG) == ltc_lrw("aes", key, iv, SP_MSG)
        for iv in (bytes(15) + b"\x01", LRW_IV))


def modes_agree_with_host():
    aes = host_block(algorithms.AES(K_2B7E))
    iv = bytes(range(16))

    def run(mode, key=K_2B7E):
        e = Cipher(algorithms.AES(key), mode).encryptor()
        return e.update(SP_MSG) + e.finalize()
    xk = bytes(range(32))
    return (ctr_mode(aes, 16, h("fffffffffffffffffffffffffffffffe"), SP_MSG) ==
            run(modes.CTR(h("fffffffffffffffffffffffffffffffe"))) and
            cbc_mode(aes, 16, iv, SP_MSG) == run(modes.CBC(iv)) and
            xts_mode(host_block(algorithms.AES(xk[:16])), host_block(algorithms.AES(xk[16:])),
                     iv, SP_MSG) == run(modes.XTS(iv), xk))


def authenc_key(authkey, enckey):
    # One attribute (length 8, type 1) holding the cipher key's length as a
    # big-endian word, then the hash key, then the cipher key.
    return struct.pack("<HH", 8, 1) + struct.pack(">I", len(enckey)) + authkey + enckey


def authenc_split(key):
    rta_len, rta_type = struct.unpack("<HH", key[:4])
    enclen = struct.unpack(">I", key[4:8])[0]
    if (rta_len, rta_type) != (8, 1) or enclen > len(key) - 8:
        return None, None
    return key[8:len(key) - enclen], key[len(key) - enclen:]


# ---- vectors ----

ABC = b"abc"
TWO_BLOCK = b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"
LONG_896 = (b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
            b"ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu")

HASH = {}   # name -> list of (key, plaintext, digest, tap)

HASH["sha224"] = [
    (None, ABC, h("23097d22 3405d822 8642a477 bda255b3 2aadbce4 bda0b3f7 e36c9da7"), None),
    (None, TWO_BLOCK, h("75388b16 512776cc 5dba5da1 fd890150 b0c6455c b4f58b19 52522525"), None),
    (None, TWO_BLOCK, h("75388b16 512776cc 5dba5da1 fd890150 b0c6455c b4f58b19 52522525"),
     [28, 28]),
]
HASH["sha256"] = [
    (None, ABC, h("ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad"), None),
    (None, TWO_BLOCK, h("248d6a61 d20638b8 e5c02693 0c3e6039 a33ce459 64ff2167 f6ecedd4 19db06c1"),
     None),
    (None, TWO_BLOCK, h("248d6a61 d20638b8 e5c02693 0c3e6039 a33ce459 64ff2167 f6ecedd4 19db06c1"),
     [28, 28]),
]
HASH["sha384"] = [
    (None, ABC, h("cb00753f45a35e8b b5a03d699ac65007 272c32ab0eded163 1a8b605a43ff5bed"
                  "8086072ba1e7cc23 58baeca134c825a7"), None),
    (None, LONG_896, h("09330c33f71147e8 3d192fc782cd1b47 53111b173b3b05d2 2fa08086e3b0f712"
                       "fcc7c71a557e2db9 66c3e9fa91746039"), None),
    (None, LONG_896, h("09330c33f71147e8 3d192fc782cd1b47 53111b173b3b05d2 2fa08086e3b0f712"
                       "fcc7c71a557e2db9 66c3e9fa91746039"), [63, 49]),
]
HASH["sha512"] = [
    (None, ABC, h("ddaf35a193617aba cc417349ae204131 12e6fa4e89a97ea2 0a9eeee64b55d39a"
                  "2192992a274fc1a8 36ba3c23a3feebbd 454d4423643ce80e 2a9ac94fa54ca49f"), None),
    (None, LONG_896, h("8e959b75dae313da 8cf4f72814fc143f 8f7779c6eb9f7fa1 7299aeadb6889018"
                       "501d289e4900f7e4 331b99dec4b5433a c7d329eeb6dd2654 5e96e55b874be909"),
     None),
    (None, LONG_896, h("8e959b75dae313da 8cf4f72814fc143f 8f7779c6eb9f7fa1 7299aeadb6889018"
                       "501d289e4900f7e4 331b99dec4b5433a c7d329eeb6dd2654 5e96e55b874be909"),
     [63, 49]),
]
HASH["rmd160"] = [
    (None, b"", h("9c1185a5c5e9fc54612808977ee8f548b2258d31"), None),
    (None, b"a", h("0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"), None),
    (None, ABC, h("8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"), None),
    (None, b"message digest", h("5d0689ef49d2fae572b881b123a85ffa21595f36"), None),
    (None, b"abcdefghijklmnopqrstuvwxyz", h("f71c27109c692c1b56bbdceb5b9d2865b3708dbc"), [13, 13]),
]

# The keyed-hash examples: cases 1 and 2 of the HMAC-MD5/SHA-1 test-case
# RFC and of the HMAC-SHA-2 test-vector RFC.
HI = b"Hi There"
JEFE = (b"Jefe", b"what do ya want for nothing?")
HASH["hmac(md5)"] = [
    (b"\x0b" * 16, HI, h("9294727a3638bb1c13f48ef8158bfc9d"), None),
    (JEFE[0], JEFE[1], h("750c783e6ab0b503eaa86e310a5db738"), None),
    (JEFE[0], JEFE[1], h("750c783e6ab0b503eaa86e310a5db738"), [14, 14]),
]
HASH["hmac(sha1)"] = [
    (b"\x0b" * 20, HI, h("b617318655057264e28bc0b6fb378c8ef146be00"), None),
    (JEFE[0], JEFE[1], h("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"), None),
    (JEFE[0], JEFE[1], h("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"), [14, 14]),
]
HASH["hmac(sha224)"] = [
    (b"\x0b" * 20, HI, h("896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"), None),
    (JEFE[0], JEFE[1], h("a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"), None),
    (JEFE[0], JEFE[1], h("a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"), [14, 14]),
]
HASH["hmac(sha256)"] = [
    (b"\x0b" * 20, HI, h("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"), None),
    (JEFE[0], JEFE[1], h("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"), None),
    (JEFE[0], JEFE[1], h("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
     [14, 14]),
]
HASH["hmac(sha384)"] = [
    (b"\x0b" * 20, HI, h("afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
                         "faea9ea9076ede7f4af152e8b2fa9cb6"), None),
    (JEFE[0], JEFE[1], h("af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
                         "8e2240ca5e69e2c78b3239ecfab21649"), None),
]
HASH["hmac(sha512)"] = [
    (b"\x0b" * 20, HI, h("87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
                         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"), None),
    (JEFE[0], JEFE[1], h("164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
                         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"), None),
]

# The CMAC examples of the block-cipher authentication publication (AES-128).
K_2B7E = h("2b7e151628aed2a6abf7158809cf4f3c")
SP_MSG = h("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
           "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710")
HASH["cmac(aes)"] = [
    (K_2B7E, b"", h("bb1d6929e95937287fa37d129b756746"), None),
    (K_2B7E, SP_MSG[:16], h("070a16b46b4d4144f79bdd9dd04a287c"), None),
    (K_2B7E, SP_MSG[:40], h("dfa66747de9ae63030ca32611497c827"), None),
    (K_2B7E, SP_MSG, h("51f0bebf7e3b9d92fc49741779363cfe"), None),
    (K_2B7E, SP_MSG, h("51f0bebf7e3b9d92fc49741779363cfe"), [20, 20, 24]),
]

# The AES-XCBC-MAC test cases of its RFC.
K_SEQ = bytes(range(16))
HASH["xcbc(aes)"] = [
    (K_SEQ, b"", h("75f0251d528ac01c4573dfd584d79f29"), None),
    (K_SEQ, bytes(range(3)), h("5b376580ae2f19afe7219ceef172756f"), None),
    (K_SEQ, bytes(range(16)), h("d2a246fa349b68a79998a4394ff7a263"), None),
    (K_SEQ, bytes(range(20)), h("47f51b4564966215b8985c63055ed308"), None),
    (K_SEQ, bytes(range(32)), h("f54f0ec8d2b9f3d36807734bd5283fd4"), None),
    (K_SEQ, bytes(range(34)), h("becbb3bccdb518a30677d5481fb6b4d8"), None),
    (K_SEQ, bytes(range(34)), h("becbb3bccdb518a30677d5481fb6b4d8"), [17, 17]),
]

# The CRC32C examples of the iSCSI RFC (32 bytes of zeros, of ones,
# ascending, descending), each given there as the bytes sent.
HASH["crc32c"] = [
    (None, b"\x00" * 32, h("aa36918a"), None),
    (None, b"\xff" * 32, h("43aba862"), None),
    (None, bytes(range(32)), h("4e79dd46"), None),
    (None, bytes(range(31, -1, -1)), h("5cdb3f11"), None),
    (None, bytes(range(32)), h("4e79dd46"), [5, 27]),
]

# The check value of the T10 data-integrity CRC over "123456789": 0xd0db.
HASH["crct10dif"] = [
    (None, b"123456789", struct.pack("<H", 0xD0DB), None),
    (None, b"123456789", struct.pack("<H", 0xD0DB), [4, 5]),
]

# The MD4 RFC's test suite.
HASH["md4"] = [
    (None, b"", h("31d6cfe0d16ae931b73c59d7e0c089c0"), None),
    (None, b"a", h("bde52cb31de33e46245e05fbdbd6fb24"), None),
    (None, ABC, h("a448017aaf21d8525fc10ae87aa6729d"), None),
    (None, b"message digest", h("d9130a8164549fe818874806e1c7014b"), None),
    (None, b"abcdefghijklmnopqrstuvwxyz", h("d79e1c308aa5bbcdeea8ed63df412da9"), [13, 13]),
    (None, b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     h("043f8582f241db351ce627e153e7f0e4"), None),
    (None, b"1234567890" * 8, h("e33b4ddc9c38f2199c3e7b164fcc0536"), None),
]

# The RIPEMD authors' examples for the 128-, 256- and 320-bit versions.
HASH["rmd128"] = [
    (None, b"", h("cdf26213a150dc3ecb610f18f6b38b46"), None),
    (None, b"a", h("86be7afa339d0fc7cfc785e72f578d33"), None),
    (None, ABC, h("c14a12199c66e4ba84636b0f69144c77"), None),
    (None, b"message digest", h("9e327b3d6e523062afc1132d7df9d1b8"), None),
    (None, b"abcdefghijklmnopqrstuvwxyz", h("fd2aa607f71dc8f510714922b371834e"), [13, 13]),
    (None, TWO_BLOCK, h("a1aa0689d0fafa2ddc22e88b49133a06"), None),
    (None, b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     h("d1e959eb179c911faea4624c60c5c702"), None),
    (None, b"1234567890" * 8, h("3f45ef194732c2dbb2c4a2c769795fa3"), None),
]
HASH["rmd256"] = [
    (None, b"", h("02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"), None),
    (None, b"a", h("f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"), None),
    (None, ABC, h("afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"), None),
    (None, b"message digest",
     h("87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"), None),
    (None, b"abcdefghijklmnopqrstuvwxyz",
     h("649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"), [13, 13]),
]
HASH["rmd320"] = [
    (None, b"", h("22d65d5661536cdc75c1fdf5c6de7b41b9f27325ebc61e8557177d705a0ec880"
                  "151c3a32a00899b8"), None),
    (None, b"a", h("ce78850638f92658a5a585097579926dda667a5716562cfcf6fbe77f63542f99"
                   "b04705d6970dff5d"), None),
    (None, ABC, h("de4c01b3054f8930a79d09ae738e92301e5a17085beffdc1b8d116713e74f82f"
                  "a942d64cdbc4682d"), None),
    (None, b"message digest", h("3a8e28502ed45d422f68844f9dd316e7b98533fa3f2a91d29f84d425"
                                "c88d6b4eff727df66a7c0197"), None),
    (None, b"abcdefghijklmnopqrstuvwxyz",
     h("cabdb1810b92470a2093aa6bce05952c28348cf43ff60841975166bb40ed2340"
       "04b8824463e6b009"), [13, 13]),
]

# The Whirlpool authors' examples; the 384- and 256-bit versions are the
# first bytes of the 512-bit result.
WP_CASES = [
    (b"", "19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a7"
          "3e83be698b288febcf88e3e03c4f0757ea8964e59b63d93708b138cc42a66eb3", None),
    (b"a", "8aca2602792aec6f11a67206531fb7d7f0dff59413145e6973c45001d0087b42"
           "d11bc645413aeff63a42391a39145a591a92200d560195e53b478584fdae231a", None),
    (ABC, "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c"
          "7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b582d225292076d4eef5", None),
    (b"message digest", "378c84a4126e2dc6e56dcc7458377aac838d00032230f53ce1f5700c0ffb4d3b"
                        "8421557659ef55c106b4b52ac5a4aaa692ed920052838f3362e86dbd37a8903e", None),
    (b"abcdefghijklmnopqrstuvwxyz",
     "f1d754662636ffe92c82ebb9212a484a8d38631ead4238f5442ee13b8054e41b"
     "08bf2a9251c30b6a0b8aae86177ab4a6f68f673e7207865d5d9819a3dba4eb3b", [13, 13]),
]
for bits in (512, 384, 256):
    HASH["wp%d" % bits] = [(None, m, h(d)[:bits // 8], tap) for m, d, tap in WP_CASES]

# The HMAC-RIPEMD RFC's cases 1 and 2.
HASH["hmac(rmd128)"] = [
    (b"\x0b" * 16, HI, h("fbf61f9492aa4bbf81c172e84e0734db"), None),
    (JEFE[0], JEFE[1], h("875f828862b6b334b427c55f9f7ff09b"), None),
    (JEFE[0], JEFE[1], h("875f828862b6b334b427c55f9f7ff09b"), [14, 14]),
]
HASH["hmac(rmd160)"] = [
    (b"\x0b" * 20, HI, h("24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668"), None),
    (JEFE[0], JEFE[1], h("dda6c0213a485a9e24f4742064a7f033b43c4069"), None),
    (JEFE[0], JEFE[1], h("dda6c0213a485a9e24f4742064a7f033b43c4069"), [14, 14]),
]

# The three-key TDEA CMAC examples of the authentication publication.
K_TDEA = h("8aa83bf8cbda1062 0bc1bf19fbb6cd58 bc313d4a371ca8b5")
HASH["cmac(des3_ede)"] = [
    (K_TDEA, b"", h("b7a688e122ffaf95"), None),
    (K_TDEA, SP_MSG[:8], h("8e8f293136283797"), None),
    (K_TDEA, SP_MSG[:20], h("743ddbe0ce2dc2ed"), None),
    (K_TDEA, SP_MSG[:32], h("33e6b1092400eae5"), None),
    (K_TDEA, SP_MSG[:32], h("33e6b1092400eae5"), [7, 25]),
]

# The chained examples of the TKIP MIC in the wireless LAN standard: each
# result is the next key.
HASH["michael_mic"] = [
    (h("0000000000000000"), b"", h("82925c1ca1d130b8"), None),
    (h("82925c1ca1d130b8"), b"M", h("434721ca40639b3f"), None),
    (h("434721ca40639b3f"), b"Mi", h("e8f9becae97e5d29"), None),
    (h("e8f9becae97e5d29"), b"Mic", h("90038fc6cf13c1db"), None),
    (h("90038fc6cf13c1db"), b"Mich", h("d55e100510128986"), None),
    (h("d55e100510128986"), b"Michael", h("0a942b124ecaa546"), None),
    (h("d55e100510128986"), b"Michael", h("0a942b124ecaa546"), [3, 4]),
]

# GHASH values of GCM test cases 2 and 3 (H, then the ciphertext and the
# lengths block), which that document lists with each case.
GHASH_CASES = [
    (b"\x00" * 16, b"\x00" * 12, b"\x00" * 16, h("66e94bd4ef8a2c3b884cfa59ca342b2e"),
     h("0388dace60b6a392f328c2b971b2fe78") + h("0000000000000000 0000000000000080"),
     h("f38cbb1ad69223dcc3457ae5b6b0f885")),
]
HASH["ghash"] = [(hk, msg, dg, None) for _, _, _, hk, msg, dg in GHASH_CASES]

# Tiger: its designers' examples for "", "abc" and "Tiger" (published), and
# a 64-character alphabet with the digest the three host libraries agree on
# (computed); the 128- and 160-bit versions are the first bytes of the
# 192-bit result.
# Every digest is checked with Botan, LibTomCrypt and libgcrypt's Tiger
# (the designers' byte order and 0x01 padding).
TGR_CASES = [
    (b"", "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3", None),
    (ABC, "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93", None),
    (b"Tiger", "dd00230799f5009fec6debc838bb6a27df2b9d6f110c7937", None),
    (b"ABCDEFGHIJKLMNOPQRSTUVWXYZ=abcdefghijklmnopqrstuvwxyz+0123456789",
     "48ceeb6308b87d46e95d656112cdf18d97915f9765658957", None),
    (b"ABCDEFGHIJKLMNOPQRSTUVWXYZ=abcdefghijklmnopqrstuvwxyz+0123456789",
     "48ceeb6308b87d46e95d656112cdf18d97915f9765658957", [31, 33]),
]
for bits in (192, 160, 128):
    HASH["tgr%d" % bits] = [(None, m, h(d)[:bits // 8], tap) for m, d, tap in TGR_CASES]

HOST_HASH = {"sha224": "sha224", "sha256": "sha256", "sha384": "sha384", "sha512": "sha512",
             "rmd160": "ripemd160"}
HOST_HMAC = {"hmac(md5)": "md5", "hmac(sha1)": "sha1", "hmac(sha224)": "sha224",
             "hmac(sha256)": "sha256", "hmac(sha384)": "sha384", "hmac(sha512)": "sha512"}


def check_hash(name, key, msg, digest):
    if name in HOST_HASH:
        return hashlib.new(HOST_HASH[name], msg).digest() == digest
    if name in HOST_HMAC:
        return hmac.new(key, msg, HOST_HMAC[name]).digest() == digest
    if name == "cmac(aes)":
        c = cmac.CMAC(algorithms.AES(key))
        c.update(msg)
        return c.finalize() == digest
    if name == "xcbc(aes)":
        return xcbc_mac(key, msg) == digest
    if name == "crc32c":
        return crc32c_digest(msg, key) == digest
    if name == "crct10dif":
        return crct10dif(msg) == digest
    if name == "md4":
        return md4(msg) == digest
    if name in ("wp256", "wp384", "wp512"):
        return whirlpool(msg)[:int(name[2:]) // 8] == digest
    if name in ("rmd128", "rmd256", "rmd320"):
        return rmd(msg, int(name[3:])) == digest
    if name == "hmac(rmd128)":
        return hmac.new(key, msg, lambda d=b"": RmdHash(128, d)).digest() == digest
    if name == "hmac(rmd160)":
        return hmac.new(key, msg, "ripemd160").digest() == digest
    if name == "cmac(des3_ede)":
        c = cmac.CMAC(old.TripleDES(key))
        c.update(msg)
        return c.finalize() == digest
    if name == "michael_mic":
        return michael(key, msg) == digest
    if name in ("tgr128", "tgr160", "tgr192"):
        n = int(name[3:]) // 8
        return (botan_hash("Tiger(24,3)", msg)[:n] == ltc_tiger(msg)[:n] ==
                gcrypt_tiger(msg)[:n] == digest)
    if name == "ghash":
        # GHASH of the case, and through it the case's tag as the host's
        # GCM makes it: tag = E(K, IV || 1) ^ GHASH.
        for k, iv, pt, hk, m, dg in GHASH_CASES:
            if hk == key and m == msg:
                tag = AESGCM(k).encrypt(iv, pt, b"")[-16:]
                j0 = aes_ecb(k, iv + b"\x00\x00\x00\x01")
                return (ghash(key, msg) == digest and aes_ecb(k, bytes(16)) == key and
                        bytes(a ^ b for a, b in zip(j0, digest)) == tag)
        return False
    raise SystemExit("no check for " + name)


# Block ciphers: name -> list of (key, iv, plaintext, ciphertext, tap).
CIPHER = {}

# The modes publication's examples under the 128-bit key.
CIPHER["ctr(aes)"] = [
    (K_2B7E, h("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), SP_MSG,
     h("874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"), [16, 15, 17, 16]),
]
CIPHER["ofb(aes)"] = [
    (K_2B7E, h("000102030405060708090a0b0c0d0e0f"), SP_MSG,
     h("3b3fd92eb72dad20333449f8e83cfb4a 7789508d16918f03f53c52dac54ed825"
       "9740051e9c5fecf64344f7a82260edcc 304c6528f659c77866a510d9c1d6ae5e"), [16, 15, 17, 16]),
]
# The counter-mode-for-IPsec RFC, test vectors 1 and 2: the key is
# followed by the 4-byte nonce, the IV is the 8 bytes per packet.
CIPHER["rfc3686(ctr(aes))"] = [
    (h("ae6852f8121067cc4bf7a5765577f39e 00000030"), h("0000000000000000"), b"Single block msg",
     h("e4095d4fb7a7b3792d6175a3261311b8"), None),
    (h("7e24067817fae0d743d6ce1f32539163 006cb6db"), h("c0543b59da48d90b"), bytes(range(32)),
     h("5104a106168a72d9790d41ee8edad388 eb2e1efc46da57c8fce630df9141be28"), [16, 16]),
]
# The XTS examples of the storage-encryption standard, vector 2: two
# keys, data unit 0x3333333333, 32 bytes of 0x44.
CIPHER["xts(aes)"] = [
    (h("11" * 16 + "22" * 16), h("3333333333" + "00" * 11), b"\x44" * 32,
     h("c454185e6a16936e39334038acef838b fb186fff7480adc4289382ecd6d394f0"), [16, 16]),
]
# The worked example of the DES modes standard ("Now is t").
CIPHER["ecb(des)"] = [
    (h("0123456789abcdef"), None, b"Now is t", h("3fa40e8a984d4815"), None),
]
# The triple-DES example of its recommendation: three keys over
# "The qufck brown fox jump" (the spelling is the document's).
CIPHER["ecb(des3_ede)"] = [
    (h("0123456789abcdef 23456789abcdef01 456789abcdef0123"), None, b"The qufck brown fox jump",
     h("a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"), [8, 16]),
]
# The first rounds of the variable-plaintext known-answer test of the DES
# validation publication, which holds for triple DES in CBC with a zero IV.
K_0101 = h("0101010101010101") * 3
CIPHER["cbc(des3_ede)"] = [
    (K_0101, b"\x00" * 8, h("8000000000000000"), h("95f8a5e5dd31d900"), None),
    (K_0101, b"\x00" * 8, h("4000000000000000"), h("dd7f121ca5015619"), None),
    (K_0101, b"\x00" * 8, h("2000000000000000"), h("2e8653104f3834ea"), None),
]
# The Blowfish author's test data, all-zero and all-one keys.
CIPHER["ecb(blowfish)"] = [
    (h("0000000000000000"), None, h("0000000000000000"), h("4ef997456198dd78"), None),
    (h("ffffffffffffffff"), None, h("ffffffffffffffff"), h("51866fd5b85ecb8a"), None),
]
# The Camellia RFC's examples, one per key size.
CAM_PT = h("0123456789abcdeffedcba9876543210")
CIPHER["ecb(camellia)"] = [
    (CAM_PT, None, CAM_PT, h("67673138549669730857065648eabe43"), None),
    (CAM_PT + h("0011223344556677"), None, CAM_PT, h("b4993401b3e996f84ee5cee7d79b09b9"), None),
    (CAM_PT + h("00112233445566778899aabbccddeeff"), None, CAM_PT,
     h("9acc237dff16d76c20ef7c919e3a7509"), None),
]
# The CAST-128 RFC's single-plaintext examples for 128, 80 and 40 bits.
CIPHER["ecb(cast5)"] = [
    (h("0123456712345678234567893456789a"), None, h("0123456789abcdef"), h("238b4fe5847e44b2"), None),
    (h("01234567123456782345"), None, h("0123456789abcdef"), h("eb6a711a2c02271b"), None),
    (h("0123456712"), None, h("0123456789abcdef"), h("7ac816d16e9b302e"), None),
]
# The Twofish authors' known answers for the zero plaintext: the all-zero
# 128-bit key and the 192- and 256-bit counting keys.
K_TF = h("0123456789abcdeffedcba98765432100011223344556677 8899aabbccddeeff")
CIPHER["ecb(twofish)"] = [
    (b"\x00" * 16, None, b"\x00" * 16, h("9f589f5cf6122c32b6bfec2f2ae8c35a"), None),
    (K_TF[:24], None, b"\x00" * 16, h("cfd1d2e5a9be9cdf501f13b892bd2248"), None),
    (K_TF, None, b"\x00" * 16, h("37527be0052334b89f0cfccae87cfa20"), None),
]
# The SEED RFC's first two examples.
CIPHER["ecb(seed)"] = [
    (b"\x00" * 16, None, bytes(range(16)), h("5ebac6e0054e166819aff1cc6d346cdb"), None),
    (bytes(range(16)), None, b"\x00" * 16, h("c11f22f20140505084483597e4370f43"), None),
]
# The classic ARC4 test vectors.
CIPHER["ecb(arc4)"] = [
    (h("0123456789abcdef"), None, h("0123456789abcdef"), h("75b7878099e0c596"), None),
    (h("0123456789abcdef"), None, h("0000000000000000"), h("7494c2e7104b0879"), None),
]
# The CBC example of the DES modes standard.
CIPHER["cbc(des)"] = [
    (h("0123456789abcdef"), h("1234567890abcdef"), b"Now is the time for all ",
     h("e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"), [8, 16]),
]
# The Blowfish CBC test of its author's data: "7654321 Now is the time for "
# with its terminating zero, padded with zeros.
CIPHER["cbc(blowfish)"] = [
    (h("0123456789abcdeff0e1d2c3b4a59687"), h("fedcba9876543210"),
     b"7654321 Now is the time for \x00\x00\x00\x00",
     h("6b77b4d63006dee605b156e274039793 58deb9e7154616d959f1652bd5ff92cc"), [13, 11, 8]),
]
# The AES ciphertext-stealing examples of the Kerberos AES RFC (zero IV).
K_CTS = h("636869636b656e207465726979616b69")
CTS_PT = b"I would like the General Gau's Chicken, please, and wonton soup."
CIPHER["cts(cbc(aes))"] = [
    (K_CTS, b"\x00" * 16, CTS_PT[:17], h("c6353568f2bf8cb4d8a580362da7ff7f 97"), None),
    (K_CTS, b"\x00" * 16, CTS_PT[:31],
     h("fc00783e0efdb2c1d445d4c8eff7ed22 97687268d6ecccc0c07b25e25ecfe5"), None),
    (K_CTS, b"\x00" * 16, CTS_PT[:32],
     h("39312523a78662d5be7fcbcc98ebf5a8 97687268d6ecccc0c07b25e25ecfe584"), None),
    (K_CTS, b"\x00" * 16, CTS_PT[:47],
     h("97687268d6ecccc0c07b25e25ecfe584 b3fffd940c16a18c1b5549d2f838029e"
       "39312523a78662d5be7fcbcc98ebf5"), None),
    (K_CTS, b"\x00" * 16, CTS_PT[:48],
     h("97687268d6ecccc0c07b25e25ecfe584 9dad8bbb96c4cdc03bc103e1a194bbd8"
       "39312523a78662d5be7fcbcc98ebf5a8"), None),
    (K_CTS, b"\x00" * 16, CTS_PT[:64],
     h("97687268d6ecccc0c07b25e25ecfe584 39312523a78662d5be7fcbcc98ebf5a8"
       "4807efe836ee89a526730dbc2f7bc840 9dad8bbb96c4cdc03bc103e1a194bbd8"), None),
]
# Set 1, vector 0 of the stream-cipher project's Salsa20 vectors, 128- and
# 256-bit keys: the first 64 bytes of key stream.
CIPHER["salsa20"] = [
    (h("80" + "00" * 15), b"\x00" * 8, b"\x00" * 64,
     h("4dfa5e481da23ea09a31022050859936 da52fcee218005164f267cb65f5cfd7f"
       "2b4f97e0ff16924a52df269515110a07 f9e460bc65ef95da58f740b7d1dbb0aa"), None),
    (h("80" + "00" * 31), b"\x00" * 8, b"\x00" * 64,
     h("e3be8fdd8beca2e3ea8ef9475b29a6e7 003951e1097a5c38d23b7a5fad9f6844"
       "b22c97559e2723c7cbbd3fe4fc8d9a07 44652a83e72a9c461876af4d7ef1a117"), None),
]
# Mode vectors: "published" ones are the defining document's example;
# "computed" ones take published inputs (the cipher's own example key and
# text, the IVs of the modes documents) and a result the generator computed
# with the modes above over the host's block cipher (or the Twofish reference
# above), checked again below.
NOW_IS = b"Now is the time for all "
K_CAST = h("0123456712345678234567893456789a")
# Computed: the DES modes standard's key, IV and text in counter mode.
CIPHER["ctr(des)"] = [
    (h("0123456789abcdef"), h("1234567890abcdef"), NOW_IS,
     h("f3096249c7f46e51163a8ca0ffc94c27 fa2f80f480b86f75"), [8, 16]),
]
# Computed: the triple-DES example's keys and text, the DES modes IV.
CIPHER["ctr(des3_ede)"] = [
    (h("0123456789abcdef 23456789abcdef01 456789abcdef0123"), h("1234567890abcdef"),
     b"The qufck brown fox jump", h("f479d55c02165516e12f8c797e436c47 2f3af44f48ca2995"), [8, 16]),
]
# Computed: the Blowfish author's CBC test data in counter mode.
CIPHER["ctr(blowfish)"] = [
    (h("0123456789abcdeff0e1d2c3b4a59687"), h("fedcba9876543210"),
     b"7654321 Now is the time for \x00\x00\x00\x00",
     h("e73214a2822139ca60254740dd8c5b8a cf5e9569c4affeb944b8fc020e32af8d"), [13, 11, 8]),
]
# Computed: the CAST-128 RFC's 128-bit key over the DES modes IV and text.
CIPHER["cbc(cast5)"] = [
    (K_CAST, h("1234567890abcdef"), NOW_IS,
     h("391d5c8bda02eaa42c82b1af90c58335 a9ef8a93d2c0fd73"), [8, 16]),
]
CIPHER["ctr(cast5)"] = [
    (K_CAST, h("1234567890abcdef"), NOW_IS,
     h("849333a7773941d0f1461f55c65e4aa8 02dcd5c0781316e5"), [8, 16]),
]
# Computed: the Camellia RFC's 128-bit key over the modes publication's IV
# and text.
CIPHER["cbc(camellia)"] = [
    (CAM_PT, bytes(range(16)), SP_MSG,
     h("6b9f90995aacb3e9c47debaa10fde809 37aded36c7f0a6b2692b9cc975554953"
       "ebdde8c4ce359b3c8acc6cdcb131b3a9 6e6ca1039b20e1d63bffa876e7c03e8e"), [16, 15, 17, 16]),
]
# Published: vector 1 of the Camellia counter-mode RFC, its counter block
# (nonce, IV, counter 1) as the IV. Computed: that RFC's vector 2 inputs.
CIPHER["ctr(camellia)"] = [
    (h("ae6852f8121067cc4bf7a5765577f39e"), h("00000030 0000000000000000 00000001"),
     b"Single block msg", h("d09dc29a8214619a20877c76db1f0b3f"), None),
    (h("7e24067817fae0d743d6ce1f32539163"), h("006cb6db c0543b59da48d90b 00000001"),
     bytes(range(32)), h("dbf3c78dc08396d4da7c907765bbcb44 2b8e8e0f31f0dca72c7417e35360e048"),
     [16, 16]),
]
# Computed: the XTS standard's vector 2 inputs with 128-bit Camellia.
XTS_K2 = h("11" * 16 + "22" * 16)
XTS_IV2 = h("3333333333" + "00" * 11)
CIPHER["xts(camellia)"] = [
    (XTS_K2, XTS_IV2, b"\x44" * 32,
     h("c2b9dc441ddff2868d35420aa55e3d4f b53706ffbdd49170801fb239108944f5"), [16, 16]),
]
# Computed: the Twofish authors' 256-bit key over the modes publication's
# IVs and text, and the XTS standard's vector 2 inputs with 128-bit Twofish.
CIPHER["cbc(twofish)"] = [
    (K_TF, bytes(range(16)), SP_MSG,
     h("3fb0b06ad807e57e7d9877cbb1dcb6a8 cfd4b2b4bb28821e74652af8d5e7cded"
       "a6bd08ecc732dc23ce637dd62808c486 985dad11ca20ce921a2f42497b38868d"), [16, 15, 17, 16]),
]
CIPHER["ctr(twofish)"] = [
    (K_TF, h("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), SP_MSG,
     h("b5260512ddd0651f0a46cb3a6fa6f5fd 747b458673fae1c049a5013d9e9b56c4"
       "572655a91132f502843617eb2c37b076 81be743ce8061a64e8d933ed34c14c13"), [16, 15, 17, 16]),
]
CIPHER["xts(twofish)"] = [
    (XTS_K2, XTS_IV2, b"\x44" * 32,
     h("570e8fe52a35614f32d3bd360515442c 5806f7f800a8b6d5c62892dbd834a2e9"), [16, 16]),
]
# Published: the zero-key, zero-text results of TEA (0x41ea3a0a 0x94baa940)
# and XTEA (0xdee9d4d8 0xf7131ed9), in this byte order.
CIPHER["ecb(tea)"] = [
    (b"\x00" * 16, None, b"\x00" * 8, h("0a3aea4140a9ba94"), None),
]
CIPHER["ecb(xtea)"] = [
    (b"\x00" * 16, None, b"\x00" * 8, h("d8d4e9ded91e13f7"), None),
]

# Serpent: computed with Botan and libgcrypt (the two agree on the byte
# order: key, text and result as little-endian words), the zero key and
# text, then counting keys of all three lengths over counting text.
SERPENT_ECB = [
    (bytes(16), None, bytes(16), h("3620b17ae6a993d09618b8768266bae9"), None),
    (bytes(range(16)), None, bytes(range(16)), h("4c7d8a328072a22c823e4a1f3acda16d"), None),
    (bytes(range(24)), None, bytes(range(16)), h("753d5b42d86672fb29070c4fe4eaaf4c"), None),
    (bytes(range(32)), None, bytes(range(16)), h("de269ff833e432b85b2e88d2701ce75c"), None),
]
CIPHER["ecb(serpent)"] = SERPENT_ECB


# Tnepres is Serpent with every byte string read the other way round: the
# key, the text and the result each reversed as a whole. No host library
# has it: its vectors are the Serpent inputs above through that reversal,
# the results checked through both libraries' Serpent.
def tnepres_encrypt(serpent, key, block):
    return serpent(key[::-1], block[::-1])[::-1]


CIPHER["ecb(tnepres)"] = [
    (bytes(16), None, bytes(16), h("e9ba668276b81896d093a9e67ab12036"), None),
    (bytes(range(16)), None, bytes(range(16)), h("eaf4d7fcd801344781450bfa0cd6ad6e"), None),
    (bytes(range(24)), None, bytes(range(16)), h("9b208d5a1bc421eceeb9e7fdfb1b11b8"), None),
    (bytes(range(32)), None, bytes(range(16)), h("64a91a37ed9fe749a84e76d6f50d78ee"), None),
]

# CAST-256: the three examples of its RFC (zero text, 128-, 192- and
# 256-bit keys), checked with Botan.
K_C6 = h("2342bb9efa38542cbed0ac83940ac2988d7c47ce264908461cc1b5137ae6b604")
CIPHER["ecb(cast6)"] = [
    (h("2342bb9efa38542c0af75647f29f615d"), None, bytes(16),
     h("c842a08972b43d20836c91d1b7530f6b"), None),
    (h("2342bb9efa38542cbed0ac83940ac298bac77a7717942863"), None, bytes(16),
     h("1b386c0210dcadcbdd0e41aa08a7a7e8"), None),
    (K_C6, None, bytes(16), h("4f6a2038286897b9c9870136553317fa"), None),
]

# Computed, Serpent and CAST-256 in the modes: the 256-bit keys above over
# the modes publication's IVs and text, and the XTS standard's vector 2
# inputs; each result from Botan's own CBC, counter and XTS modes and the
# generator's modes over both its block ciphers.
K_SP = bytes(range(32))
CTR_IV = h("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
CIPHER["cbc(serpent)"] = [
    (K_SP, bytes(range(16)), SP_MSG,
     h("a36634058d96b46d69efb2fc0658cdf2 e634c18d5c6fd4e831038c8ced9d304e"
       "0e1effdf220a3ba1a0363ec6402f978e 728944f4292a8168db54f23d48441c3a"), [16, 15, 17, 16]),
]
CIPHER["ctr(serpent)"] = [
    (K_SP, CTR_IV, SP_MSG,
     h("ca9c1d1414b7132f92c0c80c8e91d19a f7856785e89bf43d4b5b1150dc542d83"
       "72b108de7edcb62a0b8a181887a2cce8 3250be1d328bca0e1b135e839fb2ea67"), [16, 15, 17, 16]),
]
CIPHER["xts(serpent)"] = [
    (XTS_K2, XTS_IV2, b"\x44" * 32,
     h("1a0a095fcd070798418612afb3d76813 ed81cd0687431abb133dd61e2be177be"), [16, 16]),
]
CIPHER["cbc(cast6)"] = [
    (K_C6, bytes(range(16)), SP_MSG,
     h("ea5da13c8eba7c5516cf23dbca5ee2cc 3e3bfe0f92dc0288a08637244a0e083f"
       "fe9b77ea2b01019694add34b3fdbf357 502921b1b8763f4734e782d8f472f6f5"), [16, 15, 17, 16]),
]
CIPHER["ctr(cast6)"] = [
    (K_C6, CTR_IV, SP_MSG,
     h("3360908c7153c3e7ebf628c76571053d 699e466a2cc86b252b6d5bdf0d84fdc2"
       "14041f3f0c30db73f2ff78f8747f586c fff19a0e76a03d75b1c36dc56f031269"), [16, 15, 17, 16]),
]
CIPHER["xts(cast6)"] = [
    (XTS_K2, XTS_IV2, b"\x44" * 32,
     h("b41060192ae0cfd10762d0e8f36b144d bab715252b73befe66d5c1dbbc852904"), [16, 16]),
]

# Computed, LRW: each cipher's example key above (AES: the modes
# publication's) followed by a tweak key of counting bytes, over the modes
# publication's text with a first block index whose low word carries
# within the text (and index 1 for AES). Checked with LibTomCrypt's LRW
# (AES, Camellia, Twofish) and the generator's LRW (which must match that
# library on AES first) over the host's or the generator's block ciphers.
LRW_IV = h("00000000000000000000000ffffffffe")
K_TWEAK = bytes(range(0x40, 0x50))
CIPHER["lrw(aes)"] = [
    (K_2B7E + K_TWEAK, bytes(15) + b"\x01", SP_MSG,
     h("7fddceac13ceb07c866572d1865cb1ec 1c873578915914385968fe5125715dcc"
       "be4a766042036d7627b1733c98ab8cb3 f77ec2c691c97fef4687c2d500b4115c"), None),
    (K_2B7E + K_TWEAK, LRW_IV, SP_MSG,
     h("5eb24e60804f6ab5e9c0740f3b11c0b4 92ebea41b0311b4852a5b6fbc4f6b805"
       "e3c5643844d03e4cc59b36ae9a6cd474 a1c674383339c6053351367acdf8b086"), [16, 15, 17, 16]),
]
CIPHER["lrw(camellia)"] = [
    (CAM_PT + K_TWEAK, LRW_IV, SP_MSG,
     h("0d106306d265b6688e0d3bf18013e609 12c084352713136c3c3bed208f858be1"
       "b9f77101115cd2963f2384f844b8b789 43e726d914d7388f9c5b78e1b41a3859"), [16, 15, 17, 16]),
]
CIPHER["lrw(twofish)"] = [
    (K_TF + K_TWEAK, LRW_IV, SP_MSG,
     h("179a2e2fbf632d5d5c36f09987c8271b cc25c18f154637d22940b16d1312e30d"
       "52bad0920a06e4731d4b2b082d589640 3812809c1fcb755156f964d520daae98"), [16, 15, 17, 16]),
]
CIPHER["lrw(serpent)"] = [
    (K_SP + K_TWEAK, LRW_IV, SP_MSG,
     h("fd06b3415cf83c0373cce2598cccdf5f dee0d71ca076305bb2e2a74d926059be"
       "92eb6b1f01fac041f696c8d9eccf4524 1381b90d2feec4b754db08ed9f1acec8"), [16, 15, 17, 16]),
]
CIPHER["lrw(cast6)"] = [
    (K_C6 + K_TWEAK, LRW_IV, SP_MSG,
     h("a0ca7ba56a1c27a80a6175cc0fd38ec0 ccfdd008e8e22286a916223a993b1864"
       "60fcd1a137d8d85d1e46a4c913edaeac 4d5f1dd11f7d3f25166548e6b23b08d4"), [16, 15, 17, 16]),
]

# Computed, Anubis and Khazad in the final (tweaked) versions of their
# designers, with LibTomCrypt, whose own self-test reproduces the
# designers' examples first: zero and counting keys and text, Anubis with
# keys of 128, 160, 256 and 320 bits (it takes 128 to 320 in steps of 32),
# and in CBC through the generator's mode over the modes publication's IV
# and text.
CIPHER["ecb(anubis)"] = [
    (bytes(16), None, bytes(16), h("0a58f9c567657dee8d957b1071da8695"), None),
    (bytes(range(16)), None, bytes(range(16)), h("30ff064629bf7ef5b010830bf3d4e1e9"), None),
    (bytes(range(20)), None, bytes(range(16)), h("70e8846e99015bf9287956d12a3cd980"), None),
    (bytes(range(32)), None, bytes(range(16)), h("25167975ba15a98c648d6f5e4e8bdb39"), None),
    (bytes(range(40)), None, bytes(range(16)), h("31c3221c218e4ca1762b0de77b964528"), None),
    (bytes(range(40)), None, SP_MSG,
     h("84eaa411a4410b28f4975844f8ca8093 a17cfb8331a76961fbb30e6a482efb09"
       "2a65742f4c3747c80bdd6fb53c2859eb d58f6b9627c0b880312dd9175cda4932"), [16, 15, 17, 16]),
]
CIPHER["cbc(anubis)"] = [
    (bytes(range(16)), bytes(range(16)), SP_MSG,
     h("e145fbb59300327f63bd464ccb4090de 863b6b251b325f3440fe9eb562e2bc57"
       "8ebbdfe5aa9426c734cf006bd273f87f e9ccab89b9fdcdf4a189a01e84cf932b"), [16, 15, 17, 16]),
    (bytes(range(40)), bytes(range(16)), SP_MSG,
     h("9db6e5843124881b6a63860ef1b7a54a 5300e702b3e7b75a0d4171c23c46bd67"
       "e1794a93357fce5e1a4dc55fa678f3a2 f23f9e7de7dadef36a5cd70c5519f31b"), None),
]
CIPHER["ecb(khazad)"] = [
    (bytes(16), None, bytes(8), h("2325d00f3e76a22d"), None),
    (bytes(range(16)), None, bytes(range(8)), h("9c4c292a989175fc"), None),
    (bytes(range(16)), None, SP_MSG[:32],
     h("99220e6197c2ab6fd97d627b61d807f6 0fbc6aea99f836266a34a894166d98de"), [8, 7, 17]),
]

SERPENTS = (lambda k, b: botan_block("Serpent", k)(b), gcrypt_serpent)
BOTAN_NAMES = {"serpent": "Serpent", "cast6": "CAST-256"}
BOTAN_MODES = {"cbc": ("%s/CBC/NoPadding", cbc_mode), "ctr": ("CTR-BE(%s)", ctr_mode)}


def check_new_cipher(name, key, iv, pt, ct):
    """The checks of the Serpent, Tnepres, CAST-256, LRW, Anubis and Khazad
    vectors; None for a name that is not one of them."""
    if name.count("(") != 1:
        return None
    mode, cname = name[:-1].split("(")
    if cname == "tnepres":
        return all(tnepres_encrypt(s, key, pt) == ct for s in SERPENTS)
    if name == "ecb(serpent)":
        return all(s(key, pt) == ct for s in SERPENTS)
    if name == "ecb(cast6)":
        return botan_block("CAST-256", key)(pt) == ct
    if cname in ("anubis", "khazad"):
        def enc(b):
            return ltc_ecb(cname, key, b)
        return (cbc_mode(enc, 16, iv, pt) if mode == "cbc" else enc(pt)) == ct
    if mode == "lrw":
        k1, k2 = key[:-16], key[-16:]
        own = {"aes": lambda: host_block(algorithms.AES(k1)),
               "camellia": lambda: host_block(old.Camellia(k1)),
               "twofish": lambda: (lambda b: twofish_encrypt(k1, b)),
               "serpent": lambda: botan_block("Serpent", k1),
               "cast6": lambda: botan_block("CAST-256", k1)}[cname]()
        in_lib = cname in ("aes", "camellia", "twofish")
        return (not in_lib or ltc_lrw(cname, key, iv, pt) == ct) and lrw_mode(own, k2, iv, pt) == ct
    if cname not in BOTAN_NAMES:
        return None
    bname = BOTAN_NAMES[cname]
    if mode == "xts":
        half = len(key) // 2
        own = xts_mode(botan_block(bname, key[:half]), botan_block(bname, key[half:]), iv, pt)
        return botan_mode(bname + "/XTS", key, iv, pt) == ct and own == ct
    fmt, fn = BOTAN_MODES[mode]
    own = [botan_block(bname, key)]
    if cname == "serpent":
        own.append(lambda b: gcrypt_serpent(key, b))
    return botan_mode(fmt % bname, key, iv, pt) == ct and all(fn(e, 16, iv, pt) == ct for e in own)


ENC_ONLY = {"salsa20"}


def check_cipher(name, key, iv, pt, ct):
    def run(alg, mode):
        e = Cipher(alg, mode).encryptor()
        return e.update(pt) + e.finalize()
    found = check_new_cipher(name, key, iv, pt, ct)
    if found is not None:
        return found
    if name == "ctr(aes)":
        return run(algorithms.AES(key), modes.CTR(iv)) == ct
    if name == "ofb(aes)":
        return run(algorithms.AES(key), oldmodes.OFB(iv)) == ct
    if name == "rfc3686(ctr(aes))":
        block = key[16:] + iv + b"\x00\x00\x00\x01"
        return run(algorithms.AES(key[:16]), modes.CTR(block)) == ct
    if name == "xts(aes)":
        return run(algorithms.AES(key), modes.XTS(iv)) == ct
    if name == "ecb(des)":
        return run(old.TripleDES(key * 3), modes.ECB()) == ct
    if name == "ecb(des3_ede)":
        return run(old.TripleDES(key), modes.ECB()) == ct
    if name == "ecb(blowfish)":
        return run(old.Blowfish(key), modes.ECB()) == ct
    if name == "ecb(camellia)":
        return run(old.Camellia(key), modes.ECB()) == ct
    if name == "ecb(cast5)":
        return run(old.CAST5(key), modes.ECB()) == ct
    if name == "ecb(twofish)":
        return twofish_encrypt(key, pt) == ct
    if name == "ecb(seed)":
        return run(old.SEED(key), modes.ECB()) == ct
    if name == "cbc(des)":
        return run(old.TripleDES(key * 3), modes.CBC(iv)) == ct
    if name == "cbc(des3_ede)":
        return run(old.TripleDES(key), modes.CBC(iv)) == ct
    if name == "cbc(blowfish)":
        return run(old.Blowfish(key), modes.CBC(iv)) == ct
    if name == "cts(cbc(aes))":
        return cts_cbc_aes(key, iv, pt) == ct
    if name in ("ctr(des)", "ctr(des3_ede)", "ctr(blowfish)", "ctr(cast5)", "ctr(camellia)"):
        alg = {"ctr(des)": lambda: old.TripleDES(key * 3),
               "ctr(des3_ede)": lambda: old.TripleDES(key),
               "ctr(blowfish)": lambda: old.Blowfish(key), "ctr(cast5)": lambda: old.CAST5(key),
               "ctr(camellia)": lambda: old.Camellia(key)}[name]()
        return ctr_mode(host_block(alg), alg.block_size // 8, iv, pt) == ct
    if name == "cbc(cast5)":
        return run(old.CAST5(key), modes.CBC(iv)) == ct
    if name == "cbc(camellia)":
        return run(old.Camellia(key), modes.CBC(iv)) == ct
    if name == "xts(camellia)":
        half = len(key) // 2
        return xts_mode(host_block(old.Camellia(key[:half])), host_block(old.Camellia(key[half:])),
                        iv, pt) == ct
    if name in ("cbc(twofish)", "ctr(twofish)"):
        mode = cbc_mode if name == "cbc(twofish)" else ctr_mode
        return mode(lambda b: twofish_encrypt(key, b), 16, iv, pt) == ct
    if name == "xts(twofish)":
        half = len(key) // 2
        return xts_mode(lambda b: twofish_encrypt(key[:half], b),
                        lambda b: twofish_encrypt(key[half:], b), iv, pt) == ct
    if name == "ecb(tea)":
        return tea_encrypt(key, pt) == ct
    if name == "ecb(xtea)":
        return xtea_encrypt(key, pt) == ct
    if name == "salsa20":
        return bytes(a ^ b for a, b in zip(pt, salsa20_stream(key, iv, len(pt)))) == ct
    if name == "ecb(arc4)":
        e = Cipher(old.ARC4(key), mode=None).encryptor()
        return e.update(pt) + e.finalize() == ct
    raise SystemExit("no check for " + name)


# AEAD: name -> list of (key, iv, assoc, plaintext, ciphertext+tag, tap, atap).
AEAD = {}
GCM_K3 = h("feffe9928665731c6d6a8f9467308308")
GCM_P = h("d9313225f88406e5a55909c5aff5269a 86a7a9531534f7da2e4c303d8a318a72"
          "1c3c0c95956809532fcf0e2449a6b525 b16aedf5aa0de657ba637b391aafd255")
GCM_C = h("42831ec2217774244b7221b784d0d49c e3aa212f2c02a4e035c17e2329aca12e"
          "21d514b25466931c7d8f6a5aac84aa05 1ba30b396a0aac973d58e091473f5985")
GCM_A = h("feedfacedeadbeeffeedfacedeadbeefabaddad2")
# Test cases 1 to 4 of the document that defines GCM.
AEAD["gcm(aes)"] = [
    (b"\x00" * 16, b"\x00" * 12, b"", b"", h("58e2fccefa7e3061367f1d57a4e7455a"), None, None),
    (b"\x00" * 16, b"\x00" * 12, b"", b"\x00" * 16,
     h("0388dace60b6a392f328c2b971b2fe78 ab6e47d42cec13bdf53a67b21257bddf"), None, None),
    (GCM_K3, h("cafebabefacedbaddecaf888"), b"", GCM_P,
     GCM_C + h("4d5c2af327cd64a62cf35abd2ba6fab4"), None, None),
    (GCM_K3, h("cafebabefacedbaddecaf888"), GCM_A, GCM_P[:60],
     GCM_C[:60] + h("5bc94fbc3221a5db94fae95ae7121a47"), None, None),
    (GCM_K3, h("cafebabefacedbaddecaf888"), GCM_A, GCM_P[:60],
     GCM_C[:60] + h("5bc94fbc3221a5db94fae95ae7121a47"), [20, 33, 7], [8, 12]),
]
# The same cases 3 and 4 in the IPsec framing: the key ends in the 4-byte
# salt, the 8-byte IV follows it in the nonce.
AEAD["rfc4106(gcm(aes))"] = [
    (GCM_K3 + h("cafebabe"), h("facedbaddecaf888"), b"", GCM_P,
     GCM_C + h("4d5c2af327cd64a62cf35abd2ba6fab4"), None, None),
    (GCM_K3 + h("cafebabe"), h("facedbaddecaf888"), GCM_A, GCM_P[:60],
     GCM_C[:60] + h("5bc94fbc3221a5db94fae95ae7121a47"), [30, 30], [20]),
]
# Packet vector 1 of the CCM RFC: 13-byte nonce (L = 2, so the IV's first
# byte is 1), 8 bytes of header, 8-byte tag.
AEAD["ccm(aes)"] = [
    (h("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"), h("01 00000003020100a0a1a2a3a4a5 0000"),
     h("0001020304050607"), h("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e"),
     h("588c979a61c663d2f066d0c2c0f989806d5f6b61dac384 17e8d12cfdf926e0"), None, None),
    (h("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"), h("01 00000003020100a0a1a2a3a4a5 0000"),
     h("0001020304050607"), h("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e"),
     h("588c979a61c663d2f066d0c2c0f989806d5f6b61dac384 17e8d12cfdf926e0"), [11, 12], [3, 5]),
]
# Examples 1 to 3 of the CCM recommendation: nonces of 7, 8 and 12 bytes
# (L = 8, 7 and 3), tags of 4, 6 and 8 bytes.
K_4041 = bytes(range(0x40, 0x50))
AEAD["ccm(aes)"] += [
    (K_4041, h("07 10111213141516 0000000000000000"), bytes(range(8)), h("20212223"),
     h("7162015b 4dac255d"), None, None),
    (K_4041, h("06 1011121314151617 00000000000000"), bytes(range(16)), bytes(range(0x20, 0x30)),
     h("d2a1f0e051ea5f62081a7792073d593d 1fc64fbfaccd"), None, None),
    (K_4041, h("02 101112131415161718191a1b 000000"), bytes(range(20)), bytes(range(0x20, 0x38)),
     h("e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5 484392fbc1b09951"), None, None),
]


# The AES-CBC examples 1 and 2 of the IPsec AES-CBC RFC (published), under
# the hashed encryption: the key is authenc_key(hash key, AES key), the hash
# keys are case 1 of the HMAC test RFCs (20 bytes of 0x0b), the associated
# data is empty and then eight counting bytes, and the full-length tag over
# the associated data, the IV and the ciphertext is computed with the host's
# HMAC (computed).
AES3602 = [
    (h("06a9214036b8a15b512e03d534120006"), h("3dafba429d9eb430b422da802c9fac41"), b"",
     b"Single block msg", h("e353779c1079aeb82708942dbe77181a")),
    (h("c286696d887c9aa0611bbb3e2025a45a"), h("562e17996d093d28ddb3ba695a2e6f58"), bytes(range(8)),
     bytes(range(32)), h("d296cd94c2cccf8a3a863028b5e1dc0a 7586602d253cfff91b8266bea6d61ab1")),
]
AUTHENC_TAGS = {
    "sha1": [h("fa743e492b51fb5216297f3b7a81be168c8a1443"),
             h("4fa3cd2f7081aecb83728cc902a24953b07ab798")],
    "sha256": [h("29115f05c44b26ae514ea41b914a9121 c49db4706ac7fdaa2ac895764ab6719f"),
               h("9d5a709d8c6b9fbfc0108192ee9a67c3 760c706227068301c3628df829e4d871")],
    "sha512": [h("8dad837ac0fc6174ff3848d7cf39f16f 54ea540d887646bbaa81fbeb5b21d983"
                 "1f7f94290babf271e8425d39993603a4 b434ede76e4f3231628af2656b8cad95"),
               h("76b0e9c60a181cb57498505545a37271 7b3ec90c6cec076d3035428d305c891d"
                 "62209e6c958ddb0a89f80e048f9f99ab c51ac6671d19a7bea9753be6b2e65932")],
}
for hn, tags in AUTHENC_TAGS.items():
    AEAD["authenc(hmac(%s),cbc(aes))" % hn] = [
        (authenc_key(b"\x0b" * 20, k), iv, assoc, pt, ct + tag, None, None)
        for (k, iv, assoc, pt, ct), tag in zip(AES3602, tags)]
AEAD["authenc(hmac(sha1),cbc(aes))"].append(
    AEAD["authenc(hmac(sha1),cbc(aes))"][1][:5] + ([13, 19], [3, 5]))
# Computed: the CCM RFC's packet vector 1 in the IPsec framing: its key
# followed by the first 3 nonce bytes as the salt, the next 8 as the IV
# (L = 4), tags of 8 and 16 bytes from the host's CCM.
K_C0 = h("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf")
CCM_PV1 = h("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e")
AEAD["rfc4309(ccm(aes))"] = [
    (K_C0 + h("000000"), h("03020100a0a1a2a3"), h("0001020304050607"), CCM_PV1,
     h("aa2d3ecba66863758f03015116de30ed8ab542dcfa72d0 63e7015c69afb40c"), None, None),
    (K_C0 + h("000000"), h("03020100a0a1a2a3"), h("0001020304050607"), CCM_PV1,
     h("aa2d3ecba66863758f03015116de30ed8ab542dcfa72d0 32afd3d6fcc0340360db1d8a51b1d753"),
     [11, 12], [3, 5]),
]

# Computed: GCM test cases 3 and 4 in the IPsec authentication-only framing
# of the GMAC-in-IPsec RFC: the key ends in the salt, the text stays as it
# is, and the tag authenticates the associated data, the 8-byte IV and the
# text, from the host's GCM.
AEAD["rfc4543(gcm(aes))"] = [
    (GCM_K3 + h("cafebabe"), h("facedbaddecaf888"), b"", GCM_P[:16],
     GCM_P[:16] + h("1519c33834950a6adf3e4dbb338504a0"), None, None),
    (GCM_K3 + h("cafebabe"), h("facedbaddecaf888"), GCM_A, GCM_P[:60],
     GCM_P[:60] + h("9f38fe9f91e4bc9964cb8833b6fbb5c2"), [30, 30], [20]),
]

def check_aead(name, key, iv, assoc, pt, ct):
    tag = len(ct) - len(pt)
    if name == "gcm(aes)":
        return AESGCM(key).encrypt(iv, pt, assoc) == ct and tag == 16
    if name == "rfc4106(gcm(aes))":
        return AESGCM(key[:-4]).encrypt(key[-4:] + iv, pt, assoc) == ct and tag == 16
    if name == "ccm(aes)":
        nonce = iv[1:16 - (iv[0] + 1)]
        return AESCCM(key, tag_length=tag).encrypt(nonce, pt, assoc) == ct
    if name.startswith("authenc(hmac("):
        authkey, enckey = authenc_split(key)
        if enckey is None or len(ct) < len(pt):
            return False
        e = Cipher(algorithms.AES(enckey), modes.CBC(iv)).encryptor()
        body = e.update(pt) + e.finalize()
        digest = hmac.new(authkey, assoc + iv + body, name[len("authenc(hmac("):name.index(")")])
        return body + digest.digest()[:tag] == ct and 0 < tag <= digest.digest_size
    if name == "rfc4309(ccm(aes))":
        return (tag in (8, 12, 16) and
                AESCCM(key[:-3], tag_length=tag).encrypt(key[-3:] + iv, pt, assoc) == ct)
    if name == "rfc4543(gcm(aes))":
        mac = AESGCM(key[:-4]).encrypt(key[-4:] + iv, b"", assoc + iv + pt)
        return tag == 16 and ct == pt + mac
    raise SystemExit("no check for " + name)


# The AES-128 example of the X9.31 generator validation system: V, key and
# DT in the seed's order, one draw.
CPRNG = {
    "ansi_cprng": [
        (h("80000000000000000000000000000000"), h("f3b1666d13607242ed061cabb8d46202"),
         h("e6b3be782a23fa62d71d4afbb0e922f9"), h("59531ed13bb0c05584796685c12f7641"), 1),
        (h("c0000000000000000000000000000000"), h("f3b1666d13607242ed061cabb8d46202"),
         h("e6b3be782a23fa62d71d4afbb0e922fa"), h("7c222cf4ca8fa24c1c9cb641a9f3220d"), 1),
    ],
}

# Compression: the output of the reference libraries themselves on the
# English sample text, with the parameters each algorithm is defined with.
COMP_TEXT = [
    b"Join us now and share the software ",
    b"This document describes a compression method based on the DEFLATE"
    b"compression algorithm.  This document defines the application of "
    b"the DEFLATE algorithm to the IP Payload Compression Protocol.",
]


def raw_deflate(data):
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -11, 9)
    return c.compress(data) + c.flush()


def zlib_stream(data):
    c = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()


def lzo1x(data):
    lib = ctypes.CDLL("liblzo2.so.2")
    p = ctypes.sizeof(ctypes.c_void_p)
    if lib.__lzo_init_v2(lib.lzo_version(), 2, 4, ctypes.sizeof(ctypes.c_long), 4,
                         ctypes.sizeof(ctypes.c_size_t), p, p, p, 6 * p) != 0:
        raise SystemExit("liblzo2 refused to start")
    out = ctypes.create_string_buffer(len(data) + len(data) // 16 + 64 + 3)
    outlen = ctypes.c_size_t(len(out))
    wrk = ctypes.create_string_buffer(16384 * 8)
    if lib.lzo1x_1_compress(data, ctypes.c_size_t(len(data)), out, ctypes.byref(outlen), wrk):
        raise SystemExit("lzo1x_1_compress failed")
    packed = out.raw[:outlen.value]
    back = ctypes.create_string_buffer(len(data))
    backlen = ctypes.c_size_t(len(back))
    if lib.lzo1x_decompress_safe(packed, ctypes.c_size_t(len(packed)), back,
                                 ctypes.byref(backlen), None) or back.raw[:backlen.value] != data:
        raise SystemExit("lzo round trip failed")
    return packed


# ---- chunk layouts ----

# Where the self-test puts chunk k: this page of the set, at this offset.
IDX = [32, 32400, 1, 8193, 22222, 17101, 27333, 3000]


def layout_ok(sizes, guard):
    """Chunks of these sizes at the IDX positions stay inside their pages and
    clear of each other, with `guard` bytes behind each for the end mark."""
    spans = []
    for k, n in enumerate(sizes):
        start = IDX[k]
        end = start + n + guard
        if k >= len(IDX) or start % 4096 + n > 4096:
            return False
        end = min(end, (start // 4096 + 1) * 4096)
        for a, b in spans:
            if start < b and a < end:
                return False
        spans.append((start, end))
    return True


# ---- output ----

def cstr(b, indent):
    if b is None:
        return None
    if not b:
        return '""'
    lines = []
    for i in range(0, len(b), 16):
        lines.append('"' + "".join("\\x%02x" % c for c in b[i:i + 16]) + '"')
    return ("\n" + " " * indent).join(lines)


def ident(name):
    out = []
    for c in name:
        out.append(c if c.isalnum() else "_")
    return "".join(out).strip("_").replace("__", "_")


def emit_fields(fields, indent=8):
    o = []
    for k, v in fields:
        if v is None:
            continue
        o.append(" " * indent + ".%s = %s," % (k, v))
    return "\n".join(o)


def tapstr(tap):
    return "{ " + ", ".join(str(t) for t in tap) + " }"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "crypto", "testmgr_kat.h")
    bad = []
    parts = []
    if not modes_agree_with_host():
        bad.append("the mode compositions")
    if not lrw_agrees_with_library():
        bad.append("the LRW composition")
    if ltc().anubis_test() != 0 or ltc().khazad_test() != 0:
        bad.append("LibTomCrypt's Anubis and Khazad")

    for name, vecs in HASH.items():
        arr = []
        for key, msg, digest, tap in vecs:
            if not check_hash(name, key, msg, digest):
                bad.append(name)
            if tap:
                assert sum(tap) == len(msg) and layout_ok(tap, 0), name
            arr.append(emit_fields([
                ("key", cstr(key, 15)), ("plaintext", cstr(msg, 21)),
                ("digest", cstr(digest, 18)), ("tap", tapstr(tap) if tap else None),
                ("psize", str(len(msg))), ("np", str(len(tap)) if tap else None),
                ("ksize", str(len(key)) if key else None)]))
        sym = ident(name)
        parts.append("#define %s_HASH_VECTORS %d\n\nstatic const struct hash_testvec "
                     "%s_hash_tv[] = {\n    {\n%s\n    },\n};\n" %
                     (sym.upper(), len(arr), sym, "\n    }, {\n".join(arr)))

    for name, vecs in CIPHER.items():
        enc, dec = [], []
        for key, iv, pt, ct, tap in vecs:
            if not check_cipher(name, key, iv, pt, ct):
                bad.append(name)
            if tap:
                assert sum(tap) == len(pt) and layout_ok(tap, 1), name
            for lst, a, b in ((enc, pt, ct), (dec, ct, pt)):
                lst.append(emit_fields([
                    ("key", cstr(key, 15)), ("iv", cstr(iv, 14)), ("input", cstr(a, 17)),
                    ("result", cstr(b, 18)), ("tap", tapstr(tap) if tap else None),
                    ("np", str(len(tap)) if tap else None),
                    ("also_non_np", "1" if tap else None), ("klen", str(len(key))),
                    ("ilen", str(len(a))), ("rlen", str(len(b)))]))
        sym = ident(name)
        for d, lst in (("enc", enc), ("dec", dec)):
            if d == "dec" and name in ENC_ONLY:
                continue
            parts.append("#define %s_%s_VECTORS %d\n\nstatic const struct cipher_testvec "
                         "%s_%s_tv[] = {\n    {\n%s\n    },\n};\n" %
                         (sym.upper(), d.upper(), len(lst), sym, d, "\n    }, {\n".join(lst)))

    for name, vecs in AEAD.items():
        enc, dec = [], []
        for key, iv, assoc, pt, ct, tap, atap in vecs:
            if not check_aead(name, key, iv, assoc, pt, ct):
                bad.append(name)
            if tap:
                authsize = len(ct) - len(pt)
                assert sum(tap) == len(pt) and sum(atap) == len(assoc), name
                assert layout_ok(tap[:-1] + [tap[-1] + authsize], 1), name
                assert layout_ok(atap, 0), name
            for lst, a, b, t in ((enc, pt, ct, tap), (dec, ct, pt, None)):
                if t is None and tap:
                    # Decryption chunks: the tag rides in the last one.
                    t = tap[:-1] + [tap[-1] + len(ct) - len(pt)]
                lst.append(emit_fields([
                    ("key", cstr(key, 15)), ("iv", cstr(iv, 14)), ("input", cstr(a, 17)),
                    ("assoc", cstr(assoc, 17)), ("result", cstr(b, 18)),
                    ("tap", tapstr(t) if t else None), ("atap", tapstr(atap) if atap else None),
                    ("np", str(len(t)) if t else None), ("anp", str(len(atap)) if atap else None),
                    ("klen", str(len(key))), ("ilen", str(len(a))), ("alen", str(len(assoc))),
                    ("rlen", str(len(b)))]))
        sym = ident(name)
        for d, lst in (("enc", enc), ("dec", dec)):
            parts.append("#define %s_%s_VECTORS %d\n\nstatic const struct aead_testvec "
                         "%s_%s_tv[] = {\n    {\n%s\n    },\n};\n" %
                         (sym.upper(), d.upper(), len(lst), sym, d, "\n    }, {\n".join(lst)))

    for name, vecs in CPRNG.items():
        arr = []
        for v, key, dt, result, loops in vecs:
            if x931_aes(v, key, dt, loops) != result:
                bad.append(name)
            arr.append(emit_fields([
                ("key", cstr(key, 15)), ("dt", cstr(dt, 14)), ("v", cstr(v, 13)),
                ("result", cstr(result, 18)), ("klen", str(len(key))), ("dtlen", str(len(dt))),
                ("vlen", str(len(v))), ("rlen", str(len(result))), ("loops", str(loops))]))
        sym = ident(name)
        parts.append("#define %s_VECTORS %d\n\nstatic const struct cprng_testvec %s_tv[] = {\n"
                     "    {\n%s\n    },\n};\n" % (sym.upper(), len(arr), sym,
                                                 "\n    }, {\n".join(arr)))

    for name, fn, check, rec in (("deflate", raw_deflate, lambda c: zlib.decompress(c, -11),
                                  "comp_testvec"),
                                 ("zlib", zlib_stream, zlib.decompress, "pcomp_testvec"),
                                 ("lzo", lzo1x, None, "comp_testvec")):
        comp, decomp = [], []
        for text in COMP_TEXT:
            packed = fn(text)
            if check and check(packed) != text:
                bad.append(name)
            assert len(packed) <= 512 and len(text) <= 512
            for lst, a, b in ((comp, text, packed), (decomp, packed, text)):
                lst.append(emit_fields([("inlen", str(len(a))), ("outlen", str(len(b))),
                                        ("input", cstr(a, 17)), ("output", cstr(b, 18))]))
        for d, lst in (("comp", comp), ("decomp", decomp)):
            parts.append("#define %s_%s_VECTORS %d\n\nstatic const struct %s %s_%s_tv[] = {\n"
                         "    {\n%s\n    },\n};\n" % (name.upper(), d.upper(), len(lst), rec,
                                                     name, d, "\n    }, {\n".join(lst)))

    if bad:
        raise SystemExit("vectors that do not reproduce: " + ", ".join(sorted(set(bad))))
    head = ("#pragma once\n// Generated by tools/testdata/testmgr_vectors.py, which checks every\n"
            "// vector against an independent implementation first: edit that file.\n"
            '#include "testmgr.h"\n\n')
    with open(out, "w") as f:
        f.write(head + "\n".join(parts))


if __name__ == "__main__":
    main()
