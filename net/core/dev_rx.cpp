// The receive core: per-CPU backlogs fed by netif_rx, NAPI contexts polled by
// the receive softirq under a budget and a time limit, and receive packet
// steering to the backlog of another CPU by flow hash.
//
// Softirqs run in thread context here: hard interrupts go off only around
// the short list changes, each backlog queue is guarded by its raw lock, and
// callers that use "this CPU" outside a softirq pin themselves to it
// (migration disabled) rather than disabling preemption.
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/flow_keys.h>
#include <tovra/gro.h>
#include <tovra/interrupt.h>
#include <tovra/bottom_half.h>
#include <tovra/cpu.h>
#include <tovra/jiffies.h>
#include <tovra/timekeeping.h>
#include <tovra/jump_label.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/cpu_rmap.h>
#include <tovra/sock.h>
#include <tovra/delay.h>
#include "dev_rx_internal.h"
#include <trace/events/net.h>
#include <trace/events/napi.h>

extern "C" {
// Netpoll (its own area) offers to take packets of devices it serves.
int netpoll_rx(struct sk_buff *skb) __attribute__((weak));
}

DEFINE_PER_CPU_SHARED_ALIGNED(struct softnet_data, softnet_data);
EXPORT_PER_CPU_SYMBOL(softnet_data);

extern "C" {

int netdev_max_backlog = 1000;
EXPORT_SYMBOL(netdev_max_backlog);
int netdev_budget = 300;
int weight_p = 64;
int netdev_tstamp_prequeue = 1;
int netdev_flow_limit_table_len = 4096;


struct static_key rps_needed = STATIC_KEY_INIT_FALSE;
EXPORT_SYMBOL(rps_needed);
struct static_key netstamp_needed = STATIC_KEY_INIT_FALSE;

// Set by the sysctl; entries written by the socket layer.
struct rps_sock_flow_table *rps_sock_flow_table;
EXPORT_SYMBOL(rps_sock_flow_table);

} // extern "C"

// ---- time stamps ------------------------------------------------------------------------

extern "C" {

// Disables from interrupt context, settled by the next enable.
atomic_t netstamp_needed_deferred = ATOMIC_INIT(0);

void net_enable_timestamp(void)
{
    int deferred = atomic_xchg(&netstamp_needed_deferred, 0);
    if (deferred) {
        while (--deferred)
            static_key_slow_dec(&netstamp_needed);
        return;
    }
    static_key_slow_inc(&netstamp_needed);
}
EXPORT_SYMBOL(net_enable_timestamp);

void net_disable_timestamp(void)
{
    // Switching the key may sleep.
    if (in_interrupt() || irqs_disabled()) {
        atomic_inc(&netstamp_needed_deferred);
        return;
    }
    static_key_slow_dec(&netstamp_needed);
}
EXPORT_SYMBOL(net_disable_timestamp);

} // extern "C"

namespace rx_core {

void net_timestamp_check(bool check, struct sk_buff *skb)
{
    if (static_key_false(&netstamp_needed) && check && !skb->tstamp.tv64)
        skb->tstamp = ktime_get_real();
}

} // namespace rx_core

using rx_core::net_timestamp_check;

// ---- steering -----------------------------------------------------------------------------

