#pragma once
// IPv6 address configuration: interface state, the address table and its
// queries, device events, manual addresses (ioctls and netlink), the
// interface settings and their files, and start-up.
#include <tovra/types.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <tovra/notifier.h>
#include <tovra/uaccess.h>

struct net;
struct net_device;
struct sk_buff;
struct nlmsghdr;
struct netlink_callback;
struct nlattr;
struct ctl_table;
struct workqueue_struct;
struct work_struct;


// Events of the address notifier chain.
#define INET6_ADDR_UP   1
#define INET6_ADDR_DOWN 2

#define IN6_ADDR_HSIZE_SHIFT 4
#define IN6_ADDR_HSIZE (1U << IN6_ADDR_HSIZE_SHIFT)

// Lifetimes longer than this many seconds are cut to it: the clock ticks
// of the longest one still fit a signed 32-bit count.
#define ADDRCONF_MAX_LFT 8589934U


enum cleanup_prefix_rt_t {
    CLEANUP_PREFIX_RT_NOP = 0,
    CLEANUP_PREFIX_RT_DEL = 1,
    CLEANUP_PREFIX_RT_EXPIRE = 2,
};

// The settings' indexes in link messages.
enum {
    DEVCONF_FORWARDING = 0,
    DEVCONF_HOPLIMIT,
    DEVCONF_MTU6,
    DEVCONF_ACCEPT_RA,
    DEVCONF_ACCEPT_REDIRECTS,
    DEVCONF_AUTOCONF,
    DEVCONF_DAD_TRANSMITS,
    DEVCONF_RTR_SOLICITS,
    DEVCONF_RTR_SOLICIT_INTERVAL,
    DEVCONF_RTR_SOLICIT_DELAY,
    DEVCONF_USE_TEMPADDR,
    DEVCONF_TEMP_VALID_LFT,
    DEVCONF_TEMP_PREFERED_LFT,
    DEVCONF_REGEN_MAX_RETRY,
    DEVCONF_MAX_DESYNC_FACTOR,
    DEVCONF_MAX_ADDRESSES,
    DEVCONF_FORCE_MLD_VERSION,
    DEVCONF_ACCEPT_RA_DEFRTR,
    DEVCONF_ACCEPT_RA_PINFO,
    DEVCONF_ACCEPT_RA_RTR_PREF,
    DEVCONF_RTR_PROBE_INTERVAL,
    DEVCONF_ACCEPT_RA_RT_INFO_MAX_PLEN,
    DEVCONF_PROXY_NDP,
    DEVCONF_OPTIMISTIC_DAD,
    DEVCONF_ACCEPT_SOURCE_ROUTE,
    DEVCONF_MC_FORWARDING,
    DEVCONF_DISABLE_IPV6,
    DEVCONF_ACCEPT_DAD,
    DEVCONF_FORCE_TLLAO,
    DEVCONF_NDISC_NOTIFY,
    DEVCONF_MLDV1_UNSOLICITED_REPORT_INTERVAL,
    DEVCONF_MLDV2_UNSOLICITED_REPORT_INTERVAL,
    DEVCONF_SUPPRESS_FRAG_NDISC,
    DEVCONF_MAX
};
static_assert(DEVCONF_SUPPRESS_FRAG_NDISC == 32 && DEVCONF_MAX == 33);

// The IPv6 link attributes (inside IFLA_PROTINFO and IFLA_AF_SPEC).
enum {
    IFLA_INET6_UNSPEC,
    IFLA_INET6_FLAGS,
    IFLA_INET6_CONF,
    IFLA_INET6_STATS,
    IFLA_INET6_MCAST,
    IFLA_INET6_CACHEINFO,
    IFLA_INET6_ICMP6STATS,
    IFLA_INET6_TOKEN,
    __IFLA_INET6_MAX
};
#define IFLA_INET6_MAX (__IFLA_INET6_MAX - 1)
static_assert(IFLA_INET6_TOKEN == 7);

struct ifla_cacheinfo {
    __u32 max_reasm_len;
    __u32 tstamp;           // hundredths of a second since boot
    __u32 reachable_time;   // milliseconds
    __u32 retrans_time;
};
static_assert(sizeof(struct ifla_cacheinfo) == 16);

// Prefix messages.
struct prefixmsg {
    __u8 prefix_family;
    __u8 prefix_pad1;
    __u16 prefix_pad2;
    int prefix_ifindex;
    __u8 prefix_type;
    __u8 prefix_len;
    __u8 prefix_flags;
    __u8 prefix_pad3;
};
static_assert(sizeof(struct prefixmsg) == 12);
enum { PREFIX_UNSPEC, PREFIX_ADDRESS, PREFIX_CACHEINFO, __PREFIX_MAX };
#define PREFIX_MAX (__PREFIX_MAX - 1)
struct prefix_cacheinfo {
    __u32 preferred_time;
    __u32 valid_time;
};
static_assert(sizeof(struct prefix_cacheinfo) == 8);
// A prefix option of a router advertisement (wire layout).
struct prefix_info {
    u8 type;
    u8 length;
    u8 prefix_len;
    u8 flags;                   // 0x80 on-link, 0x40 autonomous
    __be32 valid;
    __be32 prefered;
    __be32 reserved2;
    struct in6_addr prefix;
};
static_assert(sizeof(struct prefix_info) == 32);

