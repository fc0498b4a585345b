// The single-block cipher self-test against a test-only Serpent and
// Tnepres registered under their table names: the "ecb(serpent)" and
// "ecb(tnepres)" rows through the single-block procedure, then the
// "ecb(serpent)" and "cbc(serpent)" rows through the block-cipher procedure
// on the kernel's modes over the correct Serpent. Each cipher is registered
// correct once and with each of its faults.
#include "crypto_ktest.h"
#include <tovra/bitops.h>
#include <tovra/crypto/skcipher.h>
#include <tovra/ktest.h>
#include <tovra/unaligned.h>

using namespace crypto_ktest;

namespace {

enum class serpent_fault { none, sbox, unreversed };
serpent_fault serpent_mode;

// The designers' eight S-boxes, applied bitslice: bit j of the four words
// is one 4-bit input, word 0 giving its lowest bit.
constexpr u8 SBOX[8][16] = {
    { 3, 8, 15, 1, 10, 6, 5, 11, 14, 13, 4, 2, 7, 0, 9, 12 },
    { 15, 12, 2, 7, 9, 0, 5, 10, 1, 11, 14, 8, 6, 13, 3, 4 },
    { 8, 6, 7, 9, 3, 12, 10, 15, 13, 1, 14, 4, 0, 11, 5, 2 },
    { 0, 15, 11, 8, 12, 9, 6, 3, 13, 1, 2, 4, 10, 7, 5, 14 },
    { 1, 15, 8, 3, 12, 0, 11, 6, 2, 5, 4, 10, 9, 14, 7, 13 },
    { 15, 5, 2, 11, 4, 10, 9, 12, 0, 3, 14, 8, 13, 6, 7, 1 },
    { 7, 2, 12, 5, 8, 4, 6, 11, 14, 9, 1, 15, 13, 3, 10, 0 },
    { 1, 13, 15, 0, 14, 8, 2, 11, 7, 4, 12, 10, 9, 3, 5, 6 },
};

struct sbox_inverse {
    u8 box[8][16];
};

constexpr sbox_inverse make_inverse()
{
    sbox_inverse r = {};
    for (int b = 0; b < 8; b++)
        for (int n = 0; n < 16; n++)
            r.box[b][SBOX[b][n]] = (u8)n;
    return r;
}

constexpr sbox_inverse SBOX_INV = make_inverse();

void apply_sbox(const u8 (&boxes)[8][16], unsigned int b, u32 x[4])
{
    u8 box[16];
    memcpy(box, boxes[b & 7], sizeof(box));
    // The fault: one byte of the fourth box changed.
    if (serpent_mode == serpent_fault::sbox && &boxes == &SBOX && (b & 7) == 3)
        box[9] ^= 1;
    u32 o[4] = {};
    for (int j = 0; j < 32; j++) {
        unsigned int n = ((x[0] >> j) & 1) | ((x[1] >> j) & 1) << 1 | ((x[2] >> j) & 1) << 2 |
                         ((x[3] >> j) & 1) << 3;
        for (int k = 0; k < 4; k++)
            o[k] |= (u32)((box[n] >> k) & 1) << j;
    }
    memcpy(x, o, sizeof(o));
}

void linear(u32 x[4])
{
    x[0] = rol32(x[0], 13);
    x[2] = rol32(x[2], 3);
    x[1] ^= x[0] ^ x[2];
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] = rol32(x[1], 1);
    x[3] = rol32(x[3], 7);
    x[0] ^= x[1] ^ x[3];
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] = rol32(x[0], 5);
    x[2] = rol32(x[2], 22);
}

void linear_inverse(u32 x[4])
{
    x[2] = ror32(x[2], 22);
    x[0] = ror32(x[0], 5);
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] ^= x[1] ^ x[3];
    x[3] = ror32(x[3], 7);
    x[1] = ror32(x[1], 1);
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] ^= x[0] ^ x[2];
    x[2] = ror32(x[2], 3);
    x[0] = ror32(x[0], 13);
}

struct serpent_ctx {
    u32 k[33][4];
};

void add_key(u32 x[4], const u32 k[4])
{
    for (int i = 0; i < 4; i++)
        x[i] ^= k[i];
}