namespace {

// Interrupts off. Queues the steering call for a remote target; false when
// the target is this CPU.
bool rps_ipi_queued(struct softnet_data *sd)
{
    struct softnet_data *mysd = this_cpu_ptr(&softnet_data);
    if (sd == mysd)
        return false;
    sd->rps_ipi_next = mysd->rps_ipi_list;
    mysd->rps_ipi_list = sd;
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    return true;
}

// Appends napi to this CPU's poll list. Interrupts off.
void ____napi_schedule(struct softnet_data *sd, struct napi_struct *napi)
{
    list_add_tail(&napi->poll_list, &sd->poll_list);
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

void input_queue_head_incr(struct softnet_data *sd)
{
    sd->input_queue_head++;
}

void input_queue_tail_incr_save(struct softnet_data *sd, unsigned int *qtail)
{
    *qtail = ++sd->input_queue_tail;
}

// Switches a flow to the desired CPU, through an accelerated filter when the
// device has one for the CPU's queue.
struct rps_dev_flow *set_rps_cpu(struct net_device *dev, struct sk_buff *skb,
                                 struct rps_dev_flow *rflow, u16 next_cpu)
{
    if (next_cpu != RPS_NO_CPU) {
        if (skb_rx_queue_recorded(skb) && dev->rx_cpu_rmap &&
            (dev->features & NETIF_F_NTUPLE) && dev->netdev_ops->ndo_rx_flow_steer) {
            u16 rxq_index = (u16)cpu_rmap_lookup_index(dev->rx_cpu_rmap, next_cpu);
            if (rxq_index != skb_get_rx_queue(skb)) {
                struct netdev_rx_queue *rxqueue = dev->_rx + rxq_index;
                struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
                if (flow_table) {
                    u32 flow_id = skb->rxhash & flow_table->mask;
                    int rc = dev->netdev_ops->ndo_rx_flow_steer(dev, skb, rxq_index, flow_id);
                    if (rc >= 0) {
                        struct rps_dev_flow *old = rflow;
                        rflow = &flow_table->flows[flow_id];
                        rflow->filter = (u16)rc;
                        if (old->filter == rflow->filter)
                            old->filter = RPS_NO_FILTER;
                    }
                }
            }
        }
        rflow->last_qtail = per_cpu(softnet_data, next_cpu).input_queue_head;
    }
    rflow->cpu = next_cpu;
    return rflow;
}

} // namespace

extern "C" {

// Caller in an RCU read section. A CPU for the packet or -1; *rflowp is set
// when a flow entry chose it.
static int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp)
{
    struct netdev_rx_queue *rxqueue = dev->_rx;
    int cpu = -1;

    if (skb_rx_queue_recorded(skb)) {
        u16 index = skb_get_rx_queue(skb);
        if (unlikely(index >= dev->real_num_rx_queues)) {
            static bool warned;
            if (dev->real_num_rx_queues > 1 && !warned) {
                warned = true;
                pr_warn("%s received packet on queue %u, but number of RX queues is %u\n",
                        dev->name, index, dev->real_num_rx_queues);
            }
            return -1;
        }
        rxqueue += index;
    }
    if (!rxqueue)
        return -1;

    struct rps_map *map = rcu_dereference(rxqueue->rps_map);
    struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
    if (map) {
        if (map->len == 1 && !flow_table) {
            int tcpu = map->cpus[0];
            return cpu_online(tcpu) ? tcpu : -1;
        }
    } else if (!flow_table) {
        return -1;
    }

    skb_reset_network_header(skb);
    if (!skb_get_hash(skb))
        return -1;

    struct rps_sock_flow_table *sock_flow_table = rcu_dereference(rps_sock_flow_table);
    if (flow_table && sock_flow_table) {
        struct rps_dev_flow *rflow = &flow_table->flows[skb->rxhash & flow_table->mask];
        u16 tcpu = rflow->cpu;
        u16 next_cpu = sock_flow_table->ents[skb->rxhash & sock_flow_table->mask];

        // A flow moves only once its old CPU has taken off every packet
        // it queued there, so its packets stay in order.
        if (unlikely(tcpu != next_cpu) &&
            (tcpu == RPS_NO_CPU || !cpu_online(tcpu) ||
             (int)(per_cpu(softnet_data, tcpu).input_queue_head - rflow->last_qtail) >= 0)) {
            tcpu = next_cpu;
            rflow = set_rps_cpu(dev, skb, rflow, next_cpu);
        }
        if (tcpu != RPS_NO_CPU && cpu_online(tcpu)) {
            *rflowp = rflow;
            return tcpu;
        }
    }

    if (map) {
        int tcpu = map->cpus[((u64)skb->rxhash * map->len) >> 32];
        if (cpu_online(tcpu))
            cpu = tcpu;
    }
    return cpu;
}

// Wakes the backlogs of a steering list. The test and the call are one
// step with preemption off, so the target cannot go down in between: a call
// queued for a dead CPU would keep its record locked until the CPU's return.
// A backlog whose CPU went down meanwhile had its packets taken by the
// death, but its bit is this wake-up's: cleared here, under the queue lock
// against a return of the CPU, or every later packet there would find it
// set and wait for good. Its death leaves that bit alone, since the link
// to the next backlog is read only here.
void net_rps_send_ipi(struct softnet_data *remsd)
{
    while (remsd) {
        struct softnet_data *next = remsd->rps_ipi_next;
        int cpu = (int)remsd->cpu;
        preempt_disable();
        if (!cpu_online(cpu)) {
            unsigned long flags;
            raw_spin_lock_irqsave(&remsd->input_pkt_queue.raw_lock, flags);
            bool gone = !cpu_online(cpu);
            if (gone)
                clear_bit(NAPI_STATE_SCHED, &remsd->backlog.state);
            raw_spin_unlock_irqrestore(&remsd->input_pkt_queue.raw_lock, flags);
            if (gone) {
                preempt_enable();
                remsd = next;
                continue;
            }
        }
        __smp_call_function_single(cpu, &remsd->csd, 0);
        preempt_enable();
        remsd = next;
    }
}

// Interrupts off on entry, on at return.
static void net_rps_action_and_irq_enable(struct softnet_data *sd)
{
    struct softnet_data *remsd = sd->rps_ipi_list;
    sd->rps_ipi_list = nullptr;
    local_irq_enable();
    net_rps_send_ipi(remsd);
}

} // extern "C"

