// The queueing-discipline core: the qdisc object's life, the run loop that
// moves packets from a qdisc to the driver, the built-in disciplines "noop",
// "noqueue" and "pfifo_fast", attaching qdiscs when a device comes up and
// taking them off when it goes down, the transmit watchdog and the carrier.
#include <tovra/dst.h>
#include <tovra/sch_generic.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/gen_stats.h>
#include <tovra/if_vlan.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/delay.h>
#include <tovra/sched.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/printk.h>
#include <tovra/net_utils.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <tovra/interrupt.h>

// Packets leave a discipline through __qdisc_run, which takes them one at a time with dequeue_skb
// and passes them to sch_direct_xmit; a refused packet is parked in gso_skb and goes first next
// time. A transmit queue has two pointers: qdisc_sleeping is the attached discipline, qdisc the
// one in use, which stays noop_qdisc until activation. dev_init_scheduler comes first,
// dev_activate attaches and publishes, dev_deactivate puts noop back and waits for running
// transmitters, and dev_shutdown drops the references. The root lock guards a discipline's queue,
// and RCU keeps its memory valid for transmitters that already hold the pointer.
#define rtnl_deref(p) rcu_dereference_protected((p), rtnl_is_locked())

namespace {

// ---- noop, noqueue --------------------------------------------------------

int noop_enqueue(struct sk_buff *skb, struct Qdisc *)
{
    kfree_skb(skb);
    // The packet is gone, yet the code is the congestion one, not NET_XMIT_DROP, and no drop is
    // counted in the qdisc.
    return NET_XMIT_CN;
}

struct sk_buff *noop_dequeue(struct Qdisc *) { return nullptr; }

// ---- pfifo_fast -----------------------------------------------------------

constexpr int PFIFO_FAST_BANDS = 3;

extern "C" {
extern const u8 prio2band[TC_PRIO_MAX + 1];
extern const int bitmap2band[8];
// Band of each priority & 15; band 0 is served first.
const u8 prio2band[TC_PRIO_MAX + 1] = { 1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1 };

// The lowest non-empty band of a 3-bit band bitmap.
const int bitmap2band[8] = { -1, 0, 1, 0, 2, 0, 1, 0 };
}

// Bit n of bitmap is set exactly while q[n] holds a packet, so the band to serve is found by one
// table lookup. Enqueue, dequeue and reset must keep the two in step.
struct pfifo_fast_priv {
    u32 bitmap;
    struct sk_buff_head q[PFIFO_FAST_BANDS];
};

struct pfifo_fast_priv *pfifo_fast_priv_of(struct Qdisc *qdisc)
{
    return (struct pfifo_fast_priv *)qdisc_priv(qdisc);
}

int pfifo_fast_enqueue(struct sk_buff *skb, struct Qdisc *qdisc)
{
    // The limit follows the device's queue length as it is now.
    if (skb_queue_len(&qdisc->q) < qdisc_dev(qdisc)->tx_queue_len) {
        // The mask keeps the index inside the 16-entry table whatever the sender set: priority 6
        // gives band 0, and priority 17 becomes 1 and gives band 2.
        int band = prio2band[skb->priority & TC_PRIO_MAX];
        struct pfifo_fast_priv *priv = pfifo_fast_priv_of(qdisc);
        priv->bitmap |= 1U << band;
        // The packets sit in the bands' own lists, so the list qdisc->q stays empty and only its
        // qlen is used, as the total over the bands. It must be counted by hand here and in
        // dequeue, since the limit check above reads it.
        qdisc->q.qlen++;
        __skb_queue_tail(&priv->q[band], skb);
        qdisc->qstats.backlog += qdisc_pkt_len(skb);
        return NET_XMIT_SUCCESS;
    }
    return qdisc_drop(skb, qdisc);
}

struct sk_buff *pfifo_fast_dequeue(struct Qdisc *qdisc)
{
    struct pfifo_fast_priv *priv = pfifo_fast_priv_of(qdisc);
    // With packets in bands 1 and 2 the bitmap is 6 and bitmap2band[6] is 1, so band 2 waits until
    // band 1 is empty. An empty bitmap gives -1.
    int band = bitmap2band[priv->bitmap];
    if (band < 0)
        return nullptr;
    struct sk_buff_head *list = &priv->q[band];
    // Not checked for null: a set bit promises a non-empty band. A bit left set on an empty list
    // would make the next line use a null packet.
    struct sk_buff *skb = __skb_dequeue(list);
    qdisc->qstats.backlog -= qdisc_pkt_len(skb);
    qdisc_bstats_update(qdisc, skb);
    qdisc->q.qlen--;
    if (skb_queue_empty(list))
        priv->bitmap &= ~(1U << band);
    return skb;
}

struct sk_buff *pfifo_fast_peek(struct Qdisc *qdisc)
{
    struct pfifo_fast_priv *priv = pfifo_fast_priv_of(qdisc);
    int band = bitmap2band[priv->bitmap];
    return band < 0 ? nullptr : skb_peek(&priv->q[band]);
}

void pfifo_fast_reset(struct Qdisc *qdisc)
{
    struct pfifo_fast_priv *priv = pfifo_fast_priv_of(qdisc);
    // Also empties the counters, which purging the bands does not touch because they belong to the
    // outer qdisc.
    for (int band = 0; band < PFIFO_FAST_BANDS; band++)
        __skb_queue_purge(&priv->q[band]);
    priv->bitmap = 0;
    qdisc->qstats.backlog = 0;
    qdisc->q.qlen = 0;
}

int pfifo_fast_dump(struct Qdisc *, struct sk_buff *skb)
{
    struct tc_prio_qopt opt = { .bands = PFIFO_FAST_BANDS, .priomap = {} };
    // The table's 16 bytes are reported as they stand; the map is fixed, as these operations have
    // no change method.
    memcpy(&opt.priomap, prio2band, TC_PRIO_MAX + 1);
    if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
        return -1;
    return (int)skb->len;
}

int pfifo_fast_init(struct Qdisc *qdisc, struct nlattr *)
{
    struct pfifo_fast_priv *priv = pfifo_fast_priv_of(qdisc);
    // The variant without lock setup is enough, because the bands are only touched under the
    // qdisc's own locking.
    for (int band = 0; band < PFIFO_FAST_BANDS; band++)
        __skb_queue_head_init(&priv->q[band]);
    qdisc->flags |= QDISC_F_CAN_BYPASS;
    return 0;
}

// ---- the run loop ---------------------------------------------------------

// The packet the driver refused last goes first, once its queue can take it.
struct sk_buff *dequeue_skb(struct Qdisc *q)
{
    struct sk_buff *skb = q->gso_skb;
    const struct netdev_queue *txq = q->dev_queue;
    if (unlikely(skb)) {
        // The parked packet may belong to another transmit queue than the qdisc's own, so the
        // queue to test is looked up from the packet. While that queue is stopped nothing else is
        // dequeued either, which keeps the order.
        txq = skb_get_tx_queue(txq->dev, skb);
        if (netif_xmit_frozen_or_stopped(txq))
            return nullptr;
        q->gso_skb = nullptr;
        // Undoes the count made by dev_requeue_skb. With two packets queued and one parked, qlen
        // is 3 before this line and 2 after it.
        q->q.qlen--;
        return skb;
    }
    // With a single transmit queue its state is known before a packet is chosen, so a stopped
    // queue saves a dequeue and a requeue. With several queues the target depends on the packet,
    // and sch_direct_xmit does the test.
    if ((q->flags & QDISC_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(txq))
        return nullptr;
    return q->dequeue(q);
}

// Parks a packet in the one-packet slot gso_skb and schedules another run. Called with the root
// lock held; the slot is free then, because dequeue_skb empties it before it lets any other packet
// out. The result is always 0, which ends the current run.
int dev_requeue_skb(struct sk_buff *skb, struct Qdisc *q)
{
    skb_dst_force(skb);
    q->gso_skb = skb;
    q->qstats.requeues++;
    q->q.qlen++;    // the requeued packet counts in the queue length
    __netif_schedule(q);
    return 0;
}

// The driver's lock was busy: when the sender itself holds the queue, that
// is the driver re-entering itself, and the packet is lost; otherwise it is
// contention, from another CPU or from another task of this one.
int handle_dev_cpu_collision(struct sk_buff *skb, struct netdev_queue *dev_queue,
                             struct Qdisc *q)
{
    if (unlikely(txq_locked_by_current(dev_queue))) {
        kfree_skb(skb);
        net_warn_ratelimited("Dead loop on netdevice %s, fix it urgently!\n",
                             dev_queue->dev->name);
        // The lost packet does not block the queue: a non-zero length lets the run continue with
        // the next one, whereas the requeue below returns 0 and stops it.
        return (int)q->q.qlen;
    }
    __this_cpu_inc(softnet_data.cpu_collision);
    return dev_requeue_skb(skb, q);
}

// ---- activation -----------------------------------------------------------

void attach_one_default_qdisc(struct net_device *dev, struct netdev_queue *dev_queue, void *)
{
    // A device with no queue length gets the shared noqueue object and nothing is allocated.
    struct Qdisc *qdisc = &noqueue_qdisc;
    if (dev->tx_queue_len) {
        const struct Qdisc_ops *ops = qdisc_default_ops_get();
        qdisc = ops ? qdisc_create_dflt(dev_queue, ops, TC_HANDLE_ROOT) : nullptr;
        // qdisc_create_dflt takes a module reference of its own for the new qdisc, so the one that
        // came with ops is given back whether or not creation worked.
        if (ops)
            module_put(ops->owner);
        if (!qdisc) {
            netdev_info(dev, "activation failed\n");
            // qdisc_sleeping keeps its earlier value, noop after dev_init_scheduler, so the queue
            // discards packets instead of using a null pointer.
            return;
        }
        if (!netif_is_multiqueue(dev))
            qdisc->flags |= QDISC_F_ONETXQUEUE;
    }
    dev_queue->qdisc_sleeping = qdisc;
}

void attach_default_qdiscs(struct net_device *dev)
{
    if (!netif_is_multiqueue(dev) || dev->tx_queue_len == 0) {
        netdev_for_each_tx_queue(dev, attach_one_default_qdisc, nullptr);
        dev->qdisc = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
        // The root is held twice, by queue 0 and by dev->qdisc, and dev_shutdown drops both. A
        // created qdisc starts with a count of 1 and has 2 here; with only 1, the second drop
        // would touch a dead object.
        atomic_inc(&dev->qdisc->refcnt);
    } else {
        // With several queues the root is an mq qdisc, and its attach method is left to set up the
        // individual queues. If creation fails, dev->qdisc stays noop and the next dev_activate
        // tries again.
        struct Qdisc *qdisc =
            qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_HANDLE_ROOT);
        if (qdisc) {
            dev->qdisc = qdisc;
            qdisc->ops->attach(qdisc);
        }
    }
}

// Publishes the attached qdisc as the one in use. The deactivated mark is cleared before the
// pointer is published, so that a transmitter finding the qdisc does not see the old mark.
// Built-in qdiscs are shared between devices and are not marked.
void transition_one_qdisc(struct net_device *, struct netdev_queue *dev_queue, void *need_watchdog)
{
    struct Qdisc *new_qdisc = dev_queue->qdisc_sleeping;
    if (!(new_qdisc->flags & QDISC_F_BUILTIN))
        clear_bit(__QDISC_STATE_DEACTIVATED, &new_qdisc->state);
    rcu_assign_pointer(dev_queue->qdisc, new_qdisc);
    if (need_watchdog && new_qdisc != &noqueue_qdisc) {
        // Zero means "no time of its own": the watchdog then falls back to dev->trans_start, which
        // dev_activate sets just before starting the timer. A stale time from before the
        // deactivation would look like a timeout.
        dev_queue->trans_start = 0;
        *(int *)need_watchdog = 1;
    }
}

void dev_deactivate_queue(struct net_device *, struct netdev_queue *dev_queue, void *qdisc_default)
{
    // A plain read is enough, as the rtnl lock is held and keeps the pointer from changing.
    struct Qdisc *qdisc = rtnl_deref(dev_queue->qdisc);
    if (!qdisc)
        return;
    // Mark, pointer switch and reset happen under one hold of the root lock, so no packet can be
    // queued between them by a sender that checks the mark under the same lock.
    spin_lock_bh(qdisc_lock(qdisc));
    if (!(qdisc->flags & QDISC_F_BUILTIN))
        set_bit(__QDISC_STATE_DEACTIVATED, &qdisc->state);
    rcu_assign_pointer(dev_queue->qdisc, (struct Qdisc *)qdisc_default);
    qdisc_reset(qdisc);
    spin_unlock_bh(qdisc_lock(qdisc));
}

bool some_qdisc_is_busy(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *dev_queue = netdev_get_tx_queue(dev, i);
        // The sleeping pointer is examined because the active one is already noop after
        // dev_deactivate_queue.
        struct Qdisc *q = dev_queue->qdisc_sleeping;
        spinlock_t *root_lock = qdisc_lock(q);
        spin_lock_bh(root_lock);
        // A qdisc counts as busy both while it runs and while a run is merely scheduled; testing
        // only the first would miss a run about to start.
        bool busy = qdisc_is_running(q) || test_bit(__QDISC_STATE_SCHED, &q->state);
        spin_unlock_bh(root_lock);
        if (busy)
            return true;
    }
    return false;
}

