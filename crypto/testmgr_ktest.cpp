// The self-test procedures against test-only implementations registered
// under table names: an AEAD ("gcm(aes)"), a CRC32C hash, an X9.31
// generator ("ansi_cprng") and a partial compressor ("zlib") on the
// kernel's zlib. Each is registered correct once and with each of its
// faults, and the self-test must pass the first and refuse the others with
// the message that names the fault.
#include "crypto_ktest.h"
#include <tovra/byteorder.h>
#include <tovra/crc32c.h>
#include <tovra/crypto/aead.h>
#include <tovra/crypto/compress.h>
#include <tovra/crypto/hash.h>
#include <tovra/crypto/rng.h>
#include <tovra/crypto/scatterwalk.h>
#include <tovra/ktest.h>
#include <tovra/scatterlist.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#define Z_SOLO
#define Z_PREFIX
#include <zlib.h>

using namespace crypto_ktest;

namespace {

// ---- "gcm(aes)" over the kernel's single-block "aes" ----

enum class gcm_fault { none, tag, overrun, ignore_dst, decrypt_counter };
gcm_fault gcm_mode;
int gcm_calls;

struct gcm_ctx {
    struct crypto_cipher *aes;
    u8 h[16];
};

// Multiplies x by y in GF(2^128), leaving the product in x. GCM counts bits from the top of byte
// 0, so v, which starts as y, steps by a right shift, and z gathers the v of each bit set in x.
void gf_mul(u8 x[16], const u8 y[16])
{
    u8 z[16] = {}, v[16];
    memcpy(v, y, 16);
    for (int i = 0; i < 128; i++) {
        if ((x[i / 8] >> (7 - i % 8)) & 1)
            for (int k = 0; k < 16; k++)
                z[k] ^= v[k];
        // The bit about to fall off is the term of degree 128, which reduces to 0xe1 in the top
        // byte in this bit order.
        bool lsb = v[15] & 1;
        // Runs from byte 15 down so that v[k - 1] still has its old low bit when it is carried
        // into v[k].
        for (int k = 15; k > 0; k--)
            v[k] = (u8)((v[k] >> 1) | (v[k - 1] << 7));
        v[0] >>= 1;
        if (lsb)
            v[0] ^= 0xe1;
    }
    memcpy(x, z, 16);
}

// Folds len bytes into the running hash s. A short last block counts as padded with zeros, so 20
// bytes take two multiplications, and data may be split over calls only at multiples of 16.
void ghash_blocks(u8 s[16], const u8 h[16], const u8 *p, unsigned int len)
{
    for (unsigned int i = 0; i < len; i += 16) {
        for (unsigned int k = 0; k < 16 && i + k < len; k++)
            s[k] ^= p[i + k];
        gf_mul(s, h);
    }
}

// XORs the key stream over p in place, so one routine encrypts and decrypts. The counter is the
// last four bytes, big-endian and wrapping; data starts at j0 + 1 because j0 itself masks the tag.
void gcm_ctr(struct gcm_ctx *ctx, const u8 j0[16], u32 first, u8 *p, unsigned int len)
{
    u8 cb[16], ks[16];
    memcpy(cb, j0, 16);
    u32 c = be32_to_cpu(*(__be32 *)(j0 + 12)) + first;
    for (unsigned int i = 0; i < len; i += 16, c++) {
        *(__be32 *)(cb + 12) = cpu_to_be32(c);
        crypto_cipher_encrypt_one(ctx->aes, ks, cb);
        for (unsigned int k = 0; k < 16 && i + k < len; k++)
            p[i + k] ^= ks[k];
    }
}

// Hashes associated data, ciphertext and both lengths in bits (20 bytes count as 160), then masks
// the result with the encrypted j0. c must be ciphertext in both directions, and all 16 tag bytes
// are written whatever the authsize.
void gcm_tag(struct gcm_ctx *ctx, const u8 j0[16], const u8 *a, unsigned int alen, const u8 *c,
             unsigned int clen, u8 tag[16])
{
    u8 s[16] = {}, lens[16];
    ghash_blocks(s, ctx->h, a, alen);
    ghash_blocks(s, ctx->h, c, clen);
    *(__be64 *)lens = cpu_to_be64((u64)alen * 8);
    *(__be64 *)(lens + 8) = cpu_to_be64((u64)clen * 8);
    ghash_blocks(s, ctx->h, lens, 16);
    crypto_cipher_encrypt_one(ctx->aes, tag, j0);
    for (int k = 0; k < 16; k++)
        tag[k] ^= s[k];
}

int gcm_init(struct crypto_tfm *tfm)
{
    auto *ctx = (struct gcm_ctx *)crypto_tfm_ctx(tfm);
    ctx->aes = crypto_alloc_cipher("aes", 0, 0);
    return IS_ERR(ctx->aes) ? PTR_ERR(ctx->aes) : 0;
}

void gcm_exit(struct crypto_tfm *tfm)
{
    crypto_free_cipher(((struct gcm_ctx *)crypto_tfm_ctx(tfm))->aes);
}

int gcm_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
    auto *ctx = (struct gcm_ctx *)crypto_aead_ctx(tfm);
    int err = crypto_cipher_setkey(ctx->aes, key, keylen);
    if (err)
        return err;
    // The hash key is the encrypted zero block, so it is derived again after each key change.
    u8 zero[16] = {};
    crypto_cipher_encrypt_one(ctx->aes, ctx->h, zero);
    return 0;
}

