#pragma once
// Authenticated encryption with associated data: the data is encrypted and
// a tag over it and the associated data is appended (encryption) or
// checked (decryption, -EBADMSG on a mismatch).
#include <tovra/crypto.h>
#include <tovra/crypto/algapi.h>

struct crypto_aead { struct crypto_tfm base; };

struct aead_request {
    struct crypto_async_request base;
    unsigned int assoclen;
    unsigned int cryptlen;
    u8 *iv;
    struct scatterlist *assoc;
    struct scatterlist *src;
    struct scatterlist *dst;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct aead_givcrypt_request {
    u64 seq;
    u8 *giv;
    struct aead_request areq;
};

struct crypto_aead_spawn {
    struct crypto_spawn base;
};

extern "C" {
extern const struct crypto_type crypto_aead_type;
extern const struct crypto_type crypto_nivaead_type;

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize);
int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask);

struct crypto_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
                                         u32 type, u32 mask);
void aead_geniv_free(struct crypto_instance *inst);
int aead_geniv_init(struct crypto_tfm *tfm);
void aead_geniv_exit(struct crypto_tfm *tfm);
}

static inline struct crypto_aead *__crypto_aead_cast(struct crypto_tfm *tfm)
{
    return (struct crypto_aead *)tfm;
}
static inline struct crypto_tfm *crypto_aead_tfm(struct crypto_aead *tfm) { return &tfm->base; }
static inline void crypto_free_aead(struct crypto_aead *tfm) { crypto_free_tfm(crypto_aead_tfm(tfm)); }
static inline struct aead_tfm *crypto_aead_crt(struct crypto_aead *tfm)
{
    return &crypto_aead_tfm(tfm)->crt_aead;
}
static inline struct aead_alg *crypto_aead_alg(struct crypto_aead *tfm)
{
    return &crypto_aead_tfm(tfm)->__crt_alg->cra_aead;
}
static inline unsigned int crypto_aead_ivsize(struct crypto_aead *tfm)
{
    return crypto_aead_crt(tfm)->ivsize;
}
static inline unsigned int crypto_aead_authsize(struct crypto_aead *tfm)
{
    return crypto_aead_crt(tfm)->authsize;
}
static inline unsigned int crypto_aead_blocksize(struct crypto_aead *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_alignmask(struct crypto_aead *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_aead_tfm(tfm));
}
static inline unsigned int crypto_aead_reqsize(struct crypto_aead *tfm)
{
    return crypto_aead_crt(tfm)->reqsize;
}
static inline u32 crypto_aead_get_flags(struct crypto_aead *tfm)
{
    return crypto_tfm_get_flags(crypto_aead_tfm(tfm));
}
static inline void crypto_aead_set_flags(struct crypto_aead *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_aead_tfm(tfm), flags);
}
static inline void crypto_aead_clear_flags(struct crypto_aead *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_aead_tfm(tfm), flags);
}
static inline void *crypto_aead_ctx(struct crypto_aead *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
    struct aead_tfm *crt = crypto_aead_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline struct crypto_aead *crypto_aead_reqtfm(struct aead_request *req)
{
    return __crypto_aead_cast(req->base.tfm);
}
static inline void *aead_request_ctx(struct aead_request *req) { return req->__ctx; }
static inline int crypto_aead_encrypt(struct aead_request *req)
{
    return crypto_aead_crt(crypto_aead_reqtfm(req))->encrypt(req);
}
static inline int crypto_aead_decrypt(struct aead_request *req)
{
    return crypto_aead_crt(crypto_aead_reqtfm(req))->decrypt(req);
}
// Requests run on the transform's base: the AEAD under a generator.
static inline void aead_request_set_tfm(struct aead_request *req, struct crypto_aead *tfm)
{
    req->base.tfm = crypto_aead_tfm(crypto_aead_crt(tfm)->base);
}
static inline struct aead_request *aead_request_alloc(struct crypto_aead *tfm, gfp_t gfp)
{
    auto *req = (struct aead_request *)kmalloc(sizeof(struct aead_request) + crypto_aead_reqsize(tfm),
                                               gfp);
    if (req)
        aead_request_set_tfm(req, tfm);
    return req;
}
static inline void aead_request_free(struct aead_request *req) { kzfree(req); }
static inline void aead_request_set_callback(struct aead_request *req, u32 flags,
                                             crypto_completion_t complete, void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void aead_request_set_crypt(struct aead_request *req, struct scatterlist *src,
                                          struct scatterlist *dst, unsigned int cryptlen, u8 *iv)
{
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    req->iv = iv;
}
static inline void aead_request_set_assoc(struct aead_request *req, struct scatterlist *assoc,
                                          unsigned int assoclen)
{
    req->assoc = assoc;
    req->assoclen = assoclen;
}

// Requests that also produce the IV run on the generator transform itself.
static inline struct crypto_aead *aead_givcrypt_reqtfm(struct aead_givcrypt_request *req)
{
    return crypto_aead_reqtfm(&req->areq);
}
static inline void aead_givcrypt_set_tfm(struct aead_givcrypt_request *req, struct crypto_aead *tfm)
{
    req->areq.base.tfm = crypto_aead_tfm(tfm);
}
static inline void aead_givcrypt_set_callback(struct aead_givcrypt_request *req, u32 flags,
                                              crypto_completion_t complete, void *data)
{
    aead_request_set_callback(&req->areq, flags, complete, data);
}
static inline void aead_givcrypt_set_crypt(struct aead_givcrypt_request *req,
                                           struct scatterlist *src, struct scatterlist *dst,
                                           unsigned int nbytes, void *iv)
{
    aead_request_set_crypt(&req->areq, src, dst, nbytes, (u8 *)iv);
}
static inline void aead_givcrypt_set_assoc(struct aead_givcrypt_request *req,
                                           struct scatterlist *assoc, unsigned int assoclen)
{
    aead_request_set_assoc(&req->areq, assoc, assoclen);
}
static inline void aead_givcrypt_set_giv(struct aead_givcrypt_request *req, u8 *giv, u64 seq)
{
    req->giv = giv;
    req->seq = seq;
}
static inline int crypto_aead_givencrypt(struct aead_givcrypt_request *req)
{
    return crypto_aead_crt(aead_givcrypt_reqtfm(req))->givencrypt(req);
}
static inline int crypto_aead_givdecrypt(struct aead_givcrypt_request *req)
{
    return crypto_aead_crt(aead_givcrypt_reqtfm(req))->givdecrypt(req);
}

// For generator templates.
static inline struct crypto_aead *aead_geniv_base(struct crypto_aead *geniv)
{
    return crypto_aead_crt(geniv)->base;
}
static inline void *aead_givcrypt_reqctx(struct aead_givcrypt_request *req)
{
    return aead_request_ctx(&req->areq);
}
static inline void aead_givcrypt_complete(struct aead_givcrypt_request *req, int err)
{
    req->areq.base.complete(&req->areq.base, err);
}
