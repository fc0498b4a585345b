#pragma once
// Queueing disciplines: the qdisc object in front of every transmit queue,
// the operations of a discipline kind and of its classes, and the helpers
// disciplines use on their queue, counters and locks.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/pkt_sched.h>
#include <tovra/pkt_cls.h>
#include <uapi/tovra/gen_stats.h>
#include <uapi/tovra/rtnetlink_tc.h>

struct nlattr;
struct module;
struct gnet_dump;
struct tcmsg;
struct tcf_proto;
struct qdisc_walker;
struct Qdisc_ops;
struct nlmsghdr;

// Qdisc.flags.
#define QDISC_F_BUILTIN    0x1
#define QDISC_F_INGRESS    0x2
#define QDISC_F_CAN_BYPASS 0x4
#define QDISC_F_MQROOT     0x8
#define QDISC_F_ONETXQUEUE 0x10
#define QDISC_F_WARN_NONWC 0x10000

// Qdisc.state bits.
enum qdisc_state_t {
    __QDISC_STATE_SCHED,            // on a CPU's output list
    __QDISC_STATE_DEACTIVATED,      // taken off its queue: accepts nothing
    __QDISC_STATE_THROTTLED,        // a shaping watchdog is pending
};

// Qdisc.__state, changed only under the root lock.
enum qdisc___state_t {
    __QDISC___STATE_RUNNING = 1,
};

// Enqueue results besides NET_XMIT_*: a classifier's verdict (the packet was
// stolen or queued elsewhere), in the bits above the queueing result.
#define __NET_XMIT_STOLEN 0x00010000
#define __NET_XMIT_BYPASS 0x00020000

#define QDISC_ALIGNTO 64
#define QDISC_ALIGN(len) (((len) + QDISC_ALIGNTO - 1) & ~(QDISC_ALIGNTO - 1))

struct Qdisc {
    int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch);
    struct sk_buff *(*dequeue)(struct Qdisc *sch);
    u32 flags;
    u32 limit;
    const struct Qdisc_ops *ops;
    struct qdisc_size_table *stab;          // RCU, changed under the routing-netlink lock
    struct list_head list;                  // the device's non-root qdiscs
    u32 handle;
    u32 parent;
    int (*reshape_fail)(struct sk_buff *skb, struct Qdisc *q);
    void *u32_node;
    struct Qdisc *__parent;
    struct netdev_queue *dev_queue;
    struct gnet_stats_rate_est64 rate_est;
    struct Qdisc *next_sched;               // on a CPU's output list
    struct sk_buff *gso_skb;                // one packet the driver refused; in q.qlen
    unsigned long state;
    // The packets of simple disciplines; q.qlen is every discipline's queue
    // length and q.lock the root lock of a root qdisc.
    struct sk_buff_head q;
    struct gnet_stats_basic_packed bstats;
    unsigned int __state;
    struct gnet_stats_queue qstats;
    struct callback_head callback_head;
    int padded;
    atomic_t refcnt;
    spinlock_t busylock;                    // one waiter at a time for a running qdisc
};

// A discipline's classes, referred to by an opaque non-zero reference.
struct Qdisc_class_ops {
    struct netdev_queue *(*select_queue)(struct Qdisc *sch, struct tcmsg *tcm);
    int (*graft)(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_, struct Qdisc **old);
    struct Qdisc *(*leaf)(struct Qdisc *sch, unsigned long cl);
    void (*qlen_notify)(struct Qdisc *sch, unsigned long cl);
    unsigned long (*get)(struct Qdisc *sch, u32 classid);
    void (*put)(struct Qdisc *sch, unsigned long cl);
    int (*change)(struct Qdisc *sch, u32 classid, u32 parentid, struct nlattr **tca,
                  unsigned long *arg);
    int (*delete_)(struct Qdisc *sch, unsigned long cl);
    void (*walk)(struct Qdisc *sch, struct qdisc_walker *arg);
    struct tcf_proto **(*tcf_chain)(struct Qdisc *sch, unsigned long cl);
    unsigned long (*bind_tcf)(struct Qdisc *sch, unsigned long parent, u32 classid);
    void (*unbind_tcf)(struct Qdisc *sch, unsigned long cl);
    int (*dump)(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm);
    int (*dump_stats)(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d);
};

