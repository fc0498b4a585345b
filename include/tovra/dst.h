#pragma once
// Destination cache entries: the protocol-independent base of a routing
// decision that packets carry (output device, next hop, input and output
// functions, path metrics). Each address family supplies a dst_ops and
// extends the entry with its own fields after this base.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/rcupdate.h>
#include <tovra/skbuff.h>
#include <tovra/jiffies.h>
#include <tovra/percpu_counter.h>
#include <uapi/tovra/rtnetlink.h>

struct net_device;
struct neighbour;
struct sock;
struct kmem_cache;
struct xfrm_state;
struct rtable;
struct rt6_info;
struct dn_route;

// RTAX_MAX path metrics per entry; the shared default array has one more word.
static_assert(RTAX_MAX == 15);
// Bit 0 of _metrics: the array is shared and read-only.
#define DST_METRICS_READ_ONLY 0x1UL
#define DST_METRICS_FLAGS     0x3UL

// Entry flags this base interprets; the other bits belong to the families.
#define DST_NOHASH  0x0008      // lives only through references
#define DST_NOCACHE 0x0010      // destroyed with its last reference
#define DST_NOCOUNT 0x0020      // not counted in the family's entries

// Flags of the families' entries.
#define DST_HOST     0x0001     // a host route
#define DST_NOXFRM   0x0002     // no IPsec transform
#define DST_NOPOLICY 0x0004     // no IPsec policy

#define DST_OBSOLETE_NONE      0
#define DST_OBSOLETE_DEAD      2    // on the garbage list
#define DST_OBSOLETE_FORCE_CHK -1   // every user asks the family's check
#define DST_OBSOLETE_KILL      -2   // must not be reused

struct dst_entry {
    struct callback_head callback_head;     // deferred free
    struct dst_entry *child;                // next of a bundle, referenced
    struct net_device *dev;                 // referenced
    struct dst_ops *ops;
    unsigned long _metrics;
    unsigned long expires;                  // jiffies, 0 = never
    struct dst_entry *path;
    struct dst_entry *from;
    struct xfrm_state *xfrm;
    int (*input)(struct sk_buff *skb);
    int (*output)(struct sk_buff *skb);
    unsigned short flags;
    unsigned short pending_confirm;
    short error;
    short obsolete;
    unsigned short header_len;
    unsigned short trailer_len;
    u32 tclassid;
    atomic_t __refcnt;
    int __use;
    unsigned long lastuse;
    union {                                 // the garbage lists link through next
        struct dst_entry *next;
        struct rtable *rt_next;
        struct rt6_info *rt6_next;
        struct dn_route *dn_next;
    };
};

struct dst_ops {
    unsigned short family;
    __be16 protocol;                        // network order
    unsigned int gc_thresh;                 // gc runs above this many live entries
    int (*gc)(struct dst_ops *ops);         // non-zero refuses the allocation
    struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
    unsigned int (*default_advmss)(const struct dst_entry *dst);
    unsigned int (*mtu)(const struct dst_entry *dst);
    u32 *(*cow_metrics)(struct dst_entry *dst, unsigned long old);
    void (*destroy)(struct dst_entry *dst);
    void (*ifdown)(struct dst_entry *dst, struct net_device *dev, int how);
    struct dst_entry *(*negative_advice)(struct dst_entry *dst);
    void (*link_failure)(struct sk_buff *skb);
    void (*update_pmtu)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
    void (*redirect)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
    int (*local_out)(struct sk_buff *skb);
    struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb,
                                      const void *daddr);
    struct kmem_cache *kmem_cachep;
    struct percpu_counter pcpuc_entries;    // live entries
};

extern "C" {
extern const u32 dst_default_metrics[RTAX_MAX + 1];

// Null when the family's gc refuses or the cache is exhausted. Atomic.
struct dst_entry *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref,
                            int initial_obsolete, unsigned short flags);
// Null allowed; a no-cache entry is destroyed a grace period after its last
// reference. Any context.
void dst_release(struct dst_entry *dst);
// Frees an unreferenced entry; returns a child still referenced and not
// hashed, which the caller must queue.
struct dst_entry *dst_destroy(struct dst_entry *dst);
// Retires a still-referenced entry to the garbage work.
void __dst_free(struct dst_entry *dst);
int dst_discard(struct sk_buff *skb);
u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old);
// Caller in an RCU read section; no-cache entries (unless force) are
// attached with a reference.
void __skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst, bool force);
}

// Hands the packet to its route's output or input handler.
extern "C" {
static inline int dst_output(struct sk_buff *skb)
{
    return skb_dst(skb)->output(skb);
}
}

static inline int dst_input(struct sk_buff *skb)
{
    return skb_dst(skb)->input(skb);
}

static inline void dst_hold(struct dst_entry *dst)
{
    atomic_inc(&dst->__refcnt);
}

static inline struct dst_entry *dst_clone(struct dst_entry *dst)
{
    if (dst)
        atomic_inc(&dst->__refcnt);
    return dst;
}

static inline void dst_use(struct dst_entry *dst, unsigned long time)
{
    dst_hold(dst);
    dst->__use++;
    dst->lastuse = time;
}

