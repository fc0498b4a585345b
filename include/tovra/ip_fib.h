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
    struct fnhe_hash_bucket *nh_exceptions;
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

