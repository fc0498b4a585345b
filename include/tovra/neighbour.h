#pragma once
// Neighbour tables: protocol address on a device → link-layer address, with
// the reachability state machine that decides whether the mapping may be
// used. The families (ARP, neighbour discovery) register a table each and
// supply the hash, constructor and solicitation; routes hold entries and
// send every packet through the entry's output function.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/seqlock.h>
#include <tovra/rcupdate.h>
#include <tovra/skbuff.h>
#include <tovra/timer.h>
#include <tovra/workqueue.h>
#include <tovra/bitops.h>
#include <tovra/jiffies.h>
#include <tovra/dst.h>
#include <tovra/seq_file_net.h>
#include <tovra/netdevice.h>
#include <uapi/tovra/neighbour.h>

struct net;
struct net_device;
struct ctl_table;
struct ctl_table_header;
struct proc_dir_entry;
struct nlmsghdr;

// State groups.
#define NUD_IN_TIMER  (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID     (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)
static_assert(NUD_IN_TIMER == 0x1b && NUD_VALID == 0xde && NUD_CONNECTED == 0xc2);

// Parameter indices of neigh_parms.data; those from NEIGH_VAR_DATA_MAX on
// name sysctl files only.
enum {
    NEIGH_VAR_MCAST_PROBES,
    NEIGH_VAR_UCAST_PROBES,
    NEIGH_VAR_APP_PROBES,
    NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_PROBE_TIME,
    NEIGH_VAR_GC_STALETIME,
    NEIGH_VAR_QUEUE_LEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,
    NEIGH_VAR_ANYCAST_DELAY,
    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,
#define NEIGH_VAR_DATA_MAX (NEIGH_VAR_LOCKTIME + 1)
    NEIGH_VAR_QUEUE_LEN,
    NEIGH_VAR_RETRANS_TIME_MS,
    NEIGH_VAR_BASE_REACHABLE_TIME_MS,
    NEIGH_VAR_GC_INTERVAL,
    NEIGH_VAR_GC_THRESH1,
    NEIGH_VAR_GC_THRESH2,
    NEIGH_VAR_GC_THRESH3,
    NEIGH_VAR_MAX
};
static_assert(NEIGH_VAR_DATA_MAX == 12 && NEIGH_VAR_MAX == 19);

// Memory charge of one full Ethernet frame: the unit of the packet-count
// forms of the queue limit.
#define NEIGH_QLEN_UNIT 1898

struct neigh_table;

struct neigh_parms {
    struct net *net;
    struct net_device *dev;                 // null for a table's default block
    struct neigh_parms *next;               // the table's blocks, its own first
    int (*neigh_setup)(struct neighbour *n);
    void (*neigh_cleanup)(struct neighbour *n);
    struct neigh_table *tbl;
    void *sysctl_table;
    int dead;
    atomic_t refcnt;
    struct callback_head callback_head;
    int reachable_time;                     // randomised from the base value
    int data[NEIGH_VAR_DATA_MAX];
    DECLARE_BITMAP(data_state, NEIGH_VAR_DATA_MAX);    // set: written for this block
};

static inline void neigh_var_set(struct neigh_parms *p, int index, int val)
{
    set_bit(index, p->data_state);
    p->data[index] = val;
}

#define NEIGH_VAR(p, attr) ((p)->data[NEIGH_VAR_##attr])
#define NEIGH_VAR_SET(p, attr, val) neigh_var_set(p, NEIGH_VAR_##attr, val)

// Sets a table default unless the block already has its own value.
static inline void neigh_parms_data_state_setall(struct neigh_parms *p)
{
    bitmap_fill(p->data_state, NEIGH_VAR_DATA_MAX);
}

static inline void neigh_parms_data_state_cleanall(struct neigh_parms *p)
{
    bitmap_zero(p->data_state, NEIGH_VAR_DATA_MAX);
}

struct neigh_statistics {
    unsigned long allocs;
    unsigned long destroys;
    unsigned long hash_grows;
    unsigned long res_failed;
    unsigned long lookups;
    unsigned long hits;
    unsigned long rcv_probes_mcast;
    unsigned long rcv_probes_ucast;
    unsigned long periodic_gc_runs;
    unsigned long forced_gc_runs;
    unsigned long unres_discards;
};

#define NEIGH_CACHE_STAT_INC(tbl, field) this_cpu_inc((tbl)->stats->field)


