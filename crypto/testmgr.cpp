// Algorithm self-tests: a sorted table of known-answer tests by algorithm
// name, and the procedures that check an implementation against them in
// several buffer layouts. The crypto manager runs alg_test for every new
// algorithm; in FIPS mode only the allowed ones may pass, and a failure
// stops the system.
#include "internal.h"
#include <tovra/bug.h>
#include <tovra/crypto/ahash.h>
#include <tovra/crypto/skcipher.h>
#include <tovra/completion.h>
#include <tovra/scatterlist.h>
#include <tovra/export.h>
#include <tovra/hexdump.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include "testmgr.h"

// Test buffers: a set of pages, and where the chunks of a chunked vector
// lie in it (page IDX[k] / PAGE_SIZE, offset IDX[k] % PAGE_SIZE).
#define XBUFSIZE 8
static const unsigned int IDX[8] = { 32, 32400, 1, 8193, 22222, 17101, 27333, 3000 };

enum { DECRYPT = 0, ENCRYPT = 1 };

struct cipher_test_suite {
    struct {
        const struct cipher_testvec *vecs;
        unsigned int count;
    } enc, dec;
};

struct comp_test_suite {
    struct {
        const struct comp_testvec *vecs;
        unsigned int count;
    } comp, decomp;
};

struct hash_test_suite {
    const struct hash_testvec *vecs;
    unsigned int count;
};

struct alg_test_desc {
    const char *alg;
    int (*test)(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
    int fips_allowed;
    union {
        struct cipher_test_suite cipher;
        struct comp_test_suite comp;
        struct hash_test_suite hash;
    } suite;
};

namespace {

int testmgr_alloc_buf(char *buf[XBUFSIZE])
{
    for (int i = 0; i < XBUFSIZE; i++) {
        buf[i] = (char *)__get_free_page(GFP_KERNEL);
        if (!buf[i]) {
            while (i-- > 0)
                free_page((unsigned long)buf[i]);
            return -ENOMEM;
        }
    }
    return 0;
}

void testmgr_free_buf(char *buf[XBUFSIZE])
{
    for (int i = 0; i < XBUFSIZE; i++)
        free_page((unsigned long)buf[i]);
}

// A test's page set, freed with the object.
struct test_pages {
    char *buf[XBUFSIZE];
    int err;
    test_pages() { err = testmgr_alloc_buf(buf); }
    ~test_pages()
    {
        if (!err)
            testmgr_free_buf(buf);
    }
    test_pages(const test_pages &) = delete;
    test_pages &operator=(const test_pages &) = delete;
};

void hexdump(const void *buf, unsigned int len)
{
    print_hex_dump("", "", DUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

} // namespace

extern "C" {

// The outcome of a request that may finish later.
struct tcrypt_result {
    struct completion completion;
    int err;
};

static void tcrypt_complete(struct crypto_async_request *req, int err)
{
    auto *res = (struct tcrypt_result *)req->data;
    if (err == -EINPROGRESS)
        return;
    res->err = err;
    complete(&res->completion);
}

static int tcrypt_wait(struct tcrypt_result *res, int ret)
{
    if (ret != -EINPROGRESS && ret != -EBUSY)
        return ret;
    wait_for_completion(&res->completion);
    reinit_completion(&res->completion);
    return res->err;
}

// Through the asynchronous interface, which serves synchronous hashes too:
// one entry over the plaintext, or the chunks as the entries of one list.
static int __test_hash(struct crypto_ahash *tfm, const struct hash_testvec *tmpl,
                       unsigned int tcount, bool use_digest, unsigned int align_offset)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm));
    unsigned int digestsize = crypto_ahash_digestsize(tfm);
    char result[64];
    test_pages xbuf;
    if (xbuf.err)
        return xbuf.err;
    struct tcrypt_result tresult;
    init_completion(&tresult.completion);
    struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    if (!req) {
        pr_err("alg: hash: Failed to allocate request for %s\n", algo);
        return -ENOMEM;
    }
    ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &tresult);

