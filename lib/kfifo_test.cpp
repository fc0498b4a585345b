/*
 * Runs the FIFO library on the host and checks its return codes, counters and buffer contents for
 * plain elements, records, user copies, scatter lists and the typed macros. Several tests set in
 * and out directly, to place a range across the end of the buffer or the counters close to their
 * wrap. Failures are injected through two global countdowns, where -1 turns them off; FaultReset
 * puts that value back so that one test's setting does not reach the next.
 */
#include <gtest/gtest.h>
#include <deque>
#include <random>
#include <vector>
#include <stdlib.h>
#include "host_doubles.h"
#include <tovra/kfifo.h>
#include <tovra/scatterlist.h>
#include <tovra/errno.h>
#include <tovra/string.h>

namespace {

// Restores the countdowns when the test's scope ends, which also covers an ASSERT that returns
// early.
struct FaultReset {
    ~FaultReset() { host_user_fault_countdown = -1; host_alloc_fail_countdown = -1; }
};

TEST(kfifo, alloc_rounds_up_to_power_of_two)
{
    // slots is the expected mask + 1, or 0 for a failing case. 0x80000001 cannot be rounded up
    // within 32 bits.
    struct { unsigned int size; size_t esize; int ret; unsigned int slots; } cases[] = {
        { 0, 4, -EINVAL, 0 }, { 1, 4, -EINVAL, 0 }, { 2, 4, 0, 2 }, { 5, 4, 0, 8 },
        { 8, 1, 0, 8 }, { 1000, 2, 0, 1024 }, { 0x80000001u, 1, -EINVAL, 0 }, { 8, 0, -EINVAL, 0 },
    };
    for (auto &c : cases) {
        struct __kfifo f;
        EXPECT_EQ(__kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL), c.ret) << "size " << c.size;
        EXPECT_EQ(c.ret ? 0u : f.mask + 1, c.slots) << "size " << c.size;
        if (c.ret) {
            EXPECT_EQ(f.mask, 0u);
        }
        __kfifo_free(&f);
        EXPECT_EQ(f.data, nullptr);
    }
    FaultReset r;
    // Makes the next allocation fail; mask has to stay 0, as there is no buffer behind it.
    host_alloc_fail_countdown = 0;
    struct __kfifo f;
    EXPECT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(f.mask, 0u);
}

// A caller buffer that is not a power-of-two number of elements must never
// be written past its end.
TEST(kfifo, init_never_overruns_the_caller_buffer)
{
    // 100 bytes are offered but 64 are used, so the marker has to survive from byte 64 on, both in
    // the unused tail of the offered part and past it.
    unsigned char mem[128 + 16];
    memset(mem, 0xee, sizeof(mem));
    struct __kfifo f;
    ASSERT_EQ(__kfifo_init(&f, mem, 100, 1), 0);
    EXPECT_EQ(f.mask + 1, 64u);
    unsigned char src[200];
    memset(src, 1, sizeof(src));
    EXPECT_EQ(__kfifo_in(&f, src, sizeof(src)), 64u);
    for (size_t i = 64; i < sizeof(mem); i++)
        ASSERT_EQ(mem[i], 0xee) << i;

    EXPECT_EQ(__kfifo_init(&f, mem, 7, 4), -EINVAL);    // one element only
    EXPECT_EQ(__kfifo_init(&f, mem, 64, 0), -EINVAL);
    EXPECT_EQ(__kfifo_init(&f, mem, 32, 4), 0);
    EXPECT_EQ(f.mask + 1, 8u);
}

TEST(kfifo, wraps_around_the_end_and_returns_short_counts)
{
    struct __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 8, sizeof(u32), GFP_KERNEL), 0);
    u32 in[10], out[10];
    for (u32 i = 0; i < 10; i++)
        in[i] = 0x1000 + i;

    EXPECT_EQ(__kfifo_in(&f, in, 6), 6u);
    EXPECT_EQ(__kfifo_out(&f, out, 6), 6u);
    EXPECT_EQ(__kfifo_in(&f, in, 5), 5u);   // slots 6, 7, then 0, 1, 2
    // in[1] sits in the last slot and in[2] in the first, which shows where the copy was split.
    EXPECT_EQ(((u32 *)f.data)[7], in[1]);
    EXPECT_EQ(((u32 *)f.data)[0], in[2]);
    EXPECT_EQ(__kfifo_in(&f, in + 5, 5), 3u);   // full: short count
    EXPECT_EQ(__kfifo_in(&f, in, 1), 0u);
    // Peek is asked for 10 and returns the 8 present; the difference of the counters below shows
    // that out did not move.
    EXPECT_EQ(__kfifo_out_peek(&f, out, 10), 8u);
    EXPECT_EQ(f.in - f.out, 8u);
    EXPECT_EQ(__kfifo_out(&f, out, 10), 8u);
    u32 want[8] = { 0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007 };
    EXPECT_EQ(0, memcmp(out, want, sizeof(want)));
    EXPECT_EQ(__kfifo_out(&f, out, 1), 0u);
    __kfifo_free(&f);
}

