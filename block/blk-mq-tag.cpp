// Tags of a multi-queue hardware context: two per-CPU ID allocators, one for
// the normal tags (cached per CPU) and one for the few reserved tags (no
// cache: reserved allocations are rare and may be slow).
#include <tovra/blk-mq.h>
#include <tovra/slab.h>
#include <tovra/cpumask.h>
#include <tovra/sched.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/bitops.h>
#include <tovra/kernel.h>
#include <tovra/export.h>

namespace {

// With __GFP_WAIT the caller sleeps until an ID is free, and signals do not wake it; without it
// the allocator returns a negative value at once, turned here into BLK_MQ_TAG_FAIL. The ID counts
// from 0 within its pool.
unsigned int tags_alloc(struct percpu_ida *pool, gfp_t gfp)
{
    int id = percpu_ida_alloc(pool, (gfp & __GFP_WAIT) ? TASK_UNINTERRUPTIBLE : TASK_RUNNING);
    return id < 0 ? BLK_MQ_TAG_FAIL : (unsigned int)id;
}

// Argument for mark_free. Despite the name, set bits mean free tags; off turns a pool's ID into a
// tag number.
struct busy_map {
    unsigned long *map;
    unsigned int off;
};

int mark_free(unsigned int id, void *data)
{
    auto *b = static_cast<busy_map *>(data);
    // The non-atomic form is enough because the bitmap belongs to a single blk_mq_tag_busy_iter
    // call.
    __set_bit(id + b->off, b->map);
    return 0;
}

} // namespace

extern "C" {

// Looks at the normal pool only; reserved tags do not count. The answer can be outdated on return,
// so an allocation may still fail. A null tag set counts as having room.
bool blk_mq_has_free_tags(struct blk_mq_tags *tags)
{
    if (!tags)
        return true;
    int cpu;
    // Passing nr_cpu_ids asks for the shared part of the pool; a CPU number asks for that CPU's
    // cache.
    if (percpu_ida_free_tags(&tags->free_tags, nr_cpu_ids))
        return true;
    for_each_possible_cpu(cpu)
        if (percpu_ida_free_tags(&tags->free_tags, cpu))
            return true;
    return false;
}
EXPORT_SYMBOL(blk_mq_has_free_tags);

// Reserved tags take the lowest numbers and normal ones follow. With 64 tags, 4 of them reserved,
// reserved IDs give tags 0 to 3 and normal IDs 0 to 59 give tags 4 to 63. The failure value is
// passed on without the shift, or callers would not recognise it.
unsigned int blk_mq_get_tag(struct blk_mq_tags *tags, gfp_t gfp, bool reserved)
{
    if (!reserved) {
        unsigned int tag = tags_alloc(&tags->free_tags, gfp);
        return tag == BLK_MQ_TAG_FAIL ? tag : tag + tags->nr_reserved_tags;
    }
    // Without reserved tags that pool was never initialised and must not be touched.
    if (WARN_ON_ONCE(!tags->nr_reserved_tags))
        return BLK_MQ_TAG_FAIL;
    return tags_alloc(&tags->reserved_tags, gfp);
}
EXPORT_SYMBOL(blk_mq_get_tag);

// Sleeps until a normal tag can be had, then gives it straight back. Nothing is held for the
// caller, who must still allocate and may lose the tag to another task.
void blk_mq_wait_for_tags(struct blk_mq_tags *tags)
{
    unsigned int tag = blk_mq_get_tag(tags, __GFP_WAIT, false);
    blk_mq_put_tag(tags, tag);
}

void blk_mq_put_tag(struct blk_mq_tags *tags, unsigned int tag)
{
    if (tag >= tags->nr_tags) {
        BUG();
        return;
    }
    // Reverses the numbering of blk_mq_get_tag: with 4 reserved tags, tag 3 returns to the
    // reserved pool as ID 3 and tag 4 to the normal pool as ID 0.
    if (tag < tags->nr_reserved_tags)
        percpu_ida_free(&tags->reserved_tags, tag);
    else
        percpu_ida_free(&tags->free_tags, tag - tags->nr_reserved_tags);
}
EXPORT_SYMBOL(blk_mq_put_tag);

// The bitmap is a snapshot: a tag freed or taken meanwhile may show either way.
void blk_mq_tag_busy_iter(struct blk_mq_tags *tags,
                          void (*fn)(void *data, unsigned long *free_map), void *data)
{
    size_t words = BITS_TO_LONGS(tags->nr_tags);
    // Zeroed, so a tag not marked below reads as in use. The allocation cannot sleep, and if it
    // fails fn is not called at all.
    auto *map = static_cast<unsigned long *>(kzalloc(words * sizeof(unsigned long), GFP_ATOMIC));
    if (!map)
        return;
    busy_map b = { map, tags->nr_reserved_tags };
    percpu_ida_for_each_free(&tags->free_tags, mark_free, &b);
    if (tags->nr_reserved_tags) {
        b.off = 0;
        percpu_ida_for_each_free(&tags->reserved_tags, mark_free, &b);
    }
    // fn may use the bitmap only during the call. Bits past nr_tags in the last word are also
    // clear, so it must limit itself to nr_tags.
    fn(data, map);
    kfree(map);
}
EXPORT_SYMBOL(blk_mq_tag_busy_iter);

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags,
                                     int node)
{
    if (total_tags > BLK_MQ_TAG_MAX) {
        pr_err("blk-mq: tag depth too large\n");
        return nullptr;
    }
    if (reserved_tags > total_tags)
        return nullptr;
    auto *tags = static_cast<struct blk_mq_tags *>(kzalloc_node(sizeof(struct blk_mq_tags), GFP_KERNEL, node));
    if (!tags)
        return nullptr;

    unsigned int nr_tags = total_tags - reserved_tags;
    // Divides the normal tags among the possible CPUs, then clamps the share. For 128 tags with 8
    // reserved and 4 CPUs that is 120 / 4 = 30 per CPU, and a batch of 15 if the clamp leaves 30
    // alone.
    unsigned int nr_cache = nr_tags / num_possible_cpus();
    nr_cache = clamp(nr_cache, BLK_MQ_TAG_CACHE_MIN, BLK_MQ_TAG_CACHE_MAX);

    tags->nr_tags = total_tags;
    tags->nr_reserved_tags = reserved_tags;
    tags->nr_max_cache = nr_cache;
    // Halving a cache of 1 would give a batch of 0, which could move no tags.
    tags->nr_batch_move = max(1u, nr_cache / 2);

    if (__percpu_ida_init(&tags->free_tags, nr_tags, tags->nr_max_cache, tags->nr_batch_move))
        goto err_free_tags;
    if (reserved_tags && __percpu_ida_init(&tags->reserved_tags, reserved_tags, 1, 1))
        goto err_reserved_tags;
    return tags;

// The labels undo the steps in reverse, each falling through to the next.
err_reserved_tags:
    percpu_ida_destroy(&tags->free_tags);
err_free_tags:
    kfree(tags);
    return nullptr;
}

