#pragma once
// Fragment reassembly queues: the per-namespace accounting of one family.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/percpu_counter.h>

struct netns_frags {
    int nqueues;                    // queues on lru_list
    struct list_head lru_list;      // oldest first
    spinlock_t lru_lock;            // guards lru_list and nqueues
    struct percpu_counter mem;      // bytes charged (batch 130000)
    int timeout;                    // jiffies
    int high_thresh;                // bytes above which the evictor runs
    int low_thresh;                 // bytes it brings the memory down to
};

#include <tovra/atomic.h>
#include <tovra/timer.h>
#include <tovra/ktime.h>

struct sk_buff;

#define INETFRAGS_HASHSZ    1024
// Queues one bucket may chain before new fragments for it are refused.
#define INETFRAGS_MAXDEPTH  128
// The memory counter's per-CPU batch: the threshold checks read it
// approximately, so that the hot path stays on its own CPU's line.
#define INET_FRAG_MEM_BATCH 130000

// The ECN classes a datagram's fragments carried, one bit each.
#define IPFRAG_ECN_NOT_ECT 0x01
#define IPFRAG_ECN_ECT_1   0x02
#define IPFRAG_ECN_ECT_0   0x04
#define IPFRAG_ECN_CE      0x08

// What the glued header's ECN field gets for each mix (both families):
// 0xff refuses a mix of not-ECT with an ECN-capable class; 3 sets CE.
inline constexpr u8 ip_frag_ecn_table[16] = {
    0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff,
};

// last_in bits.
#define INET_FRAG_LAST_IN   1
#define INET_FRAG_FIRST_IN  2
#define INET_FRAG_COMPLETE  4

// One datagram being reassembled; a family's queue object starts with it.
struct inet_frag_queue {
    spinlock_t lock;                // guards the fragments and the fields below
    struct timer_list timer;        // expiry; a reference while pending
    struct list_head lru_list;      // in net->lru_list, under its lru_lock
    struct hlist_node list;         // hash chain, under the table and chain locks
    atomic_t refcnt;
    struct sk_buff *fragments;      // sorted by offset
    struct sk_buff *fragments_tail;
    ktime_t stamp;                  // arrival of the last fragment
    int len;                        // total payload once the last fragment came, else the highest end
    int meat;                       // payload bytes held
    __u8 last_in;                   // INET_FRAG_*
    u16 max_size;                   // largest fragment with DF, header included
    struct netns_frags *net;
};

struct inet_frag_bucket {
    struct hlist_head chain;
    spinlock_t chain_lock;
};

// One family's reassembly: its hash and its queue callbacks.
struct inet_frags {
    struct inet_frag_bucket hash[INETFRAGS_HASHSZ];
    // Readers use the buckets; the writer re-keys the whole table.
    rwlock_t lock;
    u32 rnd;                        // hash key, drawn on first use and at each re-keying
    int qsize;                      // bytes of the family's queue object
    int secret_interval;            // jiffies between re-keyings
    struct timer_list secret_timer;
    unsigned int (*hashfn)(struct inet_frag_queue *q);
    bool (*match)(struct inet_frag_queue *q, void *arg);
    void (*constructor)(struct inet_frag_queue *q, void *arg);
    void (*destructor)(struct inet_frag_queue *q);
    void (*skb_free)(struct sk_buff *skb);
    void (*frag_expire)(unsigned long data);
};

extern "C" {
void inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);
int inet_frags_init_net(struct netns_frags *nf);
void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f);
// Queue lock held: unhashes the queue, stops its timer, marks it complete.
void inet_frag_kill(struct inet_frag_queue *q, struct inet_frags *f);
void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f, int *work);
int inet_frag_evictor(struct netns_frags *nf, struct inet_frags *f, bool force);
struct inet_frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, void *key,
                                       unsigned int hash);
void inet_frag_maybe_warn_overflow(struct inet_frag_queue *q, const char *prefix);
// Glue of a complete queue whose head is its first fragment, the queue
// lock held. The head's own fragment list moves to a new
// empty buffer second in the chain, so that the fragments can follow it;
// false when memory is short.
bool inet_frag_split_frag_list(struct inet_frag_queue *q, struct sk_buff *head);
// Joins the fragments after head into it (merged where they can be,
// chained on its fragment list otherwise) with their checksums, uncharges
// their memory and unlinks them from the queue's chain.
void inet_frag_join(struct inet_frag_queue *q, struct sk_buff *head);
}

static inline void inet_frag_put(struct inet_frag_queue *q, struct inet_frags *f)
{
    if (atomic_dec_and_test(&q->refcnt))
        inet_frag_destroy(q, f, nullptr);
}

// The approximate memory in use, for the threshold checks.
static inline int frag_mem_limit(struct netns_frags *nf)
{
    return (int)percpu_counter_read(&nf->mem);
}

static inline void add_frag_mem_limit(struct inet_frag_queue *q, int i)
{
    __percpu_counter_add(&q->net->mem, i, INET_FRAG_MEM_BATCH);
}

static inline void sub_frag_mem_limit(struct inet_frag_queue *q, int i)
{
    __percpu_counter_add(&q->net->mem, -i, INET_FRAG_MEM_BATCH);
}

// The exact sum, never below 0.
static inline int sum_frag_mem_limit(struct netns_frags *nf)
{
    return (int)percpu_counter_sum_positive(&nf->mem);
}
