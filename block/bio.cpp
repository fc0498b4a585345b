// Bios and bio sets: pools with a reserve, vector pools, clones and splits,
// chained completion and the rescuer that keeps stacked allocations moving.
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/blk_limits.h>
#include <tovra/blkdev.h>
#include <tovra/cgroup.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/iocontext.h>
#include <tovra/pagemap.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/sg.h>
#include <tovra/atomic.h>
#include <tovra/completion.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/highmem.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/writeback.h>

// The vector pools by size. A bio set's bio carries BIO_INLINE_VECS inline
// entries, so the two smallest sizes need no cache; the largest also backs
// every bio set's vector reserve.
#define BV(n) { n, "biovec-" #n, nullptr }
// Indexed by the idx that bvec_alloc hands out and that a bio keeps in its flags, so the order
// here and the thresholds in bvec_alloc must change together. The slab pointers are null until
// biovec_init_slabs runs, and stay null for sizes of at most BIO_INLINE_VECS.
struct biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
    BV(1), BV(4), BV(16), BV(64), BV(128), BV(BIO_MAX_PAGES),
};
#undef BV
#define BIOVEC_MAX_IDX (BIOVEC_NR_POOLS - 1)

struct bio_set *fs_bio_set = nullptr;
EXPORT_SYMBOL(fs_bio_set);

// The registry of bio caches, shared by bio sets of equal object size.
extern "C" {
DEFINE_MUTEX(bio_slab_lock);     // guards bio_slabs, bio_slab_nr, bio_slab_max
// A growing array. A slot whose slab is null is free for reuse, and slab_ref counts the bio sets
// that share the slot's cache. krealloc may move the array, so a pointer into it holds only while
// the mutex is held.
struct bio_slab *bio_slabs;
unsigned int bio_slab_nr, bio_slab_max;
} // extern "C"

namespace {

// Returns the cache for objects of sizeof(struct bio) plus extra_size and takes one reference on
// it, which bio_put_slab gives back. Null means that an allocation failed.
struct kmem_cache *bio_find_or_create_slab(unsigned int extra_size)
{
    unsigned int sz = sizeof(struct bio) + extra_size;
    struct kmem_cache *slab = nullptr;
    int entry = -1;

    // Held across the creation too, so that two sets of the same new size cannot both miss the
    // lookup and create two caches.
    mutex_guard g(&bio_slab_lock);
    for (unsigned int i = 0; i < bio_slab_nr; i++) {
        struct bio_slab *bslab = &bio_slabs[i];
        // The first free slot is remembered but the search goes on, since a later slot may already
        // hold this size.
        if (!bslab->slab && entry == -1) {
            entry = (int)i;
        } else if (bslab->slab && bslab->slab_size == sz) {
            bslab->slab_ref++;
            return bslab->slab;
        }
    }
    if (entry == -1 && bio_slab_nr == bio_slab_max) {
        unsigned int new_max = bio_slab_max ? bio_slab_max << 1 : 2;
        auto *n = (struct bio_slab *)krealloc(bio_slabs, new_max * sizeof(struct bio_slab), GFP_KERNEL);
        if (!n)
            return nullptr;
        // krealloc leaves the added tail undefined; zeroing it makes the new slots read as free.
        memset(n + bio_slab_max, 0, (new_max - bio_slab_max) * sizeof(*n));
        bio_slab_max = new_max;
        bio_slabs = n;
    }
    if (entry == -1)
        entry = (int)bio_slab_nr++;

    struct bio_slab *bslab = &bio_slabs[entry];
    snprintf(bslab->name, sizeof(bslab->name), "bio-%d", entry);
    slab = kmem_cache_create(bslab->name, sz, 0, SLAB_HWCACHE_ALIGN, nullptr);
    // The slot keeps its null slab after a failure, so the next caller can take it.
    if (!slab)
        return nullptr;
    printk(KERN_INFO "bio: create slab <%s> at %d\n", bslab->name, entry);
    bslab->slab = slab;
    bslab->slab_ref = 1;
    bslab->slab_size = sz;
    return slab;
}

// Gives back one reference; the last one destroys the cache and leaves the slot free. The set's
// bio pool must be gone by then, because its reserve is returned to this cache.
void bio_put_slab(struct bio_set *bs)
{
    mutex_guard g(&bio_slab_lock);
    struct bio_slab *bslab = nullptr;
    for (unsigned int i = 0; i < bio_slab_nr; i++) {
        if (bs->bio_slab == bio_slabs[i].slab) {
            bslab = &bio_slabs[i];
            break;
        }
    }
    if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
        return;
    WARN_ON(!bslab->slab_ref);
    if (--bslab->slab_ref)
        return;
    kmem_cache_destroy(bslab->slab);
    bslab->slab = nullptr;
}

// Drops what a bio holds besides its memory: associations and payload.
void __bio_free(struct bio *bio)
{
    bio_disassociate_task(bio);
    if (bio_integrity(bio))
        bio_integrity_free(bio);
}

// A bio of a set starts front_pad bytes into its allocation, so the pool gets back bio minus
// front_pad: with a pad of 32, the address 32 bytes lower. A bio without a set is one kmalloc
// block with its vectors inside.
void bio_free(struct bio *bio)
{
    struct bio_set *bs = bio->bi_pool;

    // Has to run before the memory goes, since the task references and the payload are reached
    // through the bio.
    __bio_free(bio);
    if (bs) {
        // Only a vector from bvec_alloc carries this flag. Inline entries go with the bio, and the
        // vector of a fast clone belongs to its source.
        if (bio_flagged(bio, BIO_OWNS_VEC))
            bvec_free(bs->bvec_pool, bio->bi_io_vec, BIO_POOL_IDX(bio));
        mempool_free((char *)bio - bs->front_pad, bs->bio_pool);
    } else {
        kfree(bio);
    }
}

} // namespace

// Bios of this set that wait on the current task's generic_make_request list
// cannot be submitted while the task is stuck allocating: the set's rescuer
// submits them instead.
extern "C" void punt_bios_to_rescuer(struct bio_set *bs)
{
    struct bio_list punt, nopunt;
    struct bio *bio;

    // Without a workqueue the bios would sit on rescue_list with nobody to submit them.
    if (WARN_ON_ONCE(!bs->rescue_workqueue))
        return;
    bio_list_init(&punt);
    bio_list_init(&nopunt);
    // One pass splits the list and keeps the order on both sides; bios of other sets go back to
    // the task's list. current->bio_list must not be null, which holds because bio_alloc_bioset
    // punts only after finding it non-empty.
    while ((bio = bio_list_pop(current->bio_list)))
        bio_list_add(bio->bi_pool == bs ? &punt : &nopunt, bio);
    *current->bio_list = nopunt;

    {
        spin_guard g(&bs->rescue_lock);
        bio_list_merge(&bs->rescue_list, &punt);
    }
    queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

// Runs on the set's own workqueue and submits one bio at a time until the list is empty. The lock
// covers only the pop, because generic_make_request may sleep and allocating tasks may add bios
// meanwhile.
extern "C" void bio_alloc_rescue(struct work_struct *work)
{
    struct bio_set *bs = container_of(work, struct bio_set, rescue_work);
    for (;;) {
        struct bio *bio;
        {
            spin_guard g(&bs->rescue_lock);
            bio = bio_list_pop(&bs->rescue_list);
        }
        if (!bio)
            break;
        generic_make_request(bio);
    }
}

extern "C" unsigned int bvec_nr_vecs(unsigned short idx)
{
    return bvec_slabs[idx].nr_vecs;
}
EXPORT_SYMBOL(bvec_nr_vecs);

// idx must be the one that bvec_alloc stored. The largest size goes back through the mempool,
// which refills its reserve first; the other sizes return to their own cache.
extern "C" void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned int idx)
{
    BUG_ON(idx >= BIOVEC_NR_POOLS);
    if (idx == BIOVEC_MAX_IDX)
        mempool_free(bv, pool);
    else
        kmem_cache_free(bvec_slabs[idx].slab, bv);
}

