// In the booted image: block-cipher modes over AES with the published
// examples of the modes, through both interfaces and over scatter lists in
// high memory; the IV generators; the default random-number generator; the
// asynchronous hash adapter; AEAD through a generator instance.
#include <tovra/ktest.h>
#include <tovra/crypto/internal/skcipher.h>
#include <tovra/crypto/internal/hash.h>
#include <tovra/crypto/aead.h>
#include <tovra/crypto/rng.h>
#include <tovra/gfp.h>
#include <tovra/hexdump.h>
#include <tovra/highmem.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/byteorder.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/workqueue.h>
#include <tovra/jiffies.h>
#include "internal.h"

namespace {

// Size of the text buffers in run_mode. The examples are four 16-byte blocks, 4 * 16 = 64, and
// unhex does not check the room at its destination, so a longer vector needs this raised first.
constexpr unsigned int MAX_TEXT = 64;

// The values are hex strings and no length is stored beside them: run_mode takes the key, text and
// IV lengths from what unhex returns, so 32 digits of key select a 16-byte key.
struct mode_vector {
    const char *name;
    const char *key;
    const char *iv;     // none for ecb
    const char *pt;
    const char *ct;
};

// The examples of the block-cipher modes publication for AES: four blocks
// each, under the 128-, 192- and 256-bit example keys.
#define PT "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51" \
           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"
#define K128 "2b7e151628aed2a6abf7158809cf4f3c"
#define K192 "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"
#define K256 "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"
#define IV "000102030405060708090a0b0c0d0e0f"
const mode_vector mode_vectors[] = {
    { "ecb(aes)", K128, nullptr, PT,
      "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
      "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4" },
    { "ecb(aes)", K192, nullptr, PT,
      "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
      "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e" },
    { "ecb(aes)", K256, nullptr, PT,
      "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
      "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7" },
    { "cbc(aes)", K128, IV, PT,
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7" },
    { "cbc(aes)", K192, IV, PT,
      "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
      "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd" },
    { "cbc(aes)", K256, IV, PT,
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b" },
};

// Returns the number of bytes written, or 0 when a digit is not hex, so callers can treat 0 as a
// bad string. An odd last digit is dropped by the division. The caller must provide strlen(hex) /
// 2 bytes at dst.
unsigned int unhex(u8 *dst, const char *hex)
{
    unsigned int n = strlen(hex) / 2;
    if (hex2bin(dst, hex, n))
        return 0;
    return n;
}

// A scatter list of pieces, each on a block of two pages of its own taken
// from high memory when there is any: offsets near page ends, entries over
// a page boundary.
struct piece { unsigned int offset, len; };

// Owns the pages behind its list and frees them when it goes out of scope, so a request using sg
// must have finished by then. With room for six entries, build must not be asked for more.
struct test_sg {
    struct scatterlist sg[6];
    struct page *pages[6];
    unsigned int n = 0;

    bool build(const piece *p, unsigned int count)
    {
        sg_init_table(sg, count);
        // The member n is the loop counter itself. If an allocation fails at entry 2, n stays at 2
        // and the destructor frees just the two blocks that were obtained.
        for (n = 0; n < count; n++) {
            // Order 1 gives two adjoining pages, 8192 bytes with 4096-byte pages, so an offset
            // plus a length may run up to 8192 and cross the boundary in the middle.
            pages[n] = alloc_pages(GFP_HIGHUSER, 1);
            if (!pages[n])
                return false;
            sg_set_page(&sg[n], pages[n], p[n].len, p[n].offset);
        }
        return true;
    }
    ~test_sg()
    {
        for (unsigned int i = 0; i < n; i++)
            __free_pages(pages[i], 1);
    }
    void put(const u8 *buf, unsigned int len) { sg_copy_from_buffer(sg, n, buf, len); }
    void get(u8 *buf, unsigned int len) { sg_copy_to_buffer(sg, n, buf, len); }
};

// Describes how the text is cut up for one run. The pieces of src, and those of dst when there are
// some, must add up to the 64 bytes of the examples.
struct layout {
    const char *name;
    piece src[3];
    unsigned int nsrc;
    piece dst[3];
    unsigned int ndst;  // 0: in place
};
// In the second layout 10 + 37 + 17 = 64. Its first piece crosses a page after 6 bytes, its last
// ends exactly at 8175 + 17 = 8192, and the first cipher block takes 10 bytes from one entry and 6
// from the next. In the third, source and destination break at different places, after 21 and 19
// bytes, so the second block is split 5 and 11 on reading but 3 and 13 on writing.
const layout layouts[] = {
    { "one entry in place", { { 0, 64 } }, 1, {}, 0 },
    { "odd pieces in place", { { 4090, 10 }, { 4000, 37 }, { 8175, 17 } }, 3, {}, 0 },
    { "odd pieces apart", { { 4091, 21 }, { 1, 43 } }, 2, { { 4083, 19 }, { 4096 - 7, 45 } }, 2 },
};

// Encrypts and then decrypts one example in one layout, with a new transform for each direction,
// through the asynchronous interface or the synchronous one. Both passes are compared with the
// published bytes, not with each other, so two errors that cancel out would still show.
void run_mode(struct ktest *__kt, const mode_vector &v, const layout &l, bool async)
{
    u8 key[32], iv[16], ivwant[16], pt[MAX_TEXT], ct[MAX_TEXT], out[MAX_TEXT];
    unsigned int klen = unhex(key, v.key), len = unhex(pt, v.pt);
    // Guards the table itself: a mistyped digit makes unhex return 0, and plaintext and ciphertext
    // must have the same length because these modes add no padding.
    KASSERT(unhex(ct, v.ct) == len && klen);
    // With no IV in the vector ivlen is 0. The array iv then stays unset, and the checks on it
    // further down are skipped.
    unsigned int ivlen = v.iv ? unhex(iv, v.iv) : 0;

    test_sg src, dst;
    KASSERT(src.build(l.src, l.nsrc) && dst.build(l.dst, l.ndst));
    // In place, source and destination are the same list, and the result is read back from src.
    struct scatterlist *dsg = l.ndst ? dst.sg : src.sg;
    test_sg &dout = l.ndst ? dst : src;

    for (int dir = 0; dir < 2; dir++) {
        const u8 *in = dir ? ct : pt, *want = dir ? pt : ct;
        // Written again for each direction: in place the list holds the last result, while apart
        // it still holds the plaintext of the first pass.
        src.put(in, len);
        // The cipher calls overwrite iv with the chaining value, so decryption would start from
        // the last ciphertext block if the IV were not loaded again.
        if (ivlen)
            unhex(iv, v.iv);
        int err;
        if (async) {
            struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher(v.name, 0, 0);
            KASSERT(!IS_ERR(tfm), "%s: %ld", v.name, PTR_ERR(tfm));
            KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, klen), 0);
            struct ablkcipher_request *req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
            KASSERT(req);
            // With no completion callback the test has no way to learn of a later end. The
            // operation has to be finished when the call returns, which is why the request is
            // freed right after it and 0 is the one accepted result.
            ablkcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
            ablkcipher_request_set_crypt(req, src.sg, dsg, len, iv);
            err = dir ? crypto_ablkcipher_decrypt(req) : crypto_ablkcipher_encrypt(req);
            ablkcipher_request_free(req);
            crypto_free_ablkcipher(tfm);
        } else {
            struct crypto_blkcipher *tfm = crypto_alloc_blkcipher(v.name, 0, 0);
            KASSERT(!IS_ERR(tfm), "%s: %ld", v.name, PTR_ERR(tfm));
            // For the ecb vectors this checks that the mode reports an IV size of 0, for cbc that
            // it reports 16.
            KEXPECT_EQ(crypto_blkcipher_ivsize(tfm), ivlen);
            KEXPECT_EQ(crypto_blkcipher_setkey(tfm, key, klen), 0);
            struct blkcipher_desc desc = { .tfm = tfm, .info = iv, .flags = 0 };
            err = dir ? crypto_blkcipher_decrypt_iv(&desc, dsg, src.sg, len)
                      : crypto_blkcipher_encrypt_iv(&desc, dsg, src.sg, len);
            crypto_free_blkcipher(tfm);
        }
        KEXPECT_EQ(err, 0, "%s %s %s", v.name, l.name, dir ? "decrypt" : "encrypt");
        // Cleared so that bytes left on the stack by an earlier run cannot pass for output if the
        // copy comes up short.
        memset(out, 0, len);
        dout.get(out, len);
        KEXPECT(!memcmp(out, want, len), "%s key %u %s %s %s", v.name, klen, l.name,
                dir ? "decrypt" : "encrypt", async ? "async" : "sync");
        // The IV left for the next request: the last ciphertext block.
        if (ivlen) {
            // The same block is expected in both directions: encryption has just produced it, and
            // decryption has read it as its last input.
            memcpy(ivwant, ct + len - 16, 16);
            KEXPECT(!memcmp(iv, ivwant, 16), "%s: chaining value", v.name);
        }
    }
}

// Six vectors, three layouts and two interfaces make 36 runs, each covering both directions.
KTEST(crypto_types, modes_over_aes_give_the_published_examples)
{
    for (const mode_vector &v : mode_vectors)
        for (const layout &l : layouts)
            for (int async = 0; async < 2; async++)
                run_mode(__kt, v, l, async);
}

// Checks that wrong key and data lengths are refused with the right error and the right result
// flag. The two are tested apart because a request can be too long for its list and still be a
// whole number of blocks.
KTEST(crypto_types, block_cipher_bad_input)
{
    struct crypto_blkcipher *tfm = crypto_alloc_blkcipher("cbc(aes)", 0, 0);
    KASSERT(!IS_ERR(tfm));
    // The key array has 33 bytes because the longest bad length is 33. It also leaves room for a
    // 16-byte key starting at key + 1.
    u8 key[33] = {}, iv[16] = {};
    u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
    KASSERT(buf);
    static const unsigned int bad_lengths[] = { 0, 15, 17, 33 };
    for (unsigned int bad : bad_lengths) {
        // The result flags stay on the transform. Without clearing them, the flag set for the
        // first bad length would satisfy the check for the later ones.
        crypto_blkcipher_clear_flags(tfm, CRYPTO_TFM_RES_MASK);
        KEXPECT_EQ(crypto_blkcipher_setkey(tfm, key, bad), -EINVAL, "key of %u bytes", bad);
        KEXPECT(crypto_blkcipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
    }
    KEXPECT_EQ(crypto_blkcipher_setkey(tfm, key, 24), 0);
    KEXPECT_EQ(crypto_blkcipher_setkey(tfm, key + 1, 16), 0, "a misaligned key is copied");

    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    // The two entries hold 24 + 16 = 40 bytes with a gap between them in buf. In the 32-byte case
    // the second block therefore takes 8 bytes from each entry.
    sg_set_buf(&sg[0], buf, 24);
    sg_set_buf(&sg[1], buf + 32, 16);
    // 40 bytes fill the list exactly but make two and a half blocks, so the block length is at
    // fault. 64 bytes are four whole blocks, so the call fails without the block-length flag. Zero
    // bytes is a valid request that succeeds.
    const struct { unsigned int nbytes; int err; bool bad_block; } cases[] = {
        { 8, -EINVAL, true },       // less than a block
        { 40, -EINVAL, true },      // not a whole number of blocks
        { 64, -EINVAL, false },     // more than the list holds
        { 32, 0, false },
        { 0, 0, false },
    };
    for (auto c : cases) {
        // A new descriptor for each case starts with flags at 0, so a flag seen afterwards was set
        // by this call.
        struct blkcipher_desc desc = { .tfm = tfm, .info = iv, .flags = 0 };
        KEXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, sg, sg, c.nbytes), c.err, "%u bytes", c.nbytes);
        KEXPECT_EQ(!!(desc.flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN), c.bad_block, "%u bytes", c.nbytes);
    }
    kfree(buf);
    crypto_free_blkcipher(tfm);
}

