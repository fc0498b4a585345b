// The transmit core on test devices and the loopback device: packets sent
// from every CPU at once come back through loopback intact and in order per
// sender; a stopped queue holds packets in the qdisc until it is woken; a
// busy driver gets the packet again, and a lock-less one whose lock is
// busy loses it only to its own sender; a hung queue trips the watchdog,
// though not while the device's interrupt waits for its handler; a
// device without a queue refuses to transmit into itself, and tasks of one
// CPU inside such transmits are not taken for that; queue selection
// and the steering maps.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/cpu.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/bottom_half.h>
#include <tovra/net_namespace.h>
#include <tovra/netdev_rx.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/netlink.h>
#include <tovra/net.h>
#include <tovra/ktest_irq.h>
#include <tovra/irq.h>
#include <uapi/tovra/if_arp.h>
#include "../sched/xmit_dev_ktest.h"

using namespace xmit_test;

namespace {

// ---- loopback from every CPU ----------------------------------------------------

constexpr int LO_FRAMES = 300;
constexpr int MAX_SENDERS = 8;

struct lo_run {
    struct packet_type pt;
    atomic_t received;
    atomic_t broken;                    // bytes not as sent
    atomic_t out_of_order;
    u32 next_seq[MAX_SENDERS];          // per sender; each sender's frames arrive on one CPU
    spinlock_t lock;
    wait_queue_head_t wq;
    struct completion started[MAX_SENDERS];
    int total;
};
lo_run *lo;

int lo_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    // eth_type_trans pulled the link header: look at the whole frame.
    unsigned int len = skb->len + ETH_HLEN;
    u8 *frame = skb_mac_header(skb);
    struct frame_head h;
    if (skb_linearize(skb) || len < sizeof(h)) {
        atomic_inc(&lo->broken);
    } else {
        frame = skb_mac_header(skb);
        memcpy(&h, frame, sizeof(h));
        if (h.sender >= MAX_SENDERS || !frame_intact(frame, len)) {
            atomic_inc(&lo->broken);
        } else {
            spin_lock(&lo->lock);
            if (h.seq != lo->next_seq[h.sender])
                atomic_inc(&lo->out_of_order);
            lo->next_seq[h.sender] = h.seq + 1;
            spin_unlock(&lo->lock);
        }
    }
    kfree_skb(skb);
    if (atomic_inc_return(&lo->received) == lo->total)
        wake_up(&lo->wq);
    return 0;
}

struct sender_arg {
    struct net_device *dev;
    u16 id;
    int sent_ok;
};