struct Qdisc_ops {
    struct Qdisc_ops *next;
    const struct Qdisc_class_ops *cl_ops;
    char id[16];
    int priv_size;
    int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch);
    struct sk_buff *(*dequeue)(struct Qdisc *sch);
    struct sk_buff *(*peek)(struct Qdisc *sch);
    unsigned int (*drop)(struct Qdisc *sch);
    int (*init)(struct Qdisc *sch, struct nlattr *arg);
    void (*reset)(struct Qdisc *sch);
    void (*destroy)(struct Qdisc *sch);
    int (*change)(struct Qdisc *sch, struct nlattr *arg);
    void (*attach)(struct Qdisc *sch);
    int (*dump)(struct Qdisc *sch, struct sk_buff *skb);
    int (*dump_stats)(struct Qdisc *sch, struct gnet_dump *d);
    struct module *owner;
};

// Walks a discipline's classes: fn returns < 0 to stop.
struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(struct Qdisc *sch, unsigned long cl, struct qdisc_walker *arg);
};

// A class as the class hash sees it (embedded in the discipline's class).
struct Qdisc_class_common {
    u32 classid;
    struct hlist_node hnode;
};

struct Qdisc_class_hash {
    struct hlist_head *hash;
    unsigned int hashsize;
    unsigned int hashmask;
    unsigned int hashelems;
};

extern "C" {
extern struct Qdisc noop_qdisc;
extern struct Qdisc_ops noop_qdisc_ops;
extern struct Qdisc noqueue_qdisc;
extern struct Qdisc_ops noqueue_qdisc_ops;
extern struct Qdisc_ops pfifo_fast_ops;
extern struct Qdisc_ops pfifo_qdisc_ops;
extern struct Qdisc_ops bfifo_qdisc_ops;
extern struct Qdisc_ops pfifo_head_drop_qdisc_ops;
extern struct Qdisc_ops mq_qdisc_ops;
extern struct Qdisc_ops blackhole_qdisc_ops;
extern const struct Qdisc_ops *default_qdisc_ops;
// The default kind with a module reference for the caller, or null: the
// setting may change the kind and drop the old one's module at any time.
const struct Qdisc_ops *qdisc_default_ops_get(void);
// Tests only: called by qdisc_create_dflt before it takes the kind's module.
extern void (*qdisc_create_dflt_hook)(const struct Qdisc_ops *ops);

struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops);
struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops,
                                u32 parentid);
void qdisc_reset(struct Qdisc *qdisc);
void qdisc_destroy(struct Qdisc *qdisc);
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_init_scheduler(struct net_device *dev);
void dev_shutdown(struct net_device *dev);
void __qdisc_run(struct Qdisc *q);
int sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev,
                    struct netdev_queue *txq, spinlock_t *root_lock);
void __netdev_watchdog_up(struct net_device *dev);
void __netif_schedule(struct Qdisc *q);

// Services for classful disciplines.
void qdisc_tree_decrease_qlen(struct Qdisc *sch, unsigned int n);
void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc);
int qdisc_class_hash_init(struct Qdisc_class_hash *clhash);
void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash);
void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl);
void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl);
void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash);

// FIFO children of classful disciplines.
int fifo_set_limit(struct Qdisc *q, unsigned int limit);
struct Qdisc *fifo_create_dflt(struct Qdisc *sch, struct Qdisc_ops *ops, unsigned int limit);

// Kinds, lookups and the device's list (the traffic-control netlink side).
int register_qdisc(struct Qdisc_ops *qops);
int unregister_qdisc(struct Qdisc_ops *qops);
// With a reference on the kind's module.
const struct Qdisc_ops *qdisc_lookup_ops(struct nlattr *kind);
void qdisc_get_default(char *name, size_t len);
int qdisc_set_default(const char *name);
// Routing-netlink lock held; null with *errp set on failure.
struct Qdisc *qdisc_create(struct net_device *dev, struct netdev_queue *dev_queue,
                           struct Qdisc *p, u32 parent, u32 handle, struct nlattr **tca, int *errp);
// Puts new_ in old's place (under parent's class, or at the device) and
// notifies; skb and n are the request (skb may be null).
int qdisc_graft(struct net_device *dev, struct Qdisc *parent, struct sk_buff *skb,
                struct nlmsghdr *n, u32 classid, struct Qdisc *new_, struct Qdisc *old);
struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle);
void qdisc_list_add(struct Qdisc *q);
void qdisc_list_del(struct Qdisc *q);

// Shared queue helpers of the simple disciplines.
struct sk_buff *qdisc_dequeue_head(struct Qdisc *sch);
struct sk_buff *qdisc_peek_head(struct Qdisc *sch);
void qdisc_reset_queue(struct Qdisc *sch);
unsigned int qdisc_queue_drop(struct Qdisc *sch);
unsigned int qdisc_queue_drop_head(struct Qdisc *sch);
int qdisc_enqueue_tail(struct sk_buff *skb, struct Qdisc *sch);
int qdisc_drop(struct sk_buff *skb, struct Qdisc *sch);
}