// Decrypts one block with ecb(aes) under key.
void aes_decrypt_block(struct ktest *__kt, const u8 *key, const u8 *in, u8 *out)
{
    struct crypto_cipher *aes = crypto_alloc_cipher("aes", 0, 0);
    KASSERT(!IS_ERR(aes));
    KEXPECT_EQ(crypto_cipher_setkey(aes, key, 16), 0);
    crypto_cipher_decrypt_one(aes, out, in);
    crypto_free_cipher(aes);
}

// Runs one generating encryption of len bytes in place at buf; the IV
// produced goes to giv.
int givencrypt(struct crypto_ablkcipher *tfm, u8 *buf, unsigned int len, u8 *giv, u64 seq, u8 *info)
{
    struct skcipher_givcrypt_request *req = skcipher_givcrypt_alloc(tfm, GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    struct scatterlist sg;
    sg_init_one(&sg, buf, len);
    skcipher_givcrypt_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
    skcipher_givcrypt_set_crypt(req, &sg, &sg, len, info);
    skcipher_givcrypt_set_giv(req, giv, seq);
    int err = crypto_skcipher_givencrypt(req);
    skcipher_givcrypt_free(req);
    return err;
}

// Checks that buf decrypts to plain under cbc(aes) with IV giv.
void expect_cbc_plain(struct ktest *__kt, const u8 *key, const u8 *giv, const u8 *buf,
                      const u8 *plain, unsigned int len)
{
    struct crypto_blkcipher *tfm = crypto_alloc_blkcipher("cbc(aes)", 0, 0);
    KASSERT(!IS_ERR(tfm));
    KEXPECT_EQ(crypto_blkcipher_setkey(tfm, key, 16), 0);
    u8 iv[16], copy[64];
    // Decryption overwrites both its IV and its data, and callers still compare giv and buf with
    // later requests, so it works on copies.
    memcpy(iv, giv, 16);
    memcpy(copy, buf, len);
    struct scatterlist sg;
    sg_init_one(&sg, copy, len);
    struct blkcipher_desc desc = { .tfm = tfm, .info = iv, .flags = 0 };
    KEXPECT_EQ(crypto_blkcipher_decrypt_iv(&desc, &sg, &sg, len), 0);
    KEXPECT(!memcmp(copy, plain, len));
    crypto_free_blkcipher(tfm);
}

// Looks up plain cbc(aes) and checks that what comes back is a generator instance around it. It
// then opens the generated IVs with the raw cipher to see how they were built.
KTEST(crypto_types, default_generator_is_eseqiv_and_encrypts_the_sequence_number)
{
    u8 key[16], plain[48];
    unhex(key, K128);
    unhex(plain, PT);
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
    KASSERT(!IS_ERR(tfm), "%ld", PTR_ERR(tfm));
    // Kept after the transform is freed, for the lookup at the end, where the pointer is compared
    // and not followed.
    struct crypto_alg *alg = crypto_ablkcipher_tfm(tfm)->__crt_alg;
    KEXPECT_EQ(alg->cra_flags & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_GIVCIPHER);
    KEXPECT(alg->cra_flags & CRYPTO_ALG_GENIV);
    KEXPECT(!strcmp(alg->cra_name, "cbc(aes)"), "named like the cipher: %s", alg->cra_name);
    KEXPECT(!strcmp(crypto_tfm_alg_instance(crypto_ablkcipher_tfm(tfm))->tmpl->name, "eseqiv"));
    KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 16), 0);

    u8 giv[2][16], buf[2][48], info[16], seqblock[2][16];
    // The two sequence numbers end in the bytes 08 and 09 and are otherwise equal, so the blocks
    // behind their IVs should differ in a single bit.
    for (int i = 0; i < 2; i++) {
        memcpy(buf[i], plain, sizeof(plain));
        KEXPECT_EQ(givencrypt(tfm, buf[i], sizeof(plain), giv[i], 0x0102030405060708ull + i, info), 0);
        // The data is encrypted under the IV handed out...
        expect_cbc_plain(__kt, key, giv[i], buf[i], plain, sizeof(plain));
        // ...and the chaining value left is the last ciphertext block.
        KEXPECT(!memcmp(info, buf[i] + 32, 16));
        aes_decrypt_block(__kt, key, giv[i], seqblock[i]);
    }
    // Each IV is the encryption of the sequence number's block under the
    // salt: the two decrypt to blocks that differ as the numbers do.
    u8 want[16] = {};
    // Each decrypted IV is the salt XORed with its number's block, and XORing the two cancels the
    // salt. What remains is 08 ^ 09 = 01, and since the number is stored with its lowest byte
    // last, it lands in byte 15.
    want[15] = 1;
    crypto_xor(seqblock[0], seqblock[1], 16);
    KEXPECT(!memcmp(seqblock[0], want, 16));
    // Different numbers must give different IVs under the same key and salt.
    KEXPECT(memcmp(giv[0], giv[1], 16));
    crypto_free_ablkcipher(tfm);

    // A later lookup finds the instance made the first time.
    struct crypto_ablkcipher *again = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
    KASSERT(!IS_ERR(again));
    KEXPECT_EQ(crypto_ablkcipher_tfm(again)->__crt_alg, alg);
    crypto_free_ablkcipher(again);
}

