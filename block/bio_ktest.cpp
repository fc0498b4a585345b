// Bios: pool allocation and its reserve, clones and splits, chained
// completion.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/bio.h>
#include <tovra/highmem.h>
#include <tovra/gfp.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

void *failing_alloc(gfp_t gfp, void *data) { return nullptr; }

// The byte at offset off of a test pattern.
u8 pattern(unsigned int off) { return (u8)(off * 7 + (off >> 9)); }

// A bio over n fresh pages filled with the pattern from byte 0, each entry
// len bytes at offset off of its page.
struct bio *pattern_bio(struct bio_set *bs, int n, unsigned int off, unsigned int len)
{
    struct bio *bio = bio_alloc_bioset(GFP_KERNEL, n, bs);
    if (!bio)
        return nullptr;
    unsigned int pos = 0;
    for (int i = 0; i < n; i++) {
        struct page *page = alloc_page(GFP_KERNEL);
        if (!page)
            return bio;
        u8 *p = (u8 *)kmap(page);
        for (unsigned int b = 0; b < len; b++)
            p[off + b] = pattern(pos + b);
        kunmap(page);
        pos += len;
        bio->bi_io_vec[i] = { page, len, off };
        bio->bi_vcnt++;
        bio->bi_iter.bi_size += len;
    }
    return bio;
}

void free_pattern_pages(struct bio *bio)
{
    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i)
        __free_page(bv->bv_page);
}

// Whether the bio's remaining range holds the pattern from byte start on.
bool bio_holds_pattern(struct bio *bio, unsigned int start)
{
    struct bio_vec bv;
    struct bvec_iter iter;
    unsigned int pos = start;
    bio_for_each_segment(bv, bio, iter) {
        u8 *p = (u8 *)kmap(bv.bv_page);
        bool ok = true;
        for (unsigned int b = 0; b < bv.bv_len; b++)
            ok = ok && p[bv.bv_offset + b] == pattern(pos + b);
        kunmap(bv.bv_page);
        if (!ok)
            return false;
        pos += bv.bv_len;
    }
    return true;
}

} // namespace

KTEST(bio, allocation_takes_inline_pool_or_general_vectors)
{
    struct bio_set *bs = bioset_create(2, 0);
    KASSERT(bs);
    const struct {
        bool from_set;
        int nr;
        bool ok;
        int vec;            // 0 none, 1 inline, 2 pool vector
        unsigned long idx;  // pool index in the flags
    } cases[] = {
        {true, 0, true, 0, BIO_POOL_NONE},
        {true, 1, true, 1, BIO_POOL_NONE},
        {true, 4, true, 1, BIO_POOL_NONE},
        {true, 5, true, 2, 2},
        {true, 64, true, 2, 3},
        {true, 65, true, 2, 4},
        {true, 256, true, 2, 5},
        {true, 257, false, 0, 0},
        {false, 1024, true, 1, BIO_POOL_NONE},
        {false, 1025, false, 0, 0},
    };
    for (const auto &c : cases) {
        struct bio *bio = bio_alloc_bioset(GFP_KERNEL, c.nr, c.from_set ? bs : nullptr);
        KEXPECT_EQ(bio != nullptr, c.ok, "set=%d nr=%d", c.from_set, c.nr);
        if (!bio)
            continue;
        KEXPECT_EQ(bio->bi_max_vecs, c.nr, "nr=%d", c.nr);
        KEXPECT_EQ(BIO_POOL_IDX(bio), c.idx, "nr=%d", c.nr);
        KEXPECT_EQ(bio_flagged(bio, BIO_OWNS_VEC), c.vec == 2, "nr=%d", c.nr);
        if (c.vec == 0)
            KEXPECT_EQ(bio->bi_io_vec, nullptr, "nr=%d", c.nr);
        if (c.vec == 1)
            KEXPECT_EQ(bio->bi_io_vec, bio->bi_inline_vecs, "nr=%d", c.nr);
        KEXPECT(bio_flagged(bio, BIO_UPTODATE));
        KEXPECT_EQ(atomic_read(&bio->bi_cnt), 1);
        // Every entry is writable: a short vector shows as corruption
        // reports or a fault.
        for (int i = 0; i < c.nr; i++)
            bio->bi_io_vec[i] = { nullptr, 512, 0 };
        bio_put(bio);
    }
    bioset_free(bs);
}

namespace {

struct bio_waiter {
    struct bio_set *bs;
    atomic_t started;
    struct bio *got;
};

int bio_waiter_fn(void *data)
{
    auto *w = (struct bio_waiter *)data;
    atomic_inc(&w->started);
    w->got = bio_alloc_bioset(GFP_NOIO, 1, w->bs);
    return wait_for_stop();
}

} // namespace

// With the allocator failing, the set's reserve serves pool_size bios; then
// a caller that may not sleep gets none, and one that may sleeps until a
// bio comes back.
KTEST(bio, reserve_serves_allocations_under_memory_pressure)
{
    static struct bio_waiter w;
    struct bio_set *bs = bioset_create(2, 32);
    KASSERT(bs);
    mempool_alloc_t *saved = bs->bio_pool->alloc;
    bs->bio_pool->alloc = failing_alloc;

    struct bio *a = bio_alloc_bioset(GFP_NOIO, 1, bs);
    struct bio *b = bio_alloc_bioset(GFP_NOIO, 4, bs);
    KASSERT(a && b);
    KEXPECT_EQ(bio_alloc_bioset(GFP_ATOMIC, 1, bs), nullptr);

    w.bs = bs;
    w.got = nullptr;
    atomic_set(&w.started, 0);
    struct task_struct *t = kthread_run(bio_waiter_fn, &w, "bio-waiter");
    KASSERT(!IS_ERR(t));
    KEXPECT(yield_until(&w.started, 1));
    // Asleep, in the allocation or (wrongly) past it.
    wait_until_asleep(t);
    KEXPECT_EQ(w.got, nullptr);

    bio_put(a);
    kthread_stop(t);
    // The returned object, with the front pad in front of it again.
    KEXPECT_EQ(w.got, a);
    if (w.got) {
        KEXPECT(bio_flagged(w.got, BIO_UPTODATE));
        bio_put(w.got);
    }
    bio_put(b);
    bs->bio_pool->alloc = saved;
    bioset_free(bs);
}

