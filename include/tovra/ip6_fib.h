#pragma once
// IPv6 routing tables: the route object (struct rt6_info, a destination-cache
// entry with IPv6 fields), the binary prefix tree of each table with its
// source subtrees, resumable walkers, cleaning, collection and dumps.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/dst.h>
#include <tovra/flow.h>
#include <tovra/inetpeer.h>
#include <tovra/ip_fib.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/ipv6_route.h>
#include <uapi/tovra/rtnetlink.h>

struct net;
struct net_device;
struct inet6_dev;
struct sk_buff;
struct netlink_callback;
struct nlattr;
struct fib6_node;
struct fib6_table;

// A prefix: the address (bits past plen are zero in keys) and its length.
struct rt6key {
    struct in6_addr addr;
    int plen;
};

struct rt6_info {
    struct dst_entry dst;               // first: a route is a destination entry
    struct fib6_table *rt6i_table;
    struct fib6_node *rt6i_node;        // null while unlinked
    struct in6_addr rt6i_gateway;
    struct list_head rt6i_siblings;     // ring of equal-cost siblings
    unsigned int rt6i_nsiblings;        // other members of the ring
    atomic_t rt6i_ref;                  // references held by the prefix tree

    // The keys the tree compares start a cache line.
    alignas(64) struct rt6key rt6i_dst;
    u32 rt6i_flags;                     // RT6F_*
    struct rt6key rt6i_src;
    struct rt6key rt6i_prefsrc;
    u32 rt6i_metric;
    struct inet6_dev *rt6i_idev;        // referenced
    unsigned long _rt6i_peer;           // bit 0 set: a peer base; else the peer, referenced
    u32 rt6i_genid;
    unsigned short rt6i_nfheader_len;
    u8 rt6i_protocol;
};

// Node flags.
#define FN_TOP_ROOT     0x0001
#define FN_SUBTREE_ROOT 0x0002
#define FN_HAS_ROUTES   0x0004

struct fib6_node {
    struct fib6_node *parent;           // a subtree root's parent is the node that hangs it
    struct fib6_node *left;
    struct fib6_node *right;
    struct fib6_node *subtree;          // source-prefix tree, or null
    struct rt6_info *leaf;              // the route list, or a borrowed key holder
    u16 fn_bit;                         // prefix length; the bit tested below
    u16 fn_flags;                       // FN_*
    u32 fn_sernum;                      // serial number of the last change through here
    struct rt6_info *rr_ptr;            // round-robin position in the leaf list
};

struct fib6_table {
    struct hlist_node tb6_hlist;        // in the namespace's fib_table_hash, RCU
    u32 tb6_id;
    rwlock_t tb6_lock;                  // guards the tree: readers and writers with bottom halves off
    struct fib6_node tb6_root;
    struct inet_peer_base tb6_peers;    // long-lived metrics of this table's host routes
};

#define FIB6_TABLE_HASHSZ 256

// Which key of a route a lookup compares; offset 0 ends an argument array.
struct lookup_args {
    int offset;
    const struct in6_addr *addr;
};

enum fib6_walk_state : unsigned char {
    FWS_S = 0,      // the subtree (also the initial state)
    FWS_L = 1,
    FWS_R = 2,
    FWS_C = 3,      // the routes
    FWS_U = 4,
};

struct fib6_walker_t {
    struct list_head lh;                // in fib6_walkers while active
    struct fib6_node *root;
    struct fib6_node *node;             // null: finished
    struct rt6_info *leaf;
    unsigned char state;                // fib6_walk_state
    unsigned char prune;                // do not descend below route-holding nodes
    unsigned int skip;                  // route nodes still to pass over
    unsigned int count;                 // times func returned 0
    // 0: go on (leaf advanced or cleared); > 0 suspend; < 0 stop.
    int (*func)(struct fib6_walker_t *w);
    void *args;
};

struct fib6_cleaner_t {
    struct fib6_walker_t w;
    struct net *net;
    int (*func)(struct rt6_info *rt, void *arg);    // < 0 deletes the route
    void *arg;
};

struct rt6_statistics {
    u32 fib_nodes;
    u32 fib_route_nodes;
    u32 fib_rt_alloc;
    u32 fib_rt_entries;
    u32 fib_rt_cache;
    u32 fib_discarded_routes;
};

// A route request from netlink, an ioctl or the kernel; zeroed before use.
struct fib6_config {
    u32 fc_table;                       // 0: 254
    u32 fc_metric;                      // 0: 1024
    int fc_dst_len;
    int fc_src_len;
    int fc_ifindex;
    u32 fc_flags;                       // RT6F_*
    u32 fc_protocol;                    // 0: RTPROT_BOOT
    u32 fc_type;                        // RTN_* of reject routes
    struct in6_addr fc_dst;
    struct in6_addr fc_src;
    struct in6_addr fc_prefsrc;
    struct in6_addr fc_gateway;
    unsigned long fc_expires;           // clock ticks, with RT6F_EXPIRES
    struct nlattr *fc_mx;
    int fc_mx_len;
    int fc_mp_len;
    struct nlattr *fc_mp;
    struct nl_info fc_nlinfo;
};

struct fib6_gc_args {
    int timeout;
    int more;
};