// Another caller's request, made while the first call on a transform has
// just switched it to the regular operation.
struct skcipher_givcrypt_request *window_req;
u8 window_giv[16];
int window_err;
// Runs inside the first generating call on the transform, in the same task. It can make no checks
// itself, so it leaves the error in window_err for the test.
void givencrypt_in_window(struct crypto_ablkcipher *)
{
    window_err = crypto_skcipher_givencrypt(window_req);
}

// Sends a request at the moment the transform has switched over, then asks for the same sequence
// number again later. If the salt were made after the switch, the early request would have used
// other salt bytes and the two IVs would differ.
KTEST(crypto_types, eseqiv_salt_is_made_before_the_regular_operation_is_seen)
{
    u8 key[16], first[16] = {}, later[16] = {}, window_buf[16] = {}, giv[2][16], info[3][16];
    unhex(key, K128);
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("cbc(aes)", 0, 0);
    KASSERT(!IS_ERR(tfm), "%ld", PTR_ERR(tfm));
    KASSERT(!strcmp(crypto_tfm_alg_instance(crypto_ablkcipher_tfm(tfm))->tmpl->name, "eseqiv"));
    KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 16), 0);
    window_req = skcipher_givcrypt_alloc(tfm, GFP_KERNEL);
    KASSERT(window_req);
    struct scatterlist sg;
    sg_init_one(&sg, window_buf, 16);
    // Inside the first call's lock: it must not sleep.
    skcipher_givcrypt_set_callback(window_req, 0, nullptr, nullptr);
    skcipher_givcrypt_set_crypt(window_req, &sg, &sg, 16, info[2]);
    // Number 7 is used here and again in the last call, while the first call uses 1, so just the
    // window and the last request should agree.
    skcipher_givcrypt_set_giv(window_req, window_giv, 7);
    // A value no successful call returns, so a hook that did not run cannot look like success.
    window_err = -1;

    auto &pause = crypto_detail::eseqiv_switched_pause;
    // The function goes in before the task, because setting the task is what arms the hook.
    pause.fn = givencrypt_in_window;
    WRITE_ONCE(pause.task, current);
    KEXPECT_EQ(givencrypt(tfm, first, 16, giv[0], 1, info[0]), 0);
    // The task pointer is read back as null once the hook has run, which tells a pause that
    // happened from one that was passed by.
    bool paused = !READ_ONCE(pause.task);
    // Disarms the hook in case it did not run. Left armed, it could run in a later test and send a
    // request that has been freed by then.
    WRITE_ONCE(pause.task, nullptr);
    KEXPECT(paused);
    KEXPECT_EQ(window_err, 0);
    // The IV depends on the salt and the sequence number only: the same
    // number later gives the same IV.
    KEXPECT_EQ(givencrypt(tfm, later, 16, giv[1], 7, info[1]), 0);
    KEXPECT(!memcmp(window_giv, giv[1], 16), "the request in the window used another salt");
    skcipher_givcrypt_free(window_req);
    crypto_free_ablkcipher(tfm);
}

// Runs three requests in a row on one transform, once for each kind of chainiv. The first IV has
// no predecessor and is checked by decryption alone; the later ones must also equal the last
// ciphertext block of the request before.
KTEST(crypto_types, chainiv_chains_each_iv_from_the_last_ciphertext)
{
    u8 key[16], plain[48];
    unhex(key, K128);
    unhex(plain, PT);
    // Asynchronous (queued through the work queue) and synchronous kinds.
    static const u32 masks[] = { 0, CRYPTO_ALG_ASYNC };
    for (u32 mask : masks) {
        struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("chainiv(cbc(aes))", 0, mask);
        KASSERT(!IS_ERR(tfm), "%ld", PTR_ERR(tfm));
        KEXPECT_EQ(!!(crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_flags & CRYPTO_ALG_ASYNC), !mask);
        KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 16), 0);
        u8 giv[3][16], buf[3][48], info[16];
        for (int i = 0; i < 3; i++) {
            memcpy(buf[i], plain, sizeof(plain));
            // Requests go one at a time, so the transform is idle for each, and even the
            // asynchronous kind is expected to finish at once with 0 instead of queueing.
            KEXPECT_EQ(givencrypt(tfm, buf[i], sizeof(plain), giv[i], i, info), 0);
            expect_cbc_plain(__kt, key, giv[i], buf[i], plain, sizeof(plain));
            if (i)
                KEXPECT(!memcmp(giv[i], buf[i - 1] + 32, 16), "request %d", i);
        }
        crypto_free_ablkcipher(tfm);
    }
}

// An asynchronous cipher whose first encryption, once armed, waits until
// released: the request on which a chainiv transform is busy.
struct completion slow_entered, slow_release, slow_first_done, slow_all_done;
atomic_t slow_armed, slow_completions;
int slow_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen) { return 0; }
// The exchange takes the armed value and clears it in one step, so a single caller waits and the
// later requests pass straight through. It leaves the data alone, so many requests may share one
// buffer.
int slow_encrypt(struct ablkcipher_request *req)
{
    if (atomic_xchg(&slow_armed, 0)) {
        complete(&slow_entered);
        wait_for_completion(&slow_release);
    }
    return 0;
}
struct crypto_alg slow_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_ABLKCIPHER | CRYPTO_ALG_ASYNC,
    .cra_blocksize = 16,
    .cra_name = "test_slow",
    .cra_driver_name = "test_slow-ktest",
    .cra_type = &crypto_ablkcipher_type,
    .cra_u = { .ablkcipher = {
        .setkey = slow_setkey,
        .encrypt = slow_encrypt,
        .decrypt = slow_encrypt,
        .min_keysize = 16,
        .max_keysize = 16,
        .ivsize = 16,
    } },
};
// The number of requests the asynchronous chainiv is expected to hold while busy. slow_complete
// uses it to recognise the last one.
constexpr int QUEUED = 100;
// Carries the first request to its thread and the result back. It lives on the test's stack, so
// the test waits for slow_first_done before reading err.
struct slow_job {
    struct crypto_ablkcipher *tfm;
    struct skcipher_givcrypt_request *req;
    int err;
};
// Counts successful completions only; a call with an error does not count, and the final wait then
// times out. The atomic increment gives each caller its own number, so exactly one sees QUEUED and
// signals the end.
void slow_complete(struct crypto_async_request *, int err)
{
    if (!err && atomic_inc_return(&slow_completions) == QUEUED)
        complete(&slow_all_done);
}
// Needs a thread of its own because the call blocks inside slow_encrypt until the test releases
// it. The error is stored before the completion, so the waiting test sees it.
int slow_first(void *arg)
{
    auto *job = (struct slow_job *)arg;
    job->err = crypto_skcipher_givencrypt(job->req);
    complete(&slow_first_done);
    return 0;
}

