/*
 * Compares the checksum routines on the host with ref_fold, a plain 16-bit sum. Partial sums pass
 * through fold first, because two 32-bit partial sums may differ and still stand for the same
 * checksum. Inputs come from random_buf with a fixed seed per test, plus all-ones data that forces
 * carries. The copies are also checked for the bytes they write, and the user copies for the error
 * and sum they give when a range is refused.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include "host_doubles.h"
#include <tovra/checksum.h>
#include <tovra/string.h>
#include "csum_reference_test.h"

namespace {

// Seeding the global generator here also fixes the later rand() calls of the test, so a failing
// length or cut comes back on the next run. Build the buffer before drawing other values.
struct random_buf {
    u8 b[1200];
    random_buf(unsigned seed)
    {
        srand(seed);
        for (auto &x : b)
            x = (u8)rand();
    }
};

TEST(checksum, partial_matches_reference_at_every_alignment)
{
    random_buf r(7);
    // The lengths sit around the 128-byte blocks of sum_words and its tail of 0 to 3 bytes. The
    // furthest read ends at 7 + 1000 = 1007, inside the buffer.
    const size_t lens[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 127, 128, 129, 130, 255, 256, 257, 1000 };
    for (size_t off = 0; off < 8; off++) {
        for (size_t len : lens) {
            // rand() may give as few as 15 bits, so a second draw fills the upper half.
            u32 seed = (u32)rand() ^ ((u32)rand() << 16);
            ASSERT_EQ(fold(csum_partial(r.b + off, (int)len, seed)), ref_fold(r.b + off, len, seed))
                << "off=" << off << " len=" << len;
        }
    }
    // A length of zero or less returns the seed unfolded, even from an odd address.
    EXPECT_EQ(csum_partial(r.b + 1, 0, 0x12345678), 0x12345678u);
    EXPECT_EQ(csum_partial(r.b, -5, 0x12345678), 0x12345678u);
    // All-ones data makes every add carry.
    u8 ones[300];
    memset(ones, 0xff, sizeof(ones));
    for (size_t off = 0; off < 4; off++)
        EXPECT_EQ(fold(csum_partial(ones + off, 257, 0xffffffff)), ref_fold(ones + off, 257, 0xffffffff));
}

// Summing in pieces (with the odd-offset rotation) equals summing at once.
TEST(checksum, block_add_combines_sums_of_pieces)
{
    random_buf r(8);
    for (int round = 0; round < 200; round++) {
        int len = rand() % 600 + 1;
        // The cut can be 0 or len, which leaves one piece empty. After an odd cut the second piece
        // starts in the other byte lane, so b cannot simply be added to a.
        int cut = rand() % (len + 1);
        __wsum a = csum_partial(r.b, cut, 0);
        __wsum b = csum_partial(r.b + cut, len - cut, 0);
        ASSERT_EQ(fold(csum_block_add(a, b, cut)), fold(csum_partial(r.b, len, 0)))
            << "len=" << len << " cut=" << cut;
        // Ones' complement has two zeros, 0 and 0xffff.
        ASSERT_EQ(fold(csum_block_sub(csum_partial(r.b, len, 0), b, cut)) % 0xffff, fold(a) % 0xffff)
            << "len=" << len << " cut=" << cut;
    }
}

TEST(checksum, copy_and_sum_kernel_memory)
{
    random_buf r(9);
    u8 dst[300];
    for (size_t soff = 0; soff < 4; soff++) {
        for (size_t doff = 0; doff < 4; doff++) {
            for (int len : { 0, 1, 2, 3, 4, 7, 64, 65, 127, 255 }) {
                // Refilled for each case so that the byte after the copy is a fresh guard; its
                // index is at most 3 + 255 = 258.
                memset(dst, 0xcc, sizeof(dst));
                int err = 0;
                __wsum s = csum_partial_copy_generic(r.b + soff, dst + doff, len, 5, &err, &err);
                ASSERT_EQ(fold(s), ref_fold(r.b + soff, len, 5)) << soff << "/" << doff << "/" << len;
                ASSERT_EQ(0, memcmp(dst + doff, r.b + soff, len));
                ASSERT_EQ(dst[doff + len], 0xcc) << "wrote past the end, len=" << len;
                ASSERT_EQ(err, 0);
            }
        }
    }
    u8 d2[10];
    EXPECT_EQ(fold(csum_partial_copy_nocheck(r.b, d2, 9, 0)), ref_fold(r.b, 9, 0));
}

TEST(checksum, user_copies_check_ranges_and_copy)
{
    random_buf r(10);
    u8 dst[200];

    // Faults inside a range need the exception table: the in-kernel checksum
    // suite covers them.
    int err = 0;
    __wsum s = csum_and_copy_from_user(as_user_ptr(r.b), dst, 150, 3, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fold(s), ref_fold(r.b, 150, 3));
    EXPECT_EQ(0, memcmp(dst, r.b, 150));

    // Ranges reaching into the kernel's part are refused before any access.
    user_ptr<const void> kernel(TASK_SIZE - 16);
    err = 0;
    // The range starts 16 bytes below TASK_SIZE and runs 16 bytes past it. A refused read hands
    // back the seed, a refused write 0xffffffff.
    EXPECT_EQ(csum_and_copy_from_user(kernel, dst, 32, 7, &err), 7u);
    EXPECT_EQ(err, -EFAULT);
    err = 0;
    EXPECT_EQ(csum_and_copy_to_user(r.b, user_ptr<void>(TASK_SIZE - 16), 32, 7, &err), 0xffffffffu);
    EXPECT_EQ(err, -EFAULT);
    err = 0;
    csum_and_copy_to_user(r.b, user_ptr<void>(TASK_SIZE - 16), 0, 7, &err);
    EXPECT_EQ(err, 0);

    err = 0;
    s = csum_and_copy_to_user(r.b + 1, as_user_ptr(dst), 50, 0, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fold(s), ref_fold(r.b + 1, 50, 0));
    EXPECT_EQ(0, memcmp(dst, r.b + 1, 50));
}

TEST(checksum, ipv4_header)
{
    // A captured header whose checksum field holds 0xb861 (big-endian).
    alignas(4) u8 hdr[20] = { 0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7 };
    // ihl counts 32-bit words, so 5 means 20 bytes. Summed together with its own checksum, an
    // intact header gives 0.
    EXPECT_EQ(ip_fast_csum(hdr, 5), 0);
    hdr[10] = hdr[11] = 0;
    __sum16 c = ip_fast_csum(hdr, 5);
    EXPECT_EQ(c, 0x61b8);       // stored as is, it reads b8 61 on the wire
    EXPECT_EQ(c, ip_compute_csum(hdr, 20));
}

// Headers of every length (the shortest too) against the reference,
// random ones and ones whose every word carries.
TEST(checksum, ipv4_header_lengths_match_reference)
{
    random_buf r(7);
    alignas(4) u8 ones[60];
    memset(ones, 0xff, sizeof(ones));
    alignas(4) u8 buf[60];
    for (unsigned int ihl = 0; ihl <= 15; ihl++) {
        for (int round = 0; round < 8; round++) {
            const u8 *src = round == 0 ? ones : r.b + 60 * round;
            memcpy(buf, src, 60);
            // ref_fold does not complement its result as ip_fast_csum does; the cast drops the
            // high bits that ~ sets after promotion to int.
            EXPECT_EQ(ip_fast_csum(buf, ihl), (__sum16)~ref_fold(buf, 4 * ihl, 0))
                << "ihl " << ihl << " round " << round;
        }
    }
}

// The pseudo-header helpers against a sum over the pseudo-header bytes as
// they appear on the wire.
TEST(checksum, pseudo_headers)
{
    random_buf r(11);
    for (int round = 0; round < 50; round++) {
        u8 ph4[12];
        memcpy(ph4, r.b + round * 8, 8);
        u16 len = (u16)rand();
        u8 proto = (u8)rand();
        // The length goes high byte first: 0x1234 is stored as 12 34.
        ph4[8] = 0; ph4[9] = proto; ph4[10] = (u8)(len >> 8); ph4[11] = (u8)len;
        __be32 sa, da;
        memcpy(&sa, ph4, 4);
        memcpy(&da, ph4 + 4, 4);
        u32 seed = (u32)rand() ^ ((u32)rand() << 16);
        // This helper returns the complement, undone here; the nofold one returns a partial sum.
        EXPECT_EQ((u16)~csum_tcpudp_magic(sa, da, len, proto, seed), ref_fold(ph4, 12, seed));
        EXPECT_EQ(fold(csum_tcpudp_nofold(sa, da, len, proto, seed)), ref_fold(ph4, 12, seed));

        u8 ph6[40] = {};
        memcpy(ph6, r.b + 400 + round * 8, 32);
        u32 len6 = (u32)rand() ^ ((u32)rand() << 16);
        for (int i = 0; i < 4; i++)
            ph6[32 + i] = (u8)(len6 >> (24 - 8 * i));
        // Bytes 36 to 38 stay zero from the initialiser, so proto ends a big-endian word.
        ph6[39] = proto;
        EXPECT_EQ((u16)~csum_ipv6_magic((const struct in6_addr *)ph6, (const struct in6_addr *)(ph6 + 16),
                                        len6, proto, seed),
                  ref_fold(ph6, 40, seed));
    }
}

} // namespace
