#pragma once
// Block ciphers in a mode: the synchronous (blkcipher), asynchronous
// (ablkcipher) and IV-generating (givcipher) front ends. A blkcipher works
// on scatter lists and completes before returning; through the asynchronous
// calls any of the three can be used, a synchronous one by an adapter.
#include <tovra/crypto.h>
#include <tovra/crypto/algapi.h>

// Result flag: the request was not a whole number of blocks.
#define CRYPTO_TFM_RES_BAD_BLOCK_LEN 0x00800000

struct crypto_blkcipher { struct crypto_tfm base; };
struct crypto_ablkcipher { struct crypto_tfm base; };

struct blkcipher_desc {
    struct crypto_blkcipher *tfm;
    void *info;     // the IV, ivsize bytes, updated in place for chaining
    u32 flags;
};

struct ablkcipher_request {
    struct crypto_async_request base;
    unsigned int nbytes;
    void *info;
    struct scatterlist *src;
    struct scatterlist *dst;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct skcipher_givcrypt_request {
    u64 seq;
    u8 *giv;
    struct ablkcipher_request creq;
};

extern "C" {
extern const struct crypto_type crypto_blkcipher_type;
extern const struct crypto_type crypto_ablkcipher_type;
extern const struct crypto_type crypto_givcipher_type;

struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask);
const char *crypto_default_geniv(const struct crypto_alg *alg);
}

