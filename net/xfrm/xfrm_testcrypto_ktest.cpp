// The test ESP type's algorithms: AES-CBC from the crypto API and
// HMAC-SHA1-96 on the SHA-1 hash (the crypto API has no HMAC template).
// Kept apart from the transform code, whose headers the crypto API's
// attribute definitions collide with. Not in the normal image.
#include "xfrm_test_ktest.h"

#include <tovra/crypto.h>
#include <tovra/crypto/hash.h>
#include <tovra/crypto/skcipher.h>
#include <tovra/errno.h>
#include <tovra/scatterlist.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

// Keeps an SA's cipher, hash and prepared HMAC keys in one object, made once and then used for
// each packet. The output path encrypts and then computes the ICV over the ciphertext, while the
// input path checks the ICV before it decrypts. Calls on one object share its cipher and hash
// handles, but the running hash and the chaining value live on the caller's stack.
constexpr unsigned kHmacBlock = 64;
constexpr unsigned kSha1Len = 20;

}  // namespace

struct test_esp_keys {
    struct crypto_blkcipher *cbc;
    struct crypto_shash *sha1;
    u8 ipad[kHmacBlock];
    u8 opad[kHmacBlock];
};

int test_esp_keys_new(const u8 *ekey, unsigned elen, const u8 *akey, unsigned alen,
                      struct test_esp_keys **out)
{
    // HMAC hashes a key longer than one block first. That step is not done here, so such keys are
    // refused.
    if (alen > kHmacBlock)
        return -EINVAL;
    auto *e = static_cast<struct test_esp_keys *>(kzalloc(sizeof(struct test_esp_keys), GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    e->cbc = crypto_alloc_blkcipher("cbc(aes)", 0, 0);
    e->sha1 = crypto_alloc_shash("sha1", 0, 0);
    int err = 0;
    // Both allocations are tried before either is checked, so the cleanup below has to test each
    // handle for an error pointer.
    if (IS_ERR(e->cbc) || IS_ERR(e->sha1))
        err = IS_ERR(e->cbc) ? int(PTR_ERR(e->cbc)) : int(PTR_ERR(e->sha1));
    else
        err = crypto_blkcipher_setkey(e->cbc, ekey, elen);
    if (err) {
        if (!IS_ERR(e->cbc))
            crypto_free_blkcipher(e->cbc);
        if (!IS_ERR(e->sha1))
            crypto_free_shash(e->sha1);
        kfree(e);
        return err;
    }
    for (unsigned i = 0; i < kHmacBlock; i++) {
        // Short keys are padded with zeros: with a 20-byte key, bytes 20 to 63 of ipad are plain
        // 0x36 and those of opad plain 0x5c.
        u8 k = i < alen ? akey[i] : 0;
        e->ipad[i] = k ^ 0x36;
        e->opad[i] = k ^ 0x5c;
    }
    *out = e;
    return 0;
}

void test_esp_keys_free(struct test_esp_keys *e)
{
    if (!e)
        return;
    crypto_free_blkcipher(e->cbc);
    crypto_free_shash(e->sha1);
    memzero_explicit(e, sizeof(*e));
    kfree(e);
}

// Hashes ipad and the pieces, then opad and that digest. The first error skips the remaining
// steps, and out is written only on success.
int test_esp_icv(struct test_esp_keys *e, const struct test_esp_piece *pieces, int n, u8 *out)
{
    SHASH_DESC_ON_STACK(desc, e->sha1);
    desc->tfm = e->sha1;
    desc->flags = 0;
    u8 inner[kSha1Len];
    u8 full[kSha1Len];
    int err = crypto_shash_init(desc);
    if (!err)
        err = crypto_shash_update(desc, e->ipad, kHmacBlock);
    for (int i = 0; i < n && !err; i++)
        err = crypto_shash_update(desc, static_cast<const u8 *>(pieces[i].p), pieces[i].len);
    if (!err)
        err = crypto_shash_final(desc, inner);
    if (!err)
        err = crypto_shash_init(desc);
    if (!err)
        err = crypto_shash_update(desc, e->opad, kHmacBlock);
    if (!err)
        err = crypto_shash_finup(desc, inner, kSha1Len, full);
    if (!err)
        memcpy(out, full, TEST_ESP_ICV_LEN);
    memzero_explicit(inner, sizeof(inner));
    memzero_explicit(full, sizeof(full));
    return err;
}

int test_esp_cbc(struct test_esp_keys *e, const u8 *iv, u8 *data, unsigned len, bool encrypt)
{
    if (len % TEST_ESP_BLOCK)
        return -EINVAL;
    // The cipher writes its running chaining value back through info, so it gets a copy and the IV
    // in the packet stays as it was.
    u8 chain[TEST_ESP_BLOCK];
    memcpy(chain, iv, TEST_ESP_BLOCK);
    struct scatterlist sg;
    sg_init_one(&sg, data, len);
    struct blkcipher_desc desc = {.tfm = e->cbc, .info = chain, .flags = 0};
    return encrypt ? crypto_blkcipher_encrypt_iv(&desc, &sg, &sg, len)
                   : crypto_blkcipher_decrypt_iv(&desc, &sg, &sg, len);
}

bool test_esp_icv_differs(const u8 *a, const u8 *b)
{
    // The comparison takes the same time wherever the bytes differ; memcmp could stop at the first
    // mismatch.
    return crypto_memneq(a, b, TEST_ESP_ICV_LEN);
}
