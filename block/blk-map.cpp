// Mapping user and kernel buffers into pass-through requests: directly
// when the device can reach them, through copied pages otherwise.
#include <tovra/blkdev.h>
#include <tovra/bio.h>
#include <tovra/sched.h>
#include <tovra/uio.h>
#include <uapi/tovra/sg.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include "blk.h"

namespace {

// The largest piece mapped at once.
constexpr unsigned long BLK_MAP_PIECE = 256UL * PAGE_SIZE;

// Whether p lies on the current task's kernel stack.
inline bool on_task_stack(const void *p)
{
    return (unsigned long)p - (unsigned long)current->stack < THREAD_SIZE;
}

inline unsigned long queue_map_mask(struct request_queue *q)
{
    return (q ? q->dma_alignment : 511) | (q ? q->dma_pad_mask : 0);
}

// A mapped or copied bio is released: the original when this is a bounce
// bio standing for it.
int __blk_rq_unmap_user(struct bio *bio)
{
    int ret = 0;

    if (bio) {
        if (bio_flagged(bio, BIO_USER_MAPPED))
            bio_unmap_user(bio);
        else
            ret = bio_uncopy_user(bio);
    }
    return ret;
}

// Undoes one bio of a request's chain: a bounce bio that never ran gives
// its pool pages back first (the original is compared with it), then the
// mapped bio is unmapped and the chain's reference dropped.
int unmap_chain_bio(struct bio *bio)
{
    struct bio *mapped_bio = bio;
    if (unlikely(bio_flagged(bio, BIO_BOUNCED))) {
        blk_bounce_release(bio);
        mapped_bio = (struct bio *)bio->bi_private;
    }
    int ret = __blk_rq_unmap_user(mapped_bio);
    bio_put(bio);
    return ret;
}

int __blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
                      unsigned long ubuf, unsigned int len, gfp_t gfp_mask)
{
    unsigned long uaddr;
    struct bio *bio, *orig_bio;
    int reading, ret;

    reading = rq_data_dir(rq) == READ;

    // Directly only when aligned for the device and no pages were given.
    uaddr = ubuf;
    if ((uaddr & queue_map_mask(q)) || (len & queue_map_mask(q)) || map_data)
        bio = bio_copy_user(q, map_data, uaddr, len, reading, gfp_mask);
    else
        bio = bio_map_user(q, nullptr, uaddr, len, reading, gfp_mask);

    if (IS_ERR(bio))
        return PTR_ERR(bio);

    // A device that takes not even the first page would have the caller
    // map the same bytes again and again.
    if (!bio->bi_iter.bi_size) {
        __blk_rq_unmap_user(bio);
        return -EINVAL;
    }

    if (map_data && map_data->null_mapped)
        bio_set_flag(bio, BIO_NULL_MAPPED);

    orig_bio = bio;
    ret = blk_queue_bounce(q, &bio);
    if (ret) {
        __blk_rq_unmap_user(orig_bio);
        return ret;
    }

    // The bio is walked again at unmap, after its completion.
    bio_get(bio);

    ret = blk_rq_append_bio(q, rq, bio);
    if (!ret)
        return bio->bi_iter.bi_size;

    // Never submitted: a bounce bio is given up without completing it (that
    // would copy pool pages' stale bytes into a read's buffer).
    unmap_chain_bio(bio);
    return ret;
}

} // namespace

extern "C" {

int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio)
{
    if (!rq->bio) {
        blk_rq_bio_prep(q, rq, bio);
    } else if (!ll_back_merge_fn(q, rq, bio)) {
        return -EINVAL;
    } else {
        rq->biotail->bi_next = bio;
        rq->biotail = bio;
        rq->__data_len += bio->bi_iter.bi_size;
    }
    return 0;
}
EXPORT_SYMBOL(blk_rq_append_bio);

int blk_rq_unmap_user(struct bio *bio)
{
    int ret = 0;

    // The request may never have run (a failed mapping, a caller giving up):
    // unmap_chain_bio releases bounce pages still held.
    while (bio) {
        struct bio *next = bio->bi_next;
        int ret2 = unmap_chain_bio(bio);
        if (ret2 && !ret)
            ret = ret2;
        bio = next;
    }
    return ret;
}
EXPORT_SYMBOL(blk_rq_unmap_user);