// The smallest size that holds nr; the size's cache is tried without
// sleeping or reserves, then the pool's 256-entry vectors. Sizes without a
// cache (at most BIO_INLINE_VECS entries) go to the pool directly.
extern "C" struct bio_vec *bvec_alloc(gfp_t gfp_mask, int nr, unsigned long *idx, mempool_t *pool)
{
    struct bio_vec *bvl = nullptr;

    if (nr < 1)
        return nullptr;
    // For example, 5 entries give index 2 with room for 16, and 129 give the last index. More than
    // BIO_MAX_PAGES is refused.
    if (nr == 1)
        *idx = 0;
    else if (nr <= 4)
        *idx = 1;
    else if (nr <= 16)
        *idx = 2;
    else if (nr <= 64)
        *idx = 3;
    else if (nr <= 128)
        *idx = 4;
    else if (nr <= BIO_MAX_PAGES)
        *idx = 5;
    else
        return nullptr;

    if (*idx != BIOVEC_MAX_IDX && bvec_slabs[*idx].slab) {
        // The mempool stands behind this first try, so it may fail cheaply and quietly: no sleep,
        // no I/O, no hard retry, no warning and no emergency memory.
        gfp_t gfp = (gfp_mask & ~(__GFP_WAIT | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY |
                    __GFP_NOWARN;
        bvl = (struct bio_vec *)kmem_cache_alloc(bvec_slabs[*idx].slab, gfp);
        if (bvl)
            return bvl;
        // A mask without __GFP_WAIT fails here and does not draw on the reserve. If
        // bio_alloc_bioset had removed the flag itself, it punts its bios and calls again with the
        // full mask.
        if (!(gfp_mask & __GFP_WAIT))
            return nullptr;
    }
    *idx = BIOVEC_MAX_IDX;
    // The index now names the largest size even for a small request, so that bvec_free returns the
    // vector to this pool.
    return (struct bio_vec *)mempool_alloc(pool, gfp_mask);
}

// Wipes the whole structure without releasing anything, so it is for fresh memory; bio_reset is
// for a bio in use. A new bio has one completion and one reference outstanding. It starts out up
// to date because bio_endio only ever clears that flag.
extern "C" void bio_init(struct bio *bio)
{
    memset(bio, 0, sizeof(*bio));
    bio->bi_flags = 1UL << BIO_UPTODATE;
    atomic_set(&bio->bi_remaining, 1);
    atomic_set(&bio->bi_cnt, 1);
}
EXPORT_SYMBOL(bio_init);

// Readies a bio for another round without giving up its memory. The flags from bit BIO_RESET_BITS
// upward and the fields beyond BIO_RESET_BYTES survive; the task association and the payload are
// released before their pointers are wiped.
extern "C" void bio_reset(struct bio *bio)
{
    unsigned long flags = bio->bi_flags & (~0UL << BIO_RESET_BITS);

    __bio_free(bio);
    memset(bio, 0, BIO_RESET_BYTES);
    bio->bi_flags = flags | (1UL << BIO_UPTODATE);
    atomic_set(&bio->bi_remaining, 1);
}
EXPORT_SYMBOL(bio_reset);

// With bs null, the bio and its vectors are one kmalloc block. Otherwise the bio comes from the
// set's pool, and only a count above BIO_INLINE_VECS needs a separate vector. Returns null for a
// negative or too large count and for a failed allocation. A count of 0 is valid and leaves
// bi_io_vec null, which is what bio_clone_fast asks for.
extern "C" struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs)
{
    const gfp_t saved_gfp = gfp_mask;
    unsigned int front_pad, inline_vecs;
    // Stays in place for a bio that takes no vector from the pools; __bio_clone_fast checks for
    // it.
    unsigned long idx = BIO_POOL_NONE;
    struct bio_vec *bvl = nullptr;
    void *p;

    if (nr_iovecs < 0)
        return nullptr;
    if (!bs) {
        if (nr_iovecs > BIO_KMALLOC_MAX_VECS)
            return nullptr;
        p = kmalloc(sizeof(struct bio) + nr_iovecs * sizeof(struct bio_vec), gfp_mask);
        front_pad = 0;
        inline_vecs = nr_iovecs;
    } else {
        // Sleeping here while bios of this set wait on our own submission
        // list could wait forever: try without sleeping first, and punt
        // those bios to the rescuer before sleeping.
        if (current->bio_list && !bio_list_empty(current->bio_list))
            gfp_mask &= ~__GFP_WAIT;
        p = mempool_alloc(bs->bio_pool, gfp_mask);
        // The masks differ only if waiting was dropped above, so a caller that did not allow
        // sleeping gets its null at once and nothing is punted.
        if (!p && gfp_mask != saved_gfp) {
            punt_bios_to_rescuer(bs);
            gfp_mask = saved_gfp;
            p = mempool_alloc(bs->bio_pool, gfp_mask);
        }
        front_pad = bs->front_pad;
        inline_vecs = BIO_INLINE_VECS;
    }
    if (unlikely(!p))
        return nullptr;

    auto *bio = (struct bio *)((char *)p + front_pad);
    bio_init(bio);

    // Without a set inline_vecs equals nr_iovecs, so this branch is not entered and bs can be used
    // freely inside it.
    if ((unsigned int)nr_iovecs > inline_vecs) {
        bvl = bvec_alloc(gfp_mask, nr_iovecs, &idx, bs->bvec_pool);
        // The mask is still the reduced one if the bio itself was found without sleeping. The
        // second allocation could then wait on the same stuck bios, so it needs the same punt.
        if (!bvl && gfp_mask != saved_gfp) {
            punt_bios_to_rescuer(bs);
            gfp_mask = saved_gfp;
            bvl = bvec_alloc(gfp_mask, nr_iovecs, &idx, bs->bvec_pool);
        }
        if (unlikely(!bvl)) {
            // The pool knows the block by its start, so p is returned and not bio. Nothing is
            // attached to the bio yet that would need releasing.
            mempool_free(p, bs->bio_pool);
            return nullptr;
        }
        // Tells bio_free that this vector needs a bvec_free of its own.
        bio->bi_flags |= 1UL << BIO_OWNS_VEC;
    } else if (nr_iovecs) {
        bvl = bio->bi_inline_vecs;
    }

    bio->bi_pool = bs;
    // The index shares bi_flags with the flag bits and sits above them, from BIO_POOL_OFFSET.
    bio->bi_flags |= idx << BIO_POOL_OFFSET;
    bio->bi_max_vecs = (unsigned short)nr_iovecs;
    bio->bi_io_vec = bvl;
    return bio;
}
EXPORT_SYMBOL(bio_alloc_bioset);

extern "C" void bio_put(struct bio *bio)
{
    BUG_ON(!atomic_read(&bio->bi_cnt));
    if (atomic_dec_and_test(&bio->bi_cnt))
        bio_free(bio);
}
EXPORT_SYMBOL(bio_put);

// The reserve consists of the largest vectors, so one pool can serve any request that bvec_alloc
// accepts. The largest cache must exist by now, which is the work of biovec_init_slabs.
extern "C" mempool_t *biovec_create_pool(int pool_entries)
{
    return mempool_create_slab_pool(pool_entries, bvec_slabs[BIOVEC_MAX_IDX].slab);
}

// Also serves as the error path of bioset_create, hence the test of each member. The workqueue
// goes first, because destroying it lets pending rescue work finish, and that work still handles
// bios of these pools. The cache goes after the pool that draws on it.
extern "C" void bioset_free(struct bio_set *bs)
{
    if (bs->rescue_workqueue)
        destroy_workqueue(bs->rescue_workqueue);
    if (bs->bio_pool)
        mempool_destroy(bs->bio_pool);
    if (bs->bvec_pool)
        mempool_destroy(bs->bvec_pool);
    bioset_integrity_free(bs);
    if (bs->bio_slab)
        bio_put_slab(bs);
    kfree(bs);
}
EXPORT_SYMBOL(bioset_free);

// pool_size is the reserve of bios and also of vectors; front_pad is the room kept before each bio
// for the caller's own data. The set has no integrity pools until bioset_integrity_create adds
// them.
extern "C" struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad)
{
    auto *bs = (struct bio_set *)kzalloc(sizeof(struct bio_set), GFP_KERNEL);
    if (!bs)
        return nullptr;
    bs->front_pad = front_pad;
    spin_lock_init(&bs->rescue_lock);
    bio_list_init(&bs->rescue_list);
    INIT_WORK(&bs->rescue_work, bio_alloc_rescue);

    // The inline vectors are part of each object, and so is the front pad, so sets share a cache
    // only if their pads are equal.
    bs->bio_slab = bio_find_or_create_slab(front_pad + BIO_INLINE_VECS * sizeof(struct bio_vec));
    if (!bs->bio_slab) {
        kfree(bs);
        return nullptr;
    }
    bs->bio_pool = mempool_create_slab_pool(pool_size, bs->bio_slab);
    if (!bs->bio_pool)
        goto bad;
    bs->bvec_pool = biovec_create_pool(pool_size);
    if (!bs->bvec_pool)
        goto bad;
    // WQ_MEM_RECLAIM guarantees the queue a worker even when memory is too short to start a new
    // thread, which is just when the rescuer is needed.
    bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
    if (!bs->rescue_workqueue)
        goto bad;
    return bs;
bad:
    bioset_free(bs);
    return nullptr;
}
EXPORT_SYMBOL(bioset_create);