// Random puts, peeks and gets against a model, with the counters starting
// just below 2^32 so that they wrap during the run.
TEST(kfifo, matches_a_model_across_counter_wrap)
{
    std::mt19937 rng(1234);
    // 3 is not a power of two: the ring then has 48 bytes, and offsets come out right only if the
    // counter is masked before it is scaled.
    for (unsigned int esize : { 1u, 3u, 8u }) {
        struct __kfifo f;
        ASSERT_EQ(__kfifo_alloc(&f, 16, esize, GFP_KERNEL), 0);
        // From here the counters wrap to 0 after 41 elements.
        f.in = f.out = 0xffffffff - 40;
        std::deque<unsigned char> model;
        unsigned char next = 0;
        for (int step = 0; step < 3000; step++) {
            // Ranges from 0 to 19, so some requests exceed the 16 slots and have to come back
            // short.
            unsigned int n = rng() % 20;
            std::vector<unsigned char> buf(n * esize);
            if (rng() % 2) {
                for (auto &b : buf)
                    b = next++;
                unsigned int want = std::min<unsigned int>(n, 16 - model.size() / esize);
                ASSERT_EQ(__kfifo_in(&f, buf.data(), n), want);
                model.insert(model.end(), buf.begin(), buf.begin() + want * esize);
            } else {
                bool peek = rng() % 4 == 0;
                unsigned int want = std::min<unsigned int>(n, model.size() / esize);
                unsigned int got = peek ? __kfifo_out_peek(&f, buf.data(), n) : __kfifo_out(&f, buf.data(), n);
                ASSERT_EQ(got, want);
                for (unsigned int i = 0; i < want * esize; i++)
                    ASSERT_EQ(buf[i], model[i]) << "step " << step;
                if (!peek)
                    model.erase(model.begin(), model.begin() + want * esize);
            }
            ASSERT_EQ(f.in - f.out, model.size() / esize);
        }
        __kfifo_free(&f);
    }
}

TEST(kfifo, records_keep_their_lengths)
{
    struct __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
    unsigned char big[300], out[300];
    for (int i = 0; i < 300; i++)
        big[i] = i;

    EXPECT_EQ(__kfifo_in_r(&f, big, 300, 1), 255u);     // 1-byte header: cut
    EXPECT_EQ(__kfifo_in_r(&f, big, 300, 1), 255u);
    EXPECT_EQ(__kfifo_in_r(&f, big, 7, 1), 7u);
    EXPECT_EQ(f.in, 2 * 256u + 8);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 255u);
    EXPECT_EQ(__kfifo_out_peek_r(&f, out, 300, 1), 255u);
    EXPECT_EQ(__kfifo_out_r(&f, out, 10, 1), 10u);      // small buffer: rest dropped
    EXPECT_EQ(0, memcmp(out, big, 10));
    __kfifo_skip_r(&f, 1);
    EXPECT_EQ(__kfifo_out_r(&f, out, 300, 1), 7u);
    EXPECT_EQ(f.in, f.out);
    __kfifo_skip_r(&f, 1);                               // empty: nothing to drop
    EXPECT_EQ(f.in, f.out);
    EXPECT_EQ(__kfifo_out_r(&f, out, 300, 1), 0u);

    // 2-byte headers, wrapping header bytes across the end of the buffer.
    f.in = f.out = 1023;
    // The header's low byte 0x2c lands at 1023 and its high byte 0x01 at 0, with the data from 1
    // on.
    EXPECT_EQ(__kfifo_in_r(&f, big, 300, 2), 300u);
    EXPECT_EQ(__kfifo_len_r(&f, 2), 300u);
    // 302 bytes are in use and 722 free, while this record needs 725.
    EXPECT_EQ(__kfifo_in_r(&f, big, 723, 2), 0u);        // header + record do not fit
    EXPECT_EQ(f.in, 1023u + 302);
    EXPECT_EQ(__kfifo_in_r(&f, big, 100, 2), 100u);
    EXPECT_EQ(__kfifo_out_r(&f, out, 300, 2), 300u);
    EXPECT_EQ(0, memcmp(out, big, 300));
    EXPECT_EQ(__kfifo_out_r(&f, out, 300, 2), 100u);
    EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
    __kfifo_free(&f);
}

