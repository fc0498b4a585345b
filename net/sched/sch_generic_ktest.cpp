// Queueing disciplines on the queues of test devices: pfifo_fast's bands
// and limit, the FIFO kinds' limits and bypass rule, blackhole, the mq root
// of a multiqueue device, activation rules, the run loop's quota, the life
// of a qdisc, and the class services.
#include <tovra/ktest.h>
#include <tovra/bottom_half.h>
#include <tovra/slab.h>
#include <tovra/hrtimer.h>
#include <tovra/netdev_rx.h>
#include <tovra/timekeeping.h>
#include <tovra/module.h>
#include <tovra/percpu.h>
#include <tovra/pkt_sched.h>
#include <tovra/gen_stats.h>
#include <tovra/netlink.h>
#include <tovra/ktest_threads.h>
#include "xmit_dev_ktest.h"

using namespace xmit_test;

namespace {

// Enqueues like the transmit core: length accounted, under the root lock.
int enqueue(struct Qdisc *q, struct sk_buff *skb)
{
    spin_lock_bh(qdisc_lock(q));
    int rc = qdisc_enqueue_root(skb, q);
    spin_unlock_bh(qdisc_lock(q));
    return rc;
}

struct sk_buff *dequeue(struct Qdisc *q)
{
    spin_lock_bh(qdisc_lock(q));
    struct sk_buff *skb = q->dequeue(q);
    spin_unlock_bh(qdisc_lock(q));
    return skb;
}

// A qdisc of ops on queue 0 of dev, not installed anywhere.
struct Qdisc *make_qdisc(struct net_device *dev, const struct Qdisc_ops *ops)
{
    return qdisc_create_dflt(netdev_get_tx_queue(dev, 0), ops, TC_HANDLE_ROOT);
}

KTEST(net_sched, pfifo_fast_serves_bands_by_priority)
{
    struct net_device *dev = test_dev_create({ .up = false });
    KASSERT(dev);
    struct Qdisc *q = make_qdisc(dev, &pfifo_fast_ops);
    KASSERT(q);
    KEXPECT(q->flags & QDISC_F_CAN_BYPASS);
    KEXPECT(dequeue(q) == nullptr);
    KEXPECT_EQ(q->bstats.packets, 0u);
    KEXPECT_EQ(q->qstats.backlog, 0u);

    // Priorities in send order; band 0 (6, 7) first, then band 1, then 2;
    // 22 & 15 = 6.
    const u32 prios[] = { 0, 1, 6, 2, 7, 5, 3, 4, 22 };
    const u32 want[] = { 6, 7, 22, 0, 4, 1, 2, 5, 3 };
    unsigned int bytes = 0;
    for (u32 i = 0; i < ARRAY_SIZE(prios); i++) {
        KEXPECT_EQ(enqueue(q, make_frame(dev, 100 + i, 0, prios[i], prios[i])), NET_XMIT_SUCCESS);
        bytes += 100 + i;
    }
    KEXPECT_EQ(q->q.qlen, 9u);
    KEXPECT_EQ(q->qstats.backlog, bytes);
    for (u32 i = 0; i < ARRAY_SIZE(want); i++) {
        struct sk_buff *skb = dequeue(q);
        KASSERT(skb);
        KEXPECT_EQ(frame_seq(skb), want[i], "position %u", i);
        kfree_skb(skb);
    }
    KEXPECT(dequeue(q) == nullptr);
    KEXPECT_EQ(q->q.qlen, 0u);
    KEXPECT_EQ(q->qstats.backlog, 0u);
    KEXPECT_EQ(q->bstats.packets, 9u);
    KEXPECT_EQ(q->bstats.bytes, (u64)bytes);

    // The limit is the device's queue length as it is at each enqueue.
    dev->tx_queue_len = 3;
    for (u32 i = 0; i < 3; i++)
        KEXPECT_EQ(enqueue(q, make_frame(dev, 64, 0, i)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(enqueue(q, make_frame(dev, 64, 0, 3)), NET_XMIT_DROP);
    KEXPECT_EQ(q->qstats.drops, 1u);
    dev->tx_queue_len = 0;
    spin_lock_bh(qdisc_lock(q));
    qdisc_reset(q);
    spin_unlock_bh(qdisc_lock(q));
    KEXPECT_EQ(q->q.qlen, 0u);
    KEXPECT_EQ(enqueue(q, make_frame(dev, 64, 0, 4)), NET_XMIT_DROP);
    KEXPECT_EQ(q->qstats.drops, 2u);
    qdisc_destroy(q);
    test_dev_destroy(dev);
}

KTEST(net_sched, fifo_limits_drops_and_bypass)
{
    struct net_device *dev = test_dev_create({ .up = false });
    KASSERT(dev);
    KEXPECT_EQ(dev->mtu, 1500u);
    KEXPECT_EQ(dev->hard_header_len, 14);
    struct {
        const struct Qdisc_ops *ops;
        u32 limit;
        unsigned int len;       // of every packet
        int sent;
        int queued;             // after the sends
        u32 drops;
        bool bypass;
        int last_rc;
    } cases[] = {
        { &pfifo_qdisc_ops, 0, 64, 2, 0, 2, false, NET_XMIT_DROP },
        { &pfifo_qdisc_ops, 1, 64, 2, 1, 1, true, NET_XMIT_DROP },
        { &pfifo_qdisc_ops, 3, 64, 3, 3, 0, true, NET_XMIT_SUCCESS },
        { &bfifo_qdisc_ops, 1000, 400, 3, 2, 1, false, NET_XMIT_DROP },
        { &bfifo_qdisc_ops, 1000, 1001, 1, 0, 1, false, NET_XMIT_DROP },
        { &bfifo_qdisc_ops, 1514, 500, 3, 3, 0, true, NET_XMIT_SUCCESS },
        { &pfifo_head_drop_qdisc_ops, 2, 64, 5, 2, 3, true, NET_XMIT_CN },
    };
    for (auto &c : cases) {
        struct Qdisc *q = make_qdisc(dev, c.ops);
        KASSERT(q);
        KEXPECT_EQ(fifo_set_limit(q, c.limit), 0);
        KEXPECT_EQ(q->limit, c.limit);
        KEXPECT_EQ(!!(q->flags & QDISC_F_CAN_BYPASS), c.bypass, "%s %u", c.ops->id, c.limit);
        int rc = 0;
        for (int i = 0; i < c.sent; i++)
            rc = enqueue(q, make_frame(dev, c.len, 0, (u32)i));
        KEXPECT_EQ(rc, c.last_rc, "%s %u", c.ops->id, c.limit);
        KEXPECT_EQ(q->q.qlen, (u32)c.queued, "%s %u", c.ops->id, c.limit);
        KEXPECT_EQ(q->qstats.drops, c.drops, "%s %u", c.ops->id, c.limit);
        KEXPECT_EQ(q->qstats.backlog, (u32)c.queued * c.len);
        // Head drop keeps the newest.
        if (c.ops == &pfifo_head_drop_qdisc_ops) {
            struct sk_buff *skb = dequeue(q);
            KEXPECT_EQ(frame_seq(skb), 3u);
            kfree_skb(skb);
        }
        qdisc_destroy(q);
    }

    // Defaults without options on a device without a queue length.
    dev->tx_queue_len = 0;
    struct Qdisc *q = make_qdisc(dev, &pfifo_qdisc_ops);
    KASSERT(q);
    KEXPECT_EQ(q->limit, 1u);
    qdisc_destroy(q);
    q = make_qdisc(dev, &bfifo_qdisc_ops);
    KASSERT(q);
    KEXPECT_EQ(q->limit, 1514u);
    qdisc_destroy(q);
    // A queue length whose frames' bytes a 32-bit limit cannot hold gets the
    // largest limit, not what is left of the product modulo 2^32 (here
    // 2408 bytes, less than two frames).
    dev->tx_queue_len = 2836836;
    q = make_qdisc(dev, &bfifo_qdisc_ops);
    KASSERT(q);
    KEXPECT_EQ(q->limit, 0xffffffffu);
    KEXPECT(q->flags & QDISC_F_CAN_BYPASS);
    // Lengths as large as a size table gives: the third would carry the
    // byte backlog past 32 bits and is dropped, not let in on what wraps.
    for (u32 i = 0; i < 3; i++) {
        struct sk_buff *skb = make_frame(dev, 64, 0, i);
        KASSERT(skb);
        qdisc_skb_cb(skb)->pkt_len = 0x7fffffff;
        spin_lock_bh(qdisc_lock(q));
        int rc = q->enqueue(skb, q);
        spin_unlock_bh(qdisc_lock(q));
        KEXPECT_EQ(rc, i < 2 ? NET_XMIT_SUCCESS : NET_XMIT_DROP, "packet %u", i);
    }
    KEXPECT_EQ(q->q.qlen, 2u);
    KEXPECT_EQ(q->qstats.backlog, 0xfffffffeu);
    KEXPECT_EQ(q->qstats.drops, 1u);
    qdisc_destroy(q);
    dev->tx_queue_len = 0;
    q = make_qdisc(dev, &bfifo_qdisc_ops);
    KASSERT(q);
    // Options shorter than the limit are refused and change nothing.
    alignas(4) u8 buf[NLA_HDRLEN + 4] = {};
    auto *nla = (struct nlattr *)buf;
    nla->nla_type = TCA_OPTIONS;
    nla->nla_len = NLA_HDRLEN + 2;
    KEXPECT_EQ(q->ops->change(q, nla), -EINVAL);
    KEXPECT_EQ(q->limit, 1514u);
    qdisc_destroy(q);

    // Another kind is left alone.
    dev->tx_queue_len = 16;
    q = make_qdisc(dev, &pfifo_fast_ops);
    KASSERT(q);
    KEXPECT_EQ(fifo_set_limit(q, 1), 0);
    KEXPECT_EQ(q->limit, 0u);
    qdisc_destroy(q);

    // A default child of a classful parent.
    struct Qdisc parent = {};
    parent.handle = 0x00050000;
    parent.dev_queue = netdev_get_tx_queue(dev, 0);
    q = fifo_create_dflt(&parent, &pfifo_qdisc_ops, 7);
    KASSERT(!IS_ERR(q));
    KEXPECT_EQ(q->parent, 0x00050001u);
    KEXPECT_EQ(q->limit, 7u);
    qdisc_destroy(q);
    test_dev_destroy(dev);
}

KTEST(net_sched, blackhole_counts_drops_and_reports_success)
{
    struct net_device *dev = test_dev_create({ .up = false });
    KASSERT(dev);
    struct Qdisc *q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &blackhole_qdisc_ops);
    KASSERT(!IS_ERR(q));
    for (u32 i = 0; i < 3; i++)
        KEXPECT_EQ(enqueue(q, make_frame(dev, 64, 0, i)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(q->qstats.drops, 3u);
    KEXPECT_EQ(q->q.qlen, 0u);
    qdisc_destroy(q);
    test_dev_destroy(dev);
}

int count_classes(struct Qdisc *, unsigned long cl, struct qdisc_walker *w)
{
    return cl == 3 ? -1 : 0;
}

// A class statistics section of an mq root, as a dump writes it: under the
// root's statistics lock, the first queue's.
struct class_stats_dump {
    struct Qdisc *root;
    unsigned long cl;
    struct sk_buff *skb;
    atomic_t done;
    int rc;
};

int dump_class_stats(void *arg)
{
    auto *c = (class_stats_dump *)arg;
    struct gnet_dump d;
    c->rc = gnet_stats_start_copy(c->skb, TCA_STATS2, qdisc_root_sleeping_lock(c->root), &d);
    if (c->rc == 0)
        c->rc = c->root->ops->cl_ops->dump_stats(c->root, c->cl, &d);
    if (c->rc == 0)
        c->rc = gnet_stats_finish_copy(&d);
    atomic_set(&c->done, 1);
    return 0;
}

KTEST(net_sched, multiqueue_device_gets_an_mq_root_with_a_child_per_queue)
{
    struct net_device *dev = test_dev_create({ .txqs = 4 });
    KASSERT(dev);
    struct Qdisc *root = dev->qdisc;
    KASSERT(root->ops == &mq_qdisc_ops);
    KEXPECT(root->flags & QDISC_F_MQROOT);
    for (unsigned int n = 0; n < 4; n++) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, n);
        struct Qdisc *child = txq->qdisc_sleeping;
        KEXPECT(child->ops == &pfifo_fast_ops);
        KEXPECT(child->flags & QDISC_F_ONETXQUEUE);
        KEXPECT_EQ(child->parent, TC_H_MAKE(root->handle, n + 1));
        KEXPECT(rcu_dereference_raw(txq->qdisc) == child);
    }
    const struct Qdisc_class_ops *cops = root->ops->cl_ops;
    KEXPECT_EQ(cops->get(root, TC_H_MAKE(root->handle, 3)), 3ul);
    KEXPECT_EQ(cops->get(root, TC_H_MAKE(root->handle, 5)), 0ul);
    KEXPECT(cops->leaf(root, 2) == netdev_get_tx_queue(dev, 1)->qdisc_sleeping);
    struct tcmsg tcm = {};
    tcm.tcm_handle = root->handle;
    netdev_get_tx_queue(dev, 1)->qdisc_sleeping->handle = 0x00070000;
    KEXPECT_EQ(cops->dump(root, 2, nullptr, &tcm), 0);
    KEXPECT_EQ(tcm.tcm_parent, TC_HANDLE_ROOT);
    KEXPECT_EQ(tcm.tcm_info, 0x00070000u);
    KEXPECT_EQ(TC_H_MIN(tcm.tcm_handle), 2u);
    tcm.tcm_parent = TC_H_MAKE(root->handle, 9);
    KEXPECT(cops->select_queue(root, &tcm) == netdev_get_tx_queue(dev, 0));
    tcm.tcm_parent = TC_H_MAKE(root->handle, 4);
    KEXPECT(cops->select_queue(root, &tcm) == netdev_get_tx_queue(dev, 3));
    struct qdisc_walker w = { .stop = 0, .skip = 1, .count = 0, .fn = count_classes };
    cops->walk(root, &w);
    KEXPECT_EQ(w.stop, 1);
    KEXPECT_EQ(w.count, 2);

    // The root's counters are the children's sum.
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 2));
    struct sk_buff *skb = make_frame(dev, 300, 0, 0);
    skb_record_rx_queue(skb, 2);
    KEXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    KEXPECT_EQ(root->ops->dump(root, nullptr), 0);
    KEXPECT_EQ(root->q.qlen, 1u);
    KEXPECT_EQ(root->bstats.packets, 1u);
    KEXPECT_EQ(root->qstats.requeues, 1u);
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 2));
    KEXPECT(wait_sent(dev, 1));

    // A class's counters are read under its child's own lock, not only
    // the first queue's: a dump waits for a writer inside the child's.
    struct Qdisc *child = netdev_get_tx_queue(dev, 2)->qdisc_sleeping;
    class_stats_dump c = { root, 3, alloc_skb(256, GFP_KERNEL), ATOMIC_INIT(0), -1 };
    KASSERT(c.skb);
    struct task_struct *t =
        locking_ktest::make_fifo_thread(dump_class_stats, &c, 1, "ktest_mq_stats");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);     // read while it may have ended
    spin_lock_bh(qdisc_lock(child));
    u64 bytes = child->bstats.bytes;
    child->bstats.bytes = bytes | (1ull << 32);     // a carry half done
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &qdisc_lock(child)->lock, &c.done);
    KEXPECT(!atomic_read(&c.done), "read while the child's writer held its lock");
    child->bstats.bytes = bytes + 1000;
    spin_unlock_bh(qdisc_lock(child));
    KASSERT(yield_until([&] { return atomic_read(&c.done) != 0; }, 60), "the dump never ended");
    KEXPECT_EQ(c.rc, 0);
    struct nlattr *stats = nla_find((struct nlattr *)c.skb->data, (int)c.skb->len, TCA_STATS2);
    struct nlattr *basic = stats ? nla_find_nested(stats, TCA_STATS_BASIC) : nullptr;
    KASSERT(basic && nla_len(basic) == (int)sizeof(struct gnet_stats_basic));
    struct gnet_stats_basic got;
    memcpy(&got, nla_data(basic), sizeof(got));
    KEXPECT_EQ(got.bytes, bytes + 1000);
    kfree_skb(c.skb);
    put_task_struct(t);

    // Only as the root of a multiqueue device.
    struct Qdisc *q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops);
    KASSERT(!IS_ERR(q));
    q->parent = TC_H_MAKE(0x00010000, 1);
    KEXPECT_EQ(q->ops->init(q, nullptr), -EOPNOTSUPP);
    qdisc_destroy(q);
    test_dev_destroy(dev);

    dev = test_dev_create({});
    KASSERT(dev);
    KEXPECT(dev->qdisc->ops == &pfifo_fast_ops);
    KEXPECT(dev->qdisc == netdev_get_tx_queue(dev, 0)->qdisc_sleeping);
    q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops);
    KASSERT(!IS_ERR(q));
    q->parent = TC_HANDLE_ROOT;
    KEXPECT_EQ(q->ops->init(q, nullptr), -EOPNOTSUPP);
    qdisc_destroy(q);
    test_dev_destroy(dev);
}