namespace {

// Interrupts off, the target's queue lock held. True when one flow holds
// more than half of the last 128 packets of this CPU's history.
bool skb_flow_limit(struct sk_buff *skb, unsigned int qlen, unsigned int max_backlog)
{
    if (qlen < max_backlog / 2)
        return false;
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    struct sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
    if (!fl)
        return false;
    // Drivers hand over packets with data at the network header but the
    // header not yet marked; the hash needs it, as steering does.
    skb_reset_network_header(skb);
    // The history names buckets in 16 bits: a larger table (its length is a
    // plain setting) uses its first 65536, or an evicted entry would name
    // another bucket than the one it counted and the counts never decay.
    u32 nbuckets = min_t(u32, fl->num_buckets, 1U << 16);
    unsigned int new_flow = skb_get_hash(skb) & (nbuckets - 1);
    unsigned int old_flow = fl->history[fl->history_head];
    fl->history[fl->history_head] = (u16)new_flow;
    fl->history_head = (fl->history_head + 1) & (FLOW_LIMIT_HISTORY - 1);
    if (likely(fl->buckets[old_flow]))
        fl->buckets[old_flow]--;
    if (++fl->buckets[new_flow] > (FLOW_LIMIT_HISTORY >> 1)) {
        fl->count++;
        return true;
    }
    return false;
}

} // namespace

extern "C" int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
    unsigned long flags;

    local_irq_save(flags);
    // Chosen with interrupts on, the target may have gone down since; with
    // them off here it cannot go now, and a dead CPU's backlog would wait
    // for its return.
    if (unlikely(!cpu_online(cpu)))
        cpu = smp_processor_id();
    struct softnet_data *sd = &per_cpu(softnet_data, cpu);
    raw_spin_lock(&sd->input_pkt_queue.raw_lock);
    unsigned int qlen = skb_queue_len(&sd->input_pkt_queue);
    // A queue may hold netdev_max_backlog + 1 packets. The limit is a plain
    // setting: a negative one limits as 0 does, where taken as unsigned it
    // would let the wire fill the queue without end.
    unsigned int max_backlog = (unsigned int)max(READ_ONCE(netdev_max_backlog), 0);
    if (qlen <= max_backlog && !skb_flow_limit(skb, qlen, max_backlog)) {
        if (!qlen && !__test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state)) {
            if (!rps_ipi_queued(sd))
                ____napi_schedule(sd, &sd->backlog);
        }
        __skb_queue_tail(&sd->input_pkt_queue, skb);
        input_queue_tail_incr_save(sd, qtail);
        raw_spin_unlock(&sd->input_pkt_queue.raw_lock);
        local_irq_restore(flags);
        return NET_RX_SUCCESS;
    }
    sd->dropped++;
    raw_spin_unlock(&sd->input_pkt_queue.raw_lock);
    local_irq_restore(flags);
    atomic_long_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}

