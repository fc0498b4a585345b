#pragma once
// The IPv4 forwarding information base: shared route information and its
// next hops, lookup results, parsed route requests and the entry points of
// the tables, the front end and the policy rules.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/rcupdate.h>
#include <tovra/netlink.h>
#include <tovra/net_namespace.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/rtnetlink.h>

struct net_device;
struct in_device;
struct in_ifaddr;
struct rtable;
struct fib_table;
struct fib_nh_exception;
struct fnhe_hash_bucket;
struct flowi4;
struct sk_buff;

struct nlmsghdr;

// Who asked for a change, for its notification.
struct nl_info {
    struct nlmsghdr *nlh;
    struct net *nl_net;
    u32 portid;
};

// A parsed route request.
struct fib_config {
    u8 fc_dst_len;
    u8 fc_tos;
    u8 fc_protocol;
    u8 fc_scope;
    u8 fc_type;
    u32 fc_table;
    __be32 fc_dst;
    __be32 fc_gw;
    int fc_oif;
    u32 fc_flags;
    u32 fc_priority;
    __be32 fc_prefsrc;
    struct nlattr *fc_mx;       // metrics attributes
    struct rtnexthop *fc_mp;    // multipath hops, each followed by attributes
    int fc_mx_len;
    int fc_mp_len;
    u32 fc_flow;
    u32 fc_nlflags;
    struct nl_info fc_nlinfo;
};

// What was learnt about one destination behind a next hop: a path MTU, a
// redirect gateway, and the route entries made for it. Written under the
// exception lock; read under RCU.
struct fib_nh_exception {
    struct fib_nh_exception __rcu *fnhe_next;
    int fnhe_genid;                 // the namespace's fnhe_genid when (re)set
    __be32 fnhe_daddr;
    u32 fnhe_pmtu;                  // 0: none
    __be32 fnhe_gw;                 // 0: none
    unsigned long fnhe_expires;     // jiffies the path MTU ends; 0: none
    struct rtable __rcu *fnhe_rth_input;
    struct rtable __rcu *fnhe_rth_output;
    unsigned long fnhe_stamp;       // last update or binding
    // A record is never given another destination while readers may hold
    // it (they take its cached routes as its destination's): the oldest of
    // a long chain is unlinked and freed after a grace period instead.
    struct callback_head rcu;
};
static_assert(sizeof(struct fib_nh_exception) == 36 + sizeof(struct callback_head));

#define FNHE_HASH_SHIFT 11
#define FNHE_HASH_SIZE (1 << FNHE_HASH_SHIFT)

struct fnhe_hash_bucket {
    struct fib_nh_exception __rcu *chain;
};

// Next-hop flags.
#define NH_F_DEAD       0x01
#define NH_F_PERVASIVE  0x02
#define NH_F_ONLINK     0x04

struct fib_nh {
    struct net_device *nh_dev;      // referenced
    struct hlist_node nh_hash;      // in fib_info_devhash
    struct fib_info *nh_parent;
    unsigned int nh_flags;          // NH_F_*
    unsigned char nh_scope;
    int nh_weight;
    int nh_power;
    __u32 nh_tclassid;
    int nh_oif;
    __be32 nh_gw;                   // 0: directly connected
    __be32 nh_saddr;                // cached source address
    int nh_saddr_genid;             // dev_addr_genid when nh_saddr was chosen
    struct rtable **nh_pcpu_rth_output;     // per-CPU cached output route
    struct rtable __rcu *nh_rth_input;      // cached input route
    struct fnhe_hash_bucket __rcu *nh_exceptions;   // FNHE_HASH_SIZE buckets, or null
};

// Route information shared by the aliases of several prefixes.
struct fib_info {
    struct hlist_node fib_hash;
    struct hlist_node fib_lhash;    // only with fib_prefsrc
    struct net *fib_net;
    int fib_treeref;                // aliases using it
    atomic_t fib_clntref;           // freed at 0
    unsigned int fib_flags;
    unsigned char fib_dead;
    unsigned char fib_protocol;
    unsigned char fib_scope;
    unsigned char fib_type;
    __be32 fib_prefsrc;
    u32 fib_priority;
    u32 *fib_metrics;               // RTAX_MAX entries, by RTAX_* - 1
#define fib_mtu fib_metrics[RTAX_MTU - 1]
#define fib_window fib_metrics[RTAX_WINDOW - 1]
#define fib_rtt fib_metrics[RTAX_RTT - 1]
#define fib_advmss fib_metrics[RTAX_ADVMSS - 1]
    int fib_nhs;
    int fib_power;                  // under fib_multipath_lock
    struct callback_head rcu;
    struct fib_nh fib_nh[0];
#define fib_dev fib_nh[0].nh_dev
};

// One routing table; its trie follows in tb_data.
struct fib_table {
    struct hlist_node tb_hlist;     // in the namespace's table hash
    u32 tb_id;
    int tb_default;                 // the default-route choice's state; -1 at creation
    int tb_num_default;             // aliases of prefix length 0
    unsigned long tb_data[0];
};

// The result of a FIB lookup.
struct fib_result {
    unsigned char prefixlen;
    unsigned char nh_sel;           // the chosen next hop
    unsigned char type;             // RTN_*
    unsigned char scope;
    u32 tclassid;
    struct fib_info *fi;
    struct fib_table *table;
    struct list_head *fa_head;
};

// What a route type means to a lookup.
struct fib_prop {
    int error;
    u8 scope;
};

#define FIB_LOOKUP_NOREF 1