// Keeps the transform busy with request 0, fills the queue with requests 1 to 100, and expects
// request 101 to be turned away. After the release every queued request must be completed.
KTEST(crypto_types, async_chainiv_queues_a_hundred_and_refuses_more)
{
    init_completion(&slow_entered);
    init_completion(&slow_release);
    init_completion(&slow_first_done);
    init_completion(&slow_all_done);
    atomic_set(&slow_completions, 0);
    KASSERT(crypto_register_alg(&slow_alg) == 0);
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("chainiv(test_slow)", 0, 0);
    KASSERT(!IS_ERR(tfm), "%ld", PTR_ERR(tfm));
    KEXPECT(crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_flags & CRYPTO_ALG_ASYNC);
    u8 key[16] = {}, buf[16] = {};
    KEXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 16), 0);
    struct scatterlist sg;
    sg_init_one(&sg, buf, 16);

    // One request in progress, 100 queued and one refused: 102.
    const int total = QUEUED + 2;
    // Off the stack: the queue is long.
    static struct skcipher_givcrypt_request *reqs[total];
    static u8 ivs[total][16], givs[total][16];
    for (int i = 0; i < total; i++) {
        reqs[i] = skcipher_givcrypt_alloc(tfm, GFP_KERNEL);
        KASSERT(reqs[i]);
        // Flags of 0 do not allow a backlog, so a full queue refuses the request instead of
        // keeping it for later.
        skcipher_givcrypt_set_callback(reqs[i], 0, slow_complete, nullptr);
        skcipher_givcrypt_set_crypt(reqs[i], &sg, &sg, 16, ivs[i]);
        skcipher_givcrypt_set_giv(reqs[i], givs[i], i);
    }
    // The first request holds the transform inside its encryption.
    atomic_set(&slow_armed, 1);
    struct slow_job job = { tfm, reqs[0], -1 };
    struct task_struct *t = kthread_run(slow_first, &job, "crypto_slow");
    KASSERT(!IS_ERR(t));
    // Queueing starts once the first request is known to be inside its encryption. Sent earlier,
    // one of the others could find the transform free and finish at once.
    KASSERT(wait_for_completion_timeout(&slow_entered, 60 * HZ));
    for (int i = 1; i <= QUEUED; i++)
        KEXPECT_EQ(crypto_skcipher_givencrypt(reqs[i]), -EINPROGRESS, "request %d", i);
    // The refused request is not queued, so no completion follows for it, and it can be freed with
    // the others at the end.
    KEXPECT_EQ(crypto_skcipher_givencrypt(reqs[QUEUED + 1]), -EBUSY);
    complete(&slow_release);
    KASSERT(wait_for_completion_timeout(&slow_first_done, 60 * HZ));
    KEXPECT_EQ(job.err, 0);
    KASSERT(wait_for_completion_timeout(&slow_all_done, 60 * HZ));
    // Exactly 100: the first request returned its result directly and the last was refused, so
    // neither reached slow_complete.
    KEXPECT_EQ(atomic_read(&slow_completions), QUEUED);
    for (int i = 0; i < total; i++)
        skcipher_givcrypt_free(reqs[i]);
    crypto_free_ablkcipher(tfm);
    KEXPECT_EQ(crypto_unregister_alg(&slow_alg), 0);
}

// Block ciphers that do nothing, for the generator choice.
int nop_setkey(struct crypto_tfm *, const u8 *, unsigned int) { return 0; }
int nop_crypt(struct blkcipher_desc *, struct scatterlist *, struct scatterlist *, unsigned int)
{
    return 0;
}
// An 8-byte IV under a 16-byte block, so the rule that picks eseqiv for equal sizes does not
// apply.
struct crypto_alg iv8_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER,
    .cra_blocksize = 16,
    .cra_name = "test_iv8",
    .cra_driver_name = "test_iv8-ktest",
    .cra_type = &crypto_blkcipher_type,
    .cra_u = { .blkcipher = { .setkey = nop_setkey, .encrypt = nop_crypt, .decrypt = nop_crypt,
                              .min_keysize = 16, .max_keysize = 16, .ivsize = 8 } },
};
// Leaves ivsize out, which makes it 0: a cipher without an IV.
struct crypto_alg noiv_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER,
    .cra_blocksize = 16,
    .cra_name = "test_noiv",
    .cra_driver_name = "test_noiv-ktest",
    .cra_type = &crypto_blkcipher_type,
    .cra_u = { .blkcipher = { .setkey = nop_setkey, .encrypt = nop_crypt, .decrypt = nop_crypt,
                              .min_keysize = 16, .max_keysize = 16 } },
};
// Asks by name for a generator that no template provides. Apart from that it has the sizes that
// would otherwise get eseqiv.
struct crypto_alg missing_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER,
    .cra_blocksize = 16,
    .cra_name = "test_missing_geniv",
    .cra_driver_name = "test_missing_geniv-ktest",
    .cra_type = &crypto_blkcipher_type,
    .cra_u = { .blkcipher = { .setkey = nop_setkey, .encrypt = nop_crypt, .decrypt = nop_crypt,
                              .geniv = "test_no_such_geniv", .min_keysize = 16,
                              .max_keysize = 16, .ivsize = 16 } },
};

// First asks crypto_default_geniv directly, on a description that is not registered, then follows
// the same choice through real lookups, and last tries the cases where no generator fits or none
// is needed.
KTEST(crypto_types, generator_choice_and_refusals)
{
    struct crypto_alg alg = {};
    alg.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
    alg.cra_blocksize = 16;
    alg.cra_blkcipher.ivsize = 16;
    KEXPECT(!strcmp(crypto_default_geniv(&alg), "eseqiv"));
    alg.cra_blkcipher.ivsize = 8;
    KEXPECT(!strcmp(crypto_default_geniv(&alg), "chainiv"));
    // The same rule for the asynchronous type, with the IV size set in that type's own part of the
    // description.
    alg.cra_flags = CRYPTO_ALG_TYPE_ABLKCIPHER;
    alg.cra_ablkcipher.ivsize = 16;
    KEXPECT(!strcmp(crypto_default_geniv(&alg), "eseqiv"));

    // Through the lookup: an 8-byte IV under a 16-byte block gets chainiv,
    // a generator named but not there gives -ENOENT.
    // A cipher with an IV and no generator is used only through a
    // generator instance: it is marked tested without a test; one without
    // an IV is tested (here: found to have no test).
    {
        // The capture starts before the registrations because the messages looked for are printed
        // while they run.
        ktest_console_capture cap;
        KASSERT(crypto_register_alg(&iv8_alg) == 0);
        KASSERT(crypto_register_alg(&noiv_alg) == 0);
        KEXPECT(!cap.contains("No test for test_iv8"));
        KEXPECT(cap.contains("No test for test_noiv"));
    }
    KEXPECT_EQ(crypto_unregister_alg(&noiv_alg), 0);
    KASSERT(crypto_register_alg(&missing_alg) == 0);
    struct crypto_ablkcipher *gen = crypto_alloc_ablkcipher("test_iv8", 0, 0);
    KASSERT(!IS_ERR(gen), "%ld", PTR_ERR(gen));
    KEXPECT(!strcmp(crypto_tfm_alg_instance(crypto_ablkcipher_tfm(gen))->tmpl->name, "chainiv"));
    KEXPECT_EQ(crypto_ablkcipher_ivsize(gen), 8u);
    crypto_free_ablkcipher(gen);
    gen = crypto_alloc_ablkcipher("test_missing_geniv", 0, 0);
    KEXPECT_EQ(PTR_ERR(gen), -ENOENT);
    // Reached with a valid transform only if the expectation above failed. Freeing it keeps the
    // algorithm from staying in use when it is unregistered below.
    if (!IS_ERR(gen))
        crypto_free_ablkcipher(gen);
    KEXPECT_EQ(crypto_unregister_alg(&iv8_alg), 0);
    KEXPECT_EQ(crypto_unregister_alg(&missing_alg), 0);

    // eseqiv needs an IV as long as a block; ecb has no IV at all.
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("eseqiv(ecb(aes))", 0, 0);
    KEXPECT(IS_ERR(tfm));
    if (!IS_ERR(tfm))
        crypto_free_ablkcipher(tfm);
    // A cipher without IV needs no generator and gets none.
    tfm = crypto_alloc_ablkcipher("ecb(aes)", 0, 0);
    KASSERT(!IS_ERR(tfm));
    KEXPECT_EQ(crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK,
               CRYPTO_ALG_TYPE_BLKCIPHER);
    crypto_free_ablkcipher(tfm);
}

