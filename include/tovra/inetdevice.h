#pragma once
// The IPv4 state of a device: its addresses (struct in_ifaddr), its
// configuration (struct ipv4_devconf) and IGMP state, reached through the
// device's ip_ptr.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/bitmap.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/timer.h>
#include <tovra/rcupdate.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <uapi/tovra/ip.h>
#include <uapi/tovra/if.h>

struct ip_mc_list;
struct neigh_parms;
struct notifier_block;

struct ipv4_devconf {
    void *sysctl;                   // the registered table showing this copy, or null
    int data[IPV4_DEVCONF_MAX];     // entry i at data[i - 1]
    DECLARE_BITMAP(state, IPV4_DEVCONF_MAX);    // bit i - 1: entry i set for this copy
};

struct in_device {
    struct net_device *dev;         // referenced
    atomic_t refcnt;                // ip_ptr, each address, short-lived holders
    int dead;                       // being torn down
    struct in_ifaddr *ifa_list;     // primaries first, through ifa_next

    // Multicast membership and IGMP.
    struct ip_mc_list __rcu *mc_list;
    struct ip_mc_list __rcu * __rcu *mc_hash;
    int mc_count;
    spinlock_t mc_tomb_lock;        // guards mc_tomb
    struct ip_mc_list *mc_tomb;
    unsigned long mr_v1_seen;
    unsigned long mr_v2_seen;
    unsigned long mr_maxdelay;
    unsigned char mr_qrv;
    unsigned char mr_gq_running;
    unsigned char mr_ifc_count;
    struct timer_list mr_gq_timer;  // general query
    struct timer_list mr_ifc_timer; // interface change

    struct neigh_parms *arp_parms;
    struct ipv4_devconf cnf;
    struct callback_head callback_head;
};

struct in_ifaddr {
    struct hlist_node hash;         // in inet_addr_lst
    struct in_ifaddr *ifa_next;
    struct in_device *ifa_dev;      // referenced
    struct callback_head callback_head;
    __be32 ifa_local;
    __be32 ifa_address;             // the peer on point-to-point links; the prefix comes from it
    __be32 ifa_mask;
    __be32 ifa_broadcast;
    unsigned char ifa_scope;        // RT_SCOPE_*
    unsigned char ifa_prefixlen;
    __u32 ifa_flags;                // IFA_F_*
    char ifa_label[IFNAMSIZ];
    __u32 ifa_valid_lft;            // seconds
    __u32 ifa_preferred_lft;        // seconds; INFINITY_LIFE_TIME
    unsigned long ifa_cstamp;       // jiffies
    unsigned long ifa_tstamp;
};

#define INFINITY_LIFE_TIME 0xFFFFFFFF

// Address flags (ifa_flags, and the flags byte of address messages).
#define IFA_F_SECONDARY         0x01
#define IFA_F_TEMPORARY         IFA_F_SECONDARY
#define IFA_F_NODAD             0x02
#define IFA_F_OPTIMISTIC        0x04
#define IFA_F_DADFAILED         0x08
#define IFA_F_HOMEADDRESS       0x10
#define IFA_F_DEPRECATED        0x20
#define IFA_F_TENTATIVE         0x40
#define IFA_F_PERMANENT         0x80

// inetaddr_chain events.
#define NETDEV_UP_ADDR   1
#define NETDEV_DOWN_ADDR 2

extern "C" {
extern struct ipv4_devconf ipv4_devconf;        // "all" of the initial namespace
extern struct ipv4_devconf ipv4_devconf_dflt;   // "default" of the initial namespace

void devinet_init(void);
struct in_device *inetdev_by_index(struct net *net, int ifindex);
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local,
                         int scope);
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref);
// 1 when a primary address of in_dev has a prefix holding a (and b, when set).
int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b);
struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask);
int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);
void in_dev_finish_destroy(struct in_device *idev);
int devinet_ioctl(struct net *net, unsigned int cmd, user_ptr<void> arg);

// Adds or removes one address; rtnl held. Insertion frees the address on
// failure (-EEXIST, -EINVAL).
int inet_insert_ifa(struct in_ifaddr *ifa);
void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy);

// Configuration files and netconf. type is a NETCONFA_* attribute number,
// or -1 for a message carrying all of them; ifindex -1 is "all", -2
// "default". Atomic allocation; failures reach the group's listeners.
void inet_netconf_notify_devconf(struct net *net, int type, int ifindex,
                                 struct ipv4_devconf *devconf);
int __devinet_sysctl_register(struct net *net, const char *dev_name, struct ipv4_devconf *p);
void __devinet_sysctl_unregister(struct ipv4_devconf *cnf);
}

static inline struct net_device *ip_dev_find(struct net *net, __be32 addr)
{
    return __ip_dev_find(net, addr, true);
}

static inline __be32 inet_make_mask(int logmask)
{
    return logmask ? htonl(~((1U << (32 - logmask)) - 1)) : 0;
}

static inline int inet_mask_len(__be32 mask)
{
    __u32 hmask = ntohl(mask);
    return hmask ? 32 - __builtin_ctz(hmask) : 0;
}

// A net mask whose ones are not contiguous from the top.
static inline bool inet_bad_mask(__be32 mask)
{
    u32 inv = ~ntohl(mask);
    return inv & (inv + 1);
}

static inline bool inet_ifa_match(__be32 addr, const struct in_ifaddr *ifa)
{
    return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}