KTEST(net_sched, activation_waits_for_the_carrier_and_deactivation_empties)
{
    struct net_device *dev = test_dev_create({ .up = false });
    KASSERT(dev);
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    KEXPECT(dev->qdisc == &noop_qdisc);
    KEXPECT(txq->qdisc_sleeping == &noop_qdisc);
    netif_carrier_off(dev);
    rtnl_lock();
    KEXPECT_EQ(dev_open(dev), 0);
    rtnl_unlock();
    KEXPECT(txq->qdisc_sleeping->ops == &pfifo_fast_ops);
    KEXPECT(rcu_dereference_raw(txq->qdisc) == &noop_qdisc);
    KEXPECT_EQ(dev_queue_xmit(make_frame(dev, 64, 0, 0)), NET_XMIT_CN);

    // What link watch does at carrier-on.
    netif_carrier_on(dev);
    dev_activate(dev);
    struct Qdisc *q = txq->qdisc_sleeping;
    KEXPECT(rcu_dereference_raw(txq->qdisc) == q);
    KEXPECT(!test_bit(__QDISC_STATE_DEACTIVATED, &q->state));

    netif_tx_stop_queue(txq);
    for (u32 i = 0; i < 3; i++)
        KEXPECT_EQ(dev_queue_xmit(make_frame(dev, 64, 0, i)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(q->q.qlen, 3u);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    // The configured qdisc stays, emptied and marked; the active one is noop.
    KEXPECT(txq->qdisc_sleeping == q);
    KEXPECT_EQ(q->q.qlen, 0u);
    KEXPECT(test_bit(__QDISC_STATE_DEACTIVATED, &q->state));
    KEXPECT(rcu_dereference_raw(txq->qdisc) == &noop_qdisc);
    KEXPECT_EQ(skb_queue_len(&priv(dev)->sent), 0u);
    netif_tx_start_queue(txq);
    test_dev_destroy(dev);
}

KTEST(net_sched, run_loop_yields_after_the_device_weight)
{
    struct net_device *dev = test_dev_create({ .tx_queue_len = 200 });
    KASSERT(dev);
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    struct Qdisc *q = txq->qdisc_sleeping;
    netif_tx_stop_queue(txq);
    for (u32 i = 0; i < 100; i++)
        KEXPECT_EQ(dev_queue_xmit(make_frame(dev, 64, 0, i)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(q->q.qlen, 100u);
    netif_tx_start_queue(txq);

    // One run sends one weight's worth and hands the rest to the softirq,
    // which runs when this section ends.
    local_bh_disable();
    spin_lock(qdisc_lock(q));
    qdisc_run(q);
    spin_unlock(qdisc_lock(q));
    u32 after_one_run = skb_queue_len(&priv(dev)->sent);
    bool scheduled = test_bit(__QDISC_STATE_SCHED, &q->state);
    local_bh_enable();
    KEXPECT_EQ(after_one_run, (u32)weight_p);
    KEXPECT(scheduled);
    KEXPECT(wait_sent(dev, 100));
    u32 seq = 0;
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&priv(dev)->sent))) {
        KEXPECT_EQ(frame_seq(skb), seq);
        seq++;
        kfree_skb(skb);
    }
    test_dev_destroy(dev);
}

KTEST(net_sched, qdisc_references_and_built_in_qdiscs)
{
    struct net_device *dev = test_dev_create({ .up = false });
    KASSERT(dev);
    struct Qdisc *q = make_qdisc(dev, &pfifo_fast_ops);
    KASSERT(q);
    KEXPECT_EQ((unsigned long)q % QDISC_ALIGNTO, 0ul);
    atomic_inc(&q->refcnt);
    qdisc_destroy(q);
    KEXPECT_EQ(atomic_read(&q->refcnt), 1);
    qdisc_destroy(q);
    qdisc_destroy(&noop_qdisc);
    qdisc_destroy(&noqueue_qdisc);
    KEXPECT_EQ(atomic_read(&noop_qdisc.refcnt), 0);
    KEXPECT(noop_qdisc.flags & QDISC_F_BUILTIN);
    // noop frees what it is given.
    KEXPECT_EQ(noop_qdisc.enqueue(make_frame(dev, 64, 0, 0), &noop_qdisc), NET_XMIT_CN);
    KEXPECT(noqueue_qdisc.enqueue == nullptr);
    test_dev_destroy(dev);
}

namespace {

// A kind kept in a module of its own, made the default; the attaching step
// is held before it takes the kind's module while the setting moves on.
struct module dflt_module;
struct Qdisc_ops dflt_ops = {
    .next = nullptr,
    .cl_ops = nullptr,
    .id = "ktest_dflt",
    .priv_size = 0,
    .enqueue = nullptr,
    .dequeue = nullptr,
    .peek = nullptr,
    .drop = nullptr,
    .init = nullptr,
    .reset = nullptr,
    .destroy = nullptr,
    .change = nullptr,
    .attach = nullptr,
    .dump = nullptr,
    .dump_stats = nullptr,
    .owner = &dflt_module,
};

struct {
    struct task_struct *task;
    char before[IFNAMSIZ];   // the default the window switches back to
    bool switched;
    int set_err;
    unsigned long refs;      // the kind's module references in the window
} dflt_window;

void switch_default_meanwhile(const struct Qdisc_ops *ops)
{
    if (current != dflt_window.task || ops != &dflt_ops || dflt_window.switched)
        return;
    dflt_window.switched = true;
    dflt_window.set_err = qdisc_set_default(dflt_window.before);
    // Nothing else holds the module now: unloading it could go ahead unless
    // the attaching step holds its own reference.
    dflt_window.refs = module_refcount(&dflt_module);
}

} // namespace

// Devices take the default kind with a module reference of their own: the
// setting may change the default, dropping the old kind's module, between
// the device reading the default and making its qdisc.
KTEST(net_sched, default_kind_is_held_while_a_device_attaches_it)
{
    if (!dflt_module.refptr)
        dflt_module.refptr = alloc_percpu(struct module_ref);
    KASSERT(dflt_module.refptr);
    KASSERT(register_qdisc(&dflt_ops) == 0);
    const struct Qdisc_ops *before = default_qdisc_ops;
    const unsigned int queue_counts[] = { 1, 4 };
    for (unsigned int txqs : queue_counts) {
        memset(&dflt_window, 0, sizeof(dflt_window));
        qdisc_get_default(dflt_window.before, sizeof(dflt_window.before));
        dflt_window.task = current;
        KASSERT(qdisc_set_default("ktest_dflt") == 0, "%u queues", txqs);
        struct net_device *dev = test_dev_create({ .txqs = txqs, .up = false });
        KASSERT(dev, "%u queues", txqs);
        WRITE_ONCE(qdisc_create_dflt_hook, switch_default_meanwhile);
        rtnl_lock();
        KEXPECT_EQ(dev_open(dev), 0, "%u queues", txqs);
        rtnl_unlock();
        WRITE_ONCE(qdisc_create_dflt_hook, nullptr);
        KEXPECT(dflt_window.switched && dflt_window.set_err == 0, "%u queues", txqs);
        KEXPECT_EQ(dflt_window.refs, 1ul, "%u queues", txqs);
        // The queue made in the window is of the kind it read.
        struct Qdisc *q0 = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
        KEXPECT(q0->ops == &dflt_ops, "%u queues", txqs);
        if (txqs > 1)
            KEXPECT(netdev_get_tx_queue(dev, 1)->qdisc_sleeping->ops == before);
        test_dev_destroy(dev);
        KEXPECT_EQ(module_refcount(&dflt_module), 0ul, "%u queues: no reference left", txqs);
        KEXPECT(default_qdisc_ops == before);
    }
    KEXPECT_EQ(unregister_qdisc(&dflt_ops), 0);
}

// ---- class services ------------------------------------------------------------------

struct test_class {
    struct Qdisc_class_common common;
};

KTEST(net_sched, class_hash_grows_past_three_quarters)
{
    struct net_device *dev = test_dev_create({});
    KASSERT(dev);
    struct Qdisc *sch = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
    struct Qdisc_class_hash h;
    KASSERT(qdisc_class_hash_init(&h) == 0);
    KEXPECT_EQ(h.hashsize, 4u);
    struct test_class cls[40];
    for (u32 i = 0; i < 40; i++) {
        cls[i].common.classid = TC_H_MAKE(0x00010000, i + 1);
        qdisc_class_hash_insert(&h, &cls[i].common);
        qdisc_class_hash_grow(sch, &h);
        if (i == 2)
            KEXPECT_EQ(h.hashsize, 4u);     // 12 > 12 is false
        if (i == 3)
            KEXPECT_EQ(h.hashsize, 8u);
    }
    KEXPECT_EQ(h.hashelems, 40u);
    KEXPECT_EQ(h.hashsize, 64u);
    for (u32 i = 0; i < 40; i++)
        KEXPECT(qdisc_class_find(&h, cls[i].common.classid) == &cls[i].common);
    KEXPECT(qdisc_class_find(&h, TC_H_MAKE(0x00010000, 41)) == nullptr);
    qdisc_class_hash_remove(&h, &cls[7].common);
    KEXPECT(qdisc_class_find(&h, cls[7].common.classid) == nullptr);
    KEXPECT_EQ(h.hashelems, 39u);
    qdisc_class_hash_destroy(&h);
    test_dev_destroy(dev);
}

KTEST(net_sched, shaping_watchdog_wakes_the_qdisc_unless_deactivated)
{
    struct net_device *dev = test_dev_create({});
    KASSERT(dev);
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    struct Qdisc *q = txq->qdisc_sleeping;
    struct qdisc_watchdog wd;
    qdisc_watchdog_init(&wd, q);
    netif_tx_stop_queue(txq);
    KEXPECT_EQ(dev_queue_xmit(make_frame(dev, 64, 0, 0)), NET_XMIT_SUCCESS);
    netif_tx_start_queue(txq);
    // Armed far ahead, the mark holds however long the host stalls here;
    // armed again close by, expiry clears it and schedules the qdisc,
    // which sends.
    qdisc_watchdog_schedule_ns(&wd, (u64)ktime_to_ns(ktime_get()) + 10ull * NSEC_PER_SEC);
    KEXPECT(test_bit(__QDISC_STATE_THROTTLED, &q->state));
    qdisc_watchdog_schedule_ns(&wd, (u64)ktime_to_ns(ktime_get()) + 1000000);
    KEXPECT(wait_sent(dev, 1));
    KEXPECT(!test_bit(__QDISC_STATE_THROTTLED, &q->state));
    qdisc_watchdog_cancel(&wd);

    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    qdisc_watchdog_schedule_ns(&wd, (u64)ktime_to_ns(ktime_get()) + 1000000);
    KEXPECT(!test_bit(__QDISC_STATE_THROTTLED, &q->state));
    KEXPECT(!hrtimer_active(&wd.timer));
    qdisc_watchdog_cancel(&wd);
    test_dev_destroy(dev);
}

KTEST(net_sched, tree_queue_length_decrease_of_zero_changes_nothing)
{
    struct net_device *dev = test_dev_create({});
    KASSERT(dev);
    struct Qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
    u32 drops = q->qstats.drops;
    qdisc_tree_decrease_qlen(q, 0);
    // A root's parent is the device root: the walk ends there.
    qdisc_tree_decrease_qlen(q, 2);
    KEXPECT_EQ(q->qstats.drops, drops);
    KEXPECT_EQ(q->q.qlen, 0u);
    qdisc_warn_nonwc("test", q);
    qdisc_warn_nonwc("test", q);
    KEXPECT(q->flags & QDISC_F_WARN_NONWC);
    test_dev_destroy(dev);
}

} // namespace