extern "C" {
extern const struct in6_addr in6addr_linklocal_allnodes;
extern const struct in6_addr in6addr_linklocal_allrouters;
extern const struct in6_addr in6addr_interfacelocal_allnodes;
extern const struct in6_addr in6addr_interfacelocal_allrouters;
extern const struct in6_addr in6addr_sitelocal_allrouters;

// The templates every namespace copies its all-interfaces and default blocks from.
extern struct ipv6_devconf ipv6_devconf;
extern struct ipv6_devconf ipv6_devconf_dflt;
extern struct workqueue_struct *addrconf_wq;

// ---- Interface state (routing-netlink lock held unless said) ----
struct inet6_dev *ipv6_add_dev(struct net_device *dev);
struct inet6_dev *ipv6_find_idev(struct net_device *dev);
struct inet6_dev *addrconf_add_dev(struct net_device *dev);     // error pointer
int addrconf_ifdown(struct net_device *dev, int how);

// ---- The address notifier chain (atomic) ----
int register_inet6addr_notifier(struct notifier_block *nb);
int unregister_inet6addr_notifier(struct notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long val, void *v);

// ---- Addresses ----
// One reference for the caller, or an error pointer; nothing is notified on failure.
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, const struct in6_addr *addr,
                                   const struct in6_addr *peer_addr, int pfxlen, int scope,
                                   u32 flags, u32 valid_lft, u32 prefered_lft);
// Consumes one reference of the caller.
void ipv6_del_addr(struct inet6_ifaddr *ifp);
void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);

// Queries: lock-free for the caller.
int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
                  int strict);
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr,
                                     struct net_device *dev, int strict);
int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr);
int ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev);
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, const unsigned int prefix_len,
                            struct net_device *dev);
int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags);
int __ipv6_get_lladdr(struct inet6_dev *idev, struct in6_addr *addr, u32 banned_flags);

// ---- Configuration: device events, manual addresses, their routes and groups ----
int addrconf_notify(struct notifier_block *nb, unsigned long event, void *ptr);
int inet6_addr_add(struct net *net, int ifindex, const struct in6_addr *pfx,
                   const struct in6_addr *peer_pfx, unsigned int plen, __u32 ifa_flags,
                   __u32 prefered_lft, __u32 valid_lft);
int inet6_addr_modify(struct inet6_ifaddr *ifp, u32 ifa_flags, u32 prefered_lft, u32 valid_lft);
int inet6_addr_del(struct net *net, int ifindex, const struct in6_addr *pfx, unsigned int plen);
int addrconf_add_ifaddr(struct net *net, user_ptr<void> arg);
int addrconf_del_ifaddr(struct net *net, user_ptr<void> arg);
int addrconf_set_dstaddr(struct net *net, user_ptr<void> arg);
void addrconf_prefix_route(struct in6_addr *pfx, int plen, struct net_device *dev,
                           unsigned long expires, u32 flags);
void addrconf_add_mroute(struct net_device *dev);
void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr);
void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr);
void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr);
void addrconf_join_anycast(struct inet6_ifaddr *ifp);
void addrconf_leave_anycast(struct inet6_ifaddr *ifp);
// The interface identifier (8 bytes) of the device: 0, or -1 when it has none.
int ipv6_generate_eui64(u8 *eui, struct net_device *dev);
int __ipv6_isatap_ifid(u8 *eui, __be32 addr);

// ---- Messages ----
int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_rtm_getaddr(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_dump_ifmcaddr(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_dump_ifacaddr(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_netconf_get_devconf(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet6_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb);
int inet6_fill_ifaddr(struct sk_buff *skb, struct inet6_ifaddr *ifa, u32 portid, u32 seq,
                      int event, unsigned int flags);
void inet6_ifinfo_notify(int event, struct inet6_dev *idev);
void inet6_prefix_notify(int event, struct inet6_dev *idev, struct prefix_info *pinfo);
void inet6_netconf_notify_devconf(struct net *net, int type, int ifindex,
                                  struct ipv6_devconf *devconf);

// ---- Autoconfiguration from router advertisements, temporary addresses ----
// A prefix option of an accepted advertisement; len is its length in bytes.
void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao);
void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, __u32 valid_lft,
                      __u32 prefered_lft, bool create, unsigned long now);
// 0, or -1 when no temporary address was made.
int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, struct inet6_ifaddr *ift);
// regen_timer's function; data is the interface.
void ipv6_regen_rndid(unsigned long data);
void __ipv6_regen_rndid(struct inet6_dev *idev);
// The lifetime check: at once (any context), or now with the routing-netlink lock held.
void addrconf_verify(void);
void addrconf_verify_rtnl(void);
void addrconf_verify_work(struct work_struct *work);

// ---- Settings, the address file, start-up ----
int addrconf_sysctl_register(struct inet6_dev *idev);
void addrconf_sysctl_unregister(struct inet6_dev *idev);
int __addrconf_sysctl_register(struct net *net, const char *dev_name, struct inet6_dev *idev,
                               struct ipv6_devconf *p);
void __addrconf_sysctl_unregister(struct ipv6_devconf *p);
int addrconf_sysctl_forward(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                            size_t *lenp, loff_t *ppos);
int addrconf_sysctl_disable(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                            size_t *lenp, loff_t *ppos);
int addrconf_sysctl_proxy_ndp(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                              size_t *lenp, loff_t *ppos);
void dev_forward_change(struct inet6_dev *idev);
void dev_disable_change(struct inet6_dev *idev);
int if6_proc_init(void);
void if6_proc_exit(void);
int addrconf_init(void);
void addrconf_cleanup(void);
}

// The source scope of a type word: -1 for the unspecified address.
static inline int __ipv6_addr_src_scope(int type)
{
    return ipv6_addr_src_scope(type);
}

// ff02::1:ffXX:XXXX of an address.
static inline void addrconf_addr_solict_mult(const struct in6_addr *addr, struct in6_addr *solicited)
{
    ipv6_addr_set(solicited, htonl(0xFF020000), 0, htonl(0x1), htonl(0xFF000000) | addr->s6_addr32[3]);
}
