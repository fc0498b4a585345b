#pragma once
// The implementers' side of block ciphers: the walks that hand a mode its
// data a page or a block at a time, spawns on block ciphers, and the common
// part of IV-generator templates.
#include <tovra/crypto/skcipher.h>
#include <tovra/crypto/scatterwalk.h>

#define BLKCIPHER_WALK_PHYS 1   // the user wants pages, not mapped addresses
#define BLKCIPHER_WALK_SLOW 2   // the step is one block in the bounce buffer
#define BLKCIPHER_WALK_COPY 4   // the step runs in the spare page
#define BLKCIPHER_WALK_DIFF 8   // source and destination map apart

struct blkcipher_walk {
    union {
        struct {
            struct page *page;
            unsigned long offset;
        } phys;
        struct {
            u8 *page;
            u8 *addr;
        } virt;
    } src, dst;
    struct scatter_walk in;
    struct scatter_walk out;
    unsigned int nbytes;    // bytes in the current step
    unsigned int total;     // bytes left
    void *page;             // spare page for misaligned runs
    u8 *buffer;             // one bounced block, or the aligned IV
    u8 *iv;
    int flags;
    unsigned int blocksize;
};

#define ABLKCIPHER_WALK_SLOW 1

struct ablkcipher_walk {
    struct {
        struct page *page;
        unsigned int offset;
    } src, dst;
    struct scatter_walk in;
    unsigned int nbytes;
    struct scatter_walk out;
    unsigned int total;
    struct list_head buffers;   // bounced blocks written back on completion
    u8 *iv_buffer;
    u8 *iv;
    int flags;
    unsigned int blocksize;
};

struct ablkcipher_buffer {
    struct list_head entry;
    struct scatter_walk dst;
    unsigned int len;
    void *data;
};

struct crypto_skcipher_spawn {
    struct crypto_spawn base;
};

extern "C" {
int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err);
int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
                              unsigned int blocksize);

int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err);
int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk);
void __ablkcipher_walk_complete(struct ablkcipher_walk *walk);

int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask);

struct crypto_instance *skcipher_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
                                             u32 type, u32 mask);
void skcipher_geniv_free(struct crypto_instance *inst);
int skcipher_geniv_init(struct crypto_tfm *tfm);
void skcipher_geniv_exit(struct crypto_tfm *tfm);

// The generating calls of a cipher without IV: plain encryption.
int skcipher_null_givencrypt(struct skcipher_givcrypt_request *req);
int skcipher_null_givdecrypt(struct skcipher_givcrypt_request *req);
}

// Builds alg's default generator instance from the template geniv, the
// request larval under its driver name made with ltype and lmask: -EAGAIN
// when it (or another thread) built it, for the caller to look again.
// Drops the caller's reference on alg.
int crypto_build_default_geniv(struct crypto_alg *alg, const char *geniv, u32 ltype, u32 lmask,
                               u32 type, u32 mask);

// The start of a generator template's instance: the type attribute checked
// against want, the algorithm named by the second attribute looked up with
// the type number tnum under tmask (never itself a generator) and bound to
// the instance's one spawn. *algt is the type attribute.
struct crypto_instance *crypto_geniv_instance_start(struct rtattr **tb, u32 want, u32 type,
                                                    u32 mask, u32 tnum, u32 tmask,
                                                    struct crypto_attr_type **algt);
// A default generator takes the inner names unchanged; another is named
// "template(inner)" (-ENAMETOOLONG when that does not fit).
int crypto_geniv_instance_names(struct crypto_instance *inst, struct crypto_template *tmpl,
                                struct crypto_alg *alg, bool is_default);

static inline void blkcipher_walk_init(struct blkcipher_walk *walk, struct scatterlist *dst,
                                       struct scatterlist *src, unsigned int nbytes)
{
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
}

static inline void ablkcipher_walk_init(struct ablkcipher_walk *walk, struct scatterlist *dst,
                                        struct scatterlist *src, unsigned int nbytes)
{
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
    INIT_LIST_HEAD(&walk->buffers);
}

static inline void ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
    if (unlikely(!list_empty(&walk->buffers)))
        __ablkcipher_walk_complete(walk);
}

// The asynchronous bit to add to a lookup mask when the type attribute asks
// for a synchronous algorithm.
static inline u32 crypto_requires_sync(u32 type, u32 mask)
{
    return (type ^ CRYPTO_ALG_ASYNC) & mask & CRYPTO_ALG_ASYNC;
}

// A spot of len bytes at start, or at the start of the page holding its
// last byte when that is later: a spot never straddles a page.
static inline u8 *crypto_walk_spot(u8 *start, unsigned int len)
{
    u8 *end_page = (u8 *)(((unsigned long)(start + len - 1)) & PAGE_MASK);
    return end_page > start ? end_page : start;
}

// A walk's IV at a misaligned address: an aligned copy in a buffer that
// the walk frees at its end.
int crypto_walk_copy_iv(u8 **buffer, u8 **iv, unsigned int bs, unsigned int ivsize,
                        unsigned int alignmask);

// Any of the block-cipher types 4 to 7 qualifies, never a generator.
static inline u32 crypto_skcipher_type(u32 type)
{
    type &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
    return type | CRYPTO_ALG_TYPE_BLKCIPHER;
}
static inline u32 crypto_skcipher_mask(u32 mask)
{
    mask &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
    return mask | CRYPTO_ALG_TYPE_BLKCIPHER_MASK;
}

static inline void crypto_set_skcipher_spawn(struct crypto_skcipher_spawn *spawn,
                                             struct crypto_instance *inst)
{
    spawn->base.inst = inst;
}
static inline void crypto_drop_skcipher(struct crypto_skcipher_spawn *spawn)
{
    crypto_drop_spawn(&spawn->base);
}
static inline struct crypto_alg *crypto_skcipher_spawn_alg(struct crypto_skcipher_spawn *spawn)
{
    return spawn->base.alg;
}
static inline struct crypto_ablkcipher *crypto_spawn_skcipher(struct crypto_skcipher_spawn *spawn)
{
    return __crypto_ablkcipher_cast(crypto_spawn_tfm(&spawn->base,
                                                     crypto_skcipher_type(0), crypto_skcipher_mask(0)));
}

static inline void *crypto_blkcipher_ctx(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_ctx(&tfm->base);
}
static inline void *crypto_blkcipher_ctx_aligned(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_ctx_aligned(&tfm->base);
}
static inline struct crypto_ablkcipher *skcipher_geniv_cipher(struct crypto_ablkcipher *geniv)
{
    return crypto_ablkcipher_crt(geniv)->base;
}
static inline struct ablkcipher_alg *crypto_ablkcipher_alg(struct crypto_ablkcipher *tfm)
{
    return &crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_ablkcipher;
}