int lo_sender(void *data)
{
    auto *a = (struct sender_arg *)data;
    for (int i = 0; i < LO_FRAMES; i++) {
        unsigned int len = 60 + (unsigned int)(i * 37 % 1440);
        struct sk_buff *skb = make_frame(a->dev, len, a->id, (u32)i);
        if (skb && dev_queue_xmit(skb) == NET_XMIT_SUCCESS)
            a->sent_ok++;
    }
    complete(&lo->started[a->id]);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

KTEST(net_xmit, loopback_delivers_intact_and_in_order_from_every_cpu)
{
    struct net_device *dev = init_net.loopback_dev;
    KASSERT(dev != nullptr);
    KEXPECT_EQ(dev->ifindex, 1);

    rtnl_lock();
    bool was_up = dev->flags & IFF_UP;
    int err = was_up ? 0 : dev_open(dev);
    rtnl_unlock();
    KASSERT(err == 0);
    KEXPECT(rcu_dereference_raw(netdev_get_tx_queue(dev, 0)->qdisc) == &noqueue_qdisc);

    struct rtnl_link_stats64 before, after;
    dev_get_stats(dev, &before);

    lo = (lo_run *)kzalloc(sizeof(*lo), GFP_KERNEL);
    KASSERT(lo);
    spin_lock_init(&lo->lock);
    init_waitqueue_head(&lo->wq);
    lo->pt.type = htons(TEST_ETH_P);
    lo->pt.dev = dev;
    lo->pt.func = lo_rcv;
    dev_add_pack(&lo->pt);

    int cpus = min_t(int, (int)num_online_cpus(), MAX_SENDERS);
    lo->total = cpus * LO_FRAMES;
    struct sender_arg args[MAX_SENDERS] = {};
    struct task_struct *tasks[MAX_SENDERS] = {};
    // Pinned: one sender's frames go through one CPU's backlog.
    int n = locking_ktest::make_bound_per_cpu(tasks, cpus, 1, [&](int i, int cpu) {
        init_completion(&lo->started[i]);
        args[i] = { dev, (u16)i, 0 };
        return kthread_create(lo_sender, &args[i], "lo_tx/%d", cpu);
    });
    KASSERT(n >= 0);
    locking_ktest::wake_all(tasks, n);
    for (int i = 0; i < n; i++)
        wait_for_completion(&lo->started[i]);
    wait_event_timeout(lo->wq, atomic_read(&lo->received) >= lo->total, 60 * HZ);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    dev_remove_pack(&lo->pt);

    int sent = 0;
    for (int i = 0; i < n; i++)
        sent += args[i].sent_ok;
    KEXPECT_EQ(sent, lo->total);
    KEXPECT_EQ(atomic_read(&lo->received), lo->total);
    KEXPECT_EQ(atomic_read(&lo->broken), 0);
    KEXPECT_EQ(atomic_read(&lo->out_of_order), 0);

    dev_get_stats(dev, &after);
    KEXPECT_EQ(after.tx_packets - before.tx_packets, (u64)lo->total);
    KEXPECT_EQ(after.rx_packets, after.tx_packets);
    KEXPECT_EQ(after.rx_bytes, after.tx_bytes);
    kfree(lo);
    lo = nullptr;

    if (!was_up) {
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
    }
}

// ---- queue stop and wake, busy drivers ------------------------------------------

KTEST(net_xmit, stopped_queue_holds_packets_in_the_qdisc_until_woken)
{
    struct net_device *dev = test_dev_create({});
    KASSERT(dev);
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    struct Qdisc *q = txq->qdisc_sleeping;
    KEXPECT(q->ops == &pfifo_fast_ops);
    KEXPECT(q->flags & QDISC_F_ONETXQUEUE);

    netif_tx_stop_queue(txq);
    for (u32 i = 0; i < 3; i++)
        KEXPECT_EQ(dev_queue_xmit(make_frame(dev, 100, 0, i)), NET_XMIT_SUCCESS);
    KEXPECT_EQ(skb_queue_len(&priv(dev)->sent), 0u);
    KEXPECT_EQ(q->q.qlen, 3u);

    netif_tx_wake_queue(txq);
    KEXPECT(wait_sent(dev, 3));
    KEXPECT_EQ(q->q.qlen, 0u);
    u32 seq = 0;
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&priv(dev)->sent))) {
        KEXPECT_EQ(frame_seq(skb), seq);
        seq++;
        kfree_skb(skb);
    }
    KEXPECT_EQ(seq, 3u);
    test_dev_destroy(dev);
}

KTEST(net_xmit, busy_driver_gets_the_packet_again_first)
{
    struct net_device *dev = test_dev_create({});
    KASSERT(dev);
    struct Qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
    atomic_set(&priv(dev)->busy_left, 2);
    for (u32 i = 0; i < 4; i++)
        KEXPECT_EQ(dev_queue_xmit(make_frame(dev, 200, 1, i)), NET_XMIT_SUCCESS);
    KEXPECT(wait_sent(dev, 4));
    KEXPECT_EQ(atomic_read(&priv(dev)->busy_answers), 2);
    KEXPECT_EQ(q->qstats.requeues, 2u);
    for (u32 i = 0; i < 4; i++) {
        struct sk_buff *skb = skb_dequeue(&priv(dev)->sent);
        KASSERT(skb);
        KEXPECT_EQ(frame_seq(skb), i);
        kfree_skb(skb);
    }
    KEXPECT_EQ(q->bstats.packets, 4u);
    test_dev_destroy(dev);
}

// A lock-less driver whose own lock is busy once: the core is to tell its
// own re-entry (the sender holds the queue) from another task of this CPU
// holding the queue in its bottom-half section, preempted.
atomic_t locked_answers_left;

int busy_driver_lock(struct net_device *, struct sk_buff *)
{
    return atomic_add_unless(&locked_answers_left, -1, 0) ? NETDEV_TX_LOCKED : 0;
}

struct collision_send {
    struct net_device *dev;
    atomic_t done;
};

int send_one_frame(void *data)
{
    auto *c = (struct collision_send *)data;
    dev_queue_xmit(make_frame(c->dev, 120, 2, 0));
    atomic_set(&c->done, 1);
    return wait_for_stop();
}

