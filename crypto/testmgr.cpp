// Algorithm self-tests: a sorted table of known-answer tests by algorithm
// name, and the procedures that check an implementation against them in
// several buffer layouts. The crypto manager runs alg_test for every new
// algorithm; in FIPS mode only the allowed ones may pass, and a failure
// stops the system.
#include "internal.h"
#include <tovra/bug.h>
#include <tovra/byteorder.h>
#include <tovra/crypto/aead.h>
#include <tovra/crypto/ahash.h>
#include <tovra/crypto/compress.h>
#include <tovra/crypto/hash.h>
#include <tovra/crypto/rng.h>
#include <tovra/crypto/skcipher.h>
#include <tovra/completion.h>
#include <tovra/scatterlist.h>
#include <tovra/export.h>
#include <tovra/hexdump.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include "testmgr_kat.h"

// Test buffers: a set of pages, and where the chunks of a chunked vector
// lie in it (page IDX[k] / PAGE_SIZE, offset IDX[k] % PAGE_SIZE).
#define XBUFSIZE 8
// With 4096-byte pages, 32400 is page 7 at offset 3728 and 8193 is page 2 at offset 1. Entries 0,
// 2 and 7 share page 0 at offsets 32, 1 and 3000, so a vector's third chunk has 31 bytes before it
// runs into the first one, and the cipher tests need one of those for the 0 mark behind it. New
// values must stay below XBUFSIZE pages, and a vector can have at most 8 chunks.
static const unsigned int IDX[8] = { 32, 32400, 1, 8193, 22222, 17101, 27333, 3000 };

// The direction argument of the cipher and AEAD procedures. The hash, compression and random
// generator tests do not use it.
enum { DECRYPT = 0, ENCRYPT = 1 };

// Size of the IV arrays that the skcipher and AEAD tests keep on the stack. iv_fits compares an
// algorithm's IV size with it before a vector is touched.
#define MAX_IVLEN 32
#define COMP_BUF_SIZE 512

// Each direction has its own vectors, because a decryption vector can also carry a tag that has to
// be refused. A null vecs pointer makes alg_test_aead leave that direction out.
struct aead_test_suite {
    struct {
        const struct aead_testvec *vecs;
        unsigned int count;
    } enc, dec;
};

// Read by both alg_test_skcipher and alg_test_cipher, so one "ecb(...)" entry serves the mode and
// the bare block cipher. A direction without vectors, such as decryption for salsa20, is null and
// is skipped.
struct cipher_test_suite {
    struct {
        const struct cipher_testvec *vecs;
        unsigned int count;
    } enc, dec;
};

// There is no null test on these pointers in test_comp: the count alone decides whether a
// direction runs. A direction left out of the table is zero-initialised and so has count 0.
struct comp_test_suite {
    struct {
        const struct comp_testvec *vecs;
        unsigned int count;
    } comp, decomp;
};

// Same rule as for comp_test_suite, the count decides. The vectors also carry a parameter block
// that pcomp_run hands to the setup call before each run.
struct pcomp_test_suite {
    struct {
        const struct pcomp_testvec *vecs;
        unsigned int count;
    } comp, decomp;
};

// One list mixes keyed and unkeyed, whole and chunked vectors. __test_hash sorts them itself: np
// picks the pass a vector belongs to, and a nonzero ksize causes a setkey.
struct hash_test_suite {
    const struct hash_testvec *vecs;
    unsigned int count;
};

struct cprng_test_suite {
    const struct cprng_testvec *vecs;
    unsigned int count;
};