// Follows the count of users: two gets give the same generator, the first put leaves it in place,
// the second frees it and clears the pointer, and a new get makes another. The checks for a null
// pointer hold only while nobody else in the system has the default generator.
KTEST(crypto_types, default_rng_is_shared_and_recreated)
{
    KEXPECT_EQ(crypto_get_default_rng(), 0);
    struct crypto_rng *first = crypto_default_rng;
    KASSERT(first);
    KEXPECT(!strcmp(crypto_tfm_alg_driver_name(crypto_rng_tfm(first)), "krng"));
    KEXPECT_EQ(crypto_get_default_rng(), 0);
    KEXPECT_EQ(crypto_default_rng, first);
    u8 a[32] = {}, b[32] = {}, zero[32] = {};
    KEXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, a, sizeof(a)), 0);
    KEXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, b, sizeof(b)), 0);
    // The output must be neither untouched nor repeated. True random bytes would fail this with a
    // chance of about one in 2^255.
    KEXPECT(memcmp(a, zero, 32) && memcmp(a, b, 32));
    crypto_put_default_rng();
    KEXPECT_EQ(crypto_default_rng, first);
    crypto_put_default_rng();
    KEXPECT(!crypto_default_rng);
    KEXPECT_EQ(crypto_get_default_rng(), 0);
    KEXPECT(crypto_default_rng);
    crypto_put_default_rng();
    KEXPECT(!crypto_default_rng);
}

// A generator that records its resets, wanting a seed of 16 bytes.
u8 *reset_seed;
unsigned int reset_len;
u8 reset_copy[16];
int test_rng_random(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
    memset(rdata, 0x5a, dlen);
    return 0;
}
int test_rng_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
    reset_seed = seed;
    reset_len = slen;
    // Skips a null seed and one too long for the 16-byte copy, while the pointer and length are
    // still recorded.
    if (seed && slen <= sizeof(reset_copy))
        memcpy(reset_copy, seed, slen);
    return 0;
}

// Covers the three ways to call a reset: no seed and length 0 is passed on as it is, a caller's
// seed arrives by the same pointer even when shorter than seedsize, and no seed with a length
// makes the front end supply random bytes of that length.
KTEST(crypto_types, rng_reset_seeds_from_the_pool_when_asked)
{
    static struct crypto_alg alg = {
        .cra_flags = CRYPTO_ALG_TYPE_RNG,
        .cra_priority = 0,
        .cra_name = "test_rng",
        .cra_driver_name = "test_rng-ktest",
        .cra_type = &crypto_rng_type,
        .cra_u = { .rng = { .rng_make_random = test_rng_random, .rng_reset = test_rng_reset,
                            .seedsize = 16 } },
    };
    KASSERT(crypto_register_alg(&alg) == 0);
    struct crypto_rng *rng = crypto_alloc_rng("test_rng", 0, 0);
    KASSERT(!IS_ERR(rng), "%ld", PTR_ERR(rng));
    KEXPECT_EQ(crypto_rng_seedsize(rng), 16);
    KEXPECT_EQ(crypto_rng_reset(rng, nullptr, 0), 0);
    KEXPECT(!reset_seed);
    KEXPECT_EQ(reset_len, 0u);
    u8 mine[4] = { 1, 2, 3, 4 };
    KEXPECT_EQ(crypto_rng_reset(rng, mine, 4), 0);
    KEXPECT_EQ(reset_seed, mine);
    // Removes the 1, 2, 3, 4 of the call before, so that bytes found in the copy afterwards come
    // from the next reset.
    memset(reset_copy, 0, 16);
    KEXPECT_EQ(crypto_rng_reset(rng, nullptr, 16), 0);
    KEXPECT(reset_seed && reset_seed != mine);
    KEXPECT_EQ(reset_len, 16u);
    u8 zero[16] = {};
    KEXPECT(memcmp(reset_copy, zero, 16), "seeded from the kernel's pool");
    crypto_free_rng(rng);
    KEXPECT_EQ(crypto_unregister_alg(&alg), 0);
}

// A keyed-nothing checksum with alignment mask 3 that counts how it is
// driven and notes whether its output buffer was aligned.
struct sum_state { u32 a, b; };
// Global counters, set to 0 by the test just before the call it wants to observe.
int sum_digests, sum_inits;
bool sum_out_aligned;
int sum_init(struct shash_desc *desc)
{
    sum_inits++;
    auto *st = (struct sum_state *)shash_desc_ctx(desc);
    st->a = 1;
    st->b = 0;
    return 0;
}
int sum_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    auto *st = (struct sum_state *)shash_desc_ctx(desc);
    for (unsigned int i = 0; i < len; i++) {
        // Both sums are reduced at each byte, so neither can overflow: a stays at or below 65520 +
        // 255 before the reduction and b at or below 65520 + 65520.
        st->a = (st->a + data[i]) % 65521;
        st->b = (st->b + st->a) % 65521;
    }
    return 0;
}
int sum_final(struct shash_desc *desc, u8 *out)
{
    auto *st = (struct sum_state *)shash_desc_ctx(desc);
    // The two low address bits must be clear for alignment mask 3. The adapter test reads this to
    // learn whether it was given the caller's odd address or an aligned one.
    sum_out_aligned = !((unsigned long)out & 3);
    memcpy(out, st, 8);
    return 0;
}
int sum_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    sum_digests++;
    sum_inits--;    // not counted as a separate init
    // Each step runs only if the one before returned 0; the first error ends the chain and is
    // returned.
    return sum_init(desc) ?: sum_update(desc, data, len) ?: sum_final(desc, out);
}
struct shash_alg sum_alg = {
    .init = sum_init,
    .update = sum_update,
    .final = sum_final,
    .digest = sum_digest,
    .descsize = sizeof(struct sum_state),
    .digestsize = 8,
    .base = {
        .cra_flags = CRYPTO_ALG_TYPE_SHASH,
        .cra_blocksize = 1,
        .cra_alignmask = 3,
        .cra_name = "test_sum",
        .cra_driver_name = "test_sum-ktest",
    },
};

// Digests through the asynchronous interface over a fresh list.
int ahash_digest_of(struct crypto_ahash *tfm, const piece *p, unsigned int n, const u8 *msg,
                    unsigned int len, u8 *out)
{
    test_sg sg;
    if (!sg.build(p, n))
        return -ENOMEM;
    sg.put(msg, len);
    struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
    ahash_request_set_crypt(req, sg.sg, out, len);
    int err = crypto_ahash_digest(req);
    ahash_request_free(req);
    return err;
}