struct rt6_rtnl_dump_arg {
    struct sk_buff *skb;
    struct netlink_callback *cb;
    struct net *net;
};

// Route ownership helpers.
// The word changes from base to record under readers: read once.
static inline struct inet_peer_base *rt6_peer_base_of(const struct rt6_info *rt)
{
    unsigned long v = READ_ONCE(rt->_rt6i_peer);
    return (v & 1UL) ? (struct inet_peer_base *)(v & ~1UL) : nullptr;
}

static inline struct inet_peer *rt6_peer_ptr(const struct rt6_info *rt)
{
    unsigned long v = READ_ONCE(rt->_rt6i_peer);
    return (v & 1UL) ? nullptr : (struct inet_peer *)v;
}

static inline void rt6_init_peer(struct rt6_info *rt, struct inet_peer_base *base)
{
    rt->_rt6i_peer = (unsigned long)base | 1UL;
}

static inline void rt6_clean_expires(struct rt6_info *rt)
{
    rt->rt6i_flags &= ~RT6F_EXPIRES;
    rt->dst.expires = 0;
}

static inline void rt6_set_expires(struct rt6_info *rt, unsigned long expires)
{
    rt->dst.expires = expires;
    rt->rt6i_flags |= RT6F_EXPIRES;
}

// A route without its own expiry lives as long as the nearest route it was
// copied from that has one (a copy of a clone among them), so its new expiry
// starts from that one's.
static inline void rt6_update_expires(struct rt6_info *rt, unsigned long expires)
{
    if (!(rt->rt6i_flags & RT6F_EXPIRES)) {
        const struct rt6_info *from = (const struct rt6_info *)rt->dst.from;
        while (from && !(from->rt6i_flags & RT6F_EXPIRES))
            from = (const struct rt6_info *)from->dst.from;
        rt->dst.expires = from ? from->dst.expires : 0;
    }
    // The earlier of the two, treating 0 (never) as latest.
    if (!rt->dst.expires || (long)(expires - rt->dst.expires) < 0)
        rt->dst.expires = expires;
    rt->rt6i_flags |= RT6F_EXPIRES;
}

// The serial number a cached user of rt remembers (the cookie of ip6_dst_check).
// Without the table lock: a deletion may clear the link and free the node
// meanwhile, so the link is read once, and the node cache keeps freed nodes
// readable as nodes until the RCU section ends.
static inline u32 rt6_get_cookie(const struct rt6_info *rt)
{
    rcu_read_lock();
    const struct fib6_node *fn = READ_ONCE(rt->rt6i_node);
    u32 cookie = fn ? READ_ONCE(fn->fn_sernum) : 0;
    rcu_read_unlock();
    return cookie;
}

extern "C" {
// Walker list and its lock; the node cache; the serial-number counter.
extern struct list_head fib6_walkers;
extern rwlock_t fib6_walker_lock;

// Tables. fib6_get_table: under RCU or with the table hash stable; id 0 is 254.
struct fib6_table *fib6_new_table(struct net *net, u32 id);
struct fib6_table *fib6_get_table(struct net *net, u32 id);
// Makes a zeroed table whose root holds the namespace's null route.
struct fib6_table *fib6_alloc_table(struct net *net, u32 id);

// The tree. Callers of add, del and clean hold the table lock for writing,
// of lookup and locate for reading.
int fib6_add(struct fib6_node *root, struct rt6_info *rt, struct nl_info *info);
int fib6_del(struct rt6_info *rt, struct nl_info *info);
// Never null: the root when nothing matches.
struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *daddr,
                              const struct in6_addr *saddr);
struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
                              const struct in6_addr *saddr, int src_len);

// Walks (the caller holds the walked table's lock).
int fib6_walk(struct fib6_walker_t *w);
int fib6_walk_continue(struct fib6_walker_t *w);
void fib6_walker_link(struct fib6_walker_t *w);
void fib6_walker_unlink(struct fib6_walker_t *w);
void fib6_clean_all(struct net *net, int (*func)(struct rt6_info *rt, void *arg), void *arg);
// One table's tree under its lock; the cleaning step of fib6_clean_all.
void fib6_clean_tree(struct net *net, struct fib6_node *root,
                     int (*func)(struct rt6_info *rt, void *arg), int prune, void *arg);

// A new positive serial number.
u32 fib6_new_sernum(void);

// Namespace and boot set-up.
int fib6_node_cache_init(void);
void fib6_node_cache_exit(void);
int fib6_net_init(struct net *net);
void fib6_net_exit(struct net *net);
int fib6_init(void);
void fib6_gc_cleanup(void);

// Collection and dumps.
void fib6_run_gc(unsigned long expires, struct net *net, bool force);
void fib6_force_start_gc(struct net *net);
void fib6_gc_timer_cb(unsigned long arg);
int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb);
// The per-namespace file /proc/net/ipv6_route.
int ipv6_route_proc_init(struct net *net);
void ipv6_route_proc_exit(struct net *net);

// Policy rules: a referenced route, the null route when no rule decided.
struct dst_entry *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags,
                                   struct rt6_info *(*lookup)(struct net *, struct fib6_table *,
                                                              struct flowi6 *, int));
int fib6_rules_init(void);
void fib6_rules_cleanup(void);
}