// One entry of the test table. The name is compared both with an algorithm's generic name and with
// its driver name, so an entry can cover an algorithm or one particular implementation of it.
struct alg_test_desc {
    const char *alg;
    // Returns 0 for a pass and a negative error otherwise. It is given the driver name, so that
    // the transform it allocates is the implementation under test and not another one with the
    // same algorithm name.
    int (*test)(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
    // Looked at only in FIPS mode, where 0 makes alg_test answer -EINVAL without running the test.
    int fips_allowed;
    // The test function decides which member is read: alg_test_hash and alg_test_crc32c use hash,
    // alg_test_skcipher uses cipher, and so on. The compiler does not check the pairing, so an
    // entry that names the wrong member would have its pointers and counts read under another
    // type.
    union {
        struct aead_test_suite aead;
        struct cipher_test_suite cipher;
        struct comp_test_suite comp;
        struct pcomp_test_suite pcomp;
        struct hash_test_suite hash;
        struct cprng_test_suite cprng;
    } suite;
};

namespace {

// All or nothing: after an error the caller owns no page and must not call testmgr_free_buf.
int testmgr_alloc_buf(char *buf[XBUFSIZE])
{
    for (int i = 0; i < XBUFSIZE; i++) {
        buf[i] = (char *)__get_free_page(GFP_KERNEL);
        if (!buf[i]) {
            // Frees just the pages already obtained: a failure at i = 3 releases 2, 1 and 0. The
            // post-decrement skips the null slot itself.
            while (i-- > 0)
                free_page((unsigned long)buf[i]);
            return -ENOMEM;
        }
    }
    return 0;
}

// Expects a complete set, as a successful testmgr_alloc_buf leaves it.
void testmgr_free_buf(char *buf[XBUFSIZE])
{
    for (int i = 0; i < XBUFSIZE; i++)
        free_page((unsigned long)buf[i]);
}

// A test's page set, freed with the object.
struct test_pages {
    char *buf[XBUFSIZE];
    // A constructor has no return value, so the allocation's result is kept here. Users have to
    // check it before touching buf, and the destructor uses it to tell whether there is something
    // to free.
    int err;
    test_pages() { err = testmgr_alloc_buf(buf); }
    ~test_pages()
    {
        // After a failed allocation the pages are already gone, and freeing them here would be a
        // second time.
        if (!err)
            testmgr_free_buf(buf);
    }
    // A copy would hold the same page pointers, and both destructors would free them.
    test_pages(const test_pages &) = delete;
    test_pages &operator=(const test_pages &) = delete;
};

void hexdump(const void *buf, unsigned int len)
{
    print_hex_dump("", "", DUMP_PREFIX_OFFSET, 16, 1, buf, len, false);
}

// Bytes behind a chunk that the operation wrote over its 0 mark: up to the
// first 0 byte or the end of the page.
unsigned int bytes_after(const char *q)
{
    unsigned int n = 0;
    // The page offset becomes 0 when q + n reaches the next page, so the loop never reads past the
    // chunk's own page. It is also 0 right away for a chunk that fills its page to the end, where
    // no mark could be placed. If 3 nonzero bytes were written over and behind the mark, the
    // result is 3 as long as a 0 follows them.
    while (offset_in_page(q + n) && q[n])
        n++;
    return n;
}

// The layouts a cipher test runs in: in place, then into a separate
// destination at offset 0, 1 and, for an algorithm that wants aligned
// buffers, its alignment mask + 1.
template <typename Run>
int run_layouts(unsigned int alignmask, Run run)
{
    // A later layout runs only when the earlier ones passed, so the first error is the one
    // returned. The tests run their chunked vectors only at offset 0, which means once in place
    // and once with a separate destination.
    int ret = run(false, 0);
    if (!ret)
        ret = run(true, 0);
    if (!ret)
        ret = run(true, 1);
    // Offset 1 has already exercised a misaligned buffer; this one shifts the data by a whole
    // alignment unit, for example 16 for mask 15. Mask 0 would just repeat offset 1.
    if (!ret && alignmask)
        ret = run(true, alignmask + 1);
    return ret;
}

// The vectors' IVs go into a buffer of MAX_IVLEN bytes, which the
// operation reads (and may write back) for the algorithm's whole IV size:
// an implementation with a longer IV cannot be tested in it.
bool iv_fits(unsigned int ivsize, const char *kind, const char *driver)
{
    // An IV of exactly 32 bytes still fits.
    if (ivsize <= MAX_IVLEN)
        return true;
    pr_err("alg: %s: IV of %u bytes is longer than the test's %u for %s\n", kind, ivsize,
           (unsigned int)MAX_IVLEN, driver);
    return false;
}

} // namespace

extern "C" {

// The outcome of a request that may finish later.
struct tcrypt_result {
    struct completion completion;
    int err;
};

// The callback that the tests set on their requests. It may run in another context than the
// waiting test, and it finds the result through the data pointer given with the callback.
static void tcrypt_complete(struct crypto_async_request *req, int err)
{
    auto *res = (struct tcrypt_result *)req->data;
    // This is a notice that a backlogged request has started, not its outcome. Completing here
    // would wake the test while the operation is still using its buffers.
    if (err == -EINPROGRESS)
        return;
    // The error is stored before the completion is signalled, because the waiter reads it as soon
    // as it wakes.
    res->err = err;
    complete(&res->completion);
}

// Turns the return value of an operation into its final status. Synchronous results pass through
// unchanged, so callers treat both kinds of implementation alike.
static int tcrypt_wait(struct tcrypt_result *res, int ret)
{
    // -EBUSY counts as pending too, because the requests are marked CRYPTO_TFM_REQ_MAY_BACKLOG and
    // a full queue may still have accepted them.
    if (ret != -EINPROGRESS && ret != -EBUSY)
        return ret;
    // Not interruptible: a request given up on would be freed while the
    // implementation may still complete it.
    wait_for_completion(&res->completion);
    // The same tcrypt_result serves the next request. Without the reset, the next wait would
    // return at once with a stale error.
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
    // The destructor releases the pages on each return, so the error paths below have just the
    // request to free.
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
    // The request keeps a pointer to tresult on this stack frame. Each operation is therefore
    // passed through tcrypt_wait before the function can go on or return.
    ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &tresult);

    struct scatterlist sg[8];
    int ret = 0;
    // Counts the vectors actually run, starting at 1, and starts over for the chunked pass. It is
    // the number in the messages and differs from the table index i as soon as a vector of the
    // other kind has been skipped.
    unsigned int j = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const struct hash_testvec *v = &tmpl[i];
        // Vectors with chunks are left to the second pass below.
        if (v->np)
            continue;
        j++;
        // The value returned if the size check jumps out. The calls further down overwrite it.
        ret = -EINVAL;
        if (WARN_ON(align_offset + v->psize > PAGE_SIZE))
            goto out;
        memset(result, 0, sizeof(result));
        // The offset shifts the start of the plaintext within the page, so that the implementation
        // sees aligned and misaligned input. The size check above keeps offset plus data within
        // this one page.
        char *hash_buff = xbuf.buf[0] + align_offset;
        memcpy(hash_buff, v->plaintext, v->psize);
        sg_init_one(&sg[0], hash_buff, v->psize);
        if (v->ksize) {
            // Flags left by an earlier setkey are wiped first, so that each keyed vector starts
            // from the same state.
            crypto_ahash_clear_flags(tfm, ~0U);
            ret = crypto_ahash_setkey(tfm, (const u8 *)v->key, v->ksize);
            if (ret) {
                pr_err("alg: hash: setkey failed on test %d for %s: ret=%d\n", j, algo, -ret);
                goto out;
            }
        }
        // Source, result and length are set once and hold for the one digest call as well as for
        // the init, update and final sequence below.
        ahash_request_set_crypt(req, sg, (u8 *)result, v->psize);
        // The two ways must give the same digest. Each step is waited for before the next is
        // issued, because they share the one request and the state in it.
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
        // Only digestsize bytes are compared, not the whole result buffer.
        if (memcmp(result, v->digest, digestsize)) {
            pr_err("alg: hash: Test %d failed for %s\n", j, algo);
            hexdump(result, digestsize);
            ret = -EINVAL;
            goto out;
        }
        ret = 0;
    }
    // The chunks sit at the fixed IDX positions whatever the offset is, so repeating them for
    // other offsets would add nothing. Here ret is 0, since a failed vector has already jumped
    // out.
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
        // The table is set up for exactly np entries, which also marks the last one as the end of
        // the list.
        sg_init_table(sg, v->np);
        // Covers a failed size check in the chunk loop; ret is replaced once setkey or the digest
        // has been called.
        ret = -EINVAL;
        for (unsigned int k = 0; k < v->np; k++) {
            // A chunk may not run over the end of its page, as the pages come from separate
            // allocations and need not be adjacent.
            if (WARN_ON(offset_in_page(IDX[k]) + v->tap[k] > PAGE_SIZE))
                goto out;
            char *dst = xbuf.buf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
            // memcpy returns its destination, so the chunk is copied and described to the list in
            // one step. temp is how much of the plaintext has been handed out; the chunk lengths
            // have to add up to psize, which is the length hashed below.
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
        // Chunked vectors go through digest whatever use_digest says.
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
    // Reached on both success and failure once the request exists. The request is freed before the
    // pages it points into, which go when xbuf leaves scope.
    ahash_request_free(req);
    return ret;
}

// Runs the vectors at offset 0, then 1, then alignmask + 1 if the algorithm asks for alignment.
// The chunked vectors take part only in the first run.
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

// Tests a bare block cipher, which has no requests and no scatter lists: the data is transformed
// in place, block by block, in the first page. Chunked vectors do not apply and are skipped.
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
        // The flags are reset for each vector so that a weak-key request does not carry over to
        // the next one.
        crypto_cipher_clear_flags(tfm, ~0U);
        if (v->wk)
            crypto_cipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        int ret = crypto_cipher_setkey(tfm, (const u8 *)v->key, v->klen);
        // True when outcome and expectation disagree. With fail set and setkey returning 0, both
        // sides are 1 and the test ends with -EINVAL; with fail set and an error returned, the
        // sides are 0 and 1 and the vector goes on. Without fail, the error itself is returned.
        if ((ret == 0) == (v->fail != 0)) {
            pr_err("alg: cipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
                   crypto_cipher_get_flags(tfm));
            return ret ? ret : -EINVAL;
        }
        // The key was refused as the vector wanted, so there is nothing to encrypt with.
        if (ret)
            continue;
        // Each step transforms a full block, so ilen has to be a multiple of the block size. With
        // 16-byte blocks and ilen 32, k takes the values 0 and 16.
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

// Runs both directions through one loop, driven by the small table below, and stops at the first
// failure. The numbers in the messages count from 1 within a direction.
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
        // A printk format that carries its own log level. Both strings must take the test number,
        // the driver name and the error in this order, because they are printed by the same call.
        const char *failed;
    } dirs[] = {
        { ctemplate, ctcount, true, KERN_ERR "alg: comp: compression failed on test %d for %s: ret=%d\n" },
        { dtemplate, dtcount, false, KERN_ERR "alg: comp: decompression failed on test %d for %s: ret=%d\n" },
    };
    for (const auto &d : dirs) {
        const char *What = d.compress ? "Compression" : "Decompression";
        for (int i = 0; i < d.count; i++) {
            const struct comp_testvec *v = &d.vecs[i];
            // Goes in as the room in out and comes back as the number of bytes produced, so it has
            // to be set again for each vector.
            unsigned int dlen = 512;
            memset(out, 0, 512);
            ret = d.compress ? crypto_comp_compress(tfm, (const u8 *)v->input, v->inlen, (u8 *)out, &dlen)
                             : crypto_comp_decompress(tfm, (const u8 *)v->input, v->inlen, (u8 *)out,
                                                      &dlen);
            // A failed call has no usable length or output, so it is reported before either is
            // looked at.
            if (ret) {
                printk(d.failed, i + 1, algo, -ret);
                goto out;
            }
            if ((int)dlen != v->outlen) {
                pr_err("alg: comp: %s test %d failed for %s: output len = %d\n", What, i + 1, algo,
                       dlen);
                ret = -EINVAL;
                goto out;
            }
            // The output must match byte for byte. A compressor that produces a different stream
            // fails here even if that stream would decompress correctly, so these vectors hold for
            // one exact way of compressing.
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

// For names that are known but are not tested by themselves. Compared with having no entry, such a
// name is subject to the fips_allowed flag and is not reported as lacking a test.
static int alg_test_null(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    return 0;
}

// Allocates the driver through the asynchronous interface and runs the vectors twice, first with
// the single digest call and then with init, update and final. An entry without vectors has count
// 0 and passes once the transform and a request can be allocated.
static int alg_test_hash(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    struct crypto_ahash *tfm = crypto_alloc_ahash(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: hash: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count, true);
    // The second way is tried only after the first has passed. The transform is freed on both
    // outcomes.
    if (!err)
        err = test_hash(tfm, desc->suite.hash.vecs, desc->suite.hash.count, false);
    crypto_free_ahash(tfm);
    return err;
}

// One layout of the skcipher test in one direction. Vectors that fit a single piece come first, at
// align_offset; the chunked ones follow, but only for offset 0. The caller must have checked the
// IV size against MAX_IVLEN.
static int __test_skcipher(struct crypto_ablkcipher *tfm, int enc,
                           const struct cipher_testvec *tmpl, unsigned int tcount,
                           bool diff_dst, unsigned int align_offset)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_ablkcipher_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    const char *d = diff_dst ? "-ddst" : "";
    // The destination pages are allocated for in-place runs too. If just one of the two sets
    // fails, the destructor of the other still frees its pages.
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
    char iv[MAX_IVLEN];
    int ret = 0;
    unsigned int j = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const struct cipher_testvec *v = &tmpl[i];
        // A chunked vector marked also_non_np is run here in one piece as well, and then again in
        // chunks below.
        if (v->np && !v->also_non_np)
            continue;
        j++;
        // The IV is loaded afresh for each vector, because the previous operation may have written
        // to the buffer. A vector without an IV runs with zeros.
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
        // Same test as in test_cipher: it is true when setkey's outcome and the vector's fail mark
        // disagree. A key accepted against expectation becomes -EINVAL, as ret would otherwise be
        // 0.
        if ((ret == 0) == (v->fail != 0)) {
            pr_err("alg: skcipher%s: setkey failed on test %d for %s: flags=%x\n", d, j, algo,
                   crypto_ablkcipher_get_flags(tfm));
            ret = ret ?: -EINVAL;
            goto out;
        }
        if (ret) {
            // An expected refusal is no error. Without this reset it would be returned if this
            // were the last vector.
            ret = 0;
            continue;
        }
        // q is where the answer will appear: the input itself in place, or the same offset in the
        // destination pages.
        char *q = data;
        sg_init_one(&sg[0], data, v->ilen);
        if (diff_dst) {
            q = xoutbuf.buf[0] + align_offset;
            sg_init_one(&sgout[0], q, v->ilen);
        }
        ablkcipher_request_set_crypt(req, sg, diff_dst ? sgout : sg, v->ilen, iv);
        // Waiting here also guarantees that the stack IV and the lists are no longer in use when
        // the next vector rewrites them.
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
    // As in the hash test, the chunk positions do not depend on align_offset, so one pass is
    // enough.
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
        // The lists are rebuilt for each vector because the number of entries, and with it the end
        // mark, changes.
        sg_init_table(sg, v->np);
        if (diff_dst)
            sg_init_table(sgout, v->np);
        unsigned int temp = 0;
        ret = -EINVAL;
        for (int k = 0; k < v->np; k++) {
            // Checked before the copy, so that a chunk too long for its page never gets written.
            if (WARN_ON(offset_in_page(IDX[k]) + v->tap[k] > PAGE_SIZE))
                goto out;
            char *q = xbuf.buf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
            memcpy(q, v->input + temp, v->tap[k]);
            // A chunk that ends exactly at the page end gets no mark, since that byte would belong
            // to another page. The later check finds page offset 0 there and reports nothing.
            if (offset_in_page(q) + v->tap[k] < PAGE_SIZE)
                q[v->tap[k]] = 0;
            sg_set_buf(&sg[k], q, v->tap[k]);
            if (diff_dst) {
                // The destination uses the same page number and offset as the source, only in the
                // other page set. It is zeroed so that output left by an earlier vector cannot
                // pass for this one's.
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
        // Set once for the whole verification loop: both jumps out of it mean a wrong result.
        ret = -EINVAL;
        for (int k = 0; k < v->np; k++) {
            // Looks at the buffer that the operation wrote to, which is the source pages for an
            // in-place run.
            char *q = (diff_dst ? xoutbuf.buf : xbuf.buf)[IDX[k] >> PAGE_SHIFT] +
                      offset_in_page(IDX[k]);
            if (memcmp(q, v->result + temp, v->tap[k])) {
                pr_err("alg: skcipher%s: Chunk test %d failed on %s at page %u for %s\n", d, j,
                       e, k, algo);
                hexdump(q, v->tap[k]);
                goto out;
            }
            q += v->tap[k];
            // q now points at the mark behind the chunk. A nonzero count means that the operation
            // wrote past the length of its list entry.
            unsigned int n = bytes_after(q);
            if (n) {
                pr_err("alg: skcipher%s: Result buffer corruption in chunk test %d on %s at "
                       "page %u for %s: %u bytes:\n",
                       d, j, e, k, algo, n);
                hexdump(q, n);
                goto out;
            }
            // The result is split at the same places as the input, so temp advances by the chunk
            // length.
            temp += v->tap[k];
        }
        ret = 0;
    }
out:
    ablkcipher_request_free(req);
    return ret;
}

// The lambda binds the vectors and the direction; run_layouts supplies the layouts and stops at
// the first error.
static int test_skcipher(struct crypto_ablkcipher *tfm, int enc, const struct cipher_testvec *tmpl,
                         unsigned int tcount)
{
    return run_layouts(crypto_ablkcipher_alignmask(tfm), [&](bool diff_dst, unsigned int offset) {
        return __test_skcipher(tfm, enc, tmpl, tcount, diff_dst, offset);
    });
}

// The IV size is checked before any vector runs, because __test_skcipher copies that many bytes
// into a fixed buffer. An entry without vectors in either direction passes if the transform loads
// and its IV fits.
static int alg_test_skcipher(const struct alg_test_desc *desc, const char *driver, u32 type,
                             u32 mask)
{
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: skcipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = iv_fits(crypto_ablkcipher_ivsize(tfm), "skcipher", driver) ? 0 : -EINVAL;
    if (!err && desc->suite.cipher.enc.vecs)
        err = test_skcipher(tfm, ENCRYPT, desc->suite.cipher.enc.vecs, desc->suite.cipher.enc.count);
    // Decryption runs only after encryption has passed, or if there were no encryption vectors.
    if (!err && desc->suite.cipher.dec.vecs)
        err = test_skcipher(tfm, DECRYPT, desc->suite.cipher.dec.vecs, desc->suite.cipher.dec.count);
    crypto_free_ablkcipher(tfm);
    return err;
}

// Starts the operation and waits for its end, so aead_verdict gets a final status.
static int aead_run(struct tcrypt_result *res, struct aead_request *req, int enc)
{
    return tcrypt_wait(res, enc == ENCRYPT ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req));
}

// A vector goes on, is skipped (an expected failure happened), or ends the
// test with a negative error.
enum { VEC_GO = 0, VEC_SKIP = 1 };

// The IV, the flags, the key and the tag size of an AEAD vector; `what` is
// "test" or "chunk test".
static int aead_set_vector(struct crypto_aead *tfm, const struct aead_testvec *v, char *iv,
                           const char *d, const char *what, unsigned int j)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm));
    // Clearing the whole buffer each time removes what the previous operation may have written
    // back and gives a vector without an IV a run with zeros.
    memset(iv, 0, MAX_IVLEN);
    if (v->iv)
        memcpy(iv, v->iv, min(crypto_aead_ivsize(tfm), (unsigned int)MAX_IVLEN));
    crypto_aead_clear_flags(tfm, ~0U);
    if (v->wk)
        crypto_aead_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
    int ret = crypto_aead_setkey(tfm, (const u8 *)v->key, v->klen);
    // A match of "setkey succeeded" with "should fail" is a mismatch of outcome and expectation.
    // An expected refusal falls through to the skip below.
    if ((ret == 0) == (v->fail != 0)) {
        pr_err("alg: aead%s: setkey failed on %s %d for %s: flags=%x\n", d, what, j, algo,
               crypto_aead_get_flags(tfm));
        return ret ?: -EINVAL;
    }
    if (ret)
        return VEC_SKIP;
    // The vectors do not store the tag size. It is the difference between the two lengths in
    // either direction: encrypting 16 bytes to 32 and decrypting 32 to 16 both give 16.
    unsigned int authsize = abs((int)v->rlen - (int)v->ilen);
    ret = crypto_aead_setauthsize(tfm, authsize);
    if (ret)
        pr_err("alg: aead%s: Failed to set authsize to %u on %s %d for %s\n", d, authsize, what,
               j, algo);
    // A 0 here is VEC_GO, and a negative error ends the test, so the value needs no translation.
    return ret;
}

