#pragma once
#include <tovra/types.h>

// Block transforms that digests and keyed hashes are built from. None keeps a
// message length or pads: callers own the framing. All work in caller memory
// and never fail.
#define SHA_DIGEST_WORDS    5
#define SHA_MESSAGE_BYTES   (512 / 8)
#define SHA_WORKSPACE_WORDS 16

#define MD5_DIGEST_WORDS    4
#define MD5_MESSAGE_BYTES   64

extern "C" {
void sha_init(__u32 *buf);
// One compression of the 64-byte block data (big-endian words) into digest.
// array is the 16-word message schedule; it holds message-derived words
// afterwards, which the caller should clear.
void sha_transform(__u32 *digest, const char *data, __u32 *array);
// One compression of sixteen words in CPU byte order into the four-word state.
void md5_transform(__u32 *hash, __u32 const *in);
// The reduced three-round MD4 over eight words; returns the new buf[1].
__u32 half_md4_transform(__u32 buf[4], __u32 const in[8]);
}
