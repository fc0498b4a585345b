// Integrity payloads: the protection bytes a bio carries, their pools, and
// the verification of reads in "kintegrityd".
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/highmem.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

static struct workqueue_struct *kintegrityd_wq;
static struct kmem_cache *bip_slab;

namespace {

// Capacity of the payload's vector table.
unsigned int bip_integrity_vecs(struct bio_integrity_payload *bip, unsigned int inline_vecs)
{
    if (bip->bip_slab < BIOVEC_NR_POOLS)
        return bvec_nr_vecs(bip->bip_slab);
    return inline_vecs;
}

// The inline vectors of a payload without a bio set: recorded in the slot
// after the table, since such a payload is one allocation of its own size.
struct kmalloc_bip {
    unsigned int nr_inline;
    struct bio_integrity_payload bip;
};

unsigned int bip_capacity(struct bio *bio, struct bio_integrity_payload *bip)
{
    if (bio->bi_pool)
        return bip_integrity_vecs(bip, BIP_INLINE_VECS);
    return container_of(bip, struct kmalloc_bip, bip)->nr_inline;
}

} // namespace

extern "C" struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp_mask,
                                                             unsigned int nr_vecs)
{
    struct bio_integrity_payload *bip;
    struct bio_set *bs = bio->bi_pool;
    unsigned int inline_vecs;

    if (!bs || !bs->bio_integrity_pool) {
        if (nr_vecs > BIO_KMALLOC_MAX_VECS)
            return nullptr;
        auto *k = (struct kmalloc_bip *)kmalloc(
            sizeof(struct kmalloc_bip) + nr_vecs * sizeof(struct bio_vec), gfp_mask);
        if (!k)
            return nullptr;
        k->nr_inline = nr_vecs;
        bip = &k->bip;
        inline_vecs = nr_vecs;
    } else {
        bip = (struct bio_integrity_payload *)mempool_alloc(bs->bio_integrity_pool, gfp_mask);
        inline_vecs = BIP_INLINE_VECS;
    }
    if (unlikely(!bip))
        return nullptr;

    memset(bip, 0, sizeof(*bip));
    if (nr_vecs > inline_vecs) {
        unsigned long idx = 0;
        bip->bip_vec = bvec_alloc(gfp_mask, nr_vecs, &idx, bs->bvec_integrity_pool);
        if (!bip->bip_vec) {
            mempool_free(bip, bs->bio_integrity_pool);
            return nullptr;
        }
        bip->bip_slab = (unsigned short)idx;
    } else {
        bip->bip_vec = bip->bip_inline_vecs;
        bip->bip_slab = BIO_POOL_NONE;
    }
    bip->bip_bio = bio;
    bio->bi_integrity = bip;
    return bip;
}
EXPORT_SYMBOL(bio_integrity_alloc);

extern "C" void bio_integrity_free(struct bio *bio)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    struct bio_set *bs = bio->bi_pool;

    if (bip->bip_owns_buf)
        kfree(bip->bip_buf);
    if (bs && bs->bio_integrity_pool) {
        if (bip->bip_slab != BIO_POOL_NONE)
            bvec_free(bs->bvec_integrity_pool, bip->bip_vec, bip->bip_slab);
        mempool_free(bip, bs->bio_integrity_pool);
    } else {
        kfree(container_of(bip, struct kmalloc_bip, bip));
    }
    bio->bi_integrity = nullptr;
}
EXPORT_SYMBOL(bio_integrity_free);

extern "C" int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len,
                                      unsigned int offset)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;

    if (bip->bip_vcnt >= bip_capacity(bio, bip)) {
        printk(KERN_ERR "%s: bip_vec full\n", "bio_integrity_add_page");
        return 0;
    }
    struct bio_vec *iv = bip->bip_vec + bip->bip_vcnt;
    iv->bv_page = page;
    iv->bv_len = len;
    iv->bv_offset = offset;
    bip->bip_vcnt++;
    return len;
}
EXPORT_SYMBOL(bio_integrity_add_page);