// The operation's answer; a vector marked novrfy wants -EBADMSG.
static int aead_verdict(struct crypto_aead *tfm, int ret, const struct aead_testvec *v,
                        const char *d, const char *e, const char *what, unsigned int j)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm));
    // The tag was refused as the vector wanted. There is no output to compare, so the vector ends
    // here as passed.
    if (v->novrfy && ret == -EBADMSG)
        return VEC_SKIP;
    // An altered message was accepted. The operation returned 0, so an error has to be supplied
    // for the test to fail.
    if (v->novrfy && !ret) {
        pr_err("alg: aead%s: %s failed on %s %d for %s: ret was 0, expected -EBADMSG\n", d, e,
               what, j, algo);
        return -EBADMSG;
    }
    if (ret)
        pr_err("alg: aead%s: %s failed on %s %d for %s: ret=%d\n", d, e, what, j, algo, -ret);
    return ret;
}

// One layout of the AEAD test in one direction, built like __test_skcipher with two additions: the
// associated data has its own pages and list, and the tag makes input and output differ in length.
static int __test_aead(struct crypto_aead *tfm, int enc, const struct aead_testvec *tmpl,
                       unsigned int tcount, bool diff_dst, unsigned int align_offset)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    const char *d = diff_dst ? "-ddst" : "";
    // Input, associated data and output, in this order. Keeping the associated data apart lets its
    // chunks use the same IDX positions as the text.
    test_pages xbuf, axbuf, xoutbuf;
    if (xbuf.err || axbuf.err || xoutbuf.err)
        return -ENOMEM;
    struct tcrypt_result result;
    init_completion(&result.completion);
    struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
    if (!req) {
        pr_err("alg: aead%s: Failed to allocate request for %s\n", d, algo);
        return -ENOMEM;
    }
    aead_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, tcrypt_complete, &result);

    struct scatterlist sg[8], sgout[8], asg[8];
    char iv[MAX_IVLEN];
    int ret = 0;
    unsigned int j = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const struct aead_testvec *v = &tmpl[i];
        if (v->np)
            continue;
        j++;
        unsigned int authsize = abs((int)v->rlen - (int)v->ilen);
        ret = -EINVAL;
        // The tag size is added in both directions, which is the room encryption needs and more
        // than decryption does.
        if (WARN_ON(align_offset + v->ilen + authsize > PAGE_SIZE || v->alen > PAGE_SIZE))
            goto out;
        char *input = xbuf.buf[0] + align_offset;
        char *assoc = axbuf.buf[0];
        memcpy(input, v->input, v->ilen);
        memcpy(assoc, v->assoc, v->alen);
        ret = aead_set_vector(tfm, v, iv, d, "test", j);
        if (ret == VEC_SKIP) {
            // VEC_SKIP is positive and must not leave the function as a result, which would happen
            // if this were the last vector.
            ret = 0;
            continue;
        }
        if (ret)
            goto out;
        // When encrypting, the entries also cover the tag that is appended: 16 bytes of text and a
        // 16-byte tag give 32. When decrypting, ilen already includes the tag.
        unsigned int len = v->ilen + (enc == ENCRYPT ? authsize : 0);
        char *output = input;
        sg_init_one(&sg[0], input, len);
        if (diff_dst) {
            output = xoutbuf.buf[0] + align_offset;
            sg_init_one(&sgout[0], output, len);
        }
        sg_init_one(&asg[0], assoc, v->alen);
        // The length passed is ilen without the added tag room; the operation knows the tag size
        // from setauthsize.
        aead_request_set_crypt(req, sg, diff_dst ? sgout : sg, v->ilen, (u8 *)iv);
        aead_request_set_assoc(req, asg, v->alen);
        ret = aead_verdict(tfm, aead_run(&result, req, enc), v, d, e, "test", j);
        if (ret == VEC_SKIP) {
            ret = 0;
            continue;
        }
        if (ret)
            goto out;
        // For encryption rlen includes the tag, so text and tag are compared together.
        if (memcmp(output, v->result, v->rlen)) {
            pr_err("alg: aead%s: Test %d failed on %s for %s\n", d, j, e, algo);
            hexdump(output, v->rlen);
            ret = -EINVAL;
            goto out;
        }
    }
    // The chunked pass runs only for offset 0, as its positions are fixed.
    if (align_offset)
        goto out;

    // Chunks at the IDX positions, each followed by a 0 byte that the
    // operation must leave alone; the tag extends the last one.
    j = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const struct aead_testvec *v = &tmpl[i];
        if (!v->np)
            continue;
        j++;
        ret = -EINVAL;
        // The lists and IDX have 8 entries each, for the text and for the associated data alike.
        if (WARN_ON(v->np > 8 || v->anp > 8))
            goto out;
        ret = aead_set_vector(tfm, v, iv, d, "chunk test", j);
        if (ret == VEC_SKIP) {
            ret = 0;
            continue;
        }
        if (ret)
            goto out;
        // Worked out again here because aead_set_vector does not hand it back. Both places must
        // use the same rule, or the lists would not match the tag size set on the transform.
        unsigned int authsize = abs((int)v->rlen - (int)v->ilen);
        ret = -EINVAL;
        sg_init_table(sg, v->np);
        if (diff_dst)
            sg_init_table(sgout, v->np);
        unsigned int temp = 0;
        for (int k = 0; k < v->np; k++) {
            unsigned int n = v->tap[k];
            // The tag is written behind the text in the last chunk. For text chunks of 8 and 8
            // bytes and a 16-byte tag, the entries cover 8 and 24 bytes.
            if (k == v->np - 1 && enc == ENCRYPT)
                n += authsize;
            if (WARN_ON(offset_in_page(IDX[k]) + n > PAGE_SIZE))
                goto out;
            char *q = xbuf.buf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
            // Copies the chunk's own bytes only; the tag room is left for the operation to fill.
            memcpy(q, v->input + temp, v->tap[k]);
            sg_set_buf(&sg[k], q, n);
            if (diff_dst) {
                q = xoutbuf.buf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
                memset(q, 0, v->tap[k]);
                sg_set_buf(&sgout[k], q, n);
            }
            // q has moved on to the destination if there is one, so the mark lies behind the
            // buffer that is checked afterwards. It follows the tag room, because n already
            // includes that.
            if (offset_in_page(q) + n < PAGE_SIZE)
                q[n] = 0;
            temp += v->tap[k];
        }
        sg_init_table(asg, v->anp);
        temp = 0;
        // The associated data is input only, so it needs neither a mark nor a check afterwards.
        for (int k = 0; k < v->anp; k++) {
            if (WARN_ON(offset_in_page(IDX[k]) + v->atap[k] > PAGE_SIZE))
                goto out;
            char *q = axbuf.buf[IDX[k] >> PAGE_SHIFT] + offset_in_page(IDX[k]);
            sg_set_buf(&asg[k], memcpy(q, v->assoc + temp, v->atap[k]), v->atap[k]);
            temp += v->atap[k];
        }
        aead_request_set_crypt(req, sg, diff_dst ? sgout : sg, v->ilen, (u8 *)iv);
        aead_request_set_assoc(req, asg, v->alen);
        ret = aead_verdict(tfm, aead_run(&result, req, enc), v, d, e, "chunk test", j);
        // For a vector that had to be refused, the output buffers are not looked at.
        if (ret == VEC_SKIP) {
            ret = 0;
            continue;
        }
        if (ret)
            goto out;
        ret = -EINVAL;
        temp = 0;
        for (int k = 0; k < v->np; k++) {
            char *q = (diff_dst ? xoutbuf.buf : xbuf.buf)[IDX[k] >> PAGE_SHIFT] +
                      offset_in_page(IDX[k]);
            unsigned int n = v->tap[k];
            bool last = k == v->np - 1;
            // The last chunk must hold the whole tag. Otherwise the subtraction below would wrap
            // around, n being unsigned.
            if (WARN_ON(last && enc == DECRYPT && n < authsize))
                goto out;
            // The part of the last chunk that is checked against the result. Encrypting grows it
            // by the tag; decrypting shrinks it, so a 24-byte last chunk with a 16-byte tag leaves
            // 8 bytes of text.
            if (last)
                n = enc == ENCRYPT ? n + authsize : n - authsize;
            if (memcmp(q, v->result + temp, n)) {
                pr_err("alg: aead%s: Chunk test %d failed on %s at page %u for %s\n", d, j, e,
                       k, algo);
                hexdump(q, n);
                goto out;
            }
            q += n;
            unsigned int bad = 0;
            // After decryption the bytes behind the text are the tag and not a 0 mark, so counting
            // nonzero bytes would report a false error. With chunks of 8 and 24 bytes and a
            // 16-byte tag, temp is 8 and n is 8, and the tag is compared with the input from byte
            // 16 on. With a separate destination nothing is checked there.
            if (last && enc == DECRYPT) {
                // In place the tag stays where it was.
                if (!diff_dst && memcmp(q, v->input + temp + n, authsize))
                    bad = authsize;
            } else {
                bad = bytes_after(q);
            }
            if (bad) {
                pr_err("alg: aead%s: Result buffer corruption in chunk test %d on %s at page %u "
                       "for %s: %u bytes:\n",
                       d, j, e, k, algo, bad);
                hexdump(q, bad);
                goto out;
            }
            // Advances by the input chunk even when n was adjusted for the tag; only the last
            // chunk is adjusted, and no offset is used after it.
            temp += v->tap[k];
        }
        ret = 0;
    }
