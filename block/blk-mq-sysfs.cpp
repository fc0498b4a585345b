// The "mq" directory of a multi-queue disk: one directory per hardware
// context with its statistics, tags and pending requests, and inside it one
// "cpuN" directory per software context mapped there. The kobjects live in
// the queue's memory: their release does nothing.
#include <tovra/blk-mq.h>
#include <tovra/blkdev.h>
#include <tovra/genhd.h>
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/string.h>

extern "C" {

// One file in a software context's directory. sysfs hands back only the embedded attr, so
// blk_mq_sysfs_show and blk_mq_sysfs_store step back from it to the enclosing entry and call its
// callback. A null callback makes that direction fail with -EIO.
struct blk_mq_ctx_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct blk_mq_ctx *, char *);
    ssize_t (*store)(struct blk_mq_ctx *, const char *, size_t);
};

// The same for hardware contexts, as a separate type because the callbacks take a blk_mq_hw_ctx.
// container_of checks nothing at run time, so an entry belongs only in the attribute array whose
// ktype uses the matching handlers.
struct blk_mq_hw_ctx_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct blk_mq_hw_ctx *, char *);
    ssize_t (*store)(struct blk_mq_hw_ctx *, const char *, size_t);
};

// The last kobject_put ends here without freeing anything, which is why blk_mq_unregister_disk can
// still clear a kobject right after putting it.
static void blk_mq_sysfs_release(struct kobject *kobj) {}

// The queue's sysfs_lock serialises with teardown; a dying queue shows nothing.
static ssize_t blk_mq_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct blk_mq_ctx_sysfs_entry, attr);
    auto *ctx = container_of(kobj, struct blk_mq_ctx, kobj);
    struct request_queue *q = ctx->queue;
    if (!entry->show)
        return -EIO;
    // This is what a reader gets from a dying queue, since the callback is then skipped.
    ssize_t res = -ENOENT;
    mutex_lock(&q->sysfs_lock);
    if (!blk_queue_dying(q))
        res = entry->show(ctx, page);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

// The callback's result goes straight back to the writer, so a store callback returns the bytes it
// consumed or a negative errno. It runs with sysfs_lock held, so writes to the files of one queue
// run one at a time.
static ssize_t blk_mq_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *page,
                                  size_t length)
{
    auto *entry = container_of(attr, struct blk_mq_ctx_sysfs_entry, attr);
    auto *ctx = container_of(kobj, struct blk_mq_ctx, kobj);
    struct request_queue *q = ctx->queue;
    if (!entry->store)
        return -EIO;
    ssize_t res = -ENOENT;
    mutex_lock(&q->sysfs_lock);
    if (!blk_queue_dying(q))
        res = entry->store(ctx, page, length);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

// Works like blk_mq_sysfs_show, but the kobject is the one embedded in a blk_mq_hw_ctx, so the
// queue is found through that structure.
static ssize_t blk_mq_hw_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
    auto *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
    struct request_queue *q = hctx->queue;
    if (!entry->show)
        return -EIO;
    ssize_t res = -ENOENT;
    mutex_lock(&q->sysfs_lock);
    if (!blk_queue_dying(q))
        res = entry->show(hctx, page);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

// Hardware context counterpart of blk_mq_sysfs_store; of the entries below only ipi_redirect has a
// store callback, so a write that reaches here for another file ends in -EIO.
static ssize_t blk_mq_hw_sysfs_store(struct kobject *kobj, struct attribute *attr,
                                     const char *page, size_t length)
{
    auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
    auto *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
    struct request_queue *q = hctx->queue;
    if (!entry->store)
        return -EIO;
    ssize_t res = -ENOENT;
    mutex_lock(&q->sysfs_lock);
    if (!blk_queue_dying(q))
        res = entry->store(hctx, page, length);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

// Index 1 is printed before index 0: with rq_dispatched[0] = 3 and rq_dispatched[1] = 8 the file
// reads "8 3".
static ssize_t blk_mq_sysfs_dispatched_show(struct blk_mq_ctx *ctx, char *page)
{
    return sprintf(page, "%lu %lu\n", ctx->rq_dispatched[1], ctx->rq_dispatched[0]);
}

static ssize_t blk_mq_sysfs_merged_show(struct blk_mq_ctx *ctx, char *page)
{
    return sprintf(page, "%lu\n", ctx->rq_merged);
}

// Same order as the dispatched file, index 1 first.
static ssize_t blk_mq_sysfs_completed_show(struct blk_mq_ctx *ctx, char *page)
{
    return sprintf(page, "%lu %lu\n", ctx->rq_completed[1], ctx->rq_completed[0]);
}

// Stops at the page's end, marking the cut.
static ssize_t sysfs_list_show(char *page, struct list_head *list, const char *msg)
{
    // Kept because page advances with each sprintf; the difference at the end is the byte count
    // sysfs needs. An empty list yields just the heading line.
    char *start = page;
    struct request *rq;

    page += sprintf(page, "%s:\n", msg);
    list_for_each_entry(rq, list, queuelist) {
        if (page - start + 16 >= (ssize_t)PAGE_SIZE) {
            page += sprintf(page, "\t...\n");
            break;
        }
        page += sprintf(page, "\t%p\n", rq);
    }
    return page - start;
}

// The lock keeps the list stable during the walk. It is a spinlock taken inside the sysfs_lock
// mutex, so nothing done under it may sleep, and the two cannot be nested the other way round.
static ssize_t blk_mq_sysfs_rq_list_show(struct blk_mq_ctx *ctx, char *page)
{
    spin_lock(&ctx->lock);
    ssize_t ret = sysfs_list_show(page, &ctx->rq_list, "CTX pending");
    spin_unlock(&ctx->lock);
    return ret;
}

static ssize_t blk_mq_hw_sysfs_queued_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    return sprintf(page, "%lu\n", hctx->queued);
}

static ssize_t blk_mq_hw_sysfs_run_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    return sprintf(page, "%lu\n", hctx->run);
}

