/*
 * Drives the synchronous and asynchronous walks over scattered memory and compares the outcome
 * with one linear pass of a toy chaining cipher. Because each output block depends on the one
 * before, a byte that is skipped, repeated or taken out of order changes what follows. The list
 * builder records the address of every byte in list order, so results can be checked without using
 * the walk's own code. The two runners loop as a cipher mode would, process whole blocks and hand
 * the remainder back. Further tests cover bad lengths, short lists, aborted steps and failed
 * allocation.
 */
#include <gtest/gtest.h>
#include <vector>
#include <stdlib.h>
#include <string.h>
#include "host_doubles.h"
#include <tovra/crypto/internal/skcipher.h>

namespace {

// A transform of a made-up chaining cipher: each output byte is the input
// byte XOR the previous output byte of the same block position (the IV for
// the first block), plus 0x5a. The walk's job is to feed it every byte
// once, in order, with the IV carried from step to step.
struct fake_tfm {
    struct crypto_alg alg;
    alignas(8) unsigned char tfm[sizeof(struct crypto_tfm) + 64];

    // The transform points at the alg member of the same object, so a fake_tfm must stay where it
    // was built; a copy would still refer to the first object's algorithm.
    fake_tfm(unsigned int bs, unsigned int alignmask, unsigned int ivsize)
    {
        memset(&alg, 0, sizeof(alg));
        memset(tfm, 0, sizeof(tfm));
        alg.cra_blocksize = bs;
        alg.cra_alignmask = alignmask;
        alg.cra_blkcipher.ivsize = ivsize;
        ((struct crypto_tfm *)tfm)->__crt_alg = &alg;
        ((struct crypto_tfm *)tfm)->crt_ablkcipher.ivsize = ivsize;
    }
    struct crypto_blkcipher *get() { return (struct crypto_blkcipher *)tfm; }
};

// Leaves the last output block in iv, so a following call continues the chain, provided that each
// call starts on a block boundary. Working in place is fine, as src[i] is read before dst[i] is
// written. A zero byte under IV byte 0xa0 gives 0xfa, and a zero in the next block then gives 0xfa
// + 0x5a = 0x54 in eight bits.
void chain(u8 *iv, unsigned int bs, u8 *dst, const u8 *src, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        dst[i] = (u8)((src[i] ^ iv[i % bs]) + 0x5a);
        iv[i % bs] = dst[i];
    }
}

// What one step offered, before rounding down to whole blocks, with the walk's flags at that
// moment.
struct step { unsigned int nbytes; int flags; };

// The same through the asynchronous walk, which hands out pages; bounced
// blocks reach their place when the request completes.
int run_async_walk(struct crypto_tfm *tfm, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes, u8 *iv, std::vector<step> *steps)
{
    struct ablkcipher_request req = {};
    req.base.tfm = tfm;
    req.info = iv;
    struct ablkcipher_walk walk;
    // The walk code changes single flag bits, so the field needs a defined value before the first
    // call.
    walk.flags = 0;
    ablkcipher_walk_init(&walk, dst, src, nbytes);
    unsigned int bs = crypto_tfm_alg_blocksize(tfm);
    unsigned int mask = crypto_tfm_alg_alignmask(tfm);
    int err = ablkcipher_walk_phys(&req, &walk);
    while (err == 0 && walk.nbytes) {
        steps->push_back({ walk.nbytes, walk.flags });
        EXPECT_EQ((unsigned long)walk.iv & mask, 0u);
        EXPECT_EQ(walk.src.offset & mask, 0u);
        EXPECT_EQ(walk.dst.offset & mask, 0u);
        // A step must lie within one page, since the caller is given just a page and an offset.
        EXPECT_LE(walk.src.offset + walk.nbytes, PAGE_SIZE);
        EXPECT_LE(walk.dst.offset + walk.nbytes, PAGE_SIZE);
        u8 *s = (u8 *)page_address(walk.src.page) + walk.src.offset;
        u8 *d = (u8 *)page_address(walk.dst.page) + walk.dst.offset;
        unsigned int whole = walk.nbytes - walk.nbytes % bs;
        chain(walk.iv, bs, d, s, whole);
        // The remainder is returned to the walk, which offers it again: 24 bytes with 16-byte
        // blocks are 16 processed and 8 handed back.
        err = ablkcipher_walk_done(&req, &walk, walk.nbytes - whole);
    }
    // Called after a failed walk too, since blocks bounced earlier may still be queued; the list
    // of buffers must be empty afterwards.
    ablkcipher_walk_complete(&walk);
    EXPECT_TRUE(list_empty(&walk.buffers));
    EXPECT_EQ(host_kmap_atomic_depth, 0);
    return err;
}