out:
    aead_request_free(req);
    return ret;
}

// Same layouts as for the skciphers, taken from run_layouts with the AEAD's own alignment mask.
static int test_aead(struct crypto_aead *tfm, int enc, const struct aead_testvec *tmpl,
                     unsigned int tcount)
{
    return run_layouts(crypto_aead_alignmask(tfm), [&](bool diff_dst, unsigned int offset) {
        return __test_aead(tfm, enc, tmpl, tcount, diff_dst, offset);
    });
}

// Checks the IV size first, then runs encryption before decryption and stops at the first error.
// The transform is freed in each case.
static int alg_test_aead(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    struct crypto_aead *tfm = crypto_alloc_aead(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: aead: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = iv_fits(crypto_aead_ivsize(tfm), "aead", driver) ? 0 : -EINVAL;
    if (!err && desc->suite.aead.enc.vecs)
        err = test_aead(tfm, ENCRYPT, desc->suite.aead.enc.vecs, desc->suite.aead.enc.count);
    if (!err && desc->suite.aead.dec.vecs)
        err = test_aead(tfm, DECRYPT, desc->suite.aead.dec.vecs, desc->suite.aead.dec.count);
    crypto_free_aead(tfm);
    return err;
}

// Runs the ordinary hash vectors first, then a check on the synchronous interface that a digest
// comparison cannot make: it plants a running value in the descriptor and calls final without init
// or update.
static int alg_test_crc32c(const struct alg_test_desc *desc, const char *driver, u32 type,
                           u32 mask)
{
    int err = alg_test_hash(desc, driver, type, mask);
    if (err)
        return err;
    struct crypto_shash *tfm = crypto_alloc_shash(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: crc32c: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    // The running value lives at the start of the descriptor: final must
    // answer its complement.
    const u32 preset = 420553207;
    // The descriptor has to hold the planted 4-byte value, and final writes a digest into a 4-byte
    // variable, so both sizes are checked before either memory access.
    if (WARN_ON(crypto_shash_descsize(tfm) < sizeof(u32) ||
                crypto_shash_digestsize(tfm) != sizeof(u32))) {
        crypto_free_shash(tfm);
        return -EINVAL;
    }
    {
        // The descriptor's size depends on the transform, so it is declared in an inner scope,
        // after the checks and before the transform is freed.
        SHASH_DESC_ON_STACK(shash, tfm);
        shash->tfm = tfm;
        shash->flags = 0;
        *(__le32 *)shash_desc_ctx(shash) = cpu_to_le32(preset);
        __le32 val;
        // The value was stored in little-endian order and the digest is read back the same way, so
        // the comparison does not depend on the machine's byte order.
        err = crypto_shash_final(shash, (u8 *)&val);
        if (err) {
            pr_err("alg: crc32c: Operation failed for %s: %d\n", driver, err);
        } else if (le32_to_cpu(val) != ~preset) {
            pr_err("alg: crc32c: Test failed for %s: %d\n", driver, (int)le32_to_cpu(val));
            err = -EINVAL;
        }
        // Covers the descriptor and the state behind it. The explicit variant is not removed by
        // the compiler although the memory is about to go out of scope.
        memzero_explicit(shash, sizeof(*shash) + crypto_shash_descsize(tfm));
    }
    crypto_free_shash(tfm);
    return err;
}

// Seeds the generator with each vector, draws as often as the vector says, and compares the last
// draw. The first failure ends the test, and the seed buffer is zeroed as it is freed.
static int test_cprng(struct crypto_rng *tfm, const struct cprng_testvec *tmpl, unsigned int tcount)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
    unsigned int seedsize = crypto_rng_seedsize(tfm);
    u8 *seed = (u8 *)kmalloc(seedsize, GFP_KERNEL);
    if (!seed) {
        pr_err("alg: cprng: Failed to allocate seed space for %s\n", algo);
        return -ENOMEM;
    }
    char result[32];
    int err = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const struct cprng_testvec *v = &tmpl[i];
        // The three seed parts must fit the generator's seed buffer and the draw must fit result.
        // This is checked before the copies below write to either.
        if (WARN_ON((unsigned int)v->vlen + v->klen + v->dtlen > seedsize || v->rlen > sizeof(result))) {
            err = -EINVAL;
            break;
        }
        memset(result, 0, sizeof(result));
        // The seed is laid out as v, key and dt, one directly behind the other. Parts of 16 bytes
        // each would start at offsets 0, 16 and 32.
        memcpy(seed, v->v, v->vlen);
        memcpy(seed + v->vlen, v->key, v->klen);
        memcpy(seed + v->vlen + v->klen, v->dt, v->dtlen);
        err = crypto_rng_reset(tfm, seed, seedsize);
        if (err) {
            pr_err("alg: cprng: Failed to reset rng for %s\n", algo);
            break;
        }
        // Each draw overwrites result, so the comparison after the loop sees the last one and
        // depends on all the draws before it.
        for (unsigned int j = 0; j < v->loops; j++) {
            err = crypto_rng_get_bytes(tfm, (u8 *)result, v->rlen);
            // A successful draw returns the number of bytes, not 0, so it is compared with the
            // length asked for.
            if (err != v->rlen) {
                pr_err("alg: cprng: Failed to obtain the correct amount of random data for %s "
                       "(requested %d, got %d)\n",
                       algo, v->rlen, err);
                // A short draw is a failure even though its count is not negative.
                err = err < 0 ? err : -EINVAL;
                goto out;
            }
        }
        // After the draws err holds a byte count, which would otherwise be returned as the test's
        // result.
        err = 0;
        if (memcmp(result, v->result, v->rlen)) {
            pr_err("alg: cprng: Test %d failed for %s\n", i, algo);
            hexdump(result, v->rlen);
            err = -EINVAL;
            break;
        }
    }
out:
    kzfree(seed);
    return err;
}