TEST(kfifo, user_copies_count_whole_elements_on_a_fault)
{
    FaultReset r;
    struct __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 8, 4, GFP_KERNEL), 0);
    u32 src[8] = { 1, 2, 3, 4, 5, 6, 7, 8 }, dst[8] = {};
    unsigned int copied;

    f.in = f.out = 6;   // the copy wraps
    // Eight bytes go in before the end of the buffer and six after it. 10 of the 24 bytes are
    // left, which rounds up to 3 elements, so 3 of the 6 count as stored.
    host_user_fault_countdown = 14;     // fault inside the fourth element
    EXPECT_EQ(__kfifo_from_user(&f, as_user_ptr(src), 6 * 4 + 3, &copied), -EFAULT);
    EXPECT_EQ(copied, 12u);
    EXPECT_EQ(f.in - f.out, 3u);
    host_user_fault_countdown = -1;
    EXPECT_EQ(__kfifo_from_user(&f, as_user_ptr(src + 3), 100, &copied), 0);
    EXPECT_EQ(copied, 20u);             // only five slots were free
    // Nine bytes are two whole elements and one byte of a third; that third one stays queued and
    // is delivered again below.
    host_user_fault_countdown = 9;
    EXPECT_EQ(__kfifo_to_user(&f, as_user_ptr(dst), 32, &copied), -EFAULT);
    EXPECT_EQ(copied, 8u);
    EXPECT_EQ(f.in - f.out, 6u);
    host_user_fault_countdown = -1;
    EXPECT_EQ(__kfifo_to_user(&f, as_user_ptr(dst + 2), 32, &copied), 0);
    EXPECT_EQ(copied, 24u);
    EXPECT_EQ(0, memcmp(dst, src, sizeof(src)));
    __kfifo_free(&f);
}

TEST(kfifo, record_user_copies_leave_the_fifo_unchanged_on_a_fault)
{
    FaultReset r;
    struct __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
    char src[40] = "abcdefghijklmnopqrstuvwxyz", dst[40] = {};
    // A value that no call below reports, so the zeros are known to be written by the calls.
    unsigned int copied = 99;

    // Fails five bytes into the data; the header has been written by then, yet in stays 0.
    host_user_fault_countdown = 5;
    EXPECT_EQ(__kfifo_from_user_r(&f, as_user_ptr(src), 20, &copied, 1), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(f.in, 0u);
    host_user_fault_countdown = -1;
    EXPECT_EQ(__kfifo_from_user_r(&f, as_user_ptr(src), 20, &copied, 1), 0);
    EXPECT_EQ(copied, 20u);
    EXPECT_EQ(__kfifo_from_user_r(&f, as_user_ptr(src), 60, &copied, 1), 0);   // does not fit
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(f.in, 21u);

    host_user_fault_countdown = 0;
    EXPECT_EQ(__kfifo_to_user_r(&f, as_user_ptr(dst), 40, &copied, 1), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(f.out, 0u);
    host_user_fault_countdown = -1;
    EXPECT_EQ(__kfifo_to_user_r(&f, as_user_ptr(dst), 5, &copied, 1), 0);     // rest of record dropped
    EXPECT_EQ(copied, 5u);
    EXPECT_EQ(f.in, f.out);
    EXPECT_EQ(0, memcmp(dst, "abcde", 5));
    EXPECT_EQ(__kfifo_to_user_r(&f, as_user_ptr(dst), 5, &copied, 1), 0);
    EXPECT_EQ(copied, 0u);
    __kfifo_free(&f);
}

TEST(kfifo, dma_prepare_describes_both_parts_of_a_wrapped_range)
{
    // Aligned to a page, so neither part of the ring crosses into a second page and each takes one
    // entry.
    void *mem = aligned_alloc(4096, 4096);
    struct __kfifo f;
    ASSERT_EQ(__kfifo_init(&f, mem, 256, 4), 0);     // 64 slots of 4 bytes
    f.in = f.out = 60;
    struct scatterlist sg[4];
    sg_init_table(sg, 4);

    // Slots 60 to 63 are 16 bytes at offset 240; the other six elements are 24 bytes at the start.
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 4, 10), 2u);
    EXPECT_EQ(sg_virt(&sg[0]), (char *)mem + 240);
    EXPECT_EQ(sg[0].length, 16u);
    EXPECT_EQ(sg_virt(&sg[1]), mem);
    EXPECT_EQ(sg[1].length, 24u);
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 1, 10), 1u);   // entries run out
    EXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 0, 10), 0u);
    // Stands in for the producer's step after the transfer, since prepare does not move in.
    f.in += 10;
    EXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 4, 100), 2u);
    EXPECT_EQ(sg[1].length, 24u);

    // Records: the data goes after the header, which finish writes.
    ASSERT_EQ(__kfifo_init(&f, mem, 4096, 1), 0);
    // The 2-byte header fills the last two bytes, so the data starts at 0 and needs one entry.
    f.in = f.out = 4094;
    EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 4, 300, 2), 1u);
    EXPECT_EQ(sg_virt(&sg[0]), mem);
    EXPECT_EQ(sg[0].length, 300u);
    memset(mem, 'x', 300);
    __kfifo_dma_in_finish_r(&f, 300, 2);
    EXPECT_EQ(__kfifo_len_r(&f, 2), 300u);
    EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 301, 2), 0u);   // fewer bytes used
    EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 300, 2), 1u);
    __kfifo_dma_out_finish_r(&f, 2);
    EXPECT_EQ(f.in, f.out);
    free(mem);
}

