/*
 * Tests single-bit helpers, bitmaps and CPU masks on the host. Random maps are compared with a
 * plain vector of bools computed bit by bit, while edge cases and text formats use tables of
 * inputs and expected results. Maps live in the fixed-size Bits, whose last word lies outside the
 * tested sizes and reveals writes past the end. Fixed random seeds make failures repeatable. Words
 * are taken to be 32 bits wide. Tests that change global state, such as the fault countdown or the
 * CPU masks, put it back before they end.
 */
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include "host_doubles.h"
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/string.h>

namespace {

constexpr unsigned int kMaxBits = 200;
// 200 bits need 7 words, so there are 8 and the guard is w[7].
constexpr unsigned int kWords = BITS_TO_LONGS(kMaxBits) + 1;  // one guard word

// A plain struct, so that a map can be copied by assignment before an operation changes it.
struct Bits {
    unsigned long w[kWords];
};

// Starts from an all-zero map, guard word included. {0, 35} gives w[0] = 1 and w[1] = 8.
Bits from_list(std::initializer_list<unsigned int> bits)
{
    Bits b{};
    for (unsigned int n : bits)
        b.w[n / 32] |= 1UL << (n % 32);
    return b;
}

// Reads bits with plain shifts and none of the bitmap functions, so that an error in them cannot
// hide itself.
std::vector<bool> model_of(const unsigned long *w, unsigned int nbits)
{
    std::vector<bool> m(nbits);
    for (unsigned int i = 0; i < nbits; i++)
        m[i] = (w[i / 32] >> (i % 32)) & 1;
    return m;
}

// density is a percentage: 0 gives an empty map and 100 a full one, because the remainder is at
// most 99. The guard word is filled as well.
Bits random_bits(std::mt19937 &rng, int density)
{
    Bits b{};
    for (auto &w : b.w)
        for (int i = 0; i < 32; i++)
            if ((int)(rng() % 100) < density)
                w |= 1UL << i;
    return b;
}

} // namespace

TEST(bitops, single_bit_operations_and_scans)
{
    unsigned long m[3] = {};
    // Bit 40 is bit 8 of word 1.
    set_bit(40, m);
    EXPECT_EQ(m[1], 1UL << 8);
    // The test_and_ forms return the old value of the bit, so repeating the same call gives the
    // opposite answer.
    EXPECT_FALSE(test_and_set_bit(70, m));
    EXPECT_TRUE(test_and_set_bit(70, m));
    EXPECT_TRUE(test_and_clear_bit(70, m));
    EXPECT_FALSE(test_and_clear_bit(70, m));
    EXPECT_FALSE(test_and_change_bit(3, m));
    EXPECT_TRUE(test_bit(3, m));
    change_bit(3, m);
    clear_bit(40, m);
    // Each bit changed above has been put back, so a stray change in any word shows up here.
    EXPECT_EQ(m[0] | m[1] | m[2], 0UL);
    __set_bit(95, m);
    EXPECT_TRUE(__test_and_clear_bit(95, m));
    EXPECT_EQ(m[2], 0UL);

    // ffs and fls count from 1 and keep 0 for "no bit set". In 0xf0 the lowest set bit is bit 4
    // and the highest bit 7, hence 5 and 8.
    struct { u32 v; int ffs_, fls_; } scans[] = {
        { 0, 0, 0 }, { 1, 1, 1 }, { 0x80000000u, 32, 32 }, { 0x00f0, 5, 8 }, { ~0u, 1, 32 },
    };
    for (auto &c : scans) {
        EXPECT_EQ(ffs((int)c.v), c.ffs_) << std::hex << c.v;
        EXPECT_EQ(fls((int)c.v), c.fls_) << std::hex << c.v;
        // __ffs and __fls count from 0 and so have no value left to report an empty word; zero is
        // not passed to them.
        if (c.v) {
            EXPECT_EQ(__ffs(c.v), (unsigned long)c.ffs_ - 1);
            EXPECT_EQ(__fls(c.v), (unsigned long)c.fls_ - 1);
        }
    }
    EXPECT_EQ(ffz(0x0000ffffUL), 16UL);
    EXPECT_EQ(fls64(0), 0);
    EXPECT_EQ(fls64(1ULL << 40), 41);
    // The top bit comes round to bit 0 while bit 0 moves to bit 1, which gives 3. In the opposite
    // direction bit 0 becomes bit 31 and the old top bit becomes bit 30.
    EXPECT_EQ(rol32(0x80000001u, 1), 0x00000003u);
    EXPECT_EQ(ror32(0x80000001u, 1), 0xc0000000u);
    // A rotation by 0 must not turn into a shift by the full 32 bits, which C++ leaves undefined.
    EXPECT_EQ(rol32(0x12345678u, 0), 0x12345678u);
    // The second argument is the index of the sign bit, not a width.
    EXPECT_EQ(sign_extend32(0x80, 7), -128);
    // Rounds up to the next power of two: 5 needs 8, which is 2 to the power 3.
    EXPECT_EQ(get_count_order(5), 3);
    EXPECT_EQ(get_count_order(4), 2);
}

