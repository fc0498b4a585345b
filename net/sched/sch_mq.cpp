// "mq": the root of a device with several transmit queues. It holds no
// packets: every transmit queue gets its own child, shown as class
// queue + 1.
#include <tovra/sch_generic.h>
#include <tovra/gen_stats.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/export.h>
#include <tovra/errno.h>

namespace {

// The children made at init, until attach hands them to their queues.
struct mq_sched {
    // Owned array, filled from index 0 up, so the first null ends the filled part. Null once
    // mq_attach or mq_destroy has let go of it.
    struct Qdisc **qdiscs;
};

struct mq_sched *mq_priv(struct Qdisc *sch) { return (struct mq_sched *)qdisc_priv(sch); }

// Destroys the children only while this discipline still owns them, as when mq_init fails halfway.
// After mq_attach the array is null, and the early return leaves the grafted children to their
// queues.
extern "C" void mq_destroy(struct Qdisc *sch)
{
    struct net_device *dev = qdisc_dev(sch);
    struct mq_sched *priv = mq_priv(sch);
    if (!priv->qdiscs)
        return;
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ntx++)
        qdisc_destroy(priv->qdiscs[ntx]);
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

extern "C" int mq_init(struct Qdisc *sch, struct nlattr *)
{
    struct net_device *dev = qdisc_dev(sch);
    struct mq_sched *priv = mq_priv(sch);
    if (sch->parent != TC_HANDLE_ROOT || !netif_is_multiqueue(dev))
        return -EOPNOTSUPP;
    // num_tx_queues counts inactive queues too, so these also get a child. The zeroed memory
    // matters: mq_destroy stops at the first null entry.
    priv->qdiscs = (struct Qdisc **)kcalloc(dev->num_tx_queues, sizeof(priv->qdiscs[0]),
                                            GFP_KERNEL);
    if (!priv->qdiscs)
        return -ENOMEM;
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        const struct Qdisc_ops *ops = qdisc_default_ops_get();
        // The child's parent minor is the queue index plus one, since minor 0 is the discipline
        // itself: under handle 8001:0, queue 0 gets 8001:1 and queue 3 gets 8001:4.
        struct Qdisc *qdisc = ops ? qdisc_create_dflt(netdev_get_tx_queue(dev, ntx), ops,
                                                      TC_H_MAKE(TC_H_MAJ(sch->handle), ntx + 1))
                                  : nullptr;
        if (ops)
            module_put(ops->owner);
        // Missing default ops end here as well, also as -ENOMEM. mq_destroy drops the children
        // stored so far; this slot is still null.
        if (!qdisc) {
            mq_destroy(sch);
            return -ENOMEM;
        }
        priv->qdiscs[ntx] = qdisc;
        qdisc->flags |= QDISC_F_ONETXQUEUE;
    }
    sch->flags |= QDISC_F_MQROOT;
    return 0;
}

extern "C" void mq_attach(struct Qdisc *sch)
{
    struct net_device *dev = qdisc_dev(sch);
    struct mq_sched *priv = mq_priv(sch);
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        struct Qdisc *qdisc = priv->qdiscs[ntx];
        struct Qdisc *old = dev_graft_qdisc(qdisc->dev_queue, qdisc);
        if (old)
            qdisc_destroy(old);
        if (ntx < dev->real_num_tx_queues)
            qdisc_list_add(qdisc);
    }
    // Only the array goes, as the children now belong to their queues. The null keeps mq_destroy
    // from destroying them as well.
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

// The children's counters summed into the root's.
extern "C" int mq_dump(struct Qdisc *sch, struct sk_buff *)
{
    struct net_device *dev = qdisc_dev(sch);
    // Start from zero, since the sums below would otherwise add to those of the previous dump.
    sch->q.qlen = 0;
    memset(&sch->bstats, 0, sizeof(sch->bstats));
    memset(&sch->qstats, 0, sizeof(sch->qstats));
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        struct Qdisc *qdisc = netdev_get_tx_queue(dev, ntx)->qdisc_sleeping;
        spin_lock_bh(qdisc_lock(qdisc));
        sch->q.qlen += qdisc->q.qlen;
        sch->bstats.bytes += qdisc->bstats.bytes;
        sch->bstats.packets += qdisc->bstats.packets;
        sch->qstats.qlen += qdisc->qstats.qlen;
        sch->qstats.backlog += qdisc->qstats.backlog;
        sch->qstats.drops += qdisc->qstats.drops;
        sch->qstats.requeues += qdisc->qstats.requeues;
        sch->qstats.overlimits += qdisc->qstats.overlimits;
        spin_unlock_bh(qdisc_lock(qdisc));
    }
    return 0;
}