// Synchronous block ciphers.
static inline struct crypto_blkcipher *__crypto_blkcipher_cast(struct crypto_tfm *tfm)
{
    return (struct crypto_blkcipher *)tfm;
}
static inline struct crypto_tfm *crypto_blkcipher_tfm(struct crypto_blkcipher *tfm) { return &tfm->base; }
static inline struct crypto_blkcipher *crypto_alloc_blkcipher(const char *name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_BLKCIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return __crypto_blkcipher_cast(crypto_alloc_base(name, type, mask));
}
static inline void crypto_free_blkcipher(struct crypto_blkcipher *tfm)
{
    crypto_free_tfm(crypto_blkcipher_tfm(tfm));
}
static inline struct blkcipher_tfm *crypto_blkcipher_crt(struct crypto_blkcipher *tfm)
{
    return &crypto_blkcipher_tfm(tfm)->crt_blkcipher;
}
static inline struct blkcipher_alg *crypto_blkcipher_alg(struct crypto_blkcipher *tfm)
{
    return &crypto_blkcipher_tfm(tfm)->__crt_alg->cra_blkcipher;
}
static inline unsigned int crypto_blkcipher_ivsize(struct crypto_blkcipher *tfm)
{
    return crypto_blkcipher_alg(tfm)->ivsize;
}
static inline unsigned int crypto_blkcipher_blocksize(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_blkcipher_tfm(tfm));
}
static inline unsigned int crypto_blkcipher_alignmask(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_blkcipher_tfm(tfm));
}
static inline u32 crypto_blkcipher_get_flags(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_get_flags(crypto_blkcipher_tfm(tfm));
}
static inline void crypto_blkcipher_set_flags(struct crypto_blkcipher *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_blkcipher_tfm(tfm), flags);
}
static inline void crypto_blkcipher_clear_flags(struct crypto_blkcipher *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_blkcipher_tfm(tfm), flags);
}
static inline int crypto_blkcipher_setkey(struct crypto_blkcipher *tfm, const u8 *key,
                                          unsigned int keylen)
{
    return crypto_blkcipher_crt(tfm)->setkey(crypto_blkcipher_tfm(tfm), key, keylen);
}
// With the transform's own IV buffer.
static inline int crypto_blkcipher_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                                           struct scatterlist *src, unsigned int nbytes)
{
    desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
    return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                                           struct scatterlist *src, unsigned int nbytes)
{
    desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
    return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
// With the IV in desc->info.
static inline int crypto_blkcipher_encrypt_iv(struct blkcipher_desc *desc, struct scatterlist *dst,
                                              struct scatterlist *src, unsigned int nbytes)
{
    return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt_iv(struct blkcipher_desc *desc, struct scatterlist *dst,
                                              struct scatterlist *src, unsigned int nbytes)
{
    return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
static inline void crypto_blkcipher_set_iv(struct crypto_blkcipher *tfm, const u8 *src,
                                           unsigned int len)
{
    memcpy(crypto_blkcipher_crt(tfm)->iv, src, len);
}
static inline void crypto_blkcipher_get_iv(struct crypto_blkcipher *tfm, u8 *dst, unsigned int len)
{
    memcpy(dst, crypto_blkcipher_crt(tfm)->iv, len);
}

// Asynchronous block ciphers.
static inline struct crypto_ablkcipher *__crypto_ablkcipher_cast(struct crypto_tfm *tfm)
{
    return (struct crypto_ablkcipher *)tfm;
}
static inline struct crypto_tfm *crypto_ablkcipher_tfm(struct crypto_ablkcipher *tfm)
{
    return &tfm->base;
}
static inline void crypto_free_ablkcipher(struct crypto_ablkcipher *tfm)
{
    crypto_free_tfm(crypto_ablkcipher_tfm(tfm));
}
static inline struct ablkcipher_tfm *crypto_ablkcipher_crt(struct crypto_ablkcipher *tfm)
{
    return &crypto_ablkcipher_tfm(tfm)->crt_ablkcipher;
}
static inline unsigned int crypto_ablkcipher_ivsize(struct crypto_ablkcipher *tfm)
{
    return crypto_ablkcipher_crt(tfm)->ivsize;
}
static inline unsigned int crypto_ablkcipher_blocksize(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_ablkcipher_tfm(tfm));
}
static inline unsigned int crypto_ablkcipher_alignmask(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_ablkcipher_tfm(tfm));
}
static inline u32 crypto_ablkcipher_get_flags(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_get_flags(crypto_ablkcipher_tfm(tfm));
}
static inline void crypto_ablkcipher_set_flags(struct crypto_ablkcipher *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_ablkcipher_tfm(tfm), flags);
}
static inline void crypto_ablkcipher_clear_flags(struct crypto_ablkcipher *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_ablkcipher_tfm(tfm), flags);
}
static inline int crypto_ablkcipher_setkey(struct crypto_ablkcipher *tfm, const u8 *key,
                                           unsigned int keylen)
{
    struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline unsigned int crypto_ablkcipher_reqsize(struct crypto_ablkcipher *tfm)
{
    return crypto_ablkcipher_crt(tfm)->reqsize;
}
static inline void *crypto_ablkcipher_ctx(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_ctx(crypto_ablkcipher_tfm(tfm));
}
static inline struct crypto_ablkcipher *crypto_ablkcipher_reqtfm(struct ablkcipher_request *req)
{
    return __crypto_ablkcipher_cast(req->base.tfm);
}
static inline void *ablkcipher_request_ctx(struct ablkcipher_request *req) { return req->__ctx; }
// Requests run on the transform's base: the cipher under a generator.
static inline void ablkcipher_request_set_tfm(struct ablkcipher_request *req,
                                              struct crypto_ablkcipher *tfm)
{
    req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}
static inline struct ablkcipher_request *ablkcipher_request_alloc(struct crypto_ablkcipher *tfm,
                                                                  gfp_t gfp)
{
    auto *req = (struct ablkcipher_request *)kmalloc(
        sizeof(struct ablkcipher_request) + crypto_ablkcipher_reqsize(tfm), gfp);
    if (req)
        ablkcipher_request_set_tfm(req, tfm);
    return req;
}
static inline void ablkcipher_request_free(struct ablkcipher_request *req) { kzfree(req); }
static inline void ablkcipher_request_set_callback(struct ablkcipher_request *req, u32 flags,
                                                   crypto_completion_t complete, void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ablkcipher_request_set_crypt(struct ablkcipher_request *req,
                                                struct scatterlist *src, struct scatterlist *dst,
                                                unsigned int nbytes, void *iv)
{
    req->src = src;
    req->dst = dst;
    req->nbytes = nbytes;
    req->info = iv;
}
static inline int crypto_ablkcipher_encrypt(struct ablkcipher_request *req)
{
    return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(struct ablkcipher_request *req)
{
    return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}

// Requests that also produce the IV run on the generator transform itself.
static inline struct crypto_ablkcipher *skcipher_givcrypt_reqtfm(struct skcipher_givcrypt_request *req)
{
    return crypto_ablkcipher_reqtfm(&req->creq);
}
static inline void skcipher_givcrypt_set_tfm(struct skcipher_givcrypt_request *req,
                                             struct crypto_ablkcipher *tfm)
{
    req->creq.base.tfm = crypto_ablkcipher_tfm(tfm);
}
static inline void skcipher_givcrypt_set_callback(struct skcipher_givcrypt_request *req, u32 flags,
                                                  crypto_completion_t complete, void *data)
{
    ablkcipher_request_set_callback(&req->creq, flags, complete, data);
}
static inline void skcipher_givcrypt_set_crypt(struct skcipher_givcrypt_request *req,
                                               struct scatterlist *src, struct scatterlist *dst,
                                               unsigned int nbytes, void *iv)
{
    ablkcipher_request_set_crypt(&req->creq, src, dst, nbytes, iv);
}
static inline void skcipher_givcrypt_set_giv(struct skcipher_givcrypt_request *req, u8 *giv, u64 seq)
{
    req->giv = giv;
    req->seq = seq;
}
static inline struct skcipher_givcrypt_request *
skcipher_givcrypt_alloc(struct crypto_ablkcipher *tfm, gfp_t gfp)
{
    auto *req = (struct skcipher_givcrypt_request *)kmalloc(
        sizeof(struct skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), gfp);
    if (req)
        skcipher_givcrypt_set_tfm(req, tfm);
    return req;
}
static inline void skcipher_givcrypt_free(struct skcipher_givcrypt_request *req) { kzfree(req); }
static inline int crypto_skcipher_givencrypt(struct skcipher_givcrypt_request *req)
{
    return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givencrypt(req);
}
static inline int crypto_skcipher_givdecrypt(struct skcipher_givcrypt_request *req)
{
    return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givdecrypt(req);
}
