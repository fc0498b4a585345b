// Bounce buffering: a device that cannot reach some pages of a bio (high
// memory, or above the ISA DMA limit) gets a clone whose segments in those
// pages point at pool pages instead. The caller's bytes are copied in before
// the device sees them, and a read's are copied back once it is done, only
// when it succeeded.
// Reads get the caller's bytes copied in as well, so that a pass-through
// transfer shorter than reported returns the caller's old bytes, never a
// pool page's. A bounce bio that never ran gives its pages back.
#include <tovra/bounce.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/blk_limits.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/highmem.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/memblock.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/vmstat.h>
#include <trace/events/block.h>

extern "C" {
mempool_t *page_pool;
mempool_t *isa_page_pool;
}

namespace {

constexpr int POOL_SIZE = 64;
constexpr int ISA_POOL_SIZE = 16;

// Serialises making the pools: two devices asking at once get one pool
// and one message.
DEFINE_MUTEX(bounce_pool_mutex);

struct pool_kind {
    mempool_t **pool;
    int size;
    mempool_alloc_t *alloc;
};

const pool_kind high_pool = { &page_pool, POOL_SIZE, mempool_alloc_pages };
const pool_kind isa_pool = { &isa_page_pool, ISA_POOL_SIZE, mempool_alloc_pages_isa };

// The pool of that kind, made now if it does not exist yet; null when it
// cannot be made.
mempool_t *get_pool(const pool_kind &k, gfp_t gfp)
{
    if (mempool_t *p = smp_load_acquire(k.pool))
        return p;
    mutex_guard g(&bounce_pool_mutex);
    if (*k.pool)
        return *k.pool;
    mempool_t *p = mempool_create_node(k.size, k.alloc, mempool_free_pages, nullptr, gfp, -1);
    if (!p)
        return nullptr;
    smp_store_release(k.pool, p);
    if (k.pool == &isa_page_pool)
        pr_info("isa bounce pool size: %d pages\n", k.size);
    else
        pr_info("bounce pool size: %d pages\n", k.size);
    return p;
}

inline bool unreachable(struct request_queue *q, struct page *page)
{
    return page_to_pfn(page) > queue_bounce_pfn(q);
}

inline bool isa_end_io(const struct bio *bio)
{
    return bio->bi_end_io == bounce_end_io_read_isa || bio->bi_end_io == bounce_end_io_write_isa;
}

// Walks the caller's bio from its (untouched) position in step with the
// bounce bio's vector, whose entry i was made from the caller's segment i.
template <typename F> void for_each_bounced(struct bio *bounce, struct bio *orig, F f)
{
    struct bio_vec from;
    struct bvec_iter iter;
    unsigned int i = 0;
    __bio_for_each_segment(from, orig, iter, orig->bi_iter) {
        if (i >= bounce->bi_vcnt)
            break;
        struct bio_vec *to = &bounce->bi_io_vec[i++];
        if (to->bv_page != from.bv_page)
            f(to, from);
    }
}

// Gives the pool pages back and points the entries at the caller's pages
// again, so that a bounce bio holds pool pages exactly until this runs.
// Returns how many pages went back.
unsigned int return_pages(struct bio *bounce, mempool_t *pool)
{
    auto *orig = (struct bio *)bounce->bi_private;
    unsigned int n = 0;
    for_each_bounced(bounce, orig, [&](struct bio_vec *to, const struct bio_vec &from) {
        dec_zone_page_state(to->bv_page, NR_BOUNCE);
        mempool_free(to->bv_page, pool);
        to->bv_page = from.bv_page;
        n++;
    });
    return n;
}

// Only data the device delivered: after an error the caller's pages keep
// what they held.
void copy_back(struct bio *bio)
{
    if (!bio_flagged(bio, BIO_UPTODATE))
        return;
    for_each_bounced(bio, (struct bio *)bio->bi_private,
                     [](struct bio_vec *bounced, const struct bio_vec &mine) {
                         char *vto = (char *)kmap_atomic(mine.bv_page);
                         memcpy(vto + mine.bv_offset,
                                (char *)page_address(bounced->bv_page) + mine.bv_offset,
                                mine.bv_len);
                         kunmap_atomic(vto);
                     });
}

} // namespace