int gcm_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
    // The upper bound matches the 16-byte tag and got arrays in gcm_crypt; the lower keeps tag[as
    // - 1] inside them.
    return authsize >= 4 && authsize <= 16 ? 0 : -EINVAL;
}

// The byte right behind the end of a list, where the caller left a 0.
void scribble_past(struct scatterlist *sg)
{
    while (!sg_is_last(sg))
        sg = sg_next(sg);
    u8 *end = (u8 *)sg_virt(sg) + sg->length;
    // An offset of 0 means the list ends on a page border and the next byte belongs to another
    // page, so nothing is written.
    if (offset_in_page(end))
        *end = 0xa5;
}

// Works on a linear copy of associated data and text, so source and destination may be the same
// list. The tag follows the ciphertext: encryption appends it, and decryption finds it counted in
// cryptlen.
int gcm_crypt(struct aead_request *req, bool enc)
{
    struct crypto_aead *tfm = crypto_aead_reqtfm(req);
    auto *ctx = (struct gcm_ctx *)crypto_aead_ctx(tfm);
    unsigned int as = crypto_aead_authsize(tfm);
    // Without this check the subtraction below would wrap; with it, 80 bytes and a 16-byte tag
    // leave a clen of 64.
    if (!enc && req->cryptlen < as)
        return -EINVAL;
    unsigned int clen = enc ? req->cryptlen : req->cryptlen - as;
    gcm_calls++;
    u8 *buf = (u8 *)kmalloc(req->assoclen + clen + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    u8 j0[16], tag[16], *c = buf + req->assoclen;
    // With a 12-byte IV, j0 is the IV followed by the 32-bit counter value 1.
    memcpy(j0, req->iv, 12);
    *(__be32 *)(j0 + 12) = cpu_to_be32(1);
    // ignore_dst does no harm when source and destination are the same list, so it takes separate
    // lists to show it.
    struct scatterlist *dst = gcm_mode == gcm_fault::ignore_dst ? req->src : req->dst;
    scatterwalk_map_and_copy(buf, req->assoc, 0, req->assoclen, 0);
    scatterwalk_map_and_copy(c, req->src, 0, clen, 0);
    int err = 0;
    if (enc) {
        gcm_ctr(ctx, j0, 1, c, clen);
        gcm_tag(ctx, j0, buf, req->assoclen, c, clen, tag);
        if (gcm_mode == gcm_fault::tag)
            tag[as - 1] ^= 1;
        scatterwalk_map_and_copy(c, dst, 0, clen, 1);
        scatterwalk_map_and_copy(tag, dst, clen, as, 1);
        if (gcm_mode == gcm_fault::overrun)
            scribble_past(dst);
    } else {
        u8 got[16];
        scatterwalk_map_and_copy(got, req->src, clen, as, 0);
        gcm_tag(ctx, j0, buf, req->assoclen, c, clen, tag);
        // The comparison takes the same time wherever the bytes differ, and on a mismatch no
        // plaintext is produced or written to the destination.
        if (crypto_memneq(got, tag, as)) {
            err = -EBADMSG;
        } else {
            // The tag covers the ciphertext, so a wrong start counter passes the check above and
            // spoils just the plaintext.
            gcm_ctr(ctx, j0, gcm_mode == gcm_fault::decrypt_counter ? 2 : 1, c, clen);
            scatterwalk_map_and_copy(c, dst, 0, clen, 1);
        }
    }
    kzfree(buf);
    return err;
}
int gcm_encrypt(struct aead_request *req) { return gcm_crypt(req, true); }
int gcm_decrypt(struct aead_request *req) { return gcm_crypt(req, false); }

const struct crypto_alg gcm_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_AEAD,
    .cra_blocksize = 1,
    .cra_ctxsize = sizeof(struct gcm_ctx),
    .cra_priority = 50,
    .cra_name = "gcm(aes)",
    .cra_driver_name = "gcm-aes-ktest",
    .cra_type = &crypto_aead_type,
    .cra_u = { .aead = {
        .setkey = gcm_setkey,
        .setauthsize = gcm_setauthsize,
        .encrypt = gcm_encrypt,
        .decrypt = gcm_decrypt,
        .ivsize = 12,
        .maxauthsize = 16,
    } },
    .cra_init = gcm_init,
    .cra_exit = gcm_exit,
};

} // namespace

