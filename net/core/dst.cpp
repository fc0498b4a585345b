// Destination cache entries: allocation, references, the deferred garbage
// list and its backing-off work, copy-on-write metrics, reference-less
// attachment to packets, and the reaction to devices going down or away.
//
// A packet holds its entry without a reference only inside the RCU section
// that routed it; skb_dst_force takes one before the packet is queued
// beyond it. The garbage work backs off from 0.1 s by half a second per
// poor run, up to 120 s.
#include <tovra/dst.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/slab.h>
#include <tovra/workqueue.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/sched.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include "dst_internal.h"

// At HZ 250: 0.1 s, 0.5 s and 120 s.
#define DST_GC_MIN (HZ / 10)
#define DST_GC_INC (HZ / 2)
#define DST_GC_MAX (120 * HZ)

struct dst_garbage_state dst_garbage = {
    .lock = __SPIN_LOCK_UNLOCKED(dst_garbage.lock),
    .list = nullptr,
    .timer_inc = DST_GC_MAX,
    .timer_expires = 0,
};

// The work's own list: entries still referenced when last looked at.
extern "C" {
struct dst_entry *dst_busy_list;
DEFINE_MUTEX(dst_gc_mutex);
}

extern "C" void dst_gc_task(struct work_struct *work);
DECLARE_DELAYED_WORK(dst_gc_work, dst_gc_task);

// The last word is a marker and never a metric.
extern "C" const u32 dst_default_metrics[RTAX_MAX + 1] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xdeadbeef,
};
EXPORT_SYMBOL(dst_default_metrics);

static bool dst_dev_is_up(const struct dst_entry *dst)
{
    return dst->dev && (dst->dev->flags & IFF_UP);
}

// The state of an entry that nobody may send through any more.
static void dst_mark_dead(struct dst_entry *dst)
{
    if (!dst_dev_is_up(dst)) {
        dst->input = dst_discard;
        dst->output = dst_discard;
    }
    dst->obsolete = DST_OBSOLETE_DEAD;
}

// Walks one list, destroying what is unreferenced; what stays goes on kept.
static void dst_gc_walk(struct dst_entry *dst, struct dst_entry **kept, int *delayed, int *work)
{
    while (dst) {
        struct dst_entry *next = dst->next;
        cond_resched();
        if (atomic_read(&dst->__refcnt)) {
            dst->next = *kept;
            *kept = dst;
            (*delayed)++;
            dst = next;
            continue;
        }
        (*work)++;
        struct dst_entry *child = dst_destroy(dst);
        if (child && child->obsolete <= 0) {
            // A referenced, unhashed child takes its parent's place.
            dst_mark_dead(child);
            child->next = next;
            next = child;
        }
        dst = next;
    }
}

extern "C" void dst_gc_task(struct work_struct *)
{
    int delayed = 0, work = 0;
    struct dst_entry *kept = nullptr;

    mutex_lock(&dst_gc_mutex);
    struct dst_entry *busy = dst_busy_list;
    dst_busy_list = nullptr;
    dst_gc_walk(busy, &kept, &delayed, &work);

    spin_lock_bh(&dst_garbage.lock);
    while (dst_garbage.list) {
        struct dst_entry *list = dst_garbage.list;
        dst_garbage.list = nullptr;
        spin_unlock_bh(&dst_garbage.lock);
        dst_gc_walk(list, &kept, &delayed, &work);
        spin_lock_bh(&dst_garbage.lock);
    }

    dst_busy_list = kept;
    if (!kept) {
        dst_garbage.timer_inc = DST_GC_MAX;
    } else {
        if (work <= delayed / 10) {
            dst_garbage.timer_expires += dst_garbage.timer_inc;
            if (dst_garbage.timer_expires > DST_GC_MAX)
                dst_garbage.timer_expires = DST_GC_MAX;
            dst_garbage.timer_inc += DST_GC_INC;
        } else {
            dst_garbage.timer_inc = DST_GC_INC;
            dst_garbage.timer_expires = DST_GC_MIN;
        }
        unsigned long expires = dst_garbage.timer_expires;
        if (expires > 4 * HZ)
            expires = round_jiffies_relative(expires);
        schedule_delayed_work(&dst_gc_work, expires);
    }
    spin_unlock_bh(&dst_garbage.lock);
    mutex_unlock(&dst_gc_mutex);
}

extern "C" int dst_discard(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}
EXPORT_SYMBOL(dst_discard);

extern "C" struct dst_entry *dst_alloc(struct dst_ops *ops, struct net_device *dev,
                                       int initial_ref, int initial_obsolete,
                                       unsigned short flags)
{
    // The threshold is unsigned: one above INT_MAX (a sysctl may write any
    // 32 bits) is never passed rather than always.
    if (ops->gc && (unsigned int)dst_entries_get_fast(ops) > ops->gc_thresh) {
        if (ops->gc(ops))
            return nullptr;
    }
    auto *dst = (struct dst_entry *)kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC);
    if (!dst)
        return nullptr;
    dst->child = nullptr;
    dst->dev = dev;
    if (dev)
        dev_hold(dev);
    dst->ops = ops;
    dst_init_metrics(dst, dst_default_metrics, true);
    dst->expires = 0;
    dst->path = dst;
    dst->from = nullptr;
    dst->xfrm = nullptr;
    dst->input = dst_discard;
    dst->output = dst_discard;
    dst->error = 0;
    dst->obsolete = (short)initial_obsolete;
    dst->header_len = 0;
    dst->trailer_len = 0;
    dst->tclassid = 0;
    atomic_set(&dst->__refcnt, initial_ref);
    dst->__use = 0;
    dst->lastuse = jiffies;
    dst->flags = flags;
    dst->pending_confirm = 0;
    dst->next = nullptr;
    if (!(flags & DST_NOCOUNT))
        dst_entries_add(ops, 1);
    return dst;
}
EXPORT_SYMBOL(dst_alloc);