// Runs the cipher through a virtual (or physical) walk and records the
// steps; an algorithm with an alignment mask checks what it is handed.
int run_walk(struct crypto_blkcipher *tfm, struct scatterlist *dst, struct scatterlist *src,
             unsigned int nbytes, u8 *iv, bool phys, std::vector<step> *steps, u32 *flags_out = nullptr)
{
    struct blkcipher_desc desc = { .tfm = tfm, .info = iv, .flags = 0 };
    struct blkcipher_walk walk;
    walk.flags = 0;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    unsigned int bs = crypto_blkcipher_blocksize(tfm);
    unsigned int mask = crypto_blkcipher_alignmask(tfm);
    int err = phys ? blkcipher_walk_phys(&desc, &walk) : blkcipher_walk_virt(&desc, &walk);
    while (err == 0 && walk.nbytes) {
        steps->push_back({ walk.nbytes, walk.flags });
        // The IV is checked at every step, as the walk may be using its own aligned copy in place
        // of the caller's.
        EXPECT_EQ((unsigned long)walk.iv & mask, 0u);
        u8 *s, *d;
        if (phys) {
            s = (u8 *)page_address(walk.src.phys.page) + walk.src.phys.offset;
            d = (u8 *)page_address(walk.dst.phys.page) + walk.dst.phys.offset;
        } else {
            s = walk.src.virt.addr;
            d = walk.dst.virt.addr;
        }
        EXPECT_EQ((unsigned long)s & mask, 0u);
        EXPECT_EQ((unsigned long)d & mask, 0u);
        unsigned int whole = walk.nbytes - walk.nbytes % bs;
        chain(walk.iv, bs, d, s, whole);
        err = blkcipher_walk_done(&desc, &walk, walk.nbytes - whole);
    }
    if (flags_out)
        *flags_out = desc.flags;
    // Every mapping made during the walk must be undone by its end, also when it failed.
    EXPECT_EQ(host_kmap_atomic_depth, 0);
    return err;
}

// Owns page-aligned, zeroed memory until the end of the test. It is declared before the lists that
// point into it, so it is destroyed after them.
struct arena_set {
    std::vector<char *> arenas;
    char *get(unsigned int pages)
    {
        char *p = (char *)aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE);
        memset(p, 0, pages * PAGE_SIZE);
        arenas.push_back(p);
        return p;
    }
    ~arena_set()
    {
        for (char *p : arenas)
            free(p);
    }
};

// One list entry: where it starts in its arena and how long it is. An entry may run across a page
// end, as { 4000, 106 } does after 96 bytes.
struct piece { unsigned int offset, len; };

// Builds a list of pieces in fresh arenas (chained after the second piece
// when there are more than two), and the byte addresses in list order.
struct sg_list {
    // Apart, so that only the link leads from one to the other.
    struct scatterlist a[3];
    struct scatterlist *b = (struct scatterlist *)calloc(8, sizeof(struct scatterlist));
    std::vector<u8 *> where;
    sg_list(arena_set &mem, const std::vector<piece> &pieces)
    {
        sg_init_table(a, 3);
        sg_init_table(b, 8);
        struct scatterlist *sg = a;
        for (size_t i = 0; i < pieces.size(); i++) {
            // The third entry of a is kept for the link, so the third piece goes to b[0]. With two
            // entries in a and eight in b, a list can hold ten pieces.
            if (i == 2)
                sg = b;
            const piece &p = pieces[i];
            // Offset 4000 and length 106 end at 4106, and 4106 / 4096 + 1 = 2 pages; the division
            // rounds down, so the extra page covers the tail.
            char *base = mem.get((p.offset + p.len) / PAGE_SIZE + 1);
            sg_set_page(sg, virt_to_page(base), p.len, p.offset);
            for (unsigned int k = 0; k < p.len; k++)
                where.push_back((u8 *)base + p.offset + k);
            // The end mark belongs on the last piece in use, not on the last entry of the table,
            // so that the walk sees the list stop there.
            if (i + 1 == pieces.size())
                sg_mark_end(sg);
            sg++;
        }
        if (pieces.size() > 2)
            sg_chain(a, 3, b);
    }
    ~sg_list() { free(b); }
    sg_list(const sg_list &) = delete;
};