    struct scatterlist sg[8];
    int ret = 0;
    unsigned int j = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const struct hash_testvec *v = &tmpl[i];
        if (v->np)
            continue;
        j++;
        ret = -EINVAL;
        if (WARN_ON(align_offset + v->psize > PAGE_SIZE))
            goto out;
        memset(result, 0, sizeof(result));
        char *hash_buff = xbuf.buf[0] + align_offset;
        memcpy(hash_buff, v->plaintext, v->psize);
        sg_init_one(&sg[0], hash_buff, v->psize);
        if (v->ksize) {
            crypto_ahash_clear_flags(tfm, ~0U);
            ret = crypto_ahash_setkey(tfm, (const u8 *)v->key, v->ksize);
            if (ret) {
                pr_err("alg: hash: setkey failed on test %d for %s: ret=%d\n", j, algo, -ret);
                goto out;
            }
        }
        ahash_request_set_crypt(req, sg, (u8 *)result, v->psize);
        if (use_digest) {
            ret = tcrypt_wait(&tresult, crypto_ahash_digest(req));
            if (ret) {
                pr_err("alg: hash: digest failed on test %d for %s: ret=%d\n", j, algo, -ret);
                goto out;
            }
        } else {
            ret = tcrypt_wait(&tresult, crypto_ahash_init(req));
            if (ret) {
                pr_err("alt: hash: init failed on test %d for %s: ret=%d\n", j, algo, -ret);
                goto out;
            }
            ret = tcrypt_wait(&tresult, crypto_ahash_update(req));
            if (ret) {
                pr_err("alt: hash: update failed on test %d for %s: ret=%d\n", j, algo, -ret);
                goto out;
            }
            ret = tcrypt_wait(&tresult, crypto_ahash_final(req));
            if (ret) {
                pr_err("alt: hash: final failed on test %d for %s: ret=%d\n", j, algo, -ret);
                goto out;
            }
        }
        if (memcmp(result, v->digest, digestsize)) {
            pr_err("alg: hash: Test %d failed for %s\n", j, algo);
            hexdump(result, digestsize);
            ret = -EINVAL;
            goto out;
        }
        ret = 0;
    }
    if (align_offset)
        goto out;

    j = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const struct hash_testvec *v = &tmpl[i];
        if (!v->np)
            continue;
        j++;
        memset(result, 0, sizeof(result));
        unsigned int temp = 0;
        sg_init_table(sg, v->np);
        ret = -EINVAL;
        for (unsigned int k = 0; k < v->np; k++) {
            if (WARN_ON(offset_in_page(IDX[k]) + v->tap[k] > PAGE_SIZE))
                goto out;
            char *dst = xbuf.buf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
            sg_set_buf(&sg[k], memcpy(dst, v->plaintext + temp, v->tap[k]), v->tap[k]);
            temp += v->tap[k];
        }
        if (v->ksize) {
            crypto_ahash_clear_flags(tfm, ~0U);
            ret = crypto_ahash_setkey(tfm, (const u8 *)v->key, v->ksize);
            if (ret) {
                pr_err("alg: hash: setkey failed on chunking test %d for %s: ret=%d\n", j, algo,
                       -ret);
                goto out;
            }
        }
        ahash_request_set_crypt(req, sg, (u8 *)result, v->psize);
        ret = tcrypt_wait(&tresult, crypto_ahash_digest(req));
        if (ret) {
            pr_err("alg: hash: digest failed on chunking test %d for %s: ret=%d\n", j, algo, -ret);
            goto out;
        }
        if (memcmp(result, v->digest, digestsize)) {
            pr_err("alg: hash: Chunking test %d failed for %s\n", j, algo);
            hexdump(result, digestsize);
            ret = -EINVAL;
            goto out;
        }
    }
    ret = 0;
out:
    ahash_request_free(req);
    return ret;
}

static int test_hash(struct crypto_ahash *tfm, const struct hash_testvec *tmpl,
                     unsigned int tcount, bool use_digest)
{
    int ret = __test_hash(tfm, tmpl, tcount, use_digest, 0);
    if (ret)
        return ret;
    ret = __test_hash(tfm, tmpl, tcount, use_digest, 1);
    if (ret)
        return ret;
    unsigned int alignmask = crypto_ahash_alignmask(tfm);
    if (alignmask)
        ret = __test_hash(tfm, tmpl, tcount, use_digest, alignmask + 1);
    return ret;
}

