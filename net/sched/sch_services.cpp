// Services of the traffic-control core for classful and shaping
// disciplines: the class hash, queue-length propagation to the ancestors,
// the non-work-conserving warning and the shaping watchdog.
#include <tovra/sch_generic.h>
#include <tovra/hrtimer.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/errno.h>

namespace {

// Folds higher bits into the low ones that mask keeps; mask must be a power of two less one. For
// id 0x10004 and mask 3: 0x10104 after the first step, 0x11114 after the second, so bucket 0.
unsigned int class_hash(u32 id, unsigned int mask)
{
    id ^= id >> 8;
    id ^= id >> 4;
    return id & mask;
}

// Up to a page from the object allocator, larger arrays as whole pages.
struct hlist_head *class_hash_alloc(unsigned int n)
{
    size_t size = n * sizeof(struct hlist_head);
    struct hlist_head *h;
    if (size <= PAGE_SIZE)
        h = (struct hlist_head *)kmalloc(size, GFP_KERNEL);
    else
        h = (struct hlist_head *)__get_free_pages(GFP_KERNEL, get_order(size));
    if (h) {
        for (unsigned int i = 0; i < n; i++)
            INIT_HLIST_HEAD(&h[i]);
    }
    return h;
}

// n must be the count the array was allocated with: the size alone decides between kfree and
// free_pages, by the same test as in class_hash_alloc.
void class_hash_free(struct hlist_head *h, unsigned int n)
{
    size_t size = n * sizeof(struct hlist_head);
    if (size <= PAGE_SIZE)
        kfree(h);
    else
        free_pages((unsigned long)h, get_order(size));
}

enum hrtimer_restart qdisc_watchdog_fire(struct hrtimer *timer)
{
    struct qdisc_watchdog *wd = container_of(timer, struct qdisc_watchdog, timer);
    // Cleared before the root is scheduled, so that the run this triggers finds the discipline no
    // longer throttled.
    clear_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
    rcu_read_lock();
    __netif_schedule(qdisc_root(wd->qdisc));
    rcu_read_unlock();
    return HRTIMER_NORESTART;
}

} // namespace

extern "C" {

int qdisc_class_hash_init(struct Qdisc_class_hash *clhash)
{
    constexpr unsigned int size = 4;
    clhash->hash = class_hash_alloc(size);
    if (!clhash->hash)
        return -ENOMEM;
    clhash->hashsize = size;
    clhash->hashmask = size - 1;
    clhash->hashelems = 0;
    return 0;
}
EXPORT_SYMBOL(qdisc_class_hash_init);

// Frees the bucket array only; classes still linked in it are not freed.
void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash)
{
    class_hash_free(clhash->hash, clhash->hashsize);
}
EXPORT_SYMBOL(qdisc_class_hash_destroy);

// Neither looks for a duplicate classid nor grows the table. qdisc_class_hash_grow is a separate
// call, because it may sleep and takes the root lock itself.
void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
    INIT_HLIST_NODE(&cl->hnode);
    hlist_add_head(&cl->hnode, &clhash->hash[class_hash(cl->classid, clhash->hashmask)]);
    clhash->hashelems++;
}
EXPORT_SYMBOL(qdisc_class_hash_insert);

void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
    hlist_del(&cl->hnode);
    clhash->hashelems--;
}
EXPORT_SYMBOL(qdisc_class_hash_remove);