// ignore_dst fails with separate lists even without text, since the tag is missing from the
// destination. decrypt_counter needs text to spoil: with a clen of 0, gcm_ctr makes no pass and
// decryption succeeds.
KTEST(crypto, aead_self_test_checks_every_layout)
{
    static const fault_case<gcm_fault> cases[] = {
        { gcm_fault::none, nullptr },
        { gcm_fault::tag, "alg: aead: Test 1 failed on encryption for gcm-aes-ktest" },
        { gcm_fault::ignore_dst, "alg: aead-ddst: Test 1 failed on encryption for gcm-aes-ktest" },
        { gcm_fault::decrypt_counter, "alg: aead: Test 2 failed on decryption for gcm-aes-ktest" },
        { gcm_fault::overrun, "alg: aead: Result buffer corruption in chunk test 1 on encryption "
                              "at page 2 for gcm-aes-ktest: " },
    };
    static struct crypto_alg algs[ARRAY_SIZE(cases)];
    judge_faults(__kt, gcm_mode, cases, algs, gcm_alg, crypto_register_alg, crypto_unregister_alg);
}

// An implementation whose IV is longer than the test's IV buffer would have
// the buffer read (or written back) past its end: it is refused before any
// vector reaches it.
KTEST(crypto, aead_self_test_refuses_an_iv_longer_than_its_buffer)
{
    static struct crypto_alg alg;
    alg = gcm_alg;
    alg.cra_u.aead.ivsize = 64;
    strlcpy(alg.cra_driver_name, "gcm-aes-wideiv-ktest", sizeof(alg.cra_driver_name));
    gcm_calls = 0;
    bool logged;
    {
        ktest_console_capture cap;
        // Registration itself succeeds; the refusal shows in the message, the absent
        // CRYPTO_ALG_TESTED flag and the call count of 0.
        KASSERT(crypto_register_alg(&alg) == 0);
        logged = cap.contains("alg: aead: IV of 64 bytes is longer than the test's 32 for "
                              "gcm-aes-wideiv-ktest");
    }
    KEXPECT(logged);
    KEXPECT(!(alg.cra_flags & CRYPTO_ALG_TESTED));
    KEXPECT_EQ(gcm_calls, 0);
    KEXPECT_EQ(crypto_unregister_alg(&alg), 0);
}

