// Legacy tags of request-based queues: a bitmap of tags in use and a table
// from tag to request, optionally shared by several queues of one host.
// Start and end run under the calling queue's lock; a shared map relies on
// the atomic bit operations (set with acquire, clear with release), which
// also order the index entry against its bit.
#include <tovra/blkdev.h>
#include <tovra/blk_types.h>
#include <tovra/genhd.h>
#include <tovra/slab.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/string.h>

extern "C" {

struct request *blk_queue_find_tag(struct request_queue *q, int tag)
{
    struct blk_queue_tag *bqt = q->queue_tags;
    if (unlikely(!bqt || (unsigned int)tag >= (unsigned int)bqt->real_max_depth))
        return nullptr;
    return bqt->tag_index[tag];
}
EXPORT_SYMBOL(blk_queue_find_tag);

// Drops one reference; the last one frees the map, which must be idle.
static void __blk_free_tags(struct blk_queue_tag *bqt)
{
    if (!atomic_dec_and_test(&bqt->refcnt))
        return;
    BUG_ON(find_first_bit(bqt->tag_map, bqt->max_depth) < (unsigned long)bqt->max_depth);
    kfree(bqt->tag_index);
    kfree(bqt->tag_map);
    kfree(bqt);
}

void __blk_queue_free_tags(struct request_queue *q)
{
    struct blk_queue_tag *bqt = q->queue_tags;
    if (!bqt)
        return;
    __blk_free_tags(bqt);
    q->queue_tags = nullptr;
    queue_flag_clear_unlocked(QUEUE_FLAG_QUEUED, q);
}

void blk_free_tags(struct blk_queue_tag *bqt)
{
    __blk_free_tags(bqt);
}
EXPORT_SYMBOL(blk_free_tags);

// The map stays until the queue is released.
void blk_queue_free_tags(struct request_queue *q)
{
    queue_flag_clear_unlocked(QUEUE_FLAG_QUEUED, q);
}
EXPORT_SYMBOL(blk_queue_free_tags);

static int init_tag_map(struct request_queue *q, struct blk_queue_tag *tags, int depth)
{
    if (depth <= 0)
        return -EINVAL;
    if (q && (unsigned long)depth > q->nr_requests * 2) {
        depth = (int)(q->nr_requests * 2);
        pr_err("%s: adjusted depth to %d\n", __func__, depth);
    }
    auto **tag_index = static_cast<struct request **>(
        kcalloc((size_t)depth, sizeof(struct request *), GFP_ATOMIC));
    if (!tag_index)
        return -ENOMEM;
    size_t words = BITS_TO_LONGS((size_t)depth);
    auto *tag_map = static_cast<unsigned long *>(kcalloc(words, sizeof(unsigned long), GFP_ATOMIC));
    if (!tag_map) {
        kfree(tag_index);
        return -ENOMEM;
    }
    tags->real_max_depth = depth;
    tags->max_depth = depth;
    tags->tag_index = tag_index;
    tags->tag_map = tag_map;
    return 0;
}

static struct blk_queue_tag *__blk_queue_init_tags(struct request_queue *q, int depth)
{
    auto *tags = static_cast<struct blk_queue_tag *>(kmalloc(sizeof(struct blk_queue_tag),
                                                             GFP_ATOMIC));
    if (!tags)
        return nullptr;
    if (init_tag_map(q, tags, depth)) {
        kfree(tags);
        return nullptr;
    }
    atomic_set(&tags->refcnt, 1);
    tags->busy = 0;
    return tags;
}

struct blk_queue_tag *blk_init_tags(int depth)
{
    return __blk_queue_init_tags(nullptr, depth);
}
EXPORT_SYMBOL(blk_init_tags);

int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags)
{
    BUG_ON(tags && q->queue_tags && tags != q->queue_tags);

    if (!tags && !q->queue_tags) {
        tags = __blk_queue_init_tags(q, depth);
        if (!tags)
            return -ENOMEM;
    } else if (q->queue_tags) {
        int rc = blk_queue_resize_tags(q, depth);
        if (rc)
            return rc;
        queue_flag_set(QUEUE_FLAG_QUEUED, q);
        return 0;
    } else {
        atomic_inc(&tags->refcnt);
    }

    // Assigned last: a device that starts tagging at once sees the map.
    q->queue_tags = tags;
    queue_flag_set_unlocked(QUEUE_FLAG_QUEUED, q);
    INIT_LIST_HEAD(&q->tag_busy_list);
    return 0;
}
EXPORT_SYMBOL(blk_queue_init_tags);