// ---- Advancing, clones and splits ---------------------------------------------

extern "C" void bio_advance(struct bio *bio, unsigned int bytes)
{
    // The payload has to move with the data, or the remaining bytes would be paired with the
    // tuples of those already passed.
    if (bio_integrity(bio))
        bio_integrity_advance(bio, bytes);
    bio_advance_iter(bio, &bio->bi_iter, bytes);
}
EXPORT_SYMBOL(bio_advance);

// Both numbers are in 512-byte sectors: offset 8 with size 16 drops the first 4096 bytes and keeps
// the next 8192. The range has to lie inside the bio.
extern "C" void bio_trim(struct bio *bio, int offset, int size)
{
    // Whole sectors; a bio that keeps its range stays as it is.
    size <<= 9;
    if (offset == 0 && (unsigned int)size == bio->bi_iter.bi_size)
        return;
    // The cached segment count belongs to the old range.
    bio_clear_flag(bio, BIO_SEG_VALID);
    bio_advance(bio, offset << 9);
    bio->bi_iter.bi_size = size;
}
EXPORT_SYMBOL(bio_trim);

// The clone gets its own copy of the iterator but shares the source's vector, which must therefore
// stay in place until the clone is finished. The target must have no pool vector of its own, since
// overwriting bi_io_vec would lose it.
extern "C" void __bio_clone_fast(struct bio *bio, struct bio *bio_src)
{
    BUG_ON(bio->bi_pool && BIO_POOL_IDX(bio) != BIO_POOL_NONE);
    bio->bi_bdev = bio_src->bi_bdev;
    bio_set_flag(bio, BIO_CLONED);
    bio->bi_rw = bio_src->bi_rw;
    bio->bi_iter = bio_src->bi_iter;
    bio->bi_io_vec = bio_src->bi_io_vec;
}
EXPORT_SYMBOL(__bio_clone_fast);

// Allocates no vector, so the cost does not grow with the size of the bio. If the payload cannot
// be cloned, the new bio is dropped again and the caller sees null, as for a failed allocation.
extern "C" struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs)
{
    struct bio *b = bio_alloc_bioset(gfp_mask, 0, bs);
    if (!b)
        return nullptr;
    __bio_clone_fast(b, bio);
    if (bio_integrity(bio) && bio_integrity_clone(b, bio, gfp_mask) < 0) {
        bio_put(b);
        return nullptr;
    }
    return b;
}
EXPORT_SYMBOL(bio_clone_fast);

// Unlike bio_clone_fast this copies the vector entries, so the clone does not depend on the
// source's vector; the pages are still shared. It covers only what the source's iterator has left:
// a source advanced by 4096 bytes gives a clone that starts after them.
extern "C" struct bio *bio_clone_bioset(struct bio *bio_src, gfp_t gfp_mask, struct bio_set *bs)
{
    struct bvec_iter iter;
    struct bio_vec bv;

    // bio_segments counts a discard or write-same bio as one.
    struct bio *bio = bio_alloc_bioset(gfp_mask, bio_segments(bio_src), bs);
    if (!bio)
        return nullptr;
    bio->bi_bdev = bio_src->bi_bdev;
    bio->bi_rw = bio_src->bi_rw;
    bio->bi_iter.bi_sector = bio_src->bi_iter.bi_sector;
    bio->bi_iter.bi_size = bio_src->bi_iter.bi_size;

    // A discard has no data pages, so the sector and the size copied above are all there is to it.
    if (bio->bi_rw & REQ_DISCARD)
        goto integrity_clone;
    // A write-same bio holds a single entry that stands for the whole range, so walking it by
    // bi_size would be wrong.
    if (bio->bi_rw & REQ_WRITE_SAME) {
        bio->bi_io_vec[bio->bi_vcnt++] = bio_src->bi_io_vec[0];
        goto integrity_clone;
    }
    bio_for_each_segment(bv, bio_src, iter)
        bio->bi_io_vec[bio->bi_vcnt++] = bv;

integrity_clone:
    if (bio_integrity(bio_src) && bio_integrity_clone(bio, bio_src, gfp_mask) < 0) {
        bio_put(bio);
        return nullptr;
    }
    return bio;
}
EXPORT_SYMBOL(bio_clone_bioset);

