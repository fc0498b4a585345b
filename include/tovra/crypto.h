#pragma once
// The cryptographic API: algorithm descriptors, transforms, and the
// single-block cipher and one-shot compression front ends. Users ask for an
// algorithm by name, type and mask and get a transform that pins it; the
// registry behind it is crypto/api.cpp and crypto/algapi.cpp.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/crypto/ops.h>

#define CRYPTO_MAX_ALG_NAME 64

// Type number in bits 0-3 of cra_flags.
#define CRYPTO_ALG_TYPE_MASK            0x0000000f
#define CRYPTO_ALG_TYPE_CIPHER          0x00000001
#define CRYPTO_ALG_TYPE_COMPRESS        0x00000002
#define CRYPTO_ALG_TYPE_AEAD            0x00000003
#define CRYPTO_ALG_TYPE_BLKCIPHER       0x00000004
#define CRYPTO_ALG_TYPE_ABLKCIPHER      0x00000005
#define CRYPTO_ALG_TYPE_GIVCIPHER       0x00000006
#define CRYPTO_ALG_TYPE_DIGEST          0x00000008
#define CRYPTO_ALG_TYPE_HASH            0x00000008
#define CRYPTO_ALG_TYPE_SHASH           0x00000009
#define CRYPTO_ALG_TYPE_AHASH           0x0000000a
#define CRYPTO_ALG_TYPE_RNG             0x0000000c
#define CRYPTO_ALG_TYPE_PCOMPRESS       0x0000000f

#define CRYPTO_ALG_TYPE_HASH_MASK       0x0000000e
#define CRYPTO_ALG_TYPE_AHASH_MASK      0x0000000c
#define CRYPTO_ALG_TYPE_BLKCIPHER_MASK  0x0000000c

#define CRYPTO_ALG_LARVAL               0x00000010
#define CRYPTO_ALG_DEAD                 0x00000020
#define CRYPTO_ALG_DYING                0x00000040
#define CRYPTO_ALG_ASYNC                0x00000080
#define CRYPTO_ALG_NEED_FALLBACK        0x00000100
#define CRYPTO_ALG_GENIV                0x00000200
#define CRYPTO_ALG_TESTED               0x00000400
#define CRYPTO_ALG_INSTANCE             0x00000800

// crt_flags: request flags in the low 20 bits, result flags above.
#define CRYPTO_TFM_REQ_MASK             0x000fffff
#define CRYPTO_TFM_RES_MASK             0xfff00000
#define CRYPTO_TFM_REQ_WEAK_KEY         0x00000100
#define CRYPTO_TFM_REQ_MAY_SLEEP        0x00000200
#define CRYPTO_TFM_REQ_MAY_BACKLOG      0x00000400
#define CRYPTO_TFM_RES_BAD_KEY_LEN      0x00200000

// Buffers handed to algorithms are aligned at least this much.
#define CRYPTO_MINALIGN 8
#define CRYPTO_MINALIGN_ATTR __attribute__((__aligned__(CRYPTO_MINALIGN)))

struct crypto_tfm;
struct crypto_type;
struct module;

