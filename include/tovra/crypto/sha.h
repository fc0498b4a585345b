#pragma once
#include <tovra/types.h>

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE  64

#define SHA1_H0 0x67452301UL
#define SHA1_H1 0xefcdab89UL
#define SHA1_H2 0x98badcfeUL
#define SHA1_H3 0x10325476UL
#define SHA1_H4 0xc3d2e1f0UL

// The running state of one SHA-1 descriptor.
struct sha1_state {
    u64 count;                      // bytes hashed so far
    u32 state[SHA1_DIGEST_SIZE / 4];
    u8 buffer[SHA1_BLOCK_SIZE];     // the partial block
};
static_assert(sizeof(struct sha1_state) == 92);

struct shash_desc;
extern "C" int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len);