TEST(bitops, population_counts_match_builtin)
{
    std::mt19937 rng(1);
    for (int i = 0; i < 2000; i++) {
        u64 v = ((u64)rng() << 32) | rng();
        // The first rounds replace the random value with fixed ones: no bits, all bits, both end
        // bits, and one full byte.
        if (i < 4)
            v = i == 0 ? 0 : i == 1 ? ~0ULL : i == 2 ? 0x8000000000000001ULL : 0xff;
        EXPECT_EQ(__sw_hweight64(v), (unsigned long)__builtin_popcountll(v));
        EXPECT_EQ(hweight32((u32)v), (unsigned)__builtin_popcount((u32)v));
        // The argument still carries its upper bits, which the narrow counts must ignore.
        EXPECT_EQ(hweight16((u32)v), (unsigned)__builtin_popcount((u16)v)) << std::hex << v;
        EXPECT_EQ(hweight8((u32)v), (unsigned)__builtin_popcount((u8)v)) << std::hex << v;
    }
    unsigned char buf[37];
    size_t expect = 0;
    for (size_t i = 0; i < sizeof(buf); i++) {
        buf[i] = (unsigned char)(i * 37 + 11);
        expect += __builtin_popcount(buf[i]);
    }
    // Unaligned head, whole words, tail.
    size_t head = __builtin_popcount(buf[0]);
    // buf and buf + 1 cannot both be word-aligned, so one of these two calls has to start with
    // single bytes, wherever the array lies.
    EXPECT_EQ(memweight(buf + 1, sizeof(buf) - 1), expect - head);
    EXPECT_EQ(memweight(buf, sizeof(buf)), expect);
    EXPECT_EQ(memweight(buf, 0), 0u);
}