void dev_init_scheduler_queue(struct net_device *, struct netdev_queue *dev_queue, void *qdisc)
{
    rcu_assign_pointer(dev_queue->qdisc, (struct Qdisc *)qdisc);
    dev_queue->qdisc_sleeping = (struct Qdisc *)qdisc;
}

// Both pointers are moved to the default before the reference is dropped, so the queue does not
// lead new readers to a qdisc that is being destroyed.
void shutdown_scheduler_queue(struct net_device *, struct netdev_queue *dev_queue,
                              void *qdisc_default)
{
    struct Qdisc *qdisc = dev_queue->qdisc_sleeping;
    if (qdisc) {
        rcu_assign_pointer(dev_queue->qdisc, (struct Qdisc *)qdisc_default);
        dev_queue->qdisc_sleeping = (struct Qdisc *)qdisc_default;
        qdisc_destroy(qdisc);
    }
}

// ---- the transmit watchdog --------------------------------------------------

constexpr int DEFAULT_WATCHDOG_TIMEO = 5 * HZ;

// A card whose interrupt is on its way has done its part, typically the
// completion that wakes the queue; while that interrupt waits for a CPU to
// take it or for its handler thread to run (on a CPU held by a machine stop
// gathering the others, or a virtual CPU its host does not run), the time
// the queue stays stopped is the system's. Judged by that time alone, a
// healthy card would be reported hung and reset, losing the frame in its
// other buffer; it is looked at again at the next expiry.
bool device_interrupt_pending(struct net_device *dev)
{
    // Without a known interrupt number the answer is no, and the timeout is judged by time alone.
    return dev->irq > 0 && irq_handling_pending((unsigned int)dev->irq);
}