// The first failing vector decides the result. The generator is freed in both cases.
static int alg_test_cprng(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    struct crypto_rng *rng = crypto_alloc_rng(driver, type, mask);
    if (IS_ERR(rng)) {
        pr_err("alg: cprng: Failed to load transform for %s: %ld\n", driver, PTR_ERR(rng));
        return PTR_ERR(rng);
    }
    int err = test_cprng(rng, desc->suite.cprng.vecs, desc->suite.cprng.count);
    crypto_free_rng(rng);
    return err;
}

// The failures of each step, per direction.
struct pcomp_failures {
    // Format strings with their log level in front. Each takes the test number, the driver name
    // and the error, in this order, to match the printk calls in pcomp_run.
    const char *setup, *init, *update, *final_;
};
static const struct pcomp_failures pcomp_compress_failures = {
    KERN_ERR "alg: pcomp: compression setup failed on test %d for %s: error=%d\n",
    KERN_ERR "alg: pcomp: compression init failed on test %d for %s: error=%d\n",
    KERN_ERR "alg: pcomp: compression update failed on test %d for %s: error=%d\n",
    KERN_ERR "alg: pcomp: compression final failed on test %d for %s: error=%d\n",
};
static const struct pcomp_failures pcomp_decompress_failures = {
    KERN_ERR "alg: pcomp: decompression setup failed on test %d for %s: error=%d\n",
    KERN_ERR "alg: pcomp: decompression init failed on test %d for %s: error=%d\n",
    KERN_ERR "alg: pcomp: decompression update failed on test %d for %s: error=%d\n",
    KERN_ERR "alg: pcomp: decompression final failed on test %d for %s: error=%d\n",
};

// One direction of a partial-compression vector: half the input with half
// the output room, the rest of the input, then the rest of the room.
static int pcomp_run(struct crypto_pcomp *tfm, const struct pcomp_testvec *v, int n, bool compress,
                     char *result)
{
    const char *algo = crypto_tfm_alg_driver_name(crypto_pcomp_tfm(tfm));
    const struct pcomp_failures *failed = compress ? &pcomp_compress_failures : &pcomp_decompress_failures;
    const char *What = compress ? "Compression" : "Decompression";
    // The result buffer has COMP_BUF_SIZE bytes and the lengths are signed, so both ends of the
    // range are checked before the lengths are cast to unsigned.
    if (WARN_ON(v->inlen < 0 || v->inlen > COMP_BUF_SIZE || v->outlen < 0 ||
                v->outlen > COMP_BUF_SIZE))
        return -EINVAL;
    // Setup is repeated for each vector, since the parameters belong to the vector and the
    // transform is shared among them.
    int res = compress ? crypto_compress_setup(tfm, v->params, v->paramsize)
                       : crypto_decompress_setup(tfm, v->params, v->paramsize);
    if (res) {
        printk(failed->setup, n, algo, res);
        return res;
    }
    res = compress ? crypto_compress_init(tfm) : crypto_decompress_init(tfm);
    if (res) {
        printk(failed->init, n, algo, res);
        return res;
    }
    memset(result, 0, COMP_BUF_SIZE);
    // The request keeps the position in both buffers from call to call. Half the sizes are offered
    // first, so that the implementation has to stop and resume: for inlen 5 and outlen 101 that is
    // 2 bytes of input and 50 of room.
    struct comp_request req = {
        .next_in = v->input,
        .next_out = result,
        .avail_in = (unsigned int)v->inlen / 2,
        .avail_out = (unsigned int)v->outlen / 2,
    };
    unsigned int produced = 0;
    for (int step = 0; step < 2; step++) {
        // Adds the rest of the input, rounded up, so that an odd length comes out whole: for 5
        // bytes, 2 at first and then 3 more. What the first step left unread is still counted in
        // avail_in.
        if (step)
            req.avail_in += (v->inlen + 1) / 2;
        res = compress ? crypto_compress_update(tfm, &req) : crypto_decompress_update(tfm, &req);
        // Asking for more is fine once the input offered is used up.
        if (res < 0 && (res != -EAGAIN || req.avail_in)) {
            printk(failed->update, n, algo, res);
            return res;
        }
        // A positive return is the number of bytes that call produced. The sum is checked against
        // the request's own accounting at the end.
        if (res > 0)
            produced += res;
    }
    // Brings the room offered in total up to the whole buffer: with outlen 101, 50 bytes earlier
    // and 462 now make 512. Output that is too long can therefore show up as a wrong length.
    req.avail_out += COMP_BUF_SIZE - v->outlen / 2;
    res = compress ? crypto_compress_final(tfm, &req) : crypto_decompress_final(tfm, &req);
    // Decompression may answer -EAGAIN here if it has used up its input; for compression a
    // negative result is an error in each case. The output checks below still apply.
    if (res < 0 && (compress || res != -EAGAIN || req.avail_in)) {
        printk(failed->final_, n, algo, res);
        return res;
    }
    if (res > 0)
        produced += res;
    // All 512 bytes have been offered by now, so what is no longer available was written: 411
    // bytes left means 101 produced.
    if (COMP_BUF_SIZE - req.avail_out != (unsigned int)v->outlen) {
        pr_err("alg: comp: %s test %d failed for %s: output len = %d (expected %d)\n", What, n,
               algo, COMP_BUF_SIZE - req.avail_out, v->outlen);
        return -EINVAL;
    }
    // The lengths returned by the calls must tell the same story as the room used up in the
    // request.
    if (produced != (unsigned int)v->outlen) {
        pr_err("alg: comp: %s test %d failed for %s: returned len = %u (expected %d)\n", What, n,
               algo, produced, v->outlen);
        return -EINVAL;
    }
    if (memcmp(result, v->output, v->outlen)) {
        pr_err("alg: pcomp: %s test %d failed for %s\n", What, n, algo);
        hexdump(result, v->outlen);
        return -EINVAL;
    }
    return 0;
}