// Each layout runs through both walks. The synchronous one must also match the listed step sizes,
// which are the bytes offered and not the bytes used. For pieces { 7, 33 } and { 4061, 63 } with
// mask 3: 33 are offered and 32 used, a block is bounced over the entry end, 20 reach the page end
// and 16 are used, another block is bounced over the page end, and the last 16 lie aligned.
TEST(blkcipher_walk, every_layout_gives_the_linear_result)
{
    struct layout {
        const char *name;
        unsigned int alignmask;
        std::vector<piece> src, dst;    // dst empty: in place
        std::vector<unsigned int> want_steps;
    };
    const layout cases[] = {
        { "two aligned pages", 0, { { 0, 8192 } }, {}, { 4096, 4096 } },
        { "block split 10 + 6", 0, { { 0, 10 }, { 100, 6 } }, {}, { 16 } },
        { "split block amid runs", 0, { { 4000, 106 }, { 50, 38 } }, {}, { 96, 16, 32 } },
        // 24 bytes handed out, 16 used; the block over the link bounced.
        { "over a chain link", 0, { { 8, 32 }, { 8, 24 }, { 4090, 40 } }, {}, { 32, 24, 16, 32 } },
        { "separate destination at odd offsets", 0, { { 4072, 64 } }, { { 4081, 20 }, { 3, 44 } },
          { 16, 16, 32 } },
        // Through the spare page up to the first page end, then a bounce.
        { "misaligned data, mask 3", 3, { { 1, 4096 } }, { { 2, 4096 } }, { 4094, 16 } },
        { "misaligned pieces, mask 3", 3, { { 7, 33 }, { 4061, 63 } }, {}, { 33, 16, 20, 16, 16 } },
    };
    for (const layout &c : cases) {
        SCOPED_TRACE(c.name);
        arena_set mem;
        sg_list src(mem, c.src);
        sg_list dst(mem, c.dst.empty() ? c.src : c.dst);
        struct scatterlist *dsg = c.dst.empty() ? src.a : dst.a;
        // For an in-place case the output is looked up at the source's own addresses.
        std::vector<u8 *> &dwhere = c.dst.empty() ? src.where : dst.where;
        const unsigned int n = src.where.size();
        ASSERT_EQ(n % 16, 0u);
        std::vector<u8> in(n), want(n);
        for (unsigned int i = 0; i < n; i++)
            in[i] = *src.where[i] = (u8)(i * 13 + 5);
        u8 ivref[16], ivbuf[17];
        for (unsigned int i = 0; i < 16; i++)
            ivref[i] = ivbuf[1 + i] = (u8)(0xa0 + i);
        // The reference is computed from the saved input, before a walk can overwrite the source;
        // ivref then holds the expected final IV.
        chain(ivref, 16, want.data(), in.data(), n);
        // An odd IV address: with a mask the walk works on an aligned copy.
        fake_tfm tfm(16, c.alignmask, 16);
        std::vector<step> steps;
        ASSERT_EQ(run_walk(tfm.get(), dsg, src.a, n, ivbuf + 1, false, &steps), 0);
        for (unsigned int i = 0; i < n; i++)
            ASSERT_EQ(*dwhere[i], want[i]) << i;
        EXPECT_EQ(memcmp(ivbuf + 1, ivref, 16), 0) << "final IV back in the caller's buffer";

        // The asynchronous walk over the same data gives the same result.
        for (unsigned int i = 0; i < n; i++)
            *src.where[i] = in[i];
        // The source, the destination and the IV are all reset, so that output left by the first
        // walk cannot make the second one pass.
        if (!c.dst.empty()) {
            for (u8 *p : dwhere)
                *p = 0;
        }
        for (unsigned int i = 0; i < 16; i++)
            ivbuf[1 + i] = (u8)(0xa0 + i);
        std::vector<step> async_steps;
        ASSERT_EQ(run_async_walk((struct crypto_tfm *)tfm.tfm, dsg, src.a, n, ivbuf + 1,
                                 &async_steps), 0);
        for (unsigned int i = 0; i < n; i++)
            ASSERT_EQ(*dwhere[i], want[i]) << "async " << i;
        EXPECT_EQ(memcmp(ivbuf + 1, ivref, 16), 0) << "async: final IV";
        unsigned int sum = 0;
        for (const step &s : steps)
            sum += s.nbytes - s.nbytes % 16;
        // Rounded down to whole blocks, the steps must add up to the request: 4094 and 16 count as
        // 4080 + 16 = 4096.
        EXPECT_EQ(sum, n);
        std::vector<unsigned int> got;
        for (const step &s : steps)
            got.push_back(s.nbytes);
        EXPECT_EQ(got, c.want_steps);
    }
}