// Class numbers run from 1 to num_tx_queues. For class 0, cl - 1 wraps to the largest unsigned
// long, so the one comparison refuses it too. With 4 queues, class 4 gives index 3 and class 5
// gives null.
struct netdev_queue *mq_queue_get(struct Qdisc *sch, unsigned long cl)
{
    struct net_device *dev = qdisc_dev(sch);
    unsigned long ntx = cl - 1;
    if (ntx >= dev->num_tx_queues)
        return nullptr;
    return netdev_get_tx_queue(dev, (unsigned int)ntx);
}

// A parent whose minor names no queue, such as 8001:0, falls back to queue 0.
struct netdev_queue *mq_select_queue(struct Qdisc *sch, struct tcmsg *tcm)
{
    struct netdev_queue *dev_queue = mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent));
    return dev_queue ? dev_queue : netdev_get_tx_queue(qdisc_dev(sch), 0);
}

// cl must be a class for which mq_get gives nonzero. A running device is stopped around the swap
// and started again after it. Unlike mq_attach, this hands the previous child back through old
// instead of destroying it.
extern "C" int mq_graft(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_, struct Qdisc **old)
{
    struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
    struct net_device *dev = qdisc_dev(sch);
    if (dev->flags & IFF_UP)
        dev_deactivate(dev);
    *old = dev_graft_qdisc(dev_queue, new_);
    if (new_)
        new_->flags |= QDISC_F_ONETXQUEUE;
    if (dev->flags & IFF_UP)
        dev_activate(dev);
    return 0;
}

struct Qdisc *mq_leaf(struct Qdisc *sch, unsigned long cl)
{
    return mq_queue_get(sch, cl)->qdisc_sleeping;
}

// The class reference is just the queue index plus one, and 0 means no such class. No count is
// taken, so mq_put has nothing to release.
unsigned long mq_get(struct Qdisc *sch, u32 classid)
{
    unsigned int ntx = TC_H_MIN(classid);
    return mq_queue_get(sch, ntx) ? ntx : 0;
}

void mq_put(struct Qdisc *, unsigned long) {}

int mq_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *, struct tcmsg *tcm)
{
    struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
    tcm->tcm_parent = TC_HANDLE_ROOT;
    tcm->tcm_handle |= TC_H_MIN(cl);
    tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
    return 0;
}

int mq_dump_class_stats(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d)
{
    struct Qdisc *child = mq_queue_get(sch, cl)->qdisc_sleeping;
    // The section holds the first queue's lock; another child's counters
    // move under its own, and a 64-bit count read without it can tear.
    spinlock_t *lock = qdisc_lock(child);
    // If the child's lock is the one d already holds, taking it again would deadlock.
    bool other = lock != d->lock;
    if (other)
        spin_lock_bh(lock);
    child->qstats.qlen = child->q.qlen;
    struct gnet_stats_basic_packed bstats = child->bstats;
    struct gnet_stats_queue qstats = child->qstats;
    if (other)
        spin_unlock_bh(lock);
    if (gnet_stats_copy_basic(d, &bstats) < 0 || gnet_stats_copy_queue(d, &qstats) < 0)
        return -1;
    return 0;
}

// The first skip classes are passed over but counted. With 4 queues and skip 2, fn sees classes 3
// and 4 and count ends at 4; if fn fails on class 4, stop is set and count stays at 3.
void mq_walk(struct Qdisc *sch, struct qdisc_walker *arg)
{
    struct net_device *dev = qdisc_dev(sch);
    if (arg->stop)
        return;
    arg->count = arg->skip;
    for (unsigned int ntx = (unsigned int)arg->skip; ntx < dev->num_tx_queues; ntx++) {
        if (arg->fn(sch, ntx + 1, arg) < 0) {
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

extern "C" {
extern const struct Qdisc_class_ops mq_class_ops;
// No change or delete, as the classes mirror the device's queues. qdisc_tree_decrease_qlen tests
// qlen_notify before calling it, so null is fine there.
const struct Qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .qlen_notify = nullptr,
    .get = mq_get,
    .put = mq_put,
    .change = nullptr,
    .delete_ = nullptr,
    .walk = mq_walk,
    .tcf_chain = nullptr,
    .bind_tcf = nullptr,
    .unbind_tcf = nullptr,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};
}

} // namespace

extern "C" {
// Without enqueue, dequeue and peek: the kind registry fills in the noop ones.
struct Qdisc_ops mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(struct mq_sched),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .dump = mq_dump,
    .owner = THIS_MODULE,
};
}