#define FIB_RES_NH(res)      ((res).fi->fib_nh[(res).nh_sel])
#define FIB_RES_GW(res)      (FIB_RES_NH(res).nh_gw)
#define FIB_RES_DEV(res)     (FIB_RES_NH(res).nh_dev)
#define FIB_RES_OIF(res)     (FIB_RES_NH(res).nh_oif)

extern "C" {
extern const struct fib_prop fib_props[RTN_MAX + 1];

// Start-up of the FIB front end.
void ip_fib_init(void);

// The local, main and default tables, or the policy rules when the
// namespace has any of its own. 0 with res filled, or a negative error.
int fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res);
int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res);

// Tables.
struct fib_table *fib_new_table(struct net *net, u32 id);
struct fib_table *fib_get_table(struct net *net, u32 id);
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res,
                     int fib_flags);

// Address classes and source checks.
unsigned int inet_addr_type(struct net *net, __be32 addr);
unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr);
int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif,
                        struct net_device *dev, struct in_device *idev, u32 *itag);
__be32 fib_compute_spec_dst(struct sk_buff *skb);
// The routing ioctls SIOCADDRT, SIOCDELRT and SIOCRTMSG.
int ip_rt_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg);
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);

// Route information.
void fib_select_multipath(struct fib_result *res);
void fib_select_default(struct fib_result *res);
__be32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh);
int ip_fib_check_default(__be32 gw, struct net_device *dev);
int fib_sync_down_dev(struct net_device *dev, int force);
int fib_sync_down_addr(struct net *net, __be32 local);
int fib_sync_up(struct net_device *dev);
void free_fib_info(struct fib_info *fi);
}

static inline void fib_info_put(struct fib_info *fi)
{
    if (atomic_dec_and_test(&fi->fib_clntref))
        free_fib_info(fi);
}


// One route of a prefix in a table: its type and tos over shared route
// information (one tree reference). Aliases of a prefix are ordered by tos
// descending, then by priority ascending.
struct fib_alias {
    struct list_head fa_list;
    struct fib_info *fa_info;
    u8 fa_tos;                      // 0 matches any
    u8 fa_type;                     // RTN_*
    u8 fa_state;                    // FA_S_*
    struct callback_head rcu;
};
static_assert(sizeof(struct fib_alias) == 24);
#define FA_S_ACCESSED 0x01          // a lookup used it: changing it flushes routes


// A multipath entry's bounds, successor and attributes.
static inline bool rtnh_ok(const struct rtnexthop *rtnh, int remaining)
{
    return remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) &&
           rtnh->rtnh_len <= remaining;
}

static inline struct rtnexthop *rtnh_next(const struct rtnexthop *rtnh, int *remaining)
{
    int totlen = RTNH_ALIGN(rtnh->rtnh_len);
    *remaining -= totlen;
    return (struct rtnexthop *)((char *)rtnh + totlen);
}

static inline struct nlattr *rtnh_attrs(const struct rtnexthop *rtnh)
{
    return (struct nlattr *)((char *)rtnh + RTNH_ALIGN(sizeof(*rtnh)));
}

static inline int rtnh_attrlen(const struct rtnexthop *rtnh)
{
    return rtnh->rtnh_len - RTNH_ALIGN(sizeof(*rtnh));
}

struct netlink_callback;
struct nla_policy;

// The loopback device's index in every namespace: the input interface of
// output lookups.
#define LOOPBACK_IFINDEX 1

// The source for a lookup result's next hop: the preferred source, or
// the next hop's cached choice while the namespace's addresses are unchanged.
static inline __be32 fib_result_prefsrc(struct net *net, struct fib_result *res);

extern "C" {
// Tables (all changes under rtnl_lock). A new empty table, or null.
struct fib_table *fib_trie_table(u32 id);
void fib_free_table(struct fib_table *tb);
// 0 or a negative error.
int fib_table_insert(struct fib_table *tb, struct fib_config *cfg);
int fib_table_delete(struct fib_table *tb, struct fib_config *cfg);
// The number of aliases of dead route information removed.
int fib_table_flush(struct fib_table *tb);
// Bytes in skb, or -1 when it filled (the position is in cb->args[2..5]).
int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb);
void fib_trie_init(void);
int fib_proc_init(struct net *net);
void fib_proc_exit(struct net *net);
// Flushes dead aliases in every table, and the routes if any went.
void fib_flush(struct net *net);

// Route information. A tree reference, or an error pointer.
struct fib_info *fib_create_info(struct fib_config *cfg);
void fib_release_info(struct fib_info *fi);
// 0 when a delete request matches fi's next hops, 1 when not, -EINVAL.
int fib_nh_match(struct fib_config *cfg, struct fib_info *fi);
struct fib_alias *fib_find_alias(struct list_head *fah, u8 tos, u32 prio);
int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type,
                  __be32 dst, int dst_len, u8 tos, struct fib_info *fi, unsigned int flags);
void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id,
               const struct nl_info *info, unsigned int nlm_flags);

// The route ioctls (add and delete). 0 or a negative error.
int ip_rt_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg);
// Attribute checks of IPv4 route messages, RTA_MAX + 1 entries.
extern const struct nla_policy *const rtm_ipv4_policy;

// Policy rules of a namespace.
int fib4_rules_init(struct net *net);
void fib4_rules_exit(struct net *net);
}

static inline __be32 fib_result_prefsrc(struct net *net, struct fib_result *res)
{
    if (res->fi->fib_prefsrc)
        return res->fi->fib_prefsrc;
    struct fib_nh *nh = &FIB_RES_NH(*res);
    if (nh->nh_saddr_genid == atomic_read(&net->ipv4.dev_addr_genid))
        return nh->nh_saddr;
    return fib_info_update_nh_saddr(net, nh);
}