// Timer handler. A pending timer owns one device reference, which this handler must release at its
// end; it reports at most one stopped queue per expiry.
extern "C" void dev_watchdog(unsigned long arg)
{
    struct net_device *dev = (struct net_device *)arg;

    netif_tx_lock(dev);
    if (!qdisc_tx_is_noop(dev) && netif_device_present(dev) && netif_running(dev) &&
        netif_carrier_ok(dev)) {
        bool some_queue_timedout = false;
        unsigned int i;
        unsigned long trans_start = 0;
        for (i = 0; i < dev->num_tx_queues; i++) {
            struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
            // The queue's own time wins over the device's. With a timeout of 500 jiffies and a
            // start at 1000, the queue is still in time at 1500 and late at 1501; time_after keeps
            // this right when jiffies wraps.
            trans_start = txq->trans_start ? txq->trans_start : dev->trans_start;
            if (netif_xmit_stopped(txq) &&
                time_after(jiffies, trans_start + (unsigned long)dev->watchdog_timeo) &&
                !device_interrupt_pending(dev)) {
                some_queue_timedout = true;
                txq->trans_timeout++;
                // Leaves i at the late queue, whose number the warning below prints.
                break;
            }
        }
        if (some_queue_timedout) {
            WARN_ONCE(1, KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n",
                      dev->name, netdev_drivername(dev), i);
            // Called without a null test: __netdev_watchdog_up does not start the timer for a
            // driver that lacks this method. It runs with the transmit lock held, so it must not
            // sleep.
            dev->netdev_ops->ndo_tx_timeout(dev);
        }
        // mod_timer returns 0 if the timer was idle, and the new pending timer then needs its own
        // reference. If it was already pending, whoever armed it took one, and a second would
        // leak.
        if (!mod_timer(&dev->watchdog_timer,
                       round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo)))
            dev_hold(dev);
    }
    netif_tx_unlock(dev);
    // Releases the reference of the expiry that brought us here, last of all, because the device
    // may go away with it.
    dev_put(dev);
}

