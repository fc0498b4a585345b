#include <gtest/gtest.h>
#include <stdlib.h>
#include <tovra/jhash.h>
#include <tovra/hash.h>
#include <tovra/crc32c.h>
#include <tovra/string.h>

namespace {

TEST(jhash, published_lookup3_values)
{
    const char *s = "Four score and seven years ago";
    EXPECT_EQ(jhash(s, 30, 0), 0x17770551u);
    EXPECT_EQ(jhash(s, 30, 1), 0xcd628161u);
    EXPECT_EQ(jhash(s, 0, 0), 0xdeadbeefu);
    EXPECT_EQ(jhash(s, 0, 7), 0xdeadbeefu + 7);
    EXPECT_EQ(jhash2((const u32 *)s, 0, 7), 0xdeadbeefu + 7);
}

// The byte form over a whole number of words equals the word form, at any
// alignment, across the 12-byte block boundaries; a change of any byte or of
// the length changes the hash.
TEST(jhash, word_and_byte_forms_agree_and_every_byte_counts)
{
    unsigned char buf[64 + 3];
    srand(5);
    for (auto &b : buf)
        b = (unsigned char)rand();
    for (u32 words = 0; words <= 16; words++) {
        u32 w[16];
        for (u32 off = 0; off < 4; off++) {
            memcpy(w, buf + off, words * 4);
            ASSERT_EQ(jhash(buf + off, words * 4, 99), jhash2(w, words, 99))
                << "words=" << words << " off=" << off;
        }
    }
    for (u32 len = 1; len <= 40; len++) {
        u32 h = jhash(buf, len, 3);
        EXPECT_NE(h, jhash(buf, len - 1, 3)) << len;
        for (u32 i = 0; i < len; i++) {
            buf[i] ^= 0x10;
            EXPECT_NE(h, jhash(buf, len, 3)) << "len=" << len << " byte " << i;
            buf[i] ^= 0x10;
        }
    }
}

TEST(jhash, word_helpers)
{
    // The one- and two-word forms are the three-word form with zero words.
    EXPECT_EQ(jhash_1word(42, 7), jhash_3words(42, 0, 0, 7));
    EXPECT_EQ(jhash_2words(42, 43, 7), jhash_3words(42, 43, 0, 7));
    EXPECT_NE(jhash_3words(1, 2, 3, 0), jhash_3words(2, 1, 3, 0));
    EXPECT_NE(jhash_3words(1, 2, 3, 0), jhash_3words(1, 2, 3, 1));
}

TEST(hash, hash_32_takes_top_bits_of_the_product)
{
    struct { u32 val; unsigned bits; u32 want; } cases[] = {
        { 0, 8, 0 },
        { 1, 32, 0x9e370001 },
        { 1, 8, 0x9e },
        { 2, 4, 0x3 },              // 0x3c6e0002 >> 28
        { 0xffffffff, 16, 0x61c8 }, // -0x9e370001 = 0x61c8ffff
    };
    for (const auto &c : cases)
        EXPECT_EQ(hash_32(c.val, c.bits), c.want) << c.val << "/" << c.bits;
    EXPECT_EQ(hash_long(12345, 10), hash_32(12345, 10));
    for (unsigned bits = 1; bits <= 32; bits++)
        ASSERT_LT((u64)hash_32(0xdeadbeef, bits), 1ull << bits);
}

u32 crc32c_of_padded(const unsigned char *p, u32 len, u32 seed)
{
    unsigned char tmp[80] = {};
    memcpy(tmp, p, len);
    return __crc32c_le(seed, tmp, (len + 3) & ~3u);
}

// The CRC-instruction hash is CRC-32C over whole words, the last one padded
// with zero bytes; the table holds it only when the processor has SSE4.2.
TEST(hash, crc_instruction_hash_is_padded_crc32c)
{
    struct fast_hash_ops ops = { nullptr, nullptr };
    setup_arch_fast_hash(&ops);
    if (!__builtin_cpu_supports("sse4.2")) {
        EXPECT_EQ(ops.hash, nullptr);
        GTEST_SKIP() << "no SSE4.2 on this processor";
    }
    ASSERT_EQ(ops.hash, intel_crc4_2_hash);
    ASSERT_EQ(ops.hash2, intel_crc4_2_hash2);

    unsigned char buf[64 + 3];
    srand(6);
    for (auto &b : buf)
        b = (unsigned char)rand();
    for (u32 len = 0; len <= 64; len++) {
        u32 seed = (u32)rand();
        EXPECT_EQ(intel_crc4_2_hash(buf + 1, len, seed), crc32c_of_padded(buf + 1, len, seed))
            << "len=" << len;
    }
    u32 w[5];
    memcpy(w, buf, sizeof(w));
    EXPECT_EQ(intel_crc4_2_hash2(w, 5, 9), __crc32c_le(9, (const unsigned char *)w, 20));

    hashlib_init();
    EXPECT_EQ(arch_fast_hash(buf, 5, 1), intel_crc4_2_hash(buf, 5, 1));
    EXPECT_EQ(arch_fast_hash2(w, 5, 1), intel_crc4_2_hash2(w, 5, 1));
}

} // namespace
