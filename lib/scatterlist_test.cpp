#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include <stdlib.h>
#include "host_doubles.h"
#include <tovra/scatterlist.h>
#include <tovra/uio.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <x86/irqflags.h>

namespace {

// Walks the list and checks that it holds `nents` data entries and that the
// chain links sit where a chained table of max-entry pieces puts them.
void check_table(struct sg_table *t, unsigned int nents, unsigned int max = SG_MAX_SINGLE_ALLOC)
{
    EXPECT_EQ(t->orig_nents, nents);
    EXPECT_EQ(sg_nents(t->sgl), (int)nents);
    unsigned int seen = 0, pieces = 1;
    for (struct scatterlist *sg = t->sgl; sg; sg = sg_next(sg)) {
        EXPECT_FALSE(sg_is_chain(sg));
        seen++;
    }
    for (struct scatterlist *p = t->sgl; !sg_is_last(p); p++) {
        if (sg_is_chain(p)) {
            pieces++;
            p = sg_chain_ptr(p) - 1;
        }
    }
    EXPECT_EQ(seen, nents);
    unsigned int want_pieces = nents <= max ? 1 : 1 + (nents - max + max - 2) / (max - 1);
    EXPECT_EQ(pieces, want_pieces) << "nents " << nents;
    EXPECT_TRUE(sg_is_last(sg_last(t->sgl, nents)));
}

TEST(scatterlist, chained_tables)
{
    for (unsigned int n : { 1u, 2u, 169u, 170u, 171u, 339u, 340u, 1000u }) {
        struct sg_table t;
        ASSERT_EQ(sg_alloc_table(&t, n, GFP_KERNEL), 0);
        check_table(&t, n);
        if (n == 170) {
            EXPECT_FALSE(sg_is_chain(&t.sgl[169]));
        }
        if (n == 171) {
            ASSERT_TRUE(sg_is_chain(&t.sgl[169]));
            struct scatterlist *second = sg_chain_ptr(&t.sgl[169]);
            EXPECT_EQ(sg_next(&t.sgl[168]), second);
            EXPECT_TRUE(sg_is_last(&second[1]));
        }
        sg_free_table(&t);
        EXPECT_EQ(t.sgl, nullptr);
    }
    struct sg_table t;
    EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
}

TEST(scatterlist, next_stops_at_the_end_mark)
{
    struct scatterlist sg[4];
    sg_init_table(sg, 4);
    EXPECT_EQ(sg_nents(sg), 4);
    sg_mark_end(&sg[1]);
    EXPECT_EQ(sg_next(&sg[1]), nullptr);
    EXPECT_EQ(sg_nents(sg), 2);
}

// Pieces handed out and freed by the table code, with a failure at a chosen
// piece: after -ENOMEM, freeing must release every piece, none twice.
std::set<void *> live;
int fail_at_piece;
struct scatterlist *counting_alloc(unsigned int n, gfp_t)
{
    if (fail_at_piece-- == 0)
        return nullptr;
    auto *p = (struct scatterlist *)malloc(n * sizeof(struct scatterlist));
    live.insert(p);
    return p;
}
void counting_free(struct scatterlist *p, unsigned int)
{
    EXPECT_EQ(live.erase(p), 1u);
    free(p);
}

TEST(scatterlist, failed_allocation_frees_every_piece)
{
    for (int fail : { 0, 1, 2, 3 }) {
        fail_at_piece = fail;
        struct sg_table t;
        EXPECT_EQ(__sg_alloc_table(&t, 40, 10, GFP_KERNEL, counting_alloc), -ENOMEM);
        EXPECT_EQ(live.size(), (size_t)fail);
        __sg_free_table(&t, 10, counting_free);
        EXPECT_TRUE(live.empty()) << "failing piece " << fail;
    }
    fail_at_piece = -1;
    struct sg_table t;
    ASSERT_EQ(__sg_alloc_table(&t, 40, 10, GFP_KERNEL, counting_alloc), 0);
    EXPECT_EQ(live.size(), 5u);     // 9 + 9 + 9 + 9 + 4
    check_table(&t, 40, 10);
    __sg_free_table(&t, 10, counting_free);
    EXPECT_TRUE(live.empty());

    host_alloc_fail_countdown = 1;
    EXPECT_EQ(sg_alloc_table(&t, 400, GFP_KERNEL), -ENOMEM);
    host_alloc_fail_countdown = -1;
    EXPECT_EQ(t.sgl, nullptr);
}

TEST(scatterlist, table_from_pages_joins_consecutive_frames)
{
    struct page *pages[] = { pfn_to_page(5), pfn_to_page(6), pfn_to_page(7), pfn_to_page(9) };
    struct sg_table t;
    ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 4, 100, 16000, GFP_KERNEL), 0);
    ASSERT_EQ(t.orig_nents, 2u);
    EXPECT_EQ(sg_page(&t.sgl[0]), pages[0]);
    EXPECT_EQ(t.sgl[0].offset, 100u);
    EXPECT_EQ(t.sgl[0].length, 12188u);
    EXPECT_EQ(sg_page(&t.sgl[1]), pages[3]);
    EXPECT_EQ(t.sgl[1].offset, 0u);
    EXPECT_EQ(t.sgl[1].length, 3812u);
    EXPECT_EQ(sg_phys(&t.sgl[0]), 5 * 4096ull + 100);
    sg_free_table(&t);

    EXPECT_EQ(sg_alloc_table_from_pages(&t, pages, 0, 0, 100, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(sg_alloc_table_from_pages(&t, pages, 1, 4096, 100, GFP_KERNEL), -EINVAL);
}

TEST(scatterlist, page_iterator_counts_whole_pages_per_entry)
{
    struct scatterlist sg[3];
    sg_init_table(sg, 3);
    sg_set_page(&sg[0], pfn_to_page(10), 100, 4000);    // pages 10, 11
    sg_set_page(&sg[1], pfn_to_page(20), 0, 0);         // no pages
    sg_set_page(&sg[2], pfn_to_page(30), 5000, 4096);   // pages 30..32
    std::vector<unsigned long> pfns;
    struct sg_page_iter it;
    for_each_sg_page(sg, &it, 3, 0)
        pfns.push_back(page_to_pfn(sg_page_iter_page(&it)));
    EXPECT_EQ(pfns, (std::vector<unsigned long>{ 10, 11, 30, 31, 32 }));
    pfns.clear();
    for_each_sg_page(sg, &it, 1, 1)
        pfns.push_back(page_to_pfn(sg_page_iter_page(&it)));
    EXPECT_EQ(pfns, (std::vector<unsigned long>{ 11 }));
}

// A list over real memory: an entry across a page boundary, an empty one, and
// one whose offset lies beyond its first page.
struct Layout {
    char *mem;
    struct scatterlist sg[3];
    std::string expect;
    Layout()
    {
        mem = (char *)aligned_alloc(4096, 3 * 4096);
        for (int i = 0; i < 3 * 4096; i++)
            mem[i] = 'A' + i % 23;
        sg_init_table(sg, 3);
        sg_set_page(&sg[0], virt_to_page(mem), 200, 4000);
        sg_set_page(&sg[1], virt_to_page(mem), 0, 10);
        sg_set_page(&sg[2], virt_to_page(mem), 50, 2 * 4096 + 7);
        expect = std::string(mem + 4000, 200) + std::string(mem + 2 * 4096 + 7, 50);
    }
    ~Layout() { free(mem); }
};

TEST(scatterlist, mapping_iterator_gives_page_sized_pieces)
{
    Layout l;
    struct sg_mapping_iter m;
    int warns = host_warn_count;
    // Atomic mappings are used where the task cannot be preempted.
    unsigned long flags = arch_local_irq_save();
    sg_miter_start(&m, l.sg, 3, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
    std::vector<size_t> lengths;
    std::string got;
    while (sg_miter_next(&m)) {
        EXPECT_EQ(host_kmap_atomic_depth, 1);
        lengths.push_back(m.length);
        got.append((char *)m.addr, m.length);
    }
    sg_miter_stop(&m);
    arch_local_irq_restore(flags);
    EXPECT_EQ(host_kmap_atomic_depth, 0);
    EXPECT_EQ(host_warn_count, warns);
    EXPECT_EQ(lengths, (std::vector<size_t>{ 96, 104, 50 }));
    EXPECT_EQ(got, l.expect);

    // Consuming less leaves the rest for the next step; skipping moves on.
    sg_miter_start(&m, l.sg, 3, SG_MITER_FROM_SG);
    ASSERT_TRUE(sg_miter_next(&m));
    m.consumed = 30;
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(m.length, 66u);
    EXPECT_EQ((char *)m.addr, l.mem + 4030);
    ASSERT_TRUE(sg_miter_skip(&m, 100));     // the 66 bytes were consumed
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ((char *)m.addr, l.mem + 4196);
    EXPECT_EQ(m.length, 4u);
    EXPECT_FALSE(sg_miter_skip(&m, 55));
    sg_miter_stop(&m);

    warns = host_warn_count;
    sg_miter_start(&m, l.sg, 3, 0);
    EXPECT_EQ(host_warn_count, warns + 1);
}

TEST(scatterlist, copies_to_and_from_flat_buffers)
{
    Layout l;
    unsigned long irq = arch_local_save_flags();
    struct { size_t buflen, skip, want; } cases[] = {
        { 1000, 0, 250 }, { 120, 0, 120 }, { 1000, 150, 100 }, { 10, 245, 5 },
        { 1000, 250, 0 }, { 1000, 251, 0 }, { 0, 0, 0 },
    };
    for (auto &c : cases) {
        char buf[1000] = {};
        EXPECT_EQ(sg_pcopy_to_buffer(l.sg, 3, buf, c.buflen, c.skip), c.want) << c.buflen << "/" << c.skip;
        EXPECT_EQ(std::string(buf, c.want), l.expect.substr(std::min(c.skip, l.expect.size()), c.want));
    }
    EXPECT_EQ(host_kmap_atomic_depth, 0);
    EXPECT_EQ(arch_local_save_flags(), irq);

    std::string fill(250, '#');
    EXPECT_EQ(sg_copy_from_buffer(l.sg, 3, fill.data(), 250), 250u);
    EXPECT_EQ(l.mem[3999], 'A' + 3999 % 23);
    EXPECT_EQ(l.mem[4000], '#');
    EXPECT_EQ(l.mem[4199], '#');
    EXPECT_EQ(l.mem[4200], 'A' + 4200 % 23);
    EXPECT_EQ(l.mem[2 * 4096 + 56], '#');
    EXPECT_EQ(l.mem[2 * 4096 + 57], 'A' + (2 * 4096 + 57) % 23);
    char one[4] = "xyz";
    struct scatterlist s;
    sg_init_one(&s, one, 3);
    EXPECT_EQ(sg_pcopy_from_buffer(&s, 1, "Q", 1, 2), 1u);
    EXPECT_STREQ(one, "xyQ");
}

TEST(iovec, copies_advance_the_vector)
{
    char a[10], b[20], c[5];
    unsigned char data[40];
    for (int i = 0; i < 40; i++)
        data[i] = i;
    struct iovec iov[4] = { { as_user_ptr(a), 0 }, { as_user_ptr(a), 10 }, { as_user_ptr(b), 20 },
                            { as_user_ptr(c), 5 } };
    EXPECT_EQ(memcpy_toiovec(iov, data, 15), 0);
    EXPECT_EQ(iov[0].iov_len, 0u);
    EXPECT_EQ(iov[1].iov_len, 0u);
    EXPECT_EQ(iov[2].iov_base, as_user_ptr(b + 5));
    EXPECT_EQ(iov[2].iov_len, 15u);
    EXPECT_EQ(b[4], 14);

    unsigned char out[40];
    struct iovec in[3] = { { as_user_ptr(data), 0 }, { as_user_ptr(data), 10 },
                           { as_user_ptr(data + 10), 20 } };
    EXPECT_EQ(memcpy_fromiovec(out, in, 15), 0);
    EXPECT_EQ(in[2].iov_base, as_user_ptr(data + 15));
    EXPECT_EQ(in[2].iov_len, 15u);
    EXPECT_EQ(memcmp(out, data, 15), 0);

    host_user_fault_countdown = 3;
    EXPECT_EQ(memcpy_fromiovec(out, in, 10), -EFAULT);
    host_user_fault_countdown = 3;
    EXPECT_EQ(memcpy_toiovec(iov, data, 10), -EFAULT);
    host_user_fault_countdown = -1;
}

} // namespace

// Releasing an atomic mapping where the task could have been preempted
// warns, once.
TEST(scatterlist, atomic_mapping_in_preemptible_context_warns_once)
{
    Layout l;
    struct sg_mapping_iter m;
    int warns = host_warn_count;
    for (int i = 0; i < 2; i++) {
        sg_miter_start(&m, l.sg, 3, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
        while (sg_miter_next(&m))
            ;
        sg_miter_stop(&m);
    }
    EXPECT_EQ(host_kmap_atomic_depth, 0);
    EXPECT_EQ(host_warn_count, warns + 1);
}