void dev_watchdog_down(struct net_device *dev)
{
    netif_tx_lock_bh(dev);
    // Only a timer that was still pending gives its reference back here. If the handler has
    // already started, it drops the reference itself, and doing it twice would free the device too
    // early.
    if (del_timer(&dev->watchdog_timer))
        dev_put(dev);
    netif_tx_unlock_bh(dev);
}

void qdisc_rcu_free(struct callback_head *head)
{
    struct Qdisc *qdisc = container_of(head, struct Qdisc, callback_head);
    // The qdisc may start some bytes into its allocation, and kfree needs the address kzalloc
    // returned.
    kfree((char *)qdisc - qdisc->padded);
}

} // namespace

extern "C" {

// ---- built-in objects -----------------------------------------------------

struct Qdisc_ops noop_qdisc_ops = {
    .id = "noop",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};
EXPORT_SYMBOL(noop_qdisc_ops);

struct netdev_queue noop_netdev_queue = {
    .qdisc = &noop_qdisc,
    .qdisc_sleeping = &noop_qdisc,
};

// One static object serves every inactive queue. QDISC_F_BUILTIN makes qdisc_destroy ignore it, so
// its reference count has no effect on its life.
struct Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = QDISC_F_BUILTIN,
    .ops = &noop_qdisc_ops,
    .list = LIST_HEAD_INIT(noop_qdisc.list),
    .dev_queue = &noop_netdev_queue,
    .q = { .lock = __SPIN_LOCK_UNLOCKED(noop_qdisc.q.lock) },
    .busylock = __SPIN_LOCK_UNLOCKED(noop_qdisc.busylock),
};
EXPORT_SYMBOL(noop_qdisc);