// Prints one row per slot of dispatched[], labelled with the slot's lower bound. Slot 0 has the
// label 0 and slot i the label 2^(i-1), so slots 1, 2, 3 and 4 appear as 1, 2, 4 and 8. Slot 0 is
// written apart because the shift by i - 1 has no meaning for it.
static ssize_t blk_mq_hw_sysfs_dispatched_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    char *start = page;
    page += sprintf(page, "%8u\t%lu\n", 0U, hctx->dispatched[0]);
    for (int i = 1; i < BLK_MQ_MAX_DISPATCH_ORDER; i++)
        page += sprintf(page, "%8lu\t%lu\n", 1UL << (i - 1), hctx->dispatched[i]);
    return page - start;
}

// Lists the requests on the context's own dispatch list; those still waiting in a software context
// appear in that context's rq_list file instead.
static ssize_t blk_mq_hw_sysfs_rq_list_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    spin_lock(&hctx->lock);
    ssize_t ret = sysfs_list_show(page, &hctx->dispatch, "HCTX pending");
    spin_unlock(&hctx->lock);
    return ret;
}

static ssize_t blk_mq_hw_sysfs_ipi_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    spin_lock(&hctx->lock);
    // The double negation reduces the masked bit to 0 or 1, whatever its position in flags.
    ssize_t ret = sprintf(page, "%u\n", !!(hctx->flags & BLK_MQ_F_SHOULD_IPI));
    spin_unlock(&hctx->lock);
    return ret;
}