int blk_queue_resize_tags(struct request_queue *q, int new_depth)
{
    struct blk_queue_tag *bqt = q->queue_tags;
    if (!bqt)
        return -ENXIO;
    if (new_depth <= 0)
        return -EINVAL;
    // Shrinking keeps the arrays: tags in flight above the new depth stay valid.
    if (new_depth <= bqt->real_max_depth) {
        bqt->max_depth = new_depth;
        return 0;
    }
    // A shared map cannot grow under the other queues.
    if (atomic_read(&bqt->refcnt) != 1)
        return -EBUSY;
    // The request limit bounds a new allocation. Clamped here, not in
    // init_tag_map: the copy below takes the old arrays whole, and a
    // clamped depth the arrays already hold needs none.
    if ((unsigned long)new_depth > q->nr_requests * 2) {
        new_depth = (int)(q->nr_requests * 2);
        pr_err("%s: adjusted depth to %d\n", "init_tag_map", new_depth);
        if (new_depth <= bqt->real_max_depth) {
            bqt->max_depth = new_depth;
            return 0;
        }
    }

    struct request **tag_index = bqt->tag_index;
    unsigned long *tag_map = bqt->tag_map;
    int max_depth = bqt->real_max_depth;
    if (init_tag_map(q, bqt, new_depth)) {
        // init_tag_map left the old arrays untouched on failure.
        return -ENOMEM;
    }
    memcpy(bqt->tag_index, tag_index, (size_t)max_depth * sizeof(struct request *));
    memcpy(bqt->tag_map, tag_map, BITS_TO_LONGS((size_t)max_depth) * sizeof(unsigned long));
    kfree(tag_index);
    kfree(tag_map);
    return 0;
}
EXPORT_SYMBOL(blk_queue_resize_tags);

void blk_queue_end_tag(struct request_queue *q, struct request *rq)
{
    struct blk_queue_tag *bqt = q->queue_tags;
    unsigned int tag = (unsigned int)rq->tag;

    BUG_ON(tag >= (unsigned int)bqt->real_max_depth);
    list_del_init(&rq->queuelist);
    rq->cmd_flags &= ~REQ_QUEUED;
    rq->tag = -1;

    if (unlikely(bqt->tag_index[tag] == nullptr))
        pr_err("%s: tag %d is missing\n", __func__, tag);
    bqt->tag_index[tag] = nullptr;

    if (unlikely(!test_bit(tag, bqt->tag_map))) {
        pr_err("%s: attempt to clear non-busy tag (%d)\n", __func__, tag);
        return;
    }
    // The bit guards the index entry cleared above.
    clear_bit_unlock(tag, bqt->tag_map);
}
EXPORT_SYMBOL(blk_queue_end_tag);

int blk_queue_start_tag(struct request_queue *q, struct request *rq)
{
    struct blk_queue_tag *bqt = q->queue_tags;

    if (unlikely(rq->cmd_flags & REQ_QUEUED)) {
        printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", __func__, rq,
               rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
        BUG();
    }

    // Asynchronous requests leave some tags for synchronous ones.
    unsigned int max_depth = (unsigned int)bqt->max_depth;
    if (!rq_is_sync(rq) && max_depth > 1) {
        switch (max_depth) {
        case 2:
            max_depth = 1;
            break;
        case 3:
            max_depth = 2;
            break;
        default:
            max_depth -= 2;
        }
        if (q->in_flight[0] > max_depth)
            return 1;
    }

    unsigned int tag;
    do {
        tag = (unsigned int)find_first_zero_bit(bqt->tag_map, max_depth);
        if (tag >= max_depth)
            return 1;
    } while (test_and_set_bit_lock(tag, bqt->tag_map));

    rq->cmd_flags |= REQ_QUEUED;
    rq->tag = (int)tag;
    bqt->tag_index[tag] = rq;
    blk_start_request(rq);
    list_add(&rq->queuelist, &q->tag_busy_list);
    return 0;
}
EXPORT_SYMBOL(blk_queue_start_tag);

void blk_queue_invalidate_tags(struct request_queue *q)
{
    struct list_head *tmp, *n;
    list_for_each_safe(tmp, n, &q->tag_busy_list)
        blk_requeue_request(q, list_entry(tmp, struct request, queuelist));
}
EXPORT_SYMBOL(blk_queue_invalidate_tags);

} // extern "C"
