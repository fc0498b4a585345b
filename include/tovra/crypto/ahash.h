#pragma once
// Asynchronous hashes (ahash): requests over scatter lists that may
// complete later through their callback. Every synchronous hash is usable
// through these calls by an adapter that the front end installs.
#include <tovra/crypto/hash.h>

struct crypto_ahash;

struct ahash_request {
    struct crypto_async_request base;
    unsigned int nbytes;
    struct scatterlist *src;
    u8 *result;
    void *priv;     // the result bounce while an operation runs
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

// The tail that synchronous hashes share: their shash_alg ends the same way.
struct hash_alg_common {
    unsigned int digestsize;
    unsigned int statesize;
    struct crypto_alg base;
};
static_assert(offsetof(struct shash_alg, digestsize) + offsetof(struct hash_alg_common, base) ==
              offsetof(struct shash_alg, base));

struct ahash_alg {
    int (*init)(struct ahash_request *req);
    int (*update)(struct ahash_request *req);
    int (*final)(struct ahash_request *req);
    int (*finup)(struct ahash_request *req);
    int (*digest)(struct ahash_request *req);
    int (*export_)(struct ahash_request *req, void *out);   // the design's `export`
    int (*import)(struct ahash_request *req, const void *in);
    int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    struct hash_alg_common halg;
};

struct crypto_ahash {
    int (*init)(struct ahash_request *req);
    int (*update)(struct ahash_request *req);
    int (*final)(struct ahash_request *req);
    int (*finup)(struct ahash_request *req);
    int (*digest)(struct ahash_request *req);
    int (*export_)(struct ahash_request *req, void *out);
    int (*import)(struct ahash_request *req, const void *in);
    int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    unsigned int reqsize;
    struct crypto_tfm base;
};
static_assert(offsetof(struct crypto_ahash, base) == 40);

// A template's ahash instance: its crypto_instance overlays the descriptor.
struct ahash_instance {
    union {
        struct {
            char head[offsetof(struct ahash_alg, halg.base)];
            struct crypto_instance base;
        } s;
        struct ahash_alg alg;
    };
};

static_assert(offsetof(struct ahash_instance, s.base) == offsetof(struct ahash_alg, halg.base));

struct crypto_ahash_spawn {
    struct crypto_spawn base;
};

extern "C" {
extern const struct crypto_type crypto_ahash_type;

int crypto_register_ahash(struct ahash_alg *alg);
int crypto_unregister_ahash(struct ahash_alg *alg);
int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst);
void ahash_free_instance(struct crypto_instance *inst);
int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
                            struct crypto_instance *inst);
struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask);

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_final(struct ahash_request *req);
int crypto_ahash_finup(struct ahash_request *req);
int crypto_ahash_digest(struct ahash_request *req);

// The adapter's steps over a synchronous descriptor.
int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc);
}

static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm) { return &tfm->base; }
static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm)
{
    return container_of(tfm, struct crypto_ahash, base);
}
static inline void crypto_free_ahash(struct crypto_ahash *tfm)
{
    crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm));
}
static inline struct hash_alg_common *__crypto_hash_alg_common(struct crypto_alg *alg)
{
    return container_of(alg, struct hash_alg_common, base);
}
static inline struct hash_alg_common *crypto_hash_alg_common(struct crypto_ahash *tfm)
{
    return __crypto_hash_alg_common(crypto_ahash_tfm(tfm)->__crt_alg);
}
static inline struct ahash_alg *crypto_ahash_alg(struct crypto_ahash *tfm)
{
    return container_of(crypto_hash_alg_common(tfm), struct ahash_alg, halg);
}
static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm)
{
    return crypto_hash_alg_common(tfm)->digestsize;
}
static inline unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm)
{
    return crypto_hash_alg_common(tfm)->statesize;
}
static inline unsigned int crypto_ahash_alignmask(struct crypto_ahash *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_ahash_tfm(tfm));
}
static inline unsigned int crypto_ahash_blocksize(struct crypto_ahash *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_ahash_tfm(tfm));
}
static inline unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm) { return tfm->reqsize; }
static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline u32 crypto_ahash_get_flags(struct crypto_ahash *tfm)
{
    return crypto_tfm_get_flags(crypto_ahash_tfm(tfm));
}
static inline void crypto_ahash_clear_flags(struct crypto_ahash *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_ahash_tfm(tfm), flags);
}
static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
    return __crypto_ahash_cast(req->base.tfm);
}
static inline void *ahash_request_ctx(struct ahash_request *req) { return req->__ctx; }
static inline int crypto_ahash_init(struct ahash_request *req)
{
    return crypto_ahash_reqtfm(req)->init(req);
}
static inline int crypto_ahash_update(struct ahash_request *req)
{
    return crypto_ahash_reqtfm(req)->update(req);
}
static inline int crypto_ahash_export(struct ahash_request *req, void *out)
{
    return crypto_ahash_reqtfm(req)->export_(req, out);
}
static inline int crypto_ahash_import(struct ahash_request *req, const void *in)
{
    return crypto_ahash_reqtfm(req)->import(req, in);
}
static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm)
{
    req->base.tfm = crypto_ahash_tfm(tfm);
}
static inline struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp)
{
    auto *req = (struct ahash_request *)kmalloc(
        sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm), gfp);
    if (req) {
        ahash_request_set_tfm(req, tfm);
        req->priv = nullptr;
    }
    return req;
}
static inline void ahash_request_free(struct ahash_request *req) { kzfree(req); }
static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags,
                                              crypto_completion_t complete, void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src,
                                           u8 *result, unsigned int nbytes)
{
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
}
static inline struct ahash_alg *__crypto_ahash_alg(struct crypto_alg *alg)
{
    return container_of(__crypto_hash_alg_common(alg), struct ahash_alg, halg);
}
static inline struct crypto_instance *ahash_crypto_instance(struct ahash_instance *inst)
{
    return container_of(&inst->alg.halg.base, struct crypto_instance, alg);
}
static inline struct ahash_instance *ahash_instance(struct crypto_instance *inst)
{
    return container_of(&inst->alg, struct ahash_instance, alg.halg.base);
}