// One output buffer serves both directions; pcomp_run clears it before each vector. The loop
// conditions test err, so decompression is not started after a failed compression.
static int test_pcomp(struct crypto_pcomp *tfm, const struct pcomp_testvec *ctemplate,
                      const struct pcomp_testvec *dtemplate, int ctcount, int dtcount)
{
    auto *result = (char *)kmalloc(COMP_BUF_SIZE, GFP_KERNEL);
    if (!result)
        return -ENOMEM;
    int err = 0;
    for (int i = 0; !err && i < ctcount; i++)
        err = pcomp_run(tfm, &ctemplate[i], i + 1, true, result);
    for (int i = 0; !err && i < dtcount; i++)
        err = pcomp_run(tfm, &dtemplate[i], i + 1, false, result);
    kfree(result);
    return err;
}

// Hands both directions to test_pcomp at once. Counts of 0 make it pass with no vector run.
static int alg_test_pcomp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    struct crypto_pcomp *tfm = crypto_alloc_pcomp(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: pcomp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = test_pcomp(tfm, desc->suite.pcomp.comp.vecs, desc->suite.pcomp.decomp.vecs,
                         desc->suite.pcomp.comp.count, desc->suite.pcomp.decomp.count);
    crypto_free_pcomp(tfm);
    return err;
}

// The compression counterpart of alg_test_hash: it loads the driver, runs compression and then
// decompression in test_comp, and frees the transform whatever the result.
static int alg_test_comp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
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