// Returns a new bio for the first sectors and moves the original past them: 8 sectors off a
// 32-sector bio at sector 64 give 64 to 71, and the original keeps 24 sectors from 72. Both use
// the original's vector, so the original must not be freed before the new bio completes. The count
// must be above 0 and below the bio's size. On null the original is unchanged.
extern "C" struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
    BUG_ON(sectors <= 0);
    BUG_ON((unsigned int)sectors >= bio_sectors(bio));

    struct bio *split = bio_clone_fast(bio, gfp, bs);
    if (!split)
        return nullptr;
    split->bi_iter.bi_size = sectors << 9;
    if (bio_integrity(split))
        bio_integrity_trim(split, 0, sectors);
    // Has to follow the clone, which copies the iterator as it stood at the original start.
    bio_advance(bio, split->bi_iter.bi_size);
    return split;
}
EXPORT_SYMBOL(bio_split);

// ---- Completion -----------------------------------------------------------------

extern "C" void bio_chain_endio(struct bio *bio, int error)
{
    bio_endio((struct bio *)bio->bi_private, error);
    bio_put(bio);
}
EXPORT_SYMBOL(bio_chain_endio);

// Each chained bio adds one completion to the parent: with two children bi_remaining is 3, and the
// parent's callback runs at the third. The child's callback and private pointer are taken over, so
// they must be unused, and the parent must not have completed yet.
extern "C" void bio_chain(struct bio *bio, struct bio *parent)
{
    BUG_ON(bio->bi_private || bio->bi_end_io);
    bio->bi_private = parent;
    bio->bi_end_io = bio_chain_endio;
    atomic_inc(&parent->bi_remaining);
}
EXPORT_SYMBOL(bio_chain);

// Runs the callback once, when the last outstanding completion arrives. A
// chain is walked up in this loop, not by recursion, so deep stacks of
// chained bios cannot overflow the stack.
extern "C" void bio_endio(struct bio *bio, int error)
{
    while (bio) {
        BUG_ON(atomic_read(&bio->bi_remaining) <= 0);
        // An error sticks in the flag: if a child failed and the parent's own part then ends with
        // 0, the callback still sees an error. It is -EIO by then, whatever code the child
        // reported.
        if (error)
            bio_clear_flag(bio, BIO_UPTODATE);
        else if (!bio_flagged(bio, BIO_UPTODATE))
            error = -EIO;
        // Only the caller that brings the count to zero goes on from here, so the callback runs
        // once however many completions race.
        if (!atomic_dec_and_test(&bio->bi_remaining))
            return;
        if (bio->bi_end_io == bio_chain_endio) {
            // Read before the put, which may free the bio.
            struct bio *parent = (struct bio *)bio->bi_private;
            bio_put(bio);
            bio = parent;
        } else {
            if (bio->bi_end_io)
                bio->bi_end_io(bio, error);
            bio = nullptr;
        }
    }
}
EXPORT_SYMBOL(bio_endio);

// For a handler that took over bi_end_io, has already seen the bio complete and now puts the old
// callback back. The count is 0 by then; raising it to 1 lets bio_endio bring it down again and
// run that callback.
extern "C" void bio_endio_nodec(struct bio *bio, int error)
{
    atomic_inc(&bio->bi_remaining);
    bio_endio(bio, error);
}
EXPORT_SYMBOL(bio_endio_nodec);

namespace {

// Lives on the stack of submit_bio_wait, which does not return before event is completed.
struct submit_bio_ret {
    struct completion event;
    int error;
};

void submit_bio_wait_endio(struct bio *bio, int error)
{
    auto *ret = (struct submit_bio_ret *)bio->bi_private;
    // Stored before the completion, because the waiter may return at once and take ret with it.
    ret->error = error;
    complete(&ret->event);
}

} // namespace

// Takes over bi_private and bi_end_io, so a caller cannot use its own, and sleeps until the I/O is
// done. The caller still holds its reference and has to put the bio.
extern "C" int submit_bio_wait(int rw, struct bio *bio)
{
    struct submit_bio_ret ret;
    init_completion(&ret.event);
    ret.error = 0;
    bio->bi_private = &ret;
    bio->bi_end_io = submit_bio_wait_endio;
    submit_bio(rw | REQ_SYNC, bio);
    wait_for_completion(&ret.event);
    return ret.error;
}
EXPORT_SYMBOL(submit_bio_wait);

// ---- Association with the submitting task ------------------------------------

// The bio holds a plain reference on the task's context: enough to keep it
// (and its batching state) alive until the bio is freed. Not an active one:
// a bio is not a running task, and the free at completion may run with a
// queue lock held, where telling the links that their task left cannot.
extern "C" int bio_associate_current(struct bio *bio)
{
    // A bio holds one association at a time; overwriting the pointer would leak the earlier
    // reference.
    if (bio->bi_ioc)
        return -EBUSY;
    // Only the task itself detaches its context (at exit): no lock needed.
    struct io_context *ioc = current->io_context;
    if (!ioc)
        return -ENOENT;
    get_io_context(ioc);
    bio->bi_ioc = ioc;

    rcu_read_lock();
    // RCU keeps the group's state from being freed between the lookup and the tryget. The tryget
    // fails for a group on its way out; the bio then has no bi_css, and the call still returns 0.
    struct cgroup_subsys_state *css = task_css(current, blkio_subsys_id);
    if (css && css_tryget(css))
        bio->bi_css = css;
    rcu_read_unlock();
    return 0;
}
EXPORT_SYMBOL(bio_associate_current);

// Clearing the pointers allows repeated calls: bio_free comes through here even if the references
// were dropped earlier.
extern "C" void bio_disassociate_task(struct bio *bio)
{
    if (bio->bi_ioc) {
        put_io_context(bio->bi_ioc);
        bio->bi_ioc = nullptr;
    }
    if (bio->bi_css) {
        css_put(bio->bi_css);
        bio->bi_css = nullptr;
    }
}
EXPORT_SYMBOL(bio_disassociate_task);

// ---- Pages ----------------------------------------------------------------------

extern "C" int bio_alloc_pages(struct bio *bio, gfp_t gfp_mask)
{
    struct bio_vec *bv;
    int i;

    bio_for_each_segment_all(bv, bio, i) {
        bv->bv_page = alloc_page(gfp_mask);
        if (!bv->bv_page) {
            // Steps back from the failed entry, which has no page, down to the first.
            while (--bv >= bio->bi_io_vec)
                __free_page(bv->bv_page);
            return -ENOMEM;
        }
    }
    return 0;
}
EXPORT_SYMBOL(bio_alloc_pages);

extern "C" void zero_fill_bio(struct bio *bio)
{
    struct bio_vec bv;
    struct bvec_iter iter;

    // Walks from the iterator, so bytes that the bio has already advanced past keep their
    // contents.
    bio_for_each_segment(bv, bio, iter) {
        unsigned long flags;
        local_irq_save(flags);
        char *data = (char *)kmap_atomic(bv.bv_page);
        memset(data + bv.bv_offset, 0, bv.bv_len);
        kunmap_atomic(data);
        local_irq_restore(flags);
    }
}
EXPORT_SYMBOL(zero_fill_bio);