extern "C" int bioset_integrity_create(struct bio_set *bs, int pool_size)
{
    if (bs->bio_integrity_pool)
        return 0;
    bs->bio_integrity_pool = mempool_create_slab_pool(pool_size, bip_slab);
    if (!bs->bio_integrity_pool)
        return -1;
    bs->bvec_integrity_pool = biovec_create_pool(pool_size);
    if (!bs->bvec_integrity_pool) {
        mempool_destroy(bs->bio_integrity_pool);
        bs->bio_integrity_pool = nullptr;
        return -1;
    }
    return 0;
}
EXPORT_SYMBOL(bioset_integrity_create);

extern "C" void bioset_integrity_free(struct bio_set *bs)
{
    if (bs->bio_integrity_pool) {
        mempool_destroy(bs->bio_integrity_pool);
        bs->bio_integrity_pool = nullptr;
    }
    if (bs->bvec_integrity_pool) {
        mempool_destroy(bs->bvec_integrity_pool);
        bs->bvec_integrity_pool = nullptr;
    }
}
EXPORT_SYMBOL(bioset_integrity_free);

extern "C" void __init bio_integrity_init(void)
{
    // One active item, high priority, CPU-intensive, usable in reclaim:
    // verification is slow and must not hold up completions.
    kintegrityd_wq = alloc_workqueue("kintegrityd", WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_CPU_INTENSIVE, 1);
    if (!kintegrityd_wq)
        panic("Failed to create kintegrityd\n");
    bip_slab = kmem_cache_create("bio_integrity_payload",
                                 sizeof(struct bio_integrity_payload) +
                                     sizeof(struct bio_vec) * BIP_INLINE_VECS,
                                 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!bip_slab)
        panic("Failed to create slab\n");
}

extern "C" int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask)
{
    struct bio_integrity_payload *bip_src = bio_src->bi_integrity;

    BUG_ON(!bip_src);
    struct bio_integrity_payload *bip = bio_integrity_alloc(bio, gfp_mask, bip_src->bip_vcnt);
    if (!bip)
        return -EIO;
    memcpy(bip->bip_vec, bip_src->bip_vec, bip_src->bip_vcnt * sizeof(struct bio_vec));
    bip->bip_vcnt = bip_src->bip_vcnt;
    bip->bip_iter = bip_src->bip_iter;
    return 0;
}
EXPORT_SYMBOL(bio_integrity_clone);

extern "C" void bio_integrity_advance(struct bio *bio, unsigned int bytes_done)
{
    // FIXME(#33): step over the protection bytes of bytes_done once disks
    // carry profiles; no payload is prepared before then.
    WARN_ON_ONCE(bio->bi_integrity);
}
EXPORT_SYMBOL(bio_integrity_advance);

extern "C" void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors)
{
    // FIXME(#33): as bio_integrity_advance.
    WARN_ON_ONCE(bio->bi_integrity);
}
EXPORT_SYMBOL(bio_integrity_trim);

extern "C" void bio_integrity_verify_fn(struct work_struct *work)
{
    struct bio_integrity_payload *bip = container_of(work, struct bio_integrity_payload, bip_work);
    struct bio *bio = bip->bip_bio;
    // FIXME(#33): bio_integrity_verify against the disk's profile once disks
    // carry profiles; no payload is prepared before then.
    int error = 0;

    bio->bi_end_io = bip->bip_end_io;
    bio_endio_nodec(bio, error);
}

// Installed on reads: verification moves to kintegrityd so that profile
// functions never run in the completing interrupt or softirq.
extern "C" void bio_integrity_endio(struct bio *bio, int error)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;

    BUG_ON(!bip || bip->bip_bio != bio);
    // A failed read is not verified: its error goes up as it is.
    if (error) {
        bio->bi_end_io = bip->bip_end_io;
        bio_endio_nodec(bio, error);
        return;
    }
    INIT_WORK(&bip->bip_work, bio_integrity_verify_fn);
    queue_work(kintegrityd_wq, &bip->bip_work);
}
EXPORT_SYMBOL(bio_integrity_endio);
