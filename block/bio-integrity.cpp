// Integrity payloads: the protection bytes a bio carries, their pools, and
// the verification of reads in "kintegrityd".
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/blkdev.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/highmem.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {
struct workqueue_struct *kintegrityd_wq;
struct kmem_cache *bip_slab;
} // extern "C"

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
    // The same test as the allocation's: a set without integrity pools
    // gave a payload of its own size.
    if (bio->bi_pool && bio->bi_pool->bio_integrity_pool)
        return bip_integrity_vecs(bip, BIP_INLINE_VECS);
    return container_of(bip, struct kmalloc_bip, bip)->nr_inline;
}

// The disk's profile of the device a bio goes to.
struct blk_integrity *bdev_get_integrity(struct block_device *bdev)
{
    return bdev && bdev->bd_disk ? bdev->bd_disk->integrity : nullptr;
}

// Protection intervals in a number of 512-byte sectors: only 4096-byte
// intervals are larger than a sector.
unsigned int bio_integrity_hw_sectors(struct blk_integrity *bi, unsigned int sectors)
{
    if (bi->sector_size == 4096)
        return sectors >>= 3;
    return sectors;
}

unsigned int bio_integrity_bytes(struct blk_integrity *bi, unsigned int sectors)
{
    return bio_integrity_hw_sectors(bi, sectors) * bi->tuple_size;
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


extern "C" void bio_integrity_verify_fn(struct work_struct *work);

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

extern "C" int bio_integrity_enabled(struct bio *bio)
{
    struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);

    if (!bio_is_rw(bio))
        return 0;
    // Already prepared, perhaps by a stacking driver above.
    if (bio_integrity(bio))
        return 0;
    if (!bi)
        return 0;
    if (bio_data_dir(bio) == READ && bi->verify_fn && (bi->flags & INTEGRITY_FLAG_READ))
        return 1;
    if (bio_data_dir(bio) == WRITE && bi->generate_fn && (bi->flags & INTEGRITY_FLAG_WRITE))
        return 1;
    return 0;
}
EXPORT_SYMBOL(bio_integrity_enabled);

namespace {

// Walks the data of a bio (its iterator on writes, every entry on reads)
// with the profile's generate or verify function; the protection bytes
// advance by tuple_size per interval. Returns the first verify error.
int bio_integrity_walk(struct bio *bio, bool verify)
{
    struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
    struct bio_integrity_payload *bip = bio->bi_integrity;
    struct blk_integrity_exchg bix;
    unsigned int total = 0;
    sector_t sector = bip->bip_iter.bi_sector;
    char *prot_buf = (char *)bip->bip_buf;
    int ret = 0;

    bix.disk_name = bio->bi_bdev->bd_disk->disk_name;
    bix.sector_size = bi->sector_size;

    // The protection bytes the walk may use. A read is verified after its
    // completion advanced the payload's iterator to the end, so its bound
    // is the whole mapped buffer, not what the iterator has left.
    unsigned int limit = bip->bip_iter.bi_size;
    if (verify) {
        limit = 0;
        for (unsigned int i = 0; i < bip->bip_vcnt; i++)
            limit += bip->bip_vec[i].bv_len;
    }

    auto one = [&](struct bio_vec *bv) -> bool {
        unsigned int sectors = bio_integrity_hw_sectors(bi, bv->bv_len >> 9);
        if (total + sectors * bi->tuple_size > limit) {
            // More data than protection bytes: never read past them.
            BUG_ON(!verify);
            ret = -EIO;
            return false;
        }
        char *kaddr = (char *)kmap(bv->bv_page);
        bix.data_buf = kaddr + bv->bv_offset;
        bix.data_size = bv->bv_len;
        bix.prot_buf = prot_buf;
        bix.sector = sector;
        if (verify) {
            ret = bi->verify_fn(&bix);
        } else {
            bi->generate_fn(&bix);
        }
        kunmap(bv->bv_page);
        if (ret)
            return false;
        sector += sectors;
        prot_buf += sectors * bi->tuple_size;
        total += sectors * bi->tuple_size;
        return true;
    };

    if (verify) {
        struct bio_vec *bv;
        int i;
        bio_for_each_segment_all(bv, bio, i)
            if (!one(bv))
                break;
    } else {
        struct bio_vec bv;
        struct bvec_iter iter;
        bio_for_each_segment(bv, bio, iter)
            if (!one(&bv))
                break;
    }
    return ret;
}

} // namespace