// The block lies in three runs: 6 bytes up to the page end, 4 in the next page and 6 in the second
// entry. It must still arrive as a single step of 16.
TEST(blkcipher_walk, a_split_block_is_one_slow_step)
{
    arena_set mem;
    sg_list src(mem, { { 4090, 10 }, { 0, 6 } });
    for (unsigned int i = 0; i < 16; i++)
        *src.where[i] = (u8)i;
    fake_tfm tfm(16, 0, 16);
    u8 iv[16] = {};
    std::vector<step> steps;
    ASSERT_EQ(run_walk(tfm.get(), src.a, src.a, 16, iv, false, &steps), 0);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].nbytes, 16u);
    EXPECT_TRUE(steps[0].flags & BLKCIPHER_WALK_SLOW);
    u8 want[16], zero[16] = {}, in[16];
    for (unsigned int i = 0; i < 16; i++)
        in[i] = (u8)i;
    chain(zero, 16, want, in, 16);
    for (unsigned int i = 0; i < 16; i++)
        EXPECT_EQ(*src.where[i], want[i]) << "written back whole, byte " << i;
}

// The 256 bytes are offered as 96 up to the page end, 104 of which 96 are used, a bounced block of
// 8 + 8 over the entry end, and 48. This covers direct pages as well as a bounce buffer described
// by page and offset.
TEST(blkcipher_walk, physical_walk_gives_pages)
{
    arena_set mem;
    sg_list src(mem, { { 4000, 200 }, { 5, 56 } });
    const unsigned int n = src.where.size();
    std::vector<u8> in(n), want(n);
    for (unsigned int i = 0; i < n; i++)
        in[i] = *src.where[i] = (u8)(i * 3);
    u8 ivref[16] = { 1 }, iv[16] = { 1 };
    chain(ivref, 16, want.data(), in.data(), n);
    fake_tfm tfm(16, 0, 16);
    std::vector<step> steps;
    ASSERT_EQ(run_walk(tfm.get(), src.a, src.a, n, iv, true, &steps), 0);
    for (unsigned int i = 0; i < n; i++)
        ASSERT_EQ(*src.where[i], want[i]) << i;
}