namespace {

int steer_to_backlog(struct sk_buff *skb)
{
    int ret;
    // Pinned, not preempt-disabled: the enqueue takes only raw locks.
    migrate_disable();
    if (static_key_false(&rps_needed)) {
        struct rps_dev_flow voidflow, *rflow = &voidflow;
        rcu_read_lock();
        int cpu = get_rps_cpu(skb->dev, skb, &rflow);
        if (cpu < 0)
            cpu = smp_processor_id();
        ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
        rcu_read_unlock();
    } else {
        unsigned int qtail;
        ret = enqueue_to_backlog(skb, smp_processor_id(), &qtail);
    }
    migrate_enable();
    return ret;
}

} // namespace

extern "C" {

// A wake-up sent before its CPU went down and came back may find the backlog
// done (the death drained it) or already scheduled by a later one.
static void rps_trigger_softirq(void *data)
{
    struct softnet_data *sd = (struct softnet_data *)data;
    if (test_bit(NAPI_STATE_SCHED, &sd->backlog.state) && list_empty(&sd->backlog.poll_list))
        ____napi_schedule(sd, &sd->backlog);
    sd->received_rps++;
}

bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id)
{
    struct netdev_rx_queue *rxqueue = dev->_rx + rxq_index;
    bool expire = true;

    rcu_read_lock();
    struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
    if (flow_table && flow_id <= flow_table->mask) {
        struct rps_dev_flow *rflow = &flow_table->flows[flow_id];
        unsigned int cpu = READ_ONCE(rflow->cpu);
        if (rflow->filter == filter_id && cpu != RPS_NO_CPU &&
            (int)(per_cpu(softnet_data, cpu).input_queue_head - rflow->last_qtail) <
                (int)(10 * flow_table->mask))
            expire = false;
    }
    rcu_read_unlock();
    return expire;
}
EXPORT_SYMBOL(rps_may_expire_flow);

int netif_rx_internal(struct sk_buff *skb)
{
    if (netpoll_rx && rcu_access_pointer(skb->dev->npinfo)) {
        unsigned long flags;
        local_irq_save(flags);
        int taken = netpoll_rx(skb);
        local_irq_restore(flags);
        if (taken)
            return NET_RX_DROP;
    }
    net_timestamp_check(netdev_tstamp_prequeue, skb);
    trace_netif_rx(skb);
    return steer_to_backlog(skb);
}

int netif_rx(struct sk_buff *skb)
{
    trace_netif_rx_entry(skb);
    return netif_rx_internal(skb);
}
EXPORT_SYMBOL(netif_rx);

int netif_rx_ni(struct sk_buff *skb)
{
    trace_netif_rx_ni_entry(skb);
    // The softirq runs when the section ends.
    local_bh_disable();
    int err = netif_rx_internal(skb);
    local_bh_enable();
    return err;
}
EXPORT_SYMBOL(netif_rx_ni);

int __netif_receive_skb(struct sk_buff *skb)
{
    if (sk_memalloc_socks() && skb_pfmemalloc(skb)) {
        unsigned long pflags = current->flags;
        // Dispatch of an emergency packet may itself use the reserves.
        current->flags |= PF_MEMALLOC;
        int ret = __netif_receive_skb_core(skb, true);
        current->flags = (current->flags & ~PF_MEMALLOC) | (pflags & PF_MEMALLOC);
        return ret;
    }
    return __netif_receive_skb_core(skb, false);
}
EXPORT_SYMBOL(__netif_receive_skb);

int netif_receive_skb_internal(struct sk_buff *skb)
{
    net_timestamp_check(netdev_tstamp_prequeue, skb);
    if (static_key_false(&rps_needed)) {
        struct rps_dev_flow voidflow, *rflow = &voidflow;
        migrate_disable();
        rcu_read_lock();
        int cpu = get_rps_cpu(skb->dev, skb, &rflow);
        if (cpu >= 0) {
            int ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
            rcu_read_unlock();
            migrate_enable();
            return ret;
        }
        rcu_read_unlock();
        migrate_enable();
    }
    return __netif_receive_skb(skb);
}

int netif_receive_skb(struct sk_buff *skb)
{
    trace_netif_receive_skb_entry(skb);
    return netif_receive_skb_internal(skb);
}
EXPORT_SYMBOL(netif_receive_skb);

} // extern "C"