namespace {

// ---- "crc32c" ----

enum class crc_fault { none, no_complement, misplaced };
crc_fault crc_mode;

// Init, update and final all find the running value through here, so a misplaced one still gives
// right digests. What gives it away is a first word preset from outside, which is then ignored.
u32 *crc_word(struct shash_desc *desc)
{
    return (u32 *)shash_desc_ctx(desc) + (crc_mode == crc_fault::misplaced);
}

int crc_init(struct shash_desc *desc)
{
    *crc_word(desc) = ~0U;
    return 0;
}

int crc_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    *crc_word(desc) = __crc32c_le(*crc_word(desc), data, len);
    return 0;
}

int crc_final(struct shash_desc *desc, u8 *out)
{
    // The digest is the little-endian complement of the running value: with no data, ~0 becomes 0.
    u32 crc = *crc_word(desc);
    *(__le32 *)out = cpu_to_le32(crc_mode == crc_fault::no_complement ? crc : ~crc);
    return 0;
}

const struct shash_alg crc_alg = {
    .init = crc_init,
    .update = crc_update,
    .final = crc_final,
    .descsize = 8,
    .digestsize = 4,
    .base = {
        .cra_blocksize = 1,
        .cra_priority = 50,
        .cra_name = "crc32c",
        .cra_driver_name = "crc32c-ktest",
    },
};

} // namespace

KTEST(crypto, crc32c_self_test_presets_the_running_value)
{
    static const fault_case<crc_fault> cases[] = {
        { crc_fault::none, nullptr },
        { crc_fault::no_complement, "alg: hash: Test 1 failed for crc32c-ktest" },
        { crc_fault::misplaced, "alg: crc32c: Test failed for crc32c-ktest" },
    };
    static struct shash_alg algs[ARRAY_SIZE(cases)];
    judge_faults(__kt, crc_mode, cases, algs, crc_alg, crypto_register_shash,
                 crypto_unregister_shash);
}

namespace {

// ---- "ansi_cprng": the X9.31 generator over AES ----

enum class rng_fault { none, short_draw, ignores_v };
rng_fault rng_mode;

// The state between draws: v is replaced after each block and dt counts blocks. The key lives in
// the cipher handle, which x931_init allocates and x931_exit frees.
struct x931_ctx {
    struct crypto_cipher *aes;
    u8 v[16], dt[16];
};

int x931_init(struct crypto_tfm *tfm)
{
    auto *ctx = (struct x931_ctx *)crypto_tfm_ctx(tfm);
    ctx->aes = crypto_alloc_cipher("aes", 0, 0);
    return IS_ERR(ctx->aes) ? PTR_ERR(ctx->aes) : 0;
}

void x931_exit(struct crypto_tfm *tfm)
{
    crypto_free_cipher(((struct x931_ctx *)crypto_tfm_ctx(tfm))->aes);
}

// The seed is V, key and DT, 16 bytes each, hence the minimum of 48; further bytes are ignored.
// Nothing else sets the key, so this must succeed before a draw.
int x931_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
    auto *ctx = (struct x931_ctx *)crypto_tfm_ctx(crypto_rng_tfm(tfm));
    if (!seed || slen < 48)
        return -EINVAL;
    memcpy(ctx->v, seed, 16);
    if (rng_mode == rng_fault::ignores_v)
        memset(ctx->v, 0, 16);
    memcpy(ctx->dt, seed + 32, 16);
    return crypto_cipher_setkey(ctx->aes, seed + 16, 16);
}

// Makes one 16-byte block in each pass and returns the bytes written. A request of 20 takes two
// passes; the second copies 4 bytes and drops the rest.
int x931_random(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
    auto *ctx = (struct x931_ctx *)crypto_tfm_ctx(crypto_rng_tfm(tfm));
    if (rng_mode == rng_fault::short_draw)
        dlen /= 2;
    for (unsigned int done = 0; done < dlen; done += 16) {
        u8 i[16], r[16], t[16];
        // i is the encrypted dt, r the encrypted i ^ v, and the next v the encrypted r ^ i. v is
        // replaced last because r depends on the old one.
        crypto_cipher_encrypt_one(ctx->aes, i, ctx->dt);
        for (int k = 0; k < 16; k++)
            t[k] = i[k] ^ ctx->v[k];
        crypto_cipher_encrypt_one(ctx->aes, r, t);
        for (int k = 0; k < 16; k++)
            t[k] = r[k] ^ i[k];
        crypto_cipher_encrypt_one(ctx->aes, ctx->v, t);
        // Adds one to dt as a big-endian number, carrying on only while a byte wraps to 0: an
        // ending of 00 ff becomes 01 00.
        for (int k = 15; k >= 0 && !++ctx->dt[k]; k--)
            ;
        memcpy(rdata + done, r, min(16U, dlen - done));
    }
    return dlen;
}