KTEST(net_xmit, busy_lockless_driver_loses_the_packet_only_to_its_own_sender)
{
    const struct {
        const char *what;
        bool sender_holds_queue;
        u32 sent, requeues;
    } cases[] = {
        { "another task of this CPU holds the queue", false, 1, 1 },
        { "the sender holds the queue", true, 0, 0 },
    };
    for (const auto &c : cases) {
        struct net_device *dev = test_dev_create({ .features = NETIF_F_LLTX });
        KASSERT(dev);
        struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
        struct Qdisc *q = txq->qdisc_sleeping;
        priv(dev)->hook = busy_driver_lock;
        atomic_set(&locked_answers_left, 1);
        collision_send send = { dev, ATOMIC_INIT(0) };
        struct task_struct *t = nullptr;
        if (!c.sender_holds_queue) {
            t = locking_ktest::make_fifo_thread(send_one_frame, &send, 10, "ktest-collide");
            KASSERT(!IS_ERR(t));
        }
        // As the watchdog holds it: in a bottom-half section, preemptible.
        __netif_tx_lock_bh(txq);
        if (t) {
            // Runs at once on this CPU, the queue held by this task.
            wake_up_process(t);
            KEXPECT(yield_until(&send.done, 1), "%s: the send never ended", c.what);
        } else {
            dev_queue_xmit(make_frame(dev, 120, 2, 0));
        }
        u32 sent = skb_queue_len(&priv(dev)->sent);
        u32 requeues = q->qstats.requeues;
        __netif_tx_unlock_bh(txq);
        if (t)
            kthread_stop(t);
        KEXPECT_EQ(sent, c.sent, "%s", c.what);
        KEXPECT_EQ(requeues, c.requeues, "%s", c.what);
        KEXPECT_EQ(atomic_read(&locked_answers_left), 0, "%s", c.what);
        struct sk_buff *skb = skb_dequeue(&priv(dev)->sent);
        if (skb) {
            KEXPECT(frame_intact(skb->data, skb->len), "%s", c.what);
            kfree_skb(skb);
        }
        priv(dev)->hook = nullptr;
        test_dev_destroy(dev);
    }
}

KTEST(net_xmit, qdisc_scheduled_twice_is_on_the_output_queue_once)
{
    struct net_device *dev = test_dev_create({});
    KASSERT(dev);
    struct Qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
    int found = 0;
    local_bh_disable();
    local_irq_disable();
    __netif_schedule(q);
    __netif_schedule(q);
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    for (struct Qdisc *p = sd->output_queue; p; p = p->next_sched)
        found += p == q;
    local_irq_enable();
    local_bh_enable();
    KEXPECT_EQ(found, 1);
    // The softirq ran it and cleared the mark.
    KEXPECT(!test_bit(__QDISC_STATE_SCHED, &q->state));
    test_dev_destroy(dev);
}

// ---- the watchdog -----------------------------------------------------------------

// The card's interrupt, whose handler thread holds its run until released.
struct held_irq {
    struct completion entered, release;
};

irqreturn_t held_irq_thread(int, void *arg)
{
    auto *h = (held_irq *)arg;
    complete(&h->entered);
    wait_for_completion(&h->release);
    return IRQ_HANDLED;
}

// While the card's interrupt waits for its handler (whose CPU is held), the
// stopped queue is not the card's fault; once it has been served, it is.
KTEST(net_xmit, watchdog_reports_a_hung_queue_once_and_calls_the_driver_each_time)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    int n = irq_alloc_desc(0);
    KASSERT(n > 0, "%d", n);
    unsigned int irq = (unsigned int)n;
    irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
    held_irq h;
    init_completion(&h.entered);
    init_completion(&h.release);
    KASSERT(request_threaded_irq(irq, nullptr, held_irq_thread, IRQ_REQ_ONESHOT, "ktest", &h) == 0);
    struct net_device *dev = test_dev_create({ .watchdog_timeo = 1 });
    KASSERT(dev);
    dev->irq = (int)irq;
    ktest_irq::fire(irq);
    KASSERT(wait_for_completion_timeout(&h.entered, 30 * HZ));

    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    struct test_dev *p = priv(dev);
    // Under the lock of the watchdog's run: the next re-arm is a run that
    // saw the queue stopped since long ago.
    netif_tx_lock_bh(dev);
    netif_tx_stop_queue(txq);
    // Judged by the device's time when the queue never sent.
    txq->trans_start = 0;
    dev->trans_start = jiffies - 10 * HZ;
    unsigned long armed = dev->watchdog_timer.expires;
    netif_tx_unlock_bh(dev);
    KEXPECT(sleep_until([&] { return READ_ONCE(dev->watchdog_timer.expires) != armed; }, 30));
    KEXPECT_EQ(atomic_read(&p->timeouts), 0);
    KEXPECT_EQ(txq->trans_timeout, 0ul);

    complete(&h.release);
    synchronize_irq(irq);
    wait_event_timeout(p->wq, atomic_read(&p->timeouts) >= 2, 30 * HZ);
    KEXPECT(atomic_read(&p->timeouts) >= 2);
    KEXPECT(txq->trans_timeout >= 2);
    netif_tx_start_queue(txq);
    test_dev_destroy(dev);
    free_irq(irq, &h);
    irq_free_desc(irq);
}