// Copies from the chain src into the chain dst, each from its iterator,
// until either ends.
extern "C" void bio_copy_data(struct bio *dst, struct bio *src)
{
    // These are working copies; neither bio is advanced by the copy.
    struct bvec_iter src_iter = src->bi_iter, dst_iter = dst->bi_iter;

    for (;;) {
        // A loop and not a single test, so that several empty bios in a row are skipped.
        while (!src_iter.bi_size) {
            src = src->bi_next;
            if (!src)
                return;
            src_iter = src->bi_iter;
        }
        while (!dst_iter.bi_size) {
            dst = dst->bi_next;
            if (!dst)
                return;
            dst_iter = dst->bi_iter;
        }
        struct bio_vec s = bio_iter_iovec(src, src_iter);
        struct bio_vec d = bio_iter_iovec(dst, dst_iter);
        // The smaller piece sets the step: a 4096-byte source entry against 1024-byte destination
        // entries takes four rounds, and only the destination changes entries in between.
        unsigned int bytes = min(s.bv_len, d.bv_len);

        char *src_p = (char *)kmap_atomic(s.bv_page);
        char *dst_p = (char *)kmap_atomic(d.bv_page);
        memcpy(dst_p + d.bv_offset, src_p + s.bv_offset, bytes);
        // Atomic mappings nest, so the one made last is undone first.
        kunmap_atomic(dst_p);
        kunmap_atomic(src_p);

        bio_advance_iter(src, &src_iter, bytes);
        bio_advance_iter(dst, &dst_iter, bytes);
    }
}
EXPORT_SYMBOL(bio_copy_data);

extern "C" void bio_set_pages_dirty(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;

    bio_for_each_segment_all(bvec, bio, i) {
        struct page *page = bvec->bv_page;
        // An entry can be null here, because bio_check_pages_dirty clears those whose pages it has
        // released. Compound pages are left out there as well.
        if (page && !PageCompound(page))
            set_page_dirty_lock(page);
    }
}

namespace {

void bio_release_pages(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;

    bio_for_each_segment_all(bvec, bio, i) {
        // The null test keeps a page that bio_check_pages_dirty has already put from being put
        // twice.
        if (bvec->bv_page)
            put_page(bvec->bv_page);
    }
}

} // namespace

// Direct reads whose pages were cleaned meanwhile (by writeback) are dirtied
// again from process context: set_page_dirty_lock may sleep.
extern "C" {
DEFINE_SPINLOCK(bio_dirty_lock);     // guards bio_dirty_list
// The bios are linked through bi_private, which loses its earlier value when a bio is queued here.
struct bio *bio_dirty_list;
} // extern "C"

// Takes the whole list in one step and works on it after the lock is dropped, because dirtying a
// page may sleep. Each page is dirtied before its reference goes, as that may be the last one.
extern "C" void bio_dirty_fn(struct work_struct *work)
{
    struct bio *bio;
    {
        spin_guard g(&bio_dirty_lock);
        bio = bio_dirty_list;
        bio_dirty_list = nullptr;
    }
    while (bio) {
        // Fetched first, since bio_put may free the bio that holds the link.
        struct bio *next = (struct bio *)bio->bi_private;
        bio_set_pages_dirty(bio);
        bio_release_pages(bio);
        bio_put(bio);
        bio = next;
    }
}

extern "C" {
DECLARE_WORK(bio_dirty_work, bio_dirty_fn);
} // extern "C"

// Takes over the caller's reference on the bio and on its pages. If one of four pages was cleaned
// meanwhile, three are put here and their entries cleared, and the worker dirties and puts the
// fourth before it drops the bio. If none was, the bio is dropped at once.
extern "C" void bio_check_pages_dirty(struct bio *bio)
{
    struct bio_vec *bvec;
    int nr_clean_pages = 0;
    int i;

    bio_for_each_segment_all(bvec, bio, i) {
        struct page *page = bvec->bv_page;
        if (!page)
            continue;
        if (PageDirty(page) || PageCompound(page)) {
            put_page(page);
            bvec->bv_page = nullptr;
        } else {
            nr_clean_pages++;
        }
    }
    if (nr_clean_pages) {
        {
            spin_guard g(&bio_dirty_lock);
            bio->bi_private = bio_dirty_list;
            bio_dirty_list = bio;
        }
        schedule_work(&bio_dirty_work);
    } else {
        bio_put(bio);
    }
}

// ---- Start-up ------------------------------------------------------------------