// Checks the adapter three ways: against a published sha1 digest, against the synchronous digest
// of the same bytes over several layouts, and with a result pointer that does not meet the
// alignment mask.
KTEST(crypto_types, ahash_adapter_gives_the_synchronous_digests)
{
    struct crypto_ahash *sha = crypto_alloc_ahash("sha1", 0, 0);
    KASSERT(!IS_ERR(sha), "%ld", PTR_ERR(sha));
    KEXPECT_EQ(crypto_ahash_reqsize(sha), 8u + 92u);
    KEXPECT_EQ(crypto_ahash_digestsize(sha), 20u);
    u8 key[4] = {};
    // sha1 takes no key, so setting one is refused.
    KEXPECT_EQ(crypto_ahash_setkey(sha, key, sizeof(key)), -ENOSYS);
    u8 out[20], want[20];
    static const piece one = { 100, 3 };
    KEXPECT_EQ(ahash_digest_of(sha, &one, 1, (const u8 *)"abc", 3, out), 0);
    unhex(want, "a9993e364706816aba3e25717850c26c9cd0d89d");
    KEXPECT(!memcmp(out, want, 20));
    crypto_free_ahash(sha);

    KASSERT(crypto_register_shash(&sum_alg) == 0);
    struct crypto_ahash *tfm = crypto_alloc_ahash("test_sum", 0, 0);
    KASSERT(!IS_ERR(tfm), "%ld", PTR_ERR(tfm));
    struct crypto_shash *ref = crypto_alloc_shash("test_sum", 0, 0);
    KASSERT(!IS_ERR(ref));
    u8 *msg = (u8 *)kmalloc(9000, GFP_KERNEL);
    KASSERT(msg);
    for (unsigned int i = 0; i < 9000; i++)
        msg[i] = (u8)(i * 31 + 7);
    // one_call says whether the adapter may hand the data to the digest operation in one go. That
    // is expected when there is data and it stops short of both the end of the entry and the end
    // of the page: 12 + 300 = 312 is below 512 and 4096. At 3796 + 300 = 4096 the page end is
    // reached, so the adapter walks the list with init, update and final. The fifth case needs 7 +
    // 4100 + 2 = 4109 bytes.
    const struct {
        const char *name;
        piece p[3];
        unsigned int n, len;
        bool one_call;
    } cases[] = {
        { "inside the first page of the entry", { { 12, 500 } }, 1, 300, true },
        { "to the end of the entry", { { 10, 300 } }, 1, 300, false },
        { "to the end of the page", { { 3796, 600 } }, 1, 300, false },
        { "over a page in one entry", { { 4000, 200 } }, 1, 150, false },
        { "over three entries", { { 4093, 7 }, { 1, 4100 }, { 8190, 2 } }, 3, 4109, false },
        { "nothing", { { 0, 16 } }, 1, 0, false },
    };
    for (const auto &c : cases) {
        SHASH_DESC_ON_STACK(desc, ref);
        desc->tfm = ref;
        desc->flags = 0;
        u8 expect[8], got[8];
        KEXPECT_EQ(crypto_shash_digest(desc, msg, c.len, expect), 0);
        // Cleared after the reference digest, which runs through the same counters.
        sum_digests = sum_inits = 0;
        KEXPECT_EQ(ahash_digest_of(tfm, c.p, c.n, msg, c.len, got), 0, "%s", c.name);
        KEXPECT(!memcmp(got, expect, 8), "%s", c.name);
        KEXPECT_EQ(sum_digests, c.one_call ? 1 : 0, "%s", c.name);
        // Zero for a single call because sum_digest takes back the count its own sum_init adds. On
        // the walking path one init is expected however many pieces follow.
        KEXPECT_EQ(sum_inits, c.one_call ? 0 : 1, "%s", c.name);
    }

    // A final into an odd address goes through an aligned bounce and
    // leaves the request as it was.
    struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    KASSERT(req);
    struct scatterlist sg;
    sg_init_one(&sg, msg, 77);
    // Room for the 8-byte digest at offset 1. The variable cookie is there for its address, which
    // serves as a recognisable callback argument.
    u8 odd[12];
    int cookie;
    auto done = [](struct crypto_async_request *, int) {};
    ahash_request_set_callback(req, 0, done, &cookie);
    ahash_request_set_crypt(req, &sg, odd + 1, 77);
    KEXPECT_EQ(crypto_ahash_init(req), 0);
    KEXPECT_EQ(crypto_ahash_update(req), 0);
    // Cleared first, since the digests before this one have set it; a true value afterwards
    // belongs to this final.
    sum_out_aligned = false;
    KEXPECT_EQ(crypto_ahash_final(req), 0);
    KEXPECT(sum_out_aligned);
    // To use the bounce the request's result, callback and data have to be replaced for a while. A
    // caller must find its own values back, and priv empty again.
    KEXPECT_EQ(req->result, odd + 1);
    KEXPECT(req->base.complete == (crypto_completion_t)done);
    KEXPECT_EQ(req->base.data, &cookie);
    KEXPECT(!req->priv);
    SHASH_DESC_ON_STACK(desc, ref);
    desc->tfm = ref;
    desc->flags = 0;
    u8 expect[8];
    KEXPECT_EQ(crypto_shash_digest(desc, msg, 77, expect), 0);
    KEXPECT(!memcmp(odd + 1, expect, 8));
    ahash_request_free(req);

    kfree(msg);
    crypto_free_shash(ref);
    crypto_free_ahash(tfm);
    KEXPECT_EQ(crypto_unregister_shash(&sum_alg), 0);
}

// A native asynchronous hash with the checksum above: update and final
// work at once but report later, from a work item; it has no finup of its
// own, so the front end's default finup chains the two.
struct work_struct async_sum_work;
// A single slot, so one request at a time can be in progress on this algorithm.
struct ahash_request *async_sum_pending;
int async_sum_steps;
// The slot is emptied before the callback, not after. Completing the update starts the final step
// from inside the callback, which stores the request here again and schedules the work anew;
// clearing it afterwards would lose that step and the work would run on a null request.
void async_sum_report(struct work_struct *)
{
    struct ahash_request *req = async_sum_pending;
    async_sum_pending = nullptr;
    req->base.complete(&req->base, 0);
}
// The result is already computed when this is called; only the report is put off. The steps are
// counted here, so one finup should add two.
int async_sum_later(struct ahash_request *req)
{
    async_sum_steps++;
    async_sum_pending = req;
    schedule_work(&async_sum_work);
    return -EINPROGRESS;
}
int async_sum_init(struct ahash_request *req)
{
    auto *st = (struct sum_state *)ahash_request_ctx(req);
    st->a = 1;
    st->b = 0;
    return 0;
}
// Takes the list in mapped stretches: the walk returns the length of the next one, 0 at the end or
// a negative error. On an error the request is not scheduled, and the error is returned directly
// with no completion to follow.
int async_sum_update(struct ahash_request *req)
{
    auto *st = (struct sum_state *)ahash_request_ctx(req);
    struct crypto_hash_walk walk;
    int n;
    for (n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0)) {
        for (int i = 0; i < n; i++) {
            st->a = (st->a + (u8)walk.data[i]) % 65521;
            st->b = (st->b + st->a) % 65521;
        }
    }
    return n ?: async_sum_later(req);
}
// Writes the digest before the report is scheduled, so it is in place when the completion runs.
int async_sum_final(struct ahash_request *req)
{
    sum_out_aligned = !((unsigned long)req->result & 3);
    memcpy(req->result, ahash_request_ctx(req), 8);
    return async_sum_later(req);
}
// Not used by the test, which goes through init and finup.
int async_sum_digest(struct ahash_request *req)
{
    return -ENOSYS;
}
// Tells the front end how much room a request needs behind it for the sums. Without it init would
// write past the request.
int async_sum_cra_init(struct crypto_tfm *tfm)
{
    __crypto_ahash_cast(tfm)->reqsize = sizeof(struct sum_state);
    return 0;
}
struct ahash_alg async_sum_alg = {
    .init = async_sum_init,
    .update = async_sum_update,
    .final = async_sum_final,
    .digest = async_sum_digest,
    .halg = {
        .digestsize = 8,
        .base = {
            .cra_flags = CRYPTO_ALG_TYPE_AHASH | CRYPTO_ALG_ASYNC,
            .cra_blocksize = 1,
            .cra_alignmask = 3,
            .cra_name = "test_async_sum",
            .cra_driver_name = "test_async_sum-ktest",
            .cra_init = async_sum_cra_init,
        },
    },
};
// What the caller's completion saw. The number of calls matters as much as the error, because
// finup has two completions inside and must show one.
struct completion async_sum_done;
int async_sum_err, async_sum_calls;
void async_sum_complete(struct crypto_async_request *, int err)
{
    async_sum_err = err;
    async_sum_calls++;
    complete(&async_sum_done);
}