KTEST(bio, split_and_clones_keep_the_data)
{
    // Four entries of 3584 bytes at offset 512: sectors straddle entries.
    struct bio *bio = pattern_bio(fs_bio_set, 4, 512, 3584);
    KASSERT(bio && bio->bi_vcnt == 4);
    bio->bi_iter.bi_sector = 1000;
    const unsigned int total = 4 * 3584;

    const int cuts[] = {1, 7, 8, 11};        // sectors split off in turn
    unsigned int done = 0;
    for (int sectors : cuts) {
        struct bio *front = bio_split(bio, sectors, GFP_NOIO, fs_bio_set);
        KASSERT(front);
        KEXPECT(bio_flagged(front, BIO_CLONED));
        KEXPECT_EQ(front->bi_io_vec, bio->bi_io_vec, "cut %d", sectors);
        KEXPECT_EQ(front->bi_iter.bi_size, (unsigned int)sectors << 9);
        KEXPECT_EQ(front->bi_iter.bi_sector, 1000 + (done >> 9));
        KEXPECT(bio_holds_pattern(front, done), "cut %d", sectors);
        done += sectors << 9;
        KEXPECT_EQ(bio->bi_iter.bi_sector, 1000 + (done >> 9));
        KEXPECT_EQ(bio->bi_iter.bi_size, total - done);
        KEXPECT(bio_holds_pattern(bio, done), "rest after cut %d", sectors);
        bio_put(front);
    }

    // A full clone of the rest gets entries of its own from entry 0.
    struct bio *copy = bio_clone_bioset(bio, GFP_NOIO, fs_bio_set);
    KASSERT(copy);
    KEXPECT(copy->bi_io_vec != bio->bi_io_vec);
    KEXPECT_EQ(copy->bi_iter.bi_idx, 0u);
    KEXPECT_EQ(copy->bi_iter.bi_bvec_done, 0u);
    KEXPECT_EQ(copy->bi_vcnt, bio_segments(bio));
    KEXPECT_EQ(copy->bi_iter.bi_size, bio->bi_iter.bi_size);
    KEXPECT(bio_holds_pattern(copy, done));
    bio_put(copy);

    free_pattern_pages(bio);
    bio_put(bio);
}

namespace {

struct end_record {
    int calls;
    int error;
};

void record_end_io(struct bio *bio, int error)
{
    auto *r = (struct end_record *)bio->bi_private;
    r->calls++;
    r->error = error;
}

} // namespace

KTEST(bio, chained_completion_ends_the_parent_once)
{
    // Completion order: 'p' the parent's own, '1' and '2' the children.
    const struct {
        const char *order;
        int err_p, err_1, err_2;
        int expect;
    } cases[] = {
        {"12p", 0, 0, 0, 0},
        {"p21", 0, 0, 0, 0},
        // A child's error stays as the parent's lost up-to-date state.
        {"12p", 0, -ENOSPC, 0, -EIO},
        {"p12", 0, 0, -ENOSPC, -ENOSPC},
        {"1p2", -ENOSPC, 0, 0, -EIO},
        {"21p", -ENOSPC, 0, 0, -ENOSPC},
    };
    for (const auto &c : cases) {
        struct end_record r = {};
        struct bio *parent = bio_alloc(GFP_NOIO, 0);
        struct bio *child[2] = { bio_alloc(GFP_NOIO, 0), bio_alloc(GFP_NOIO, 0) };
        KASSERT(parent && child[0] && child[1]);
        parent->bi_end_io = record_end_io;
        parent->bi_private = &r;
        bio_chain(child[0], parent);
        bio_chain(child[1], parent);
        KEXPECT_EQ(atomic_read(&parent->bi_remaining), 3);

        for (int i = 0; i < 3; i++) {
            KEXPECT_EQ(r.calls, 0, "%s before step %d", c.order, i);
            switch (c.order[i]) {
            case 'p': bio_endio(parent, c.err_p); break;
            case '1': bio_endio(child[0], c.err_1); break;
            case '2': bio_endio(child[1], c.err_2); break;
            }
        }
        KEXPECT_EQ(r.calls, 1, "%s", c.order);
        KEXPECT_EQ(r.error, c.expect, "%s", c.order);
        bio_put(parent);
    }
}

// Completion walks up a chain in a loop: thousands of levels cannot
// overflow the stack.
KTEST(bio, deep_chain_completes_without_recursion)
{
    const int depth = 3000;
    struct end_record r = {};
    struct bio *top = bio_alloc(GFP_NOIO, 0);
    KASSERT(top);
    top->bi_end_io = record_end_io;
    top->bi_private = &r;
    struct bio *parent = top;
    for (int i = 0; i < depth; i++) {
        struct bio *child = bio_alloc(GFP_NOIO, 0);
        KASSERT(child);
        bio_chain(child, parent);
        // Each level's own completion comes first; its child's ends it.
        if (parent != top)
            bio_endio(parent, 0);
        parent = child;
    }
    bio_endio(top, 0);
    KEXPECT_EQ(r.calls, 0);
    bio_endio(parent, 0);
    KEXPECT_EQ(r.calls, 1);
    KEXPECT_EQ(r.error, 0);
    bio_put(top);
}