// Switches IPI redirection for the hardware context and copies the choice to each software context
// mapped to it. Any nonzero decimal number switches it on, so writing 5 reads back as 1.
static ssize_t blk_mq_hw_sysfs_ipi_store(struct blk_mq_hw_ctx *hctx, const char *page,
                                         size_t len)
{
    unsigned long ret;
    // Parsing comes before any change, so bad input leaves the flag and the contexts as they were.
    if (kstrtoul(page, 10, &ret)) {
        pr_err("blk-mq-sysfs: invalid input '%s'\n", page);
        return -EINVAL;
    }

    struct blk_mq_ctx *ctx;
    unsigned int i;
    // flags holds other bits too, and setting or clearing one is a read-modify-write; the lock
    // keeps updates made under it from overwriting each other.
    spin_lock(&hctx->lock);
    if (ret)
        hctx->flags |= BLK_MQ_F_SHOULD_IPI;
    else
        hctx->flags &= ~BLK_MQ_F_SHOULD_IPI;
    spin_unlock(&hctx->lock);
    hctx_for_each_ctx(hctx, ctx, i)
        ctx->ipi_redirect = !!ret;
    // Reports the whole input as consumed; a shorter count would make the writer send the rest
    // again.
    return (ssize_t)len;
}

// With no tag set the callee returns 0, and the file reads as empty.
static ssize_t blk_mq_hw_sysfs_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    return blk_mq_tag_sysfs_show(hctx->tags, page);
}

// Fills only the embedded attr; the two values after it in each entry are show and store, in that
// order.
#define MQ_ATTR(name_, mode_) { .name = (name_), .mode = (mode_) }

static struct blk_mq_ctx_sysfs_entry blk_mq_sysfs_dispatched = {
    MQ_ATTR("dispatched", 0444), blk_mq_sysfs_dispatched_show, nullptr };
static struct blk_mq_ctx_sysfs_entry blk_mq_sysfs_merged = {
    MQ_ATTR("merged", 0444), blk_mq_sysfs_merged_show, nullptr };
static struct blk_mq_ctx_sysfs_entry blk_mq_sysfs_completed = {
    MQ_ATTR("completed", 0444), blk_mq_sysfs_completed_show, nullptr };
static struct blk_mq_ctx_sysfs_entry blk_mq_sysfs_rq_list = {
    MQ_ATTR("rq_list", 0444), blk_mq_sysfs_rq_list_show, nullptr };

// sysfs creates one file per element when a kobject with this ktype is added, and stops at the
// null terminator, which must stay last.
static struct attribute *default_ctx_attrs[] = {
    &blk_mq_sysfs_dispatched.attr,
    &blk_mq_sysfs_merged.attr,
    &blk_mq_sysfs_completed.attr,
    &blk_mq_sysfs_rq_list.attr,
    nullptr,
};

static struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_queued = {
    MQ_ATTR("queued", 0444), blk_mq_hw_sysfs_queued_show, nullptr };
static struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_run = {
    MQ_ATTR("run", 0444), blk_mq_hw_sysfs_run_show, nullptr };
static struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_dispatched = {
    MQ_ATTR("dispatched", 0444), blk_mq_hw_sysfs_dispatched_show, nullptr };
static struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_pending = {
    MQ_ATTR("pending", 0444), blk_mq_hw_sysfs_rq_list_show, nullptr };
// The one entry with a store callback, hence the owner write bit in its mode.
static struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_ipi = {
    MQ_ATTR("ipi_redirect", 0644), blk_mq_hw_sysfs_ipi_show, blk_mq_hw_sysfs_ipi_store };
static struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_tags = {
    MQ_ATTR("tags", 0444), blk_mq_hw_sysfs_tags_show, nullptr };

static struct attribute *default_hw_ctx_attrs[] = {
    &blk_mq_hw_sysfs_queued.attr,
    &blk_mq_hw_sysfs_run.attr,
    &blk_mq_hw_sysfs_dispatched.attr,
    &blk_mq_hw_sysfs_pending.attr,
    &blk_mq_hw_sysfs_ipi.attr,
    &blk_mq_hw_sysfs_tags.attr,
    nullptr,
};

static const struct sysfs_ops blk_mq_sysfs_ops = {
    .show = blk_mq_sysfs_show,
    .store = blk_mq_sysfs_store,
};

static const struct sysfs_ops blk_mq_hw_sysfs_ops = {
    .show = blk_mq_hw_sysfs_show,
    .store = blk_mq_hw_sysfs_store,
};