// A key shorter than 256 bits is followed by a single 1 bit.
int serpent_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    auto *ctx = (struct serpent_ctx *)crypto_tfm_ctx(tfm);
    u8 padded[32] = {};
    u32 w[140];
    memcpy(padded, key, keylen);
    if (keylen < 32)
        padded[keylen] = 1;
    for (int i = 0; i < 8; i++)
        w[i] = get_unaligned_le32(padded + 4 * i);
    for (unsigned int i = 8; i < 140; i++)
        w[i] = rol32(w[i - 8] ^ w[i - 5] ^ w[i - 3] ^ w[i - 1] ^ 0x9e3779b9 ^ (i - 8), 11);
    for (unsigned int i = 0; i < 33; i++) {
        memcpy(ctx->k[i], w + 8 + 4 * i, 16);
        apply_sbox(SBOX, 35 - i, ctx->k[i]);
    }
    memzero_explicit(padded, sizeof(padded));
    memzero_explicit(w, sizeof(w));
    return 0;
}

void load(u32 x[4], const u8 *src)
{
    for (int i = 0; i < 4; i++)
        x[i] = get_unaligned_le32(src + 4 * i);
}

void store(u8 *dst, const u32 x[4])
{
    for (int i = 0; i < 4; i++)
        put_unaligned_le32(x[i], dst + 4 * i);
}

void serpent_encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    auto *ctx = (struct serpent_ctx *)crypto_tfm_ctx(tfm);
    u32 x[4];
    load(x, src);
    for (unsigned int i = 0; i < 32; i++) {
        add_key(x, ctx->k[i]);
        apply_sbox(SBOX, i, x);
        if (i < 31)
            linear(x);
    }
    add_key(x, ctx->k[32]);
    store(dst, x);
}

void serpent_decrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    auto *ctx = (struct serpent_ctx *)crypto_tfm_ctx(tfm);
    u32 x[4];
    load(x, src);
    add_key(x, ctx->k[32]);
    for (int i = 31; i >= 0; i--) {
        if (i < 31)
            linear_inverse(x);
        apply_sbox(SBOX_INV.box, (unsigned int)i, x);
        add_key(x, ctx->k[i]);
    }
    store(dst, x);
}

// Tnepres: Serpent with the key, the text and the result each reversed.
void reverse(u8 *dst, const u8 *src, unsigned int len)
{
    bool keep = serpent_mode == serpent_fault::unreversed;
    for (unsigned int i = 0; i < len; i++)
        dst[i] = src[keep ? i : len - 1 - i];
}

int tnepres_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    u8 rev[32];
    reverse(rev, key, keylen);
    int err = serpent_setkey(tfm, rev, keylen);
    memzero_explicit(rev, sizeof(rev));
    return err;
}

void tnepres_crypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src,
                   void (*op)(struct crypto_tfm *, u8 *, const u8 *))
{
    u8 in[16], out[16];
    reverse(in, src, 16);
    op(tfm, out, in);
    reverse(dst, out, 16);
}

void tnepres_encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    tnepres_crypt(tfm, dst, src, serpent_encrypt);
}

void tnepres_decrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    tnepres_crypt(tfm, dst, src, serpent_decrypt);
}

const struct crypto_alg serpent_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
    .cra_blocksize = 16,
    .cra_ctxsize = sizeof(struct serpent_ctx),
    .cra_priority = 50,
    .cra_name = "serpent",
    .cra_driver_name = "serpent-ktest",
    .cra_u = { .cipher = {
        .cia_min_keysize = 0,
        .cia_max_keysize = 32,
        .cia_setkey = serpent_setkey,
        .cia_encrypt = serpent_encrypt,
        .cia_decrypt = serpent_decrypt,
    } },
};

const struct crypto_alg tnepres_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
    .cra_blocksize = 16,
    .cra_ctxsize = sizeof(struct serpent_ctx),
    .cra_priority = 50,
    .cra_name = "tnepres",
    .cra_driver_name = "tnepres-ktest",
    .cra_u = { .cipher = {
        .cia_min_keysize = 0,
        .cia_max_keysize = 32,
        .cia_setkey = tnepres_setkey,
        .cia_encrypt = tnepres_encrypt,
        .cia_decrypt = tnepres_decrypt,
    } },
};

} // namespace