KTEST(net_xmit, watchdog_timeout_defaults_and_no_watchdog_without_a_queue)
{
    struct net_device *dev = test_dev_create({});
    KASSERT(dev);
    KEXPECT_EQ(dev->watchdog_timeo, 5 * HZ);
    KEXPECT(timer_pending(&dev->watchdog_timer));
    test_dev_destroy(dev);

    dev = test_dev_create({ .tx_queue_len = 0 });
    KASSERT(dev);
    KEXPECT(netdev_get_tx_queue(dev, 0)->qdisc_sleeping == &noqueue_qdisc);
    KEXPECT(!timer_pending(&dev->watchdog_timer));
    test_dev_destroy(dev);
}

// ---- devices without a queue --------------------------------------------------------

struct nest_state {
    int depth;
    int limit;
    int rc[16];
};
nest_state nest;

// Sends a copy of every packet on the same device, nest.limit deep.
int send_into_self(struct net_device *dev, struct sk_buff *skb)
{
    int level = ++nest.depth;
    if (level < nest.limit) {
        struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC);
        int rc = copy ? dev_queue_xmit(copy) : -ENOMEM;
        if (level < 16)
            nest.rc[level] = rc;
    }
    nest.depth--;
    return 0;
}

KTEST(net_xmit, queueless_device_refuses_to_transmit_into_itself)
{
    // With its own transmit lock: the inner send finds the lock its own.
    struct net_device *dev = test_dev_create({ .tx_queue_len = 0 });
    KASSERT(dev);
    nest = {};
    nest.limit = 2;
    priv(dev)->hook = send_into_self;
    KEXPECT_EQ(dev_queue_xmit(make_frame(dev, 80, 0, 0)), NETDEV_TX_OK);
    KEXPECT_EQ(nest.rc[1], -ENETDOWN);
    KEXPECT_EQ(skb_queue_len(&priv(dev)->sent), 1u);
    test_dev_destroy(dev);

    // Lock-less: the eleventh nested transmit goes through, the twelfth not.
    dev = test_dev_create({ .tx_queue_len = 0, .features = NETIF_F_LLTX });
    KASSERT(dev);
    nest = {};
    nest.limit = 13;
    priv(dev)->hook = send_into_self;
    KEXPECT_EQ(dev_queue_xmit(make_frame(dev, 80, 0, 0)), NETDEV_TX_OK);
    for (int level = 1; level <= 10; level++)
        KEXPECT_EQ(nest.rc[level], NETDEV_TX_OK, "level %d", level);
    KEXPECT_EQ(nest.rc[11], -ENETDOWN);
    KEXPECT_EQ(skb_queue_len(&priv(dev)->sent), 11u);
    priv(dev)->hook = nullptr;

    // A device without a queue that is down drops the packet. (Closing it
    // puts "noop" in front of it, which drops as well.)
    dev->flags &= ~IFF_UP;
    KEXPECT_EQ(dev_queue_xmit(make_frame(dev, 80, 0, 1)), -ENETDOWN);
    dev->flags |= IFF_UP;
    KEXPECT_EQ(skb_queue_len(&priv(dev)->sent), 11u);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KEXPECT_EQ(dev_queue_xmit(make_frame(dev, 80, 0, 2)), NET_XMIT_CN);
    test_dev_destroy(dev);
}

// Tasks of one CPU, each inside a transmit on a device without a queue and
// blocked there (on a lock its driver takes), are not one task nested that
// deep: the next transmit of this CPU goes through.
constexpr int INSIDE_SENDERS = 11;     // one more than the nesting allowed

