/*
 * Checks table-driven CRC routines against slow bit-by-bit versions, known check values and their
 * own combine functions, then checks the bit-reversal helpers. The forms table pairs a routine
 * with its reference and check value, so the first two tests loop over it and a new variant needs
 * one more row. Random data comes from rand() with a fixed seed set in the test that uses it, so a
 * failure repeats on the next run with the same C library.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <tovra/crc32.h>

namespace {

const unsigned char check_input[] = "123456789";

// Bit-at-a-time references, independent of the tables.
u32 ref_reflected(u32 crc, const unsigned char *p, size_t len, u32 poly)
{
    // Reflected form: the low bit leaves first, so bytes enter at the bottom and the shift goes
    // right.
    while (len--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++)
            crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    }
    return crc;
}

u32 ref_msb_first(u32 crc, const unsigned char *p, size_t len)
{
    while (len--) {
        // Here the high bit leaves first, so the byte enters in bits 24 to 31.
        crc ^= (u32)*p++ << 24;
        for (int i = 0; i < 8; i++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7 : 0);
    }
    return crc;
}

struct crc_form {
    const char *name;
    u32 (*fn)(u32, unsigned char const *, size_t);
    u32 (*ref)(u32, const unsigned char *, size_t);
    // Expected result after the final inversion, which the test applies itself.
    u32 check;
};

const crc_form forms[] = {
    { "crc32_le", crc32_le,
      [](u32 c, const unsigned char *p, size_t n) { return ref_reflected(c, p, n, 0xedb88320); },
      0xcbf43926 },
    { "crc32c_le", __crc32c_le,
      [](u32 c, const unsigned char *p, size_t n) { return ref_reflected(c, p, n, 0x82f63b78); },
      0xe3069283 },
    { "crc32_be", crc32_be, ref_msb_first, 0xfc891918 },
};

TEST(crc, check_values)
{
    for (const auto &f : forms) {
        EXPECT_EQ(f.fn(0xffffffff, check_input, 9) ^ 0xffffffff, f.check) << f.name;
        // No input must hand the seed back unchanged.
        EXPECT_EQ(f.fn(0x12345678, check_input, 0), 0x12345678u) << f.name;
    }
}

// Every start alignment and every length around the 8-byte block size must
// agree with the bit-at-a-time reference, also when split in two calls.
TEST(crc, any_alignment_and_length_matches_reference)
{
    unsigned char buf[96];
    srand(1);
    for (auto &b : buf)
        b = (unsigned char)rand();
    for (const auto &f : forms) {
        for (size_t off = 0; off < 8; off++) {
            // Offset plus length stops at 40, well inside buf; at offset 7 the longest run is 33
            // bytes.
            for (size_t len = 0; len + off <= 40; len++) {
                u32 seed = (u32)rand();
                u32 want = f.ref(seed, buf + off, len);
                ASSERT_EQ(f.fn(seed, buf + off, len), want) << f.name << " off=" << off << " len=" << len;
                // A length of 10 splits into 3 and 7, so the second call starts at another
                // alignment; lengths below 3 give an empty first call.
                size_t cut = len / 3;
                u32 two = f.fn(f.fn(seed, buf + off, cut), buf + off + cut, len - cut);
                ASSERT_EQ(two, want) << f.name << " off=" << off << " len=" << len;
            }
        }
    }
}

TEST(crc, combine_equals_crc_of_concatenation)
{
    struct { const char *name; u32 (*crc)(u32, unsigned char const *, size_t);
             u32 (*combine)(u32, u32, size_t); } kinds[] = {
        { "le", crc32_le, crc32_le_combine },
        { "c", __crc32c_le, __crc32c_le_combine },
    };
    static unsigned char buf[4096];
    srand(2);
    for (auto &b : buf)
        b = (unsigned char)rand();
    for (const auto &k : kinds) {
        for (int round = 0; round < 200; round++) {
            size_t len = (size_t)rand() % sizeof(buf);
            size_t cut = len ? (size_t)rand() % (len + 1) : 0;
            u32 seed = round & 1 ? 0xffffffff : (u32)rand();
            u32 crc1 = k.crc(seed, buf, cut);
            // The second piece starts from 0, not from the seed: combine brings in the seed's
            // effect through crc1.
            u32 crc2 = k.crc(0, buf + cut, len - cut);
            ASSERT_EQ(k.combine(crc1, crc2, len - cut), k.crc(seed, buf, len))
                << k.name << " len=" << len << " cut=" << cut;
        }
        // With a zero second length the second CRC must be ignored; a plain xor would give
        // 0xdeadacdb.
        EXPECT_EQ(k.combine(0xdeadbeef, 0x1234, 0), 0xdeadbeefu) << k.name;
        u32 crc2 = k.crc(0, buf, 1000);
        EXPECT_EQ(k.combine(0, crc2, 1000), crc2) << k.name;
    }
}

TEST(bitrev, reverses_bit_order)
{
    EXPECT_EQ(bitrev32(1), 0x80000000u);
    EXPECT_EQ(bitrev16(0x0001), 0x8000);
    EXPECT_EQ(bitrev32(0x12345678), 0x1e6a2c48u);
    EXPECT_EQ(bitrev16(0xf00d), 0xb00f);
    for (unsigned i = 0; i < 256; i++) {
        unsigned r = 0;
        for (int b = 0; b < 8; b++)
            r |= ((i >> b) & 1) << (7 - b);
        ASSERT_EQ(bitrev8((u8)i), r) << i;
    }
    srand(3);
    for (int i = 0; i < 1000; i++) {
        // Where int has 32 bits, rand() leaves bit 31 clear; the shifted second draw can set it.
        u32 x = (u32)rand() ^ ((u32)rand() << 16);
        ASSERT_EQ(bitrev32(bitrev32(x)), x);
    }
}

} // namespace
