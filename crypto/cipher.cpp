// The single-block cipher front end: key length checks and bounces of
// misaligned keys and blocks, so that algorithms only see aligned buffers.
#include "internal.h"
#include "aligned_key.h"

namespace {

// Puts key and block calls of a single-block cipher behind checks the algorithm then need not
// repeat. crypto_init_cipher_ops installs setkey and, if the algorithm has an alignment mask, the
// wrappers around crypt_one; with a zero mask its own functions are installed directly. A key of
// bad length is refused with -EINVAL and a flag in crt_flags, whose old result bits are cleared
// first.
int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
    tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
    if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
        tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    if ((unsigned long)key & alignmask)
        return crypto_setkey_aligned_copy(tfm, key, keylen, alignmask, GFP_ATOMIC,
                                          cia->cia_setkey);
    return cia->cia_setkey(tfm, key, keylen);
}

// Runs fn on one block, through an aligned stack copy when either buffer
// is misaligned.
inline void crypt_one(struct crypto_tfm *tfm, u8 *dst, const u8 *src,
                      void (*fn)(struct crypto_tfm *, u8 *, const u8 *))
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    // ORing the addresses tests both at once: with mask 3, a dst ending in 0 and a src ending in 2
    // give 2, so the copy is used.
    if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
        unsigned int size = crypto_tfm_alg_blocksize(tfm);
        // The extra alignmask bytes cover the worst start: with mask 15 and 16-byte blocks, ALIGN
        // skips at most 15 of the 31 bytes.
        u8 buffer[size + alignmask];
        u8 *tmp = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
        memcpy(tmp, src, size);
        fn(tfm, tmp, tmp);
        memcpy(dst, tmp, size);
        return;
    }
    fn(tfm, dst, src);
}

void encrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    crypt_one(tfm, dst, src, tfm->__crt_alg->cra_cipher.cia_encrypt);
}

void decrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    crypt_one(tfm, dst, src, tfm->__crt_alg->cra_cipher.cia_decrypt);
}

} // namespace

extern "C" {

int crypto_init_cipher_ops(struct crypto_tfm *tfm)
{
    struct cipher_tfm *ops = &tfm->crt_cipher;
    struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
    ops->cit_setkey = setkey;
    ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? encrypt_unaligned : cipher->cia_encrypt;
    ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? decrypt_unaligned : cipher->cia_decrypt;
    return 0;
}

void crypto_exit_cipher_ops(struct crypto_tfm *tfm) {}

} // extern "C"