struct inside_run {
    struct net_device *dev;
    spinlock_t gate;                    // held by the case while senders pile up
    struct task_struct *holder;
    atomic_t done;
};
inside_run inside;

int wait_at_gate(struct net_device *, struct sk_buff *)
{
    if (current != inside.holder) {
        spin_lock(&inside.gate);
        spin_unlock(&inside.gate);
    }
    return 0;
}

int send_through_gate(void *data)
{
    dev_queue_xmit(make_frame(inside.dev, 80, 3, (u32)(unsigned long)data));
    atomic_inc(&inside.done);
    return wait_for_stop();
}

KTEST(net_xmit, queueless_transmits_of_several_tasks_are_no_dead_loop)
{
    struct net_device *dev = test_dev_create({ .tx_queue_len = 0, .features = NETIF_F_LLTX });
    KASSERT(dev);
    inside.dev = dev;
    spin_lock_init(&inside.gate);
    inside.holder = current;
    atomic_set(&inside.done, 0);
    priv(dev)->hook = wait_at_gate;
    struct task_struct *t[INSIDE_SENDERS] = {};
    int made = 0;
    for (; made < INSIDE_SENDERS; made++) {
        t[made] = locking_ktest::make_fifo_thread(send_through_gate, (void *)(unsigned long)made,
                                                  10, "ktest-inside");
        if (IS_ERR(t[made]))
            break;
    }
    KASSERT(made == INSIDE_SENDERS);
    spin_lock(&inside.gate);
    // Each runs at once on this CPU and stops inside its transmit.
    for (int i = 0; i < made; i++) {
        wake_up_process(t[i]);
        locking_ktest::wait_until_blocked_or_done(t[i], &inside.done);
    }
    int blocked = INSIDE_SENDERS - atomic_read(&inside.done);
    int rc = dev_queue_xmit(make_frame(dev, 80, 3, 100));
    u32 sent_meanwhile = skb_queue_len(&priv(dev)->sent);
    spin_unlock(&inside.gate);
    KEXPECT_EQ(blocked, INSIDE_SENDERS);
    KEXPECT_EQ(rc, NETDEV_TX_OK);
    KEXPECT_EQ(sent_meanwhile, 1u);
    KEXPECT(yield_until(&inside.done, INSIDE_SENDERS), "the senders never got through");
    for (int i = 0; i < made; i++)
        kthread_stop(t[i]);
    KEXPECT_EQ(skb_queue_len(&priv(dev)->sent), (u32)INSIDE_SENDERS + 1);
    priv(dev)->hook = nullptr;
    test_dev_destroy(dev);
}

// ---- queue selection ----------------------------------------------------------------

u16 select_fixed(struct net_device *, struct sk_buff *skb, void *, select_queue_fallback_t)
{
    return (u16)skb->mark;
}

KTEST(net_xmit, queue_selection_caps_and_keeps_received_queues)
{
    struct net_device *dev = test_dev_create({ .txqs = 4 });
    KASSERT(dev);
    KEXPECT_EQ(dev->real_num_tx_queues, 4u);

    // Forwarded from receive queue 6: 6 - 4 = 2... counted from 0, queue 1.
    struct sk_buff *skb = make_frame(dev, 64, 0, 0);
    KASSERT(skb);
    skb_record_rx_queue(skb, 5);
    KEXPECT_EQ(netdev_pick_tx(dev, skb, nullptr), netdev_get_tx_queue(dev, 1));
    KEXPECT_EQ(skb->queue_mapping, 1);

    // A driver choosing queue 5 of 4 gets queue 0.
    struct net_device_ops ops = *dev->netdev_ops;
    ops.ndo_select_queue = select_fixed;
    const struct net_device_ops *saved = dev->netdev_ops;
    dev->netdev_ops = &ops;
    skb->queue_mapping = 0;
    skb->mark = 5;
    KEXPECT_EQ(netdev_pick_tx(dev, skb, nullptr), netdev_get_tx_queue(dev, 0));
    skb->mark = 3;
    KEXPECT_EQ(netdev_pick_tx(dev, skb, nullptr), netdev_get_tx_queue(dev, 3));
    dev->netdev_ops = saved;
    kfree_skb(skb);

    // One queue in use: always queue 0.
    rtnl_lock();
    KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 0), -EINVAL);
    KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 5), -EINVAL);
    KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
    rtnl_unlock();
    skb = make_frame(dev, 64, 0, 0);
    skb_record_rx_queue(skb, 3);
    KEXPECT_EQ(netdev_pick_tx(dev, skb, nullptr), netdev_get_tx_queue(dev, 0));
    kfree_skb(skb);
    test_dev_destroy(dev);
}