struct neighbour {
    struct neighbour *next;                 // hash chain, RCU-published
    struct neigh_table *tbl;
    struct neigh_parms *parms;              // referenced
    unsigned long confirmed;
    unsigned long updated;
    rwlock_t lock;                          // guards state, queue, timer, flags
    atomic_t refcnt;
    struct sk_buff_head arp_queue;          // waiting for resolution, under lock
    unsigned int arp_queue_len_bytes;
    struct timer_list timer;                // holds a reference while pending
    unsigned long used;
    atomic_t probes;
    u8 flags;
    u8 nud_state;
    u8 type;
    u8 dead;                                // not in the hash
    seqlock_t ha_lock;
    unsigned char ha[ALIGN(MAX_ADDR_LEN, sizeof(unsigned long))];
    struct hh_cache hh;
    int (*output)(struct neighbour *n, struct sk_buff *skb);
    const struct neigh_ops *ops;
    struct callback_head rcu;
    struct net_device *dev;                 // referenced
    u8 primary_key[0];                      // key_len bytes, then the device's area
};

struct neigh_ops {
    int family;
    void (*solicit)(struct neighbour *n, struct sk_buff *skb);
    void (*error_report)(struct neighbour *n, struct sk_buff *skb);
    int (*output)(struct neighbour *n, struct sk_buff *skb);
    int (*connected_output)(struct neighbour *n, struct sk_buff *skb);
};

struct pneigh_entry {
    struct pneigh_entry *next;
    struct net *net;
    struct net_device *dev;                 // null: any device
    u8 flags;
    u8 key[0];
};

#define NEIGH_NUM_HASH_RND 4

struct neigh_hash_table {
    struct neighbour **hash_buckets;
    unsigned int hash_shift;
    u32 hash_rnd[NEIGH_NUM_HASH_RND];       // each with bit 0 set
    bool moving;                            // its entries are being relinked into a larger one
    struct callback_head rcu;
};

#define PNEIGH_HASHMASK 0xF

struct neigh_table {
    struct neigh_table *next;
    int family;
    int entry_size;
    int key_len;
    u32 (*hash)(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
    int (*constructor)(struct neighbour *n);
    int (*pconstructor)(struct pneigh_entry *n);
    void (*pdestructor)(struct pneigh_entry *n);
    void (*proxy_redo)(struct sk_buff *skb);
    const char *id;
    struct neigh_parms parms;
    // The four below follow parms: the default block's sysctls reach them.
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    unsigned long last_flush;
    struct delayed_work gc_work;
    struct timer_list proxy_timer;
    struct sk_buff_head proxy_queue;
    atomic_t entries;
    rwlock_t lock;                          // insert, unlink, growth, collection, proxies
    unsigned long last_rand;
    struct neigh_statistics __percpu *stats;
    struct neigh_hash_table __rcu *nht;
    struct pneigh_entry **phash_buckets;
};

static inline int neigh_parms_family(const struct neigh_parms *p)
{
    return p->tbl->family;
}

#define NEIGH_PRIV_ALIGN sizeof(long long)
#define NEIGH_ENTRY_SIZE(size) ALIGN((size), NEIGH_PRIV_ALIGN)

static inline void *neighbour_priv(const struct neighbour *n)
{
    return (char *)n + n->tbl->entry_size;
}

// neigh_update flags.
#define NEIGH_UPDATE_F_OVERRIDE          0x00000001
#define NEIGH_UPDATE_F_WEAK_OVERRIDE     0x00000002
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x00000004
#define NEIGH_UPDATE_F_ISROUTER          0x40000000
#define NEIGH_UPDATE_F_ADMIN             0x80000000

// The proxy code's record in a packet's control block.
struct neighbour_cb {
    unsigned long sched_next;
    unsigned int flags;
};
#define LOCALLY_ENQUEUED 0x1
#define NEIGH_CB(skb) ((struct neighbour_cb *)(skb)->cb)

// neigh_seq_start flags.
#define NEIGH_SEQ_NEIGH_ONLY 0x00000001
#define NEIGH_SEQ_IS_PNEIGH  0x00000002
#define NEIGH_SEQ_SKIP_NOARP 0x00000004

struct neigh_seq_state {
    struct seq_net_private p;
    struct neigh_table *tbl;
    struct neigh_hash_table *nht;
    void *(*neigh_sub_iter)(struct neigh_seq_state *state, struct neighbour *n, loff_t *pos);
    unsigned int bucket;
    unsigned int flags;
};

extern "C" {
// Tables and parameter blocks.
void neigh_table_init(struct neigh_table *tbl);
int neigh_table_clear(struct neigh_table *tbl);
struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);

// Entries. Lookups take a reference; bottom halves may be on.
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey,
                               struct net_device *dev);
struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey);
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey,
                                 struct net_device *dev, bool want_ref);
void neigh_destroy(struct neighbour *neigh);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
// Caller holds tbl->lock for writing.
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);

// State machine and output.
int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr,
                                 struct net_device *dev);
void __neigh_set_probe_once(struct neighbour *neigh);
void neigh_app_ns(struct neighbour *n);
int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb);
int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_compat_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_direct_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_blackhole(struct neighbour *neigh, struct sk_buff *skb);
void neigh_timer_handler(unsigned long arg);

// Proxy entries.
struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
                                   struct net_device *dev, int creat);
// Caller holds tbl->lock.
struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
                                     struct net_device *dev);
int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *key,
                  struct net_device *dev);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb);

// Puts a jiffies value as u64 milliseconds.
int nla_put_msecs(struct sk_buff *skb, int attrtype, unsigned long njiffies);

// Listing files of the families.
void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl,
                      unsigned int neigh_seq_flags);
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);

// Parameter sysctls.
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p,
                          int (*handler)(struct ctl_table *, int, user_ptr<void>, size_t *,
                                         loff_t *));
void neigh_sysctl_unregister(struct neigh_parms *p);
int neigh_proc_dointvec(struct ctl_table *ctl, int write, user_ptr<void> buffer, size_t *lenp,
                        loff_t *ppos);
int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                                   size_t *lenp, loff_t *ppos);
}

static inline void neigh_release(struct neighbour *neigh)
{
    if (atomic_dec_and_test(&neigh->refcnt))
        neigh_destroy(neigh);
}

static inline struct neighbour *neigh_clone(struct neighbour *neigh)
{
    if (neigh)
        atomic_inc(&neigh->refcnt);
    return neigh;
}

#define neigh_hold(n) atomic_inc(&(n)->refcnt)

static inline struct neighbour *neigh_create(struct neigh_table *tbl, const void *pkey,
                                             struct net_device *dev)
{
    return __neigh_create(tbl, pkey, dev, true);
}

static inline struct pneigh_entry *pneigh_lookup_noref(struct neigh_table *tbl, struct net *net,
                                                       const void *key, struct net_device *dev)
{
    return pneigh_lookup(tbl, net, key, dev, 0);
}

static inline void neigh_confirm(struct neighbour *neigh)
{
    if (neigh)
        neigh->confirmed = jiffies;
}

// The send test: 0 when the caller may send at once.
static inline int neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
    unsigned long now = jiffies;
    if (neigh->used != now)
        neigh->used = now;
    if (!(neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
        return __neigh_event_send(neigh, skb);
    return 0;
}

static inline void neigh_ha_snapshot(char *dst, const struct neighbour *n,
                                     const struct net_device *dev)
{
    unsigned int seq;
    do {
        seq = read_seqbegin(const_cast<seqlock_t *>(&n->ha_lock));
        memcpy(dst, n->ha, dev->addr_len);
    } while (read_seqretry(const_cast<seqlock_t *>(&n->ha_lock), seq));
}

// Output through a resolved entry: the cached link header, copied in
// 16-byte units under its sequence count, goes in front of the packet
// (the caller left LL_RESERVED_SPACE of headroom) and the packet to the
// device queue.
static inline int neigh_hh_output(const struct hh_cache *hh, struct sk_buff *skb)
{
    auto *lock = const_cast<seqlock_t *>(&hh->hh_lock);
    unsigned int seq, hh_len;
    do {
        seq = read_seqbegin(lock);
        hh_len = hh->hh_len;
        if (likely(hh_len <= HH_DATA_MOD)) {
            memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
        } else {
            unsigned int hh_alen = HH_DATA_ALIGN(hh_len);
            memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
        }
    } while (read_seqretry(lock, seq));
    skb_push(skb, hh_len);
    return dev_queue_xmit(skb);
}

// A route's packet to its next hop's entry: a confirmation the route
// holds moves to the entry; a connected entry with a cached header sends
// at once, any other resolves first.
static inline int dst_neigh_output(struct dst_entry *dst, struct neighbour *n,
                                   struct sk_buff *skb)
{
    if (dst->pending_confirm) {
        unsigned long now = jiffies;
        dst->pending_confirm = 0;
        if (n->confirmed != now)
            n->confirmed = now;
    }
    const struct hh_cache *hh = &n->hh;
    if ((n->nud_state & NUD_CONNECTED) && hh->hh_len)
        return neigh_hh_output(hh, skb);
    return n->output(n, skb);
}