// Every whole-bitmap operation and search against a bit-by-bit model, over
// sizes that end inside a word, on a word boundary and below one word. The
// bits above the size hold garbage that must never count.
TEST(bitmap, operations_match_model)
{
    std::mt19937 rng(7);
    const unsigned int sizes[] = { 1, 5, 31, 32, 33, 64, 65, 100, 128, 199 };
    // 300 rounds give each of the ten sizes 30 maps.
    for (int round = 0; round < 300; round++) {
        unsigned int n = sizes[round % (sizeof(sizes) / sizeof(sizes[0]))];
        int density = (int)(rng() % 101);
        Bits a = random_bits(rng, density), b = random_bits(rng, (int)(rng() % 101));
        // 7 and 10 have no common factor, so the equal pairs come round to each of the sizes.
        // Random maps would rarely be equal at the larger sizes.
        if (round % 7 == 0)
            b = a;  // equal and subset cases
        auto ma = model_of(a.w, n), mb = model_of(b.w, n);
        SCOPED_TRACE("n=" + std::to_string(n) + " round=" + std::to_string(round));

        // Each flag starts with the answer for an empty range and is then folded over the bits.
        // sub fails on a bit that is set in a but not in b.
        bool empty = true, full = true, eq = true, inter = false, sub = true;
        int weight = 0;
        for (unsigned int i = 0; i < n; i++) {
            empty &= !ma[i];
            full &= ma[i];
            eq &= ma[i] == mb[i];
            inter |= ma[i] && mb[i];
            sub &= !ma[i] || mb[i];
            weight += ma[i];
        }
        // The comparison is with 0 or 1 exactly, so a function returning some other nonzero value
        // for true would fail.
        EXPECT_EQ(bitmap_empty(a.w, n), (int)empty);
        EXPECT_EQ(bitmap_full(a.w, n), (int)full);
        EXPECT_EQ(bitmap_equal(a.w, b.w, n), (int)eq);
        EXPECT_EQ(bitmap_intersects(a.w, b.w, n), (int)inter);
        EXPECT_EQ(bitmap_subset(a.w, b.w, n), (int)sub);
        EXPECT_EQ(bitmap_weight(a.w, n), weight);

        Bits d{};
        d.w[kWords - 1] = 0x5a5a5a5a;  // guard word must survive every operation
        bitmap_complement(d.w, a.w, n);
        auto md = model_of(d.w, n);
        for (unsigned int i = 0; i < n; i++)
            EXPECT_EQ(md[i], !ma[i]) << i;
        // The complement must leave the unused bits of its last word clear. With n = 5 only the
        // low 5 bits of the word may be set.
        if (n % 32) {
            EXPECT_EQ(d.w[n / 32] & ~BITMAP_LAST_WORD_MASK(n), 0UL);
        }

        // Only the first n bits are compared; for these operations the tests demand nothing of the
        // bits above the size.
        bitmap_and(d.w, a.w, b.w, n);
        md = model_of(d.w, n);
        for (unsigned int i = 0; i < n; i++)
            EXPECT_EQ(md[i], ma[i] && mb[i]) << i;
        bitmap_andnot(d.w, a.w, b.w, n);
        md = model_of(d.w, n);
        for (unsigned int i = 0; i < n; i++)
            EXPECT_EQ(md[i], ma[i] && !mb[i]) << i;
        bitmap_xor(d.w, a.w, b.w, n);
        md = model_of(d.w, n);
        for (unsigned int i = 0; i < n; i++)
            EXPECT_EQ(md[i], ma[i] != mb[i]) << i;

        // Shifts, into a separate destination and in place.
        unsigned int shift = rng() % (n + 40);
        // shift can reach n + 39, so shifts by the whole map and beyond it occur as well. For n =
        // 1 that includes shifts longer than a word.
        for (int in_place = 0; in_place < 2; in_place++) {
            for (int left = 0; left < 2; left++) {
                // A fresh copy for each pass, because the in-place pass overwrites its source. The
                // expected bits come from ma, which stays unchanged.
                Bits src = a;
                unsigned long *dst = in_place ? src.w : d.w;
                if (left)
                    bitmap_shift_left(dst, src.w, shift, n);
                else
                    bitmap_shift_right(dst, src.w, shift, n);
                md = model_of(dst, n);
                for (unsigned int i = 0; i < n; i++) {
                    bool want;
                    if (left)
                        want = i >= shift && ma[i - shift];
                    else
                        want = i + shift < n && ma[i + shift];
                    EXPECT_EQ(md[i], want) << "bit " << i << " shift " << shift << " left " << left
                                           << " in_place " << in_place;
                }
                // Both shifts must clear the unused part of the last word, even though the source
                // has garbage there.
                if (n % 32) {
                    EXPECT_EQ(dst[n / 32] & ~BITMAP_LAST_WORD_MASK(n), 0UL);
                }
            }
        }

        // Range set and clear.
        unsigned int start = rng() % n, len = rng() % (n - start + 1);
        Bits s = a;
        bitmap_set(s.w, start, (int)len);
        // Compares the whole array rather than n bits, so a change outside the range is caught
        // above the size and in the guard word too. len may be 0, which must change nothing.
        auto ms = model_of(s.w, kWords * 32);
        for (unsigned int i = 0; i < kWords * 32; i++) {
            bool orig = (a.w[i / 32] >> (i % 32)) & 1;
            EXPECT_EQ(ms[i], orig || (i >= start && i < start + len)) << i;
        }
        s = a;
        bitmap_clear(s.w, start, (int)len);
        ms = model_of(s.w, kWords * 32);
        for (unsigned int i = 0; i < kWords * 32; i++) {
            bool orig = (a.w[i / 32] >> (i % 32)) & 1;
            EXPECT_EQ(ms[i], orig && !(i >= start && i < start + len)) << i;
        }

        // Searches.
        unsigned long off = rng() % (n + 3);
        // n means "not found", both here and in the searches. off can be up to n + 2, so starting
        // at or past the end is covered too.
        unsigned long next = n, next_zero = n, first = n, first_zero = n, last = n;
        for (unsigned int i = 0; i < n; i++) {
            if (ma[i] && first == n)
                first = i;
            if (!ma[i] && first_zero == n)
                first_zero = i;
            // Overwritten on each hit, so the highest set bit remains.
            if (ma[i])
                last = i;
            if (i >= off && ma[i] && next == n)
                next = i;
            if (i >= off && !ma[i] && next_zero == n)
                next_zero = i;
        }
        EXPECT_EQ(find_first_bit(a.w, n), first);
        EXPECT_EQ(find_first_zero_bit(a.w, n), first_zero);
        EXPECT_EQ(find_last_bit(a.w, n), last);
        EXPECT_EQ(find_next_bit(a.w, n, off), next) << off;
        EXPECT_EQ(find_next_zero_bit(a.w, n, off), next_zero) << off;
        // Checked at the end of the round, after the complement, the logical operations and the
        // shifts have all written to d.
        EXPECT_EQ(d.w[kWords - 1], 0x5a5a5a5aUL);
    }
}