// Starts a finup whose two steps both finish later and whose result address is odd, so the
// chaining and the aligned bounce are tested together. The caller must see one completion, with
// its request as it left it.
KTEST(crypto_types, ahash_default_finup_completes_once_after_both_steps)
{
    INIT_WORK(&async_sum_work, async_sum_report);
    init_completion(&async_sum_done);
    KASSERT(crypto_register_ahash(&async_sum_alg) == 0);
    struct crypto_ahash *tfm = crypto_alloc_ahash("test_async_sum", 0, 0);
    KASSERT(!IS_ERR(tfm), "%ld", PTR_ERR(tfm));
    KEXPECT_EQ(crypto_ahash_reqsize(tfm), sizeof(struct sum_state));
    struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    KASSERT(req);
    u8 msg[300];
    for (unsigned int i = 0; i < sizeof(msg); i++)
        msg[i] = (u8)(i * 13);
    struct scatterlist sg;
    sg_init_one(&sg, msg, sizeof(msg));
    u8 odd[12];
    int cookie;
    ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, async_sum_complete, &cookie);
    ahash_request_set_crypt(req, &sg, odd + 1, sizeof(msg));
    KEXPECT_EQ(crypto_ahash_init(req), 0);
    // Set to 0 after init, so that the counts cover the finup alone.
    async_sum_steps = async_sum_calls = 0;
    sum_out_aligned = false;
    int err = crypto_ahash_finup(req);
    KEXPECT_EQ(err, -EINPROGRESS);
    // Waits only when a completion is due; after another result the wait would just run into its
    // timeout.
    if (err == -EINPROGRESS)
        KASSERT(wait_for_completion_timeout(&async_sum_done, 60 * HZ));
    // The completion is signalled from inside the work item. Flushing waits for that run to end,
    // so a further callback would be counted before the checks and nothing uses the request once
    // it is freed.
    flush_work(&async_sum_work);
    KEXPECT_EQ(async_sum_steps, 2, "update, then final");
    KEXPECT_EQ(async_sum_calls, 1);
    KEXPECT_EQ(async_sum_err, 0);
    KEXPECT(sum_out_aligned, "final wrote into the aligned bounce");
    KEXPECT_EQ(req->result, odd + 1);
    KEXPECT(req->base.complete == async_sum_complete);
    KEXPECT_EQ(req->base.data, &cookie);
    KEXPECT(!req->priv);
    // The checksum worked out again byte by byte, without the walk or the crypto interface,
    // starting from the values init sets.
    struct sum_state expect = { 1, 0 };
    for (u8 b : msg) {
        expect.a = (expect.a + b) % 65521;
        expect.b = (expect.b + expect.a) % 65521;
    }
    KEXPECT(!memcmp(odd + 1, &expect, 8));
    ahash_request_free(req);
    crypto_free_ahash(tfm);
    KEXPECT_EQ(crypto_unregister_ahash(&async_sum_alg), 0);
}

// An AEAD without IV generation: a keyed stream XOR and a keyed tag over
// the associated data and the ciphertext. Its generator template puts the
// sequence number in the IV.
struct toy_aead_ctx { u8 key[16]; };

// XOR with a stream that depends on key, IV and position, so a second pass with the same key and
// IV restores the data. Byte 9, for example, is XORed with key[9] + iv[1] * 3 + 9, cut to 8 bits.
void toy_stream(const u8 *key, const u8 *iv, u8 *buf, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++)
        buf[i] ^= (u8)(key[i % 16] + iv[i % 8] * 3 + i);
}

// Treats the associated data and the ciphertext as one sequence and writes 16 bytes, of which the
// caller uses the first authsize.
void toy_tag(const u8 *key, const u8 *a, unsigned int alen, const u8 *c, unsigned int clen, u8 *tag)
{
    u32 acc[4] = { 0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210 };
    for (unsigned int i = 0; i < alen + clen; i++) {
        u8 b = i < alen ? a[i] : c[i - alen];
        // The term from the neighbouring word spreads a change. With 20 bytes of associated data,
        // ciphertext byte 3 is position 23 and enters word 3, which a 12-byte tag leaves out; at
        // position 26 word 2 takes in part of word 3 and carries the change into the tag.
        acc[i % 4] = (acc[i % 4] ^ b ^ key[i % 16]) * 0x9e3779b1u + (acc[(i + 1) % 4] >> 7);
    }
    memcpy(tag, acc, 16);
}

int toy_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
    if (keylen != 16)
        return -EINVAL;
    memcpy(((struct toy_aead_ctx *)crypto_aead_ctx(tfm))->key, key, 16);
    return 0;
}

// Works on a linear copy of the data, so src and dst may be the same list. The allocation may
// sleep, so callers must be able to. Encryption makes the tag over the finished ciphertext;
// decryption checks it over the received ciphertext before undoing the stream.
int toy_crypt(struct aead_request *req, bool enc)
{
    struct crypto_aead *tfm = crypto_aead_reqtfm(req);
    const u8 *key = ((struct toy_aead_ctx *)crypto_aead_ctx(tfm))->key;
    unsigned int as = crypto_aead_authsize(tfm);
    // On decryption cryptlen includes the tag. A shorter input would make the subtraction below
    // wrap around; with a 12-byte tag, 62 bytes in give 50 bytes of text.
    if (!enc && req->cryptlen < as)
        return -EINVAL;
    unsigned int clen = enc ? req->cryptlen : req->cryptlen - as;
    u8 *buf = (u8 *)kmalloc(req->assoclen + clen + 16, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    u8 tag[16], *c = buf + req->assoclen;
    // The last argument is the direction: 0 reads from the list, 1 writes to it.
    scatterwalk_map_and_copy(buf, req->assoc, 0, req->assoclen, 0);
    scatterwalk_map_and_copy(c, req->src, 0, clen, 0);
    int err = 0;
    if (enc) {
        toy_stream(key, req->iv, c, clen);
        toy_tag(key, buf, req->assoclen, c, clen, tag);
        scatterwalk_map_and_copy(c, req->dst, 0, clen, 1);
        // The tag follows the text directly and is cut to the size set on the transform.
        scatterwalk_map_and_copy(tag, req->dst, clen, as, 1);
    } else {
        u8 got[16];
        scatterwalk_map_and_copy(got, req->src, clen, as, 0);
        toy_tag(key, buf, req->assoclen, c, clen, tag);
        // Compares in a time that does not depend on where the tags differ. On a mismatch dst is
        // not written at all, which the test relies on.
        if (crypto_memneq(got, tag, as)) {
            err = -EBADMSG;
        } else {
            toy_stream(key, req->iv, c, clen);
            scatterwalk_map_and_copy(c, req->dst, 0, clen, 1);
        }
    }
    // Clears the buffer before freeing it, as it has held plaintext.
    kzfree(buf);
    return err;
}
int toy_encrypt(struct aead_request *req) { return toy_crypt(req, true); }
int toy_decrypt(struct aead_request *req) { return toy_crypt(req, false); }

// Has no generating encryption itself. It names test_aeadiv as its generator, so a lookup of
// test_aead is answered with an instance of the template below.
struct crypto_alg toy_aead_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_AEAD,
    .cra_blocksize = 1,
    .cra_ctxsize = sizeof(struct toy_aead_ctx),
    .cra_name = "test_aead",
    .cra_driver_name = "test_aead-ktest",
    .cra_type = &crypto_nivaead_type,
    .cra_u = { .aead = {
        .setkey = toy_setkey,
        .encrypt = toy_encrypt,
        .decrypt = toy_decrypt,
        .geniv = "test_aeadiv",
        .ivsize = 8,
        .maxauthsize = 16,
    } },
};