struct Qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

struct netdev_queue noqueue_netdev_queue = {
    .qdisc = &noqueue_qdisc,
    .qdisc_sleeping = &noqueue_qdisc,
};

// No enqueue: the transmit core sees a queue-less device.
struct Qdisc noqueue_qdisc = {
    .enqueue = nullptr,
    .dequeue = noop_dequeue,
    .flags = QDISC_F_BUILTIN,
    .ops = &noqueue_qdisc_ops,
    .list = LIST_HEAD_INIT(noqueue_qdisc.list),
    .dev_queue = &noqueue_netdev_queue,
    .q = { .lock = __SPIN_LOCK_UNLOCKED(noqueue_qdisc.q.lock) },
    .busylock = __SPIN_LOCK_UNLOCKED(noqueue_qdisc.busylock),
};

struct Qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(struct pfifo_fast_priv),
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .dump = pfifo_fast_dump,
    .owner = THIS_MODULE,
};
EXPORT_SYMBOL(pfifo_fast_ops);

const struct Qdisc_ops *default_qdisc_ops = &pfifo_fast_ops;
EXPORT_SYMBOL(default_qdisc_ops);

// ---- the run loop ---------------------------------------------------------

int sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
                    struct netdev_queue *txq, spinlock_t *root_lock)
{
    // Starting from busy makes a stopped or frozen queue, where the driver is not called, take the
    // same requeue path as a driver that refuses.
    int ret = NETDEV_TX_BUSY;

    // New packets may be queued while the driver works.
    spin_unlock(root_lock);
    // The root lock is released before the driver's lock is taken and retaken after it is dropped,
    // so the two are not nested here. Other CPUs may change the qdisc meanwhile, which is why qlen
    // is read only afterwards.
    HARD_TX_LOCK(dev, txq, smp_processor_id());
    if (!netif_xmit_frozen_or_stopped(txq))
        ret = dev_hard_start_xmit(skb, dev, txq);
    HARD_TX_UNLOCK(dev, txq);
    spin_lock(root_lock);