TEST(bitmap, search_edges)
{
    // Bit 39 is in the second word and is the last bit of a 40-bit map, so a size that is one too
    // small must miss it.
    Bits b = from_list({ 39 });
    EXPECT_EQ(find_last_bit(b.w, 40), 39UL);
    EXPECT_EQ(find_first_bit(b.w, 40), 39UL);
    EXPECT_EQ(find_first_bit(b.w, 39), 39UL);  // bit at size is not looked at
    EXPECT_EQ(find_next_bit(b.w, 40, 40), 40UL);
    // The result is the size, not the start position, however far the start lies past the end.
    EXPECT_EQ(find_next_bit(b.w, 40, 1000), 40UL);
    EXPECT_EQ(find_last_bit(b.w, 0), 0UL);
}

TEST(bitmap, hex_and_list_printing)
{
    // The same map appears with 32 and with 9 bits: the hexadecimal width follows the size, 8
    // digits against (9 + 3) / 4 = 3, while the list text stays the same.
    struct {
        std::initializer_list<unsigned int> bits;
        int nbits;
        const char *hex, *list;
    } cases[] = {
        { { 0, 35 }, 40, "08,00000001", "0,35" },
        { {}, 64, "00000000,00000000", "" },
        { { 3 }, 4, "8", "3" },
        { { 0, 1, 2, 3, 8 }, 32, "0000010f", "0-3,8" },
        { { 0, 1, 2, 3, 8 }, 9, "10f", "0-3,8" },
        { { 31, 32 }, 33, "1,80000000", "31-32" },
        { { 1, 3, 4, 5, 63 }, 64, "80000000,0000003a", "1,3-5,63" },
        { {}, 0, "", "" },
    };
    for (auto &c : cases) {
        Bits b = from_list(c.bits);
        char buf[64];
        // The filler shows that a terminator is really written, also when the text is empty.
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(bitmap_scnprintf(buf, sizeof(buf), b.w, c.nbits), (int)strlen(c.hex));
        EXPECT_STREQ(buf, c.hex) << c.nbits;
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(bitmap_scnlistprintf(buf, sizeof(buf), b.w, c.nbits), (int)strlen(c.list));
        EXPECT_STREQ(buf, c.list) << c.nbits;
    }

    // Truncation stores what fits and counts only that.
    Bits b = from_list({ 0, 35 });
    // Room for five characters and the terminator.
    char small[6];
    EXPECT_EQ(bitmap_scnprintf(small, sizeof(small), b.w, 40), 5);
    EXPECT_STREQ(small, "08,00");
    // The full text would be "0-3,8,10,20". After "0-3,8" only the terminator fits, so the later
    // elements add nothing to the length.
    b = from_list({ 0, 1, 2, 3, 8, 10, 20 });
    EXPECT_EQ(bitmap_scnlistprintf(small, sizeof(small), b.w, 32), 5);
    EXPECT_STREQ(small, "0-3,8");
    small[0] = 'X';
    // With no room at all not even a terminator may be stored.
    EXPECT_EQ(bitmap_scnlistprintf(small, 0, b.w, 32), 0);
    EXPECT_EQ(small[0], 'X');
}

