#pragma once
#include <tovra/types.h>

#define MD5_DIGEST_SIZE     16
#define MD5_HMAC_BLOCK_SIZE 64
#define MD5_BLOCK_WORDS     16
#define MD5_HASH_WORDS      4

// The running state of one MD5 descriptor.
struct md5_state {
    u32 hash[MD5_HASH_WORDS];
    u32 block[MD5_BLOCK_WORDS];     // the buffered partial block
    u64 byte_count;
};
static_assert(sizeof(struct md5_state) == 88);
