#pragma once
// The per-interface IPv6 state (struct inet6_dev, reached from the device's
// ip6_ptr under RCU) with its settings block and statistics, and the record
// of one configured address (struct inet6_ifaddr) with its flags and states.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/snmp.h>
#include <tovra/netdevice.h>
#include <tovra/timer.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/in6.h>

struct proc_dir_entry;
struct icmpv6_mib_device;
struct icmpv6msg_mib_device;
struct neigh_parms;
struct rt6_info;
struct ifmcaddr6;
struct ifacaddr6;

// Address flags; the low byte also travels in address messages' headers.
#define IFA6F_TEMPORARY      0x001
#define IFA6F_NODAD          0x002
#define IFA6F_OPTIMISTIC     0x004
#define IFA6F_DADFAILED      0x008
#define IFA6F_HOMEADDRESS    0x010
#define IFA6F_DEPRECATED     0x020
#define IFA6F_TENTATIVE      0x040
#define IFA6F_PERMANENT      0x080
#define IFA6F_MANAGETEMPADDR 0x100
#define IFA6F_NOPREFIXROUTE  0x200

#define IF6_RS_SENT      0x10
#define IF6_RA_RCVD      0x20
#define IF6_RA_MANAGED   0x40
#define IF6_RA_OTHERCONF 0x80
#define IF6_READY        0x80000000

#define LIFETIME6_INFINITE 0xffffffffU

// Address states; duplicate-address detection moves between the first four.
enum {
    INET6_IFADDR_STATE_PREDAD = 0,
    INET6_IFADDR_STATE_DAD = 1,
    INET6_IFADDR_STATE_POSTDAD = 2,
    INET6_IFADDR_STATE_ERRDAD = 3,
    INET6_IFADDR_STATE_UP = 4,
    INET6_IFADDR_STATE_DEAD = 5,
};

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

struct inet6_dev {
    struct net_device *dev;                     // referenced for the record's life
    struct list_head addr_list;                 // by falling source scope

    // Multicast listener state (the membership code's).
    struct ifmcaddr6 *mc_list;
    struct ifmcaddr6 *mc_tomb;
    spinlock_t mc_lock;
    unsigned char mc_qrv;
    unsigned char mc_gq_running;
    unsigned char mc_ifc_count;
    unsigned char mc_dad_count;
    unsigned long mc_v1_seen;
    unsigned long mc_qi;
    unsigned long mc_qri;
    unsigned long mc_maxdelay;
    struct timer_list mc_gq_timer;
    struct timer_list mc_ifc_timer;
    struct timer_list mc_dad_timer;

    struct ifacaddr6 *ac_list;
    rwlock_t lock;                              // addr_list, tempaddr_list, ac_list,
                                                // if_flags, rs_probes, token, rndid
    atomic_t refcnt;
    __u32 if_flags;
    int dead;                                   // being unregistered: no new addresses
    u8 rndid[8];
    struct timer_list regen_timer;
    struct list_head tempaddr_list;
    struct in6_addr token;                      // the last 8 bytes; all zero: none
    struct neigh_parms *nd_parms;
    struct ipv6_devconf cnf;
    struct ipv6_devstat stats;
    struct timer_list rs_timer;
    u8 rs_probes;
    unsigned long tstamp;                       // jiffies of the last change
    struct callback_head rcu;
};

struct inet6_ifaddr {
    struct in6_addr addr;
    __u32 prefix_len;
    __u32 valid_lft;                            // seconds from tstamp
    __u32 prefered_lft;
    atomic_t refcnt;
    spinlock_t lock;                            // flags, lifetimes, stamps, ifpub,
                                                // regen_count, tokenized, dad_probes
    spinlock_t state_lock;
    int state;                                  // INET6_IFADDR_STATE_*
    __u32 flags;                                // IFA6F_*
    u8 dad_probes;
    u16 scope;                                  // scope code of addr
    unsigned long cstamp;                       // jiffies
    unsigned long tstamp;
    struct delayed_work dad_work;
    struct inet6_dev *idev;                     // referenced
    struct rt6_info *rt;                        // the local host route
    struct hlist_node addr_lst;                 // in the global hash
    struct list_head if_list;
    struct list_head tmp_list;
    struct inet6_ifaddr *ifpub;                 // referenced
    int regen_count;
    bool tokenized;
    struct callback_head rcu;
    struct in6_addr peer_addr;                  // all zero: no peer
};

extern "C" {
void in6_dev_finish_destroy(struct inet6_dev *idev);
void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp);
}

// Caller in an RCU read section (or holding the routing-netlink lock).
static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev)
{
    return rcu_dereference_raw(dev->ip6_ptr);
}

static inline void in6_dev_hold(struct inet6_dev *idev)
{
    atomic_inc(&idev->refcnt);
}

extern "C" {
static inline void in6_dev_put(struct inet6_dev *idev)
{
    if (atomic_dec_and_test(&idev->refcnt))
        in6_dev_finish_destroy(idev);
}
}

// A counted reference to the device's IPv6 state, or null.
static inline struct inet6_dev *in6_dev_get(const struct net_device *dev)
{
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev)
        in6_dev_hold(idev);
    rcu_read_unlock();
    return idev;
}

static inline void in6_ifa_hold(struct inet6_ifaddr *ifp)
{
    atomic_inc(&ifp->refcnt);
}

static inline void in6_ifa_put(struct inet6_ifaddr *ifp)
{
    if (atomic_dec_and_test(&ifp->refcnt))
        inet6_ifa_finish_destroy(ifp);
}