// Called by alg_test directly and not through the table, with the "ecb(...)" entry of the cipher.
// It reads the same vectors as the skcipher test but feeds them block by block through
// test_cipher.
static int alg_test_cipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
    struct crypto_cipher *tfm = crypto_alloc_cipher(driver, type, mask);
    if (IS_ERR(tfm)) {
        pr_err("alg: cipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    const struct cipher_test_suite *suite = &desc->suite.cipher;
    int err = 0;
    // A null pointer means no vectors for that direction. For "ecb(cipher_null)", which has none,
    // the test passes as soon as the cipher loads.
    if (suite->enc.vecs)
        err = test_cipher(tfm, ENCRYPT, suite->enc.vecs, suite->enc.count);
    if (!err && suite->dec.vecs)
        err = test_cipher(tfm, DECRYPT, suite->dec.vecs, suite->dec.count);
    crypto_free_cipher(tfm);
    return err;
}

// Strictly ascending by strcmp of the name: searched by bisection.
extern const struct alg_test_desc alg_test_descs[];
// A new entry must go in its strcmp position, or alg_find_test may miss it or its neighbours.
// Punctuation counts by its character code: "ecb(des)" comes before "ecb(des3_ede)" because ')' is
// lower than '3', and '_' sorts before the small letters. Pair the test function with its own
// suite member. Entries without a suite have null vectors and count 0. Implementation names, such
// as those beginning with "__driver-", stand beside algorithm names because alg_test looks up
// both.
const struct alg_test_desc alg_test_descs[] = {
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
        .alg = "ansi_cprng",
        .test = alg_test_cprng,
        .fips_allowed = 1,
        .suite = { .cprng = { ansi_cprng_tv, ANSI_CPRNG_VECTORS } },
    },
    {
        .alg = "authenc(hmac(sha1),cbc(aes))",
        .test = alg_test_aead,
        .fips_allowed = 1,
        .suite = { .aead = {
            .enc = { authenc_hmac_sha1_cbc_aes_enc_tv, AUTHENC_HMAC_SHA1_CBC_AES_ENC_VECTORS },
            .dec = { authenc_hmac_sha1_cbc_aes_dec_tv, AUTHENC_HMAC_SHA1_CBC_AES_DEC_VECTORS } } },
    },
    {
        .alg = "authenc(hmac(sha256),cbc(aes))",
        .test = alg_test_aead,
        .fips_allowed = 1,
        .suite = { .aead = {
            .enc = { authenc_hmac_sha256_cbc_aes_enc_tv, AUTHENC_HMAC_SHA256_CBC_AES_ENC_VECTORS },
            .dec = { authenc_hmac_sha256_cbc_aes_dec_tv, AUTHENC_HMAC_SHA256_CBC_AES_DEC_VECTORS } } },
    },
    {
        .alg = "authenc(hmac(sha512),cbc(aes))",
        .test = alg_test_aead,
        .fips_allowed = 1,
        .suite = { .aead = {
            .enc = { authenc_hmac_sha512_cbc_aes_enc_tv, AUTHENC_HMAC_SHA512_CBC_AES_ENC_VECTORS },
            .dec = { authenc_hmac_sha512_cbc_aes_dec_tv, AUTHENC_HMAC_SHA512_CBC_AES_DEC_VECTORS } } },
    },
    {
        .alg = "cbc(aes)",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { aes_cbc_enc_tv_template, AES_CBC_ENC_TEST_VECTORS },
                               .dec = { aes_cbc_dec_tv_template, AES_CBC_DEC_TEST_VECTORS } } },
    },
    {
        .alg = "cbc(anubis)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { cbc_anubis_enc_tv, CBC_ANUBIS_ENC_VECTORS },
                               .dec = { cbc_anubis_dec_tv, CBC_ANUBIS_DEC_VECTORS } } },
    },
    {
        .alg = "cbc(blowfish)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { cbc_blowfish_enc_tv, CBC_BLOWFISH_ENC_VECTORS },
                               .dec = { cbc_blowfish_dec_tv, CBC_BLOWFISH_DEC_VECTORS } } },
    },
    {
        .alg = "cbc(camellia)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { cbc_camellia_enc_tv, CBC_CAMELLIA_ENC_VECTORS },
                               .dec = { cbc_camellia_dec_tv, CBC_CAMELLIA_DEC_VECTORS } } },
    },
    {
        .alg = "cbc(cast5)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { cbc_cast5_enc_tv, CBC_CAST5_ENC_VECTORS },
                               .dec = { cbc_cast5_dec_tv, CBC_CAST5_DEC_VECTORS } } },
    },
    {
        .alg = "cbc(cast6)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { cbc_cast6_enc_tv, CBC_CAST6_ENC_VECTORS },
                               .dec = { cbc_cast6_dec_tv, CBC_CAST6_DEC_VECTORS } } },
    },
    {
        .alg = "cbc(des)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { cbc_des_enc_tv, CBC_DES_ENC_VECTORS },
                               .dec = { cbc_des_dec_tv, CBC_DES_DEC_VECTORS } } },
    },
    {
        .alg = "cbc(des3_ede)",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { cbc_des3_ede_enc_tv, CBC_DES3_EDE_ENC_VECTORS },
                               .dec = { cbc_des3_ede_dec_tv, CBC_DES3_EDE_DEC_VECTORS } } },
    },
    {
        .alg = "cbc(serpent)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { cbc_serpent_enc_tv, CBC_SERPENT_ENC_VECTORS },
                               .dec = { cbc_serpent_dec_tv, CBC_SERPENT_DEC_VECTORS } } },
    },
    {
        .alg = "cbc(twofish)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { cbc_twofish_enc_tv, CBC_TWOFISH_ENC_VECTORS },
                               .dec = { cbc_twofish_dec_tv, CBC_TWOFISH_DEC_VECTORS } } },
    },
    {
        .alg = "ccm(aes)",
        .test = alg_test_aead,
        .fips_allowed = 1,
        .suite = { .aead = { .enc = { ccm_aes_enc_tv, CCM_AES_ENC_VECTORS },
                             .dec = { ccm_aes_dec_tv, CCM_AES_DEC_VECTORS } } },
    },
    {
        .alg = "cmac(aes)",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { cmac_aes_hash_tv, CMAC_AES_HASH_VECTORS } },
    },
    {
        .alg = "cmac(des3_ede)",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { cmac_des3_ede_hash_tv, CMAC_DES3_EDE_HASH_VECTORS } },
    },
    { .alg = "compress_null", .test = alg_test_null, .fips_allowed = 0 },
    {
        .alg = "crc32c",
        .test = alg_test_crc32c,
        .fips_allowed = 1,
        .suite = { .hash = { crc32c_hash_tv, CRC32C_HASH_VECTORS } },
    },
    {
        .alg = "crct10dif",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { crct10dif_hash_tv, CRCT10DIF_HASH_VECTORS } },
    },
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
    {
        .alg = "ctr(aes)",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { ctr_aes_enc_tv, CTR_AES_ENC_VECTORS },
                               .dec = { ctr_aes_dec_tv, CTR_AES_DEC_VECTORS } } },
    },
    {
        .alg = "ctr(blowfish)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ctr_blowfish_enc_tv, CTR_BLOWFISH_ENC_VECTORS },
                               .dec = { ctr_blowfish_dec_tv, CTR_BLOWFISH_DEC_VECTORS } } },
    },
    {
        .alg = "ctr(camellia)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ctr_camellia_enc_tv, CTR_CAMELLIA_ENC_VECTORS },
                               .dec = { ctr_camellia_dec_tv, CTR_CAMELLIA_DEC_VECTORS } } },
    },
    {
        .alg = "ctr(cast5)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ctr_cast5_enc_tv, CTR_CAST5_ENC_VECTORS },
                               .dec = { ctr_cast5_dec_tv, CTR_CAST5_DEC_VECTORS } } },
    },
    {
        .alg = "ctr(cast6)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ctr_cast6_enc_tv, CTR_CAST6_ENC_VECTORS },
                               .dec = { ctr_cast6_dec_tv, CTR_CAST6_DEC_VECTORS } } },
    },
    {
        .alg = "ctr(des)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ctr_des_enc_tv, CTR_DES_ENC_VECTORS },
                               .dec = { ctr_des_dec_tv, CTR_DES_DEC_VECTORS } } },
    },
    {
        .alg = "ctr(des3_ede)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ctr_des3_ede_enc_tv, CTR_DES3_EDE_ENC_VECTORS },
                               .dec = { ctr_des3_ede_dec_tv, CTR_DES3_EDE_DEC_VECTORS } } },
    },
    {
        .alg = "ctr(serpent)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ctr_serpent_enc_tv, CTR_SERPENT_ENC_VECTORS },
                               .dec = { ctr_serpent_dec_tv, CTR_SERPENT_DEC_VECTORS } } },
    },
    {
        .alg = "ctr(twofish)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ctr_twofish_enc_tv, CTR_TWOFISH_ENC_VECTORS },
                               .dec = { ctr_twofish_dec_tv, CTR_TWOFISH_DEC_VECTORS } } },
    },
    {
        .alg = "cts(cbc(aes))",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { cts_cbc_aes_enc_tv, CTS_CBC_AES_ENC_VECTORS },
                               .dec = { cts_cbc_aes_dec_tv, CTS_CBC_AES_DEC_VECTORS } } },
    },
    {
        .alg = "deflate",
        .test = alg_test_comp,
        .fips_allowed = 1,
        .suite = { .comp = { .comp = { deflate_comp_tv, DEFLATE_COMP_VECTORS },
                             .decomp = { deflate_decomp_tv, DEFLATE_DECOMP_VECTORS } } },
    },
    { .alg = "digest_null", .test = alg_test_null, .fips_allowed = 0 },
    { .alg = "ecb(__aes-aesni)", .test = alg_test_null, .fips_allowed = 1 },
    {
        .alg = "ecb(aes)",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { aes_enc_tv_template, AES_ENC_TEST_VECTORS },
                               .dec = { aes_dec_tv_template, AES_DEC_TEST_VECTORS } } },
    },
    {
        .alg = "ecb(anubis)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_anubis_enc_tv, ECB_ANUBIS_ENC_VECTORS },
                               .dec = { ecb_anubis_dec_tv, ECB_ANUBIS_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(arc4)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_arc4_enc_tv, ECB_ARC4_ENC_VECTORS },
                               .dec = { ecb_arc4_dec_tv, ECB_ARC4_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(blowfish)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_blowfish_enc_tv, ECB_BLOWFISH_ENC_VECTORS },
                               .dec = { ecb_blowfish_dec_tv, ECB_BLOWFISH_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(camellia)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_camellia_enc_tv, ECB_CAMELLIA_ENC_VECTORS },
                               .dec = { ecb_camellia_dec_tv, ECB_CAMELLIA_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(cast5)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_cast5_enc_tv, ECB_CAST5_ENC_VECTORS },
                               .dec = { ecb_cast5_dec_tv, ECB_CAST5_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(cast6)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_cast6_enc_tv, ECB_CAST6_ENC_VECTORS },
                               .dec = { ecb_cast6_dec_tv, ECB_CAST6_DEC_VECTORS } } },
    },
    { .alg = "ecb(cipher_null)", .test = alg_test_null, .fips_allowed = 0 },
    {
        .alg = "ecb(des)",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { ecb_des_enc_tv, ECB_DES_ENC_VECTORS },
                               .dec = { ecb_des_dec_tv, ECB_DES_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(des3_ede)",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { ecb_des3_ede_enc_tv, ECB_DES3_EDE_ENC_VECTORS },
                               .dec = { ecb_des3_ede_dec_tv, ECB_DES3_EDE_DEC_VECTORS } } },
    },
    { .alg = "ecb(fcrypt)", .test = alg_test_skcipher, .fips_allowed = 0 },
    {
        .alg = "ecb(khazad)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_khazad_enc_tv, ECB_KHAZAD_ENC_VECTORS },
                               .dec = { ecb_khazad_dec_tv, ECB_KHAZAD_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(seed)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_seed_enc_tv, ECB_SEED_ENC_VECTORS },
                               .dec = { ecb_seed_dec_tv, ECB_SEED_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(serpent)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_serpent_enc_tv, ECB_SERPENT_ENC_VECTORS },
                               .dec = { ecb_serpent_dec_tv, ECB_SERPENT_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(tea)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_tea_enc_tv, ECB_TEA_ENC_VECTORS },
                               .dec = { ecb_tea_dec_tv, ECB_TEA_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(tnepres)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_tnepres_enc_tv, ECB_TNEPRES_ENC_VECTORS },
                               .dec = { ecb_tnepres_dec_tv, ECB_TNEPRES_DEC_VECTORS } } },
    },
    {
        .alg = "ecb(twofish)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_twofish_enc_tv, ECB_TWOFISH_ENC_VECTORS },
                               .dec = { ecb_twofish_dec_tv, ECB_TWOFISH_DEC_VECTORS } } },
    },
    { .alg = "ecb(xeta)", .test = alg_test_skcipher, .fips_allowed = 0 },
    {
        .alg = "ecb(xtea)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { ecb_xtea_enc_tv, ECB_XTEA_ENC_VECTORS },
                               .dec = { ecb_xtea_dec_tv, ECB_XTEA_DEC_VECTORS } } },
    },
    {
        .alg = "gcm(aes)",
        .test = alg_test_aead,
        .fips_allowed = 1,
        .suite = { .aead = { .enc = { gcm_aes_enc_tv, GCM_AES_ENC_VECTORS },
                             .dec = { gcm_aes_dec_tv, GCM_AES_DEC_VECTORS } } },
    },
    {
        .alg = "ghash",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { ghash_hash_tv, GHASH_HASH_VECTORS } },
    },
    { .alg = "hmac(crc32)", .test = alg_test_hash, .fips_allowed = 0 },
    {
        .alg = "hmac(md5)",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { hmac_md5_hash_tv, HMAC_MD5_HASH_VECTORS } },
    },
    {
        .alg = "hmac(rmd128)",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { hmac_rmd128_hash_tv, HMAC_RMD128_HASH_VECTORS } },
    },
    {
        .alg = "hmac(rmd160)",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { hmac_rmd160_hash_tv, HMAC_RMD160_HASH_VECTORS } },
    },
    {
        .alg = "hmac(sha1)",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { hmac_sha1_hash_tv, HMAC_SHA1_HASH_VECTORS } },
    },
    {
        .alg = "hmac(sha224)",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { hmac_sha224_hash_tv, HMAC_SHA224_HASH_VECTORS } },
    },
    {
        .alg = "hmac(sha256)",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { hmac_sha256_hash_tv, HMAC_SHA256_HASH_VECTORS } },
    },
    {
        .alg = "hmac(sha384)",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { hmac_sha384_hash_tv, HMAC_SHA384_HASH_VECTORS } },
    },
    {
        .alg = "hmac(sha512)",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { hmac_sha512_hash_tv, HMAC_SHA512_HASH_VECTORS } },
    },
    {
        .alg = "lrw(aes)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { lrw_aes_enc_tv, LRW_AES_ENC_VECTORS },
                               .dec = { lrw_aes_dec_tv, LRW_AES_DEC_VECTORS } } },
    },
    {
        .alg = "lrw(camellia)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { lrw_camellia_enc_tv, LRW_CAMELLIA_ENC_VECTORS },
                               .dec = { lrw_camellia_dec_tv, LRW_CAMELLIA_DEC_VECTORS } } },
    },
    {
        .alg = "lrw(cast6)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { lrw_cast6_enc_tv, LRW_CAST6_ENC_VECTORS },
                               .dec = { lrw_cast6_dec_tv, LRW_CAST6_DEC_VECTORS } } },
    },
    {
        .alg = "lrw(serpent)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { lrw_serpent_enc_tv, LRW_SERPENT_ENC_VECTORS },
                               .dec = { lrw_serpent_dec_tv, LRW_SERPENT_DEC_VECTORS } } },
    },
    {
        .alg = "lrw(twofish)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { lrw_twofish_enc_tv, LRW_TWOFISH_ENC_VECTORS },
                               .dec = { lrw_twofish_dec_tv, LRW_TWOFISH_DEC_VECTORS } } },
    },
    {
        .alg = "lzo",
        .test = alg_test_comp,
        .fips_allowed = 1,
        .suite = { .comp = { .comp = { lzo_comp_tv, LZO_COMP_VECTORS },
                             .decomp = { lzo_decomp_tv, LZO_DECOMP_VECTORS } } },
    },
    {
        .alg = "md4",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { md4_hash_tv, MD4_HASH_VECTORS } },
    },
    {
        .alg = "md5",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { md5_tv_template, MD5_TEST_VECTORS } },
    },
    {
        .alg = "michael_mic",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { michael_mic_hash_tv, MICHAEL_MIC_HASH_VECTORS } },
    },
    {
        .alg = "ofb(aes)",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { ofb_aes_enc_tv, OFB_AES_ENC_VECTORS },
                               .dec = { ofb_aes_dec_tv, OFB_AES_DEC_VECTORS } } },
    },
    { .alg = "pcbc(fcrypt)", .test = alg_test_skcipher, .fips_allowed = 0 },
    {
        .alg = "rfc3686(ctr(aes))",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { rfc3686_ctr_aes_enc_tv, RFC3686_CTR_AES_ENC_VECTORS },
                               .dec = { rfc3686_ctr_aes_dec_tv, RFC3686_CTR_AES_DEC_VECTORS } } },
    },
    {
        .alg = "rfc4106(gcm(aes))",
        .test = alg_test_aead,
        .fips_allowed = 0,
        .suite = { .aead = { .enc = { rfc4106_gcm_aes_enc_tv, RFC4106_GCM_AES_ENC_VECTORS },
                             .dec = { rfc4106_gcm_aes_dec_tv, RFC4106_GCM_AES_DEC_VECTORS } } },
    },
    {
        .alg = "rfc4309(ccm(aes))",
        .test = alg_test_aead,
        .fips_allowed = 1,
        .suite = { .aead = { .enc = { rfc4309_ccm_aes_enc_tv, RFC4309_CCM_AES_ENC_VECTORS },
                             .dec = { rfc4309_ccm_aes_dec_tv, RFC4309_CCM_AES_DEC_VECTORS } } },
    },
    {
        .alg = "rfc4543(gcm(aes))",
        .test = alg_test_aead,
        .fips_allowed = 0,
        .suite = { .aead = { .enc = { rfc4543_gcm_aes_enc_tv, RFC4543_GCM_AES_ENC_VECTORS },
                             .dec = { rfc4543_gcm_aes_dec_tv, RFC4543_GCM_AES_DEC_VECTORS } } },
    },
    {
        .alg = "rmd128",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { rmd128_hash_tv, RMD128_HASH_VECTORS } },
    },
    {
        .alg = "rmd160",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { rmd160_hash_tv, RMD160_HASH_VECTORS } },
    },
    {
        .alg = "rmd256",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { rmd256_hash_tv, RMD256_HASH_VECTORS } },
    },
    {
        .alg = "rmd320",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { rmd320_hash_tv, RMD320_HASH_VECTORS } },
    },
    {
        .alg = "salsa20",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { salsa20_enc_tv, SALSA20_ENC_VECTORS } } },
    },
    {
        .alg = "sha1",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { sha1_tv_template, SHA1_TEST_VECTORS } },
    },
    {
        .alg = "sha224",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { sha224_hash_tv, SHA224_HASH_VECTORS } },
    },
    {
        .alg = "sha256",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { sha256_hash_tv, SHA256_HASH_VECTORS } },
    },
    {
        .alg = "sha384",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { sha384_hash_tv, SHA384_HASH_VECTORS } },
    },
    {
        .alg = "sha512",
        .test = alg_test_hash,
        .fips_allowed = 1,
        .suite = { .hash = { sha512_hash_tv, SHA512_HASH_VECTORS } },
    },
    {
        .alg = "tgr128",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { tgr128_hash_tv, TGR128_HASH_VECTORS } },
    },
    {
        .alg = "tgr160",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { tgr160_hash_tv, TGR160_HASH_VECTORS } },
    },
    {
        .alg = "tgr192",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { tgr192_hash_tv, TGR192_HASH_VECTORS } },
    },
    { .alg = "vmac(aes)", .test = alg_test_hash, .fips_allowed = 0 },
    {
        .alg = "wp256",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { wp256_hash_tv, WP256_HASH_VECTORS } },
    },
    {
        .alg = "wp384",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { wp384_hash_tv, WP384_HASH_VECTORS } },
    },
    {
        .alg = "wp512",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { wp512_hash_tv, WP512_HASH_VECTORS } },
    },
    {
        .alg = "xcbc(aes)",
        .test = alg_test_hash,
        .fips_allowed = 0,
        .suite = { .hash = { xcbc_aes_hash_tv, XCBC_AES_HASH_VECTORS } },
    },
    {
        .alg = "xts(aes)",
        .test = alg_test_skcipher,
        .fips_allowed = 1,
        .suite = { .cipher = { .enc = { xts_aes_enc_tv, XTS_AES_ENC_VECTORS },
                               .dec = { xts_aes_dec_tv, XTS_AES_DEC_VECTORS } } },
    },
    {
        .alg = "xts(camellia)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { xts_camellia_enc_tv, XTS_CAMELLIA_ENC_VECTORS },
                               .dec = { xts_camellia_dec_tv, XTS_CAMELLIA_DEC_VECTORS } } },
    },
    {
        .alg = "xts(cast6)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { xts_cast6_enc_tv, XTS_CAST6_ENC_VECTORS },
                               .dec = { xts_cast6_dec_tv, XTS_CAST6_DEC_VECTORS } } },
    },
    {
        .alg = "xts(serpent)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { xts_serpent_enc_tv, XTS_SERPENT_ENC_VECTORS },
                               .dec = { xts_serpent_dec_tv, XTS_SERPENT_DEC_VECTORS } } },
    },
    {
        .alg = "xts(twofish)",
        .test = alg_test_skcipher,
        .fips_allowed = 0,
        .suite = { .cipher = { .enc = { xts_twofish_enc_tv, XTS_TWOFISH_ENC_VECTORS },
                               .dec = { xts_twofish_dec_tv, XTS_TWOFISH_DEC_VECTORS } } },
    },
    {
        .alg = "zlib",
        .test = alg_test_pcomp,
        .fips_allowed = 1,
        .suite = { .pcomp = { .comp = { zlib_comp_tv, ZLIB_COMP_VECTORS },
                              .decomp = { zlib_decomp_tv, ZLIB_DECOMP_VECTORS } } },
    },
};