static inline void *qdisc_priv(struct Qdisc *q)
{
    return (char *)q + QDISC_ALIGN(sizeof(struct Qdisc));
}

static inline struct net_device *qdisc_dev(const struct Qdisc *qdisc)
{
    return qdisc->dev_queue->dev;
}

static inline int qdisc_qlen(const struct Qdisc *q) { return (int)q->q.qlen; }

static inline spinlock_t *qdisc_lock(struct Qdisc *qdisc) { return &qdisc->q.lock; }

static inline struct Qdisc *qdisc_root(const struct Qdisc *qdisc)
{
    return rcu_dereference_raw(qdisc->dev_queue->qdisc);
}

static inline struct Qdisc *qdisc_root_sleeping(const struct Qdisc *qdisc)
{
    return qdisc->dev_queue->qdisc_sleeping;
}

// The lock of the tree a qdisc belongs to (its root's queue lock).
static inline spinlock_t *qdisc_root_lock(const struct Qdisc *qdisc)
{
    return qdisc_lock(qdisc_root(qdisc));
}

static inline spinlock_t *qdisc_root_sleeping_lock(const struct Qdisc *qdisc)
{
    return qdisc_lock(qdisc_root_sleeping(qdisc));
}

static inline bool qdisc_is_running(const struct Qdisc *qdisc)
{
    return qdisc->__state & __QDISC___STATE_RUNNING;
}

// Root lock held.
static inline bool qdisc_run_begin(struct Qdisc *qdisc)
{
    if (qdisc_is_running(qdisc))
        return false;
    qdisc->__state |= __QDISC___STATE_RUNNING;
    return true;
}

static inline void qdisc_run_end(struct Qdisc *qdisc)
{
    qdisc->__state &= ~__QDISC___STATE_RUNNING;
}

static inline void qdisc_run(struct Qdisc *q)
{
    if (qdisc_run_begin(q))
        __qdisc_run(q);
}

static inline void qdisc_calculate_pkt_len(struct sk_buff *skb, const struct Qdisc *sch)
{
    const struct qdisc_size_table *stab = rcu_dereference_bh(sch->stab);
    if (stab)
        __qdisc_calculate_pkt_len(skb, stab);
}

static inline int qdisc_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    qdisc_calculate_pkt_len(skb, sch);
    return sch->enqueue(skb, sch);
}

static inline int qdisc_enqueue_root(struct sk_buff *skb, struct Qdisc *sch)
{
    qdisc_skb_cb(skb)->pkt_len = skb->len;
    return qdisc_enqueue(skb, sch) & NET_XMIT_MASK;
}

// Segments of an offloaded packet, or 1.
static inline unsigned int qdisc_pkt_segs(const struct sk_buff *skb)
{
    return skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
}

static inline void bstats_update(struct gnet_stats_basic_packed *bstats,
                                 const struct sk_buff *skb)
{
    bstats->bytes += qdisc_pkt_len(skb);
    bstats->packets += qdisc_pkt_segs(skb);
}

static inline void qdisc_bstats_update(struct Qdisc *sch, const struct sk_buff *skb)
{
    bstats_update(&sch->bstats, skb);
}

static inline void qdisc_qstats_drop(struct Qdisc *sch) { sch->qstats.drops++; }

static inline bool qdisc_tx_is_noop(const struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
        if (rcu_dereference_raw(txq->qdisc) != &noop_qdisc)
            return false;
    }
    return true;
}

// A packet over the limit: a parent that set reshape_fail may take it back.
static inline int qdisc_reshape_fail(struct sk_buff *skb, struct Qdisc *sch)
{
    qdisc_qstats_drop(sch);
    if (sch->reshape_fail && sch->reshape_fail(skb, sch) == 0)
        return NET_XMIT_SUCCESS;
    kfree_skb(skb);
    return NET_XMIT_DROP;
}

static inline struct Qdisc_class_common *qdisc_class_find(const struct Qdisc_class_hash *hash,
                                                          u32 id)
{
    u32 h = id ^ (id >> 8);
    h ^= h >> 4;
    struct Qdisc_class_common *cl;
    hlist_for_each_entry(cl, &hash->hash[h & hash->hashmask], hnode) {
        if (cl->classid == id)
            return cl;
    }
    return nullptr;
}