    if (dev_xmit_complete(ret)) {
        // The driver has consumed the packet, so it must not be touched again. The result is the
        // number still waiting; zero ends the run.
        ret = (int)q->q.qlen;
    } else if (ret == NETDEV_TX_LOCKED) {
        ret = handle_dev_cpu_collision(skb, txq, q);
    } else {
        if (unlikely(ret != NETDEV_TX_BUSY))
            net_warn_ratelimited("BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
        ret = dev_requeue_skb(skb, q);
    }
    // Packets may remain, but a queue that has just filled up cannot take them, so the run ends
    // instead of dequeuing a packet only to park it.
    if (ret && netif_xmit_frozen_or_stopped(txq))
        ret = 0;
    return ret;
}

// Root lock held and the running state set; ends with it cleared, the lock
// still held.
void __qdisc_run(struct Qdisc *q)
{
    int quota = weight_p;

    for (;;) {
        struct sk_buff *skb = dequeue_skb(q);
        if (!skb)
            break;
        // A destination attached without a reference must not outlive the
        // caller's RCU section; the requeue path takes one.
        WARN_ON_ONCE(skb_dst_is_noref(skb));
        struct net_device *dev = qdisc_dev(q);
        struct netdev_queue *txq = skb_get_tx_queue(dev, skb);
        if (!sch_direct_xmit(skb, q, dev, txq, qdisc_lock(q)))
            break;
        // One run is bounded, so a busy queue cannot hold the CPU. With a weight of 64, the 64th
        // packet brings quota to 0 and the rest is left to a scheduled run. This point is reached
        // only if packets remain and the queue accepts them.
        if (--quota <= 0 || need_resched()) {
            __netif_schedule(q);
            break;
        }
    }
    // Every way out of the loop comes through here; a running state left set would keep others
    // from running this qdisc and make dev_deactivate_many wait forever.
    qdisc_run_end(q);
}

// ---- life of a qdisc ------------------------------------------------------

struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops)
{
    size_t size = QDISC_ALIGN(sizeof(struct Qdisc)) + (size_t)ops->priv_size;
    void *p = kzalloc(size, GFP_KERNEL);
    if (!p)
        return (struct Qdisc *)ERR_PTR(-ENOBUFS);
    struct Qdisc *sch = (struct Qdisc *)QDISC_ALIGN((unsigned long)p);
    if ((void *)sch != p) {
        // Hot fields on a cache line of their own: over-allocate and align.
        kfree(p);
        p = kzalloc(size + QDISC_ALIGNTO - 1, GFP_KERNEL);
        if (!p)
            return (struct Qdisc *)ERR_PTR(-ENOBUFS);
        sch = (struct Qdisc *)QDISC_ALIGN((unsigned long)p);
        // With an alignment of 64 and p at 0x1010, sch is 0x1040 and padded is 48. In the aligned
        // case padded stays 0 from kzalloc.
        sch->padded = (int)((char *)sch - (char *)p);
    }
    INIT_LIST_HEAD(&sch->list);
    skb_queue_head_init(&sch->q);
    spin_lock_init(&sch->busylock);
    sch->ops = ops;
    sch->enqueue = ops->enqueue;
    sch->dequeue = ops->dequeue;
    sch->dev_queue = dev_queue;
    dev_hold(qdisc_dev(sch));
    atomic_set(&sch->refcnt, 1);
    return sch;
}

void (*qdisc_create_dflt_hook)(const struct Qdisc_ops *ops);

struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops,
                                u32 parentid)
{
    // Read once, so that the pointer tested is the pointer called even if it is changed in
    // between.
    if (auto hook = READ_ONCE(qdisc_create_dflt_hook))
        hook(ops);
    // The operations may live in a module, which must not be unloaded while a qdisc uses them.
    // qdisc_destroy releases this reference; only a failed allocation has to do it by hand.
    if (!try_module_get(ops->owner))
        return nullptr;
    struct Qdisc *sch = qdisc_alloc(dev_queue, ops);
    if (IS_ERR(sch)) {
        module_put(ops->owner);
        return nullptr;
    }
    sch->parent = parentid;
    if (!ops->init || ops->init(sch, nullptr) == 0)
        return sch;
    // Drops the module and device references as well. The reset and destroy methods also run after
    // a failed init, so they must cope with a partly set up qdisc.
    qdisc_destroy(sch);
    return nullptr;
}
EXPORT_SYMBOL(qdisc_create_dflt);

// Under the qdisc's root lock.
void qdisc_reset(struct Qdisc *qdisc)
{
    const struct Qdisc_ops *ops = qdisc->ops;
    if (ops->reset)
        ops->reset(qdisc);
    if (qdisc->gso_skb) {
        kfree_skb(qdisc->gso_skb);
        qdisc->gso_skb = nullptr;
        // The parked packet was counted in qlen but is in no list. With three queued and one
        // parked, qdisc_reset_queue leaves qlen at 1, and this clears it.
        qdisc->q.qlen = 0;
    }
}
EXPORT_SYMBOL(qdisc_reset);