// ---- NAPI -----------------------------------------------------------------------------------

extern "C" {
DEFINE_SPINLOCK(napi_hash_lock);
unsigned int napi_gen_id;
struct hlist_head napi_hash[NAPI_HASH_SIZE];
}

namespace {

struct napi_struct *napi_by_id_locked(unsigned int napi_id)
{
    struct napi_struct *napi;
    hlist_for_each_entry_rcu(napi, &napi_hash[napi_id % NAPI_HASH_SIZE], napi_hash_node)
        if (napi->napi_id == napi_id)
            return napi;
    return nullptr;
}

} // namespace

extern "C" {

void __napi_schedule(struct napi_struct *n)
{
    unsigned long flags;
    local_irq_save(flags);
    ____napi_schedule(this_cpu_ptr(&softnet_data), n);
    local_irq_restore(flags);
}
EXPORT_SYMBOL(__napi_schedule);

void __napi_complete(struct napi_struct *n)
{
    BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
    BUG_ON(n->gro_list != nullptr);
    list_del(&n->poll_list);
    smp_mb__before_atomic();
    clear_bit(NAPI_STATE_SCHED, &n->state);
}
EXPORT_SYMBOL(__napi_complete);

void napi_complete(struct napi_struct *n)
{
    if (unlikely(test_bit(NAPI_STATE_NPSVC, &n->state)))
        return;
    napi_gro_flush(n, false);
    unsigned long flags;
    local_irq_save(flags);
    __napi_complete(n);
    local_irq_restore(flags);
}
EXPORT_SYMBOL(napi_complete);

void napi_disable(struct napi_struct *n)
{
    set_bit(NAPI_STATE_DISABLE, &n->state);
    while (test_and_set_bit(NAPI_STATE_SCHED, &n->state))
        msleep(1);
    clear_bit(NAPI_STATE_DISABLE, &n->state);
}
EXPORT_SYMBOL(napi_disable);

void napi_hash_add(struct napi_struct *napi)
{
    if (test_and_set_bit(NAPI_STATE_HASHED, &napi->state))
        return;
    spin_guard g(&napi_hash_lock);
    // Ids 0 and those in use are skipped.
    do {
        if (unlikely(++napi_gen_id == 0))
            napi_gen_id = 1;
    } while (napi_by_id_locked(napi_gen_id));
    napi->napi_id = napi_gen_id;
    hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[napi->napi_id % NAPI_HASH_SIZE]);
}
EXPORT_SYMBOL(napi_hash_add);

void napi_hash_del(struct napi_struct *napi)
{
    spin_guard g(&napi_hash_lock);
    if (test_and_clear_bit(NAPI_STATE_HASHED, &napi->state))
        hlist_del_rcu(&napi->napi_hash_node);
}
EXPORT_SYMBOL(napi_hash_del);

struct napi_struct *napi_by_id(unsigned int napi_id)
{
    return napi_by_id_locked(napi_id);
}
EXPORT_SYMBOL(napi_by_id);

void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
                    int (*poll)(struct napi_struct *, int), int weight)
{
    INIT_LIST_HEAD(&napi->poll_list);
    napi->gro_count = 0;
    napi->gro_list = nullptr;
    napi->skb = nullptr;
    napi->poll = poll;
    if (weight > NAPI_POLL_WEIGHT) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_err("netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
        }
    }
    napi->weight = weight;
    list_add(&napi->dev_list, &dev->napi_list);
    napi->dev = dev;
    spin_lock_init(&napi->poll_lock);
    napi->poll_owner = -1;
    // Off until the driver enables it.
    set_bit(NAPI_STATE_SCHED, &napi->state);
}
EXPORT_SYMBOL(netif_napi_add);

void netif_napi_del(struct napi_struct *napi)
{
    list_del_init(&napi->dev_list);
    napi_free_frags(napi);
    kfree_skb_list(napi->gro_list);
    napi->gro_list = nullptr;
    napi->gro_count = 0;
}
EXPORT_SYMBOL(netif_napi_del);

} // extern "C"

// ---- the backlog poller and the receive softirq ----------------------------------------------