// Separates two causes of -EINVAL: a length that is no multiple of the block sets the bad-length
// flag, while a list that runs out early does not.
TEST(blkcipher_walk, bad_lengths_end_the_walk)
{
    struct bad {
        const char *name;
        std::vector<piece> pieces;
        unsigned int nbytes;
        bool bad_block_flag;
    };
    const bad cases[] = {
        { "8 bytes for a 16-byte block", { { 0, 8 } }, 8, true },
        { "a tail shorter than a block", { { 0, 40 } }, 40, true },
        { "list shorter than the request", { { 0, 32 } }, 64, false },
        { "list ends inside a block", { { 0, 16 }, { 4090, 8 } }, 32, false },
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.name);
        arena_set mem;
        sg_list src(mem, c.pieces);
        fake_tfm tfm(16, 0, 16);
        u8 iv[16] = {};
        std::vector<step> steps;
        // Starts at 0 so that a flag seen afterwards comes from this walk.
        u32 flags = 0;
        EXPECT_EQ(run_walk(tfm.get(), src.a, src.a, c.nbytes, iv, false, &steps, &flags), -EINVAL);
        EXPECT_EQ(!!(flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN), c.bad_block_flag);
        // Only the error matters in this second run, so the data and IV changed by the first one
        // are not restored.
        EXPECT_EQ(run_async_walk((struct crypto_tfm *)tfm.tfm, src.a, src.a, c.nbytes, iv, &steps),
                  -EINVAL);
    }
}

// The source ends inside the second block: the first reaches the output,
// nothing of the second does, not even when the request completes.
TEST(blkcipher_walk, a_block_the_source_cannot_fill_is_not_written_back)
{
    arena_set mem;
    sg_list src(mem, { { 0, 16 }, { 4090, 8 } });
    sg_list dst(mem, { { 0, 16 }, { 4090, 16 } });
    for (u8 *p : src.where)
        *p = 0x11;
    for (u8 *p : dst.where)
        *p = 0xee;
    fake_tfm tfm(16, 0, 16);
    u8 iv[16] = {};
    std::vector<step> steps;
    // The first step takes 16 bytes. The second block has 8 source bytes for 16 wanted, so the
    // walk fails before offering it, and one step is recorded.
    EXPECT_EQ(run_async_walk((struct crypto_tfm *)tfm.tfm, dst.a, src.a, 32, iv, &steps), -EINVAL);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(*dst.where[0], (u8)(0x11 + 0x5a));
    // Still holding the 0xee fill shows that no part of the second block was written, although the
    // destination had room for it.
    for (size_t i = 16; i < dst.where.size(); i++)
        EXPECT_EQ(*dst.where[i], 0xee) << i;
}

// The lists use different memory, so the step holds two mappings, source and destination. Passing
// -EIO must release both, return the same error and leave total at 0.
TEST(blkcipher_walk, an_aborted_step_releases_its_mappings)
{
    arena_set mem;
    sg_list src(mem, { { 0, 64 } });
    sg_list dst(mem, { { 16, 64 } });
    fake_tfm tfm(16, 0, 16);
    u8 iv[16] = {};
    struct blkcipher_desc desc = { .tfm = tfm.get(), .info = iv, .flags = 0 };
    struct blkcipher_walk walk;
    walk.flags = 0;
    blkcipher_walk_init(&walk, dst.a, src.a, 64);
    ASSERT_EQ(blkcipher_walk_virt(&desc, &walk), 0);
    EXPECT_TRUE(walk.flags & BLKCIPHER_WALK_DIFF);
    EXPECT_EQ(host_kmap_atomic_depth, 2);
    EXPECT_EQ(blkcipher_walk_done(&desc, &walk, -EIO), -EIO);
    EXPECT_EQ(host_kmap_atomic_depth, 0);
    EXPECT_EQ(walk.total, 0u);
}

TEST(blkcipher_walk, no_memory_for_a_bounce_is_reported)
{
    arena_set mem;
    sg_list src(mem, { { 4090, 10 }, { 0, 6 } });
    fake_tfm tfm(16, 0, 16);
    u8 iv[16] = {};
    std::vector<step> steps;
    // With mask 0 there is neither an IV copy nor a spare page, so the first allocation of the
    // walk is the bounce buffer, and that is the one made to fail.
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(run_walk(tfm.get(), src.a, src.a, 16, iv, false, &steps), -ENOMEM);
    // Restored straight after the walk, so that the failure does not reach later tests.
    host_alloc_fail_countdown = -1;
    EXPECT_TRUE(steps.empty());
}

} // namespace
