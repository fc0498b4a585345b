#pragma once
// The receive side of network devices beyond the core structures: steering
// tables, NAPI scheduling helpers, the busy-poll id hash and time stamps.
#include <tovra/netdevice.h>

// Receive packet steering tables, published under RCU (the sysfs class
// writes them).
struct rps_map {
    unsigned int len;
    struct rcu_head rcu;
    u16 cpus[];
};
#define RPS_MAP_SIZE(n) (sizeof(struct rps_map) + ((n) * sizeof(u16)))

#define RPS_NO_CPU 0xffff
#define RPS_NO_FILTER 0xffff

struct rps_dev_flow {
    u16 cpu;                    // RPS_NO_CPU: none
    u16 filter;                 // hardware filter, RPS_NO_FILTER: none
    unsigned int last_qtail;    // the CPU's input_queue_tail after the flow's last enqueue
};

struct rps_dev_flow_table {
    unsigned int mask;
    struct rcu_head rcu;
    struct rps_dev_flow flows[];
};
#define RPS_DEV_FLOW_TABLE_SIZE(n) \
    (sizeof(struct rps_dev_flow_table) + ((n) * sizeof(struct rps_dev_flow)))

// Where a socket of each flow last read.
struct rps_sock_flow_table {
    unsigned int mask;
    u16 ents[];
};
#define RPS_SOCK_FLOW_TABLE_SIZE(n) \
    (sizeof(struct rps_sock_flow_table) + ((n) * sizeof(u16)))

#define FLOW_LIMIT_HISTORY 128
#define NAPI_HASH_SIZE 256

extern "C" {
extern struct static_key rps_needed;
extern struct static_key netstamp_needed;
extern struct rps_sock_flow_table *rps_sock_flow_table;

bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id);
void napi_hash_add(struct napi_struct *napi);
void napi_hash_del(struct napi_struct *napi);
struct napi_struct *napi_by_id(unsigned int napi_id);
}

// The packet's receive queue, recorded by the driver as index + 1.
static inline void skb_record_rx_queue(struct sk_buff *skb, u16 rx_queue)
{
    skb->queue_mapping = (u16)(rx_queue + 1);
}
static inline u16 skb_get_rx_queue(const struct sk_buff *skb)
{
    return (u16)(skb->queue_mapping - 1);
}
static inline bool skb_rx_queue_recorded(const struct sk_buff *skb)
{
    return skb->queue_mapping != 0;
}

// True when the caller won the context and may schedule it.
static inline bool napi_schedule_prep(struct napi_struct *n)
{
    return !test_bit(NAPI_STATE_DISABLE, &n->state) &&
           !test_and_set_bit(NAPI_STATE_SCHED, &n->state);
}
static inline void napi_schedule(struct napi_struct *n)
{
    if (napi_schedule_prep(n))
        __napi_schedule(n);
}
// Lets a context created (or disabled) off be scheduled.
static inline void napi_enable(struct napi_struct *n)
{
    BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
    smp_mb__before_atomic();
    clear_bit(NAPI_STATE_SCHED, &n->state);
}

// Where each socket's flow last read, for flow steering; the entries are
// hints, written without locks.
#include <tovra/sock.h>

static inline void rps_record_sock_flow(struct rps_sock_flow_table *table, u32 hash)
{
    if (table && hash) {
        unsigned int index = hash & table->mask;
        u16 cpu = (u16)raw_smp_processor_id();
        if (READ_ONCE(table->ents[index]) != cpu)
            WRITE_ONCE(table->ents[index], cpu);
    }
}

static inline void rps_reset_sock_flow(struct rps_sock_flow_table *table, u32 hash)
{
    if (table && hash)
        WRITE_ONCE(table->ents[hash & table->mask], (u16)RPS_NO_CPU);
}

// Without a flow table (none configured) no read section is needed.
static inline void sock_rps_record_flow(const struct sock *sk)
{
    if (!rcu_access_pointer(rps_sock_flow_table))
        return;
    rcu_read_lock();
    rps_record_sock_flow(rcu_dereference(rps_sock_flow_table), sk->sk_rxhash);
    rcu_read_unlock();
}

static inline void sock_rps_reset_flow(const struct sock *sk)
{
    if (!rcu_access_pointer(rps_sock_flow_table))
        return;
    rcu_read_lock();
    rps_reset_sock_flow(rcu_dereference(rps_sock_flow_table), sk->sk_rxhash);
    rcu_read_unlock();
}

static inline void sock_rps_save_rxhash(struct sock *sk, const struct sk_buff *skb)
{
    if (sk->sk_rxhash != skb->rxhash) {
        sock_rps_reset_flow(sk);
        sk->sk_rxhash = skb->rxhash;
    }
}

static inline void sock_rps_reset_rxhash(struct sock *sk)
{
    sock_rps_reset_flow(sk);
    sk->sk_rxhash = 0;
}