void qdisc_destroy(struct Qdisc *qdisc)
{
    // Only the last holder gets past this line, and built-in objects never do.
    if (!qdisc || (qdisc->flags & QDISC_F_BUILTIN) || !atomic_dec_and_test(&qdisc->refcnt))
        return;
    const struct Qdisc_ops *ops = qdisc->ops;
    qdisc_list_del(qdisc);
    qdisc_put_stab(rtnl_deref(qdisc->stab));
    gen_kill_estimator(&qdisc->bstats, &qdisc->rate_est);
    // Reset must precede destroy, which may tear down what reset still uses; the module reference
    // goes after both, since their code may be in that module.
    if (ops->reset)
        ops->reset(qdisc);
    if (ops->destroy)
        ops->destroy(qdisc);
    module_put(ops->owner);
    dev_put(qdisc_dev(qdisc));
    kfree_skb(qdisc->gso_skb);
    // Transmitters may still hold the pointer inside their RCU section.
    call_rcu(&qdisc->callback_head, qdisc_rcu_free);
}
EXPORT_SYMBOL(qdisc_destroy);

// Attaches a qdisc, or noop for null, and returns the old one, which the caller must dispose of.
// The new one does not carry traffic yet: the active pointer is noop until dev_activate publishes
// it.
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc)
{
    struct Qdisc *oqdisc = dev_queue->qdisc_sleeping;
    spinlock_t *root_lock = qdisc_lock(oqdisc);
    spin_lock_bh(root_lock);
    // An old qdisc that has other holders keeps its packets, as it may still be in use elsewhere.
    if (oqdisc && atomic_read(&oqdisc->refcnt) <= 1)
        qdisc_reset(oqdisc);
    if (!qdisc)
        qdisc = &noop_qdisc;
    dev_queue->qdisc_sleeping = qdisc;
    rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    spin_unlock_bh(root_lock);
    return oqdisc;
}
EXPORT_SYMBOL(dev_graft_qdisc);

// ---- activation and deactivation ------------------------------------------

void dev_activate(struct net_device *dev)
{
    if (dev->qdisc == &noop_qdisc)
        attach_default_qdiscs(dev);
    // Carrier off: link watch finishes the activation when it comes on.
    if (!netif_carrier_ok(dev))
        return;
    int need_watchdog = 0;
    netdev_for_each_tx_queue(dev, transition_one_qdisc, &need_watchdog);
    struct netdev_queue *ingress = dev_ingress_queue(dev);
    if (ingress)
        transition_one_qdisc(dev, ingress, nullptr);
    if (need_watchdog) {
        // Set before the timer starts, so queues whose own time was cleared get a full timeout
        // from now.
        dev->trans_start = jiffies;
        dev_watchdog_up(dev);
    }
}
EXPORT_SYMBOL(dev_activate);

// Works on a whole list so that one grace period serves all devices, however many are closed. It
// sleeps, so it must not be called from atomic context.
void dev_deactivate_many(struct list_head *head)
{
    struct net_device *dev;
    bool sync_needed = false;

    list_for_each_entry(dev, head, close_list) {
        netdev_for_each_tx_queue(dev, dev_deactivate_queue, &noop_qdisc);
        if (dev_ingress_queue(dev))
            dev_deactivate_queue(dev, dev_ingress_queue(dev), &noop_qdisc);
        dev_watchdog_down(dev);
        sync_needed |= !dev->dismantle;
    }
    // Transmitters that read the old pointer are done after one grace
    // period; a dismantled device's caller waits for its own.
    if (sync_needed)
        synchronize_net();
    list_for_each_entry(dev, head, close_list) {
        // The grace period covers transmitters that were inside their RCU section, but a run
        // already scheduled can still be outstanding, so it is polled for.
        while (some_qdisc_is_busy(dev))
            msleep(1);
    }
}

void dev_deactivate(struct net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    dev_deactivate_many(&single);
    // Unlinks the list head on the stack, so that the device's close_list does not keep pointing
    // into this frame after the return.
    list_del(&single);
}
EXPORT_SYMBOL(dev_deactivate);

void dev_init_scheduler(struct net_device *dev)
{
    dev->qdisc = &noop_qdisc;
    netdev_for_each_tx_queue(dev, dev_init_scheduler_queue, &noop_qdisc);
    if (dev_ingress_queue(dev))
        dev_init_scheduler_queue(dev, dev_ingress_queue(dev), &noop_qdisc);
    setup_timer(&dev->watchdog_timer, dev_watchdog, (unsigned long)dev);
}

