// In-kernel tests of destination cache entries through a family of the
// test's own: allocation under the family's collector, references and
// no-cache release, the garbage work's back-off, devices going down and
// away, copy-on-write metrics and reference-less attachment to packets.
#include "../sched/xmit_dev_ktest.h"
#include <tovra/ktest.h>
#include <tovra/dst.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/slab.h>
#include <tovra/workqueue.h>
#include "dst_internal.h"
#include "net_ktest.h"

namespace {

struct dt_state {
    atomic_t destroyed;
    int gc_calls;
    int gc_result;
    atomic_t ifdowns;
} dt;

int dt_gc(struct dst_ops *)
{
    dt.gc_calls++;
    return dt.gc_result;
}

void dt_destroy(struct dst_entry *)
{
    atomic_inc(&dt.destroyed);
}

void dt_ifdown(struct dst_entry *, struct net_device *, int)
{
    atomic_inc(&dt.ifdowns);
}

int dt_output(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 1;
}

struct dst_ops dt_ops;

struct fixture {
    fixture()
    {
        memset(&dt, 0, sizeof(dt));
        memset(&dt_ops, 0, sizeof(dt_ops));
        dt_ops.family = 40;
        dt_ops.gc_thresh = 2;
        dt_ops.gc = dt_gc;
        dt_ops.destroy = dt_destroy;
        dt_ops.ifdown = dt_ifdown;
        dt_ops.cow_metrics = dst_cow_metrics_generic;
        dt_ops.kmem_cachep = kmem_cache_create("dst_ktest", sizeof(struct dst_entry), 0, 0, nullptr);
        ok = dt_ops.kmem_cachep && !dst_entries_init(&dt_ops);
    }
    ~fixture()
    {
        // Whatever the garbage work still holds of ours is gone by now.
        cancel_delayed_work_sync(&dst_gc_work);
        dst_gc_task(nullptr);
        rcu_barrier();
        if (dt_ops.kmem_cachep)
            kmem_cache_destroy(dt_ops.kmem_cachep);
        dst_entries_destroy(&dt_ops);
    }
    bool ok = false;
};

} // namespace

KTEST(dst, alloc_counts_and_family_gc_refuses)
{
    fixture f;
    KASSERT(f.ok);
    struct dst_entry *a = dst_alloc(&dt_ops, nullptr, 1, 0, 0);
    struct dst_entry *b = dst_alloc(&dt_ops, nullptr, 1, 0, DST_NOCOUNT);
    KASSERT(a && b);
    KEXPECT_EQ(dst_entries_get_slow(&dt_ops), 1, "no-count entries are not counted");
    KEXPECT(a->path == a && a->input == dst_discard && a->output == dst_discard);
    KEXPECT(a->_metrics == ((unsigned long)dst_default_metrics | DST_METRICS_READ_ONLY));
    KEXPECT_EQ(atomic_read(&a->__refcnt), 1);

    // At or below the threshold the collector is not asked.
    KEXPECT_EQ(dt.gc_calls, 0);
    struct dst_entry *c = dst_alloc(&dt_ops, nullptr, 1, 0, 0);
    KEXPECT_EQ(dt.gc_calls, 0);
    // Above it (the fast read sees what left the per-CPU deltas): asked,
    // and its refusal refuses.
    dst_entries_add(&dt_ops, 1000);
    dt.gc_result = 1;
    KEXPECT(dst_alloc(&dt_ops, nullptr, 1, 0, 0) == nullptr);
    KEXPECT_EQ(dt.gc_calls, 1);
    dt.gc_result = 0;
    struct dst_entry *d = dst_alloc(&dt_ops, nullptr, 1, 0, 0);
    KEXPECT(d != nullptr);
    KEXPECT_EQ(dt.gc_calls, 2);
    // A threshold above every count is never passed, also one beyond
    // INT_MAX (the sysctls write any 32 bits).
    dt_ops.gc_thresh = 0x80000000u;
    struct dst_entry *e = dst_alloc(&dt_ops, nullptr, 1, 0, 0);
    KEXPECT(e != nullptr);
    KEXPECT_EQ(dt.gc_calls, 2);
    dst_entries_add(&dt_ops, -1000);

    struct dst_entry *all[] = { a, b, c, d, e };
    for (struct dst_entry *x : all) {
        if (!x)
            continue;
        atomic_dec(&x->__refcnt);
        KEXPECT(dst_destroy(x) == nullptr);
    }
    KEXPECT_EQ(dst_entries_get_slow(&dt_ops), 0);
    KEXPECT_EQ(atomic_read(&dt.destroyed), 5);
}