int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
                    user_ptr<void> ubuf, unsigned long len, gfp_t gfp_mask)
{
    unsigned long bytes_read = 0;
    struct bio *bio = nullptr;
    int ret;

    if (len > queue_max_hw_bytes(q))
        return -EINVAL;
    if (!len)
        return -EINVAL;
    if (!ubuf && (!map_data || !map_data->null_mapped))
        return -EINVAL;

    while (bytes_read != len) {
        unsigned long map_len, end, start;

        map_len = min(len - bytes_read, BLK_MAP_PIECE);
        end = (ubuf.addr() + map_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        start = ubuf.addr() >> PAGE_SHIFT;

        // An unaligned start would touch one page too many.
        if (end - start > BLK_MAP_PIECE / PAGE_SIZE)
            map_len -= PAGE_SIZE;

        ret = __blk_rq_map_user(q, rq, map_data, ubuf.addr(), (unsigned int)map_len, gfp_mask);
        if (ret < 0)
            goto unmap_rq;
        if (!bio)
            bio = rq->bio;
        bytes_read += ret;
        ubuf += ret;

        if (map_data)
            map_data->offset += ret;
    }

    if (!bio_flagged(bio, BIO_USER_MAPPED))
        rq->cmd_flags |= REQ_COPY_USER;

    rq->buffer = nullptr;
    return 0;
unmap_rq:
    blk_rq_unmap_user(bio);
    rq->bio = nullptr;
    return ret;
}
EXPORT_SYMBOL(blk_rq_map_user);

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq,
                        struct rq_map_data *map_data, const struct sg_iovec *iov,
                        int iov_count, unsigned int len, gfp_t gfp_mask)
{
    struct bio *bio;
    int i, read = rq_data_dir(rq) == READ;
    int unaligned = 0;

    if (!iov || iov_count <= 0)
        return -EINVAL;

    for (i = 0; i < iov_count; i++) {
        unsigned long uaddr = iov[i].iov_base.addr();

        if (!iov[i].iov_len)
            return -EINVAL;
        // Every entry is checked for an empty one. A piece's length counts
        // as much as its start: mapped directly, a piece of odd length
        // would reach the device as a segment of that size.
        if ((uaddr | iov[i].iov_len) & queue_dma_alignment(q))
            unaligned = 1;
    }

    if (unaligned || (q->dma_pad_mask & len) || map_data)
        bio = bio_copy_user_iov(q, map_data, iov, iov_count, read, gfp_mask);
    else
        bio = bio_map_user_iov(q, nullptr, iov, iov_count, read, gfp_mask);

    if (IS_ERR(bio))
        return PTR_ERR(bio);

    if (bio->bi_iter.bi_size != len) {
        // The unmap drops every reference the mapping took (an extra one
        // here would leak the bio and its pinned pages).
        bio_endio(bio, 0);
        __blk_rq_unmap_user(bio);
        return -EINVAL;
    }

    struct bio *orig = bio;
    if (int err = blk_queue_bounce(q, &bio)) {
        __blk_rq_unmap_user(orig);
        return err;
    }
    if (!bio_flagged(orig, BIO_USER_MAPPED))
        rq->cmd_flags |= REQ_COPY_USER;

    bio_get(bio);
    blk_rq_bio_prep(q, rq, bio);
    rq->buffer = nullptr;
    return 0;
}
EXPORT_SYMBOL(blk_rq_map_user_iov);


int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len,
                    gfp_t gfp_mask)
{
    int reading = rq_data_dir(rq) == READ;
    unsigned long addr = (unsigned long)kbuf;
    int do_copy = 0;
    struct bio *bio;
    int ret;

    if (len > queue_max_hw_bytes(q))
        return -EINVAL;
    if (!len || !kbuf)
        return -EINVAL;

    // A buffer on this task's stack may be gone before the device is done
    // with it: always copied.
    do_copy = !blk_rq_aligned(q, addr, len) || on_task_stack(kbuf);
    if (do_copy)
        bio = bio_copy_kern(q, kbuf, len, gfp_mask, reading);
    else
        bio = bio_map_kern(q, kbuf, len, gfp_mask);

    if (IS_ERR(bio))
        return PTR_ERR(bio);

    if (!reading)
        bio->bi_rw |= REQ_WRITE;

    // Bounced before it joins the request: bouncing the request's first bio
    // afterwards would miss a later one and leave biotail at the original.
    struct bio *orig = bio;
    ret = blk_queue_bounce(q, &bio);
    if (!ret)
        ret = blk_rq_append_bio(q, rq, bio);
    if (unlikely(ret)) {
        blk_bounce_release(bio);
        // Its completion frees what the mapping holds (a copy's pages too).
        bio_endio(orig, ret);
        return ret;
    }

    if (do_copy)
        rq->cmd_flags |= REQ_COPY_USER;
    rq->buffer = nullptr;
    return 0;
}
EXPORT_SYMBOL(blk_rq_map_kern);

} // extern "C"
