// In-kernel tests of the combined copy-and-sum: the assembly's block entry,
// carries and tail against a plain 16-bit sum, and its fault fix-ups on
// user buffers that run into an unmapped page.
#include <tovra/ktest.h>
#include <tovra/checksum.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include "edge_page_ktest.h"
#include "csum_reference_test.h"

namespace {

bool all_zero(const u8 *p, size_t n)
{
    return n == 0 || memchr_inv(p, 0, n) == nullptr;
}

alignas(64) u8 ksrc[1600];
alignas(64) u8 kdst[1600];

const int lengths[] = { 0, 1, 2, 3, 4, 63, 64, 65, 127, 128, 129, 1500 };

} // namespace

KTEST(checksum, copy_matches_plain_sum_at_every_length_and_offset)
{
    // Varied bytes, then all ones, where every add carries into the next
    // unit and across blocks.
    for (int fill = 0; fill < 2; fill++) {
        for (size_t i = 0; i < sizeof(ksrc); i++)
            ksrc[i] = fill ? 0xff : (u8)(i * 131 + (i >> 8) * 7 + 3);
        for (size_t soff = 0; soff < 4; soff++) {
            for (size_t doff = 0; doff < 4; doff++) {
                for (int len : lengths) {
                    memset(kdst, 0xcc, sizeof(kdst));
                    u32 seed = fill ? 0xffffffffu : 0x1234fedcu + (u32)len;
                    int serr = 0, derr = 0;
                    __wsum s = csum_partial_copy_generic(ksrc + soff, kdst + doff, len, seed,
                                                         &serr, &derr);
                    KEXPECT_EQ(fold(s), ref_fold(ksrc + soff, (size_t)len, seed),
                               "fill=%d soff=%zu doff=%zu len=%d", fill, soff, doff, len);
                    KEXPECT(memcmp(kdst + doff, ksrc + soff, (size_t)len) == 0 &&
                                (doff == 0 || kdst[doff - 1] == 0xcc) && kdst[doff + len] == 0xcc,
                            "copy: fill=%d soff=%zu doff=%zu len=%d", fill, soff, doff, len);
                    KEXPECT(serr == 0 && derr == 0, "len=%d", len);
                }
            }
        }
    }
    int err = 0;
    KEXPECT_EQ(csum_partial_copy_generic(ksrc, kdst, -3, 77, &err, &err), 77u);
    KEXPECT_EQ(err, 0);
}

namespace {

// len bytes starting mapped bytes before the guard page.
struct fault_case {
    int len;
    unsigned long mapped;
};

const fault_case src_faults[] = {
    { 200, 100 },   // in a unit of the first, partial block
    { 200, 101 },   // a word that straddles the page end
    { 64, 60 },     // the last unit of a whole block
    { 65, 20 },     // the warming read of the second cache line
    { 1500, 700 },  // several blocks in
    { 3, 1 },       // the tail's word
    { 3, 2 },       // the tail's last byte
    { 129, 128 },   // a one-byte tail
};

// Ends exactly at the page end: nothing may be read or written past it.
const int exact_lengths[] = { 1, 2, 3, 4, 63, 64, 65, 127, 128, 129, 1500 };

} // namespace

KTEST(checksum, user_source_fault_zeroes_the_whole_destination)
{
    edge_page e;
    KASSERT(e.page);
    memset(e.page, 0x5a, PAGE_SIZE);
    for (const fault_case &c : src_faults) {
        for (int checked = 0; checked < 2; checked++) {
            memset(kdst, 0xcc, sizeof(kdst));
            int err = 0;
            user_ptr<const void> src(e.at(c.mapped));
            if (checked)
                csum_and_copy_from_user(src, kdst, c.len, 0, &err);
            else
                csum_partial_copy_from_user(src, kdst, c.len, 0, &err);
            KEXPECT_EQ(err, -EFAULT, "len=%d mapped=%lu", c.len, c.mapped);
            KEXPECT(all_zero(kdst, (size_t)c.len) && kdst[c.len] == 0xcc,
                    "destination not zeroed: len=%d mapped=%lu", c.len, c.mapped);
        }
    }
    for (int len : exact_lengths) {
        memset(kdst, 0xcc, sizeof(kdst));
        int err = 0;
        __wsum s = csum_and_copy_from_user(user_ptr<const void>(e.at((unsigned long)len)), kdst,
                                           len, 9, &err);
        KEXPECT_EQ(err, 0, "len=%d", len);
        KEXPECT_EQ(fold(s), ref_fold(e.ptr((unsigned long)len), (size_t)len, 9), "len=%d", len);
        KEXPECT(memcmp(kdst, e.ptr((unsigned long)len), (size_t)len) == 0, "len=%d", len);
    }
}

KTEST(checksum, user_destination_fault_is_reported)
{
    edge_page e;
    KASSERT(e.page);
    for (size_t i = 0; i < sizeof(ksrc); i++)
        ksrc[i] = (u8)(i * 29 + 5);
    for (const fault_case &c : src_faults) {
        memset(e.page, 0x5a, PAGE_SIZE);
        int err = 0;
        csum_and_copy_to_user(ksrc, user_ptr<void>(e.at(c.mapped)), c.len, 0, &err);
        KEXPECT_EQ(err, -EFAULT, "len=%d mapped=%lu", c.len, c.mapped);
        // The copy runs in order: the whole words before the page end arrived.
        size_t done = c.mapped & ~3UL;
        KEXPECT(memcmp(e.ptr(c.mapped), ksrc, done) == 0, "len=%d mapped=%lu", c.len, c.mapped);
    }
    for (int len : exact_lengths) {
        memset(e.page, 0x5a, PAGE_SIZE);
        int err = 0;
        __wsum s = csum_and_copy_to_user(ksrc + 1, user_ptr<void>(e.at((unsigned long)len)), len, 9,
                                         &err);
        KEXPECT_EQ(err, 0, "len=%d", len);
        KEXPECT_EQ(fold(s), ref_fold(ksrc + 1, (size_t)len, 9), "len=%d", len);
        KEXPECT(memcmp(e.ptr((unsigned long)len), ksrc + 1, (size_t)len) == 0, "len=%d", len);
    }
    // A refused range: nothing written, an invalid sum.
    int err = 0;
    KEXPECT_EQ(csum_and_copy_to_user(ksrc, user_ptr<void>(~0UL - 3), 8, 0, &err), 0xffffffffu);
    KEXPECT_EQ(err, -EFAULT);
}