// Walks of a device's addresses (under RCU or the routing-netlink mutex).
#define for_primary_ifa(in_dev) \
    { for (struct in_ifaddr *ifa = (in_dev)->ifa_list; \
           ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next) {
#define for_ifa(in_dev) \
    { for (struct in_ifaddr *ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next) {
#define endfor_ifa(in_dev) } }

// Configuration: entry names as in IPV4_DEVCONF_*.
#define IPV4_DEVCONF(cnf, attr) ((cnf).data[IPV4_DEVCONF_##attr - 1])
#define IPV4_DEVCONF_ALL(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_all), attr)
#define IPV4_DEVCONF_DFLT(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_dflt), attr)

static inline int ipv4_devconf_get(struct in_device *in_dev, int index)
{
    return in_dev->cnf.data[index - 1];
}

// Sets an entry of a device explicitly: it no longer follows "default".
// Atomic: a sysctl write sets other bits of the word without the routing
// lock.
static inline void ipv4_devconf_set(struct in_device *in_dev, int index, int val)
{
    set_bit(index - 1, in_dev->cnf.state);
    in_dev->cnf.data[index - 1] = val;
}

static inline void ipv4_devconf_setall(struct in_device *in_dev)
{
    bitmap_fill(in_dev->cnf.state, IPV4_DEVCONF_MAX);
}

#define IN_DEV_CONF_GET(in_dev, attr) ipv4_devconf_get((in_dev), IPV4_DEVCONF_##attr)
#define IN_DEV_CONF_SET(in_dev, attr, val) ipv4_devconf_set((in_dev), IPV4_DEVCONF_##attr, (val))
#define IN_DEV_NET_CONF(in_dev) (dev_net((in_dev)->dev))
#define IN_DEV_ANDCONF(in_dev, attr) \
    (IPV4_DEVCONF_ALL(IN_DEV_NET_CONF(in_dev), attr) && IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_ORCONF(in_dev, attr) \
    (IPV4_DEVCONF_ALL(IN_DEV_NET_CONF(in_dev), attr) || IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_MAXCONF(in_dev, attr) \
    (IPV4_DEVCONF_ALL(IN_DEV_NET_CONF(in_dev), attr) > IN_DEV_CONF_GET((in_dev), attr) ? \
     IPV4_DEVCONF_ALL(IN_DEV_NET_CONF(in_dev), attr) : IN_DEV_CONF_GET((in_dev), attr))

#define IN_DEV_SOURCE_ROUTE(in_dev) IN_DEV_ANDCONF((in_dev), ACCEPT_SOURCE_ROUTE)
#define IN_DEV_LOG_MARTIANS(in_dev) IN_DEV_ORCONF((in_dev), LOG_MARTIANS)
#define IN_DEV_FORWARD(in_dev)      IN_DEV_CONF_GET((in_dev), FORWARDING)
#define IN_DEV_MFORWARD(in_dev)     IN_DEV_ANDCONF((in_dev), MC_FORWARDING)
#define IN_DEV_PROMOTE_SECONDARIES(in_dev) IN_DEV_ORCONF((in_dev), PROMOTE_SECONDARIES)
#define IN_DEV_ARP_NOTIFY(in_dev)   IN_DEV_MAXCONF((in_dev), ARP_NOTIFY)
#define IN_DEV_ROUTE_LOCALNET(in_dev) IN_DEV_ORCONF((in_dev), ROUTE_LOCALNET)
#define IN_DEV_SHARED_MEDIA(in_dev) IN_DEV_ORCONF((in_dev), SHARED_MEDIA)
#define IN_DEV_TX_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SEND_REDIRECTS)
#define IN_DEV_RPFILTER(in_dev)     IN_DEV_MAXCONF((in_dev), RP_FILTER)
#define IN_DEV_SRC_VMARK(in_dev)    IN_DEV_ORCONF((in_dev), SRC_VMARK)
#define IN_DEV_ACCEPT_LOCAL(in_dev) IN_DEV_ORCONF((in_dev), ACCEPT_LOCAL)
#define IN_DEV_SEC_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SECURE_REDIRECTS)
#define IN_DEV_PROXY_ARP_PVLAN(in_dev) IN_DEV_CONF_GET((in_dev), PROXY_ARP_PVLAN)
// Redirects are taken: with forwarding both settings, else either.
#define IN_DEV_RX_REDIRECTS(in_dev) \
    (IN_DEV_FORWARD(in_dev) ? IN_DEV_ANDCONF((in_dev), ACCEPT_REDIRECTS) \
                            : IN_DEV_ORCONF((in_dev), ACCEPT_REDIRECTS))

// The device's IPv4 state: under RCU, or under the routing-netlink mutex.
static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev)
{
    return rcu_dereference(dev->ip_ptr);
}

static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev)
{
    return dev->ip_ptr;
}

static inline void in_dev_hold(struct in_device *in_dev)
{
    atomic_inc(&in_dev->refcnt);
}

static inline void in_dev_put(struct in_device *idev)
{
    if (atomic_dec_and_test(&idev->refcnt))
        in_dev_finish_destroy(idev);
}

// With a reference, or null.
static inline struct in_device *in_dev_get(const struct net_device *dev)
{
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (in_dev)
        in_dev_hold(in_dev);
    rcu_read_unlock();
    return in_dev;
}