KTEST(dst, nocache_entry_goes_with_its_last_reference)
{
    fixture f;
    KASSERT(f.ok);
    struct dst_entry *dst = dst_alloc(&dt_ops, nullptr, 1, 0, DST_NOCACHE);
    KASSERT(dst);
    dst_hold(dst);
    dst_release(dst);
    rcu_barrier();
    KEXPECT_EQ(atomic_read(&dt.destroyed), 0);
    dst_release(dst);
    rcu_barrier();
    KEXPECT_EQ(atomic_read(&dt.destroyed), 1, "destroyed after a grace period");

    // A cached entry stays with its owner at zero references.
    struct dst_entry *kept = dst_alloc(&dt_ops, nullptr, 1, 0, 0);
    KASSERT(kept);
    dst_release(kept);
    rcu_barrier();
    KEXPECT_EQ(atomic_read(&dt.destroyed), 1);
    KEXPECT(dst_destroy(kept) == nullptr);
}

KTEST(dst, release_below_zero_warns)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    fixture f;
    KASSERT(f.ok);
    struct dst_entry *dst = dst_alloc(&dt_ops, nullptr, 0, 0, 0);
    KASSERT(dst);
    dst_release(dst);
    KEXPECT_EQ(atomic_read(&dst->__refcnt), -1);
    atomic_set(&dst->__refcnt, 0);
    dst_destroy(dst);
}

KTEST(dst, garbage_work_backs_off)
{
    fixture f;
    KASSERT(f.ok);
    cancel_delayed_work_sync(&dst_gc_work);
    dst_gc_task(nullptr);       // start from an empty garbage state
    KEXPECT_EQ(dst_garbage.timer_inc, (unsigned long)(120 * HZ));

    struct dst_entry *dst = dst_alloc(&dt_ops, nullptr, 1, 0, 0);
    KASSERT(dst);
    __dst_free(dst);
    KEXPECT_EQ(dst->obsolete, DST_OBSOLETE_DEAD);
    KEXPECT(dst->output == dst_discard, "no device: discards");
    KEXPECT_EQ(dst_garbage.timer_expires, (unsigned long)(HZ / 10));
    KEXPECT(delayed_work_pending(&dst_gc_work));

    // Finding nothing to free, the interval grows by half a second more
    // each run: 0.1, 0.6, 1.6, 3.1 s.
    const unsigned long want[] = { HZ * 6 / 10, HZ * 16 / 10, HZ * 31 / 10, HZ * 51 / 10 };
    for (unsigned long w : want) {
        cancel_delayed_work_sync(&dst_gc_work);
        dst_gc_task(nullptr);
        KEXPECT_EQ(dst_garbage.timer_expires, w);
        KEXPECT(delayed_work_pending(&dst_gc_work));
    }
    // Unreferenced: freed, and the work is not re-armed.
    dst_release(dst);
    cancel_delayed_work_sync(&dst_gc_work);
    dst_gc_task(nullptr);
    KEXPECT_EQ(atomic_read(&dt.destroyed), 1);
    KEXPECT(!delayed_work_pending(&dst_gc_work));
    KEXPECT_EQ(dst_garbage.timer_inc, (unsigned long)(120 * HZ));

    // A run that frees more than a tenth goes back to the shortest interval.
    struct dst_entry *x = dst_alloc(&dt_ops, nullptr, 1, 0, 0);
    struct dst_entry *y = dst_alloc(&dt_ops, nullptr, 0, 0, 0);
    KASSERT(x && y);
    __dst_free(x);
    cancel_delayed_work_sync(&dst_gc_work);
    dst_gc_task(nullptr);
    KEXPECT_EQ(dst_garbage.timer_expires, (unsigned long)(HZ * 6 / 10));
    __dst_free(y);
    cancel_delayed_work_sync(&dst_gc_work);
    dst_gc_task(nullptr);
    KEXPECT_EQ(dst_garbage.timer_expires, (unsigned long)(HZ / 10));
    dst_release(x);
}

KTEST(dst, device_down_discards_and_unregistration_moves_entries)
{
    fixture f;
    KASSERT(f.ok);
    net_ktest::test_netdev netdev("dtst%d");
    struct net_device *dev = netdev.dev;
    KASSERT(dev);
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    KEXPECT_EQ(err, 0);

    struct dst_entry *dst = dst_alloc(&dt_ops, dev, 1, 0, 0);
    KASSERT(dst);
    dst->output = dt_output;
    dst->input = dt_output;
    __dst_free(dst);
    KEXPECT(dst->output == dt_output, "the device is up: the functions stay");

    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KEXPECT(dst->output == dst_discard && dst->input == dst_discard);
    KEXPECT(atomic_read(&dt.ifdowns) >= 1);

    // The entry still holds the device: unregistration moves it away.
    unregister_netdev(dev);
    KEXPECT(dst->dev != dev);
    KEXPECT(dst->dev == init_net.loopback_dev);
    free_netdev(dev);
    netdev.dev = nullptr;
    dst_release(dst);
}