struct cipher_alg {
    unsigned int cia_min_keysize;
    unsigned int cia_max_keysize;
    int (*cia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    void (*cia_encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
    void (*cia_decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_alg {
    int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen);
    int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                          unsigned int *dlen);
};

// The block-cipher, AEAD and generator front ends add their members to
// the two operation unions below; `size_` holds each at its fixed size.
// Aligned like the contexts behind it, so that a template's instance
// (struct crypto_instance) can overlay the descriptor inside a front end's
// algorithm record at the same offset.
struct CRYPTO_MINALIGN_ATTR crypto_alg {
    struct list_head cra_list;
    struct list_head cra_users;     // spawns built on this algorithm
    u32 cra_flags;
    unsigned int cra_blocksize;
    unsigned int cra_ctxsize;
    unsigned int cra_alignmask;
    int cra_priority;
    atomic_t cra_refcnt;
    char cra_name[CRYPTO_MAX_ALG_NAME];
    char cra_driver_name[CRYPTO_MAX_ALG_NAME];
    const struct crypto_type *cra_type;
    union {
        struct ablkcipher_alg ablkcipher;
        struct aead_alg aead;
        struct blkcipher_alg blkcipher;
        struct cipher_alg cipher;
        struct compress_alg compress;
        struct rng_alg rng;
        u32 size_[9];
    } cra_u;
    int (*cra_init)(struct crypto_tfm *tfm);
    void (*cra_exit)(struct crypto_tfm *tfm);
    void (*cra_destroy)(struct crypto_alg *alg);
    struct module *cra_module;
};
static_assert(sizeof(((struct crypto_alg *)nullptr)->cra_u) == 36);
static_assert(offsetof(struct crypto_alg, cra_name) == 40);
static_assert(offsetof(struct crypto_alg, cra_type) == 168);
static_assert(sizeof(struct crypto_alg) == 224);

#define cra_ablkcipher cra_u.ablkcipher
#define cra_aead     cra_u.aead
#define cra_blkcipher cra_u.blkcipher
#define cra_rng      cra_u.rng
#define cra_cipher   cra_u.cipher
#define cra_compress cra_u.compress

struct cipher_tfm {
    int (*cit_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    void (*cit_encrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
    void (*cit_decrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_tfm {
    int (*cot_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen);
    int (*cot_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                          unsigned int *dlen);
};

struct hash_desc;
struct crypto_hash;
struct scatterlist;
// Legacy hash operations over scatter lists (crypto/shash.cpp).
struct hash_tfm {
    int (*init)(struct hash_desc *desc);
    int (*update)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes);
    int (*final)(struct hash_desc *desc, u8 *out);
    int (*digest)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes, u8 *out);
    int (*setkey)(struct crypto_hash *tfm, const u8 *key, unsigned int keylen);
    unsigned int digestsize;
};

struct crypto_tfm {
    u32 crt_flags;
    union {
        struct ablkcipher_tfm ablkcipher;
        struct aead_tfm aead;
        struct blkcipher_tfm blkcipher;
        struct cipher_tfm cipher;
        struct hash_tfm hash;
        struct compress_tfm compress;
        struct rng_tfm rng;
        u32 size_[9];
    } crt_u;
    void (*exit)(struct crypto_tfm *tfm);
    struct crypto_alg *__crt_alg;
    void *__crt_ctx[] CRYPTO_MINALIGN_ATTR;
};
static_assert(sizeof(((struct crypto_tfm *)nullptr)->crt_u) == 36);
static_assert(offsetof(struct crypto_tfm, __crt_alg) == 44);
static_assert(offsetof(struct crypto_tfm, __crt_ctx) == 48);

#define crt_ablkcipher crt_u.ablkcipher
#define crt_aead     crt_u.aead
#define crt_blkcipher crt_u.blkcipher
#define crt_rng      crt_u.rng
#define crt_cipher   crt_u.cipher
#define crt_hash     crt_u.hash
#define crt_compress crt_u.compress

// Typed handles: each is a transform (the legacy hash one a transform of
// the older kind made through the hash front end).
struct crypto_cipher { struct crypto_tfm base; };
struct crypto_comp { struct crypto_tfm base; };
struct crypto_hash { struct crypto_tfm base; };

struct hash_desc {
    struct crypto_hash *tfm;
    u32 flags;
};

extern "C" {
extern int fips_enabled;

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
int crypto_has_alg(const char *name, u32 type, u32 mask);

int crypto_register_alg(struct crypto_alg *alg);
int crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_algs(struct crypto_alg *algs, int count);
int crypto_unregister_algs(struct crypto_alg *algs, int count);

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type,
                       u32 mask);
void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend);
void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm);

int crypto_init_cipher_ops(struct crypto_tfm *tfm);
void crypto_exit_cipher_ops(struct crypto_tfm *tfm);
int crypto_init_compress_ops(struct crypto_tfm *tfm);
void crypto_exit_compress_ops(struct crypto_tfm *tfm);

// Legacy hash transforms: a synchronous hash behind the scatter-list calls.
struct crypto_hash *crypto_alloc_hash(const char *alg_name, u32 type, u32 mask);
}

// Inline accessors.
static inline void crypto_free_tfm(struct crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }
static inline struct crypto_alg *crypto_tfm_alg(struct crypto_tfm *tfm) { return tfm->__crt_alg; }
static inline const char *crypto_tfm_alg_name(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_driver_name;
}
static inline int crypto_tfm_alg_priority(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_priority; }
static inline u32 crypto_tfm_alg_type(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK;
}
static inline unsigned int crypto_tfm_alg_blocksize(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_blocksize;
}
static inline unsigned int crypto_tfm_alg_alignmask(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_alignmask;
}
static inline u32 crypto_tfm_get_flags(struct crypto_tfm *tfm) { return tfm->crt_flags; }
static inline void crypto_tfm_set_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
static inline void crypto_tfm_clear_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }
static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm) { return tfm->__crt_ctx; }
static inline unsigned int crypto_tfm_ctx_alignment(void) { return CRYPTO_MINALIGN; }

