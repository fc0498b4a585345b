#pragma once
// The records the block-cipher, AEAD and generator front ends give an
// outside configuration interface, each as one netlink attribute.
#include <tovra/types.h>
#include <tovra/string.h>
#include <tovra/netlink.h>

#define CRYPTOCFGA_REPORT_BLKCIPHER 4
#define CRYPTOCFGA_REPORT_AEAD 5
#define CRYPTOCFGA_REPORT_RNG 7

struct crypto_report_blkcipher {
    char type[64];
    char geniv[64];
    u32 blocksize;
    u32 min_keysize;
    u32 max_keysize;
    u32 ivsize;
};
static_assert(sizeof(struct crypto_report_blkcipher) == 144);

struct crypto_report_aead {
    char type[64];
    char geniv[64];
    u32 blocksize;
    u32 maxauthsize;
    u32 ivsize;
};
static_assert(sizeof(struct crypto_report_aead) == 140);

struct crypto_report_rng {
    char type[64];
    u32 seedsize;
};
static_assert(sizeof(struct crypto_report_rng) == 68);

// 0, or -EMSGSIZE when the buffer is full.
static inline int crypto_report_put(struct sk_buff *skb, int attr, int len, const void *rec)
{
    return nla_put(skb, attr, len, rec) ? -EMSGSIZE : 0;
}

static inline int crypto_report_blkcipher_put(struct sk_buff *skb, const char *type,
                                              const char *geniv, u32 blocksize, u32 min_keysize,
                                              u32 max_keysize, u32 ivsize)
{
    struct crypto_report_blkcipher r = {};
    strlcpy(r.type, type, sizeof(r.type));
    strlcpy(r.geniv, geniv, sizeof(r.geniv));
    r.blocksize = blocksize;
    r.min_keysize = min_keysize;
    r.max_keysize = max_keysize;
    r.ivsize = ivsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_BLKCIPHER, sizeof(r), &r);
}

#define CRYPTOCFGA_REPORT_HASH 3

struct crypto_report_hash {
    char type[64];
    u32 blocksize;
    u32 digestsize;
};
static_assert(sizeof(struct crypto_report_hash) == 72);

static inline int crypto_report_hash_put(struct sk_buff *skb, const char *type, u32 blocksize,
                                         u32 digestsize)
{
    struct crypto_report_hash r = {};
    strlcpy(r.type, type, sizeof(r.type));
    r.blocksize = blocksize;
    r.digestsize = digestsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_HASH, sizeof(r), &r);
}