KTEST(dst, metrics_copy_on_write_has_one_winner)
{
    fixture f;
    KASSERT(f.ok);
    struct dst_entry *dst = dst_alloc(&dt_ops, nullptr, 1, 0, 0);
    KASSERT(dst);
    unsigned long shared = dst->_metrics;
    u32 *mine = dst_metrics_write_ptr(dst);
    KASSERT(mine);
    KEXPECT(!(dst->_metrics & DST_METRICS_READ_ONLY));
    mine[RTAX_MTU - 1] = 1400;
    KEXPECT_EQ(dst_metric_raw(dst, RTAX_MTU), 1400U);
    KEXPECT_EQ(dst_default_metrics[RTAX_MTU - 1], 0U, "the defaults are untouched");

    // A second writer that read the shared word loses and gets the winner's.
    KEXPECT(dst_cow_metrics_generic(dst, shared) == mine);
    // Back to the defaults; a loser then finds the shared word: null.
    dst_destroy_metrics_generic(dst);
    KEXPECT_EQ(dst->_metrics, shared);
    KEXPECT(dst_cow_metrics_generic(dst, (unsigned long)mine) == nullptr);
    atomic_dec(&dst->__refcnt);
    dst_destroy(dst);
}

KTEST(dst, packets_attach_with_and_without_references)
{
    fixture f;
    KASSERT(f.ok);
    struct dst_entry *cached = dst_alloc(&dt_ops, nullptr, 1, 0, 0);
    struct dst_entry *nocache = dst_alloc(&dt_ops, nullptr, 1, 0, DST_NOCACHE);
    KASSERT(cached && nocache);
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    struct sk_buff *skb2 = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb && skb2);

    rcu_read_lock();
    skb_dst_set_noref(skb, cached);
    skb_dst_set_noref(skb2, nocache);
    rcu_read_unlock();
    KEXPECT(skb_dst_is_noref(skb));
    KEXPECT_EQ(atomic_read(&cached->__refcnt), 1);
    KEXPECT(!skb_dst_is_noref(skb2), "a no-cache entry is attached with a reference");
    KEXPECT_EQ(atomic_read(&nocache->__refcnt), 2);

    // A copy shares the reference-less word; a referenced one gains one.
    struct sk_buff *c1 = skb_clone(skb, GFP_KERNEL);
    struct sk_buff *c2 = skb_clone(skb2, GFP_KERNEL);
    KASSERT(c1 && c2);
    KEXPECT_EQ(atomic_read(&cached->__refcnt), 1);
    KEXPECT_EQ(atomic_read(&nocache->__refcnt), 3);

    // Queued beyond the read section: a real reference.
    skb_dst_force(skb);
    KEXPECT(!skb_dst_is_noref(skb));
    KEXPECT_EQ(atomic_read(&cached->__refcnt), 2);

    kfree_skb(skb);
    kfree_skb(c1);
    kfree_skb(skb2);
    kfree_skb(c2);
    KEXPECT_EQ(atomic_read(&cached->__refcnt), 1);
    KEXPECT_EQ(atomic_read(&nocache->__refcnt), 1);
    dst_release(nocache);
    rcu_barrier();
    KEXPECT_EQ(atomic_read(&dt.destroyed), 1);
    atomic_dec(&cached->__refcnt);
    dst_destroy(cached);
}

// A packet queued past the read section it was routed in holds a real
// reference to its destination; a device that gives destinations back
// before its driver (IFF_XMIT_DST_RELEASE) hands the driver none.
KTEST(dst, queued_packets_hold_their_destination_until_the_device_drops_it)
{
    using namespace xmit_test;
    fixture f;
    KASSERT(f.ok);
    struct dst_entry *dst = dst_alloc(&dt_ops, nullptr, 1, 0, 0);
    struct net_device *dev = test_dev_create({});
    KASSERT(dst && dev);
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    auto send = [&](u32 seq) {
        struct sk_buff *skb = make_frame(dev, 100, 0, seq);
        if (!skb)
            return false;
        rcu_read_lock_bh();
        skb_dst_set_noref(skb, dst);
        bool ok = dev_queue_xmit(skb) == NET_XMIT_SUCCESS;
        rcu_read_unlock_bh();
        return ok;
    };

    // Sent at once through an empty queue to a device that keeps it.
    dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
    KEXPECT(send(0));
    KEXPECT(wait_sent(dev, 1));
    struct sk_buff *skb = skb_dequeue(&priv(dev)->sent);
    KASSERT(skb);
    KEXPECT(skb_dst(skb) == dst && !skb_dst_is_noref(skb));
    KEXPECT_EQ(atomic_read(&dst->__refcnt), 2);
    kfree_skb(skb);
    KEXPECT_EQ(atomic_read(&dst->__refcnt), 1);

    // Held in a stopped queue: referenced; sent to a releasing device:
    // dropped before the driver, the reference back.
    netif_tx_stop_queue(txq);
    KEXPECT(send(1) && send(2));
    KEXPECT_EQ(atomic_read(&dst->__refcnt), 3);
    dev->priv_flags |= IFF_XMIT_DST_RELEASE;
    netif_tx_wake_queue(txq);
    KEXPECT(wait_sent(dev, 2));
    while ((skb = skb_dequeue(&priv(dev)->sent))) {
        KEXPECT(!skb_dst(skb));
        kfree_skb(skb);
    }
    KEXPECT_EQ(atomic_read(&dst->__refcnt), 1);
    test_dev_destroy(dev);
    atomic_dec(&dst->__refcnt);
    dst_destroy(dst);
}
