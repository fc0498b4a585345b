/*
 * Supplies tables of inputs and expected outputs, so that a test can run an algorithm over an
 * entry and compare bytes. Binary strings may hold zero bytes, so entries carry explicit lengths
 * where the size varies, and strlen would cut such data short. The AES tables mirror one another,
 * one for each direction. The tables are static, so a source file that includes this header gets
 * its own copy, and each has a count macro that must be kept in step by hand.
 */
#pragma once
// Known-answer vectors of the built-in algorithms, from the documents that
// define them: the MD5 test suite of its defining RFC, the SHA-1 examples
// of the secure hash standard, and the AES cipher examples of its standard
// (the appendix B example and the appendix C examples of each key size).
// The self-tests (crypto/testmgr.cpp) and the host tests read them.
#include <tovra/types.h>

// One message and its expected hash. C++ requires designated initializers to follow declaration
// order, so reordering these members breaks the tables below; members an entry omits become null
// or zero.
struct hash_testvec {
    const char *key;
    // Null in the first MD5 entry, where psize is 0 and stands for the empty message.
    const char *plaintext;
    // No length is stored: the MD5 entries hold 16 bytes and the SHA-1 entries 20. The first MD5
    // digest has a zero as its sixth byte, so it can't be measured as a string.
    const char *digest;
    // At most eight chunks of up to 255 bytes. In the chunked entries the first np sizes add up to
    // psize, as in 13 + 13 = 26.
    unsigned char tap[8];       // chunk sizes
    unsigned short psize;       // plaintext length
    unsigned char np;           // chunks; 0: no chunk test
    unsigned char ksize;        // key length; 0: unkeyed
};

// One cipher operation in a single direction: result is what input must turn into under key.
struct cipher_testvec {
    const char *key;
    // Carries no length of its own; the AES entries leave it null.
    const char *iv;
    const char *input;
    const char *result;
    unsigned short tap[8];
    int np;
    unsigned char also_non_np;  // run the whole-buffer test too
    unsigned char fail;         // setting the key must fail
    unsigned char wk;           // set the weak-key flag first
    // In bytes, not bits: the AES entries use 16, 24 and 32.
    unsigned char klen;
    unsigned short ilen;
    unsigned short rlen;
};

// The buffers sit inside the struct, so neither length may exceed 512. A string literal can fill
// at most 511 characters, since C++ needs room for its terminator.
struct comp_testvec {
    int inlen, outlen;
    char input[512];
    char output[512];
};

// Must equal the number of entries below, whose array size comes from its initializers: too large
// a count would send a loop past the end, too small a one would skip vectors.
#define MD5_TEST_VECTORS 7

// The lengths reach past one 64-byte block: 62 bytes plus at least 9 of padding and length make
// 71, so that message takes two blocks.
static const struct hash_testvec md5_tv_template[] = {
    {
        .digest = "\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e",
    }, {
        .plaintext = "a",
        .digest = "\x0c\xc1\x75\xb9\xc0\xf1\xb6\xa8\x31\xc3\x99\xe2\x69\x77\x26\x61",
        .psize = 1,
    }, {
        .plaintext = "abc",
        .digest = "\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72",
        .psize = 3,
    }, {
        .plaintext = "message digest",
        .digest = "\xf9\x6b\x69\x7d\x7c\xb7\x93\x8d\x52\x5a\x2f\x31\xaa\xf1\x61\xd0",
        .psize = 14,
    }, {
        .plaintext = "abcdefghijklmnopqrstuvwxyz",
        .digest = "\xc3\xfc\xd3\xd7\x61\x92\xe4\x00\x7d\xfb\x49\x6c\xca\x67\xe1\x3b",
        .tap = { 13, 13 },
        .psize = 26,
        .np = 2,
    }, {
        .plaintext = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        .digest = "\xd1\x74\xab\x98\xd2\x77\xd9\xf5\xa5\x61\x1c\x2c\x9f\x41\x9d\x9f",
        .psize = 62,
    }, {
        .plaintext = "12345678901234567890123456789012345678901234567890123456789012"
                     "345678901234567890",
        .digest = "\x57\xed\xf4\xa2\x2b\xe3\xc9\x55\xac\x49\xda\x2e\x21\x07\xb6\x7a",
        .psize = 80,
    },
};

#define SHA1_TEST_VECTORS 3

