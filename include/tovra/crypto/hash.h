#pragma once
// Synchronous hashes (shash): algorithms over linear buffers whose running
// state lives in a caller-provided descriptor (crypto/shash.cpp).
#include <tovra/crypto/algapi.h>

// Registration refuses larger sizes.
#define HASH_MAX_DESCSIZE 512
#define HASH_MAX_STATESIZE 512

struct crypto_shash;

struct shash_desc {
    struct crypto_shash *tfm;
    u32 flags;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};
static_assert(offsetof(struct shash_desc, __ctx) == 8);

struct shash_alg {
    int (*init)(struct shash_desc *desc);
    int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len);
    int (*final)(struct shash_desc *desc, u8 *out);
    int (*finup)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*digest)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*export_)(struct shash_desc *desc, void *out);     // the design's `export`
    int (*import)(struct shash_desc *desc, const void *in);
    int (*setkey)(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
    unsigned int descsize;
    // With statesize, the tail that every hash descriptor shares
    // (struct hash_alg_common): right in front of the 8-aligned base.
    alignas(8) unsigned int digestsize;
    unsigned int statesize;
    struct crypto_alg base;     // last: instances append their context to it
};
static_assert(offsetof(struct shash_alg, base) == 48);

struct crypto_shash {
    unsigned int descsize;
    struct crypto_tfm base;
};
static_assert(offsetof(struct crypto_shash, base) == 8);

// A descriptor of the right size on the stack.
#define SHASH_DESC_ON_STACK(shash, ctx)                                               \
    char __##shash##_desc[sizeof(struct shash_desc) + crypto_shash_descsize(ctx)]     \
        CRYPTO_MINALIGN_ATTR;                                                         \
    struct shash_desc *shash = (struct shash_desc *)__##shash##_desc

// A template's hash instance: its crypto_instance overlays the algorithm's
// descriptor.
struct shash_instance {
    union {
        struct {
            char head[offsetof(struct shash_alg, base)];
            struct crypto_instance base;
        } s;
        struct shash_alg alg;
    };
};
static_assert(offsetof(struct shash_instance, s.base) == offsetof(struct shash_alg, base));
struct crypto_shash_spawn {
    struct crypto_spawn base;
};

extern "C" {
extern const struct crypto_type crypto_shash_type;

int crypto_register_shash(struct shash_alg *alg);
int crypto_unregister_shash(struct shash_alg *alg);
int crypto_register_shashes(struct shash_alg *algs, int count);
int crypto_unregister_shashes(struct shash_alg *algs, int count);

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);

int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst);
void shash_free_instance(struct crypto_instance *inst);
int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg,
                            struct crypto_instance *inst);
struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask);

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
}

static inline struct crypto_tfm *crypto_shash_tfm(struct crypto_shash *tfm) { return &tfm->base; }
static inline struct crypto_shash *__crypto_shash_cast(struct crypto_tfm *tfm)
{
    return container_of(tfm, struct crypto_shash, base);
}
static inline void crypto_free_shash(struct crypto_shash *tfm)
{
    crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm));
}
static inline struct shash_alg *__crypto_shash_alg(struct crypto_alg *alg)
{
    return container_of(alg, struct shash_alg, base);
}
static inline struct shash_alg *crypto_shash_alg(struct crypto_shash *tfm)
{
    return __crypto_shash_alg(crypto_shash_tfm(tfm)->__crt_alg);
}
static inline unsigned int crypto_shash_alignmask(struct crypto_shash *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_blocksize(struct crypto_shash *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_digestsize(struct crypto_shash *tfm)
{
    return crypto_shash_alg(tfm)->digestsize;
}
static inline unsigned int crypto_shash_statesize(struct crypto_shash *tfm)
{
    return crypto_shash_alg(tfm)->statesize;
}
static inline unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { return tfm->descsize; }
static inline u32 crypto_shash_get_flags(struct crypto_shash *tfm)
{
    return crypto_tfm_get_flags(crypto_shash_tfm(tfm));
}
static inline void crypto_shash_clear_flags(struct crypto_shash *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_shash_tfm(tfm), flags);
}
static inline void *shash_desc_ctx(struct shash_desc *desc) { return desc->__ctx; }
static inline void *crypto_shash_ctx(struct crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline int crypto_shash_init(struct shash_desc *desc)
{
    return crypto_shash_alg(desc->tfm)->init(desc);
}
static inline int crypto_shash_export(struct shash_desc *desc, void *out)
{
    return crypto_shash_alg(desc->tfm)->export_(desc, out);
}
static inline int crypto_shash_import(struct shash_desc *desc, const void *in)
{
    return crypto_shash_alg(desc->tfm)->import(desc, in);
}
