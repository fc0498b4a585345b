#pragma once
// Random-number generators: draw bytes, and reseed. "stdrng" is the
// standard generator; the API keeps one shared transform of it, the default
// generator, for internal users such as the IV generators.
#include <tovra/crypto.h>

struct crypto_rng { struct crypto_tfm base; };

extern "C" {
extern const struct crypto_type crypto_rng_type;
// The shared transform while crypto_default_rng_refcnt is not 0.
extern struct crypto_rng *crypto_default_rng;
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
}

static inline struct crypto_tfm *crypto_rng_tfm(struct crypto_rng *tfm) { return &tfm->base; }
static inline struct crypto_rng *__crypto_rng_cast(struct crypto_tfm *tfm)
{
    return (struct crypto_rng *)tfm;
}
static inline struct crypto_rng *crypto_alloc_rng(const char *name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_RNG;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return __crypto_rng_cast(crypto_alloc_base(name, type, mask));
}
static inline void crypto_free_rng(struct crypto_rng *tfm) { crypto_free_tfm(crypto_rng_tfm(tfm)); }
static inline struct rng_alg *crypto_rng_alg(struct crypto_rng *tfm)
{
    return &crypto_rng_tfm(tfm)->__crt_alg->cra_rng;
}
static inline struct rng_tfm *crypto_rng_crt(struct crypto_rng *tfm)
{
    return &crypto_rng_tfm(tfm)->crt_rng;
}
static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
    return crypto_rng_crt(tfm)->rng_gen_random(tfm, rdata, dlen);
}
// No seed with a non-zero slen: slen bytes from the kernel's pool.
static inline int crypto_rng_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
    return crypto_rng_crt(tfm)->rng_reset(tfm, seed, slen);
}
static inline int crypto_rng_seedsize(struct crypto_rng *tfm)
{
    return crypto_rng_alg(tfm)->seedsize;
}