// The last two entries share message and digest, so a failure in the third alone points to the
// handling of chunks 3 + 47 + 6 = 56.
static const struct hash_testvec sha1_tv_template[] = {
    {
        .plaintext = "abc",
        .digest = "\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c"
                  "\x9c\xd0\xd8\x9d",
        .psize = 3,
    }, {
        .plaintext = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        .digest = "\x84\x98\x3e\x44\x1c\x3b\xd2\x6e\xba\xae\x4a\xa1\xf9\x51\x29\xe5"
                  "\xe5\x46\x70\xf1",
        .psize = 56,
    }, {
        // The two-block message again, in pieces that straddle its blocks.
        .plaintext = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        .digest = "\x84\x98\x3e\x44\x1c\x3b\xd2\x6e\xba\xae\x4a\xa1\xf9\x51\x29\xe5"
                  "\xe5\x46\x70\xf1",
        .tap = { 3, 47, 6 },
        .psize = 56,
        .np = 3,
    },
};

#define AES_ENC_TEST_VECTORS 4
#define AES_DEC_TEST_VECTORS 4

// The last three entries encrypt the same block under keys that extend one another, so klen alone
// tells which key size is meant; these keys also begin with a zero byte.
static const struct cipher_testvec aes_enc_tv_template[] = {
    {
        .key = "\x2b\x7e\x15\x16\x28\xae\xd2\xa6\xab\xf7\x15\x88\x09\xcf\x4f\x3c",
        .input = "\x32\x43\xf6\xa8\x88\x5a\x30\x8d\x31\x31\x98\xa2\xe0\x37\x07\x34",
        .result = "\x39\x25\x84\x1d\x02\xdc\x09\xfb\xdc\x11\x85\x97\x19\x6a\x0b\x32",
        .klen = 16,
        .ilen = 16,
        .rlen = 16,
    }, {
        .key = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
        .input = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
        .result = "\x69\xc4\xe0\xd8\x6a\x7b\x04\x30\xd8\xcd\xb7\x80\x70\xb4\xc5\x5a",
        .klen = 16,
        .ilen = 16,
        .rlen = 16,
    }, {
        .key = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
               "\x10\x11\x12\x13\x14\x15\x16\x17",
        .input = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
        .result = "\xdd\xa9\x7c\xa4\x86\x4c\xdf\xe0\x6e\xaf\x70\xa0\xec\x0d\x71\x91",
        .klen = 24,
        .ilen = 16,
        .rlen = 16,
    }, {
        .key = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
               "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
        .input = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
        .result = "\x8e\xa2\xb7\xca\x51\x67\x45\xbf\xea\xfc\x49\x90\x4b\x49\x60\x89",
        .klen = 32,
        .ilen = 16,
        .rlen = 16,
    },
};

// Each entry is the encryption entry at the same position with input and result swapped, so a
// change to one table needs the same change in the other.
static const struct cipher_testvec aes_dec_tv_template[] = {
    {
        .key = "\x2b\x7e\x15\x16\x28\xae\xd2\xa6\xab\xf7\x15\x88\x09\xcf\x4f\x3c",
        .input = "\x39\x25\x84\x1d\x02\xdc\x09\xfb\xdc\x11\x85\x97\x19\x6a\x0b\x32",
        .result = "\x32\x43\xf6\xa8\x88\x5a\x30\x8d\x31\x31\x98\xa2\xe0\x37\x07\x34",
        .klen = 16,
        .ilen = 16,
        .rlen = 16,
    }, {
        .key = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
        .input = "\x69\xc4\xe0\xd8\x6a\x7b\x04\x30\xd8\xcd\xb7\x80\x70\xb4\xc5\x5a",
        .result = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
        .klen = 16,
        .ilen = 16,
        .rlen = 16,
    }, {
        .key = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
               "\x10\x11\x12\x13\x14\x15\x16\x17",
        .input = "\xdd\xa9\x7c\xa4\x86\x4c\xdf\xe0\x6e\xaf\x70\xa0\xec\x0d\x71\x91",
        .result = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
        .klen = 24,
        .ilen = 16,
        .rlen = 16,
    }, {
        .key = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
               "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
        .input = "\x8e\xa2\xb7\xca\x51\x67\x45\xbf\xea\xfc\x49\x90\x4b\x49\x60\x89",
        .result = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
        .klen = 32,
        .ilen = 16,
        .rlen = 16,
    },
};