static int test_cipher(struct crypto_cipher *tfm, int enc, const struct cipher_testvec *tmpl,
                       unsigned int tcount)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    test_pages xbuf;
    if (xbuf.err)
        return xbuf.err;

    unsigned int j = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const struct cipher_testvec *v = &tmpl[i];
        if (v->np)
            continue;
        j++;
        if (WARN_ON(v->ilen > PAGE_SIZE))
            return -EINVAL;
        char *data = xbuf.buf[0];
        memcpy(data, v->input, v->ilen);
        crypto_cipher_clear_flags(tfm, ~0U);
        if (v->wk)
            crypto_cipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        int ret = crypto_cipher_setkey(tfm, (const u8 *)v->key, v->klen);
        if ((ret == 0) == (v->fail != 0)) {
            pr_err("alg: cipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
                   crypto_cipher_get_flags(tfm));
            return ret ? ret : -EINVAL;
        }
        if (ret)
            continue;
        for (unsigned int k = 0; k < v->ilen; k += crypto_cipher_blocksize(tfm)) {
            if (enc == ENCRYPT)
                crypto_cipher_encrypt_one(tfm, (u8 *)data + k, (const u8 *)data + k);
            else
                crypto_cipher_decrypt_one(tfm, (u8 *)data + k, (const u8 *)data + k);
        }
        if (memcmp(data, v->result, v->rlen)) {
            pr_err("alg: cipher: Test %d failed on %s for %s\n", j, e, algo);
            hexdump(data, v->rlen);
            return -EINVAL;
        }
    }
    return 0;
}

static int test_comp(struct crypto_comp *tfm, const struct comp_testvec *ctemplate,
                     const struct comp_testvec *dtemplate, int ctcount, int dtcount)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_comp_tfm(tfm));
    auto *out = (char *)kmalloc(512, GFP_KERNEL);
    if (!out)
        return -ENOMEM;
    int ret = 0;
    const struct {
        const struct comp_testvec *vecs;
        int count;
        bool compress;
    } dirs[] = { { ctemplate, ctcount, true }, { dtemplate, dtcount, false } };
    for (const auto &d : dirs) {
        const char *what = d.compress ? "compression" : "decompression";
        const char *What = d.compress ? "Compression" : "Decompression";
        for (int i = 0; i < d.count; i++) {
            const struct comp_testvec *v = &d.vecs[i];
            unsigned int dlen = 512;
            memset(out, 0, 512);
            ret = d.compress ? crypto_comp_compress(tfm, (const u8 *)v->input, v->inlen, (u8 *)out, &dlen)
                             : crypto_comp_decompress(tfm, (const u8 *)v->input, v->inlen, (u8 *)out,
                                                      &dlen);
            if (ret) {
                pr_err("alg: comp: %s failed on test %d for %s: ret=%d\n", what, i + 1, algo, -ret);
                goto out;
            }
            if ((int)dlen != v->outlen) {
                pr_err("alg: comp: %s test %d failed for %s: output len = %d\n", What, i + 1, algo,
                       dlen);
                ret = -EINVAL;
                goto out;
            }
            if (memcmp(out, v->output, dlen)) {
                pr_err("alg: comp: %s test %d failed for %s\n", What, i + 1, algo);
                hexdump(out, dlen);
                ret = -EINVAL;
                goto out;
            }
        }
    }
out:
    kfree(out);
    return ret;
}

static int alg_test_null(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    return 0;
}

static int alg_test_hash(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    struct crypto_ahash *tfm = crypto_alloc_ahash(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: hash: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count, true);
    if (!err)
        err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count, false);
    crypto_free_ahash(tfm);
    return err;
}