extern "C" int bio_integrity_prep(struct bio *bio)
{
    struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
    struct request_queue *q = bio->bi_bdev->bd_disk->queue;

    BUG_ON(bi == nullptr);
    BUG_ON(bio_integrity(bio));

    unsigned int sectors = bio_integrity_hw_sectors(bi, bio_sectors(bio));
    unsigned int len = sectors * bi->tuple_size;
    void *buf = kmalloc(len, GFP_NOIO | (q ? q->bounce_gfp : 0));
    if (unlikely(!buf)) {
        printk(KERN_ERR "could not allocate integrity buffer\n");
        return -ENOMEM;
    }
    unsigned long end = ((unsigned long)buf + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = (unsigned long)buf >> PAGE_SHIFT;
    unsigned int nr_pages = end - start;

    struct bio_integrity_payload *bip = bio_integrity_alloc(bio, GFP_NOIO, nr_pages);
    if (unlikely(!bip)) {
        printk(KERN_ERR "could not allocate data integrity bioset\n");
        kfree(buf);
        return -EIO;
    }
    bip->bip_owns_buf = 1;
    bip->bip_buf = buf;
    bip->bip_iter.bi_size = len;
    bip->bip_iter.bi_sector = bio->bi_iter.bi_sector;

    unsigned int offset = offset_in_page(buf);
    for (unsigned int i = 0; i < nr_pages && len; i++) {
        unsigned int bytes = min((unsigned int)PAGE_SIZE - offset, len);
        if ((unsigned int)bio_integrity_add_page(bio, virt_to_page(buf), bytes, offset) < bytes)
            break;
        buf = (char *)buf + bytes;
        len -= bytes;
        offset = 0;
    }

    // Reads are verified after the device is done, before their own end.
    if (bio_data_dir(bio) == READ) {
        bip->bip_end_io = bio->bi_end_io;
        bio->bi_end_io = bio_integrity_endio;
    }
    if (bio_data_dir(bio) == WRITE)
        bio_integrity_walk(bio, false);
    return 0;
}
EXPORT_SYMBOL(bio_integrity_prep);

extern "C" void bio_integrity_verify_fn(struct work_struct *work)
{
    struct bio_integrity_payload *bip = container_of(work, struct bio_integrity_payload, bip_work);
    struct bio *bio = bip->bip_bio;
    int error = bio_integrity_walk(bio, true);

    // The bio's own completion, without another outstanding count.
    bio->bi_end_io = bip->bip_end_io;
    bio_endio_nodec(bio, error);
}

extern "C" void bio_integrity_advance(struct bio *bio, unsigned int bytes_done)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
    unsigned int bytes = bio_integrity_bytes(bi, bytes_done >> 9);

    // The reference sector stays: it belongs to the protection bytes.
    sector_t sector = bip->bip_iter.bi_sector;
    bvec_iter_advance(bip->bip_vec, &bip->bip_iter, bytes);
    bip->bip_iter.bi_sector = sector;
}
EXPORT_SYMBOL(bio_integrity_advance);

extern "C" void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);

    bio_integrity_advance(bio, offset << 9);
    bip->bip_iter.bi_size = bio_integrity_bytes(bi, sectors);
}
EXPORT_SYMBOL(bio_integrity_trim);

namespace {

int bio_integrity_tag(struct bio *bio, void *tag_buf, unsigned int len, bool set)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);

    BUG_ON(bip->bip_buf == nullptr);
    if (bi->tag_size == 0)
        return -1;
    unsigned int nr_sectors = bio_integrity_hw_sectors(bi, DIV_ROUND_UP(len, bi->tag_size));
    if (nr_sectors * bi->tuple_size > bip->bip_iter.bi_size) {
        printk(KERN_ERR "%s: tag too big for bio: %u > %u\n", "bio_integrity_tag",
               nr_sectors * bi->tuple_size, bip->bip_iter.bi_size);
        return -1;
    }
    if (set)
        bi->set_tag_fn(bip->bip_buf, tag_buf, nr_sectors);
    else
        bi->get_tag_fn(bip->bip_buf, tag_buf, nr_sectors);
    return 0;
}

} // namespace

extern "C" int bio_integrity_set_tag(struct bio *bio, void *tag_buf, unsigned int len)
{
    BUG_ON(bio_data_dir(bio) != WRITE);
    return bio_integrity_tag(bio, tag_buf, len, true);
}
EXPORT_SYMBOL(bio_integrity_set_tag);

extern "C" int bio_integrity_get_tag(struct bio *bio, void *tag_buf, unsigned int len)
{
    BUG_ON(bio_data_dir(bio) != READ);
    return bio_integrity_tag(bio, tag_buf, len, false);
}
EXPORT_SYMBOL(bio_integrity_get_tag);

extern "C" unsigned int bio_integrity_tag_size(struct bio *bio)
{
    struct blk_integrity *bi = bdev_get_integrity(bio->bi_bdev);
    BUG_ON(bio->bi_iter.bi_size == 0);
    return bi->tag_size * (bio->bi_iter.bi_size / bi->sector_size);
}
EXPORT_SYMBOL(bio_integrity_tag_size);
