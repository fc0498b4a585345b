#pragma once
// Services the traffic-control core gives its disciplines: the per-packet
// control block, size tables, rate tables, rate configurations and the
// shaping watchdog. Nothing here needs the device structures.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rcupdate.h>
#include <tovra/hrtimer_types.h>
#include <tovra/skbuff.h>
#include <uapi/tovra/pkt_sched.h>

struct nlattr;
struct Qdisc;

// Traffic control's view of a packet's cb while it sits in a discipline.
struct qdisc_skb_cb {
    unsigned int pkt_len;               // bytes the disciplines account for
    u16 slave_dev_queue_mapping;
    u16 _pad;
    unsigned char data[20];             // free for the discipline
};
static_assert(sizeof(struct qdisc_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct qdisc_skb_cb *qdisc_skb_cb(const struct sk_buff *skb)
{
    return (struct qdisc_skb_cb *)skb->cb;
}

static inline unsigned int qdisc_pkt_len(const struct sk_buff *skb)
{
    return qdisc_skb_cb(skb)->pkt_len;
}

// A size table shared by every qdisc that asked for the same contents.
// list and refcnt are guarded by qdisc_stab_lock; readers on the transmit
// path reach a table under RCU.
struct qdisc_size_table {
    struct callback_head rcu;
    struct list_head list;
    struct tc_sizespec szopts;
    int refcnt;
    u16 data[];
};

// A rate table shared the same way; list and refcnt under the routing
// netlink lock.
struct qdisc_rate_table {
    struct tc_ratespec rate;
    u32 data[256];
    struct qdisc_rate_table *next;
    int refcnt;
};

// Transmit time of n bytes in ns: (n * mult) >> shift.
struct psched_ratecfg {
    u64 rate_bytes_ps;
    u32 mult;
    u16 overhead;
    u8 linklayer;
    u8 shift;
};

static inline u64 psched_l2t_ns(const struct psched_ratecfg *r, unsigned int len)
{
    len += r->overhead;
    if (unlikely(r->linklayer == TC_LINKLAYER_ATM))
        return (((u64)((len + 47) / 48) * 53) * r->mult) >> r->shift;
    return ((u64)len * r->mult) >> r->shift;
}

// Wakes a throttled qdisc at an absolute monotonic time.
struct qdisc_watchdog {
    struct hrtimer timer;
    struct Qdisc *qdisc;
};

extern "C" {
extern struct list_head qdisc_stab_list;

void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf,
                               u64 rate64);

// An error pointer (-EINVAL, -ENOMEM) or a table with one more reference.
struct qdisc_size_table *qdisc_get_stab(struct nlattr *opt);
void qdisc_put_stab(struct qdisc_size_table *tab);
void __qdisc_calculate_pkt_len(struct sk_buff *skb, const struct qdisc_size_table *stab);

// Routing-netlink lock held. NULL for a malformed table or without memory;
// may write the detected link layer into r.
struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab);
void qdisc_put_rtab(struct qdisc_rate_table *tab);

void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc);
void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires);
void qdisc_watchdog_cancel(struct qdisc_watchdog *wd);
}