static inline void dst_free(struct dst_entry *dst)
{
    if (dst->obsolete > 0)
        return;
    if (!atomic_read(&dst->__refcnt)) {
        dst = dst_destroy(dst);
        if (!dst)
            return;
    }
    __dst_free(dst);
}

// The reference word of a packet: drops the reference unless bit 0 says
// there is none.
static inline void refdst_drop(unsigned long refdst)
{
    if (!(refdst & SKB_DST_NOREF))
        dst_release((struct dst_entry *)(refdst & SKB_DST_PTRMASK));
}

static inline void skb_dst_drop(struct sk_buff *skb)
{
    if (skb->_skb_refdst) {
        refdst_drop(skb->_skb_refdst);
        skb->_skb_refdst = 0UL;
    }
}

// The packet takes over the caller's reference.
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst)
{
    skb->_skb_refdst = (unsigned long)dst;
}

static inline void skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst)
{
    __skb_dst_set_noref(skb, dst, false);
}

static inline void skb_dst_set_noref_force(struct sk_buff *skb, struct dst_entry *dst)
{
    __skb_dst_set_noref(skb, dst, true);
}

static inline void skb_dst_copy(struct sk_buff *nskb, const struct sk_buff *oskb)
{
    nskb->_skb_refdst = oskb->_skb_refdst;
    if (!(nskb->_skb_refdst & SKB_DST_NOREF))
        dst_clone(skb_dst(nskb));
}

// Before a packet leaves the RCU section it was routed in (queued for
// later): a reference-less destination takes a real reference.
static inline void skb_dst_force(struct sk_buff *skb)
{
    if (skb_dst_is_noref(skb)) {
        skb->_skb_refdst &= ~SKB_DST_NOREF;
        dst_clone(skb_dst(skb));
    }
}

static inline u32 *dst_metrics_write_ptr(struct dst_entry *dst)
{
    unsigned long p = dst->_metrics;
    if (p & DST_METRICS_READ_ONLY)
        return dst->ops->cow_metrics(dst, p);
    return (u32 *)(p & ~DST_METRICS_FLAGS);
}

static inline u32 *dst_metrics_ptr(struct dst_entry *dst)
{
    return (u32 *)(dst->_metrics & ~DST_METRICS_FLAGS);
}

static inline void dst_init_metrics(struct dst_entry *dst, const u32 *src_metrics, bool read_only)
{
    dst->_metrics = (unsigned long)src_metrics | (read_only ? DST_METRICS_READ_ONLY : 0);
}

static inline void dst_destroy_metrics_generic(struct dst_entry *dst)
{
    unsigned long val = dst->_metrics;
    if (!(val & DST_METRICS_READ_ONLY))
        __dst_destroy_metrics_generic(dst, val);
}

// Metric index i counts from 1, as the families' attribute numbers do.
static inline u32 dst_metric_raw(const struct dst_entry *dst, int metric)
{
    return ((const u32 *)(dst->_metrics & ~DST_METRICS_FLAGS))[metric - 1];
}

static inline u32 dst_metric(const struct dst_entry *dst, int metric)
{
    return dst_metric_raw(dst, metric);
}

// The MSS to announce over the route: its metric, or the family's default.
static inline u32 dst_metric_advmss(const struct dst_entry *dst)
{
    u32 advmss = dst_metric_raw(dst, RTAX_ADVMSS);
    if (!advmss && dst->ops->default_advmss)
        advmss = dst->ops->default_advmss(dst);
    return advmss;
}

// Whether the route's metric was set with its lock bit (no learning).
static inline bool dst_metric_locked(const struct dst_entry *dst, int metric)
{
    return dst_metric(dst, RTAX_LOCK) & (1u << metric);
}

static inline u32 dst_mtu(const struct dst_entry *dst)
{
    return dst->ops->mtu(dst);
}

// Expires the entry timeout jiffies from now, unless it expires earlier.
static inline void dst_set_expires(struct dst_entry *dst, int timeout)
{
    unsigned long expires = jiffies + (unsigned long)timeout;
    if (expires == 0)
        expires = 1;
    if (dst->expires == 0 || time_before(expires, dst->expires))
        dst->expires = expires;
}

// The next packet sent on dst confirms its neighbour as reachable.
static inline void dst_confirm(struct dst_entry *dst)
{
    dst->pending_confirm = 1;
}

static inline struct neighbour *dst_neigh_lookup_skb(const struct dst_entry *dst,
                                                     struct sk_buff *skb)
{
    return dst->ops->neigh_lookup(dst, skb, nullptr);
}

static inline int dst_entries_init(struct dst_ops *dst)
{
    return percpu_counter_init(&dst->pcpuc_entries, 0);
}

static inline void dst_entries_destroy(struct dst_ops *dst)
{
    percpu_counter_destroy(&dst->pcpuc_entries);
}

static inline int dst_entries_get_fast(struct dst_ops *dst)
{
    return (int)percpu_counter_read_positive(&dst->pcpuc_entries);
}

static inline int dst_entries_get_slow(struct dst_ops *dst)
{
    return (int)percpu_counter_sum_positive(&dst->pcpuc_entries);
}

static inline void dst_entries_add(struct dst_ops *dst, int val)
{
    percpu_counter_add(&dst->pcpuc_entries, val);
}