// Set by the first call of alg_test, so that the order of the table is checked once and not for
// each algorithm.
static bool alg_test_descs_checked;

// Compares each entry with the one before it, which is enough to prove the whole table strictly
// ascending. It only warns: the tests still run with a badly ordered table, but lookups may then
// fail to find an entry.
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

// Bisection over the half-open range from start to end; returns the index or -1. The match is
// exact, so "sha1" does not find "hmac(sha1)".
static int alg_find_test(const char *alg)
{
    int start = 0, end = (int)ARRAY_SIZE(alg_test_descs);
    while (start < end) {
        // The midpoint rounds down and thus stays below end, so each step shrinks the range. With
        // start 3 and end 4 it is 3, and the next step either matches or empties the range.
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

// Looks up the algorithm name and the driver name, applies the FIPS rules and runs the matching
// tests. Returns 0 for a pass or for a name without a test, and a negative error otherwise.
int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
    // Declared up front without initialisers, because C++ does not let a goto jump forward over an
    // initialised declaration in the same scope.
    int i, j, rc;
    if (!READ_ONCE(alg_test_descs_checked)) {
        // The flag is set before the check runs. Two first calls at the same moment may both run
        // it, which costs no more than a repeated warning, since the check only reads the table.
        WRITE_ONCE(alg_test_descs_checked, true);
        alg_check_test_descs_order();
    }

    // The table has no entries for bare block ciphers. "aes" is looked up as "ecb(aes)", whose
    // vectors test_cipher can use, because ECB treats each block on its own.
    if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
        char nalg[CRYPTO_MAX_ALG_NAME];
        // snprintf returns the length it needed, so a value equal to the buffer size already means
        // that the name was cut off. A shortened name could miss its entry or match another one.
        if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
            return -ENAMETOOLONG;
        i = alg_find_test(nalg);
        if (i < 0)
            goto notest;
        // A bare cipher takes its FIPS permission from its ECB entry.
        if (fips_enabled && !alg_test_descs[i].fips_allowed)
            goto non_fips_alg;
        // The entry's own test function is passed over, since it would try to allocate the cipher
        // as a skcipher.
        rc = alg_test_cipher(alg_test_descs + i, driver, type, mask);
        goto test_done;
    }

    i = alg_find_test(alg);
    j = alg_find_test(driver);
    // One match, by either name, is enough to have a test.
    if (i < 0 && j < 0)
        goto notest;
    // If both names have entries, both must be allowed. The refusal comes before any test code
    // runs, and it returns an error where a failed test would panic.
    if (fips_enabled && ((i >= 0 && !alg_test_descs[i].fips_allowed) ||
                         (j >= 0 && !alg_test_descs[j].fips_allowed)))
        goto non_fips_alg;
    rc = 0;
    // ORing keeps rc nonzero if either run fails, so a pass by one name cannot hide a failure by
    // the other.
    if (i >= 0)
        rc |= alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
    // The indices are equal when the driver name is the same as the algorithm name; the entry has
    // then already been run.
    if (j >= 0 && j != i)
        rc |= alg_test_descs[j].test(alg_test_descs + j, driver, type, mask);

test_done:
    // In FIPS mode a failed self-test stops the system here and the error is not returned. Outside
    // it the caller gets the error and decides.
    if (fips_enabled && rc)
        panic("%s: %s alg self test failed in fips mode!\n", driver, alg);
    if (fips_enabled && !rc)
        pr_info("alg: self-tests for %s (%s) passed\n", driver, alg);
    return rc;

notest:
    // A name without an entry is logged and answered with 0, like a pass. The jump here comes
    // before the FIPS permission test, as there is no entry whose flag could be read.
    pr_info("alg: No test for %s (%s)\n", alg, driver);
    return 0;
non_fips_alg:
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(alg_test);

} // extern "C"
