#pragma once
// The inet peer store: one long-lived record per remote address, shared by
// IP identification, ICMP rate limits, redirect back-off, the reassembly
// sequence and remembered metrics. Records live in an AVL tree per base,
// read without locks under RCU and a sequence count, written under the
// base's sequence lock with bottom halves off.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/seqlock.h>
#include <tovra/jiffies.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/rtnetlink.h>

struct inetpeer_addr_base {
    union {
        __be32 a4;
        __be32 a6[4];
    };
};

struct inetpeer_addr {
    struct inetpeer_addr_base addr;
    __u16 family;               // AF_INET or AF_INET6
};

struct inet_peer {
    struct inet_peer __rcu *avl_left, *avl_right;   // the empty node when absent
    struct inetpeer_addr daddr;
    __u32 avl_height;           // 1 for a leaf; the empty node has 0
    u32 metrics[RTAX_MAX];      // by RTAX_* - 1; the lock word all ones: not yet valid
    u32 rate_tokens;            // the users' rate limiters
    unsigned long rate_last;    // jiffies of the last token update
    union {
        struct list_head gc_list;       // on the deferred-free list
        struct callback_head gc_rcu;
    };
    union {
        struct {
            atomic_t rid;               // reassembly sequence
            atomic_t ip_id_count;       // next IP identification
        };
        struct callback_head rcu;
        struct inet_peer *gc_next;
    };
    __u32 dtime;                // jiffies when the last reference went
    atomic_t refcnt;            // -1: being deleted
};

struct inet_peer_base {
    struct inet_peer __rcu *root;   // or the empty node
    seqlock_t lock;                 // writers, with bottom halves off
    u32 flush_seq;
    int total;                      // records in the tree
};

#define INETPEER_METRICS_NEW (~(u32)0)

static inline bool inet_metrics_new(const struct inet_peer *p)
{
    return p->metrics[RTAX_LOCK - 1] == INETPEER_METRICS_NEW;
}

extern "C" {
extern int inet_peer_threshold;     // records
extern int inet_peer_minttl;        // jiffies
extern int inet_peer_maxttl;        // jiffies

// Start-up: the record cache and the threshold scaled to memory.
void inet_initpeers(void);
void inet_peer_base_init(struct inet_peer_base *base);

// The record for daddr with a reference; with create, made when missing
// (null when memory is short); without it, null when missing. May be called
// from softirq context; never sleeps.
struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr,
                               int create);
// Drops the reference inet_getpeer gave.
void inet_putpeer(struct inet_peer *p);
// Token bucket of the peer's rate limiter: true when a message may be sent
// now (timeout: jiffies per token). A null peer always allows.
bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout);
// Detaches the whole tree of base; its records go once their users drop them.
void inetpeer_invalidate_tree(struct inet_peer_base *base);
}

static inline struct inet_peer *inet_getpeer_v4(struct inet_peer_base *base, __be32 v4daddr,
                                                int create)
{
    struct inetpeer_addr daddr;
    daddr.addr.a6[0] = daddr.addr.a6[1] = daddr.addr.a6[2] = daddr.addr.a6[3] = 0;
    daddr.addr.a4 = v4daddr;
    daddr.family = AF_INET;
    return inet_getpeer(base, &daddr, create);
}

struct in6_addr;

// The record of an IPv6 address; null also when the namespace has no base.
static inline struct inet_peer *inet_getpeer_v6(struct inet_peer_base *base,
                                                const struct in6_addr *v6daddr, int create)
{
    if (!base)
        return nullptr;
    struct inetpeer_addr daddr = {};
    __builtin_memcpy(daddr.addr.a6, v6daddr, sizeof(daddr.addr.a6));
    daddr.family = AF_INET6;
    return inet_getpeer(base, &daddr, create);
}