static void __init biovec_init_slabs(void)
{
    for (struct biovec_slab &bvs : bvec_slabs) {
        if (bvs.nr_vecs <= BIO_INLINE_VECS) {
            bvs.slab = nullptr;
            continue;
        }
        // SLAB_PANIC stops the boot on failure, so after this a null slab means only that the size
        // is covered by inline vectors.
        bvs.slab = kmem_cache_create(bvs.name, bvs.nr_vecs * sizeof(struct bio_vec), 0,
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    }
}

// The order matters: bioset_create looks for its bio cache in the registry, and its vector pool
// draws on the largest cache made by biovec_init_slabs. Each failure panics, so a return means
// that fs_bio_set exists and has its integrity pools.
extern "C" int __init init_bio(void)
{
    bio_slab_max = 2;
    bio_slab_nr = 0;
    bio_slabs = (struct bio_slab *)kzalloc(bio_slab_max * sizeof(struct bio_slab), GFP_KERNEL);
    if (!bio_slabs)
        panic("bio: can't allocate bios\n");
    bio_integrity_init();
    biovec_init_slabs();

    fs_bio_set = bioset_create(BIO_POOL_SIZE, 0);
    if (!fs_bio_set)
        panic("bio: can't allocate bios\n");
    if (bioset_integrity_create(fs_bio_set, BIO_POOL_SIZE))
        panic("bio: can't create integrity pool\n");
    return 0;
}
subsys_initcall(init_bio);

// ---- Adding pages under a queue's limits -------------------------------------

extern "C" int bio_phys_segments(struct request_queue *q, struct bio *bio)
{
    // The stored count is good only while BIO_SEG_VALID is set; trimming a bio or adding a
    // mergeable page clears the flag.
    if (unlikely(!bio_flagged(bio, BIO_SEG_VALID)))
        blk_recount_segments(q, bio);
    return bio->bi_phys_segments;
}
EXPORT_SYMBOL(bio_phys_segments);

// An estimate for sizing a bio, not a promise, since bio_add_page may still refuse earlier. With 4
// KiB pages, max_sectors 1024 and max_segments 128, it is the smaller of 128 and 1024 / 8 + 1 =
// 129, so 128. The extra page allows for data that starts inside a page.
extern "C" int bio_get_nr_vecs(struct block_device *bdev)
{
    struct request_queue *q = bdev->bd_disk->queue;
    unsigned int nr_pages = min((unsigned int)q->limits.max_segments,
                                q->limits.max_sectors / (PAGE_SIZE >> 9) + 1);
    return min(nr_pages, (unsigned int)BIO_MAX_PAGES);
}
EXPORT_SYMBOL(bio_get_nr_vecs);

namespace {

// Asks the driver how much of bv it takes at the bio's position, with the
// bio as it was before bv (bi_size without prior_bytes).
bool driver_takes(struct request_queue *q, struct bio *bio, unsigned int prior_bytes,
                  struct bio_vec *bv)
{
    if (!q->merge_bvec_fn)
        return true;
    struct bvec_merge_data bvm = {
        .bi_bdev = bio->bi_bdev,
        .bi_sector = bio->bi_iter.bi_sector,
        .bi_size = bio->bi_iter.bi_size - prior_bytes,
        .bi_rw = bio->bi_rw,
    };
    // Room for part of the vector counts as a refusal.
    return q->merge_bvec_fn(q, &bvm, bv) >= (int)bv->bv_len;
}

} // namespace

extern "C" {

// Adds all of len or nothing and returns len or 0. After a 0 the bio describes the same data as
// before, though its segment count may have been refreshed.
static int __bio_add_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                   unsigned int offset, unsigned int max_sectors)
{
    // A clone shares its source's vector.
    if (unlikely(bio_flagged(bio, BIO_CLONED)))
        return 0;
    // For example, with 4096 bytes in the bio, 4096 more and a limit of 8 sectors, 8192 >> 9 is 16
    // and the page is refused.
    if (((bio->bi_iter.bi_size + len) >> 9) > max_sectors)
        return 0;

    // Continuing the last entry in its page costs no entry and no segment.
    if (bio->bi_vcnt > 0) {
        struct bio_vec *prev = &bio->bi_io_vec[bio->bi_vcnt - 1];
        if (page == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
            // The driver is asked about the grown entry as if it were new, so the old length is
            // taken off the bio's size. With 4096 bytes in the bio, 512 of them in the last entry,
            // and 512 more to add, the question is for 1024 bytes after 3584.
            unsigned int prev_bv_len = prev->bv_len;
            prev->bv_len += len;
            if (!driver_takes(q, bio, prev_bv_len, prev)) {
                prev->bv_len -= len;
                return 0;
            }
            bio->bi_iter.bi_size += len;
            return len;
        }
    }

    if (bio->bi_vcnt >= bio->bi_max_vecs)
        return 0;
    // The running count is one per entry; a recount may find fewer once
    // adjacent pages join.
    if (bio->bi_phys_segments >= q->limits.max_segments) {
        blk_recount_segments(q, bio);
        if (bio->bi_phys_segments >= q->limits.max_segments)
            return 0;
    }

    // The entry is filled in before the driver is asked, but it is not part of the bio until
    // bi_vcnt counts it below.
    struct bio_vec *bvec = &bio->bi_io_vec[bio->bi_vcnt];
    bvec->bv_page = page;
    bvec->bv_len = len;
    bvec->bv_offset = offset;
    if (!driver_takes(q, bio, 0, bvec)) {
        *bvec = {};
        return 0;
    }
    // Joining the previous segment is for the recount to decide.
    if (bio->bi_vcnt && BIOVEC_PHYS_MERGEABLE(bvec - 1, bvec))
        bio_clear_flag(bio, BIO_SEG_VALID);

    bio->bi_vcnt++;
    bio->bi_phys_segments++;
    bio->bi_iter.bi_size += len;
    return len;
}

} // extern "C"

// Applies max_hw_sectors where bio_add_page applies max_sectors. The queue is passed in, so this
// also works before bi_bdev is set, as in the mapping functions below.
extern "C" int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page,
                               unsigned int len, unsigned int offset)
{
    return __bio_add_page(q, bio, page, len, offset, q->limits.max_hw_sectors);
}
EXPORT_SYMBOL(bio_add_pc_page);

extern "C" int bio_add_page(struct bio *bio, struct page *page, unsigned int len,
                            unsigned int offset)
{
    // The queue is found through bi_bdev, which must therefore be set before the first page is
    // added.
    struct request_queue *q = bio->bi_bdev->bd_disk->queue;
    return __bio_add_page(q, bio, page, len, offset, q->limits.max_sectors);
}
EXPORT_SYMBOL(bio_add_page);

// ---- Mapping user and kernel buffers -------------------------------------------

namespace {

// Pages spanned by len bytes at addr; false when the range wraps.
bool page_span(unsigned long addr, unsigned long len, unsigned long *nr)
{
    // With 4 KiB pages, 0x20 bytes at 0x1ff0 give end 3 and start 1, so two pages for 32 bytes. A
    // length of 0 counts no page at an aligned address and one page otherwise.
    unsigned long end = (addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = addr >> PAGE_SHIFT;
    // The first test catches a wrap in the rounding up, the second a wrap in the sum itself.
    if (end < start || addr + len < addr)
        return false;
    *nr = end - start;
    return true;
}

void bio_release_all_pages(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i)
        page_cache_release(bvec->bv_page);
}

} // namespace

// Builds a bio directly over the user's pages, without a copy; bio_unmap_user is its counterpart.
// Failures come back as ERR_PTR values, not as null.
extern "C" struct bio *bio_map_user_iov(struct request_queue *q, struct block_device *bdev,
                                        const struct sg_iovec *iov, int iov_count,
                                        int write_to_vm, gfp_t gfp_mask)
{
    unsigned long nr_pages = 0;
    int ret;

    if (iov_count <= 0)
        return (struct bio *)ERR_PTR(-EINVAL);
    // Every vector is checked and counted before anything is allocated or pinned, so the early
    // returns have nothing to undo.
    for (int i = 0; i < iov_count; i++) {
        unsigned long uaddr = iov[i].iov_base.addr(), n;
        if (!page_span(uaddr, iov[i].iov_len, &n))
            return (struct bio *)ERR_PTR(-EINVAL);
        nr_pages += n;
        // The device reads and writes user memory directly.
        if (uaddr & (q ? (unsigned long)q->dma_alignment : 511UL))
            return (struct bio *)ERR_PTR(-EINVAL);
    }
    if (!nr_pages)
        return (struct bio *)ERR_PTR(-EINVAL);
    if (nr_pages > BIO_KMALLOC_MAX_VECS)
        return (struct bio *)ERR_PTR(-ENOMEM);

    struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
    if (!bio)
        return (struct bio *)ERR_PTR(-ENOMEM);
    // Sized for all vectors together, but filled from the start again for each one.
    auto **pages = (struct page **)kcalloc(nr_pages, sizeof(struct page *), gfp_mask);
    if (!pages) {
        bio_put(bio);
        return (struct bio *)ERR_PTR(-ENOMEM);
    }

    for (int i = 0; i < iov_count; i++) {
        unsigned long uaddr = iov[i].iov_base.addr();
        unsigned long len = iov[i].iov_len, local_nr = 0;
        page_span(uaddr, len, &local_nr);
        if (!local_nr)
            continue;
        ret = get_user_pages_fast(uaddr, (int)local_nr, write_to_vm, pages);
        if (ret < (int)local_nr) {
            // What this call pinned is not in the bio yet; what the bio
            // holds is one reference per entry.
            for (int j = 0; j < ret; j++)
                page_cache_release(pages[j]);
            bio_release_all_pages(bio);
            kfree(pages);
            bio_put(bio);
            return (struct bio *)ERR_PTR(-EFAULT);
        }
        unsigned int offset = offset_in_page(uaddr);
        unsigned long j = 0;
        for (; j < local_nr && len; j++) {
            // Only the first page of a vector can start at an offset: 6000 bytes from offset 1000
            // go in as 3096 and then 2904.
            unsigned int bytes = min((unsigned long)(PAGE_SIZE - offset), len);
            if ((unsigned int)bio_add_pc_page(q, bio, pages[j], bytes, offset) < bytes)
                break;
            len -= bytes;
            offset = 0;
        }
        // Pages the bio could not take.
        for (; j < local_nr; j++)
            page_cache_release(pages[j]);
    }
    kfree(pages);

    if (!write_to_vm)
        bio->bi_rw |= REQ_WRITE;
    bio->bi_bdev = bdev;
    bio_set_flag(bio, BIO_USER_MAPPED);
    // The bio outlives its completion until bio_unmap_user.
    bio_get(bio);
    return bio;
}
EXPORT_SYMBOL(bio_map_user_iov);