extern "C" {

static void bounce_end_io(struct bio *bio, mempool_t *pool, int err)
{
    auto *orig = (struct bio *)bio->bi_private;
    return_pages(bio, pool);
    bio_endio(orig, err);
    bio_put(bio);
}

void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *pool_data)
{
    return mempool_alloc_pages(gfp_mask | GFP_DMA, pool_data);
}

int init_emergency_isa_pool(void)
{
    return get_pool(isa_pool, GFP_KERNEL) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(init_emergency_isa_pool);

static int __init init_emergency_pool(void)
{
    // Without high memory every device reaches every page but ISA ones.
    if (max_pfn <= max_low_pfn)
        return 0;
    if (!get_pool(high_pool, GFP_KERNEL))
        panic("bounce: no pages for the bounce pool\n");
    return 0;
}
device_initcall(init_emergency_pool);

void bounce_end_io_write(struct bio *bio, int err)
{
    bounce_end_io(bio, page_pool, err);
}

void bounce_end_io_write_isa(struct bio *bio, int err)
{
    bounce_end_io(bio, isa_page_pool, err);
}

void bounce_end_io_read(struct bio *bio, int err)
{
    copy_back(bio);
    bounce_end_io(bio, page_pool, err);
}

void bounce_end_io_read_isa(struct bio *bio, int err)
{
    copy_back(bio);
    bounce_end_io(bio, isa_page_pool, err);
}

void blk_bounce_release(struct bio *bio)
{
    if (!bio || !bio_flagged(bio, BIO_BOUNCED))
        return;
    if (return_pages(bio, isa_end_io(bio) ? isa_page_pool : page_pool))
        bio_put(bio);
}
EXPORT_SYMBOL(blk_bounce_release);

int blk_queue_bounce(struct request_queue *q, struct bio **bio_orig)
{
    struct bio *bio = *bio_orig;
    if (!bio_has_data(bio))
        return 0;
    // A limit below low memory needs pages of the DMA zone, whatever the
    // allocation flags say (limits may come from stacking).
    const bool isa = (q->bounce_gfp & GFP_DMA) || queue_bounce_pfn(q) < blk_max_low_pfn;
    if (!isa && queue_bounce_pfn(q) >= blk_max_pfn)
        return 0;

    struct bio_vec bv;
    struct bvec_iter iter;
    bool needed = false;
    bio_for_each_segment(bv, bio, iter) {
        if (unreachable(q, bv.bv_page)) {
            needed = true;
            break;
        }
    }
    if (!needed)
        return 0;

    mempool_t *pool = get_pool(isa ? isa_pool : high_pool, GFP_NOIO);
    if (!pool)
        return -ENOMEM;
    struct bio *clone = bio_clone_bioset(bio, GFP_NOIO, fs_bio_set);
    if (!clone)
        return -ENOMEM;

    const bool write = bio_data_dir(bio) == WRITE;
    // Waits for a page coming back rather than failing.
    const gfp_t gfp = (q->bounce_gfp & GFP_DMA) | GFP_NOIO;
    struct bio_vec *to;
    int i;
    bio_for_each_segment_all(to, clone, i) {
        struct page *page = to->bv_page;
        if (!unreachable(q, page))
            continue;
        to->bv_page = (struct page *)mempool_alloc(pool, gfp);
        // Counted on the bounce page's zone, where it is given back.
        inc_zone_page_state(to->bv_page, NR_BOUNCE);
        // Reads too: bytes a device does not deliver although it reports
        // success (a short pass-through transfer) then come back as they
        // were, not as the pool page's stale contents.
        char *vfrom = (char *)kmap_atomic(page);
        memcpy((char *)page_address(to->bv_page) + to->bv_offset, vfrom + to->bv_offset,
               to->bv_len);
        kunmap_atomic(vfrom);
    }

    trace_block_bio_bounce(q, bio);
    bio_set_flag(clone, BIO_BOUNCED);
    if (isa)
        clone->bi_end_io = write ? bounce_end_io_write_isa : bounce_end_io_read_isa;
    else
        clone->bi_end_io = write ? bounce_end_io_write : bounce_end_io_read;
    clone->bi_private = bio;
    *bio_orig = clone;
    return 0;
}
EXPORT_SYMBOL(blk_queue_bounce);

} // extern "C"