// Declared ahead because the template points to the function and the function passes the template
// on.
struct crypto_instance *toy_geniv_alloc(struct rtattr **tb);
struct crypto_template toy_geniv_tmpl = {
    .alloc = toy_geniv_alloc,
    .free = aead_geniv_free,
    .name = "test_aeadiv",
};

// Builds an ordinary encryption request for the cipher underneath inside the context of the
// generating one. The caller's callback and flags are passed on, so a later completion would go
// straight to the caller.
int toy_givencrypt(struct aead_givcrypt_request *req)
{
    struct crypto_aead *geniv = aead_givcrypt_reqtfm(req);
    auto *subreq = (struct aead_request *)aead_givcrypt_reqctx(req);
    aead_request_set_tfm(subreq, aead_geniv_base(geniv));
    aead_request_set_callback(subreq, req->areq.base.flags, req->areq.base.complete,
                              req->areq.base.data);
    // The IV is handed over by pointer and filled in just below, which is in time because it is
    // first read in the encryption.
    aead_request_set_crypt(subreq, req->areq.src, req->areq.dst, req->areq.cryptlen, req->giv);
    aead_request_set_assoc(subreq, req->areq.assoc, req->areq.assoclen);
    // Highest byte first, so 0x1122334455667788 becomes the bytes 11 22 33 44 55 66 77 88.
    u64 seq = cpu_to_be64(req->seq);
    memcpy(req->giv, &seq, 8);
    return crypto_aead_encrypt(subreq);
}
int toy_geniv_init(struct crypto_tfm *tfm)
{
    // Room for the inner request that toy_givencrypt places in the context. toy_crypt keeps no
    // request context of its own, so nothing needs to be added for it.
    tfm->crt_aead.reqsize = sizeof(struct aead_request);
    return aead_geniv_init(tfm);
}
struct crypto_instance *toy_geniv_alloc(struct rtattr **tb)
{
    struct crypto_instance *inst = aead_geniv_alloc(&toy_geniv_tmpl, tb, 0, 0);
    if (IS_ERR(inst))
        return inst;
    // The shared helper makes the instance; the template adds the generating operation and the
    // pair that attaches the cipher underneath and lets it go. A failed allocation is returned
    // before these fields are touched.
    inst->alg.cra_aead.givencrypt = toy_givencrypt;
    inst->alg.cra_init = toy_geniv_init;
    inst->alg.cra_exit = aead_geniv_exit;
    return inst;
}
// Encrypts once through the generator, then decrypts with the IV it produced: three times with one
// byte changed, which must fail, and once unchanged. The tag is shortened to 12 bytes so that a
// size other than the default is used throughout.
KTEST(crypto_types, aead_round_trips_and_refuses_a_wrong_tag)
{
    // The template comes first because the algorithm names it as its generator; at the end they
    // are removed in the opposite order.
    KASSERT(crypto_register_template(&toy_geniv_tmpl) == 0);
    KASSERT(crypto_register_alg(&toy_aead_alg) == 0);
    struct crypto_aead *tfm = crypto_alloc_aead("test_aead", 0, 0);
    KASSERT(!IS_ERR(tfm), "%ld", PTR_ERR(tfm));
    struct crypto_alg *alg = crypto_aead_tfm(tfm)->__crt_alg;
    KEXPECT(alg->cra_type == &crypto_aead_type, "a generator instance");
    KEXPECT(alg->cra_flags & CRYPTO_ALG_GENIV);
    KEXPECT(!strcmp(alg->cra_name, "test_aead"));
    KEXPECT_EQ(crypto_aead_ivsize(tfm), 8u);
    KEXPECT_EQ(crypto_aead_authsize(tfm), 16u);
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
    KEXPECT_EQ(crypto_aead_authsize(tfm), 16u, "the old size stays");
    KEXPECT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
    KEXPECT_EQ(crypto_aead_authsize(tfm), 12u);
    // The size must reach the cipher underneath too, as toy_crypt reads it from there when it
    // places and checks the tag.
    KEXPECT_EQ(crypto_aead_authsize(aead_geniv_base(tfm)), 12u);
    u8 key[16];
    unhex(key, K128);
    KEXPECT_EQ(crypto_aead_setkey(tfm, key, 16), 0);

    const unsigned int len = 50, as = 12;
    // The buffer holds 50 bytes of text and 12 of tag, 62 in all. Encryption works in place on the
    // first 50 and appends the tag.
    u8 assoc[20], plain[len], buf[len + as], giv[8];
    for (unsigned int i = 0; i < len; i++)
        plain[i] = (u8)(i ^ 0x3c);
    memset(assoc, 0xa5, sizeof(assoc));
    memcpy(buf, plain, len);
    struct scatterlist asg, dsg;
    sg_init_one(&asg, assoc, sizeof(assoc));
    sg_init_one(&dsg, buf, sizeof(buf));

    // The generator's context, with the inner request in it, lies directly behind the structure,
    // so both are allocated together.
    auto *greq = (struct aead_givcrypt_request *)kzalloc(
        sizeof(struct aead_givcrypt_request) + crypto_aead_reqsize(tfm), GFP_KERNEL);
    KASSERT(greq);
    aead_givcrypt_set_tfm(greq, tfm);
    aead_givcrypt_set_callback(greq, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
    aead_givcrypt_set_crypt(greq, &dsg, &dsg, len, nullptr);
    aead_givcrypt_set_assoc(greq, &asg, sizeof(assoc));
    aead_givcrypt_set_giv(greq, giv, 0x1122334455667788ull);
    KEXPECT_EQ(crypto_aead_givencrypt(greq), 0);
    u8 seq[8] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
    KEXPECT(!memcmp(giv, seq, 8));
    KEXPECT(memcmp(buf, plain, len));
    kfree(greq);

    struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
    KASSERT(req);
    aead_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
    aead_request_set_assoc(req, &asg, sizeof(assoc));
    u8 saved[len + as];
    memcpy(saved, buf, sizeof(buf));
    // A changed byte of the ciphertext, of the tag or of the associated
    // data is refused, and nothing is decrypted.
    const struct { u8 *where; const char *what; } flips[] = {
        { buf + 3, "ciphertext" }, { buf + len + as - 1, "tag" }, { assoc + 7, "associated data" },
    };
    for (auto f : flips) {
        // Each round starts from the good message, whatever the round before did to buf. The
        // associated data is not reloaded and relies on the second XOR below to undo the change.
        memcpy(buf, saved, sizeof(buf));
        *f.where ^= 0x10;
        aead_request_set_crypt(req, &dsg, &dsg, len + as, giv);
        KEXPECT_EQ(crypto_aead_decrypt(req), -EBADMSG, "%s", f.what);
        *f.where ^= 0x10;
        // With the changed byte put back, the buffer must equal the message as it was sent. A
        // decryption that wrote before checking the tag would show here.
        KEXPECT(!memcmp(buf, saved, sizeof(buf)), "%s", f.what);
    }
    aead_request_set_crypt(req, &dsg, &dsg, len + as, giv);
    // The same request succeeds once nothing is changed, so the refusals above came from the
    // changed bytes and not from the setup.
    KEXPECT_EQ(crypto_aead_decrypt(req), 0);
    KEXPECT(!memcmp(buf, plain, len));
    aead_request_free(req);

    crypto_free_aead(tfm);
    KEXPECT_EQ(crypto_unregister_alg(&toy_aead_alg), 0);
    crypto_unregister_template(&toy_geniv_tmpl);
}

} // namespace