extern "C" struct bio *bio_map_user(struct request_queue *q, struct block_device *bdev,
                                    unsigned long uaddr, unsigned int len, int write_to_vm,
                                    gfp_t gfp_mask)
{
    struct sg_iovec iov = { user_ptr<void>(uaddr), len };
    return bio_map_user_iov(q, bdev, &iov, 1, write_to_vm, gfp_mask);
}
EXPORT_SYMBOL(bio_map_user);

// Needs process context, because set_page_dirty_lock may sleep.
extern "C" void bio_unmap_user(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;

    // The device wrote into a read's pages behind the page tables' back.
    bio_for_each_segment_all(bvec, bio, i) {
        if (bio_data_dir(bio) == READ)
            set_page_dirty_lock(bvec->bv_page);
        page_cache_release(bvec->bv_page);
    }
    // Two puts for two references: the one from the allocation and the bio_get at the end of
    // bio_map_user_iov.
    bio_put(bio);
    bio_put(bio);
}
EXPORT_SYMBOL(bio_unmap_user);

namespace {

// One block holds the bookkeeping and, right behind it, room for the vectors, so a single kfree
// releases both.
struct bio_map_data *bio_alloc_map_data(int iov_count, gfp_t gfp_mask)
{
    if (iov_count > UIO_MAXIOV)
        return nullptr;
    auto *bmd = (struct bio_map_data *)kmalloc(
        sizeof(struct bio_map_data) + sizeof(struct sg_iovec) * iov_count, gfp_mask);
    if (bmd)
        bmd->sgvecs = (struct sg_iovec *)(bmd + 1);
    return bmd;
}

// The vectors are copied because they are needed again after the I/O, when the caller's array may
// be gone; bio_copy_user passes one from its stack. is_our_pages tells bio_uncopy_user whether the
// pages are its to free.
void bio_set_map_data(struct bio_map_data *bmd, struct bio *bio, const struct sg_iovec *iov,
                      int iov_count, int is_our_pages)
{
    memcpy(bmd->sgvecs, iov, sizeof(struct sg_iovec) * iov_count);
    bmd->nr_sgvecs = iov_count;
    bmd->is_our_pages = is_our_pages;
    bio->bi_private = bmd;
}

} // namespace

extern "C" {

// Moves a copy bio's bytes to or from the user vectors. After the first
// fault it copies nothing more but still walks, so that every page is freed.
static int __bio_copy_iov(struct bio *bio, const struct sg_iovec *iov, int iov_count, bool to_user,
                   bool from_user, bool do_free_page)
{
    struct bio_vec *bvec;
    int ret = 0, i, iov_idx = 0;
    unsigned long iov_off = 0;

    bio_for_each_segment_all(bvec, bio, i) {
        char *base = (char *)kmap(bvec->bv_page);
        char *bv_addr = base + bvec->bv_offset;
        unsigned int bv_len = bvec->bv_len;

        // Pages and vectors need not line up, so the position in the vectors is kept from page to
        // page. With vectors of 1000 and 5000 bytes over 4096-byte pages, the copies are 1000,
        // 3096 and 1904.
        while (bv_len && iov_idx < iov_count) {
            unsigned int bytes = (unsigned int)min(iov[iov_idx].iov_len - iov_off,
                                                   (unsigned long)bv_len);
            user_ptr<char> iov_addr = user_ptr_cast<char>(iov[iov_idx].iov_base) + iov_off;
            if (!ret) {
                unsigned long left = 0;
                if (to_user)
                    left = copy_to_user(iov_addr, bv_addr, bytes);
                if (from_user)
                    left = copy_from_user(bv_addr, iov_addr, bytes);
                if (left)
                    ret = -EFAULT;
            }
            bv_len -= bytes;
            bv_addr += bytes;
            iov_off += bytes;
            // Also moves past a vector of length 0, for which bytes is 0; otherwise the loop would
            // not end.
            if (iov[iov_idx].iov_len == iov_off) {
                iov_idx++;
                iov_off = 0;
            }
        }
        kunmap(bvec->bv_page);
        if (do_free_page)
            __free_page(bvec->bv_page);
    }
    return ret;
}

} // extern "C"

namespace {

void bio_free_our_pages(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i)
        __free_page(bvec->bv_page);
}

} // namespace

// Finishes what bio_copy_user_iov began: a read's data is copied out to the user, while for a
// write only the pages are dealt with. The bookkeeping and the reference on the bio are gone
// afterwards, even if an error is returned.
extern "C" int bio_uncopy_user(struct bio *bio)
{
    auto *bmd = (struct bio_map_data *)bio->bi_private;
    int ret = 0;

    if (!bio_flagged(bio, BIO_NULL_MAPPED)) {
        // Without an address space (the task is exiting) there is no one
        // to copy to.
        if (current->mm)
            ret = __bio_copy_iov(bio, bmd->sgvecs, bmd->nr_sgvecs, bio_data_dir(bio) == READ,
                                 false, bmd->is_our_pages);
        else if (bmd->is_our_pages)
            bio_free_our_pages(bio);
    }
    kfree(bmd);
    bio_put(bio);
    return ret;
}
EXPORT_SYMBOL(bio_uncopy_user);