void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash)
{
    // Grow past a load of three quarters.
    if (clhash->hashelems * 4 <= clhash->hashsize * 3)
        return;
    // With 4 buckets, 3 classes stay as they are (12 <= 12) and the fourth leads to 8 buckets (16
    // > 12). Doubling keeps the size a power of two, as the mask needs.
    unsigned int nsize = clhash->hashsize * 2;
    unsigned int nmask = nsize - 1;
    // Allocated before the spinlock is taken, since GFP_KERNEL may sleep. On failure the old table
    // stays in use, with longer chains.
    struct hlist_head *nhash = class_hash_alloc(nsize);
    if (!nhash)
        return;
    struct hlist_head *ohash = clhash->hash;
    unsigned int osize = clhash->hashsize;

    // Packets are classified concurrently under the tree's lock.
    spinlock_t *root_lock = qdisc_root_sleeping_lock(sch);
    spin_lock_bh(root_lock);
    for (unsigned int i = 0; i < osize; i++) {
        struct Qdisc_class_common *cl;
        struct hlist_node *next;
        // The safe form is needed because hlist_add_head overwrites the link to the next class.
        hlist_for_each_entry_safe(cl, next, &ohash[i], hnode) {
            hlist_add_head(&cl->hnode, &nhash[class_hash(cl->classid, nmask)]);
        }
    }
    clhash->hash = nhash;
    clhash->hashsize = nsize;
    clhash->hashmask = nmask;
    spin_unlock_bh(root_lock);
    class_hash_free(ohash, osize);
}
EXPORT_SYMBOL(qdisc_class_hash_grow);

// Routing-netlink lock or the tree's root lock held. A negative n (as int)
// raises the ancestors' lengths and counts no drops.
void qdisc_tree_decrease_qlen(struct Qdisc *sch, unsigned int n)
{
    if (n == 0)
        return;
    // An n of 0xffffffff is -1 as int: no drops are counted, and subtracting it below adds 1 to
    // each ancestor's length, modulo 2^32.
    unsigned int drops = (int)n < 0 ? 0 : n;
    u32 parentid;
    // Climbs from parent to parent. The length of the sch passed in isn't touched, so adjusting it
    // is up to the caller.
    while ((parentid = sch->parent)) {
        if (TC_H_MAJ(parentid) == TC_H_MAJ(TC_HANDLE_INGRESS))
            return;
        sch = qdisc_lookup(qdisc_dev(sch), TC_H_MAJ(parentid));
        if (!sch) {
            WARN_ON(parentid != TC_HANDLE_ROOT);
            return;
        }
        const struct Qdisc_class_ops *cops = sch->ops->cl_ops;
        if (cops && cops->qlen_notify) {
            unsigned long cl = cops->get(sch, parentid);
            cops->qlen_notify(sch, cl);
            cops->put(sch, cl);
        }
        sch->q.qlen -= n;
        sch->qstats.drops += drops;
    }
}
EXPORT_SYMBOL(qdisc_tree_decrease_qlen);

void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc)
{
    // The flag limits the warning to one per discipline.
    if (!(qdisc->flags & QDISC_F_WARN_NONWC)) {
        pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, qdisc->ops->id,
                qdisc->handle >> 16);
        qdisc->flags |= QDISC_F_WARN_NONWC;
    }
}
EXPORT_SYMBOL(qdisc_warn_nonwc);

void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc)
{
    hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    wd->timer.function = qdisc_watchdog_fire;
    wd->qdisc = qdisc;
}
EXPORT_SYMBOL(qdisc_watchdog_init);

void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires)
{
    if (test_bit(__QDISC_STATE_DEACTIVATED, &qdisc_root_sleeping(wd->qdisc)->state))
        return;
    // Set before the timer starts: an expiry already past can fire at once, and setting the mark
    // afterwards would leave it on with no timer to clear it.
    set_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
    hrtimer_start(&wd->timer, ns_to_ktime((s64)expires), HRTIMER_MODE_ABS);
}
EXPORT_SYMBOL(qdisc_watchdog_schedule_ns);

void qdisc_watchdog_cancel(struct qdisc_watchdog *wd)
{
    // Waits for a callback that is already running, so the timer is idle by the time the mark is
    // cleared.
    hrtimer_cancel(&wd->timer);
    clear_bit(__QDISC_STATE_THROTTLED, &wd->qdisc->state);
}
EXPORT_SYMBOL(qdisc_watchdog_cancel);

} // extern "C"