extern "C" {

static int process_backlog(struct napi_struct *napi, int quota)
{
    struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
    int work = 0;

    if (sd->rps_ipi_list) {
        local_irq_disable();
        net_rps_action_and_irq_enable(sd);
    }

    // The weight is a plain setting: at 0 or below the backlog would take
    // nothing and stay scheduled, and the softirq would spin on it.
    napi->weight = weight_p > 0 ? weight_p : 1;
    local_irq_disable();
    while (work < quota) {
        struct sk_buff *skb;
        while ((skb = __skb_dequeue(&sd->process_queue)) != nullptr) {
            local_irq_enable();
            __netif_receive_skb(skb);
            local_irq_disable();
            input_queue_head_incr(sd);
            if (++work >= quota) {
                local_irq_enable();
                return work;
            }
        }

        raw_spin_lock(&sd->input_pkt_queue.raw_lock);
        unsigned int qlen = skb_queue_len(&sd->input_pkt_queue);
        if (qlen)
            skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
        if (qlen < (unsigned int)(quota - work)) {
            // Everything is in hand: complete in place. The SCHED bit was
            // set under the queue lock, so a plain store clears it.
            list_del_init(&napi->poll_list);
            napi->state = 0;
            quota = work + (int)qlen;
        }
        raw_spin_unlock(&sd->input_pkt_queue.raw_lock);
    }
    local_irq_enable();
    return work;
}

static void net_rx_action(struct softirq_action *)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    unsigned long time_limit = jiffies + 2;
    int budget = netdev_budget;

    local_irq_disable();
    // Packets flushed from the backlog by device removal.
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&sd->tofree_queue)) != nullptr) {
        local_irq_enable();
        kfree_skb(skb);
        local_irq_disable();
    }

    // Every run polls at least one context: with a budget set to 0 or below
    // each run would end before any work, and raise the next one, for good.
    bool polled = false;
    while (!list_empty(&sd->poll_list)) {
        if (unlikely(polled && (budget <= 0 || time_after_eq(jiffies, time_limit)))) {
            sd->time_squeeze++;
            __raise_softirq_irqoff(NET_RX_SOFTIRQ);
            break;
        }
        local_irq_enable();

        // Only this CPU removes contexts, with interrupts off, so the first
        // one stays put while they are on.
        struct napi_struct *n = list_first_entry(&sd->poll_list, struct napi_struct, poll_list);
        bool locked = n->dev && n->dev->npinfo;
        if (locked) {
            spin_lock(&n->poll_lock);
            n->poll_owner = smp_processor_id();
        }

        int weight = n->weight;
        int work = 0;
        if (test_bit(NAPI_STATE_SCHED, &n->state)) {
            work = n->poll(n, weight);
            trace_napi_poll(n);
        }
        WARN_ONCE(work > weight, "%pS exceeded budget in poll\n", n->poll);
        budget -= work;
        polled = true;

        local_irq_disable();
        // A full weight of work: the softirq still owns the context.
        if (unlikely(work == weight)) {
            if (unlikely(test_bit(NAPI_STATE_DISABLE, &n->state))) {
                local_irq_enable();
                napi_complete(n);
                local_irq_disable();
            } else {
                if (n->gro_list) {
                    local_irq_enable();
                    napi_gro_flush(n, HZ >= 1000);
                    local_irq_disable();
                }
                list_move_tail(&n->poll_list, &sd->poll_list);
            }
        }
        if (locked) {
            n->poll_owner = -1;
            spin_unlock(&n->poll_lock);
        }
    }
    net_rps_action_and_irq_enable(sd);
}