void dev_shutdown(struct net_device *dev)
{
    netdev_for_each_tx_queue(dev, shutdown_scheduler_queue, &noop_qdisc);
    if (dev_ingress_queue(dev))
        shutdown_scheduler_queue(dev, dev_ingress_queue(dev), &noop_qdisc);
    // The queues' references went above; this is the one held by dev->qdisc. The device must have
    // been deactivated before, or the watchdog may still be pending, which the warning below
    // reports.
    qdisc_destroy(dev->qdisc);
    dev->qdisc = &noop_qdisc;
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

// ---- watchdog, carrier, transmit time --------------------------------------

void __netdev_watchdog_up(struct net_device *dev)
{
    if (!dev->netdev_ops->ndo_tx_timeout)
        return;
    // Zero or a negative value means the driver chose none and gets five seconds.
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = DEFAULT_WATCHDOG_TIMEO;
    if (!mod_timer(&dev->watchdog_timer,
                   round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo)))
        dev_hold(dev);
}

void dev_watchdog_up(struct net_device *dev)
{
    __netdev_watchdog_up(dev);
}

// Finds the latest transmit time of the device or its queues and stores it back in
// dev->trans_start. For a VLAN device it is the real device below that is asked and updated.
unsigned long dev_trans_start(struct net_device *dev)
{
    if (is_vlan_dev(dev))
        dev = vlan_dev_real_dev(dev);
    unsigned long res = dev->trans_start;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        unsigned long val = netdev_get_tx_queue(dev, i)->trans_start;
        // Zero marks a queue without a time since activation and must not be compared, because
        // time_after could take it for a recent one when jiffies is near its wrap.
        if (val && time_after(val, res))
            res = val;
    }
    dev->trans_start = res;
    return res;
}
EXPORT_SYMBOL(dev_trans_start);

// ---- shared queue helpers ---------------------------------------------------

int qdisc_drop(struct sk_buff *skb, struct Qdisc *sch)
{
    kfree_skb(skb);
    qdisc_qstats_drop(sch);
    return NET_XMIT_DROP;
}

// Checks no limit; that is left to the caller, as in the fifo enqueue methods.
int qdisc_enqueue_tail(struct sk_buff *skb, struct Qdisc *sch)
{
    __skb_queue_tail(&sch->q, skb);
    sch->qstats.backlog += qdisc_pkt_len(skb);
    return NET_XMIT_SUCCESS;
}
EXPORT_SYMBOL(qdisc_enqueue_tail);

struct sk_buff *qdisc_dequeue_head(struct Qdisc *sch)
{
    struct sk_buff *skb = __skb_dequeue(&sch->q);
    if (likely(skb)) {
        sch->qstats.backlog -= qdisc_pkt_len(skb);
        // Sent bytes and packets are counted on leaving the queue, so packets dropped by the two
        // drop helpers below do not enter these totals.
        qdisc_bstats_update(sch, skb);
    }
    return skb;
}
EXPORT_SYMBOL(qdisc_dequeue_head);

struct sk_buff *qdisc_peek_head(struct Qdisc *sch)
{
    return skb_peek(&sch->q);
}
EXPORT_SYMBOL(qdisc_peek_head);

void qdisc_reset_queue(struct Qdisc *sch)
{
    __skb_queue_purge(&sch->q);
    sch->qstats.backlog = 0;
}
EXPORT_SYMBOL(qdisc_reset_queue);

// Drops the newest packet and returns its length, 0 if the queue is empty. The drop counter is
// left to the caller.
unsigned int qdisc_queue_drop(struct Qdisc *sch)
{
    struct sk_buff *skb = __skb_dequeue_tail(&sch->q);
    if (!skb)
        return 0;
    unsigned int len = qdisc_pkt_len(skb);
    sch->qstats.backlog -= len;
    kfree_skb(skb);
    return len;
}
EXPORT_SYMBOL(qdisc_queue_drop);

unsigned int qdisc_queue_drop_head(struct Qdisc *sch)
{
    struct sk_buff *skb = __skb_dequeue(&sch->q);
    if (!skb)
        return 0;
    // The length must be read before the packet is freed. As in the tail variant, the caller
    // counts the drop, as pfifo_tail_enqueue does.
    unsigned int len = qdisc_pkt_len(skb);
    sch->qstats.backlog -= len;
    kfree_skb(skb);
    return len;
}
EXPORT_SYMBOL(qdisc_queue_drop_head);

} // extern "C"