void blk_mq_free_tags(struct blk_mq_tags *tags)
{
    percpu_ida_destroy(&tags->free_tags);
    // Same condition as at creation, since the reserved pool exists only when there are reserved
    // tags.
    if (tags->nr_reserved_tags)
        percpu_ida_destroy(&tags->reserved_tags);
    kfree(tags);
}

ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page)
{
    if (!tags)
        return 0;
    char *orig = page;
    int cpu;
    unsigned int free = 0, res = 0;

    page += sprintf(page, "nr_tags=%u, reserved_tags=%u, batch_move=%u, max_cache=%u\n",
                    tags->nr_tags, tags->nr_reserved_tags, tags->nr_batch_move,
                    tags->nr_max_cache);
    // Free tags are the shared part plus each CPU's cache: 20 shared with 3 and 5 cached gives 28.
    // The parts are read one after another, so the sum is approximate under load.
    free = percpu_ida_free_tags(&tags->free_tags, nr_cpu_ids);
    if (tags->nr_reserved_tags)
        res = percpu_ida_free_tags(&tags->reserved_tags, nr_cpu_ids);
    for_each_possible_cpu(cpu) {
        free += percpu_ida_free_tags(&tags->free_tags, cpu);
        if (tags->nr_reserved_tags)
            res += percpu_ida_free_tags(&tags->reserved_tags, cpu);
    }
    // nr_reserved here is the number of reserved tags still free, unlike reserved_tags in the
    // first line, which is the configured total.
    page += sprintf(page, "nr_free=%u, nr_reserved=%u\n", free, res);
    for_each_possible_cpu(cpu)
        page += sprintf(page, "  cpu%02u: nr_free=%u\n", (unsigned int)cpu,
                        percpu_ida_free_tags(&tags->free_tags, cpu));
    return page - orig;
}

} // extern "C"