static int __test_skcipher(struct crypto_ablkcipher *tfm, int enc,
                           const struct cipher_testvec *tmpl, unsigned int tcount,
                           bool diff_dst, unsigned int align_offset)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_ablkcipher_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    const char *d = diff_dst ? "-ddst" : "";
    test_pages xbuf, xoutbuf;
    if (xbuf.err || xoutbuf.err)
        return -ENOMEM;
    struct tcrypt_result result;
    init_completion(&result.completion);
    struct ablkcipher_request *req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
    if (!req) {
        pr_err("alg: skcipher%s: Failed to allocate request for %s\n", d, algo);
        return -ENOMEM;
    }
    ablkcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &result);

    struct scatterlist sg[8], sgout[8];
    char iv[32];
    int ret = 0;
    unsigned int j = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const struct cipher_testvec *v = &tmpl[i];
        if (v->np && !v->also_non_np)
            continue;
        j++;
        memset(iv, 0, sizeof(iv));
        if (v->iv)
            memcpy(iv, v->iv, crypto_ablkcipher_ivsize(tfm));
        ret = -EINVAL;
        if (WARN_ON(align_offset + v->ilen > PAGE_SIZE))
            goto out;
        char *data = xbuf.buf[0] + align_offset;
        memcpy(data, v->input, v->ilen);
        crypto_ablkcipher_clear_flags(tfm, ~0U);
        if (v->wk)
            crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        ret = crypto_ablkcipher_setkey(tfm, (const u8 *)v->key, v->klen);
        if ((ret == 0) == (v->fail != 0)) {
            pr_err("alg: skcipher%s: setkey failed on test %d for %s: flags=%x\n", d, j, algo,
                   crypto_ablkcipher_get_flags(tfm));
            ret = ret ?: -EINVAL;
            goto out;
        }
        if (ret) {
            ret = 0;
            continue;
        }
        char *q = data;
        sg_init_one(&sg[0], data, v->ilen);
        if (diff_dst) {
            q = xoutbuf.buf[0] + align_offset;
            sg_init_one(&sgout[0], q, v->ilen);
        }
        ablkcipher_request_set_crypt(req, sg, diff_dst ? sgout : sg, v->ilen, iv);
        ret = tcrypt_wait(&result, enc == ENCRYPT ? crypto_ablkcipher_encrypt(req)
                                                  : crypto_ablkcipher_decrypt(req));
        if (ret) {
            pr_err("alg: skcipher%s: %s failed on test %d for %s: ret=%d\n", d, e, j, algo, -ret);
            goto out;
        }
        if (memcmp(q, v->result, v->rlen)) {
            pr_err("alg: skcipher%s: Test %d failed on %s for %s\n", d, j, e, algo);
            hexdump(q, v->rlen);
            ret = -EINVAL;
            goto out;
        }
    }
    if (align_offset)
        goto out;

    // Chunks at the IDX positions, each followed by a 0 byte that the
    // operation must leave alone.
    j = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const struct cipher_testvec *v = &tmpl[i];
        if (!v->np)
            continue;
        j++;
        memset(iv, 0, sizeof(iv));
        if (v->iv)
            memcpy(iv, v->iv, crypto_ablkcipher_ivsize(tfm));
        crypto_ablkcipher_clear_flags(tfm, ~0U);
        if (v->wk)
            crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        ret = crypto_ablkcipher_setkey(tfm, (const u8 *)v->key, v->klen);
        if ((ret == 0) == (v->fail != 0)) {
            pr_err("alg: skcipher%s: setkey failed on chunk test %d for %s: flags=%x\n", d, j,
                   algo, crypto_ablkcipher_get_flags(tfm));
            ret = ret ?: -EINVAL;
            goto out;
        }
        if (ret) {
            ret = 0;
            continue;
        }
        sg_init_table(sg, v->np);
        if (diff_dst)
            sg_init_table(sgout, v->np);
        unsigned int temp = 0;
        ret = -EINVAL;
        for (int k = 0; k < v->np; k++) {
            if (WARN_ON(offset_in_page(IDX[k]) + v->tap[k] > PAGE_SIZE))
                goto out;
            char *q = xbuf.buf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
            memcpy(q, v->input + temp, v->tap[k]);
            if (offset_in_page(q) + v->tap[k] < PAGE_SIZE)
                q[v->tap[k]] = 0;
            sg_set_buf(&sg[k], q, v->tap[k]);
            if (diff_dst) {
                q = xoutbuf.buf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
                sg_set_buf(&sgout[k], q, v->tap[k]);
                memset(q, 0, v->tap[k]);
                if (offset_in_page(q) + v->tap[k] < PAGE_SIZE)
                    q[v->tap[k]] = 0;
            }
            temp += v->tap[k];
        }
        ablkcipher_request_set_crypt(req, sg, diff_dst ? sgout : sg, v->ilen, iv);
        ret = tcrypt_wait(&result, enc == ENCRYPT ? crypto_ablkcipher_encrypt(req)
                                                  : crypto_ablkcipher_decrypt(req));
        if (ret) {
            pr_err("alg: skcipher%s: %s failed on chunk test %d for %s: ret=%d\n", d, e, j, algo,
                   -ret);
            goto out;
        }
        temp = 0;
        ret = -EINVAL;
        for (int k = 0; k < v->np; k++) {
            char *q = (diff_dst ? xoutbuf.buf : xbuf.buf)[IDX[k] >> PAGE_SHIFT] +
                      offset_in_page(IDX[k]);
            if (memcmp(q, v->result + temp, v->tap[k])) {
                pr_err("alg: skcipher%s: Chunk test %d failed on %s at page %u for %s\n", d, j,
                       e, k, algo);
                hexdump(q, v->tap[k]);
                goto out;
            }
            q += v->tap[k];
            unsigned int n = 0;
            while (offset_in_page(q + n) && q[n])
                n++;
            if (n) {
                pr_err("alg: skcipher%s: Result buffer corruption in chunk test %d on %s at "
                       "page %u for %s: %u bytes:\n",
                       d, j, e, k, algo, n);
                hexdump(q, n);
                goto out;
            }
            temp += v->tap[k];
        }
        ret = 0;
    }
