#pragma once
// The operations of the block-cipher, AEAD and random-number front ends, as
// algorithms describe them (members of cra_u) and as transforms carry them
// (members of crt_u). The user calls are in skcipher.h, aead.h and rng.h.
#include <tovra/types.h>

struct crypto_tfm;
struct crypto_ablkcipher;
struct crypto_aead;
struct crypto_rng;
struct scatterlist;
struct blkcipher_desc;
struct ablkcipher_request;
struct skcipher_givcrypt_request;
struct aead_request;
struct aead_givcrypt_request;

struct blkcipher_alg {
    int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes);
    int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes);
    const char *geniv;
    unsigned int min_keysize;
    unsigned int max_keysize;
    unsigned int ivsize;
};

struct ablkcipher_alg {
    int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct ablkcipher_request *req);
    int (*decrypt)(struct ablkcipher_request *req);
    int (*givencrypt)(struct skcipher_givcrypt_request *req);
    int (*givdecrypt)(struct skcipher_givcrypt_request *req);
    const char *geniv;
    unsigned int min_keysize;
    unsigned int max_keysize;
    unsigned int ivsize;
};
static_assert(sizeof(struct ablkcipher_alg) == 36);

struct aead_alg {
    int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
    int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
    int (*encrypt)(struct aead_request *req);
    int (*decrypt)(struct aead_request *req);
    int (*givencrypt)(struct aead_givcrypt_request *req);
    int (*givdecrypt)(struct aead_givcrypt_request *req);
    const char *geniv;
    unsigned int ivsize;
    unsigned int maxauthsize;
};
static_assert(sizeof(struct aead_alg) == 36);

struct rng_alg {
    int (*rng_make_random)(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen);
    int (*rng_reset)(struct crypto_rng *tfm, u8 *seed, unsigned int slen);
    unsigned int seedsize;
};

struct ablkcipher_tfm {
    int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct ablkcipher_request *req);
    int (*decrypt)(struct ablkcipher_request *req);
    int (*givencrypt)(struct skcipher_givcrypt_request *req);
    int (*givdecrypt)(struct skcipher_givcrypt_request *req);
    struct crypto_ablkcipher *base;
    unsigned int ivsize;
    unsigned int reqsize;
};

struct blkcipher_tfm {
    void *iv;
    int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes);
    int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes);
};

struct aead_tfm {
    int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct aead_request *req);
    int (*decrypt)(struct aead_request *req);
    int (*givencrypt)(struct aead_givcrypt_request *req);
    int (*givdecrypt)(struct aead_givcrypt_request *req);
    struct crypto_aead *base;
    unsigned int ivsize;
    unsigned int authsize;
    unsigned int reqsize;
};
static_assert(sizeof(struct aead_tfm) == 36);

struct rng_tfm {
    int (*rng_gen_random)(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen);
    int (*rng_reset)(struct crypto_rng *tfm, u8 *seed, unsigned int slen);
};