TEST(bitmap, hex_and_list_parsing)
{
    enum Kind { HEX, LIST };
    // bits is the expected map after the call. On an error it is empty, because a failed parse has
    // to leave a clear bitmap. HEX rows pass an explicit length; LIST rows pass a C string.
    struct {
        Kind kind;
        const char *text;
        int nbits;
        int err;
        std::initializer_list<unsigned int> bits;
    } cases[] = {
        { HEX, "00000000,00000001", 32, 0, { 0 } },
        { HEX, "1,00000000", 32, -EOVERFLOW, {} },
        { HEX, "1,00000000", 33, 0, { 32 } },
        { HEX, "1 1", 32, -EINVAL, {} },
        { HEX, " 3 ", 32, 0, { 0, 1 } },
        { HEX, "3\n", 32, 0, { 0, 1 } },
        { HEX, "8", 4, 0, { 3 } },
        { HEX, "10", 4, -EOVERFLOW, {} },
        { HEX, "Ab", 8, 0, { 0, 1, 3, 5, 7 } },
        { HEX, "80000000,0000003a", 64, 0, { 1, 3, 4, 5, 63 } },
        { HEX, "123456789", 64, -EOVERFLOW, {} },  // chunk wider than 32 bits
        { HEX, "g", 32, -EINVAL, {} },
        { HEX, "", 32, -EINVAL, {} },
        { HEX, ",1", 32, -EINVAL, {} },
        { HEX, "1,,1", 64, -EINVAL, {} },
        { HEX, "0", 0, 0, {} },
        { HEX, "1", 0, -EOVERFLOW, {} },
        { LIST, "0-3,8", 32, 0, { 0, 1, 2, 3, 8 } },
        { LIST, "3-1", 32, -EINVAL, {} },
        { LIST, "40", 32, -ERANGE, {} },
        { LIST, "31", 32, 0, { 31 } },
        { LIST, "0-32", 32, -ERANGE, {} },
        { LIST, "-3", 32, -EINVAL, {} },
        { LIST, "1--3", 32, -EINVAL, {} },
        { LIST, "1-", 32, -EINVAL, {} },
        { LIST, "1-3-5", 32, -EINVAL, {} },
        { LIST, "1 2", 32, -EINVAL, {} },
        { LIST, " 5 , 7", 32, -EINVAL, {} },
        { LIST, " 5,7 ", 32, 0, { 5, 7 } },
        { LIST, "1,x", 32, -EINVAL, {} },
        { LIST, "4294967297", 32, -ERANGE, {} },  // must not wrap to bit 1
        { LIST, "99999999999999999999", 64, -ERANGE, {} },
        { LIST, "", 32, 0, {} },       // the empty list is the empty mask
        { LIST, "   ", 32, 0, {} },
        { LIST, "1,,2", 32, -EINVAL, {} },
        { LIST, ",", 32, -EINVAL, {} },
        { LIST, "0-3\n5", 32, 0, { 0, 1, 2, 3 } },  // kernel form stops at the newline
        { LIST, "64-199", 200, 0, {} },
    };
    for (auto &c : cases) {
        Bits got;
        // Starting from all ones shows that the parser clears old content instead of only adding
        // bits.
        memset(&got, 0xff, sizeof(got));
        int err = c.kind == HEX ? bitmap_parse(c.text, strlen(c.text), got.w, c.nbits)
                                : bitmap_parselist(c.text, got.w, c.nbits);
        EXPECT_EQ(err, c.err) << (c.kind == HEX ? "hex '" : "list '") << c.text << "'";
        Bits want = from_list(c.bits);
        // Too long to write out in the table: 64 to 199 is 136 bits.
        if (std::string(c.text) == "64-199")
            bitmap_set(want.w, 64, 136);
        for (unsigned int i = 0; i < (unsigned int)c.nbits; i++)
            EXPECT_EQ(test_bit(i, got.w), test_bit(i, want.w)) << c.text << " bit " << i;
        // Words past the bitmap are never written.
        EXPECT_EQ(got.w[kWords - 1], ~0UL) << c.text;
    }
}

TEST(bitmap, printed_text_parses_back)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 200; i++) {
        // Sizes run from 1 to kMaxBits, both included.
        unsigned int n = 1 + rng() % kMaxBits;
        Bits a = random_bits(rng, (int)(rng() % 101)), back;
        if (n % 32)
            a.w[n / 32] &= BITMAP_LAST_WORD_MASK(n);
        // A set bit adds at most three digits and a separator to a list, so 200 bits need no more
        // than 800 characters.
        char buf[1024];
        bitmap_scnprintf(buf, sizeof(buf), a.w, n);
        // back is not initialised, which is fine because parsing clears the map first. ASSERT ends
        // the test at the first text that fails to parse, before back is compared.
        ASSERT_EQ(bitmap_parse(buf, strlen(buf), back.w, n), 0) << buf;
        EXPECT_TRUE(bitmap_equal(a.w, back.w, n)) << buf;
        bitmap_scnlistprintf(buf, sizeof(buf), a.w, n);
        ASSERT_EQ(bitmap_parselist(buf, back.w, n), 0) << buf;
        EXPECT_TRUE(bitmap_equal(a.w, back.w, n)) << buf;
    }
}

// User buffers live in static storage: below the user-space limit in the
// 32-bit test process.
static char user_text[64];