KTEST(net_xmit, traffic_classes_give_way_when_queues_shrink)
{
    struct net_device *dev = test_dev_create({ .txqs = 4 });
    KASSERT(dev);
    rtnl_lock();
    dev->num_tc = 2;
    dev->tc_to_txq[0] = { .count = 2, .offset = 0 };
    dev->tc_to_txq[1] = { .count = 2, .offset = 2 };
    dev->prio_tc_map[1] = 1;
    KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 3), 0);
    KEXPECT_EQ(dev->num_tc, 2);
    KEXPECT_EQ(dev->prio_tc_map[1], 0);
    KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
    KEXPECT_EQ(dev->num_tc, 0);
    KEXPECT_EQ(dev->real_num_tx_queues, 1u);
    rtnl_unlock();
    test_dev_destroy(dev);
}

KTEST(net_xmit, steering_maps_grow_and_go_away)
{
    struct net_device *dev = test_dev_create({ .txqs = 32, .up = false });
    KASSERT(dev);
    int cpu = raw_smp_processor_id();
    struct cpumask mask;
    cpumask_clear(&mask);
    cpumask_set_cpu(cpu, &mask);

    for (u16 q = 0; q < 24; q++)
        KEXPECT_EQ(netif_set_xps_queue(dev, &mask, q), 0);
    struct xps_map *map = rcu_dereference_raw(dev->xps_maps)->cpu_map[cpu];
    KEXPECT_EQ(map->len, 24u);
    KEXPECT_EQ(map->alloc_len, 24u);
    KEXPECT_EQ(netif_set_xps_queue(dev, &mask, 24), 0);
    map = rcu_dereference_raw(dev->xps_maps)->cpu_map[cpu];
    KEXPECT_EQ(map->len, 25u);
    KEXPECT_EQ(map->alloc_len, 48u);
    // The same queue again changes nothing.
    KEXPECT_EQ(netif_set_xps_queue(dev, &mask, 24), 0);
    KEXPECT_EQ(rcu_dereference_raw(dev->xps_maps)->cpu_map[cpu]->len, 25u);

    // A map with one queue picks it.
    cpumask_clear(&mask);
    for (u16 q = 1; q < 25; q++)
        KEXPECT_EQ(netif_set_xps_queue(dev, &mask, q), 0);
    map = rcu_dereference_raw(dev->xps_maps)->cpu_map[cpu];
    KEXPECT_EQ(map->len, 1u);
    KEXPECT_EQ(map->queues[0], 0);
    rtnl_lock();
    KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 32), 0);
    rtnl_unlock();
    struct sk_buff *skb = make_frame(dev, 64, 0, 0);
    migrate_disable();
    if (raw_smp_processor_id() == cpu)
        KEXPECT_EQ(netdev_pick_tx(dev, skb, nullptr), netdev_get_tx_queue(dev, 0));
    migrate_enable();
    kfree_skb(skb);

    // No CPU keeps a queue: the device has no maps.
    KEXPECT_EQ(netif_set_xps_queue(dev, &mask, 0), 0);
    KEXPECT(rcu_dereference_raw(dev->xps_maps) == nullptr);
    test_dev_destroy(dev);
}

namespace {

struct xps_hotplug_race {
    struct net_device *dev;
    int victim;
    int cycles;
    int err;
    bool finished;
};

// Gives queue 1 to every CPU, then takes it away again, until stopped.
int xps_racer(void *arg)
{
    auto *r = (xps_hotplug_race *)arg;
    struct cpumask all, none;
    cpumask_copy(&all, cpu_possible_mask);
    cpumask_clear(&none);
    while (!kthread_should_stop()) {
        netif_set_xps_queue(r->dev, &all, 1);
        netif_set_xps_queue(r->dev, &none, 1);
        cond_resched();
    }
    return 0;
}

// Takes the victim down and up again. A FIFO thread on the racer's CPU:
// the racer runs while this one waits for the victim, which comes online
// at a moment of its own, and a wake-up of this one preempts the racer.
int xps_plugger(void *arg)
{
    auto *r = (xps_hotplug_race *)arg;
    for (int i = 0; i < r->cycles && !r->err; i++) {
        r->err = cpu_down((unsigned int)r->victim);
        if (!r->err)
            r->err = cpu_up((unsigned int)r->victim);
    }
    WRITE_ONCE(r->finished, true);
    return locking_ktest::wait_for_stop();
}

} // namespace