out:
    ablkcipher_request_free(req);
    return ret;
}

static int test_skcipher(struct crypto_ablkcipher *tfm, int enc, const struct cipher_testvec *tmpl,
                         unsigned int tcount)
{
    int ret = __test_skcipher(tfm, enc, tmpl, tcount, false, 0);
    if (!ret)
        ret = __test_skcipher(tfm, enc, tmpl, tcount, true, 0);
    if (!ret)
        ret = __test_skcipher(tfm, enc, tmpl, tcount, true, 1);
    unsigned int alignmask = crypto_ablkcipher_alignmask(tfm);
    if (!ret && alignmask)
        ret = __test_skcipher(tfm, enc, tmpl, tcount, true, alignmask + 1);
    return ret;
}

static int alg_test_skcipher(const struct alg_test_desc *desc, const char *driver, u32 type,
                             u32 mask)
{
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: skcipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = 0;
    if (desc->suite.cipher.enc.vecs)
        err = test_skcipher(tfm, ENCRYPT, desc->suite.cipher.enc.vecs, desc->suite.cipher.enc.count);
    if (!err && desc->suite.cipher.dec.vecs)
        err = test_skcipher(tfm, DECRYPT, desc->suite.cipher.dec.vecs, desc->suite.cipher.dec.count);
    crypto_free_ablkcipher(tfm);
    return err;
}

[[maybe_unused]] static int alg_test_comp(const struct alg_test_desc *desc, const char *driver,
                                          u32 type, u32 mask)
{
    struct crypto_comp *tfm = crypto_alloc_comp(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: comp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = test_comp(tfm, desc->suite.comp.comp.vecs, desc->suite.comp.decomp.vecs,
                        desc->suite.comp.comp.count, desc->suite.comp.decomp.count);
    crypto_free_comp(tfm);
    return err;
}

static int alg_test_cipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    struct crypto_cipher *tfm = crypto_alloc_cipher(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: cipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    const struct cipher_test_suite *suite = &desc->suite.cipher;
    int err = 0;
    if (suite->enc.vecs)
        err = test_cipher(tfm, ENCRYPT, suite->enc.vecs, suite->enc.count);
    if (!err && suite->dec.vecs)
        err = test_cipher(tfm, DECRYPT, suite->dec.vecs, suite->dec.count);
    crypto_free_cipher(tfm);
    return err;
}

// Strictly ascending by strcmp of the name: searched by bisection.
static const struct alg_test_desc alg_test_descs[] = {
    { .alg = "__cbc-cast5-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__cbc-cast6-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__cbc-serpent-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__cbc-serpent-avx2", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__cbc-serpent-sse2", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__cbc-twofish-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-cbc-aes-aesni", .test = alg_test_null, .fips_allowed = 1 },
    { .alg = "__driver-cbc-camellia-aesni", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-cbc-camellia-aesni-avx2", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-cbc-cast5-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-cbc-cast6-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-cbc-serpent-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-cbc-serpent-avx2", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-cbc-serpent-sse2", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-cbc-twofish-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-ecb-aes-aesni", .test = alg_test_null, .fips_allowed = 1 },
    { .alg = "__driver-ecb-camellia-aesni", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-ecb-camellia-aesni-avx2", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-ecb-cast5-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-ecb-cast6-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-ecb-serpent-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-ecb-serpent-avx2", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-ecb-serpent-sse2", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__driver-ecb-twofish-avx", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "__ghash-pclmulqdqni", .test = alg_test_null, .fips_allowed = 1 },
    {
        .alg = "cbc(aes)",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { aes_cbc_enc_tv_template, AES_CBC_ENC_TEST_VECTORS },
                               .dec = { aes_cbc_dec_tv_template, AES_CBC_DEC_TEST_VECTORS } } },
    },
    { .alg = "compress_null", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-cbc-aes-aesni)", .test = alg_test_null, .fips_allowed = 1 },
    { .alg = "cryptd(__driver-cbc-camellia-aesni)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-cbc-camellia-aesni-avx2)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-cbc-serpent-avx2)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-ecb-aes-aesni)", .test = alg_test_null, .fips_allowed = 1 },
    { .alg = "cryptd(__driver-ecb-camellia-aesni)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-ecb-camellia-aesni-avx2)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-ecb-cast5-avx)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-ecb-cast6-avx)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-ecb-serpent-avx)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-ecb-serpent-avx2)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-ecb-serpent-sse2)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-ecb-twofish-avx)", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "cryptd(__driver-gcm-aes-aesni)", .test = alg_test_null, .fips_allowed = 1 },
    { .alg = "cryptd(__ghash-pclmulqdqni)", .test = alg_test_null, .fips_allowed = 1 },
    { .alg = "digest_null", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "ecb(__aes-aesni)", .test = alg_test_null, .fips_allowed = 1 },
    {
        .alg = "ecb(aes)",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { aes_enc_tv_template, AES_ENC_TEST_VECTORS },
                               .dec = { aes_dec_tv_template, AES_DEC_TEST_VECTORS } } },
    },
    { .alg = "ecb(cipher_null)", .test = alg_test_null, .fips_allowed = 0 },
    {
        .alg = "md5",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { md5_tv_template, MD5_TEST_VECTORS } },
    },
    {
        .alg = "sha1",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { sha1_tv_template, SHA1_TEST_VECTORS } },
    },
};