TEST(bitmap, user_parsing_faults)
{
    Bits got;
    strcpy(user_text, "0-3,8");
    // The length excludes the terminator, so the parser has to stop at the count and not at a NUL.
    // Bits 0-3 and 8 make 0x10f.
    ASSERT_EQ(bitmap_parselist_user(as_user_ptr(user_text), 5, got.w, 32), 0);
    EXPECT_EQ(got.w[0], 0x10fUL);
    strcpy(user_text, "ff,0");
    // The first chunk ends up in the higher word: reading "0" shifts the earlier "ff" up to w[1].
    ASSERT_EQ(bitmap_parse_user(as_user_ptr(user_text), 4, got.w, 64), 0);
    EXPECT_EQ(got.w[1], 0xffUL);
    EXPECT_EQ(got.w[0], 0UL);

    // A range reaching into the kernel's part of the address space.
    EXPECT_EQ(bitmap_parse_user(user_ptr<const char>(0xbffffffeUL), 4, got.w, 32), -EFAULT);
    EXPECT_EQ(bitmap_parselist_user(user_ptr<const char>(0xbffffffeUL), 4, got.w, 32), -EFAULT);

    // A fault in the middle of the text: an error and a clear bitmap.
    strcpy(user_text, "0-3,8");
    // Placed behind the first text and its terminator, so both stay usable in the loop.
    strcpy(user_text + 8, "ff,0");
    for (int after = 0; after < 5; after++) {
        // The countdown is the number of character reads that succeed before one fails. The list
        // has five characters, so each value from 0 to 4 hits it.
        host_user_fault_countdown = after;
        got.w[0] = ~0UL;
        EXPECT_EQ(bitmap_parselist_user(as_user_ptr(user_text), 5, got.w, 32), -EFAULT) << after;
        EXPECT_EQ(got.w[0], 0UL);
        // Set again because the first parse has used it up. This text has four characters, so with
        // 4 it is read to the end without a fault.
        host_user_fault_countdown = after;
        EXPECT_EQ(bitmap_parse_user(as_user_ptr(user_text + 8), 4, got.w, 64), after < 4 ? -EFAULT : 0) << after;
        // Switches the fault off again; in the last round it has not fired and could otherwise hit
        // a later user copy.
        host_user_fault_countdown = -1;
    }
}

TEST(bitmap, regions_and_zero_areas)
{
    Bits b = from_list({ 1 });
    // Bit 1 blocks the block at 0, so 4 to 7 are taken: 0x02 | 0xf0 = 0xf2.
    EXPECT_EQ(bitmap_find_free_region(b.w, 10, 2), 4);
    EXPECT_EQ(b.w[0], 0xf2UL);
    EXPECT_EQ(bitmap_find_free_region(b.w, 10, 2), -ENOMEM);  // 8..11 would pass the end
    // Bits 4 and 5 belong to the block taken above, even though the order differs.
    EXPECT_EQ(bitmap_allocate_region(b.w, 4, 1), -EBUSY);
    bitmap_release_region(b.w, 4, 2);
    EXPECT_EQ(b.w[0], 0x2UL);
    EXPECT_EQ(bitmap_allocate_region(b.w, 8, 3), 0);
    EXPECT_EQ(b.w[0], 0xff02UL);

    // Blocks larger than a word cover whole words.
    Bits big{};
    // A single bit at the very end of the first 64-bit block, bit 63, is enough to make it
    // unusable.
    big.w[1] = 1UL << 31;
    EXPECT_EQ(bitmap_find_free_region(big.w, 192, 6), 64);
    EXPECT_EQ(big.w[2], ~0UL);
    EXPECT_EQ(big.w[3], ~0UL);
    // The last block ends exactly at 192 and must still be found; the next call has nothing left.
    EXPECT_EQ(bitmap_find_free_region(big.w, 192, 6), 128);
    EXPECT_EQ(bitmap_find_free_region(big.w, 192, 6), -ENOMEM);
    bitmap_release_region(big.w, 64, 6);
    EXPECT_EQ(big.w[2] | big.w[3], 0UL);
    // An order too large for any block must fail cleanly instead of being used as a shift count.
    EXPECT_EQ(bitmap_find_free_region(big.w, 192, 40), -ENOMEM);

    // result is the start of the area, or a value past size when there is no room. For { 60 } from
    // 58, the area at 58 runs into bit 60; the next try at 61 ends at 65, which is over 64 and is
    // returned.
    struct {
        std::initializer_list<unsigned int> bits;
        unsigned long size, start;
        unsigned int nr;
        unsigned long align_mask, result;
    } areas[] = {
        { {}, 64, 0, 4, 0, 0 },
        { { 2 }, 64, 0, 4, 0, 3 },
        { { 2 }, 64, 0, 4, 3, 4 },
        { { 2, 5 }, 64, 0, 4, 3, 8 },
        { { 0, 1, 2 }, 64, 1, 2, 0, 3 },
        { { 60 }, 64, 58, 4, 0, 65 },  // no room: a value past size
        { {}, 64, 62, 4, 0, 66 },
        { { 31 }, 64, 28, 4, 0, 32 },
        // Areas that end exactly at size fit.
        { {}, 64, 60, 4, 0, 60 },
        { { 59 }, 64, 56, 4, 0, 60 },
        { { 57 }, 64, 57, 4, 3, 60 },
        { {}, 40, 37, 3, 0, 37 },
        { { 0 }, 1, 0, 1, 0, 2 },
        { {}, 1, 0, 1, 0, 0 },
    };
    for (auto &a : areas) {
        Bits m = from_list(a.bits);
        EXPECT_EQ(bitmap_find_next_zero_area(m.w, a.size, a.start, a.nr, a.align_mask), a.result)
            << "start " << a.start << " nr " << a.nr << " align " << a.align_mask;
    }
}

