#pragma once
// The per-interface IPv6 state (struct inet6_dev, reached from the device's
// ip6_ptr under RCU) with its settings block and statistics.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/snmp.h>
#include <tovra/netdevice.h>

struct proc_dir_entry;
struct icmpv6_mib_device;
struct icmpv6msg_mib_device;

// The interface settings, in the order of their link-message indexes' table.
struct ipv6_devconf {
    __s32 forwarding;
    __s32 hop_limit;
    __s32 mtu6;
    __s32 accept_ra;
    __s32 accept_redirects;
    __s32 autoconf;
    __s32 dad_transmits;
    __s32 rtr_solicits;
    __s32 rtr_solicit_interval;
    __s32 rtr_solicit_delay;
    __s32 force_mld_version;
    __s32 mldv1_unsolicited_report_interval;
    __s32 mldv2_unsolicited_report_interval;
    __s32 use_tempaddr;
    __s32 temp_valid_lft;
    __s32 temp_prefered_lft;
    __s32 regen_max_retry;
    __s32 max_desync_factor;
    __s32 max_addresses;
    __s32 accept_ra_defrtr;
    __s32 accept_ra_pinfo;
    __s32 accept_ra_rtr_pref;
    __s32 rtr_probe_interval;
    __s32 accept_ra_rt_info_max_plen;
    __s32 proxy_ndp;
    __s32 accept_source_route;
    __s32 optimistic_dad;
    __s32 mc_forwarding;
    __s32 disable_ipv6;
    __s32 accept_dad;
    __s32 force_tllao;
    __s32 ndisc_notify;
    __s32 suppress_frag_ndisc;
    void *sysctl;
};
static_assert(sizeof(struct ipv6_devconf) == 33 * 4 + sizeof(void *));

struct ipv6_devstat {
    struct proc_dir_entry *proc_dir_entry;
    struct ipstats_mib *ipv6;                   // per CPU
    struct icmpv6_mib_device *icmpv6dev;
    struct icmpv6msg_mib_device *icmpv6msgdev;
};

// FIXME(#69): the address lists, multicast, neighbour-discovery and
// solicitation members come with address configuration.
struct inet6_dev {
    struct net_device *dev;                     // referenced for the record's life
    struct list_head addr_list;
    rwlock_t lock;                              // guards addr_list and if_flags
    atomic_t refcnt;
    __u32 if_flags;
    int dead;
    struct ipv6_devconf cnf;
    struct ipv6_devstat stats;
    unsigned long tstamp;
    struct callback_head rcu;
};

#define IF6_RS_SENT      0x10
#define IF6_RA_RCVD      0x20
#define IF6_RA_MANAGED   0x40
#define IF6_RA_OTHERCONF 0x80
#define IF6_READY        0x80000000

// Caller in an RCU read section (or holding the routing-netlink lock).
static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev)
{
    return rcu_dereference_raw(dev->ip6_ptr);
}