KTEST(net_xmit, steering_maps_change_while_a_cpu_comes_and_goes)
{
    if (num_online_cpus() < 2)
        return;
    struct net_device *dev = test_dev_create({ .txqs = 4, .up = false });
    KASSERT(dev);
    // The first CPU after 0: the first pass still makes maps for the CPUs
    // after it when it comes up.
    xps_hotplug_race r = { .dev = dev, .victim = (int)cpumask_next(0, cpu_online_mask),
                           .cycles = 16, .err = 0, .finished = false };
    struct task_struct *racer = kthread_create(xps_racer, &r, "xps_racer");
    struct task_struct *plugger = kthread_create(xps_plugger, &r, "xps_plugger");
    KASSERT(!IS_ERR(racer) && !IS_ERR(plugger));
    get_task_struct(racer);
    get_task_struct(plugger);
    kthread_bind(racer, 0);
    kthread_bind(plugger, 0);
    locking_ktest::make_fifo(plugger, 10);
    wake_up_process(racer);
    wake_up_process(plugger);
    bool done = sleep_until([&] { return READ_ONCE(r.finished); }, 120);
    kthread_stop(plugger);
    kthread_stop(racer);
    put_task_struct(plugger);
    put_task_struct(racer);
    KEXPECT(done, "the CPU cycles never ended");
    KEXPECT_EQ(r.err, 0);

    // Every CPU is back: each gets the queue and loses it again.
    struct cpumask all;
    cpumask_copy(&all, cpu_online_mask);
    KEXPECT_EQ(netif_set_xps_queue(dev, &all, 2), 0);
    struct xps_dev_maps *maps = rcu_dereference_raw(dev->xps_maps);
    KASSERT(maps);
    int cpu;
    for_each_online_cpu(cpu) {
        struct xps_map *map = maps->cpu_map[cpu];
        KEXPECT(map && map->len <= map->alloc_len, "cpu %d", cpu);
        bool found = false;
        for (u32 i = 0; map && i < map->len; i++)
            found |= map->queues[i] == 2;
        KEXPECT(found, "cpu %d has no queue 2", cpu);
    }
    cpumask_clear(&all);
    KEXPECT_EQ(netif_set_xps_queue(dev, &all, 1), 0);
    KEXPECT_EQ(netif_set_xps_queue(dev, &all, 2), 0);
    KEXPECT(rcu_dereference_raw(dev->xps_maps) == nullptr);
    test_dev_destroy(dev);
}

extern "C" const struct sysfs_ops netdev_queue_sysfs_ops;
extern "C" struct attribute *netdev_queue_default_attrs[];

// The steering file of transmit queue q, read or written as sysfs would.
struct xps_file {
    struct net_device *dev;
    struct attribute *attr = nullptr;
    explicit xps_file(struct net_device *d) : dev(d)
    {
        for (struct attribute **a = netdev_queue_default_attrs; *a; a++) {
            if (!strcmp((*a)->name, "xps_cpus"))
                attr = *a;
        }
    }
    ssize_t write(unsigned int q, const char *text)
    {
        return netdev_queue_sysfs_ops.store(&dev->_tx[q].kobj, attr, text, strlen(text));
    }
    // Whether queue q reads back as exactly the given mask.
    bool reads(unsigned int q, const struct cpumask *want)
    {
        char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
        char *exp = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
        bool same = false;
        if (page && exp) {
            ssize_t n = netdev_queue_sysfs_ops.show(&dev->_tx[q].kobj, attr, page);
            int e = cpumask_scnprintf(exp, (int)PAGE_SIZE - 2, want);
            exp[e] = '\n';
            same = n == e + 1 && !strcmp(page, exp);
        }
        kfree(page);
        kfree(exp);
        return same;
    }
};