TEST(bitmap, ordinals_remap_onto_fold)
{
    Bits m = from_list({ 2, 5, 9 });
    EXPECT_EQ(bitmap_pos_to_ord(m.w, 5, 16), 1);
    EXPECT_EQ(bitmap_pos_to_ord(m.w, 4, 16), -1);
    EXPECT_EQ(bitmap_pos_to_ord(m.w, 9, 8), -1);
    EXPECT_EQ(bitmap_ord_to_pos(m.w, 2, 16), 9);
    // There is no fourth set bit and no negative ordinal; both report position 0.
    EXPECT_EQ(bitmap_ord_to_pos(m.w, 3, 16), 0);
    EXPECT_EQ(bitmap_ord_to_pos(m.w, -1, 16), 0);

    // old = {2,5,9} maps onto new = {0,1}: 2->0, 5->1, 9->0; 7 is not in old.
    Bits nw = from_list({ 0, 1 }), src = from_list({ 5, 7, 9 }), dst;
    // dst is not initialised; the operations on it clear the target bits themselves.
    bitmap_remap(dst.w, src.w, m.w, nw.w, 16);
    EXPECT_EQ(dst.w[0], (1UL << 0) | (1UL << 1) | (1UL << 7));
    // Bit 9 has ordinal 2 in the old map, and 2 % 2 = 0 selects bit 0 of the new one.
    EXPECT_EQ(bitmap_bitremap(9, m.w, nw.w, 16), 0);
    EXPECT_EQ(bitmap_bitremap(7, m.w, nw.w, 16), 7);
    Bits none{};
    // With an empty new map there is no target, so the bit keeps its number.
    EXPECT_EQ(bitmap_bitremap(5, m.w, none.w, 16), 5);

    Bits orig = from_list({ 0, 2 }), rel = from_list({ 4, 6, 8 });
    bitmap_onto(dst.w, orig.w, rel.w, 16);
    EXPECT_EQ(dst.w[0], (1UL << 4) | (1UL << 8));

    Bits wide = from_list({ 1, 9, 18, 63 });
    bitmap_fold(dst.w, wide.w, 8, 64);
    // 1 and 9 fall together on 1, 18 goes to 2 and 63 to 7.
    EXPECT_EQ(dst.w[0], (1UL << 1) | (1UL << 2) | (1UL << 7));
    dst.w[0] = 0x55;
    bitmap_fold(dst.w, wide.w, 0, 64);  // no target bits: nothing happens
    EXPECT_EQ(dst.w[0], 0x55UL);

    unsigned char le[8];
    Bits v = from_list({ 0, 33 });
    // The filler makes bytes that were not copied recognisable.
    memset(le, 0xee, sizeof(le));
    bitmap_copy_le(le, v.w, 40);  // the partial second word is not copied
    EXPECT_EQ(le[0], 1);
    EXPECT_EQ(le[4], 0xee);
}