static int dev_cpu_callback(struct notifier_block *, unsigned long action, void *ocpu)
{
    if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
        return NOTIFY_OK;

    unsigned int oldcpu = (unsigned int)(unsigned long)ocpu;
    struct softnet_data *oldsd = &per_cpu(softnet_data, oldcpu);

    local_irq_disable();
    // Migration is pinned by disabled interrupts here.
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);

    struct sk_buff **list_skb = &sd->completion_queue;
    while (*list_skb)
        list_skb = &(*list_skb)->next;
    *list_skb = oldsd->completion_queue;
    oldsd->completion_queue = nullptr;

    if (oldsd->output_queue) {
        *sd->output_queue_tailp = oldsd->output_queue;
        sd->output_queue_tailp = oldsd->output_queue_tailp;
        oldsd->output_queue = nullptr;
        oldsd->output_queue_tailp = &oldsd->output_queue;
    }
    // The dead CPU's contexts are polled here from now on, all but its
    // backlog context: that one works on the dead CPU's queues, which are
    // drained below without their lock, so it must not run meanwhile. It
    // stays behind, idle, for the CPU's return.
    while (!list_empty(&oldsd->poll_list)) {
        struct napi_struct *napi =
            list_first_entry(&oldsd->poll_list, struct napi_struct, poll_list);
        list_del_init(&napi->poll_list);
        if (napi == &oldsd->backlog)
            napi->state = 0;
        else
            ____napi_schedule(sd, napi);
    }
    // Backlogs of other CPUs that the dead one filled and had yet to wake.
    struct softnet_data *remsd = oldsd->rps_ipi_list;
    oldsd->rps_ipi_list = nullptr;
    __raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_enable();
    net_rps_send_ipi(remsd);

    // On one CPU and delivered when the section ends: the packets reach
    // their backlog in the order the dead CPU held them.
    local_bh_disable();
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&oldsd->process_queue)) != nullptr) {
        netif_rx_internal(skb);
        input_queue_head_incr(oldsd);
    }
    while ((skb = __skb_dequeue(&oldsd->input_pkt_queue)) != nullptr) {
        netif_rx_internal(skb);
        input_queue_head_incr(oldsd);
    }
    local_bh_enable();
    while ((skb = __skb_dequeue(&oldsd->tofree_queue)) != nullptr)
        kfree_skb(skb);
    return NOTIFY_OK;
}

static struct notifier_block dev_cpu_notifier = {
    .notifier_call = dev_cpu_callback,
};

// On every CPU with interrupts off, when dev goes away: its queued packets
// go to tofree_queue, freed by the next receive softirq.
void flush_backlog(void *arg)
{
    struct net_device *dev = (struct net_device *)arg;
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    struct sk_buff *skb, *tmp;

    raw_spin_lock(&sd->input_pkt_queue.raw_lock);
    skb_queue_walk_safe(&sd->input_pkt_queue, skb, tmp) {
        if (skb->dev == dev) {
            __skb_unlink(skb, &sd->input_pkt_queue);
            __skb_queue_tail(&sd->tofree_queue, skb);
            input_queue_head_incr(sd);
        }
    }
    raw_spin_unlock(&sd->input_pkt_queue.raw_lock);

    skb_queue_walk_safe(&sd->process_queue, skb, tmp) {
        if (skb->dev == dev) {
            __skb_unlink(skb, &sd->process_queue);
            __skb_queue_tail(&sd->tofree_queue, skb);
            input_queue_head_incr(sd);
        }
    }
    if (!skb_queue_empty(&sd->tofree_queue))
        __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

} // extern "C"

// The receive half of the device core's start-up: per-CPU state, the
// softirq and the CPU notifier. Before any device registers.
static int __init net_dev_rx_init(void)
{
    for (int i = 0; i < PTYPE_HASH_SIZE; i++)
        INIT_LIST_HEAD(&ptype_base[i]);

    int cpu;
    for_each_possible_cpu(cpu) {
        struct softnet_data *sd = &per_cpu(softnet_data, cpu);
        skb_queue_head_init_raw(&sd->input_pkt_queue);
        skb_queue_head_init_raw(&sd->process_queue);
        skb_queue_head_init_raw(&sd->tofree_queue);
        INIT_LIST_HEAD(&sd->poll_list);
        sd->output_queue_tailp = &sd->output_queue;
        sd->csd.func = rps_trigger_softirq;
        sd->csd.info = sd;
        sd->cpu = (unsigned int)cpu;
        sd->backlog.poll = process_backlog;
        sd->backlog.weight = weight_p;
        sd->backlog.gro_list = nullptr;
        sd->backlog.gro_count = 0;
        INIT_LIST_HEAD(&sd->backlog.poll_list);
    }
    open_softirq(NET_RX_SOFTIRQ, net_rx_action);
    register_cpu_notifier(&dev_cpu_notifier);
    return 0;
}
core_initcall(net_dev_rx_init);