static bool alg_test_descs_checked;

static void alg_check_test_descs_order(void)
{
    for (size_t i = 1; i < ARRAY_SIZE(alg_test_descs); i++) {
        int diff = strcmp(alg_test_descs[i - 1].alg, alg_test_descs[i].alg);
        if (WARN_ON(diff > 0))
            pr_warn("testmgr: alg_test_descs entries in wrong order: '%s' before '%s'\n",
                    alg_test_descs[i - 1].alg, alg_test_descs[i].alg);
        if (WARN_ON(diff == 0))
            pr_warn("testmgr: duplicate alg_test_descs entry: '%s'\n", alg_test_descs[i].alg);
    }
}

static int alg_find_test(const char *alg)
{
    int start = 0, end = (int)ARRAY_SIZE(alg_test_descs);
    while (start < end) {
        int i = (start + end) / 2;
        int diff = strcmp(alg_test_descs[i].alg, alg);
        if (diff > 0)
            end = i;
        else if (diff < 0)
            start = i + 1;
        else
            return i;
    }
    return -1;
}

int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
    int i, j, rc;
    if (!READ_ONCE(alg_test_descs_checked)) {
        WRITE_ONCE(alg_test_descs_checked, true);
        alg_check_test_descs_order();
    }

    if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
        char nalg[CRYPTO_MAX_ALG_NAME];
        if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
            return -ENAMETOOLONG;
        i = alg_find_test(nalg);
        if (i < 0)
            goto notest;
        if (fips_enabled && !alg_test_descs[i].fips_allowed)
            goto non_fips_alg;
        rc = alg_test_cipher(alg_test_descs + i, driver, type, mask);
        goto test_done;
    }

    i = alg_find_test(alg);
    j = alg_find_test(driver);
    if (i < 0 && j < 0)
        goto notest;
    if (fips_enabled && ((i >= 0 && !alg_test_descs[i].fips_allowed) ||
                         (j >= 0 && !alg_test_descs[j].fips_allowed)))
        goto non_fips_alg;
    rc = 0;
    if (i >= 0)
        rc |= alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
    if (j >= 0 && j != i)
        rc |= alg_test_descs[j].test(alg_test_descs + j, driver, type, mask);

test_done:
    if (fips_enabled && rc)
        panic("%s: %s alg self test failed in fips mode!\n", driver, alg);
    if (fips_enabled && !rc)
        pr_info("alg: self-tests for %s (%s) passed\n", driver, alg);
    return rc;

notest:
    pr_info("alg: No test for %s (%s)\n", alg, driver);
    return 0;
non_fips_alg:
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(alg_test);

} // extern "C"