TEST(cpumask, global_masks_and_searches)
{
    // The masks and nr_cpu_ids are shared by the whole test process, so they are saved here and
    // restored below. The checks use EXPECT, which continues after a failure, so the restore is
    // still reached.
    struct cpumask saved_online = cpu_online_bits, saved_active = cpu_active_bits;
    int saved_nr = nr_cpu_ids;
    cpumask_clear(&cpu_online_bits);
    cpumask_clear(&cpu_active_bits);
    set_cpu_online(2, true);
    set_cpu_online(5, true);
    // Bringing a CPU online also marks it active.
    EXPECT_TRUE(cpu_active(5));
    set_cpu_online(5, false);
    EXPECT_FALSE(cpu_online(5));
    EXPECT_TRUE(cpu_active(5));  // going offline leaves the active bit alone
    EXPECT_EQ(num_online_cpus(), 1u);

    // CPU 2 is the only one in the mask, so no other exists; that is reported as a number not
    // below nr_cpu_ids.
    EXPECT_GE(cpumask_any_but(cpumask_of(2), 2), (int)nr_cpu_ids);
    EXPECT_EQ(cpumask_any_but(cpu_active_mask, 2), 5);
    // These two report "none" as 32, the full width of the mask.
    EXPECT_EQ(__first_cpu(cpu_none_mask), 32);
    EXPECT_EQ(__next_cpu(5, cpu_active_mask), 32);

    struct cpumask a, b;
    cpumask_clear(&a);
    cpumask_clear(&b);
    for (int c : { 1, 4, 7, 30 })
        cpumask_set_cpu(c, &a);
    for (int c : { 4, 5, 30, 31 })
        cpumask_set_cpu(c, &b);
    // The search begins after the given CPU, so -1 is needed to include CPU 0. The two masks share
    // only 4 and 30.
    EXPECT_EQ(cpumask_next_and(-1, &a, &b), 4);
    EXPECT_EQ(cpumask_next_and(4, &a, &b), 30);
    EXPECT_GE(cpumask_next_and(30, &a, &b), nr_cpu_ids);

    // Bits at or above nr_cpu_ids must be ignored: with 8, CPU 30 drops out of the iteration and
    // of the search below.
    nr_cpu_ids = 8;
    std::vector<int> seen;
    int cpu;
    for_each_cpu(cpu, &a)
        seen.push_back(cpu);
    EXPECT_EQ(seen, (std::vector<int>{ 1, 4, 7 }));
    EXPECT_GE(cpumask_next_and(4, &a, &b), nr_cpu_ids);
    nr_cpu_ids = saved_nr;

    char buf[40];
    cpulist_scnprintf(buf, sizeof(buf), &a);
    EXPECT_STREQ(buf, "1,4,7,30");
    cpumask_scnprintf(buf, sizeof(buf), &a);
    // Bits 1, 4 and 7 make 0x92, and bit 30 makes 0x40000000.
    EXPECT_STREQ(buf, "40000092");
    EXPECT_EQ(cpulist_parse("0-31", &b), 0);
    EXPECT_TRUE(cpumask_full(&b));
    // b was full before this call, so the empty mask afterwards shows that a failed parse clears
    // it.
    EXPECT_EQ(cpulist_parse("32", &b), -ERANGE);
    EXPECT_TRUE(cpumask_empty(&b));

    cpu_online_bits = saved_online;
    cpu_active_bits = saved_active;
}

// Long runs of words with nothing to find, as in an ID bitmap filled from
// the bottom: one lone bit at every position, found from starts before,
// at and after it, with bits past the size (same word or the next) never
// counted.
TEST(bitmap, lone_bit_after_long_runs)
{
    // 34 words are 1088 bits, which is also the largest size below.
    constexpr unsigned int kRunWords = 34;
    const unsigned int sizes[] = { 992, 1088, 161, 160, 129, 33 };
    const unsigned long starts[] = { 0, 1, 31, 32, 33, 127, 128, 500 };
    // The same cases run twice, once looking for a set bit among zeros and once for a clear bit
    // among ones.
    for (bool zeros : { false, true }) {
        const unsigned long fill = zeros ? ~0UL : 0UL;
        for (unsigned int n : sizes) {
            // pos goes up to 31 bits past the size, to show that such bits are not reported. The
            // second condition keeps it inside the array when n is already the full 1088.
            for (unsigned int pos = 0; pos < n + 32 && pos < kRunWords * 32; pos++) {
                unsigned long w[kRunWords];
                for (auto &x : w)
                    x = fill;
                // Flipping works for both fills.
                w[pos / 32] ^= 1UL << (pos % 32);
                for (unsigned long start : starts) {
                    // Starts may lie past the size, such as 500 with n = 33; the answer is then n.
                    unsigned long want = pos >= start && pos < n ? pos : n;
                    unsigned long got = zeros ? find_next_zero_bit(w, n, start)
                                              : find_next_bit(w, n, start);
                    // ASSERT stops at the first mismatch, as one error would otherwise repeat
                    // through thousands of combinations.
                    ASSERT_EQ(got, want) << "zeros=" << zeros << " n=" << n << " pos=" << pos
                                         << " start=" << start;
                }
                unsigned long first = zeros ? find_first_zero_bit(w, n) : find_first_bit(w, n);
                ASSERT_EQ(first, pos < n ? pos : n) << "zeros=" << zeros << " n=" << n << " pos=" << pos;
            }
        }
    }
}