// Type of the "mq" directory itself. It has no default attributes, so the software context
// handlers named here get no file to serve; they would take the kobject for one inside a
// blk_mq_ctx.
static struct kobj_type blk_mq_ktype = {
    .release = blk_mq_sysfs_release,
    .sysfs_ops = &blk_mq_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

static struct kobj_type blk_mq_ctx_ktype = {
    .release = blk_mq_sysfs_release,
    .sysfs_ops = &blk_mq_sysfs_ops,
    .default_attrs = default_ctx_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

static struct kobj_type blk_mq_hw_ktype = {
    .release = blk_mq_sysfs_release,
    .sysfs_ops = &blk_mq_hw_sysfs_ops,
    .default_attrs = default_hw_ctx_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// Removes whatever of the tree exists (also after a failed registration).
void blk_mq_unregister_disk(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    struct blk_mq_hw_ctx *hctx;
    struct blk_mq_ctx *ctx;
    unsigned int i, j;

    // Children go before their parents: the "cpuN" directories, then their hardware context, and
    // "mq" last.
    queue_for_each_hw_ctx(q, hctx, i) {
        hctx_for_each_ctx(hctx, ctx, j) {
            // Contexts that a failed registration never reached have this bit clear and are
            // skipped, which relies on the kobjects being zeroed before their first registration.
            if (ctx->kobj.state_initialized) {
                kobject_del(&ctx->kobj);
                kobject_put(&ctx->kobj);
                // Clearing the kobject resets state_initialized, so a second call skips it and a
                // later registration can initialise it afresh.
                memset(&ctx->kobj, 0, sizeof(ctx->kobj));
            }
        }
        if (hctx->kobj.state_initialized) {
            kobject_del(&hctx->kobj);
            kobject_put(&hctx->kobj);
            memset(&hctx->kobj, 0, sizeof(hctx->kobj));
        }
    }
    if (q->mq_kobj.state_initialized) {
        // Only a directory that was really added has announced itself and holds a device
        // reference, so both are undone only in that case.
        if (q->mq_kobj.state_in_sysfs) {
            // Sent before the removal, while the object still has its path in sysfs.
            kobject_uevent(&q->mq_kobj, KOBJ_REMOVE);
            kobject_del(&q->mq_kobj);
            put_device(disk_to_dev(disk));
        }
        kobject_put(&q->mq_kobj);
        memset(&q->mq_kobj, 0, sizeof(q->mq_kobj));
    }
}

int blk_mq_register_disk(struct gendisk *disk)
{
    struct device *dev = disk_to_dev(disk);
    struct request_queue *q = disk->queue;
    struct blk_mq_hw_ctx *hctx;
    struct blk_mq_ctx *ctx;
    unsigned int i, j;
    int ret;

    kobject_init(&q->mq_kobj, &blk_mq_ktype);
    // The device reference taken here lasts as long as the directory and is dropped in
    // blk_mq_unregister_disk, or just below if the add fails.
    ret = kobject_add(&q->mq_kobj, &get_device(dev)->kobj, "%s", "mq");
    if (ret < 0) {
        put_device(dev);
        kobject_put(&q->mq_kobj);
        memset(&q->mq_kobj, 0, sizeof(q->mq_kobj));
        return ret;
    }
    kobject_uevent(&q->mq_kobj, KOBJ_ADD);

    // Builds paths such as mq/0/cpu3: the queue index names the outer directory, the CPU number
    // the inner one.
    queue_for_each_hw_ctx(q, hctx, i) {
        kobject_init(&hctx->kobj, &blk_mq_hw_ktype);
        ret = kobject_add(&hctx->kobj, &q->mq_kobj, "%u", i);
        if (ret)
            break;
        hctx_for_each_ctx(hctx, ctx, j) {
            kobject_init(&ctx->kobj, &blk_mq_ctx_ktype);
            ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
            if (ret)
                break;
        }
        // The inner break leaves only the loop over software contexts; this test carries the error
        // out of the outer loop.
        if (ret)
            break;
    }
    if (ret) {
        // Takes down the partial tree, including the kobject whose add failed, as that one is
        // already initialised.
        blk_mq_unregister_disk(disk);
        return ret;
    }
    return 0;
}

} // extern "C"