// Single-block ciphers.
static inline struct crypto_cipher *__crypto_cipher_cast(struct crypto_tfm *tfm)
{
    return (struct crypto_cipher *)tfm;
}
static inline struct crypto_tfm *crypto_cipher_tfm(struct crypto_cipher *tfm) { return &tfm->base; }
static inline struct crypto_cipher *crypto_alloc_cipher(const char *name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_CIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return __crypto_cipher_cast(crypto_alloc_base(name, type, mask));
}
static inline void crypto_free_cipher(struct crypto_cipher *tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }
static inline struct cipher_tfm *crypto_cipher_crt(struct crypto_cipher *tfm)
{
    return &crypto_cipher_tfm(tfm)->crt_cipher;
}
static inline unsigned int crypto_cipher_blocksize(struct crypto_cipher *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_cipher_tfm(tfm));
}
static inline u32 crypto_cipher_get_flags(struct crypto_cipher *tfm)
{
    return crypto_tfm_get_flags(crypto_cipher_tfm(tfm));
}
static inline void crypto_cipher_clear_flags(struct crypto_cipher *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_cipher_tfm(tfm), flags);
}
static inline void crypto_cipher_set_flags(struct crypto_cipher *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_cipher_tfm(tfm), flags);
}
static inline int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_cipher_crt(tfm)->cit_setkey(crypto_cipher_tfm(tfm), key, keylen);
}
static inline void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
    crypto_cipher_crt(tfm)->cit_encrypt_one(crypto_cipher_tfm(tfm), dst, src);
}
static inline void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
    crypto_cipher_crt(tfm)->cit_decrypt_one(crypto_cipher_tfm(tfm), dst, src);
}

// One-shot compression.
static inline struct crypto_tfm *crypto_comp_tfm(struct crypto_comp *tfm) { return &tfm->base; }
static inline struct crypto_comp *crypto_alloc_comp(const char *name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_COMPRESS;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return (struct crypto_comp *)crypto_alloc_base(name, type, mask);
}
static inline void crypto_free_comp(struct crypto_comp *tfm) { crypto_free_tfm(crypto_comp_tfm(tfm)); }
static inline int crypto_comp_compress(struct crypto_comp *tfm, const u8 *src, unsigned int slen,
                                       u8 *dst, unsigned int *dlen)
{
    return tfm->base.crt_compress.cot_compress(&tfm->base, src, slen, dst, dlen);
}
static inline int crypto_comp_decompress(struct crypto_comp *tfm, const u8 *src, unsigned int slen,
                                         u8 *dst, unsigned int *dlen)
{
    return tfm->base.crt_compress.cot_decompress(&tfm->base, src, slen, dst, dlen);
}

// Legacy hashes.
static inline struct crypto_tfm *crypto_hash_tfm(struct crypto_hash *tfm) { return &tfm->base; }
static inline struct hash_tfm *crypto_hash_crt(struct crypto_hash *tfm) { return &tfm->base.crt_hash; }
static inline void crypto_free_hash(struct crypto_hash *tfm) { crypto_free_tfm(crypto_hash_tfm(tfm)); }
static inline unsigned int crypto_hash_digestsize(struct crypto_hash *tfm)
{
    return crypto_hash_crt(tfm)->digestsize;
}
static inline int crypto_hash_init(struct hash_desc *desc) { return crypto_hash_crt(desc->tfm)->init(desc); }
static inline int crypto_hash_update(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes)
{
    return crypto_hash_crt(desc->tfm)->update(desc, sg, nbytes);
}
static inline int crypto_hash_final(struct hash_desc *desc, u8 *out)
{
    return crypto_hash_crt(desc->tfm)->final(desc, out);
}
static inline int crypto_hash_digest(struct hash_desc *desc, struct scatterlist *sg,
                                     unsigned int nbytes, u8 *out)
{
    return crypto_hash_crt(desc->tfm)->digest(desc, sg, nbytes, out);
}
static inline int crypto_hash_setkey(struct crypto_hash *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_hash_crt(tfm)->setkey(tfm, key, keylen);
}

extern "C" unsigned long __crypto_memneq(const void *a, const void *b, size_t size);
// Zero when equal, in time independent of the contents.
static inline int crypto_memneq(const void *a, const void *b, size_t size)
{
    return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}
