#pragma once
// Partial (streaming) compression: the front end only; no algorithm of this
// kind is built in (crypto/pcompress.cpp).
#include <tovra/crypto/algapi.h>

struct comp_request {
    const void *next_in;
    void *next_out;
    unsigned int avail_in;
    unsigned int avail_out;
};

struct crypto_pcomp {
    struct crypto_tfm base;
};

struct pcomp_alg {
    int (*compress_setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len);
    int (*compress_init)(struct crypto_pcomp *tfm);
    int (*compress_update)(struct crypto_pcomp *tfm, struct comp_request *req);
    int (*compress_final)(struct crypto_pcomp *tfm, struct comp_request *req);
    int (*decompress_setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len);
    int (*decompress_init)(struct crypto_pcomp *tfm);
    int (*decompress_update)(struct crypto_pcomp *tfm, struct comp_request *req);
    int (*decompress_final)(struct crypto_pcomp *tfm, struct comp_request *req);
    struct crypto_alg base;
};

extern "C" {
extern const struct crypto_type crypto_pcomp_type;
int crypto_register_pcomp(struct pcomp_alg *alg);
int crypto_unregister_pcomp(struct pcomp_alg *alg);
struct crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask);
}

static inline struct crypto_tfm *crypto_pcomp_tfm(struct crypto_pcomp *tfm) { return &tfm->base; }
static inline void crypto_free_pcomp(struct crypto_pcomp *tfm)
{
    crypto_destroy_tfm(tfm, crypto_pcomp_tfm(tfm));
}
static inline struct pcomp_alg *crypto_pcomp_alg(struct crypto_pcomp *tfm)
{
    return container_of(crypto_pcomp_tfm(tfm)->__crt_alg, struct pcomp_alg, base);
}
static inline int crypto_compress_setup(struct crypto_pcomp *tfm, const void *params, unsigned int len)
{
    return crypto_pcomp_alg(tfm)->compress_setup(tfm, params, len);
}
static inline int crypto_compress_init(struct crypto_pcomp *tfm)
{
    return crypto_pcomp_alg(tfm)->compress_init(tfm);
}
static inline int crypto_compress_update(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return crypto_pcomp_alg(tfm)->compress_update(tfm, req);
}
static inline int crypto_compress_final(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return crypto_pcomp_alg(tfm)->compress_final(tfm, req);
}
static inline int crypto_decompress_setup(struct crypto_pcomp *tfm, const void *params, unsigned int len)
{
    return crypto_pcomp_alg(tfm)->decompress_setup(tfm, params, len);
}
static inline int crypto_decompress_init(struct crypto_pcomp *tfm)
{
    return crypto_pcomp_alg(tfm)->decompress_init(tfm);
}
static inline int crypto_decompress_update(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return crypto_pcomp_alg(tfm)->decompress_update(tfm, req);
}
static inline int crypto_decompress_final(struct crypto_pcomp *tfm, struct comp_request *req)
{
    return crypto_pcomp_alg(tfm)->decompress_final(tfm, req);
}