DEFINE_KFIFO(static_events, u16, 4);

TEST(kfifo, typed_layer)
{
    u16 v;
    EXPECT_EQ(kfifo_size(&static_events), 4u);
    for (u16 i = 0; i < 4; i++)
        EXPECT_EQ(kfifo_put(&static_events, (u16)(100 + i)), 1u);
    EXPECT_TRUE(kfifo_is_full(&static_events));
    EXPECT_EQ(kfifo_put(&static_events, (u16)7), 0u);
    EXPECT_EQ(kfifo_get(&static_events, &v), 1u);
    EXPECT_EQ(v, 100);
    EXPECT_EQ(kfifo_peek(&static_events, &v), 1u);
    EXPECT_EQ(v, 101);
    EXPECT_EQ(kfifo_len(&static_events), 3u);
    kfifo_reset_out(&static_events);
    EXPECT_TRUE(kfifo_is_empty(&static_events));
    EXPECT_EQ(kfifo_get(&static_events, &v), 0u);

    DECLARE_KFIFO(local, u32, 8);
    INIT_KFIFO(local);
    u32 in[3] = { 1, 2, 3 }, out[3];
    EXPECT_EQ(kfifo_in(&local, in, 3), 3u);
    EXPECT_EQ(kfifo_avail(&local), 5u);
    EXPECT_EQ(kfifo_out(&local, out, 3), 3u);
    EXPECT_EQ(out[2], 3u);

    struct kfifo bytes;
    ASSERT_EQ(kfifo_alloc(&bytes, 8, GFP_KERNEL), 0);
    EXPECT_EQ(kfifo_in(&bytes, (const unsigned char *)"0123456789", 10), 8u);
    EXPECT_EQ(kfifo_avail(&bytes), 0u);
    // On a byte FIFO this drops one element, on the record FIFO below a whole record.
    kfifo_skip(&bytes);
    EXPECT_EQ(kfifo_peek_len(&bytes), 7u);
    kfifo_free(&bytes);

    struct kfifo_rec_ptr_1 recs;
    ASSERT_EQ(kfifo_alloc(&recs, 16, GFP_KERNEL), 0);
    // One of the 16 bytes is set aside for the next header; after the 5-byte record 6 are used,
    // and 16 - 6 - 1 = 9 remain.
    EXPECT_EQ(kfifo_avail(&recs), 15u);
    EXPECT_EQ(kfifo_in(&recs, (const unsigned char *)"hello", 5), 5u);
    EXPECT_EQ(kfifo_avail(&recs), 9u);
    EXPECT_EQ(kfifo_peek_len(&recs), 5u);
    kfifo_skip(&recs);
    EXPECT_TRUE(kfifo_is_empty(&recs));
    kfifo_free(&recs);
}

} // namespace