extern "C" void __dst_free(struct dst_entry *dst)
{
    spin_lock_bh(&dst_garbage.lock);
    dst_mark_dead(dst);
    dst->next = dst_garbage.list;
    dst_garbage.list = dst;
    if (dst_garbage.timer_inc > DST_GC_INC) {
        dst_garbage.timer_inc = DST_GC_INC;
        dst_garbage.timer_expires = DST_GC_MIN;
        mod_delayed_work(system_wq, &dst_gc_work, dst_garbage.timer_expires);
    }
    spin_unlock_bh(&dst_garbage.lock);
}
EXPORT_SYMBOL(__dst_free);

extern "C" struct dst_entry *dst_destroy(struct dst_entry *dst)
{
    for (;;) {
        smp_rmb();
        struct dst_entry *child = dst->child;
        if (!(dst->flags & DST_NOCOUNT))
            dst_entries_add(dst->ops, -1);
        if (dst->ops->destroy)
            dst->ops->destroy(dst);
        if (dst->dev)
            dev_put(dst->dev);
        kmem_cache_free(dst->ops->kmem_cachep, dst);

        if (!child)
            return nullptr;
        bool nohash = child->flags & DST_NOHASH;
        if (atomic_dec_and_test(&child->__refcnt)) {
            if (!nohash)
                return nullptr;
            dst = child;
            continue;
        }
        return nohash ? child : nullptr;
    }
}
EXPORT_SYMBOL(dst_destroy);

static void dst_destroy_rcu(struct callback_head *head)
{
    struct dst_entry *dst = container_of(head, struct dst_entry, callback_head);
    dst = dst_destroy(dst);
    if (dst)
        __dst_free(dst);
}

extern "C" void dst_release(struct dst_entry *dst)
{
    if (!dst)
        return;
    unsigned short flags = dst->flags;
    int newrefcnt = atomic_dec_return(&dst->__refcnt);
    WARN_ON(newrefcnt < 0);
    if (!newrefcnt && (flags & DST_NOCACHE))
        call_rcu(&dst->callback_head, dst_destroy_rcu);
}
EXPORT_SYMBOL(dst_release);

extern "C" u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old)
{
    auto *p = (u32 *)kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC);
    if (!p)
        return nullptr;
    memcpy(p, (const u32 *)(old & ~DST_METRICS_FLAGS), sizeof(u32) * RTAX_MAX);
    unsigned long prev = old;
    if (!__atomic_compare_exchange_n(&dst->_metrics, &prev, (unsigned long)p, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        // Another writer won: use its array unless it made the entry shared.
        kfree(p);
        if (prev & DST_METRICS_READ_ONLY)
            return nullptr;
        return (u32 *)(prev & ~DST_METRICS_FLAGS);
    }
    return p;
}
EXPORT_SYMBOL(dst_cow_metrics_generic);

extern "C" void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
    unsigned long shared = (unsigned long)dst_default_metrics | DST_METRICS_READ_ONLY;
    unsigned long prev = old;
    if (__atomic_compare_exchange_n(&dst->_metrics, &prev, shared, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        kfree((void *)(old & ~DST_METRICS_FLAGS));
}
EXPORT_SYMBOL(__dst_destroy_metrics_generic);

extern "C" void __skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst, bool force)
{
    if ((dst->flags & DST_NOCACHE) && !force) {
        dst_hold(dst);
        skb_dst_set(skb, dst);
    } else {
        skb->_skb_refdst = (unsigned long)dst | SKB_DST_NOREF;
    }
}
EXPORT_SYMBOL(__skb_dst_set_noref);

// Down: entries through the device discard. Gone: they move to the
// namespace's loopback device so that the device can be freed.
static void dst_ifdown(struct dst_entry *dst, struct net_device *dev, bool unregister)
{
    if (dst->ops->ifdown)
        dst->ops->ifdown(dst, dev, unregister);
    if (dev != dst->dev)
        return;
    if (!unregister) {
        dst->input = dst_discard;
        dst->output = dst_discard;
    } else {
        // Without a loopback device (or when it is the one going) the
        // entry keeps no device at all.
        struct net_device *lo = dev_net(dev)->loopback_dev;
        dst->dev = lo != dev ? lo : nullptr;
        if (dst->dev)
            dev_hold(dst->dev);
        dev_put(dev);
    }
}

extern "C" int dst_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER_FINAL)
        return NOTIFY_DONE;
    bool unregister = event != NETDEV_DOWN;

    mutex_lock(&dst_gc_mutex);
    struct dst_entry *last = nullptr;
    for (struct dst_entry *dst = dst_busy_list; dst; dst = dst->next) {
        last = dst;
        dst_ifdown(dst, dev, unregister);
    }
    spin_lock_bh(&dst_garbage.lock);
    struct dst_entry *dst = dst_garbage.list;
    dst_garbage.list = nullptr;
    spin_unlock_bh(&dst_garbage.lock);
    if (last)
        last->next = dst;
    else
        dst_busy_list = dst;
    for (; dst; dst = dst->next)
        dst_ifdown(dst, dev, unregister);
    mutex_unlock(&dst_gc_mutex);
    return NOTIFY_DONE;
}

extern "C" {
struct notifier_block dst_dev_notifier = {
    .notifier_call = dst_dev_event,
    .priority = -10,
};
}

static int __init dst_init(void)
{
    return register_netdevice_notifier(&dst_dev_notifier);
}
subsys_initcall(dst_init);