const struct crypto_alg x931_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_RNG,
    .cra_ctxsize = sizeof(struct x931_ctx),
    .cra_priority = 50,
    .cra_name = "ansi_cprng",
    .cra_driver_name = "ansi_cprng-ktest",
    .cra_type = &crypto_rng_type,
    .cra_u = { .rng = { .rng_make_random = x931_random, .rng_reset = x931_reset, .seedsize = 48 } },
    .cra_init = x931_init,
    .cra_exit = x931_exit,
};

} // namespace

KTEST(crypto, cprng_self_test_seeds_and_draws)
{
    static const fault_case<rng_fault> cases[] = {
        { rng_fault::none, nullptr },
        { rng_fault::short_draw, "alg: cprng: Failed to obtain the correct amount of random data "
                                 "for ansi_cprng-ktest (requested 16, got 8)" },
        { rng_fault::ignores_v, "alg: cprng: Test 0 failed for ansi_cprng-ktest" },
    };
    static struct crypto_alg algs[ARRAY_SIZE(cases)];
    judge_faults(__kt, rng_mode, cases, algs, x931_alg, crypto_register_alg, crypto_unregister_alg);
}

namespace {

// ---- "zlib" partial compression on the kernel's zlib ----

enum class zlib_fault { none, uncounted_update, bad_byte };
zlib_fault zlib_mode;

// The flags tell which stream holds zlib memory. The first init calls zlib_end before setting
// either, so a new context must have both false.
struct zlib_ctx {
    z_stream comp, decomp;
    bool comp_live, decomp_live;
};

voidpf zalloc(voidpf, uInt items, uInt size)
{
    // Refuses a product beyond 32 bits: at size 2, more than 0x7fffffff items fail. Testing size
    // first avoids a division by zero.
    if (size && items > ~0U / size)
        return Z_NULL;
    return vmalloc((unsigned long)items * size);
}

void zfree(voidpf, voidpf p) { vfree(p); }

zlib_ctx *zctx(struct crypto_pcomp *tfm) { return (zlib_ctx *)crypto_tfm_ctx(crypto_pcomp_tfm(tfm)); }

// Frees whichever stream is live and clears both flags, so a second call does nothing. Both init
// functions and zlib_exit rely on that.
void zlib_end(zlib_ctx *ctx)
{
    if (ctx->comp_live)
        deflateEnd(&ctx->comp);
    if (ctx->decomp_live)
        inflateEnd(&ctx->decomp);
    ctx->comp_live = ctx->decomp_live = false;
}

void zlib_exit(struct crypto_tfm *tfm) { zlib_end((zlib_ctx *)crypto_tfm_ctx(tfm)); }

int zlib_setup(struct crypto_pcomp *tfm, const void *params, unsigned int len)
{
    return len ? -EINVAL : 0;
}

// Drops a stream left from earlier work in either direction. comp_live is set only once
// deflateInit2 succeeds, so zlib_end skips a stream that failed to start.
int zlib_comp_init(struct crypto_pcomp *tfm)
{
    zlib_ctx *ctx = zctx(tfm);
    zlib_end(ctx);
    ctx->comp = {};
    // Must be set before deflateInit2: with Z_SOLO zlib has no allocator of its own to fall back
    // on.
    ctx->comp.zalloc = zalloc;
    ctx->comp.zfree = zfree;
    if (deflateInit2(&ctx->comp, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return -EINVAL;
    ctx->comp_live = true;
    return 0;
}

int zlib_decomp_init(struct crypto_pcomp *tfm)
{
    zlib_ctx *ctx = zctx(tfm);
    zlib_end(ctx);
    ctx->decomp = {};
    ctx->decomp.zalloc = zalloc;
    ctx->decomp.zfree = zfree;
    if (inflateInit2(&ctx->decomp, 15) != Z_OK)
        return -EINVAL;
    ctx->decomp_live = true;
    return 0;
}

// One zlib call over the request; the bytes it produced, or -EAGAIN when
// it could make no progress.
int zlib_step(z_stream *s, struct comp_request *req, bool compress, int flush, bool counted)
{
    s->next_in = (Bytef *)req->next_in;
    s->avail_in = req->avail_in;
    s->next_out = (Bytef *)req->next_out;
    s->avail_out = req->avail_out;
    int ret = compress ? deflate(s, flush) : inflate(s, flush);
    // Taken before req->avail_out is overwritten below: 100 bytes free before and 60 after make
    // 40.
    unsigned int produced = req->avail_out - s->avail_out;
    // Has to come before req->next_out moves on, since it alters the first byte produced by this
    // call.
    if (!compress && zlib_mode == zlib_fault::bad_byte && produced)
        ((u8 *)req->next_out)[0] ^= 0x20;
    // Written back before the result is checked, so the caller sees what was consumed even when an
    // error is returned.
    req->next_in = s->next_in;
    req->avail_in = s->avail_in;
    req->next_out = s->next_out;
    req->avail_out = s->avail_out;
    if (ret == Z_BUF_ERROR)
        return -EAGAIN;
    if (ret != Z_OK && ret != Z_STREAM_END)
        return -EINVAL;
    // With Z_FINISH, a plain Z_OK means the output filled up before the stream ended; the caller
    // has to come back with more room.
    if (flush == Z_FINISH && ret != Z_STREAM_END)
        return -EAGAIN;
    // An uncounted call returns 0 though its bytes are in the buffer, so a caller adding up the
    // results falls short.
    return counted ? (int)produced : 0;
}

int zlib_comp_update(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return zlib_step(&zctx(tfm)->comp, req, true, Z_NO_FLUSH,
                     zlib_mode != zlib_fault::uncounted_update);
}
int zlib_comp_final(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return zlib_step(&zctx(tfm)->comp, req, true, Z_FINISH, true);
}
int zlib_decomp_update(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return zlib_step(&zctx(tfm)->decomp, req, false, Z_SYNC_FLUSH, true);
}
// If the update already reached the end of the stream, inflate reports Z_STREAM_END again and the
// result is 0.
int zlib_decomp_final(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return zlib_step(&zctx(tfm)->decomp, req, false, Z_FINISH, true);
}

const struct pcomp_alg zlib_alg = {
    .compress_setup = zlib_setup,
    .compress_init = zlib_comp_init,
    .compress_update = zlib_comp_update,
    .compress_final = zlib_comp_final,
    .decompress_setup = zlib_setup,
    .decompress_init = zlib_decomp_init,
    .decompress_update = zlib_decomp_update,
    .decompress_final = zlib_decomp_final,
    .base = {
        .cra_ctxsize = sizeof(struct zlib_ctx),
        .cra_priority = 50,
        .cra_name = "zlib",
        .cra_driver_name = "zlib-ktest",
        .cra_exit = zlib_exit,
    },
};

} // namespace

KTEST(crypto, pcomp_self_test_feeds_halves_and_counts)
{
    static const fault_case<zlib_fault> cases[] = {
        { zlib_fault::none, nullptr },
        { zlib_fault::uncounted_update,
          "alg: comp: Compression test 1 failed for zlib-ktest: returned len = " },
        { zlib_fault::bad_byte, "alg: pcomp: Decompression test 1 failed for zlib-ktest" },
    };
    static struct pcomp_alg algs[ARRAY_SIZE(cases)];
    judge_faults(__kt, zlib_mode, cases, algs, zlib_alg, crypto_register_pcomp,
                 crypto_unregister_pcomp);
}