// Sends the data through separate pages, so the user buffer needs no device alignment and is not
// pinned. The pages come from map_data if it is given and are allocated here otherwise. A write's
// bytes are copied in before the bio is returned; a read's are copied out by bio_uncopy_user.
extern "C" struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data,
                                         const struct sg_iovec *iov, int iov_count,
                                         int write_to_vm, gfp_t gfp_mask)
{
    unsigned long nr_pages = 0, len = 0;
    unsigned int offset = map_data ? offset_in_page(map_data->offset) : 0;
    int ret = 0;

    if (iov_count <= 0)
        return (struct bio *)ERR_PTR(-EINVAL);
    for (int i = 0; i < iov_count; i++) {
        unsigned long n;
        if (!page_span(iov[i].iov_base.addr(), iov[i].iov_len, &n))
            return (struct bio *)ERR_PTR(-EINVAL);
        nr_pages += n;
        // Each range has passed page_span, but the sum of the lengths can still wrap.
        if (len + iov[i].iov_len < len)
            return (struct bio *)ERR_PTR(-EINVAL);
        len += iov[i].iov_len;
    }
    // Starting inside the first page can spill into one page more: 4096 bytes from offset 512 need
    // two.
    if (offset)
        nr_pages++;
    if (nr_pages > BIO_KMALLOC_MAX_VECS)
        return (struct bio *)ERR_PTR(-ENOMEM);

    struct bio_map_data *bmd = bio_alloc_map_data(iov_count, gfp_mask);
    if (!bmd)
        return (struct bio *)ERR_PTR(-ENOMEM);
    struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
    if (!bio) {
        kfree(bmd);
        return (struct bio *)ERR_PTR(-ENOMEM);
    }
    if (!write_to_vm)
        bio->bi_rw |= REQ_WRITE;

    unsigned long group = 1, i = 0;
    if (map_data) {
        // map_data->pages holds blocks of 2^page_order pages, while i counts single pages. With
        // page_order 2 the group is 4, and i = 6 means the third page of pages[1].
        group = 1UL << map_data->page_order;
        i = map_data->offset / PAGE_SIZE;
    }
    while (len) {
        unsigned int bytes = min((unsigned long)(PAGE_SIZE - offset), len);
        struct page *page;
        if (map_data) {
            if (i >= (unsigned long)map_data->nr_entries * group) {
                ret = -ENOMEM;
                break;
            }
            page = map_data->pages[i / group] + (i % group);
            i++;
        } else {
            // Zeroed for a read: bytes a short transfer leaves unwritten
            // are copied out to the user too.
            page = alloc_page(q->bounce_gfp | gfp_mask | (write_to_vm ? __GFP_ZERO : 0));
            if (!page) {
                ret = -ENOMEM;
                break;
            }
        }
        if ((unsigned int)bio_add_pc_page(q, bio, page, bytes, offset) < bytes) {
            // This page did not get into the bio, so no later walk over the entries would free it.
            if (!map_data)
                __free_page(page);
            break;
        }
        len -= bytes;
        offset = 0;
    }

    // A write needs the user's bytes now, unless the map is marked null_mapped. With from_user
    // set, they are brought in for a read as well.
    if (!ret && ((!write_to_vm && (!map_data || !map_data->null_mapped)) ||
                 (map_data && map_data->from_user)))
        ret = __bio_copy_iov(bio, iov, iov_count, false, true, false);
    if (ret) {
        if (!map_data)
            bio_free_our_pages(bio);
        bio_put(bio);
        kfree(bmd);
        return (struct bio *)ERR_PTR(ret);
    }
    bio_set_map_data(bmd, bio, iov, iov_count, map_data ? 0 : 1);
    return bio;
}
EXPORT_SYMBOL(bio_copy_user_iov);

// The vector can live on this stack, since bio_set_map_data keeps a copy.
extern "C" struct bio *bio_copy_user(struct request_queue *q, struct rq_map_data *map_data,
                                     unsigned long uaddr, unsigned int len, int write_to_vm,
                                     gfp_t gfp_mask)
{
    struct sg_iovec iov = { user_ptr<void>(uaddr), len };
    return bio_copy_user_iov(q, map_data, &iov, 1, write_to_vm, gfp_mask);
}
EXPORT_SYMBOL(bio_copy_user);

// Drops the reference from the allocation, so a caller that wants to look at the bio after
// completion has to take its own.
extern "C" void bio_map_kern_endio(struct bio *bio, int err)
{
    bio_put(bio);
}

// The buffer must be in the direct map (not vmalloc space).
extern "C" struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len,
                                    gfp_t gfp_mask)
{
    unsigned long kaddr = (unsigned long)data, nr_pages;
    if (!page_span(kaddr, len, &nr_pages) || !nr_pages)
        return (struct bio *)ERR_PTR(-EINVAL);
    if (nr_pages > BIO_KMALLOC_MAX_VECS)
        return (struct bio *)ERR_PTR(-ENOMEM);
    struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
    if (!bio)
        return (struct bio *)ERR_PTR(-ENOMEM);

    unsigned int offset = offset_in_page(kaddr), left = len;
    char *p = (char *)data;
    for (unsigned long i = 0; i < nr_pages && left; i++) {
        unsigned int bytes = min((unsigned int)(PAGE_SIZE - offset), left);
        // No reference is taken on the page, so the buffer must stay allocated until the I/O is
        // done.
        if ((unsigned int)bio_add_pc_page(q, bio, virt_to_page(p), bytes, offset) < bytes)
            break;
        p += bytes;
        left -= bytes;
        offset = 0;
    }
    bio->bi_end_io = bio_map_kern_endio;
    // No partial mappings.
    if (bio->bi_iter.bi_size != len) {
        bio_put(bio);
        return (struct bio *)ERR_PTR(-EINVAL);
    }
    return bio;
}
EXPORT_SYMBOL(bio_map_kern);

extern "C" void bio_copy_kern_endio(struct bio *bio, int err)
{
    auto *bmd = (struct bio_map_data *)bio->bi_private;
    const bool read = bio_data_dir(bio) == READ;
    // The kernel address travels in the first vector. p moves on with every entry, whether or not
    // anything is copied.
    char *p = (char *)bmd->sgvecs[0].iov_base.addr();
    struct bio_vec *bvec;
    int i;

    bio_for_each_segment_all(bvec, bio, i) {
        // A failed read leaves the buffer alone (the pages hold no data).
        if (read && !err) {
            char *addr = (char *)kmap_atomic(bvec->bv_page);
            memcpy(p, addr + bvec->bv_offset, bvec->bv_len);
            kunmap_atomic(addr);
        }
        __free_page(bvec->bv_page);
        p += bvec->bv_len;
    }
    kfree(bmd);
    bio_put(bio);
}

// A write's data is copied in here, so the caller may reuse its buffer on return; a read's buffer
// must stay until the completion has filled it. That completion also frees the pages and the
// bookkeeping, so bio_uncopy_user must not be called for this bio.
extern "C" struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len,
                                     gfp_t gfp_mask, int reading)
{
    // A copy bio over our own pages; the "user" vector only records where
    // the kernel buffer is, and write_to_vm = 1 keeps it from being read.
    struct bio *bio = bio_copy_user(q, nullptr, (unsigned long)data, len, 1, gfp_mask);
    if (IS_ERR(bio))
        return bio;
    if (!reading) {
        char *p = (char *)data;
        struct bio_vec *bvec;
        int i;
        bio_for_each_segment_all(bvec, bio, i) {
            char *addr = (char *)kmap_atomic(bvec->bv_page);
            memcpy(addr + bvec->bv_offset, p, bvec->bv_len);
            kunmap_atomic(addr);
            p += bvec->bv_len;
        }
        // The bio was built as a read above, so the direction has to be set here;
        // bio_copy_kern_endio relies on it to decide about copying back.
        bio->bi_rw |= REQ_WRITE;
    }
    bio->bi_end_io = bio_copy_kern_endio;
    return bio;
}
EXPORT_SYMBOL(bio_copy_kern);
