/*
 * Runs the raw SHA-1, MD5 and half-MD4 block transforms against known answers. The transforms take
 * whole blocks only, so pad() builds the final message layout first and the tests then feed the
 * blocks in order, with the digest array carrying the state from one to the next. Half-MD4 has no
 * vectors here; it is compared with a loop-driven model on random input, covering both the return
 * value and the updated state.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <tovra/cryptohash.h>
#include <tovra/bitops.h>
#include <tovra/string.h>

namespace {

// Pads msg into 64-byte blocks with the 64-bit bit length in the given byte
// order, as the digest standards do; returns the number of blocks.
size_t pad(const char *msg, unsigned char out[256], bool big_endian_length)
{
    size_t len = strlen(msg);
    // The 0x80 byte and the 8 length bytes must fit after the message: 55 bytes still take one
    // block, 56 take two. The 256-byte buffer therefore holds messages of up to 247 bytes.
    size_t blocks = (len + 8) / 64 + 1;
    memset(out, 0, blocks * 64);
    memcpy(out, msg, len);
    out[len] = 0x80;
    unsigned long long bits = (unsigned long long)len * 8;
    for (int i = 0; i < 8; i++) {
        unsigned char b = (unsigned char)(bits >> (8 * i));
        // For "abc" the length is 24 bits, so 0x18 lands in byte 63 when big-endian and in byte 56
        // when little-endian.
        if (big_endian_length)
            out[blocks * 64 - 1 - i] = b;
        else
            out[blocks * 64 - 8 + i] = b;
    }
    return blocks;
}

TEST(sha1, published_vectors)
{
    struct { const char *msg; u32 want[5]; } cases[] = {
        { "", { 0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709 } },
        { "abc", { 0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d } },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          { 0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1 } },
    };
    for (const auto &c : cases) {
        unsigned char buf[256];
        size_t blocks = pad(c.msg, buf, true);
        u32 digest[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS + 1];
        ws[SHA_WORKSPACE_WORDS] = 0x5a5a5a5a;   // the schedule stays in its 16 words
        sha_init(digest);
        for (size_t i = 0; i < blocks; i++)
            sha_transform(digest, (const char *)buf + 64 * i, ws);
        for (int i = 0; i < SHA_DIGEST_WORDS; i++)
            EXPECT_EQ(digest[i], c.want[i]) << "\"" << c.msg << "\" word " << i;
        EXPECT_EQ(ws[SHA_WORKSPACE_WORDS], 0x5a5a5a5au);
    }
}

TEST(md5, published_vectors)
{
    struct { const char *msg; const char *hex; } cases[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
          "57edf4a22be3c955ac49da2e2107b67a" },
    };
    for (const auto &c : cases) {
        unsigned char buf[256];
        size_t blocks = pad(c.msg, buf, false);
        // The standard MD5 starting state, set by hand and updated in place by each block.
        u32 hash[MD5_DIGEST_WORDS] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
        for (size_t i = 0; i < blocks; i++) {
            u32 in[16];
            memcpy(in, buf + 64 * i, 64);   // little-endian host: CPU order
            md5_transform(hash, in);
        }
        char hex[33];
        const unsigned char *p = (const unsigned char *)hash;
        for (int i = 0; i < 16; i++) {
            // High nibble first; the bytes are taken in memory order, which on a little-endian
            // host is the published digest order.
            hex[2 * i] = "0123456789abcdef"[p[i] >> 4];
            hex[2 * i + 1] = "0123456789abcdef"[p[i] & 15];
        }
        hex[32] = 0;
        EXPECT_STREQ(hex, c.hex) << "\"" << c.msg << "\"";
    }
}

// A loop-driven model of the reduced MD4 built from its round tables, against
// the unrolled transform.
u32 half_md4_model(u32 buf[4], const u32 in[8])
{
    static const int order[3][8] = { { 0, 1, 2, 3, 4, 5, 6, 7 },
                                     { 1, 3, 5, 7, 0, 2, 4, 6 },
                                     { 3, 7, 2, 6, 1, 5, 0, 4 } };
    static const int rot[3][4] = { { 3, 7, 11, 19 }, { 3, 5, 9, 13 }, { 3, 9, 11, 15 } };
    static const u32 k[3] = { 0, 0x5a827999, 0x6ed9eba1 };
    // Rounds work on a copy, because the old state is added back at the end.
    u32 v[4] = { buf[0], buf[1], buf[2], buf[3] };     // a, b, c, d
    for (int r = 0; r < 3; r++) {
        for (int s = 0; s < 8; s++) {
            // Working variables rotate a, d, c, b.
            static const int w_of[4] = { 0, 3, 2, 1 };
            // Step 1 updates d (index 3) from a, b and c: x, y and z are the three words after w,
            // wrapping round.
            int w = w_of[s % 4];
            u32 x = v[(w + 1) % 4], y = v[(w + 2) % 4], z = v[(w + 3) % 4];
            // Round 0 selects y where x has a one bit and z elsewhere. Round 1 is the bitwise
            // majority; its two terms never share a set bit, so adding them carries nothing and
            // equals an or.
            u32 f = r == 0 ? (z ^ (x & (y ^ z)))
                  : r == 1 ? ((x & y) + ((x ^ y) & z))
                           : (x ^ y ^ z);
            v[w] = rol32(v[w] + f + in[order[r][s]] + k[r], rot[r][s % 4]);
        }
    }
    for (int i = 0; i < 4; i++)
        buf[i] += v[i];
    return buf[1];
}

TEST(half_md4, matches_round_table_model)
{
    srand(4);
    for (int round = 0; round < 100; round++) {
        u32 in[8], a[4], b[4];
        for (auto &w : in)
            w = (u32)rand() ^ ((u32)rand() << 16);
        // Both copies start equal, since each function overwrites its state.
        for (int i = 0; i < 4; i++)
            a[i] = b[i] = (u32)rand() ^ ((u32)rand() << 16);
        u32 ra = half_md4_transform(a, in);
        u32 rb = half_md4_model(b, in);
        ASSERT_EQ(ra, rb);
        // The return value must be the second state word after the final addition.
        ASSERT_EQ(ra, a[1]);
        ASSERT_EQ(0, memcmp(a, b, sizeof(a)));
    }
}

} // namespace