KTEST(net_xmit, steering_file_sets_and_shows_the_cpus_of_a_queue)
{
    struct net_device *dev = test_dev_create({ .txqs = 4, .up = false });
    KASSERT(dev);
    xps_file f(dev);
    KASSERT(f.attr);
    struct cpumask none, two;
    cpumask_clear(&none);
    cpumask_clear(&two);
    unsigned int first = cpumask_first(cpu_online_mask);
    unsigned int second = cpumask_next(first, cpu_online_mask);
    cpumask_set_cpu(first, &two);
    if ((int)second < nr_cpu_ids)
        cpumask_set_cpu(second, &two);
    char text[16];
    snprintf(text, sizeof(text), "%lx\n", cpumask_bits(&two)[0]);

    KEXPECT_EQ(f.write(2, text), (ssize_t)strlen(text));
    KEXPECT(f.reads(2, &two));
    KEXPECT(f.reads(1, &none));
    struct xps_dev_maps *maps = rcu_dereference_raw(dev->xps_maps);
    KASSERT(maps);
    struct xps_map *map = rcu_dereference_raw(maps->cpu_map[first]);
    KASSERT(map);
    KEXPECT_EQ(map->len, 1u);
    KEXPECT_EQ(map->queues[0], 2);

    // Refused writes leave the maps as they were.
    static const struct {
        const char *text;
        int err;
    } bad[] = { { "xyz", -EINVAL }, { "1,,2", -EINVAL }, { "-1", -EINVAL }, { "", -EINVAL },
                { "1ffffffff", -EOVERFLOW } };
    for (auto &b : bad)
        KEXPECT_EQ(f.write(2, b.text), (ssize_t)b.err, "\"%s\"", b.text);
    struct cred *nocap = prepare_creds();
    KASSERT(nocap);
    cap_lower(nocap->cap_effective, CAP_NET_ADMIN);
    const struct cred *old = override_creds(nocap);
    ssize_t denied = f.write(2, "0");
    revert_creds(old);
    put_cred(nocap);
    KEXPECT_EQ(denied, (ssize_t)-EPERM);
    KEXPECT(rcu_dereference_raw(dev->xps_maps) == maps);
    KEXPECT(f.reads(2, &two));

    // An empty mask takes the queue off every CPU.
    KEXPECT_EQ(f.write(2, "0"), 1);
    KEXPECT(f.reads(2, &none));
    KEXPECT(rcu_dereference_raw(dev->xps_maps) == nullptr);
    test_dev_destroy(dev);
}

KTEST(net_xmit, netlink_tap_device_gets_a_copy_of_each_delivered_message)
{
    struct net_device *dev = test_dev_create({ .tx_queue_len = 0 });
    KASSERT(dev);
    struct netlink_tap nt = {};
    nt.dev = dev;
    KEXPECT_EQ(netlink_add_tap(&nt), -EINVAL);
    dev->type = ARPHRD_NETLINK;
    KASSERT(netlink_add_tap(&nt) == 0);

    struct socket *sock;
    KASSERT(sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock) == 0);
    struct sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0x7ffff3a1;
    KEXPECT_EQ(kernel_bind(sock, (struct sockaddr *)&addr, sizeof(addr)), 0);
    struct sk_buff_head *sent = &priv(dev)->sent;
    for (int round = 0; round < 2; round++) {
        struct sk_buff *skb = nlmsg_new(16, GFP_KERNEL);
        KASSERT(skb);
        KASSERT(nlmsg_put(skb, 0, (u32)round, NLMSG_MIN_TYPE, 16, 0));
        unsigned int len = skb->len;
        KEXPECT_EQ(netlink_unicast(init_net.rtnl, skb, addr.nl_pid, MSG_DONTWAIT), (int)len);
        if (round == 0) {
            KEXPECT_EQ(skb_queue_len(sent), 1u);
            struct sk_buff *copy = skb_dequeue(sent);
            KASSERT(copy);
            KEXPECT(copy->dev == dev);
            KEXPECT_EQ(copy->len, len);
            KEXPECT_EQ(copy->protocol, htons(NETLINK_ROUTE));
            KEXPECT_EQ(copy->pkt_type, PACKET_USER);
            KEXPECT_EQ(((struct nlmsghdr *)copy->data)->nlmsg_seq, 0u);
            kfree_skb(copy);
            KEXPECT_EQ(netlink_remove_tap(&nt), 0);
        }
    }
    // Gone from the list: nothing more, and a second removal is refused.
    KEXPECT_EQ(skb_queue_len(sent), 0u);
    KEXPECT_EQ(netlink_remove_tap(&nt), -ENODEV);
    sock_release(sock);
    test_dev_destroy(dev);
}

} // namespace