KTEST(crypto, cipher_self_test_of_serpent_and_tnepres)
{
    static const fault_case<serpent_fault> serpent_cases[] = {
        { serpent_fault::none, nullptr },
        { serpent_fault::sbox, "alg: cipher: Test 1 failed on encryption for serpent-ktest" },
    };
    static struct crypto_alg serpents[ARRAY_SIZE(serpent_cases)];
    judge_faults(__kt, serpent_mode, serpent_cases, serpents, serpent_alg, crypto_register_alg,
                 crypto_unregister_alg);

    // Unreversed, Tnepres is Serpent: the rows must tell the two apart.
    static const fault_case<serpent_fault> tnepres_cases[] = {
        { serpent_fault::none, nullptr },
        { serpent_fault::unreversed, "alg: cipher: Test 1 failed on encryption for tnepres-ktest" },
        { serpent_fault::sbox, "alg: cipher: Test 1 failed on encryption for tnepres-ktest" },
    };
    static struct crypto_alg tnepreses[ARRAY_SIZE(tnepres_cases)];
    judge_faults(__kt, serpent_mode, tnepres_cases, tnepreses, tnepres_alg, crypto_register_alg,
                 crypto_unregister_alg);
}

// The modes over the correct Serpent are built, tested against their rows
// (chunked and unaligned layouts included) and returned only if they pass:
// CBC, which has an IV, through its IV generator's instance.
KTEST(crypto, block_cipher_rows_over_serpent)
{
    static struct crypto_alg alg;
    alg = serpent_alg;
    KASSERT(crypto_register_alg(&alg) == 0);
    static const char *const names[] = { "ecb(serpent)", "cbc(serpent)" };
    for (const char *name : names) {
        ktest_console_capture cap;
        struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher(name, 0, 0);
        KEXPECT(!IS_ERR(tfm), "%s: %ld", name, IS_ERR(tfm) ? PTR_ERR(tfm) : 0L);
        KEXPECT(!cap.contains("alg: "), "%s passed its row", name);
        if (!IS_ERR(tfm))
            crypto_free_ablkcipher(tfm);
    }
    KEXPECT_EQ(crypto_unregister_alg(&alg), 0);
}

namespace {

int wide_iv_calls;

int wide_iv_setkey(struct crypto_tfm *, const u8 *, unsigned int) { return 0; }

int wide_iv_crypt(struct blkcipher_desc *, struct scatterlist *, struct scatterlist *, unsigned int)
{
    wide_iv_calls++;
    return 0;
}

const struct crypto_alg wide_iv_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER,
    .cra_blocksize = 16,
    .cra_ctxsize = 0,
    .cra_priority = 50,
    .cra_name = "cbc(serpent)",
    .cra_driver_name = "cbc-serpent-wideiv-ktest",
    .cra_type = &crypto_blkcipher_type,
    .cra_u = { .blkcipher = {
        .setkey = wide_iv_setkey,
        .encrypt = wide_iv_crypt,
        .decrypt = wide_iv_crypt,
        .min_keysize = 0,
        .max_keysize = 32,
        .ivsize = 64,
    } },
};

} // namespace

// A block cipher whose IV is longer than the test's IV buffer would have the
// vectors' IVs copied past the buffer's end: its IV generator's instance,
// which is what the test meets, is refused before any vector reaches it.
KTEST(crypto, block_cipher_self_test_refuses_an_iv_longer_than_its_buffer)
{
    static struct crypto_alg alg;
    alg = wide_iv_alg;
    wide_iv_calls = 0;
    KASSERT(crypto_register_alg(&alg) == 0);
    bool logged;
    struct crypto_ablkcipher *tfm;
    {
        ktest_console_capture cap;
        tfm = crypto_alloc_ablkcipher("cbc-serpent-wideiv-ktest", 0, 0);
        logged = cap.contains("alg: skcipher: IV of 64 bytes is longer than the test's 32 for ");
    }
    KEXPECT(logged);
    KEXPECT(IS_ERR(tfm), "an untested cipher was handed out");
    if (!IS_ERR(tfm))
        crypto_free_ablkcipher(tfm);
    KEXPECT_EQ(wide_iv_calls, 0);
    KEXPECT_EQ(crypto_unregister_alg(&alg), 0);
}
